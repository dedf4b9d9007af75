// Pagination schemes: their stored form, the paging parameters they put on a
// request, and what they read of a page: next URL, page counts, totals and
// the last page. Pages are read through a small view over a JSON body and
// its headers, and, at the end, over real pages of the JSON REST server.
#include "backend/adaptors/api/pagination.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/endpoint_info.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/util/json_path_lookup.hpp"
#include "support/curl_request.hpp"
#include "support/services.hpp"

namespace vx::adaptors::api {
namespace {

// Builds paging schemes from their stored JSON with scheme_of and checks both halves of their
// work: what they put on a request and what they read from a page. The first half writes into an
// EndpointInfo and returns variables, which pairs_text and variables_text flatten to one line for
// comparison. The second half sees a page only through ExtractPageView, given by FakePage from
// values set by hand and by HttpPage from a real answer. The closing test joins the halves in a
// loop: put the parameters, send, read the page, then take the next URL and offset from it.
Pagination scheme_of(const std::string& json_text) { return model::from_json<Pagination>(json_text); }

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so each char is taken as unsigned;
  // bytes above 127 would otherwise be a problem where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// One page: a JSON body, headers, links by rel, its URL, its records and the
// offset it was asked for. Paths are looked up as the JSON response does: a
// header's name gives the header, a path that finds nothing gives null.
class FakePage final : public ExtractPageView {
 public:
  Value body = Value::map();
  std::map<std::string, std::string> headers;  // lower-case names
  std::map<std::string, std::string> links;
  std::string page_url = "https://api.example.com/items?page=2&limit=10";
  // One record rather than none, because a page with a null or zero count is taken as the last one
  // before its flags are looked at.
  std::optional<std::size_t> records = 1;
  std::optional<std::int64_t> page_offset = 0;

  // Stores the name in lower case, as header() expects. It returns the page itself, so calls can
  // be chained with body_().
  FakePage& header_(const std::string& name, std::string value) {
    headers[lower(name)] = std::move(value);
    return *this;
  }
  FakePage& body_(const std::string& json_text) {
    body = json::parse(json_text);
    return *this;
  }

