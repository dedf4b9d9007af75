// Explorer reads of REST tables whose service refuses or answers oddly,
// over HTTP against the fixture service: the answer and the application log
// say which request failed, with what status and answer; a filter the
// table's query language cannot write names the language and the
// connective; an answer whose records are not where the endpoint looks for
// them is read as no records, with one warning that says so.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/services/adaptors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/filter/language/query_language.hpp"
#include "backend/logging/csv_logging.hpp"
#include "connections_fixture.hpp"
#include "settings/settings.hpp"
#include "support/fixture_service.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// The process id keeps folder, adaptor id and connection names apart when several test processes
// run at once. It must stay above kAdaptorId, which is built from it when the file's constants are
// initialised in order.
const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorId = "failures-" + kSuffix;

// The JSON form of a fixed value: constant("items") gives {"value": "items", "assignment": null}.
// The record list paths below are written with it.
Json constant(const Json& value) { return {{"value", value}, {"assignment", nullptr}}; }

// A GET endpoint of the adaptor, with defaults that `extra` may replace. Unless told otherwise it
// takes no parameters, has no pagination and looks for its records at "$", the whole answer.
Json extract(const std::string& id, const std::string& url, const Json& extra) {
  Json e = {{"name", "Extract"},
            {"id", id},
            {"identifier", id},
            {"method", "GET"},
            {"url", url},
            {"endpoint_info", {{"params", Json::array()}, {"data", Json::array()}, {"headers", Json::array()},
                               {"custom_data", nullptr}}},
            {"inherit_headers", true},
            {"record_list_path", constant("$")}};
  // Merged last, so a key in `extra` wins over the default above: {"record_list_path":
  // constant("items")} puts "items" in place of "$". An empty object leaves the defaults as they
  // are.
  e.update(extra);
  return e;
}

// A table with two integer fields, "id" and "age", read through one endpoint. `endpoint_id` must
// be the id of an extract endpoint in the same adaptor, since that is the table's only link to its
// URL and its record list path.
Json table(const std::string& name, const std::string& endpoint_id) {
  return {{"type", "APITable"},
          {"name", name},
          {"primary_key_field_name", "id"},
          {"fields", {{"id", {{"name", "id"}, {"type_name", "Integer"}}},
                      {"age", {{"name", "age"}, {"type_name", "Integer"}}}}},
          {"specific_action_set",
           {{"adaptor_id", kAdaptorId}, {"extract", {{"action_type", "endpoint"}, {"endpoint_id", endpoint_id}}}}}};
}

// A service's "field=value" parameters: it writes equalities and nothing
// else.
Json equalities_language() {
  // Only "Is Equal To" has an entry in the connectives map, so "[age] = 40" becomes "age=40" while
  // "[age] > 30" has no way to be written. The filter test needs that gap: another entry for
  // "Greater Than" would undo it. The data format id "plain" has to match the set made by
  // plain_format().
  filter::QueryLanguage language;
  language.id = "params";
  language.name = "Parameters";
  language.data_format_set_id = "plain";
  language.connectives_map = {{"Is Equal To", "="}};
  language.atomic_query_format = projects::ValueOrFormula::constant(Value("<field><connective><value>"));
  language.and_format = projects::ValueOrFormula::constant(Value("<A>&<B>"));
  language.or_format = projects::ValueOrFormula::constant(Value("<A>&<B>"));
  language.final_format = projects::ValueOrFormula::constant(Value("<query>"));
  // The model gives the backend's own value type, so it goes through text to become the Json that
  // the adaptor document is built from.
  return Json::parse(json::dump(model::to_value(language)));
}

// Values written bare.
Json plain_format() {
  // The id is the one equalities_language() refers to; the two have to change together.
  DataFormatSet plain;
  plain.id = "plain";
  plain.name = "Plain";
  plain.string_format = StringFormatOption::Unquoted;
  return Json::parse(json::dump(plain.to_json()));
}

// The "page" parameter of a request target; 0 when it has none.
int page_of(const std::string& target) {
  // The mark takes in the character before the name, or "per_page=100" would be read as page 100.
  // For "?per_page=100&page=2" the second mark matches, and skipping its 6 characters leaves "2".
  // Digits must follow the mark, as std::stoi throws without them.
  for (const char* mark : {"?page=", "&page="}) {
    if (const auto at = target.find(mark); at != std::string::npos) return std::stoi(target.substr(at + 6));
  }
  // A first request that names no page and one that asks for page 0 look the same to the callers.
  return 0;
}

