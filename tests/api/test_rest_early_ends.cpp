// REST reads that a service ends before its records run out, through every
// kind of paging an adaptor file can name (offsets, page numbers, next
// addresses in the body, a header or a Link header, a cursor in the next
// address, positions the endpoint's own address carries; ends by a total,
// a last-page flag, a more-pages flag or an empty page), read by the
// explorer and by Migrate Records runs into CSV files, one and four
// requests at a time. Each way a read can stop early says so at WARNING in
// the log and in the step's progress message: a page that repeats an
// earlier one, a next address that leads back to the first request's, an
// empty page that still names more, a total that grew after the first
// page. A read the service lets run to its end says nothing.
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
const std::string kAdaptorName = "Early ends " + kSuffix;
const std::string kAdaptorId = "early-ends-" + kSuffix;

constexpr int kRecords = 23;  // ids 1..23
constexpr int kPerPage = 5;
// The total a grown read's first page states.
constexpr int kFirstTotal = 15;

// How a kind positions its pages, and how its service says more follow.
enum class Position { offset, page, next, cursor };

struct Kind {
  std::string name;
  OJson scheme;  // the members besides id, name and the page size
  Position position;
  bool total = false;  // the scheme reads a total of records
  bool flag = false;   // the scheme reads a last-page or more-pages flag
  bool custom = false;  // the endpoint's address places the position itself
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"offsets", {{"offset_parameter", "start"}}, Position::offset},
      {"offsets_total", {{"offset_parameter", "start"}, {"total_entries_header", "X-Total-Count"}}, Position::offset,
       true},
      {"custom_offsets", {{"type", "Custom"}, {"offset_parameter", "start"}}, Position::offset, false, false, true},
      {"pages", {{"page_number_parameter", "page"}, {"page_number_start_index", 1}}, Position::page},
      {"pages_total",
       {{"page_number_parameter", "page"}, {"page_number_start_index", 1}, {"total_entries_path", "total"}},
       Position::page, true},
      {"pages_flag", {{"page_number_parameter", "page"}, {"page_number_start_index", 1}, {"is_last_page_path", "last"}},
       Position::page, false, true},
      {"pages_more",
       {{"page_number_parameter", "page"}, {"page_number_start_index", 1}, {"has_more_pages_path", "more"}},
       Position::page, false, true},
      {"next_body", {{"next_url_path", "next"}}, Position::next},
      {"next_body_total", {{"next_url_path", "next"}, {"total_entries_path", "total"}}, Position::next, true},
      {"next_header", {{"next_url_header", "X-Next"}}, Position::next},
      {"link_header", {{"page_number_parameter", "page"}, {"page_number_start_index", 1}, {"next_url_link_header", "next"}},
       Position::page},
      {"cursor", {{"next_url_path", "next"}}, Position::cursor},
  };
  return all;
}

// The next address the service gives is where the next page is: no page
// number or offset of the scheme's own takes its place.
bool follows_next_addresses(const Kind& kind) {
  return kind.position == Position::next || kind.position == Position::cursor;
}

// Every page but the last names the next page's address.
bool names_next_pages(const Kind& kind) { return follows_next_addresses(kind) || kind.name == "link_header"; }

// What the service does. "repeat_first": the fourth page holds the first
// page's rows (where the next address is the position, the third page's
// leads back to the first page by another address); "same_address": the
// third page's next address is the first request's own; "empty_middle": the third page holds no rows
// and still says more follow (a next address, a flag, the total);
// "total_grew": the first page states a total of 15, every later one 23.
const std::vector<std::string> kFaults = {"clean", "repeat_first", "same_address", "empty_middle", "total_grew"};

// Whether the kind can show the fault at all: a repeated address needs a
// next address that is the position (a page number sent beside a `Link`
// header's address moves on whatever the address says), an empty page says
// more only by a next address, a flag or a total, and a total grows only
// where the scheme reads one.
bool shows(const std::string& fault, const Kind& kind) {
  if (fault == "same_address") return follows_next_addresses(kind);
  if (fault == "empty_middle") return names_next_pages(kind) || kind.flag || kind.total;
  if (fault == "total_grew") return kind.total;
  return true;
}