  std::optional<std::string> header(std::string_view name) const override {
    auto it = headers.find(lower(std::string(name)));
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
  // A header is tried before the body, so a path equal to a header name never reaches the JSON.
  // Only a path that finds nothing becomes null; the error of a malformed path passes through, and
  // the integer test relies on that.
  Value value_by_path(std::string_view path) const override {
    if (auto h = header(path)) return Value(*h);
    try {
      return find_by_json_path(body, path);
    } catch (const PathNotFoundError&) {
      return Value();
    }
  }
  std::optional<std::string> link_by_rel(std::string_view rel) const override {
    // Relations are matched exactly, case included, unlike header names.
    auto it = links.find(std::string(rel));
    if (it == links.end()) return std::nullopt;
    return it->second;
  }
  std::string url() const override { return page_url; }
  std::optional<std::size_t> record_count() const override { return records; }
  std::optional<std::int64_t> offset() const override { return page_offset; }
};

// Joins the pairs in their stored order, such as "Limit=1 limit=20", so a misplaced or doubled
// parameter shows up. Both sides are read as strings, so the schemes must put numbers as text.
std::string pairs_text(const std::vector<EndpointInfoItem>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) out += (out.empty() ? "" : " ") + k.value.as_string() + "=" + v.value.as_string();
  return out;
}

std::string variables_text(const std::vector<projects::VariablePtr>& vars) {
  std::string out;
  for (const auto& v : vars) {
    // Checked here so that each test printing variables also checks their type.
    EXPECT_EQ(v->data_type->name(), "integer");
    out += (out.empty() ? "" : " ") + v->name + "=" + std::to_string(v->value.as_int());
  }
  return out;
}

TEST(Pagination, DefaultsOfASchemeHoldingOnlyItsNameAndItsStoredForm) {
  const Pagination p = scheme_of(R"({"name": "P"})");
  // A scheme stored without an id is given one of 12 lower-case hexadecimal digits, and a second
  // scheme read from the same text gets a different one.
  EXPECT_EQ(p.id.size(), 12U);
  EXPECT_EQ(p.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(scheme_of(R"({"name": "P"})").id, p.id);
  EXPECT_EQ(p.to_string(), "P");
  EXPECT_EQ(scheme_of(R"({"name": ""})").to_string(), "");

  Value written = model::to_value(p);
  // The generated id changes from run to run, so a fixed one replaces it before the whole form is
  // compared as text.
  written.as_map().set(Value("id"), Value("fixed"));
  EXPECT_EQ(json::dump(written),
            R"({"id": "fixed", "name": "P", "type": "Query parameters", "per_page_value": 100, )"
            R"("per_page_parameter": null, "offset_parameter": null, "page_number_parameter": null, )"
            R"("page_number_start_index": 0, "next_url_path": null, "next_url_header": null, )"
            R"("next_url_link_header": null, "current_page_path": null, "current_page_header": null, )"
            R"("total_pages_path": null, "total_pages_header": null, "total_entries_path": null, )"
            R"("total_entries_header": null, "is_last_page_path": null, "is_last_page_header": null, )"
            R"("has_more_pages_path": null, "has_more_pages_header": null, "schema_version": 1})");
  // Written and read back: the same form, unknown keys ignored.
  written.as_map().set(Value("extra"), Value(1));
  Value again = model::to_value(model::from_value<Pagination>(written));
  // The extra key was there only for the reading. With it removed, the expected form is again the
  // one that must come back out.
  written.as_map().erase(Value("extra"));
  EXPECT_EQ(json::dump(again), json::dump(written));
}

// Each stored form has a single mistake, so exactly one issue must be reported, located at the
// field that caused it. The first form lacks the name, the one field that has no default.
TEST(Pagination, StoredFormsThatAreRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", "name"},
      {R"({"name": "P", "type": "Body"})", "type"},
      {R"({"name": "P", "per_page_value": "many"})", "per_page_value"},
      {R"({"name": "P", "offset_parameter": 5})", "offset_parameter"},
  };
  for (const auto& [stored, location] : cases) {
    try {
      (void)scheme_of(stored);
      // Reached only when the form was accepted; without it such a case would pass unnoticed.
      ADD_FAILURE() << stored;
    } catch (const model::ModelValidationError& e) {
      ASSERT_EQ(e.issues().size(), 1U) << stored;
      EXPECT_EQ(e.issues()[0].loc_text(), location) << stored;
    }
  }
}

TEST(Pagination, ApplyOffsetAndPerPagePutTheParametersByType) {
  struct Case {
    std::string scheme;
    std::optional<std::int64_t> offset;
    std::string params, headers, variables;
  };
  // The page index is the offset divided by per_page_value plus the start index: 250 / 100 gives
  // 2, and a start of 1 makes it 3. No offset counts as 0. The type chooses between query and
  // headers, while Custom puts nothing and still returns both variables.
  const std::vector<Case> cases = {
      {R"({"name": "P", "offset_parameter": "skip"})", std::nullopt, "skip=0", "",
       "pagination_offset=0 pagination_page_index=0"},
      {R"({"name": "P", "page_number_parameter": "page", "page_number_start_index": 1})", 250, "page=3", "",
       "pagination_offset=250 pagination_page_index=3"},
      // Both named: only the offset goes, the page index is still returned.
      {R"({"name": "P", "offset_parameter": "skip", "page_number_parameter": "page"})", 200, "skip=200", "",
       "pagination_offset=200 pagination_page_index=2"},
      // An empty offset name counts as none.
      {R"({"name": "P", "offset_parameter": "", "page_number_parameter": "page"})", 100, "page=1", "",
       "pagination_offset=100 pagination_page_index=1"},
      {R"({"name": "P", "type": "Header parameters", "offset_parameter": "X-Offset"})", 30, "", "X-Offset=30",
       "pagination_offset=30 pagination_page_index=0"},
      {R"({"name": "P", "type": "Custom", "offset_parameter": "skip", "per_page_parameter": "n"})", 500, "", "",
       "pagination_offset=500 pagination_page_index=5"},
  };
  for (const auto& c : cases) {
    const Pagination p = scheme_of(c.scheme);
    // New for each case, because parameters are added to what the object already holds.
    EndpointInfo info;
    EXPECT_EQ(variables_text(p.apply_offset(info, c.offset)), c.variables) << c.scheme;
    EXPECT_EQ(pairs_text(info.params), c.params) << c.scheme;
    EXPECT_EQ(pairs_text(info.headers), c.headers) << c.scheme;
    EXPECT_TRUE(info.data.empty());
  }

  // A header of the same name in any case is replaced in its place; a query
  // parameter only by the same case.
  const Pagination header = scheme_of(R"({"name": "P", "type": "Header parameters", "per_page_parameter": "Limit"})");
  EndpointInfo info;
  info.headers.push_back({projects::ValueOrFormula::constant(Value("LIMIT")), projects::ValueOrFormula::constant(Value("1"))});
  info.headers.push_back({projects::ValueOrFormula::constant(Value("Accept")), projects::ValueOrFormula::constant(Value("x"))});
  EXPECT_EQ(variables_text({header.apply_per_page(info, 25)}), "pagination_page_size=25");
  // "LIMIT" has become "Limit", the scheme's own spelling, and is still ahead of "Accept": the
  // pair was replaced, not removed and appended.
  EXPECT_EQ(pairs_text(info.headers), "Limit=25 Accept=x");
  const Pagination query = scheme_of(R"({"name": "P", "per_page_parameter": "limit"})");
  info.params.push_back({projects::ValueOrFormula::constant(Value("Limit")), projects::ValueOrFormula::constant(Value("1"))});
  (void)query.apply_per_page(info, 10);
  (void)query.apply_per_page(info, 20);
  // "Limit" is another query parameter and stays. The first call appended "limit=10" and the
  // second overwrote it, so applying the page size twice leaves a single pair.
  EXPECT_EQ(pairs_text(info.params), "Limit=1 limit=20");

  // No page-size parameter: nothing added, the variable still returned.
  EndpointInfo none;
  EXPECT_EQ(variables_text({scheme_of(R"({"name": "P"})").apply_per_page(none, 7)}), "pagination_page_size=7");
  EXPECT_TRUE(none.params.empty());
}

// An integer division by zero is undefined in C++ and may end the process, so the schemes must
// raise an error instead. Both divisions by per_page_value are covered: offset 10 to a page index,
// and 5 entries to a page count.
TEST(Pagination, PerPageValueZeroIsADivisionByZeroNotACrash) {
  const Pagination p = scheme_of(R"({"name": "P", "per_page_value": 0, "total_entries_path": "total"})");
  EndpointInfo info;
  EXPECT_THROW((void)p.apply_offset(info, 10), ZeroDivisionError);
  // EXPECT_THROW checks only the type, so a second call is made to read the message.
  try {
    (void)p.apply_offset(info, 10);
  } catch (const ZeroDivisionError& e) {
    EXPECT_STREQ(e.what(), "division by zero");
  }
  FakePage page;
  page.body_(R"({"total": 5})");
  EXPECT_THROW((void)p.total_pages(page), ZeroDivisionError);
}

TEST(Pagination, WhatASchemeSupports) {
  struct Case {
    std::string scheme;
    bool source_count, multithreading, next_url_response;
  };
  // A total or next-URL field counts as soon as it is set, even to an empty string. Multithreading
  // needs the page size together with an offset or page number parameter, since pages can then be
  // asked for without reading the one before. The last case shows that it does not exclude a next
  // URL field.
  const std::vector<Case> cases = {
      {R"({"name": "P"})", false, false, false},
      {R"({"name": "P", "total_entries_path": ""})", true, false, false},
      {R"({"name": "P", "total_entries_header": "X-Total"})", true, false, false},
      {R"({"name": "P", "next_url_header": ""})", false, false, true},
      {R"({"name": "P", "next_url_link_header": "next"})", false, false, true},
      {R"({"name": "P", "offset_parameter": "skip"})", false, false, false},
      {R"({"name": "P", "per_page_parameter": "n", "page_number_parameter": "page"})", false, true, false},
      {R"({"name": "P", "per_page_parameter": "n", "offset_parameter": "skip", "next_url_path": "next"})", false,
       true, true},
  };
  for (const auto& c : cases) {
    const Pagination p = scheme_of(c.scheme);
    EXPECT_EQ(p.supports_source_count(), c.source_count) << c.scheme;
    EXPECT_EQ(p.supports_multithreading(), c.multithreading) << c.scheme;
    EXPECT_EQ(p.needs_response_for_next_url(), c.next_url_response) << c.scheme;
  }
}

TEST(Pagination, NextUrl) {
  struct Case {
    std::string scheme;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string url;
    std::string expected;  // "<none>" or "!message"
  };
  const std::string page_url = "https://api.example.com/items?page=2&limit=10";
  // A configured source decides alone: once next_url_path is set, finding nothing means no next
  // page and the Link entry is not tried. Without a source, a query scheme with page size and
  // offset parameters returns the page's URL with its whole query dropped, so "?page=2&limit=10"
  // disappears. A Custom scheme does the same. A query scheme without the page size, or a header
  // scheme, cannot tell and fails.
  const std::vector<Case> cases = {
      {R"({"name": "P", "next_url_path": "links.next"})", R"({"links": {"next": "https://x/next"}})", {}, page_url,
       "https://x/next"},
      // The path is set but absent: no next page, even with a Link entry.
      {R"({"name": "P", "next_url_path": "links.next", "next_url_link_header": "next"})", R"({"links": {}})", {},
       page_url, "<none>"},
      {R"({"name": "P", "next_url_header": "X-Next"})", "{}", {{"x-next", "/items?cursor=abc"}}, page_url,
       "/items?cursor=abc"},
      // A service with no next page may leave the header out.
      {R"({"name": "P", "next_url_header": "X-Next"})", "{}", {}, page_url, "<none>"},
      // Only a text is an address: anything else where it would be is none.
      {R"({"name": "P", "next_url_path": "next"})", R"({"next": false})", {}, page_url, "<none>"},
      {R"({"name": "P", "next_url_path": "next"})", R"({"next": 0})", {}, page_url, "<none>"},
      {R"({"name": "P", "next_url_path": "next"})", R"({"next": true})", {}, page_url, "<none>"},
      {R"({"name": "P", "next_url_path": "next"})", R"({"next": 2})", {}, page_url, "<none>"},
      {R"({"name": "P", "next_url_path": "next"})", R"({"next": {"href": "/items?page=3"}})", {}, page_url,
       "<none>"},
      {R"({"name": "P", "next_url_path": "next"})", R"({"next": ["/items?page=3"]})", {}, page_url, "<none>"},
      {R"({"name": "P", "next_url_link_header": "next"})", "{}", {}, page_url, "https://api.example.com/items?page=3"},
      {R"({"name": "P", "next_url_link_header": "after"})", "{}", {}, page_url, "<none>"},
      {R"({"name": "P", "per_page_parameter": "limit", "offset_parameter": "skip"})", "{}", {}, page_url,
       "https://api.example.com/items"},
      {R"({"name": "P", "per_page_parameter": "limit", "offset_parameter": "skip"})", "{}", {},
       "https://api.example.com/items", "https://api.example.com/items"},
      {R"({"name": "P", "offset_parameter": "skip"})", "{}", {}, page_url, "!Could not determine the next URL."},
      {R"({"name": "P", "type": "Header parameters"})", "{}", {}, page_url, "!Could not determine the next URL."},
      {R"({"name": "P", "type": "Custom"})", "{}", {}, page_url, "https://api.example.com/items"},
  };
  for (const auto& c : cases) {
    FakePage page;
    page.body_(c.body);
    for (const auto& [k, v] : c.headers) page.header_(k, v);
    // Each page has this link, so the cases expecting another result also show that the link is
    // used only when the scheme asks for it.
    page.links["next"] = "https://api.example.com/items?page=3";
    page.page_url = c.url;
    std::string got;
    try {
      auto url = scheme_of(c.scheme).next_url(page);
      // A URL, no URL and an error are written into one string, so a single comparison covers the
      // three outcomes.
      got = url ? *url : "<none>";
    } catch (const Error& e) {
      got = std::string("!") + e.what();
    }
    EXPECT_EQ(got, c.expected) << c.scheme;
  }
}

TEST(Pagination, NextUrlPathPlaceholdersTakeTheGivenVariables) {
  const Pagination p = scheme_of(R"({"name": "P", "next_url_path": "next.<region>"})");
  FakePage page;
  // The second key is literally "<region>", so the result tells whether the placeholder was
  // replaced.
  page.body_(R"({"next": {"eu": "https://eu/next", "<region>": "https://literal/next"}})");
  projects::VariableInit init;
  init.name = "region";
  init.data_type = projects::variable_type("string");
  init.value = Value("eu");
  const std::vector<projects::VariablePtr> vars = {projects::Variable::make(std::move(init))};
  // With region set to "eu" the path becomes next.eu.
  EXPECT_EQ(p.next_url(page, &vars), "https://eu/next");
  const std::vector<projects::VariablePtr> none;
  // An empty list acts like no list: an unmatched placeholder stays in the path as plain text.
  EXPECT_EQ(p.next_url(page, &none), "https://literal/next");
  EXPECT_EQ(p.next_url(page), "https://literal/next");
}

TEST(Pagination, IntegersReadFromAPage) {
  struct Case {
    std::string fetched;  // JSON of the value at "n"
    std::string expected;  // the integer, "<none>" or "!"
  };
  // Numbers are cut toward zero, so -12.9 gives -12, and booleans count as 1 and 0. A text must be
  // a whole integer, with an optional sign and surrounding spaces: "12.5" is refused although the
  // number 12.9 is taken. Whatever does not fit 64 signed bits is refused rather than wrapped,
  // starting one past the maximum at 9223372036854775808. Null alone means no value.
  const std::vector<Case> cases = {
      {"12", "12"},          {"12.9", "12"},          {"-12.9", "-12"},   {R"("12")", "12"},
      {R"(" -7 ")", "-7"},   {R"("+3")", "3"},        {"true", "1"},      {"false", "0"},
      {"null", "<none>"},    {R"("12.5")", "!"},      {R"("")", "!"},     {R"("1e3")", "!"},
      {"[1]", "!"},          {"{}", "!"},             {"NaN", "!"},       {"Infinity", "!"},
      {"-Infinity", "!"},    {"1e30", "!"},           {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "!"},                   {R"("-9223372036854775808")", "-9223372036854775808"},
      {R"("9223372036854775808")", "!"},              {R"("99999999999999999999999")", "!"},
  };
  const Pagination p = scheme_of(R"({"name": "P", "total_entries_path": "n", "current_page_path": "n"})");
  for (const auto& c : cases) {
    FakePage page;
    page.body = Value::map();
    // Parsed outside the try block, so an error from the JSON parser itself could not pass for a
    // refused integer.
    page.body.as_map().set(Value("n"), json::parse(c.fetched));
    std::string got;
    try {
      auto n = p.total_entries(page);
      got = n ? std::to_string(*n) : "<none>";
      // Both fields name the same path, so the page number must be read by the same rules as the
      // total. When total_entries throws, this line is not reached.
      EXPECT_EQ(p.current_page(page), n);
    } catch (const Error&) {
      got = "!";
    }
    EXPECT_EQ(got, c.expected) << c.fetched;
  }
  // A header's text is read the same way; the header wins over the path.
  FakePage page;
  // The body says 5 and the header 42, so the result shows which was used; the spaces around 42
  // must be ignored.
  page.body_(R"({"n": 5})").header_("X-Total-Count", " 42 ");
  EXPECT_EQ(scheme_of(R"({"name": "P", "total_entries_path": "n", "total_entries_header": "x-total-count"})")
                .total_entries(page),
            42);
  // A path that names a header yields the header.
  EXPECT_EQ(scheme_of(R"({"name": "P", "total_entries_path": "X-TOTAL-COUNT"})").total_entries(page), 42);
  // A path that finds nothing is null; an invalid path fails.
  EXPECT_EQ(scheme_of(R"({"name": "P", "total_entries_path": "missing"})").total_entries(page), std::nullopt);
  EXPECT_THROW((void)scheme_of(R"({"name": "P", "total_entries_path": "$[?(@.a ==]"})").total_entries(page),
               ValueError);
}

TEST(Pagination, TotalPages) {
  struct Case {
    std::string scheme, body;
    std::optional<std::int64_t> expected;
  };
  // A total is divided by the page size and rounded up: 101 entries at 100 a page make 2 pages,
  // exactly 100 make 1, and 50 at 7 make 8. The service's own page count goes first: "4" is
  // returned although 1000 entries would make 10. With neither there is no answer.
  const std::vector<Case> cases = {
      {R"({"name": "P", "total_entries_path": "t"})", R"({"t": 0})", 0},
      {R"({"name": "P", "total_entries_path": "t"})", R"({"t": 101})", 2},
      {R"({"name": "P", "total_entries_path": "t"})", R"({"t": 100})", 1},
      {R"({"name": "P", "total_entries_path": "t", "per_page_value": 7})", R"({"t": 50})", 8},
      {R"({"name": "P", "total_pages_path": "p", "total_entries_path": "t"})", R"({"p": "4", "t": 1000})", 4},
      {R"({"name": "P", "total_pages_path": "p"})", R"({})", std::nullopt},
      {R"({"name": "P"})", R"({"t": 5})", std::nullopt},
  };
  for (const auto& c : cases) {
    FakePage page;
    page.body_(c.body);
    EXPECT_EQ(scheme_of(c.scheme).total_pages(page), c.expected) << c.scheme << " " << c.body;
  }
}

TEST(Pagination, IsLastPage) {
  struct Case {
    std::string scheme, body;
    std::optional<std::size_t> records;
    std::int64_t offset;
    std::vector<std::pair<std::string, std::string>> headers;
    bool expected;
  };
  // A null or zero record count ends paging before any flag is read, even when "more" is true.
  // Flags go by truthiness: the number 0 and an empty list are false, but the header text "false"
  // is a non-empty string and so true. At offset 200 a page of 50 reaches the total of 250; at
  // offset 100 it does not. Page numbers must be equal to end paging, so page 4 of 3 is not the
  // last.
  const std::vector<Case> cases = {
      {R"({"name": "P"})", "{}", std::nullopt, 0, {}, true},
      {R"({"name": "P", "has_more_pages_path": "more"})", R"({"more": true})", 0, 0, {}, true},
      // Fewer records than the page size do not end paging by themselves.
      {R"({"name": "P"})", "{}", 3, 0, {}, false},
      {R"({"name": "P", "is_last_page_path": "last"})", R"({"last": true})", 5, 0, {}, true},
      {R"({"name": "P", "is_last_page_path": "last"})", R"({"last": 0})", 5, 0, {}, false},
      {R"({"name": "P", "is_last_page_path": "last", "has_more_pages_path": "more"})", R"({"more": false})", 5, 0,
       {}, true},
      {R"({"name": "P", "has_more_pages_header": "X-More"})", "{}", 5, 0, {{"x-more", "false"}}, false},
      {R"({"name": "P", "has_more_pages_path": "more"})", R"({"more": []})", 5, 0, {}, true},
      {R"({"name": "P", "total_entries_path": "t"})", R"({"t": 250})", 50, 200, {}, true},
      {R"({"name": "P", "total_entries_path": "t"})", R"({"t": 250})", 50, 100, {}, false},
      {R"({"name": "P", "current_page_path": "c", "total_pages_path": "p"})", R"({"c": 3, "p": "3"})", 5, 0, {},
       true},
      // The service's page number decides, even where the total says otherwise.
      {R"({"name": "P", "current_page_path": "c", "total_pages_path": "p", "total_entries_path": "t"})",
       R"({"c": 2, "p": 3, "t": 10})", 10, 0, {}, false},
      {R"({"name": "P", "current_page_path": "c", "total_pages_path": "p"})", R"({"c": 4, "p": 3})", 5, 0, {}, false},
      {R"({"name": "P", "current_page_path": "c"})", R"({"c": 1})", 5, 0, {}, false},
      // Pages counted from the total: 150 records are two pages of 100.
      {R"({"name": "P", "current_page_path": "c", "total_entries_path": "t"})", R"({"c": 1, "t": 150})", 5, 0, {},
       false},
      {R"({"name": "P", "current_page_path": "c", "total_entries_path": "t"})", R"({"c": 2, "t": 150})", 5, 0, {},
       true},
  };
  for (const auto& c : cases) {
    FakePage page;
    page.body_(c.body);
    // Replaces the default of one record, since several cases depend on the count being absent or
    // zero.
    page.records = c.records;
    page.page_offset = c.offset;
    for (const auto& [k, v] : c.headers) page.header_(k, v);
    EXPECT_EQ(scheme_of(c.scheme).is_last_page(page), c.expected) << c.scheme << " " << c.body;
  }
  // A configured header that the page lacks fails.
  FakePage page;
  // The page keeps its default of one record, so the check gets as far as the header. A missing
  // next URL header, in contrast, just means that there is no next page.
  EXPECT_THROW((void)scheme_of(R"({"name": "P", "is_last_page_header": "X-Last"})").is_last_page(page), KeyError);
}

TEST(Pagination, UpdateSetsOnlyTheNamedFields) {
  Pagination p = scheme_of(R"({"id": "abc", "name": "P", "offset_parameter": "skip"})");
  // The unknown name is ignored without an error, and the id and the offset parameter keep their
  // values.
  p.update(ValueMap{{Value("per_page_value"), Value(50)}, {Value("no_such_field"), Value(1)}});
  EXPECT_EQ(p.per_page_value, 50);
  EXPECT_EQ(p.id, "abc");
  EXPECT_EQ(p.offset_parameter, "skip");
  EXPECT_THROW(p.update(ValueMap{{Value("type"), Value("Body")}}), model::ModelValidationError);
  // The refused update must leave the object as it was: the type is still the default and the page
  // size still the 50 set before.
  EXPECT_EQ(p.type, RequestType::QUERY);
  EXPECT_EQ(p.per_page_value, 50);
}

// --- real pages of the JSON REST server -----------------------------------------

// rel -> URL from a Link header: <url>; rel="next", <url>; rel="last"
std::map<std::string, std::string> parse_link_header(const std::string& header) {
  std::map<std::string, std::string> links;
  std::size_t at = 0;
  // Each round reads one entry: the URL between "<" and ">", then the text inside the next
  // rel="...". The search goes on from the closing quote, so the next "<" belongs to the following
  // entry. An empty header gives an empty map.
  while ((at = header.find('<', at)) != std::string::npos) {
    const auto close = header.find('>', at);
    const auto rel = header.find("rel=\"", close);
    // One check after both searches is enough: if close is npos, the search for rel starts past
    // the end and finds nothing either.
    if (close == std::string::npos || rel == std::string::npos) break;
    const auto rel_end = header.find('"', rel + 5);
    // The 5 is the length of rel=" including its quote, so the key is the bare relation, such as
    // next.
    links[header.substr(rel + 5, rel_end - rel - 5)] = header.substr(at + 1, close - at - 1);
    at = rel_end;
  }
  return links;
}

class HttpPage final : public ExtractPageView {
 public:
  HttpPage(test::CurlAnswer answer, std::int64_t offset) : answer_(std::move(answer)), offset_(offset) {
    // Reads from the member because the parameter was moved from in the initializer list and no
    // longer holds the body.
    body_ = json::parse(answer_.body);
    links_ = parse_link_header(answer_.header("Link"));
  }
  std::optional<std::string> header(std::string_view name) const override {
    // Names are compared without regard to case, and the first match wins if a header is repeated.
    for (const auto& [k, v] : answer_.headers) {
      if (lower(k) == lower(std::string(name))) return v;
    }
    return std::nullopt;
  }
  Value value_by_path(std::string_view path) const override {
    // Same order as in FakePage: header first, then body, with null for a path that finds nothing.
    if (auto h = header(path)) return Value(*h);
    try {
      return find_by_json_path(body_, path);
    } catch (const PathNotFoundError&) {
      return Value();
    }
  }
  std::optional<std::string> link_by_rel(std::string_view rel) const override {
    auto it = links_.find(std::string(rel));
    if (it == links_.end()) return std::nullopt;
    return it->second;
  }
  std::string url() const override { return answer_.effective_url; }
  std::optional<std::size_t> record_count() const override {
    // Only a JSON array has a count. Any other body gives none, which is_last_page takes as the
    // end of paging.
    if (!body_.is_list()) return std::nullopt;
    return body_.as_list().items.size();
  }
  // The answer does not carry the offset, so the caller passes in the one it used for the request.
  std::optional<std::int64_t> offset() const override { return offset_; }
  const Value& body() const { return body_; }

 private:
  test::CurlAnswer answer_;
  std::int64_t offset_;
  Value body_;
  std::map<std::string, std::string> links_;
};

std::string query_of(const EndpointInfo& info) {
  std::string out;
  // Nothing is percent-encoded here, which is enough for the plain names and digits used below,
  // such as "?_page=1&_limit=5".
  for (const auto& [k, v] : info.params) out += (out.empty() ? "?" : "&") + k.value.as_string() + "=" + v.value.as_string();
  return out;
}

// Twelve records at five a page come as 5, 5 and 2: three requests, with a next URL taken from the
// first two pages.
TEST(PaginationOverJsonServer, PagesThroughASeededCollection) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", base);
  const Pagination p = scheme_of(R"({"name": "json-server", "per_page_value": 5, "per_page_parameter": "_limit",
      "page_number_parameter": "_page", "page_number_start_index": 1, "next_url_link_header": "next",
      "total_entries_header": "X-Total-Count"})");
  ASSERT_TRUE(p.needs_response_for_next_url());

  std::string url = base + "/customers";
  std::int64_t offset = 0;
  std::vector<std::int64_t> ids;
  std::vector<std::string> next_urls;
  // Three rounds are expected. The bound of ten stops the test if the service keeps naming a next
  // page, and the id comparison below then fails.
  for (int guard = 0; guard < 10; ++guard) {
    EndpointInfo info;
    (void)p.apply_offset(info, offset);
    (void)p.apply_per_page(info, p.per_page_value);
    // The first request names the collection; the next ones go where the
    // page's Link header points, with the paging parameters put anew.
    const std::string sent = url.find('?') == std::string::npos ? url + query_of(info) : url;
    auto answer = test::curl_request({.url = sent});
    // These checks stand before the answer is moved into the page, and they stop the test with the
    // transport error or the body before anything is parsed.
    ASSERT_EQ(answer.code, CURLE_OK) << answer.error;
    ASSERT_EQ(answer.status, 200) << answer.body;
    HttpPage page(std::move(answer), offset);
    for (const auto& item : page.body().as_list().items) ids.push_back(item.as_map().at(Value("id")).as_int());
    EXPECT_EQ(p.total_entries(page), 12);
    EXPECT_EQ(p.total_pages(page), 3);
    // Asked before the next URL is required, because the last page has none. Here the total
    // decides: at offset 10 the two records left complete the 12.
    if (p.is_last_page(page)) {
      EXPECT_EQ(p.next_url(page), std::nullopt) << "the last page names no next page";
      break;
    }
    auto next = p.next_url(page);
    ASSERT_TRUE(next);
    next_urls.push_back(*next);
    url = *next;
    // Moves on by the records actually received, giving 0, 5 and 10. The count is present because
    // the body was read as a list above.
    offset += static_cast<std::int64_t>(*page.record_count());
  }
  // Comparing the whole list in order catches a page that was skipped, repeated or cut short.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  // Stops the test on a wrong size, as the next lines index both elements.
  ASSERT_EQ(next_urls.size(), 2U);
  EXPECT_NE(next_urls[0].find("_page=2"), std::string::npos) << next_urls[0];
  EXPECT_NE(next_urls[1].find("_page=3"), std::string::npos) << next_urls[1];
}

}  // namespace
}  // namespace vx::adaptors::api
