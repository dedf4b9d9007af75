// Pages of an Extract endpoint and the record of an Extract Single one:
// rows at the record list path, paging values through a pagination scheme,
// record data by the table's fields (row keys or dictionary paths), choice
// labels, attachment details, and failures recorded on the response. Real
// pages of the JSON REST server, and fixture replies for the edge cases.
#include "backend/adaptors/api/endpoint_response/extract_response.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/endpoint_response/record_builder.hpp"
#include "backend/adaptors/api/endpoints/registry.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/jsonpath.hpp"
#include "backend/core/model.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/attachment.hpp"
#include "backend/data_model/record.hpp"
#include "http_reply.hpp"
#include "support/services.hpp"

namespace vx::adaptors::api {
namespace {

using test::FixtureAnswer;

template <class Kind>
std::shared_ptr<Kind> endpoint_of(const std::string& kind, const std::string& extra = "") {
  auto e = std::dynamic_pointer_cast<Kind>(endpoint_from_json(json::parse(
      R"({"name": ")" + kind + R"(", "identifier": "e", "method": "GET", "endpoint_info": {}, "inherit_headers": true)" +
      (extra.empty() ? "" : ", " + extra) + "}")));
  EXPECT_TRUE(e) << kind;
  return e;
}

std::string constant(const std::string& text) {
  return R"({"value": )" + json::dump(Value(text)) + R"(, "assignment": null})";
}

std::shared_ptr<ExtractEndpoint> extract_with(const std::string& list_path, const std::string& extra = "") {
  return endpoint_of<ExtractEndpoint>(
      "Extract", R"("record_list_path": )" + constant(list_path) + (extra.empty() ? "" : ", " + extra));
}

// id (key), name, country (a choice whose labels are country names), age,
// active and seen (a date-time).
std::shared_ptr<APITable> customers_table() {
  auto table = std::make_shared<APITable>("customers");
  for (const char* text : {R"({"type_name": "Integer", "name": "id"})", R"({"type_name": "String", "name": "name"})",
                           R"({"type_name": "Choice", "name": "country", "values": ["DE", "FR", "SE"],
                               "labels": ["Germany", "France", "Sweden"]})",
                           R"({"type_name": "Integer", "name": "age"})", R"({"type_name": "Boolean", "name": "active"})",
                           R"({"type_name": "DateTime", "name": "seen"})"}) {
    table->fields.add(Field::from_json(json::parse(text)));
  }
  table->primary_key_field_name = "id";
  return table;
}

std::string data_text(const Record& r) { return py_repr(r.to_json().as_map().at(Value("data"))); }

class ExtractResponseTest : public ::testing::Test {
 protected:
  test::FixtureService service;
  test_support::ReplySource replies{service};
  std::shared_ptr<APITable> table = customers_table();

  ExtractEndpointResponse page(const ExtractEndpoint& e, const std::string& body,
                               std::optional<std::int64_t> offset = std::nullopt, test::FixtureHeaders headers = {}) {
    auto answer = FixtureAnswer::json(body);
    answer.headers = std::move(headers);
    return ExtractEndpointResponse(e, nullptr, replies.of(std::move(answer)), offset);
  }
};

// --- real pages ------------------------------------------------------------------------

TEST_F(ExtractResponseTest, PagesThroughTheJsonServer) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", base);
  const auto scheme = model::from_json<Pagination>(R"({"name": "json-server", "per_page_value": 5,
      "per_page_parameter": "_limit", "page_number_parameter": "_page", "page_number_start_index": 1,
      "next_url_link_header": "next", "total_entries_header": "X-Total-Count"})");
  auto endpoint = extract_with("$");
  endpoint->pagination = &scheme;

  std::string url = base + "/customers?_page=1&_limit=5";
  std::int64_t offset = 0;
  std::vector<std::string> rows;
  std::vector<bool> last_flags;
  for (int guard = 0; guard < 6; ++guard) {
    ExtractEndpointResponse response(*endpoint, nullptr, test_support::fetch_reply(url), offset);
    ASSERT_TRUE(response.is_success) << ::testing::PrintToString(response.errors);
    EXPECT_EQ(response.total_pages, 3);
    EXPECT_EQ(response.pagination_offset_value, offset);
    for (const auto& record : response.make_records(table)) {
      EXPECT_EQ(record->primary_key_value(), record->data().at("id"));
      rows.push_back(data_text(*record));
    }
    last_flags.push_back(response.is_last_page);
    if (response.is_last_page) {
      EXPECT_EQ(response.next_url, std::nullopt);
      break;
    }
    ASSERT_TRUE(response.next_url);
    url = *response.next_url;
    offset += static_cast<std::int64_t>(response.data_list.as_list().items.size());
  }
  EXPECT_EQ(last_flags, (std::vector<bool>{false, false, true}));
  ASSERT_EQ(rows.size(), 12U);
  EXPECT_EQ(rows.front(), "{'id': 1, 'name': 'Ada Berg', 'country': 'DE', 'age': 36, 'active': True, 'seen': None}");
}

// --- rows at the list path ---------------------------------------------------------------

