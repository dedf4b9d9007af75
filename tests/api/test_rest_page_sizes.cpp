// REST tables read through every kind of paging, from services that do not
// always send the page size they are asked for: some send exactly that,
// some more, some fewer, some cap it, and some send a size of their own
// whatever they are asked. An explorer read, a Migrate Records run into CSV
// files and a keyed rerun of rows the service already holds must each meet
// every record once and in order, whatever the pages hold; a keyed rerun
// whose key lookup ended early where the service said more follow creates
// none of the records it did not reach.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Page sizes " + kSuffix;
const std::string kAdaptorId = "page-sizes-" + kSuffix;

constexpr int kRecords = 23;  // ids 1..23, coded "c1".."c23"
constexpr int kPerPage = 5;   // the page size every scheme asks for

// Where a kind of paging puts a page and how its service tells the end.
struct Kind {
  std::string name;
  OJson scheme;  // the members besides id, name, page size
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"offsets", {{"offset_parameter", "start"}}},
      {"offsets_total", {{"offset_parameter", "start"}, {"total_entries_header", "X-Total-Count"}}},
      {"offsets_more_flag", {{"offset_parameter", "start"}, {"has_more_pages_path", "more"}}},
      {"pages_from_0", {{"page_number_parameter", "page"}, {"page_number_start_index", 0}}},
      {"pages_from_1", {{"page_number_parameter", "page"}, {"page_number_start_index", 1}}},
      {"pages_total",
       {{"page_number_parameter", "page"}, {"page_number_start_index", 1}, {"total_entries_path", "total"}}},
      {"pages_count",
       {{"page_number_parameter", "page"}, {"page_number_start_index", 1}, {"current_page_path", "page_no"},
        {"total_pages_path", "pages"}}},
      {"pages_last_flag",
       {{"page_number_parameter", "page"}, {"page_number_start_index", 1}, {"is_last_page_path", "last"}}},
      {"link_header",
       {{"page_number_parameter", "page"}, {"page_number_start_index", 1}, {"next_url_link_header", "next"}}},
      {"next_in_header", {{"next_url_header", "X-Next"}}},
      {"next_in_body", {{"next_url_path", "next"}}},
      {"cursor_in_body", {{"next_url_path", "next"}}},
  };
  return all;
}

// How many rows a service sends when asked for `asked`.
int served(const std::string& habit, int asked) {
  if (habit == "more") return 2 * asked;
  if (habit == "fewer") return std::max(asked - 1, 1);
  if (habit == "capped") return std::min(asked, 3);
  if (habit == "own_size") return 7;
  return asked;  // "exact" and the habits below
}

// Habits whose pages differ in size from one page to the next: the rows of
// each page in turn (none past them), whatever was asked.
const std::map<std::string, std::vector<int>>& page_runs() {
  static const std::map<std::string, std::vector<int>> runs = {
      {"shrinking", {5, 5, 3, 3, 3, 3, 1}},
      {"big_first", {10, 5, 5, 3}},
  };
  return runs;
}

// What a habit's last page writes where its next address would be, for a
// service that leaves its next-address header out there.
const std::map<std::string, OJson>& last_next_values() {
  static const std::map<std::string, OJson> values = {
      {"next_false", false}, {"next_zero", 0}, {"next_true", true}, {"next_object", OJson::object()}};
  return values;
}

const std::vector<std::string> kHabits = {"exact",        "more",       "fewer",      "capped",    "own_size",
                                          "shrinking",    "big_first",  "empty_page", "past_end",  "upper_scheme",
                                          "link_forms",   "next_false", "next_zero",  "next_true", "next_object"};

bool by_next_address(const Kind& kind) { return kind.scheme.contains("next_url_header") ||
                                                kind.scheme.contains("next_url_path") ||
                                                kind.scheme.contains("next_url_link_header"); }

