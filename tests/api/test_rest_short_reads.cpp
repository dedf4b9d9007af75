// REST reads whose service misbehaves between pages, through every kind of
// paging that announces its records (a total in the body or a header, a
// page count), read by the explorer and by a Migrate Records run into CSV
// files. A read that ends before the records announced (a page of rows
// already read, a page that repeats the previous one, an empty page) says
// so at WARNING in the run's log and the application log and in its step's
// progress message. A service that moves its rows on during the read (a
// record added at the front, pages that overlap by one record) loses no
// record that existed for the whole read, and both readers read the same.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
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
const std::string kAdaptorName = "Short reads " + kSuffix;
const std::string kAdaptorId = "short-reads-" + kSuffix;

constexpr int kRecords = 23;  // ids 1..23 at first
constexpr int kPerPage = 10;

struct Kind {
  std::string name;
  OJson scheme;       // the members besides id, name, page size
  bool by_pages;      // announces a page count, not a total
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"offsets_header", {{"offset_parameter", "start"}, {"total_entries_header", "X-Total-Count"}}, false},
      {"offsets_body", {{"offset_parameter", "start"}, {"total_entries_path", "total"}}, false},
      {"pages_body", {{"page_number_parameter", "page"}, {"page_number_start_index", 1}, {"total_entries_path", "total"}},
       false},
      {"pages_header",
       {{"page_number_parameter", "page"}, {"page_number_start_index", 1}, {"total_entries_header", "X-Total-Count"}},
       false},
      {"pages_count",
       {{"page_number_parameter", "page"}, {"page_number_start_index", 1}, {"current_page_path", "page_no"},
        {"total_pages_path", "pages"}},
       true},
      {"next_in_body", {{"next_url_path", "next"}, {"total_entries_path", "total"}}, false},
      {"cursor_in_body", {{"next_url_path", "next"}, {"total_entries_header", "X-Total-Count"}}, false},
  };
  return all;
}

// What the service does between pages. The third page (from position 20)
// answers the first page's rows, the second's, or none ("repeat_first",
// "repeat_previous", "empty_third"); or a record (id 24) is added at the
// front just before the first request past the first page ("grow"); or
// every page begins with the last record of the page before ("overlap").
const std::vector<std::string> kFaults = {"repeat_first", "repeat_previous", "empty_third", "grow", "overlap"};

std::string table_of(const std::string& fault, const Kind& kind) { return fault + "_" + kind.name; }

OJson short_reads_adaptor() {
  const OJson fields = {{"id", field("id", "Integer")}, {"name", field("name", "String")}};
  OJson schemes = OJson::array();
  OJson endpoints = OJson::array({endpoint("Test", "ping", "GET", "ping")});
  OJson tables = OJson::object();
  for (const Kind& kind : kinds()) {
    OJson scheme = {{"id", kind.name}, {"name", kind.name}, {"per_page_value", kPerPage}, {"per_page_parameter", "size"}};
    scheme.update(kind.scheme);
    schemes.push_back(scheme);
    for (const std::string& fault : kFaults) {
      const std::string name = table_of(fault, kind);
      OJson list = endpoint("Extract", "list_" + name, "GET", fault + "/" + kind.name);
      list["pagination_id"] = kind.name;
      list["record_list_path"] = constant("data");
      endpoints.push_back(list);
      tables[name] = api_table(kAdaptorId, name, fields, {{"extract", endpoint_action("list_" + name)}});
    }
  }
  return api_adaptor(kAdaptorName, kAdaptorId,
                     {{"data_schemes", OJson::array({plain_format()})},
                      {"pagination_schemes", schemes},
                      {"endpoints", endpoints},
                      {"tables", tables}});
}

int parameter(const std::string& target, const std::string& name, int otherwise) {
  const auto value = query_parameter(target, name);
  return value ? std::stoi(*value) : otherwise;
}

// "/<reader>/ping" answers the connection test; "/<reader>/<fault>/<kind>"
// the records of one read, the reader's own
// (each read starts from ids 1..23), paged as the kind asks.
class ShortReadService {
 public:
  ShortReadService() {
    service_.fallback(FixtureHost::primary, [this](const FixtureRequest& r) { return answer(r); });
  }
  [[nodiscard]] std::string root(const std::string& reader) const {
    return service_.url(FixtureHost::primary, "/" + reader + "/");
  }