TEST_F(ExtractResponseTest, FindsTheRowsAtTheListPath) {
  struct Case {
    std::string list_path;
    std::string body;
    std::vector<std::int64_t> ids;
  };
  const std::string three = R"({"items": [{"id": 1}, {"id": 2}, {"id": 3}]})";
  const std::vector<Case> cases{
      {"items", three, {1, 2, 3}},
      {"$.items", three, {1, 2, 3}},
      {"$.items[*]", three, {1, 2, 3}},
      {"items", R"({"items": [{"id": 4}]})", {4}},
      {"items", R"({"items": [[{"id": 5}, {"id": 6}]]})", {5, 6}},
      {"items", R"({"items": []})", {}},
  };
  auto ids_of = [](const std::vector<std::shared_ptr<Record>>& records) {
    std::vector<std::int64_t> ids;
    for (const auto& r : records) ids.push_back(r->primary_key_value().as_int());
    return ids;
  };
  for (const auto& c : cases) {
    auto endpoint = extract_with(c.list_path);
    auto r = page(*endpoint, c.body);
    ASSERT_TRUE(r.is_success) << c.list_path << " " << c.body;
    EXPECT_EQ(ids_of(r.make_records(table)), c.ids) << c.list_path << " " << c.body;
    EXPECT_EQ(r.pagination_offset_value, 0);
    EXPECT_TRUE(r.is_last_page) << "no scheme: every page is the last";
    EXPECT_EQ(r.total_pages, std::nullopt);
    EXPECT_EQ(r.next_url, std::nullopt);
  }
}

TEST_F(ExtractResponseTest, PagingValuesComeFromTheScheme) {
  const auto by_total = model::from_json<Pagination>(R"({"name": "offset", "per_page_value": 2,
      "per_page_parameter": "limit", "offset_parameter": "skip", "total_entries_path": "total"})");
  auto endpoint = extract_with("items");
  endpoint->pagination = &by_total;
  auto first = page(*endpoint, R"({"items": [{"id": 1}, {"id": 2}], "total": 5})", 0);
  EXPECT_FALSE(first.is_last_page);
  EXPECT_EQ(first.total_pages, 3);
  ASSERT_TRUE(first.next_url);
  EXPECT_EQ(first.next_url->find('?'), std::string::npos) << "the pager puts the next offset on the bare URL";
  EXPECT_TRUE(page(*endpoint, R"({"items": [{"id": 5}], "total": 5})", 4).is_last_page);

  // Not the last page by the scheme, but no next address: the paging ends.
  const auto by_body = model::from_json<Pagination>(R"({"name": "cursor", "next_url_path": "links.next"})");
  endpoint->pagination = &by_body;
  auto no_next = page(*endpoint, R"({"items": [{"id": 1}], "links": {}})");
  EXPECT_TRUE(no_next.is_success);
  EXPECT_TRUE(no_next.is_last_page);
  EXPECT_EQ(no_next.next_url, std::nullopt);

  // A header the reply lacks fails the page, not the caller.
  const auto by_header = model::from_json<Pagination>(R"({"name": "h", "total_pages_header": "X-Pages"})");
  endpoint->pagination = &by_header;
  auto failed = page(*endpoint, R"({"items": [{"id": 1}]})");
  EXPECT_FALSE(failed.is_success);
  ASSERT_FALSE(failed.errors.empty());
  const std::string& trace = failed.errors.back();
  EXPECT_NE(trace.substr(trace.rfind('\n') + 1).find("X-Pages"), std::string::npos) << trace;
  EXPECT_EQ(py_repr(failed.data_list), "[{'id': 1}]") << "members read before the failure keep their values";
}

// Paging values read from the body of a page whose rows stay in it: each
// comes from its own member, the same as from the whole body, and no value
// of every row is made for them.
TEST_F(ExtractResponseTest, PagingValuesInTheBodyLeaveItsRowsInIt) {
  struct Case {
    std::string scheme;
    std::string body;
    bool last;
    std::optional<std::string> next;
  };
  const std::vector<Case> cases{
      {R"({"name": "n", "next_url_path": "next"})", R"({"items": [{"id": 1}, {"id": 2}], "next": "http://x/p2"})",
       false, "http://x/p2"},
      {R"({"name": "n", "next_url_path": "links.next"})",
       R"({"links": {"next": "http://x/p3", "self": "s"}, "items": [{"id": 1}, {"id": 2}]})", false, "http://x/p3"},
      {R"({"name": "n", "next_url_path": "$.links.next"})", R"({"items": [{"id": 1}, {"id": 2}], "links": {}})", true,
       std::nullopt},
      {R"({"name": "n", "next_url_path": "next"})", R"({"items": [{"id": 1}, {"id": 2}], "next": "a", "next": null})",
       true, std::nullopt},
      {R"({"name": "t", "per_page_value": 2, "per_page_parameter": "limit", "offset_parameter": "skip",
           "total_entries_path": "meta.total_count"})",
       R"({"items": [{"id": 1}, {"id": 2}], "meta": {"total_count": 2}})", true, std::nullopt},
      {R"({"name": "f", "is_last_page_path": "done", "next_url_path": "next"})",
       R"({"done": false, "items": [{"id": 1}, {"id": 2}], "next": "http://x/p2"})", false, "http://x/p2"},
      {R"({"name": "f", "has_more_pages_path": "$.more", "next_url_path": "next"})",
       R"({"items": [{"id": 1}, {"id": 2}], "more": false, "next": "http://x/p2"})", true, std::nullopt},
  };
  auto endpoint = extract_with("items");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme + " " + c.body);
    const auto scheme = model::from_json<Pagination>(c.scheme);
    endpoint->pagination = &scheme;
    auto r = page(*endpoint, c.body, 0);
    ASSERT_TRUE(r.is_success) << ::testing::PrintToString(r.errors);
    EXPECT_EQ(r.is_last_page, c.last);
    EXPECT_EQ(r.next_url, c.next);
    EXPECT_EQ(r.data_list.size(), 2U);
    EXPECT_FALSE(r.json_object.built());
    // The whole body, built now, agrees with what was read from its parts.
    EXPECT_EQ(py_repr(r.data_list), "[{'id': 1}, {'id': 2}]");
    auto whole = page(*endpoint, c.body, 0);
    (void)whole.json_object.value();
    EXPECT_EQ(whole.get_value_by_path(std::string_view(scheme.next_url_path.value_or("next"))),
              r.get_value_by_path(std::string_view(scheme.next_url_path.value_or("next"))));
  }
}

// --- record data -----------------------------------------------------------------------------