// Whether the habit differs from "exact" for the kind: the habits of next
// addresses reach only the kinds that follow them. A service that fails a
// request past its end ("past_end") reaches the kinds that learn the end
// from a page; the others ask for the empty page past it, and fail there.
bool reaches(const std::string& habit, const Kind& kind) {
  if (habit == "upper_scheme") return by_next_address(kind);
  if (habit == "link_forms") return kind.scheme.contains("next_url_link_header");
  if (last_next_values().contains(habit)) return kind.scheme.contains("next_url_header") ||
                                                 kind.scheme.contains("next_url_path");
  if (habit == "past_end") {
    return !by_next_address(kind) && (kind.scheme.contains("total_entries_header") ||
                                      kind.scheme.contains("total_entries_path") ||
                                      kind.scheme.contains("total_pages_path") ||
                                      kind.scheme.contains("is_last_page_path") ||
                                      kind.scheme.contains("has_more_pages_path"));
  }
  return true;
}

// Whether a read of the kind can tell that an empty page came before the
// end: by a total, a page count, a flag or a next address that says more
// follow.
bool tells_more(const Kind& kind) {
  return kind.name != "offsets" && kind.name != "pages_from_0" && kind.name != "pages_from_1";
}

// The records a read from `offset` meets, by their place: a service that
// answers an empty page for the positions 10 to 14 ("empty_page") ends
// there, whatever it holds after. A read by offsets meets it at the first
// of its positions (offset, then a page further each time) that falls
// there; any other read asks for whole pages from the first.
long reached(const std::string& habit, const Kind& kind, long offset = 0) {
  if (habit != "empty_page") return kRecords;
  if (!kind.name.starts_with("offsets") || offset >= 10) return std::max(offset, 10L);
  return offset + (10 - offset + kPerPage - 1) / kPerPage * kPerPage;
}

// The values of every query parameter `name` of a request target.
std::vector<std::string> parameters(const std::string& target, const std::string& name) {
  std::vector<std::string> out;
  const auto q = target.find('?');
  if (q == std::string::npos) return out;
  const std::string query = "&" + target.substr(q + 1);
  for (auto at = query.find("&" + name + "="); at != std::string::npos; at = query.find("&" + name + "=", at + 1)) {
    const auto begin = at + name.size() + 2;
    out.push_back(query.substr(begin, query.find('&', begin) - begin));
  }
  return out;
}

// "code=<value>" parameters side by side: every key of a lookup in one
// request.
OJson codes_language() {
  filter::QueryLanguage language;
  language.id = "codes";
  language.name = "Codes";
  language.data_format_set_id = "plain";
  language.connectives_map = {{"Is Equal To", "="}};
  language.atomic_query_format = projects::ValueOrFormula::constant(Value("<field><connective><value>"));
  language.and_format = projects::ValueOrFormula::constant(Value("<A>&<B>"));
  language.or_format = projects::ValueOrFormula::constant(Value("<A>&<B>"));
  filter::ListQueryFormat lists;
  lists.format_type = filter::FormatType::GroupedOrs;
  lists.grouped_or_max = 1000;
  language.list_query_format = lists;
  language.final_format = projects::ValueOrFormula::constant(Value("<query>"));
  return OJson::parse(json::dump(model::to_value(language)));
}