 private:
  FixtureAnswer answer(const FixtureRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    std::vector<std::string> parts;
    std::stringstream in(path);
    for (std::string part; std::getline(in, part, '/');) {
      if (!part.empty()) parts.push_back(part);
    }
    if (parts.size() == 2 && parts[1] == "ping") return FixtureAnswer::json("{}");
    if (parts.size() != 3) return FixtureAnswer::json(R"({"error": "no such thing"})", 404);
    const std::string& fault = parts[1];
    const std::string& kind = parts[2];
    const int size = parameter(r.target, "size", kPerPage);
    const bool overlap = fault == "overlap";
    // The page's position: a row's place (offsets, cursors) or a page's
    // number from 0; where it starts in the listing; the page's number.
    int start = 0;
    int page = 0;
    if (kind.starts_with("offsets")) {
      const int at = parameter(r.target, "start", 0);
      start = overlap ? at - at / kPerPage : at;
      page = at / kPerPage;
    } else if (kind == "cursor_in_body") {
      start = parameter(r.target, "cursor", 0);
      page = start / kPerPage;
    } else {
      page = parameter(r.target, "page", 1) - 1;
      start = page * size - (overlap ? page : 0);
    }
    std::vector<int> listing;
    {
      std::lock_guard lock(mu_);
      auto& held = listings_[path];
      if (held.empty()) {
        for (int id = 1; id <= kRecords; ++id) held.push_back(id);
      }
      if (fault == "grow" && start > 0 && held.size() == kRecords) held.insert(held.begin(), kRecords + 1);
      listing = held;
    }
    const int count = static_cast<int>(listing.size());
    int from = start;
    bool none = false;
    if (page == 2 && fault == "repeat_first") from = 0;
    if (page == 2 && fault == "repeat_previous") from = kPerPage;
    if (page == 2 && fault == "empty_third") none = true;
    // A page answered again is answered whole, whatever size was asked.
    const int n = from != start ? kPerPage : size;
    OJson rows = OJson::array();
    for (int i = std::max(from, 0); !none && i < std::min(from + n, count); ++i) {
      const int id = listing[static_cast<std::size_t>(i)];
      rows.push_back({{"id", id}, {"name", "Record " + std::to_string(id)}});
    }
    const bool faulted = page == 2 && (fault.starts_with("repeat") || none);
    const bool more = !faulted && start + size < count;
    OJson next;
    if (more) {
      const int on = start + size - (overlap ? 1 : 0);
      next = service_.url(FixtureHost::primary, path + "?size=" + std::to_string(size) +
                                                    (kind == "cursor_in_body" ? "&cursor=" + std::to_string(on)
                                                                              : "&page=" + std::to_string(page + 2)));
    }
    const OJson body = {{"data", rows},
                        {"total", count},
                        {"pages", (count + size - 1) / size},
                        {"page_no", page + 1},
                        {"next", next}};
    FixtureAnswer a = FixtureAnswer::json(body.dump());
    a.headers.emplace_back("X-Total-Count", std::to_string(count));
    return a;
  }

  FixtureService service_;
  std::mutex mu_;
  std::map<std::string, std::vector<int>> listings_;
};

// The lines of a CSV log that hold `text` at WARNING.
int warnings_with(const fs::path& log, const std::string& text) {
  std::stringstream in(slurp(log));
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos && line.find(",WARNING,") != std::string::npos) ++n;
  }
  return n;
}

// What the read of a fault meets: the records and the warning it ends with
// (empty: none).
struct Expected {
  std::vector<long> ids;
  std::string said;  // the progress line
  std::string why;
};

Expected expected(const std::string& fault, const Kind& kind) {
  if (fault == "grow" || fault == "overlap") return {ids_between(1, kRecords), "", ""};
  const std::string said = kind.by_pages ? "Read 20 records in 2 of 3 pages announced" : "Read 20 of 23 records announced";
  const std::string why = fault == "repeat_first" ? "a page held only rows that earlier pages had given, and the read "
                                                    "ended there"
                                                  : "the service's pages ended there";
  return {ids_between(1, 20), said, why};
}

class RestShortReads : public RestExplorerServer {
 protected:
  void SetUp() override {
    write_adaptor_file(server.data_root(), short_reads_adaptor());
    start();
    if (HasFatalFailure()) return;
    fs::create_directories(folder);
    const HttpAnswer csv = post_json("/api/connections/save", csv_connection_body(folder));
    ASSERT_EQ(csv.status, 200) << csv.text;
    csv_id = csv.json()["id"];
  }