TEST(RecordDictBuilder, ReadsDeclaredFieldsByTheirDataTypes) {
  auto table = customers_table();
  struct Case {
    std::string row;
    std::vector<std::string> paths;
    std::string expected;  // repr of the data
  };
  const std::vector<Case> cases{
      {R"({"id": "7", "Name": "x", "name": null, "other": 1, "active": "true"})", {},
       "{'id': 7, 'name': '', 'active': True}"},
      {R"({"country": "France"})", {}, "{'country': 'FR'}"},
      {R"({"country": "SE"})", {}, "{'country': 'SE'}"},
      {R"({"country": "Atlantis"})", {}, "{'country': 'Atlantis'}"},
      {R"({"seen": "2024-05-01T10:00:00+02:00"})", {}, "{'seen': datetime.datetime(2024, 5, 1, 10, 0, tzinfo=datetime.timezone(datetime.timedelta(seconds=7200)))}"},
      {R"({"a": {"id": 1, "name": "first"}, "b": {"name": "second", "age": 3}})", {"a", "b"},
       "{'id': 1, 'name': 'first', 'age': 3}"},
      {R"({"a": null, "b": [1], "c": {"id": 2}})", {"a", "b", "missing", "$[", "c"}, "{'id': 2}"},
      {R"({"id": 9})", {"nothing"}, "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_repr(Value(std::make_shared<ValueMap>(build_record_dict(json::parse(c.row), *table, &c.paths)))),
              c.expected)
        << c.row;
  }
  try {
    (void)build_record_dict(json::parse(R"({"age": "old"})"), *table);
    ADD_FAILURE() << "an unreadable value fails";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to decode value for field 'age': ", 0), 0U) << e.what();
  }
  const std::vector<std::string> paths{"a"};
  try {
    (void)build_record_dict(json::parse(R"({"a": {"age": "old"}})"), *table, &paths);
    ADD_FAILURE() << "an unreadable value fails";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()).find("Failed to decode"), std::string::npos) << e.what();
  }
}

TEST_F(ExtractResponseTest, RecordsCompleteThemselves) {
  auto endpoint = extract_with("items");
  auto r = page(*endpoint, R"({"items": [{"id": 1, "ID": 2}]})");
  auto records = r.make_records(table);
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(data_text(*records[0]), "{'id': 1, 'name': None, 'country': None, 'age': None, 'active': None, 'seen': None}");
  EXPECT_TRUE(records[0]->context().empty());
  EXPECT_EQ(records[0]->attachment_metadata(), std::nullopt) << "no attachment path: untouched";
  EXPECT_THROW((void)page(*endpoint, R"({"items": [1]})").make_records(table), TypeError);
  EXPECT_THROW((void)page(*endpoint, R"({"other": 1})").make_records(table), ValueError) << "no row list";
}

// Rows that lie as an array in the body are read from it into the records'
// slots, and rows read as values (once something built them) give the same
// records: the row's order, the last value of a repeated key, decoded keys,
// members no field takes passed over, the same failures. The expected data
// is what a dictionary of each row, completed by the table's fields, holds.
TEST_F(ExtractResponseTest, RowsFromTheBodyAndFromValuesMakeTheSameRecords) {
  struct Case {
    std::string rows;
    std::vector<std::string> expected;  // repr of each record's data, or the failure's kind and message
  };
  const std::string rest = "'country': None, 'age': None, 'active': None, 'seen': None}";
  const std::vector<Case> cases{
      {R"([{"name": "Zo\u00eb", "id": 3}])", {"{'name': 'Zoë', 'id': 3, " + rest}},
      {R"([{"id": 1, "age": "old", "age": 4}])",
       {"{'id': 1, 'age': 4, 'name': None, 'country': None, 'active': None, 'seen': None}"}},
      {R"([{"i\u0064": 5, "n\u0061me": "x\ny", "ID": 6}])", {"{'id': 5, 'name': 'x\\ny', " + rest}},
      {R"([{"id": 1, "meta": {"a": [1, {"b": 2}]}, "name": "a"}, {"meta": null, "id": 2, "name": "b"},)"
       R"( {"name": "c", "id": 3}, {"country": "Sweden", "name": null, "active": "true", "age": 30}])",
       {"{'id': 1, 'name': 'a', " + rest, "{'id': 2, 'name': 'b', " + rest, "{'name': 'c', 'id': 3, " + rest,
        "{'country': 'SE', 'name': '', 'active': True, 'age': 30, 'id': None, 'seen': None}"}},
      {R"([{"id": 1}, 5])", {"TypeError: A record row must be an object, not 5."}},
      {R"([{"id": 1}, [1, "a"]])", {"TypeError: A record row must be an object, not [1, 'a']."}},
      {R"([{"id": 1}, {"name": "x", "age": "old"}])",
       {"ValueError: Failed to decode value for field 'age': invalid literal for int() with base 10: 'old'"}},
      // A repeated key whose values both decode, and one whose last value does not.
      {R"([{"age": 3, "name": "a", "age": 4}])",
       {"{'age': 4, 'name': 'a', 'id': None, 'country': None, 'active': None, 'seen': None}"}},
      {R"([{"age": 4, "name": "x", "age": "old"}])",
       {"ValueError: Failed to decode value for field 'age': invalid literal for int() with base 10: 'old'"}},
  };
  auto made = [&](const ExtractEndpointResponse& r) {
    std::vector<std::string> out;
    try {
      for (const auto& record : r.make_records(table)) out.push_back(data_text(*record));
    } catch (const Error& e) {
      out = {std::string(e.kind()) + ": " + e.what()};
    }
    return out;
  };
  auto endpoint = extract_with("$.items");
  for (const auto& c : cases) {
    const std::string body = R"({"total": 2, "items": )" + c.rows + "}";
    auto in_body = page(*endpoint, body);
    ASSERT_TRUE(in_body.is_success) << body;
    EXPECT_EQ(in_body.data_list.size(), json::parse(c.rows).as_list().items.size()) << body;
    EXPECT_EQ(made(in_body), c.expected) << body;
    EXPECT_FALSE(in_body.json_object.built()) << "rows read from the body need no value tree: " << body;

    auto as_values = page(*endpoint, body);
    EXPECT_EQ(py_repr(as_values.data_list), py_repr(json::parse(c.rows))) << body;
    EXPECT_EQ(made(as_values), c.expected) << body;
  }
}