// One table a kind of paging, each read, created into and updated by id.
OJson sizes_adaptor() {
  const OJson fields = {{"id", field("id", "Integer")}, {"code", field("code", "String")},
                        {"name", field("name", "String")}};
  OJson schemes = OJson::array();
  OJson endpoints = OJson::array({endpoint("Test", "ping", "GET", "ping")});
  OJson tables = OJson::object();
  for (const Kind& kind : kinds()) {
    OJson scheme = {{"id", kind.name}, {"name", kind.name}, {"per_page_value", kPerPage},
                    {"per_page_parameter", "size"}};
    scheme.update(kind.scheme);
    schemes.push_back(scheme);
    OJson list = endpoint("Extract", "list_" + kind.name, "GET", kind.name + "?<extract_query>");
    list["pagination_id"] = kind.name;
    list["query_language_id"] = "codes";
    list["record_list_path"] = constant("data");
    OJson create = write_endpoint("Insert", "create_" + kind.name, "POST", kind.name);
    create["id_path"] = constant("id");
    endpoints.push_back(list);
    endpoints.push_back(create);
    endpoints.push_back(write_endpoint("Update", "update_" + kind.name, "PUT", kind.name + "/<id>"));
    tables[kind.name] = api_table(kAdaptorId, kind.name, fields,
                                  {{"extract", endpoint_action("list_" + kind.name)},
                                   {"insert", endpoint_action("create_" + kind.name)},
                                   {"update", endpoint_action("update_" + kind.name)}});
  }
  return api_adaptor(kAdaptorName, kAdaptorId,
                     {{"auth_schemes", OJson::array()},
                      {"data_schemes", OJson::array({plain_format()})},
                      {"query_languages", OJson::array({codes_language()})},
                      {"pagination_schemes", schemes},
                      {"endpoints", endpoints},
                      {"tables", tables}});
}

// The stand-in service: "/<habit>/<kind>" answers the records (those whose
// code a "code" parameter names, when there is one) in pages as that kind
// of paging asks for them, each page as large as the habit makes it; a POST
// there makes a new record, a PUT to "/<habit>/<kind>/<id>" replaces one.
class SizesService {
 public:
  SizesService() {
    service_.fallback(FixtureHost::primary, [this](const FixtureRequest& r) { return answer(r); });
  }

  [[nodiscard]] std::string root(const std::string& habit) const {
    return service_.url(FixtureHost::primary, "/" + habit + "/");
  }
  // The requests for a place past the records of the kind ("past_end").
  [[nodiscard]] int past_end(const std::string& kind) const {
    std::lock_guard lock(mu_);
    const auto it = past_end_.find(kind);
    return it == past_end_.end() ? 0 : it->second;
  }
  [[nodiscard]] int posts(const std::string& habit, const std::string& kind) const {
    std::lock_guard lock(mu_);
    const auto it = posts_.find(habit + "/" + kind);
    return it == posts_.end() ? 0 : it->second;
  }