  ShortReadService service;
  const fs::path folder = server.home() / "csv";
  std::string csv_id;
};

TEST_F(RestShortReads, EveryReaderMeetsTheSameRecordsAndSaysWhenItEndsBeforeThoseAnnounced) {
  for (const Kind& kind : kinds()) {
    for (const std::string& fault : kFaults) spit(folder / (table_of(fault, kind) + ".csv"), "id,name\n");
  }
  for (const int threads : {1, 4}) {
    // The explorer.
    const std::string explorer =
        save_connection(kAdaptorId, "explorer " + std::to_string(threads), service.root("x" + std::to_string(threads)), threads);
    ASSERT_FALSE(explorer.empty());
    for (const Kind& kind : kinds()) {
      for (const std::string& fault : kFaults) {
        const std::string table = table_of(fault, kind);
        SCOPED_TRACE("explorer, " + std::to_string(threads) + " at a time: " + table);
        const Expected e = expected(fault, kind);
        const std::string line = e.said + " for table '" + table + "': " + e.why + ".";
        const std::string any = "announced for table '" + table + "'";
        const int lines_before = warnings_with(server.log_file(), line);
        const int any_before = warnings_with(server.log_file(), any);
        EXPECT_EQ(explored(explorer, table, 0, 1000), e.ids);
        if (!e.said.empty()) {
          EXPECT_EQ(warnings_with(server.log_file(), line) - lines_before, 1) << line;
        }
        EXPECT_EQ(warnings_with(server.log_file(), any) - any_before, e.said.empty() ? 0 : 1);
      }
    }
    // A migration of each table into a CSV file.
    const std::string source =
        save_connection(kAdaptorId, "migration " + std::to_string(threads), service.root("m" + std::to_string(threads)), threads);
    ASSERT_FALSE(source.empty());
    OJson steps = OJson::array();
    for (const Kind& kind : kinds()) {
      for (const std::string& fault : kFaults) {
        const std::string table = table_of(fault, kind);
        OJson mappings = {{"id", simple_mapping("id")}, {"name", simple_mapping("name")}};
        OJson step = migrate_records(table, table, mappings, "Copy " + table);
        step["id"] = "mr_" + table;
        steps.push_back(step);
      }
    }
    OJson project = new_project("Short reads " + std::to_string(threads));
    project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source}}},
                                  {"Target", {{"id", "dst"}, {"connection_id", csv_id}}}};
    project["procedures"] = main_procedure(steps);
    std::map<std::string, int> app_before;
    for (const Kind& kind : kinds()) {
      for (const std::string& fault : kFaults) {
        const Expected e = expected(fault, kind);
        const std::string table = table_of(fault, kind);
        app_before[table] = warnings_with(server.log_file(), e.said + " for table '" + table + "': " + e.why + ".");
      }
    }
    const fs::path run = save_and_start(project);
    ASSERT_FALSE(run.empty());
    ASSERT_EQ(final_status(run), "COMPLETED") << slurp(run / "execution.log").substr(0, 6000);
    const OJson executed = load(run).json().at("step_executions");
    ASSERT_EQ(executed.size(), steps.size());
    std::size_t at = 0;
    for (const Kind& kind : kinds()) {
      for (const std::string& fault : kFaults) {
        const std::string table = table_of(fault, kind);
        SCOPED_TRACE("migration, " + std::to_string(threads) + " at a time: " + table);
        const Expected e = expected(fault, kind);
        EXPECT_EQ(csv_ids(folder / (table + ".csv")), e.ids);
        spit(folder / (table + ".csv"), "id,name\n");
        const std::string progress = executed.at(at++).value("progress_message", "");
        const std::string line = e.said + " for table '" + table + "': " + e.why + ".";
        if (e.said.empty()) {
          EXPECT_EQ(progress.find("announced"), std::string::npos) << progress;
        } else {
          EXPECT_TRUE(progress.ends_with("\n" + e.said + ".")) << progress;
          EXPECT_EQ(warnings_with(run / "execution.log", line), 1) << line;
          EXPECT_EQ(warnings_with(server.log_file(), line) - app_before[table], 1) << line;
        }
        EXPECT_EQ(warnings_with(run / "execution.log", "announced for table '" + table + "'"), e.said.empty() ? 0 : 1);
      }
    }
  }
}

}  // namespace
}  // namespace vx::test