// Which rows a page holds does not depend on where they are read from; the
// body's value tree is there for whoever reads it, and the rows are its own.
TEST_F(ExtractResponseTest, RowsInTheBodyAreTheBodysOwn) {
  struct Case {
    std::string list_path;
    std::string body;
    std::string rows;  // repr of data_list
  };
  const std::vector<Case> cases{
      {"items", R"({"items": [{"id": 1}], "items": [{"id": 2}]})", "[{'id': 2}]"},
      {"$.items", R"({"items": [[{"id": 5}, {"id": 6}]]})", "[[{'id': 5}, {'id': 6}]]"},
      {"items", R"({"items": [[{"id": 5}, {"id": 6}]]})", "[{'id': 5}, {'id': 6}]"},
      {"$.items", R"({"items": {"id": 1}})", "[{'id': 1}]"},
      {"$.it_ems", R"({"it_ems": [{"id": 7}]})", "[{'id': 7}]"},
      {"$.items", R"([{"items": [{"id": 1}]}])", "[]"},
      {"missing", R"({"items": [{"id": 1}]})", "None"},
  };
  for (const auto& c : cases) {
    auto endpoint = extract_with(c.list_path);
    auto r = page(*endpoint, c.body);
    ASSERT_TRUE(r.is_success) << c.list_path << " " << c.body;
    EXPECT_EQ(py_repr(r.data_list), c.rows) << c.list_path << " " << c.body;
  }

  auto endpoint = extract_with("$.items");
  auto r = page(*endpoint, R"({"items": [{"id": 1, "name": "a"}], "next": null})");
  EXPECT_EQ(r.data_list.size(), 1U);
  EXPECT_FALSE(r.json_object.built());
  // Formulas and callers see the whole body.
  EXPECT_EQ(py_repr(r.variable_dict.at(Value("json"))), "{'items': [{'id': 1, 'name': 'a'}], 'next': None}");
  EXPECT_EQ(&r.data_list.as_list(), &r.json_object.as_map().find("items")->as_list());
  EXPECT_EQ(data_text(*r.make_records(table).at(0)), "{'id': 1, 'name': 'a', 'country': None, 'age': None, "
                                                     "'active': None, 'seen': None}");

  // A page of megabytes keeps its tree unbuilt as well: its records come
  // from the body, the same as from the tree.
  std::string big = R"({"items": [)";
  const std::string filler(1000, 'x');
  for (int i = 0; i < 1200; ++i) {
    big += std::string(i ? ", " : "") + R"({"id": )" + std::to_string(i) + R"(, "note": ")" + filler + "\"}";
  }
  big += "]}";
  auto large = page(*endpoint, big);
  EXPECT_FALSE(large.json_object.built());
  const auto large_records = large.make_records(table);
  ASSERT_EQ(large_records.size(), 1200U);
  EXPECT_EQ(large_records.back()->primary_key_value(), Value(1199));

  // A reply header of the path's name answers before the body.
  auto by_header = page(*endpoint, R"({"items": [{"id": 1}]})", std::nullopt, {{"$.items", "h"}});
  EXPECT_EQ(py_repr(by_header.data_list), "'h'");
  EXPECT_THROW((void)by_header.make_records(table), ValueError);
}