std::string table_of(const std::string& fault, const Kind& kind) { return fault + "_" + kind.name; }

OJson early_ends_adaptor() {
  const OJson fields = {{"id", field("id", "Integer")}, {"name", field("name", "String")}};
  OJson schemes = OJson::array();
  OJson endpoints = OJson::array({endpoint("Test", "ping", "GET", "ping")});
  OJson tables = OJson::object();
  for (const Kind& kind : kinds()) {
    OJson scheme = {{"id", kind.name}, {"name", kind.name}, {"per_page_value", kPerPage}, {"per_page_parameter", "size"}};
    scheme.update(kind.scheme);
    schemes.push_back(scheme);
    for (const std::string& fault : kFaults) {
      if (!shows(fault, kind)) continue;
      const std::string name = table_of(fault, kind);
      std::string path = fault + "/" + kind.name;
      if (kind.custom) path += "?start=<pagination_offset>&size=<pagination_page_size>";
      OJson list = endpoint("Extract", "list_" + name, "GET", path);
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

std::optional<int> parameter(const std::string& target, const std::string& name) {
  const auto value = query_parameter(target, name);
  return value ? std::optional<int>(std::stoi(*value)) : std::nullopt;
}

const Kind& kind_named(const std::string& name) {
  for (const Kind& kind : kinds()) {
    if (kind.name == name) return kind;
  }
  throw std::runtime_error("no kind " + name);
}

// "/<reader>/ping" answers the connection test; "/<reader>/<fault>/<kind>"
// the records of one read, paged as the kind asks, with the fault of its
// table. Every answer states the total in its body and a header; the
// scheme reads them or not.
class EarlyEndService {
 public:
  EarlyEndService() {
    service_.fallback(FixtureHost::primary, [this](const FixtureRequest& r) { return answer(r); });
  }
  [[nodiscard]] std::string root(const std::string& reader) const {
    return service_.url(FixtureHost::primary, "/" + reader + "/");
  }
  [[nodiscard]] std::string url(const std::string& target) const { return service_.url(FixtureHost::primary, target); }
  // The address of the first page request of a read (not a count's).
  [[nodiscard]] std::string first_address(const std::string& reader, const std::string& fault,
                                          const std::string& kind) const {
    std::lock_guard lock(mu_);
    const auto found = first_.find("/" + reader + "/" + fault + "/" + kind);
    return found == first_.end() ? "" : url(found->second);
  }

  // The next address the page at `start` names in a read of `kind`.
  [[nodiscard]] std::string next_address(const std::string& path, const Kind& kind, int start) const {
    const int next = start + kPerPage;
    if (kind.position == Position::cursor) return url(path + "?size=" + std::to_string(kPerPage) + "&c=" + std::to_string(next));
    return url(path + "?size=" + std::to_string(kPerPage) + "&page=" + std::to_string(next / kPerPage + 1));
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
    const Kind& kind = kind_named(parts[2]);
    const int size = parameter(r.target, "size").value_or(kPerPage);
    int start = 0;
    switch (kind.position) {
      case Position::offset: start = parameter(r.target, "start").value_or(0); break;
      case Position::cursor: start = parameter(r.target, "c").value_or(0); break;
      case Position::page:
      case Position::next: start = (parameter(r.target, "page").value_or(1) - 1) * size; break;
    }
    if (size == kPerPage && start == 0) {
      std::lock_guard lock(mu_);
      first_.try_emplace(path, r.target);
    }
    const int page = start / kPerPage;
    int from = start;
    bool none = false;
    if (fault == "repeat_first" && !follows_next_addresses(kind) && page == 3) from = 0;
    if (fault == "empty_middle" && page == 2) none = true;
    OJson rows = OJson::array();
    for (int id = from + 1; !none && id <= std::min(from + size, kRecords); ++id) {
      rows.push_back({{"id", id}, {"name", "Record " + std::to_string(id)}});
    }
    const bool more = start + size < kRecords;
    std::string next;
    if (more) {
      next = next_address(path, kind, start);
      if (page == 2 && fault == "repeat_first" && follows_next_addresses(kind)) {
        // Back to the first page, by an address other than the first request's.
        next = kind.position == Position::cursor ? url(path + "?size=" + std::to_string(kPerPage) + "&c=0")
                                                 : url(path + "?size=" + std::to_string(kPerPage) + "&page=1&again=1");
      }
      if (page == 2 && fault == "same_address") {
        std::lock_guard lock(mu_);
        next = url(first_.at(path));
      }
    }
    const int total = fault == "total_grew" && start == 0 ? kFirstTotal : kRecords;
    OJson body = {{"data", rows}, {"total", total}, {"last", !more}, {"more", more}};
    body["next"] = next.empty() ? OJson(nullptr) : OJson(next);
    FixtureAnswer a = FixtureAnswer::json(body.dump());
    a.headers.emplace_back("X-Total-Count", std::to_string(total));
    if (!next.empty()) {
      a.headers.emplace_back("X-Next", next);
      a.headers.emplace_back("Link", "<" + next + ">; rel=\"next\"");
    }
    return a;
  }

  FixtureService service_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> first_;  // path: the target of its first page request
};

std::vector<std::string> warning_lines(const fs::path& log) {
  std::vector<std::string> out;
  std::stringstream in(slurp(log));
  for (std::string line; std::getline(in, line);) {
    if (line.find(",WARNING,") != std::string::npos) out.push_back(line);
  }
  return out;
}

int count_with(const std::vector<std::string>& lines, const std::string& text, std::size_t from = 0) {
  int n = 0;
  for (std::size_t i = from; i < lines.size(); ++i) n += lines[i].find(text) != std::string::npos ? 1 : 0;
  return n;
}

// What a read says of how it ended: in the step's message, and in the log
// (a longer line where the log names the table).
struct Said {
  std::string step;
  std::string log;
};

// The records a read of the fault meets and what it says. `migration`:
// a Migrate Records run, whose read stops at the count it took first.
struct Expected {
  std::vector<long> ids;
  std::vector<Said> said;
};

Expected expected(const EarlyEndService& service, const std::string& reader, const std::string& fault,
                  const Kind& kind, bool migration) {
  const std::string table = table_of(fault, kind);
  const std::string path = "/" + reader + "/" + fault + "/" + kind.name;
  const auto announced = [&](int read) {
    const std::string said = "Read " + std::to_string(read) + " of " + std::to_string(kRecords) + " records announced";
    return Said{said, said + " for table '" + table + "'"};
  };
  const auto one = [](const std::string& text) { return Said{text, text}; };
  Expected e;
  if (fault == "clean") {
    e.ids = ids_between(1, kRecords);
  } else if (fault == "repeat_first") {
    e.ids = ids_between(1, 15);
    e.said.push_back(one("The page at offset 15 of table '" + table +
                         "' held only rows that earlier pages had given - the service ignores or clamps the "
                         "position; paging ends"));
    if (kind.total) e.said.push_back(announced(15));
  } else if (fault == "same_address") {
    e.ids = ids_between(1, 15);
    e.said.push_back(one("The next page address '" + service.first_address(reader, fault, kind.name) +
                         "' was requested before - paging ends"));
    if (kind.total) e.said.push_back(announced(15));
  } else if (fault == "empty_middle") {
    e.ids = ids_between(1, 10);
    if (names_next_pages(kind)) {
      e.said.push_back(one("The page at offset 10 held no records but names the next page '" +
                           service.next_address(path, kind, 10) + "' - paging ends"));
    } else if (kind.flag) {
      e.said.push_back(one(std::string("The page at offset 10 held no records but ") +
                           (kind.name == "pages_more" ? "says more pages follow" : "says it is not the last page") +
                           " - paging ends"));
    }
    if (kind.total) e.said.push_back(announced(10));
  } else if (fault == "total_grew") {
    // The explorer reads on past the first total; a migration reads the
    // records its count found, and says the total grew.
    e.ids = ids_between(1, migration ? kFirstTotal : kRecords);
    if (migration) {
      e.said.push_back({"The total grew from 15 to 23 records during the read",
                        "The total of table '" + table + "' grew from 15 to 23 records during the read"});
    }
  }
  return e;
}

class RestEarlyEnds : public RestExplorerServer {
 protected:
  void SetUp() override {
    write_adaptor_file(server.data_root(), early_ends_adaptor());
    start();
    if (HasFatalFailure()) return;
    csv_id = save_csv_connection(folder);
    ASSERT_FALSE(csv_id.empty());
  }

  EarlyEndService service;
  const fs::path folder = server.home() / "csv";
  std::string csv_id;
};

TEST_F(RestEarlyEnds, EveryReadThatStopsBeforeTheServiceRanOutSaysSoAndNoOtherDoes) {
  for (const int threads : {1, 4}) {
    // The explorer: what each read adds to the application log.
    const std::string reader = "x" + std::to_string(threads);
    const std::string explorer = save_connection(kAdaptorId, "explorer " + std::to_string(threads), service.root(reader), threads);
    ASSERT_FALSE(explorer.empty());
    for (const Kind& kind : kinds()) {
      for (const std::string& fault : kFaults) {
        if (!shows(fault, kind)) continue;
        const std::string table = table_of(fault, kind);
        SCOPED_TRACE("explorer, " + std::to_string(threads) + " at a time: " + table);
        const std::size_t before = warning_lines(server.log_file()).size();
        const std::vector<long> ids = explored(explorer, table, 0, 1000);
        const Expected e = expected(service, reader, fault, kind, false);
        EXPECT_EQ(ids, e.ids);
        const std::vector<std::string> after = warning_lines(server.log_file());
        for (const Said& said : e.said) EXPECT_EQ(count_with(after, said.log, before), 1) << said.log;
        EXPECT_EQ(after.size() - before, e.said.size()) << (after.size() > before ? after.back() : "");
      }
    }

    // A migration of each table into a CSV file.
    const std::string migrating = "m" + std::to_string(threads);
    const std::string source =
        save_connection(kAdaptorId, "migration " + std::to_string(threads), service.root(migrating), threads);
    ASSERT_FALSE(source.empty());
    OJson steps = OJson::array();
    std::vector<std::pair<std::string, const Kind*>> tables;
    for (const Kind& kind : kinds()) {
      for (const std::string& fault : kFaults) {
        if (!shows(fault, kind)) continue;
        const std::string table = table_of(fault, kind);
        spit(folder / (table + ".csv"), "id,name\n");
        OJson mappings = {{"id", simple_mapping("id")}, {"name", simple_mapping("name")}};
        OJson step = migrate_records(table, table, mappings, "Copy " + table);
        step["id"] = "mr_" + table;
        steps.push_back(step);
        tables.emplace_back(fault, &kind);
      }
    }
    OJson project = new_project("Early ends " + std::to_string(threads));
    project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source}}},
                                  {"Target", {{"id", "dst"}, {"connection_id", csv_id}}}};
    project["procedures"] = main_procedure(steps);
    const fs::path run = save_and_start(project);
    ASSERT_FALSE(run.empty());
    ASSERT_EQ(final_status(run), "COMPLETED") << slurp(run / "execution.log").substr(0, 6000);
    const OJson executed = load(run).json().at("step_executions");
    ASSERT_EQ(executed.size(), steps.size());
    const std::vector<std::string> logged = warning_lines(run / "execution.log");
    for (std::size_t at = 0; at < tables.size(); ++at) {
      const auto& [fault, kind] = tables[at];
      const std::string table = table_of(fault, *kind);
      SCOPED_TRACE("migration, " + std::to_string(threads) + " at a time: " + table);
      const Expected e = expected(service, migrating, fault, *kind, true);
      EXPECT_EQ(csv_ids(folder / (table + ".csv")), e.ids);
      const std::string progress = executed.at(at).value("progress_message", "");
      for (const Said& said : e.said) {
        EXPECT_NE(progress.find("\n" + said.step), std::string::npos) << said.step << "\n" << progress;
        EXPECT_EQ(count_with(logged, said.log), 1) << said.log;
      }
      if (e.said.empty()) {
        for (const char* word : {"paging ends", "announced", "grew"}) {
          EXPECT_EQ(progress.find(word), std::string::npos) << progress;
        }
        EXPECT_EQ(count_with(logged, "'" + table + "'"), 0);
      }
    }
  }
}

}  // namespace
}  // namespace vx::test