 private:
  FixtureAnswer answer(const FixtureRequest& r) {
    const std::string path = r.target.substr(0, r.target.find_first_of(";?"));
    std::vector<std::string> parts;
    std::stringstream in(path);
    for (std::string part; std::getline(in, part, '/');) {
      if (!part.empty()) parts.push_back(part);
    }
    if (parts.size() == 2 && parts[1] == "ping") return FixtureAnswer::json("{}");
    if (parts.size() == 2 && r.method == "POST") {
      std::lock_guard lock(mu_);
      const int id = 1000 + ++posts_[parts[0] + "/" + parts[1]];
      return FixtureAnswer::json(OJson{{"id", id}}.dump(), 201);
    }
    if (parts.size() == 3 && r.method == "PUT") return FixtureAnswer::json(r.body);
    if (parts.size() != 2 || r.method != "GET") return FixtureAnswer::json(R"({"error": "no such thing"})", 404);
    // "<habit>-<n>": the habit's service of its own for one run.
    const std::string habit = parts[0].substr(0, parts[0].find('-'));
    const std::string& kind = parts[1];
    const auto size = parameters(r.target, "size");
    if (size.empty()) return FixtureAnswer::json(R"({"error": "size is required"})", 400);
    const int asked = std::stoi(size.front());
    int n = served(habit, asked);

    const auto codes = parameters(r.target, "code");
    const std::set<std::string> wanted(codes.begin(), codes.end());
    std::vector<int> selected;
    for (int id = 1; id <= kRecords; ++id) {
      if (wanted.empty() || wanted.contains("c" + std::to_string(id))) selected.push_back(id);
    }
    const int count = static_cast<int>(selected.size());
    const auto first = [&](const std::string& name, int otherwise) {
      const auto v = parameters(r.target, name);
      return v.empty() ? otherwise : std::stoi(v.front());
    };
    const bool numbered = !kind.starts_with("offsets") && kind != "cursor_in_body";
    const auto run = page_runs().find(habit);
    int start = 0;
    int page = 0;  // from 0
    if (kind.starts_with("offsets")) {
      start = first("start", 0);
    } else if (kind == "cursor_in_body") {
      start = first("cursor", 0);
    } else {
      page = kind == "pages_from_0" ? first("page", 0) : first("page", 1) - 1;
      start = page * n;
    }
    if (run != page_runs().end()) {
      const std::vector<int>& sizes = run->second;
      if (numbered) {
        start = 0;
        for (int k = 0; k < page && k < static_cast<int>(sizes.size()); ++k) start += sizes[static_cast<std::size_t>(k)];
        n = page < static_cast<int>(sizes.size()) ? sizes[static_cast<std::size_t>(page)] : 0;
      } else {
        // By position: the size of the run's page the position falls in.
        n = 0;
        for (int k = 0, at = 0; k < static_cast<int>(sizes.size()); at += sizes[static_cast<std::size_t>(k++)]) {
          if (start < at + sizes[static_cast<std::size_t>(k)]) {
            n = sizes[static_cast<std::size_t>(k)];
            break;
          }
        }
      }
    }
    if (habit == "past_end" && (start >= count || start < 0)) {
      std::lock_guard lock(mu_);
      ++past_end_[kind];
      return FixtureAnswer::json(R"({"error": "no such page"})", numbered ? 404 : 400);
    }
    OJson rows = OJson::array();
    // The empty page: the third page of five, or the positions 10 to 14.
    const bool empty = habit == "empty_page" && start >= 10 && start < 15;
    for (int i = std::max(start, 0); !empty && i < std::min(start + n, count); ++i) {
      const int id = selected[static_cast<std::size_t>(i)];
      rows.push_back({{"id", id}, {"code", "c" + std::to_string(id)}, {"name", "Record " + std::to_string(id)}});
    }
    const bool more = start + n < count;
    std::string next;
    std::string tail;  // the next address after the service's root
    if (more) {
      tail = path + "?size=" + size.front();
      for (const auto& c : codes) tail += "&code=" + c;
      tail += kind == "cursor_in_body" ? "&cursor=" + std::to_string(start + n)
                                       : "&page=" + std::to_string(page + (kind == "pages_from_0" ? 1 : 2));
      next = service_.url(FixtureHost::primary, tail);
      if (habit == "upper_scheme") next = "HTTP" + next.substr(next.find(':'));
    }
    const int pages = n > 0 ? (count + n - 1) / n : 0;
    OJson next_value = more ? OJson(next) : OJson();
    if (!more && last_next_values().contains(habit)) next_value = last_next_values().at(habit);
    const OJson body = {{"data", rows},
                        {"total", selected.size()},
                        {"pages", run != page_runs().end() ? static_cast<int>(run->second.size()) : pages},
                        {"page_no", page + 1},
                        {"last", !more},
                        {"more", more},
                        {"next", next_value}};
    FixtureAnswer answer = FixtureAnswer::json(body.dump());
    answer.headers.emplace_back("X-Total-Count", std::to_string(selected.size()));
    if (more) answer.headers.emplace_back("Link", link(habit, page, next, tail));
    // Empty on the last page: the header is in every answer; left out
    // there by the habits that write no address on their last page.
    if (more || !last_next_values().contains(habit)) answer.headers.emplace_back("X-Next", next);
    return answer;
  }

  // The Link header that gives `next`: "link_forms" writes it in one of the
  // forms RFC 8288 allows, another on each page.
  [[nodiscard]] std::string link(const std::string& habit, int page, const std::string& next,
                                 const std::string& tail) const {
    if (habit != "link_forms") return "<" + next + ">; rel=\"next\"";
    switch (page % 4) {
      case 0:
        return "<" + next + ">; rel=\"next prefetch\"";
      case 1:
        return "<" + next + ">; REL=\"Next\"";
      case 2:
        return "<" + next + ">; rel=\"first\"; title=\"First, <page>\", <" + next +
               ">; title=\"Next; then, <more>\"; rel=\"next\", <" + next + ">; rel=\"last\"";
      default: {
        const std::string at = tail.substr(0, tail.find('?'));
        return "<" + service_.url(FixtureHost::primary, at + ";v=1" + tail.substr(at.size())) + ">; rel=\"next\"";
      }
    }
  }