// Every path of plain keys from the root to an array, with or without "$."
// and a final "[*]", reads its rows from the body: no value tree is built,
// and the rows are the ones the lookup of the path in the tree finds (as
// python3's jsonpath-ng gives them, a list holding one list opened once).
// Paths that go elsewhere, or find no array, still read the tree.
TEST_F(ExtractResponseTest, PathsOfPlainKeysToAnArrayReadTheirRowsFromTheBody) {
  struct Case {
    std::string list_path;
    std::string body;
    std::string rows;  // repr of data_list
    bool from_body;    // the tree stays unbuilt
  };
  const std::string listed = R"([{"id": 1}, {"id": 2}])";
  const std::string nested = R"({"meta": {"n": 2}, "data": {"items": [{"id": 1}, {"id": 2}]}})";
  const std::string deep = R"({"l1": {"x": 0, "l2": {"l3": [{"id": 1}, {"id": 2}]}}})";
  const std::string two = "[{'id': 1}, {'id': 2}]";
  const std::vector<Case> cases{
      {"$", listed, two, true},
      {"$[*]", listed, two, true},
      {"$[*]", "[]", "[]", true},
      {"$.items", R"({"items": [{"id": 1}, {"id": 2}]})", two, true},
      {"$.items[*]", R"({"items": [{"id": 1}, {"id": 2}]})", two, true},
      {"items[*]", R"({"items": [{"id": 1}, {"id": 2}]})", two, true},
      {"data.items", nested, two, true},
      {"$.data.items", nested, two, true},
      {"$.data.items[*]", nested, two, true},
      {"data.items[*]", nested, two, true},
      {"l1.l2.l3", deep, two, true},
      {"$.l1.l2.l3[*]", deep, two, true},
      // The last of a repeated key, at every level, as a dictionary keeps it.
      {"data.items", R"({"data": {"items": [{"id": 9}]}, "data": {"items": [{"id": 8}], "items": [{"id": 1}]}})",
       "[{'id': 1}]", true},
      // A list holding one list: "[*]" matches that list alone, which is
      // opened; a path to the array gives it wrapped once, and only that
      // wrapping is opened.
      {"$[*]", R"([[{"id": 1}, {"id": 2}]])", two, false},
      {"$.data.items[*]", R"({"data": {"items": [[{"id": 1}, {"id": 2}]]}})", two, false},
      {"data.items", R"({"data": {"items": [[{"id": 1}, {"id": 2}]]}})", "[[{'id': 1}, {'id': 2}]]", true},
      // No array there: the tree answers.
      {"data.items", R"({"data": {"items": {"id": 1}}})", "[{'id': 1}]", false},
      {"data.items", R"({"data": {"other": []}})", "[]", false},
      {"data.items", R"({"data": [{"items": [{"id": 1}]}]})", "[]", false},
      {"$.data[0].items", R"({"data": [{"items": [{"id": 1}]}]})", "[{'id': 1}]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list_path + " " + c.body);
    auto endpoint = extract_with(c.list_path);
    auto r = page(*endpoint, c.body);
    ASSERT_TRUE(r.is_success);
    if (c.from_body) {
      EXPECT_FALSE(r.json_object.built()) << "rows read from the body need no value tree";
    }
    // Their values, built now, are the tree's.
    EXPECT_EQ(py_repr(r.data_list), c.rows);
    // Records of object rows come from the body the same way.
    if (c.from_body && c.rows.starts_with("[{")) {
      auto fresh = page(*endpoint, c.body);
      std::vector<std::string> made;
      for (const auto& record : fresh.make_records(table)) made.push_back(py_repr(record->primary_key_value()));
      EXPECT_EQ(made, (c.rows == two ? std::vector<std::string>{"1", "2"} : std::vector<std::string>{"1"}));
      EXPECT_FALSE(fresh.json_object.built());
    }
  }
}

// JSONPaths of bracketed names, slices, indexes, every member, a descent
// and a filter of the items read their rows from the body as plain paths
// do: no value tree of the page is built (a filter builds one item at a
// time), and the rows are what python3's jsonpath-ng finds (a list holding
// one list opened once). The records are made from the same rows.
TEST_F(ExtractResponseTest, PathsOfEveryFormReadTheirRowsFromTheBody) {
  struct Case {
    std::string list_path;
    std::string body;
    std::string rows;  // repr of data_list
  };
  const std::string two = "[{'id': 1}, {'id': 2}]";
  const std::string data = R"({"data": [{"id": 1}, {"id": 2}]})";
  const std::string nested = R"({"meta": {"n": 2}, "data": {"items": [{"id": 1}, {"id": 2}]}})";
  const std::string results = R"({"results": [{"id": 1}, {"id": 2}, {"id": 3}]})";
  const std::string listed = R"([{"id": 1, "name": "x"}, {"id": 2}, {"id": 3, "name": ""}])";
  const std::vector<Case> cases{
      {"$['data']", data, two},
      {R"($["data"])", data, two},
      {"$['my.data']", R"({"my": {"data": [{"id": 9}]}, "my.data": [{"id": 1}, {"id": 2}]})", two},
      {"$['data']['items']", nested, two},
      {"$.data['items'][*]", nested, two},
      {"$['data']", R"({"data": [{"id": 9}], "data": [{"id": 1}, {"id": 2}]})", two},
      {"$.results[0:2]", results, two},
      {"$.results[1:]", results, "[{'id': 2}, {'id': 3}]"},
      {"$.results[-1:]", results, "[{'id': 3}]"},
      {"$.results[0:3:2]", results, "[{'id': 1}, {'id': 3}]"},
      {"$[0:2]", listed, "[{'id': 1, 'name': 'x'}, {'id': 2}]"},
      {"$.data[1]", R"({"data": [{"id": 1}, {"id": 2}, {"id": 3}]})", "[{'id': 2}]"},
      {"$.data.*", R"({"data": {"a": {"id": 1}, "b": {"id": 2}}})", two},
      {"$.data.*", R"({"data": {"a": {"id": 1}, "b": {"id": 2}, "a": {"id": 3}}})", "[{'id': 3}, {'id': 2}]"},
      {"$.data.*", data, "[]"},
      {"$..items[*]", nested, two},
      {"$..items[*]", R"({"a": {"items": [{"id": 1}]}, "b": [{"items": [{"id": 2}]}]})", two},
      {"$..items", R"({"a": {"items": [{"id": 1}, {"id": 2}]}})", two},
      {"$[?(@.name)]", listed, "[{'id': 1, 'name': 'x'}, {'id': 3, 'name': ''}]"},
      {"$.data[?(@.id > 1)]", R"({"data": [{"id": 1}, {"id": 2}, {"id": 3}]})", "[{'id': 2}, {'id': 3}]"},
      // A quoted star is every member, not a member named "*".
      {"$.data['*']", R"({"data": {"a": {"id": 1}, "b": {"id": 2}}})", two},
      {R"($.data["*"])", R"({"data": {"*": {"id": 1}, "b": {"id": 2}}})", two},
      {"$.data['*']", data, "[]"},
      {"$['*']", R"({"a": {"id": 1}, "b": {"id": 2}})", two},
      {"$['*'][*]", R"({"a": [{"id": 1}], "b": [{"id": 2}]})", two},
      // Bounds beyond any list are clamped to it.
      {"$.data[0:1000000000000000000000]", data, two},
      {"$.data[-1000000000000000000000:]", data, two},
      // Names with the other quote or a bracket in them, blanks in brackets.
      {R"($['da"ta'])", R"({"da\"ta": [{"id": 1}, {"id": 2}]})", two},
      {R"($["a'b"])", R"({"a'b": [{"id": 1}, {"id": 2}]})", two},
      {"$['a]b']", R"({"a]b": [{"id": 1}, {"id": 2}], "a": [{"id": 9}]})", two},
      {"$[ 'data' ]", data, two},
      {"$.results[0 : 2]", results, two},
      {"$.results[ 1 ]", results, "[{'id': 2}]"},
      // A filter whose words hold "parent", and one with steps after it.
      {"$.data[?(@.name == 'parent_x')]", R"({"data": [{"id": 1, "name": "parent_x"}, {"id": 2}]})",
       "[{'id': 1, 'name': 'parent_x'}]"},
      {"$.results[?(@.id > 1)][*]", results, "[{'id': 2}, {'id': 3}]"},
      // A list that holds one list is opened once.
      {"$.data[*]", R"({"data": [[{"id": 1}, {"id": 2}]]})", two},
      {"data", R"({"data": [[{"id": 1}, {"id": 2}]]})", two},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list_path + " " + c.body);
    auto endpoint = extract_with(c.list_path);
    auto r = page(*endpoint, c.body);
    ASSERT_TRUE(r.is_success) << (r.errors.empty() ? "" : r.errors.back());
    EXPECT_FALSE(r.json_object.built()) << "rows read from the body need no value tree";
    auto fresh = page(*endpoint, c.body);
    std::string made = "[";
    for (const auto& record : fresh.make_records(table)) {
      made += std::string(made.size() > 1 ? ", " : "") + "{'id': " + py_repr(record->primary_key_value());
      if (const Value* n = record->data().find("name"); n != nullptr && !n->is_none()) made += ", 'name': " + py_repr(*n);
      made += "}";
    }
    EXPECT_EQ(made + "]", c.rows);
    EXPECT_FALSE(fresh.json_object.built());
    EXPECT_EQ(py_repr(r.data_list), c.rows);
  }
}