// Gives each test an adaptor of its own on disk and a saved connection whose API root is the
// fixture service. A test sets the service's answers with route(), reads a table through query()
// or a direct post, and then compares the HTTP answer, the service's journal and the log rows
// added since a count taken just before the read.
class RestReadFailures : public ConnectionsApi {
 protected:
  // The order matters: the adaptor's file is written before the adaptors are loaded, and they are
  // loaded before the connection is saved, because the connection names the adaptor by its id.
  void SetUp() override {
    ConnectionsApi::SetUp();
    const std::string name = "Failures " + kSuffix;
    adaptor_dir = settings().ADAPTORS / name;
    fs::create_directories(adaptor_dir);
    // Tables lead to endpoints by id, and endpoints to pagination schemes and query languages by
    // id. The "shaped_" and "bad_" endpoints share the URL "shapes" and differ only in their
    // record list path, so one route serves them all. Of the schemes, "pages" counts pages without
    // a total, "links" follows a link header, "counted" learns the total from X-Total-Count, and
    // "threes" asks for three rows a page from page 1.
    const Json adaptor = {
        {"type_name", "API Adaptor"},
        {"name", name},
        {"id", kAdaptorId},
        {"auth_schemes", {{{"type_name", "None"}, {"id", "none"}}}},
        {"pagination_schemes",
         {{{"id", "pages"}, {"name", "Pages"}, {"per_page_value", 100}, {"per_page_parameter", "per_page"},
           {"page_number_parameter", "page"}},
          {{"id", "links"}, {"name", "Links"}, {"per_page_value", 100}, {"per_page_parameter", "per_page"},
           {"next_url_link_header", "next"}},
          {{"id", "counted"}, {"name", "Counted"}, {"per_page_value", 100}, {"per_page_parameter", "per_page"},
           {"page_number_parameter", "page"}, {"total_entries_header", "X-Total-Count"}},
          {{"id", "threes"}, {"name", "Threes"}, {"per_page_value", 3}, {"per_page_parameter", "per_page"},
           {"page_number_parameter", "page"}, {"page_number_start_index", 1}}}},
        {"query_languages", {equalities_language()}},
        {"data_schemes", {plain_format()}},
        {"endpoints",
         {extract("paged", "contacts", {{"pagination_id", "pages"}}),
          extract("linked", "people", {{"pagination_id", "links"}}), extract("moved", "moved", Json::object()),
          extract("filtered", "notes?<extract_query>", {{"query_language_id", "params"}, {"pagination_id", "pages"}}),
          extract("boxed", "boxes", {{"record_list_path", constant("items")}}),
          extract("starred", "stars", {{"record_list_path", constant("$.items[*]")}}),
          extract("counted_boxes", "shelves", {{"record_list_path", constant("items")}, {"pagination_id", "counted"}}),
          extract("shaped_plain", "shapes", {{"record_list_path", constant("data")}}),
          extract("shaped_member", "shapes", {{"record_list_path", constant("$.data")}}),
          extract("shaped_each", "shapes", {{"record_list_path", constant("$.data[*]")}}),
          extract("shaped_members", "shapes", {{"record_list_path", constant("$.data.*")}}),
          extract("shaped_bracket", "shapes", {{"record_list_path", constant("$['data']")}}),
          extract("shaped_slice", "shapes", {{"record_list_path", constant("$.data[0:5]")}}),
          extract("shaped_index", "shapes", {{"record_list_path", constant("$.data[0]")}}),
          extract("shaped_filter", "shapes", {{"record_list_path", constant("$.data[?(@.id)]")}}),
          extract("bad_word", "shapes", {{"record_list_path", constant("$.true")}}),
          extract("bad_letter", "shapes", {{"record_list_path", constant("$.donn\u00e9es[*]")}}),
          extract("bad_filter", "shapes", {{"record_list_path", constant("$.data[?(@.x > 5 && @.x < 9)]")}}),
          extract("paged_threes", "threes", {{"record_list_path", constant("data")}, {"pagination_id", "threes"}})}},
        {"tables",
         {{"contacts", table("contacts", "paged")},
          {"people", table("people", "linked")},
          {"moved", table("moved", "moved")},
          {"notes", table("notes", "filtered")},
          {"boxes", table("boxes", "boxed")},
          {"stars", table("stars", "starred")},
          {"shelves", table("shelves", "counted_boxes")},
          {"plain", table("plain", "shaped_plain")},
          {"member", table("member", "shaped_member")},
          {"each", table("each", "shaped_each")},
          {"members", table("members", "shaped_members")},
          {"bracket", table("bracket", "shaped_bracket")},
          {"slice", table("slice", "shaped_slice")},
          {"index", table("index", "shaped_index")},
          {"filter", table("filter", "shaped_filter")},
          {"threes", table("threes", "paged_threes")},
          {"bad_word", table("bad_word", "bad_word")},
          {"bad_letter", table("bad_letter", "bad_letter")},
          {"bad_filter", table("bad_filter", "bad_filter")}}}};
    write_file(adaptor_dir / (name + ".json"), adaptor.dump());
    (void)api::AdaptorService::all(true);
    Answer saved = post("/api/connections/save",
                        Json{{"type", "APIConnection"},
                             {"adaptor_id", kAdaptorId},
                             {"name", "Failures API " + kSuffix},
                             {"auth_scheme_id", "none"},
                             {"connection_details", {{"api_root", service.url(FixtureHost::primary, "/api/")}}}});
    // A fatal failure here keeps the test body from running, so no test works with an empty
    // connection id.
    ASSERT_EQ(saved.status, 200) << saved.body;
    id = saved.json()["id"].get<std::string>();
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early; the id is then still empty and there is no
    // connection to delete. The connection goes before the adaptor it refers to.
    if (!id.empty()) (void)del("/api/connections/" + id + "/delete");
    fs::remove_all(adaptor_dir);
    ConnectionsApi::TearDown();
  }