  FixtureService service_;
  mutable std::mutex mu_;
  std::map<std::string, int> posts_;
  std::map<std::string, int> past_end_;
};

class RestPageSizes : public RestExplorerServer {
 protected:
  void SetUp() override {
    write_adaptor_file(server.data_root(), sizes_adaptor());
    start();
    if (HasFatalFailure()) return;
    const HttpAnswer listed = get("/api/adaptors/");
    ASSERT_NE(listed.text.find(kAdaptorId), std::string::npos) << listed.text << "\n" << slurp(server.log_file());
    fs::create_directories(folder);
    const HttpAnswer csv = post_json("/api/connections/save", csv_connection_body(folder));
    ASSERT_EQ(csv.status, 200) << csv.text;
    csv_id = csv.json()["id"];
  }

  // A project of `steps` between `source` ("src") and `target` ("dst"),
  // run to its end: its folder.
  fs::path run(const std::string& name, const OJson& steps, const std::string& source,
               const std::string& target) const {
    OJson project = new_project(name);
    project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source}}},
                                  {"Target", {{"id", "dst"}, {"connection_id", target}}}};
    project["procedures"] = main_procedure(steps);
    return save_and_start(project);
  }

  OJson report(const fs::path& folder, const std::string& step) const {
    const HttpAnswer a = record_report(folder, step);
    EXPECT_EQ(a.status, 200) << a.text;
    return a.status == 200 ? a.json() : OJson::object();
  }

  SizesService service;
  const fs::path folder = server.home() / "csv";
  std::string csv_id;
};

TEST_F(RestPageSizes, AnExplorerReadMeetsEveryRecordOnceInOrderWhateverThePagesHold) {
  struct Window {
    long offset;
    long limit;
  };
  const std::vector<Window> windows = {{0, 1000}, {3, 12}, {0, 7}, {10, 5}};
  for (const std::string& habit : kHabits) {
    for (const int threads : {1, 4}) {
      const std::string connection =
          save_connection(kAdaptorId, habit + " " + std::to_string(threads), service.root(habit), threads);
      ASSERT_FALSE(connection.empty());
      for (const Kind& kind : kinds()) {
        if (!reaches(habit, kind)) continue;
        for (const Window& w : windows) {
          // A page-numbered service whose pages are not of the size asked
          // cannot be asked for a position past its first page.
          if (w.offset >= kPerPage && habit != "exact" && kind.scheme.contains("page_number_parameter")) continue;
          SCOPED_TRACE(habit + ", " + std::to_string(threads) + " at a time, " + kind.name + ": offset " +
                       std::to_string(w.offset) + ", limit " + std::to_string(w.limit));
          EXPECT_EQ(explored(connection, kind.name, w.offset, w.limit),
                    ids_between(w.offset + 1, std::min<long>(w.offset + w.limit, reached(habit, kind, w.offset))));
        }
      }
    }
  }
  // A read whose first page gives the total plans no page past it, however
  // many requests go ahead.
  for (const Kind& kind : kinds()) {
    if (kind.scheme.contains("total_entries_path") || kind.scheme.contains("total_entries_header")) {
      EXPECT_EQ(service.past_end(kind.name), 0) << kind.name;
    }
  }
}