// Paths of several names ("$['a','b']"), several indexes ("$.data[0,1,2]")
// and names with escapes ("$['my\'data'][*]") read their rows from the
// body too, each name or index in the order written: the rows are what
// python3 picks from the parsed body by hand (written beside each case),
// and the same as the tree of the body finds.
TEST_F(ExtractResponseTest, PathsOfSeveralNamesIndexesAndEscapesReadTheirRowsFromTheBody) {
  struct Case {
    std::string list_path;
    std::string body;
    std::string rows;  // repr of python3's pick
  };
  const std::string two = "[{'id': 1}, {'id': 2}]";
  const std::string members = R"({"a": {"id": 1}, "b": {"id": 2}})";
  const std::string four = R"({"data": [{"id": 1}, {"id": 2}, {"id": 3}, {"id": 4}]})";
  const std::vector<Case> cases{
      {"$['a','b']", R"({"a": [{"id": 1}, {"id": 2}], "c": 0})", two},         // body['a']
      {"$['a','b']", members, two},                                            // [body['a'], body['b']]
      {"$['b','a']", members, "[{'id': 2}, {'id': 1}]"},                       // [body['b'], body['a']]
      {"$['a','a']", members, "[{'id': 1}, {'id': 1}]"},                       // [body['a']] * 2
      {R"($[ 'a' , "b" ])", members, two},                                     // [body['a'], body['b']]
      {"$['a','*']", members, two},                                            // list(body.values())
      {"$['a','b'][*]", R"({"a": [{"id": 1}], "b": [{"id": 2}, {"id": 3}]})",  // body['a'] + body['b']
       "[{'id': 1}, {'id': 2}, {'id': 3}]"},
      {"$['a','b']", R"({"a": {"id": 9}, "b": {"id": 2}, "a": {"id": 1}})", two},  // the last 'a'
      {"$['a,b','c']", R"({"a,b": {"id": 1}, "c": {"id": 2}, "a": {"id": 9}})", two},
      {"$.data[0,1,2]", four, "[{'id': 1}, {'id': 2}, {'id': 3}]"},  // [body['data'][i] for i in (0, 1, 2)]
      {"$.data[2,0]", four, "[{'id': 3}, {'id': 1}]"},
      {"$.data[0,-1]", four, "[{'id': 1}, {'id': 4}]"},
      // Leading zeros say nothing, however many: body['data'][-1], [2], [-2:].
      {"$.data[-0000000000000000000000001]", four, "[{'id': 4}]"},
      {"$.data[0000000000000000000000002]", four, "[{'id': 3}]"},
      {"$.data[-0000000000000000000000002:]", four, "[{'id': 3}, {'id': 4}]"},
      {"$.data[0,9]", four, "[{'id': 1}]"},
      {"$.data[ 1 , 1 ]", four, "[{'id': 2}, {'id': 2}]"},
      {R"($['my\'data'][*])", R"({"my'data": [{"id": 1}, {"id": 2}], "my": [{"id": 9}]})", two},  // body["my'data"]
      {R"($['my\'data'])", R"({"my'data": [{"id": 1}, {"id": 2}]})", two},
      {R"($["my\"data"])", R"({"my\"data": [{"id": 1}, {"id": 2}]})", two},                    // body['my"data']
      {R"($['a\\b'])", R"({"a\\b": [{"id": 1}, {"id": 2}], "ab": [{"id": 9}]})", two},         // body['a\\b']
      {"$['\\\xc3\xa9']", "{\"\xc3\xa9\": [{\"id\": 1}, {\"id\": 2}]}", two},                  // body['é']
      {R"($['my\'data','b'])", R"({"my'data": {"id": 1}, "b": {"id": 2}})", two},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list_path + " " + c.body);
    auto endpoint = extract_with(c.list_path);
    auto r = page(*endpoint, c.body);
    ASSERT_TRUE(r.is_success) << (r.errors.empty() ? "" : r.errors.back());
    EXPECT_FALSE(r.json_object.built()) << "rows read from the body need no value tree";
    auto fresh = page(*endpoint, c.body);
    std::string made = "[";
    for (const auto& record : fresh.make_records(table)) {
      made += std::string(made.size() > 1 ? ", " : "") + "{'id': " + py_repr(record->primary_key_value()) + "}";
    }
    EXPECT_EQ(made + "]", c.rows);
    EXPECT_FALSE(fresh.json_object.built());
    EXPECT_EQ(py_repr(r.data_list), c.rows);
    // What the tree finds, a list holding one list opened once.
    std::vector<Value> tree = jsonpath::compile(c.list_path)->find(json::parse(c.body));
    if (tree.size() == 1 && tree.front().is_list()) {
      std::vector<Value> inner = tree.front().as_list().items;  // copied before `tree` lets it go
      tree = std::move(inner);
    }
    EXPECT_EQ(py_repr(Value::list(std::move(tree))), c.rows);
  }
}

// Indexes and slice bounds beyond 64 bits are past any list: a path of
// them reads the same rows whether the body's text answers it or its tree
// does (an index into a text is left to the tree). The rows are what
// python3 picks from the parsed body, written beside each case.
TEST_F(ExtractResponseTest, NumbersBeyond64BitsInAPathReadTheSameRowsWhicheverReadsThem) {
  struct Case {
    std::string list_path;
    std::string body;
    std::string rows;  // repr of python3's pick
  };
  const std::string two = R"({"data": [{"id": 1}, {"id": 2}]})";
  const std::string texts = R"({"data": ["ab", "cd"]})";
  const std::vector<Case> cases{
      {"$.data[99999999999999999999]", two, "[]"},                         // data[10**20:10**20 + 1]
      {"$.data[-99999999999999999999]", two, "[]"},
      {"$.data[0,99999999999999999999]", two, "[{'id': 1}]"},             // [data[0]]
      {"$.data[99999999999999999999,-1]", two, "[{'id': 2}]"},            // [data[-1]]
      {"$.data[0:99999999999999999999]", two, "[{'id': 1}, {'id': 2}]"},  // data[0:10**20]
      {"$.data[99999999999999999999]", R"({"data": "ab"})", "[]"},        // 'ab'[10**20:10**20 + 1]
      {"$.data[-99999999999999999999]", R"({"data": "ab"})", "[]"},
      {"$.data[0:99999999999999999999][0]", texts, "['a', 'c']"},         // [t[0] for t in data[0:10**20]]
      {"$.data[*][99999999999999999999]", texts, "[]"},
      {"$.data[*][0,99999999999999999999]", texts, "['a', 'c']"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list_path + " " + c.body);
    auto endpoint = extract_with(c.list_path);
    auto r = page(*endpoint, c.body);
    ASSERT_TRUE(r.is_success) << (r.errors.empty() ? "" : r.errors.back());
    EXPECT_EQ(py_repr(r.data_list), c.rows);
    std::vector<Value> tree;
    ASSERT_NO_THROW(tree = jsonpath::compile(c.list_path)->find(json::parse(c.body)));
    if (tree.size() == 1 && tree.front().is_list()) tree = tree.front().as_list().items;
    EXPECT_EQ(py_repr(Value::list(std::move(tree))), c.rows);
  }
}

// A window of a page's rows read for their values alone comes from the
// body's text, row by row: no tree of the body is built, whichever way the
// path found the rows (a plain key, the body itself, a walk). The rows are
// python3's rows[1:3] of the same list.
TEST_F(ExtractResponseTest, AWindowOfRowsIsReadFromTheTextAlone) {
  struct Case {
    std::string list_path;
    std::string body;
  };
  const std::string rows = R"([{"id": 1}, {"id": 2, "x": 1.50}, {"id": 3}, {"id": 4}])";
  const std::vector<Case> cases{
      {"$", rows},
      {"$[*]", rows},
      {"data", R"({"data": )" + rows + "}"},
      {"$['data','b']", R"({"data": )" + rows + "}"},
      {"$.data[0,1,2,3]", R"({"data": )" + rows + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list_path);
    auto endpoint = extract_with(c.list_path);
    auto r = page(*endpoint, c.body);
    ASSERT_TRUE(r.is_success) << (r.errors.empty() ? "" : r.errors.back());
    const std::vector<Value> read = r.data_list.window(1, 2).read_rows();
    EXPECT_EQ(py_repr(Value::list(read)), "[{'id': 2, 'x': 1.5}, {'id': 3}]");
    EXPECT_FALSE(r.json_object.built()) << "a window of rows needs no value tree";
    EXPECT_EQ(r.data_list.size(), 4U);
  }
}

// The record list path of every case of the dialect's reference table
// (tests/fixtures/jsonpath, generated from the reference implementation)
// that starts at the root finds the reference's values, a list holding one
// list opened once, whether the body's text or its tree answers it.
TEST_F(ExtractResponseTest, RecordListPathsAgreeWithTheReferenceTable) {
  const Value reference = json::parse_file(std::filesystem::path(VX_FIXTURES_DIR) / "jsonpath" / "jsonpath_cases.json");
  const ValueMap& docs = std::as_const(reference.as_map()).at(Value("documents")).as_map();
  std::size_t walked = 0;
  for (const Value& c : std::as_const(reference.as_map()).at(Value("cases")).as_list().items) {
    const ValueMap& m = c.as_map();
    const std::string& path = m.at(Value("path")).as_string();
    if (m.contains(Value("invalid")) || !path.starts_with("$")) continue;
    SCOPED_TRACE(m.at(Value("doc")).as_string() + ": " + path);
    std::vector<Value> values = m.at(Value("values")).as_list().items;
    if (values.size() == 1 && values.front().is_list()) {
      std::vector<Value> inner = values.front().as_list().items;  // copied before `values` lets it go
      values = std::move(inner);
    }
    auto endpoint = extract_with(path);
    auto r = page(*endpoint, json::dump(docs.at(m.at(Value("doc")))));
    ASSERT_TRUE(r.is_success) << (r.errors.empty() ? "" : r.errors.back());
    walked += r.json_object.built() ? 0 : 1;
    ASSERT_TRUE(r.data_list.is_list()) << py_repr(r.data_list);
    EXPECT_EQ(json::dump(r.data_list.value()), json::dump(Value::list(std::move(values))));
  }
  EXPECT_GT(walked, 0U);
}

// An XML path finds the texts of the elements it names, so the rows of an
// XML page are texts (or none, for an element without text): making them
// into records fails with a message that says why.
TEST_F(ExtractResponseTest, RowsOfAnXmlPageAreTextsAndTheFailureSaysSo) {
  struct Case {
    std::string body;
    std::string row;  // repr of the first row
  };
  const std::vector<Case> cases{
      {R"(<?xml version="1.0"?><r><items><item><id>1</id></item><item><id>2</id></item></items></r>)", "None"},
      {R"(<?xml version="1.0"?><r><items><item>1</item></items></r>)", "'1'"},
  };
  auto endpoint = extract_with("items/item");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = page(*endpoint, c.body);
    ASSERT_TRUE(r.is_success);
    ASSERT_EQ(r.response_type, ResponseType::XML);
    try {
      (void)r.make_records(table);
      ADD_FAILURE() << "records made of texts";
    } catch (const TypeError& e) {
      EXPECT_EQ(std::string(e.what()),
                "The answer is XML: its record list path 'items/item' finds the text of each element, and a text is "
                "not a record (a record row must be an object, not " + c.row + ").");
    }
  }
}

// --- attachments ------------------------------------------------------------------------------

TEST_F(ExtractResponseTest, BindsAttachmentDetails) {
  const std::string members = R"("attachment_url_path": )" + constant("href") + R"(, "attachment_file_name_path": )" +
                              constant("name") + R"(, "attachment_file_size_path": )" + constant("size") +
                              R"(, "attachment_file_type_path": )" + constant("$[") + ", ";
  const std::string row = R"({"items": [{"id": 3, "files": [{"href": "http://h/a", "name": "a.txt", "size": "12"},
      {"name": "b.pdf"}], "file": {"name": "single.png"}}]})";
  struct Case {
    std::string paths;
    std::string expected;  // file names
  };
  const std::vector<Case> cases{
      {R"("attachment_list_path": )" + constant("files"), "a.txt b.pdf "},
      {R"("attachment_list_path": )" + constant("nothing"), ""},
      {R"("attachment_path": )" + constant("file"), "single.png "},
      {R"("attachment_path": )" + constant("nothing"), ""},
      {R"("attachment_list_path": )" + constant("files") + R"(, "attachment_path": )" + constant("file"), "a.txt b.pdf "},
  };
  for (const auto& c : cases) {
    auto endpoint = extract_with("items", members + c.paths);
    auto records = page(*endpoint, row).make_records(table);
    ASSERT_EQ(records.size(), 1U);
    ASSERT_TRUE(records[0]->attachment_metadata()) << c.paths;
    std::string names;
    for (const auto& m : *records[0]->attachment_metadata()) {
      names += m.file_name + " ";
      EXPECT_EQ(m.record_id, Value(3));
      EXPECT_EQ(m.file_type, std::nullopt) << "an unreadable type is not known";
    }
    EXPECT_EQ(names, c.expected) << c.paths;
  }
  auto endpoint = extract_with("items", members + R"("attachment_list_path": )" + constant("files"));
  const auto records = page(*endpoint, row).make_records(table);
  const auto& first = records[0]->attachment_metadata()->front();
  EXPECT_EQ(first.url, "http://h/a");
  EXPECT_EQ(first.file_size, 12);
  auto nameless = extract_with("items", R"("attachment_list_path": )" + constant("files"));
  EXPECT_THROW((void)page(*nameless, row).make_records(table), Error) << "an entry without a file name";
}