  // Reads up to 50 rows of a table through the connection made in SetUp. The table name and the
  // limit are written over whatever `body` holds, so a test that needs another limit or another
  // connection posts for itself.
  Answer query(const std::string& table_name, Json body = Json::object()) {
    body["table_name"] = table_name;
    body["limit"] = 50;
    return post("/api/connections/" + id + "/query-data", body);
  }

  // What the service was last asked, as the full URL of the request.
  std::string last_url() const {
    // This stands for the request a message is about only while that request is the latest one the
    // primary host received, so it is called right after the read. The target carries the query
    // string, so paging parameters are part of the URL.
    const auto journal = service.journal(FixtureHost::primary);
    return journal.empty() ? std::string() : service.url(FixtureHost::primary, journal.back().target);
  }

  // The application log's messages at `level` and above since `from` rows.
  static std::vector<std::string> messages_since(std::size_t from, LogLevel level) {
    // `from` must be a count of rows taken at the same `level`: the index runs over the filtered
    // rows, and a count at another level would point to the wrong place. A row without a message
    // yields "", which keeps one entry per row.
    std::vector<std::string> out;
    const auto rows = logger.get().rows(level);
    for (std::size_t i = from; i < rows.size(); ++i) out.push_back(rows[i].message.value_or(""));
    return out;
  }
  // Compares whole lines, so a message with anything added before or after it does not count.
  static bool holds(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // The lines as one text, shown when an expectation fails.
  static std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  // Answers under two hosts, primary and other, each with its own journal of requests. The
  // connection points at the primary one.
  FixtureService service;
  fs::path adaptor_dir;
  // The connection saved in SetUp; empty until that has succeeded.
  std::string id;
};

// Three ways of reading a table, each with its own wrapping of the same core text "GET <url>
// answered <status>". The expected texts are templates because the URL, with its paging
// parameters, is known only after the read.
TEST_F(RestReadFailures, AFailedPageSaysWhichRequestAnsweredWhat) {
  const std::string refusal = R"({"error": "page starts at 1"})";
  const std::string denial = R"({"message": "token expired"})";
  service.route("GET", "/api/contacts", {FixtureAnswer::json(refusal, 400)});
  service.route("GET", "/api/people", {FixtureAnswer::json(denial, 401)});
  // The redirect leads to the other host, so a client that followed it would leave an entry in
  // that host's journal, which the last check expects to be empty.
  service.route("GET", "/api/moved", {FixtureAnswer::redirect(service.url(FixtureHost::other, "/api/moved"))});
  struct Case {
    std::string table;
    std::string detail;  // with <url> for the URL the service was asked
    std::string logged;  // an error line of the log, the same way; "" for none
  };
  const std::vector<Case> cases = {
      // Page numbers: the parallel read's batch fails.
      {"contacts", "Error extracting records: A response failure was encountered in this batch: GET <url> answered 400: " +
                       refusal,
       "Error in response: GET <url> answered 400: " + refusal},
      // Next links: the ordered read fails.
      {"people", "Error extracting records: Error making paginated requests: GET <url> answered 401: " + denial + ".",
       "Error making paginated requests: GET <url> answered 401: " + denial + "."},
      // Without paging the page itself fails: a redirect has no body to show.
      {"moved", "Error extracting records: GET <url> answered 302", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // Counted anew for every case, so an error line logged for the table before cannot satisfy
    // this one.
    const std::size_t rows_before = logger.get().rows(LogLevel::ERROR).size();
    const Answer a = query(c.table);
    ASSERT_EQ(a.status, 400) << a.body;
    const std::string url = last_url();
    // Makes sure the URL put into the expected texts belongs to this table's request and not to an
    // earlier one.
    ASSERT_NE(url.find("/api/" + c.table), std::string::npos) << url;
    auto filled = [&url](std::string text) {
      // Replaces every "<url>", 5 characters long, by searching again from the start after each
      // replacement. The loop ends because the real URL does not itself contain "<url>".
      for (auto at = text.find("<url>"); at != std::string::npos; at = text.find("<url>")) text.replace(at, 5, url);
      return text;
    };
    EXPECT_EQ(a.detail(), filled(c.detail));
    // The unpaged read has no log line to check, which its empty `logged` marks.
    if (!c.logged.empty()) {
      const auto lines = messages_since(rows_before, LogLevel::ERROR);
      EXPECT_TRUE(holds(lines, filled(c.logged))) << joined(lines);
    }
  }
  // The redirect was not followed.
  EXPECT_TRUE(service.journal(FixtureHost::other).empty());
}

TEST_F(RestReadFailures, AFilterTheLanguageCannotWriteNamesTheConnective) {
  service.route("GET", "/api/notes", {FixtureAnswer::json(R"([{"id": 1, "age": 40}])")});
  // The journal's length before the read. An unchanged length afterwards shows that the filter was
  // refused before the service was asked anything.
  const std::size_t asked = service.journal(FixtureHost::primary).size();
  const Answer a = query("notes", Json{{"query", {{"type_name", "standard"}, {"query_string", "[age] > 30"}}}});
  EXPECT_EQ(a.status, 400) << a.body;
  // The message names the language by its display name, "Parameters", not its id, and the
  // connective by its name, although the query string wrote it as ">".
  EXPECT_EQ(a.detail(), "Error extracting records: The query language 'Parameters' cannot write the connective "
                        "'Greater Than'.");
  EXPECT_EQ(service.journal(FixtureHost::primary).size(), asked);
  // An equality it writes.
  const Answer equal = query("notes", Json{{"query", {{"type_name", "standard"}, {"query_string", "[age] = 40"}}}});
  ASSERT_EQ(equal.status, 200) << equal.body;
  // The filter takes the place of <extract_query> in the endpoint's URL: field "age", connective
  // "=" and bare value 40 give "age=40". The check looks for a part of the target, since the
  // paging parameters stand there too.
  EXPECT_NE(service.journal(FixtureHost::primary).back().target.find("age=40"), std::string::npos);
}

TEST_F(RestReadFailures, RecordsElsewhereInTheAnswerAreWarnedOfOncePerRead) {
  // The records sit at data.items, one level below where either endpoint looks. The two paths, a
  // plain key and a JSONPath, both start at the top of the answer and so miss them.
  const std::string nested = R"({"data": {"items": [{"id": 1, "age": 3}, {"id": 2, "age": 4}]}})";
  service.route("GET", "/api/boxes", {FixtureAnswer::json(nested)});
  service.route("GET", "/api/stars", {FixtureAnswer::json(nested)});
  struct Case {
    std::string table;
    std::string path;
  };
  for (const Case& c : std::vector<Case>{{"boxes", "items"}, {"stars", "$.items[*]"}}) {
    SCOPED_TRACE(c.table);
    const std::size_t rows_before = logger.get().rows(LogLevel::WARNING).size();
    const Answer a = query(c.table);
    // A path that finds nothing is not a failed read: the answer is 200 with an empty list, and
    // the log alone tells of the miss.
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["records"], Json::array());
    const auto lines = messages_since(rows_before, LogLevel::WARNING);
    const std::string warning = "The answer held no records at the record list path '" + c.path + "' of table '" +
                                c.table + "' (it finds nothing there): GET " + last_url() + " answered 200: " + nested;
    // Counts the exact line, including the URL and the answer's body. Both a missing warning and a
    // repeated one fail.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 1) << joined(lines);
  }

  // Records where the path looks, and an empty list there: no warning.
  service.route("GET", "/api/boxes", {FixtureAnswer::json(R"({"items": []})")});
  // Routed again so that the same tables now get an empty list at the very place their paths look.
  // That is an answer without records, not a misplaced one.
  service.route("GET", "/api/stars", {FixtureAnswer::json(R"({"items": []})")});
  for (const std::string t : {"boxes", "stars"}) {
    SCOPED_TRACE(t + " empty");
    const std::size_t rows_before = logger.get().rows(LogLevel::WARNING).size();
    const Answer a = query(t);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["records"], Json::array());
    const auto lines = messages_since(rows_before, LogLevel::WARNING);
    // Looks only for words that belong to the no-records warning, so unrelated warnings logged in
    // the meantime do not fail the test.
    for (const auto& line : lines) EXPECT_EQ(line.find("record list path"), std::string::npos) << line;
  }
}