TEST_F(RestPageSizes, AMigrationIntoCsvFilesCopiesEveryRecordOnceInOrder) {
  // Every target file is there before the first run reads the folder.
  for (const std::string& habit : kHabits) {
    for (const int threads : {1, 4}) {
      for (const Kind& kind : kinds()) {
        spit(folder / (habit + "_" + std::to_string(threads) + "_" + kind.name + ".csv"), "id,code,name\n");
      }
    }
  }
  for (const std::string& habit : kHabits) {
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(habit + ", " + std::to_string(threads) + " at a time");
      const std::string connection =
          save_connection(kAdaptorId, habit + " " + std::to_string(threads), service.root(habit), threads);
      ASSERT_FALSE(connection.empty());
      OJson steps = OJson::array();
      for (const Kind& kind : kinds()) {
        if (!reaches(habit, kind)) continue;
        const std::string file = habit + "_" + std::to_string(threads) + "_" + kind.name;
        OJson mappings = OJson::object();
        for (const char* name : {"id", "code", "name"}) mappings[name] = simple_mapping(name);
        OJson step = migrate_records(kind.name, file, mappings, "Copy " + kind.name);
        step["id"] = "mr_" + kind.name;
        steps.push_back(step);
      }
      const fs::path done = run("Out " + habit + " " + std::to_string(threads), steps, connection, csv_id);
      ASSERT_FALSE(done.empty());
      EXPECT_EQ(final_status(done), "COMPLETED") << load(done).text;
      for (const Kind& kind : kinds()) {
        if (!reaches(habit, kind)) continue;
        SCOPED_TRACE(kind.name);
        EXPECT_EQ(report(done, "mr_" + kind.name)["created"], reached(habit, kind));
        EXPECT_EQ(csv_ids(folder / (habit + "_" + std::to_string(threads) + "_" + kind.name + ".csv")),
                  ids_between(1, reached(habit, kind)));
      }
    }
  }
}

TEST_F(RestPageSizes, AKeyedRerunOfRowsTheServiceHoldsFindsEveryOneAndCreatesNone) {
  std::string rows = "code,name\n";
  for (int id = 1; id <= kRecords; ++id) rows += "c" + std::to_string(id) + ",Renamed " + std::to_string(id) + "\n";
  ASSERT_EQ(upload_csv(csv_id, "keys.csv", rows).status, 200);
  for (const std::string& habit : kHabits) {
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(habit + ", " + std::to_string(threads) + " at a time");
      // Each run has a service of its own, for its count of new records.
      const std::string root = service.root(habit).substr(0, service.root(habit).size() - 1) + "-" +
                               std::to_string(threads) + "/";
      const std::string connection =
          save_connection(kAdaptorId, habit + " " + std::to_string(threads), root, threads);
      ASSERT_FALSE(connection.empty());
      OJson steps = OJson::array();
      for (const Kind& kind : kinds()) {
        if (!reaches(habit, kind)) continue;
        OJson mappings = OJson::object();
        for (const char* name : {"code", "name"}) mappings[name] = simple_mapping(name);
        OJson step = migrate_records("keys", kind.name, mappings, "Keyed " + kind.name);
        step["id"] = "mr_" + kind.name;
        step["options"] = {{"key_mapping", OJson::array({"code"})},
                           {"record_exists_action", "Update"},
                           {"record_does_not_exist_action", "Create"}};
        steps.push_back(step);
      }
      const fs::path done = run("Keyed " + habit + " " + std::to_string(threads), steps, csv_id, connection);
      ASSERT_FALSE(done.empty());
      EXPECT_EQ(final_status(done), "COMPLETED") << load(done).text;
      for (const Kind& kind : kinds()) {
        if (!reaches(habit, kind)) continue;
        SCOPED_TRACE(kind.name);
        // A service that ends its pages early where nothing says more
        // follow hides the rest of its records: a lookup creates those.
        // Where a total, a page count, a flag or a next address tells the
        // read it ended early, each record is looked up by its own key and
        // found.
        const long hidden = tells_more(kind) ? 0 : kRecords - reached(habit, kind);
        OJson counts = report(done, "mr_" + kind.name);
        EXPECT_EQ(counts["created"], hidden) << counts.dump().substr(0, 1000);
        EXPECT_EQ(counts["updated"], kRecords - hidden);
        EXPECT_EQ(service.posts(habit + "-" + std::to_string(threads), kind.name), hidden);
      }
    }
  }
}

}  // namespace
}  // namespace vx::test