// --- the single record -----------------------------------------------------------------------

TEST_F(ExtractResponseTest, ReadsTheSingleRecord) {
  struct Case {
    std::string record_path;
    std::string body;
    bool success;
    std::string last_line_has;
  };
  const std::vector<Case> cases{
      {"", R"({"data": {"id": 1}})", false, "Invalid extract single endpoint - no record path configured"},
      {"data", R"({"other": 1})", false, "No record data found in the response"},
      {"data", R"({"data": {}})", true, ""},
  };
  for (const auto& c : cases) {
    auto endpoint = endpoint_of<ExtractSingleEndpoint>("Extract Single", R"("record_path": ")" + c.record_path + "\"");
    ExtractSingleEndpointResponse r(*endpoint, nullptr, replies.of(FixtureAnswer::json(c.body)));
    EXPECT_EQ(r.is_success, c.success) << c.body;
    if (!c.success) {
      ASSERT_FALSE(r.errors.empty());
      const std::string& trace = r.errors.back();
      EXPECT_NE(trace.substr(trace.rfind('\n') + 1).find(c.last_line_has), std::string::npos) << trace;
      continue;
    }
    EXPECT_EQ(data_text(*r.make_record(table)), "{'id': None, 'name': None, 'country': None, 'age': None, 'active': None, 'seen': None}");
  }
  auto endpoint = endpoint_of<ExtractSingleEndpoint>(
      "Extract Single", R"("record_path": "data", "response_parameters": {"id": "meta.id"})");
  ExtractSingleEndpointResponse r(*endpoint, nullptr,
                                  replies.of(FixtureAnswer::json(R"({"data": {"id": 4, "country": "Sweden"}, "meta": {"id": 99}})")));
  auto record = r.make_record(table);
  EXPECT_EQ(py_repr(Value(std::make_shared<ValueMap>(record->context()))), "{'id': 99}");
  EXPECT_EQ(record->primary_key_value(), Value(4)) << "the key comes from the data";
  EXPECT_EQ(record->data().at("country"), Value("SE"));
}

}  // namespace
}  // namespace vx::adaptors::api