TEST_F(RestReadFailures, RecordsElsewhereOnLaterPagesAreWarnedOfOncePerRead) {
  // Four pages by the service's total, the last three asked for at once:
  // the first holds its records where the path looks, the others hold
  // them elsewhere.
  constexpr int kPages = 4;
  // Each later page is answered once all of them were asked for (or after
  // two seconds), so the read sees every one of them however the machine
  // schedules its threads.
  struct Arrivals {
    // Guards `later`, which the service's handler changes for several requests at the same time.
    std::mutex mutex;
    std::condition_variable all_asked;
    // How many later pages have been asked for so far.
    int later = 0;
  };
  // Shared ownership, because the handler is stored in the service, a fixture member that outlives
  // this test's local variables.
  auto arrivals = std::make_shared<Arrivals>();
  service.route(FixtureHost::primary, "GET", "/api/shelves", [arrivals](const FixtureRequest& r) {
    const int page = page_of(r.target);
    // The first page must not wait here: the later ones are asked for only after it has been
    // answered.
    if (page > 0 && r.target.find("per_page=100") != std::string::npos) {
      std::unique_lock lock(arrivals->mutex);
      ++arrivals->later;
      arrivals->all_asked.notify_all();
      // With kPages at 4 the target is 3: pages 1 and 2 wait with the count at 1 and 2, page 3
      // raises it to 3, wakes them and goes straight through itself. Waiting releases the lock,
      // without which the next request could not count itself. The time limit keeps a read that
      // asks for fewer pages from hanging.
      arrivals->all_asked.wait_for(lock, std::chrono::seconds(2), [&] { return arrivals->later >= kPages - 1; });
    }
    // A later page's records are under data.items, where the path "items" finds nothing. Their
    // ids, 1001 to 1003, do not overlap with the first page's 1 to 100.
    Json body = {{"data", {{"items", Json::array({{{"id", 1000 + page}, {"age", 3}}})}}}};
    // The first page is full, 100 records for a page size of 100, and holds them where the path
    // looks.
    if (page == 0) {
      body = {{"items", Json::array()}};
      for (int id = 1; id <= 100; ++id) body["items"].push_back({{"id", id}, {"age", 3}});
    }
    FixtureAnswer answer = FixtureAnswer::json(body.dump());
    // The total that the "counted" scheme reads: 4 * 100 = 400 entries, which at 100 a page makes
    // four pages.
    answer.headers.emplace_back("X-Total-Count", std::to_string(kPages * 100));
    return answer;
  });
  // A second connection to the same adaptor, since the one from SetUp sets no thread count and
  // this test wants the later pages asked for in parallel.
  Answer saved = post("/api/connections/save",
                      Json{{"type", "APIConnection"},
                           {"adaptor_id", kAdaptorId},
                           {"name", "Failures API 4 " + kSuffix},
                           {"auth_scheme_id", "none"},
                           {"max_threads", 4},
                           {"connection_details", {{"api_root", service.url(FixtureHost::primary, "/api/")}}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string four = saved.json()["id"].get<std::string>();
  const std::size_t asked = service.journal(FixtureHost::primary).size();
  const std::size_t rows_before = logger.get().rows(LogLevel::WARNING).size();
  // The limit of 1000 is above the announced total of 400, so it gives the read no reason to stop
  // before the last page. query() would have asked for 50, which the first page alone satisfies.
  const Answer a = post("/api/connections/" + four + "/query-data", Json{{"table_name", "shelves"}, {"limit", 1000}});
  ASSERT_EQ(a.status, 200) << a.body;
  // Only the first page adds records; a later page read from the wrong place would push the number
  // above 100.
  EXPECT_EQ(a.json()["records"].size(), 100U);
  std::size_t later_pages = 0;
  const auto journal = service.journal(FixtureHost::primary);
  for (std::size_t i = asked; i < journal.size(); ++i) {
    // Counts only requests made since `asked` that name both the page size and a page above 0,
    // which leaves out the first page.
    if (journal[i].target.find("per_page=100") != std::string::npos && page_of(journal[i].target) > 0) {
      ++later_pages;
    }
  }
  // With a single later page, one warning would prove nothing about repetition. Two or more pages
  // without records must have been read for "once per read" to mean something.
  EXPECT_GE(later_pages, 2U) << "later pages without records were read";
  const auto lines = messages_since(rows_before, LogLevel::WARNING);
  const std::string warning =
      "The answer held no records at the record list path 'items' of table 'shelves' (it finds nothing there): ";
  // Compares only the beginning of the line: what follows names the request, and which later page
  // gets reported depends on the order the threads ran in.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&warning](const std::string& line) { return line.rfind(warning, 0) == 0; }),
            1)
      << joined(lines);
  (void)del("/api/connections/" + four + "/delete");
}

// Every record list path form over every shape an answer holds there: a
// list of objects, one object, a list with a null among objects, a list of
// non-objects, nothing. One object reads as the one record it is; a row
// that is not an object is passed over, said once with its place and the
// count; a path that finds no records says so with what it found. The
// rows are those python3's jsonpath-ng finds (a plain key: the member).
TEST_F(RestReadFailures, EveryPathFormOverEveryShapeReadsItsObjectsAndSaysWhatItMissed) {
  // The names are keys: Case::shape has to repeat one of them exactly, as the lookup below uses
  // the entry it finds without checking that there is one.
  const std::vector<std::pair<std::string, std::string>> shapes{
      {"objects", R"({"data": [{"id": 1}, {"id": 2}, {"id": 3}]})"},
      {"one object", R"({"data": {"id": 7}})"},
      {"null among objects", R"({"data": [{"id": 1}, null, {"id": 3}]})"},
      {"non-objects", R"({"data": [1, 2]})"},
      {"nothing", R"({"other": [{"id": 1}]})"},
      {"empty list", R"({"data": []})"},
  };
  // One path over one shape, with the ids to be read and the two kinds of warning. No case expects
  // both: `missed` is for a path that found no rows at all, `skipped` for rows that were found but
  // are not objects.
  struct Case {
    std::string table;
    std::string path;
    std::string shape;
    std::vector<int> ids;
    std::string missed;   // what the no-records warning says the path found; empty: no such warning
    std::string skipped;  // how many rows the skipped rows' warning counts; empty: no such warning
    std::string first;    // its first skipped row's place and text
  };
  const std::string nothing = "it finds nothing there";
  // When the path ends in ".*" and a list stands before it, the warning goes on to say what that
  // list holds and which path would take its items.
  const std::string list_hint = "it finds nothing there: '$.data' holds a list of ";
  const std::string dot_star = ", and '.*' takes the members of an object; '$.data[*]' takes the items of a list";
  std::vector<Case> cases;
  // These four paths are expected to read alike. A list found as a whole, as by "data", is taken
  // row by row just as "$.data[*]" does, and a single object makes one record, id 7, under all
  // four.
  for (const auto& [table, path] : std::vector<std::pair<std::string, std::string>>{
           {"plain", "data"}, {"member", "$.data"}, {"each", "$.data[*]"}, {"bracket", "$['data']"}}) {
    cases.push_back({table, path, "objects", {1, 2, 3}, "", "", ""});
    cases.push_back({table, path, "one object", {7}, "", "", ""});
    // Places are counted from 1 and over all rows, so the null between ids 1 and 3 is row 2. It is
    // written as None.
    cases.push_back({table, path, "null among objects", {1, 3}, "", "1 row", "2: None"});
    // The path did find rows here, two numbers, so the read reports them as skipped and does not
    // also claim to have found nothing.
    cases.push_back({table, path, "non-objects", {}, "", "2 rows", "1: 1"});
    cases.push_back({table, path, "nothing", {}, nothing, "", ""});
  }
  // An empty list where the path looks is a page without records.
  for (const auto& [table, path] : std::vector<std::pair<std::string, std::string>>{{"plain", "data"},
                                                                                    {"member", "$.data"},
                                                                                    {"each", "$.data[*]"},
                                                                                    {"bracket", "$['data']"},
                                                                                    {"members", "$.data.*"},
                                                                                    {"slice", "$.data[0:5]"},
                                                                                    {"index", "$.data[0]"},
                                                                                    {"filter", "$.data[?(@.id)]"}}) {
    // Even paths that pick out single items, such as "$.data[0]", are silent over an empty list:
    // neither kind of warning is expected.
    cases.push_back({table, path, "empty list", {}, "", "", ""});
  }
  // Its members: of an object, each value; of a list, none.
  cases.push_back({"members", "$.data.*", "objects", {}, list_hint + "3 items" + dot_star, "", ""});
  // The only member of {"id": 7} is the number 7, so ".*" finds one row, and that row is not an
  // object.
  cases.push_back({"members", "$.data.*", "one object", {}, "", "1 row", "1: 7"});
  // The list holds 3 items with the null counted among them. As some of them are objects, the hint
  // lacks the words "none of them an object" that the next case has.
  cases.push_back({"members", "$.data.*", "null among objects", {}, list_hint + "3 items" + dot_star, "", ""});
  cases.push_back(
      {"members", "$.data.*", "non-objects", {}, list_hint + "2 items, none of them an object" + dot_star, "", ""});
  // No "data" member at all, so there is no list to describe and the warning keeps its short form.
  cases.push_back({"members", "$.data.*", "nothing", {}, nothing, "", ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " over " + c.shape);
    const std::string body =
        std::find_if(shapes.begin(), shapes.end(), [&c](const auto& s) { return s.first == c.shape; })->second;
    // The tables of all cases read this one URL, so the answer has to be set again before each
    // read.
    service.route("GET", "/api/shapes", {FixtureAnswer::json(body)});
    const std::size_t rows_before = logger.get().rows(LogLevel::WARNING).size();
    const Answer a = query(c.table);
    ASSERT_EQ(a.status, 200) << a.body;
    std::vector<int> ids;
    const Json answer = a.json();
    for (const auto& record : answer["records"]) ids.push_back(record["id"].get<int>());
    EXPECT_EQ(ids, c.ids) << a.body;
    const auto lines = messages_since(rows_before, LogLevel::WARNING);
    const std::string missed = "The answer held no records at the record list path '" + c.path + "' of table '" +
                               c.table + "' (";
    std::vector<std::string> said_missed;
    std::vector<std::string> said_skipped;
    for (const auto& line : lines) {
      // rfind with position 0 tests whether the line starts with the text. The two kinds are
      // collected apart so that each can be checked for its number as well as its wording.
      if (line.rfind(missed, 0) == 0) said_missed.push_back(line);
      if (line.rfind("Skipped ", 0) == 0) said_skipped.push_back(line);
    }
    if (c.missed.empty()) {
      EXPECT_TRUE(said_missed.empty()) << joined(lines);
    } else {
      ASSERT_EQ(said_missed.size(), 1U) << joined(lines);
      // The whole line is compared: the path and table, what was found, then the request and the
      // body as the service sent it.
      EXPECT_EQ(said_missed.front(), missed + c.missed + "): GET " + last_url() + " answered 200: " + body);
    }
    std::vector<std::string> skipped;
    // Stays empty when no rows are skipped, so comparing the two vectors checks the wording, the
    // number of warnings and their absence in one step.
    if (!c.skipped.empty()) {
      // For "$.data[*]" over the list with a null this makes "Skipped 1 row of table 'each' that
      // is not an object at the record list path '$.data[*]' (the first at row 2: None)."
      skipped.push_back("Skipped " + c.skipped + " of table '" + c.table + "' that " +
                        (c.skipped == "1 row" ? "is" : "are") + " not an object at the record list path '" + c.path +
                        "' (the first at row " + c.first + ").");
    }
    EXPECT_EQ(said_skipped, skipped) << joined(lines);
  }
}

// A record list path the dialect refuses fails the read with the path's
// fault, whatever the page holds.
TEST_F(RestReadFailures, AnInvalidRecordListPathSaysSo) {
  // The x of 6 lies between the 5 and 9 of the bad filter, so the failure cannot be put down to a
  // record that does not match.
  const std::string body = R"({"data": [{"id": 1, "x": 6}]})";
  service.route("GET", "/api/shapes", {FixtureAnswer::json(body)});
  for (const auto& [table, path] : std::vector<std::pair<std::string, std::string>>{
           {"bad_word", "$.true"}, {"bad_letter", "$.donn\u00e9es[*]"}, {"bad_filter", "$.data[?(@.x > 5 && @.x < 9)]"}}) {
    SCOPED_TRACE(path);
    const Answer a = query(table);
    ASSERT_EQ(a.status, 400) << a.body;
    // The status quoted is 200: the request itself went well, and the read failed on the path
    // afterwards. The message still names the request, so its URL is taken from the journal.
    EXPECT_EQ(a.detail(), "Error extracting records: Invalid json path specified '" + path + "'. (GET " + last_url() +
                              " answered 200)");
  }
}

// Rows that are not objects make no records, so they count against no
// limit: every page read on until the limit's records have come, and only
// the rows passed over on the way are said to be skipped.
TEST_F(RestReadFailures, RowsThatAreNotObjectsTakeNoPartOfTheLimit) {
  // Ids 1 to 6 in order, mixed with four rows that are not objects: a null on page 1, 7 and [1] on
  // page 2, a null on page 3. A page's raw row count therefore says nothing about how many records
  // it gives.
  const std::vector<std::string> pages{R"([{"id": 1}, null, {"id": 2}])", R"([7, {"id": 3}, [1]])",
                                       R"([{"id": 4}, {"id": 5}, null])", R"([{"id": 6}])"};
  // The handler refers to the local `pages`, so requests to this path must end before the test
  // body does.
  service.route(FixtureHost::primary, "GET", "/api/threes", [&pages](const FixtureRequest& r) {
    const int page = page_of(r.target);
    // Pages are numbered from 1, hence the index page - 1. Any page outside 1 to 4 gets an empty
    // list at the path, which marks the end of the data without causing a no-records warning.
    const std::string rows = page >= 1 && page <= 4 ? pages[static_cast<std::size_t>(page - 1)] : "[]";
    return FixtureAnswer::json(R"({"data": )" + rows + "}");
  });
  struct Case {
    int limit;
    std::vector<int> ids;
    std::string skipped;  // the skipped rows' warning, from "Skipped "; empty: none
  };
  const std::string tail = " of table 'threes' that ";
  // Limit 3 shows the rule: page 1 gives 1 and 2 past a null, page 2 passes over 7 and gives 3,
  // and there the read has enough, so [1] is not counted and 2 rows are skipped. Limit 6 needs all
  // four pages and passes over 1 + 2 + 1 = 4 rows. Limit 1000 runs out of data with the same
  // result.
  const std::vector<Case> cases{
      {2, {1, 2}, "Skipped 1 row" + tail + "is not an object at the record list path 'data' (the first at row 2: None)."},
      {3, {1, 2, 3}, "Skipped 2 rows" + tail + "are not an object at the record list path 'data' (the first at row 2: None)."},
      {6, {1, 2, 3, 4, 5, 6},
       "Skipped 4 rows" + tail + "are not an object at the record list path 'data' (the first at row 2: None)."},
      {1000, {1, 2, 3, 4, 5, 6},
       "Skipped 4 rows" + tail + "are not an object at the record list path 'data' (the first at row 2: None)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    const std::size_t rows_before = logger.get().rows(LogLevel::WARNING).size();
    // Posted directly because query() would set the limit to 50.
    const Answer a = post("/api/connections/" + id + "/query-data", Json{{"table_name", "threes"}, {"limit", c.limit}});
    ASSERT_EQ(a.status, 200) << a.body;
    std::vector<int> ids;
    const Json answer = a.json();
    for (const auto& record : answer["records"]) ids.push_back(record["id"].get<int>());
    EXPECT_EQ(ids, c.ids) << a.body;
    std::vector<std::string> said;
    for (const auto& line : messages_since(rows_before, LogLevel::WARNING)) {
      if (line.rfind("Skipped ", 0) == 0) said.push_back(line);
    }
    // One warning for the whole read, summing the skipped rows of all its pages and giving the
    // place of the first.
    EXPECT_EQ(said, std::vector<std::string>{c.skipped});
  }
  // One page, the limit reached before its last rows: those are not passed over.
  service.route("GET", "/api/shapes",
                {FixtureAnswer::json(R"({"data": [{"id": 1}, null, {"id": 2}, {"id": 3}, {"id": 4}, {"id": 5}, null, null]})")});
  const std::size_t rows_before = logger.get().rows(LogLevel::WARNING).size();
  // Of the eight rows, the first six give the five records and one null passed over. The last two
  // nulls come after the limit is reached, so the warning says 1 row and not 3.
  const Answer a = post("/api/connections/" + id + "/query-data", Json{{"table_name", "plain"}, {"limit", 5}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["records"].size(), 5U) << a.body;
  std::vector<std::string> said;
  for (const auto& line : messages_since(rows_before, LogLevel::WARNING)) {
    if (line.rfind("Skipped ", 0) == 0) said.push_back(line);
  }
  EXPECT_EQ(said, std::vector<std::string>{"Skipped 1 row of table 'plain' that is not an object at the record list "
                                           "path 'data' (the first at row 2: None)."});
}

}  // namespace
}  // namespace vx::test
