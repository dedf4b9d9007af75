// What a Migrate Records run from a CSV file reports of the answers a REST
// service gives its writes, over the HTTP API of a running program, against
// an in-process service that keeps every request it takes:
//
// - ids that cannot be paired with the records sent (too few, too many) or
//   not read at all (a 201 without a body) leave every record of the
//   request an error that says the service may hold it, once;
// - an id the key field's type cannot hold is kept as the service gave it,
//   and the record's report warns of it, naming the field;
// - a keyed run's creates send the fields the step maps and nothing else:
//   no key field the step does not map, not even as null.
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Write answers " + kSuffix;
const std::string kAdaptorId = "write-answers-" + kSuffix;

// Which endpoint kind the table's inserts go through.
enum class Kind { insert, insert_multiple };
void PrintTo(Kind kind, std::ostream* os) { *os << (kind == Kind::insert ? "Insert" : "Insert Multiple"); }

// Notes keyed on an Integer `id`, read through json-server-like "field=value"
// filters, and created one a request (`create`: POST notes, the id at `id`)
// or in batches (`create_many`: POST notes/batch, the ids at `ids`, six
// records a batch at first). `remove_null_fields` false, so every field a
// record holds is sent, null or not.
OJson notes_adaptor(Kind kind) {
  const OJson fields = {{"id", field("id", "Integer")}, {"name", field("name", "String")},
                        {"email", field("email", "String")}};
  OJson list = endpoint("Extract", "list", "GET", "notes?<extract_query>");
  list["pagination_id"] = "offsets";
  list["query_language_id"] = "params";
  list["record_list_path"] = constant("$[*]");
  OJson create = write_endpoint("Insert", "create", "POST", "notes");
  create["id_path"] = constant("id");
  create["remove_null_fields"] = false;
  OJson create_many = write_endpoint("Insert Multiple", "create_many", "POST", "notes/batch");
  create_many.erase("send_record_in_data");
  create_many["send_record_list_in_data"] = true;
  create_many["ids_path"] = constant("ids");
  create_many["remove_null_fields"] = false;
  // The first batch is a tenth of this.
  create_many["max_page_size"] = 60;
  const OJson actions = {{"extract", endpoint_action("list")},
                         {kind == Kind::insert ? "insert" : "insert_multiple",
                          endpoint_action(kind == Kind::insert ? "create" : "create_many")}};
  return api_adaptor(kAdaptorName, kAdaptorId,
                     {{"auth_schemes", OJson::array({{{"type_name", "None"}, {"id", "none"}}})},
                      {"data_schemes", OJson::array({plain_format()})},
                      {"pagination_schemes", OJson::array({offsets_pagination()})},
                      {"query_languages", OJson::array({params_language()})},
                      {"endpoints", OJson::array({endpoint("Test", "ping", "GET", "notes?_limit=1"), list, create,
                                                  create_many})},
                      {"tables", {{"notes", api_table(kAdaptorId, "notes", fields, actions)}}}});
}

// The service's notes are none: every read answers an empty list.
void no_notes_held(FixtureService& service) {
  FixtureAnswer none = FixtureAnswer::json("[]");
  none.headers = {{"X-Total-Count", "0"}};
  service.route(FixtureHost::primary, "GET", "/api/notes", {none});
}

// The records each write request of the service's journal carried: one
// object for a single record, a list for a batch.
std::vector<OJson> records_posted(const FixtureService& service) {
  std::vector<OJson> out;
  for (const auto& r : service.journal()) {
    if (r.method != "POST") continue;
    const OJson body = OJson::parse(r.body, nullptr, false);
    if (body.is_array()) {
      for (const auto& one : body) out.push_back(one);
    } else {
      out.push_back(body);
    }
  }
  return out;
}

std::size_t posts(const FixtureService& service) {
  std::size_t n = 0;
  for (const auto& r : service.journal()) n += r.method == "POST" ? 1 : 0;
  return n;
}

std::string text_of(const OJson& value) { return value.is_string() ? value.get<std::string>() : ""; }

class RestWriteAnswers : public JsonApiServer {
 protected:
  // The program with the notes adaptor of `kind`, a REST connection to
  // `service` and a CSV connection whose people.csv holds `rows` people.
  void start_against(const FixtureService& service, Kind kind, int rows) {
    const fs::path folder = server.home() / "csv";
    std::string people = "name,email\n";
    for (int i = 1; i <= rows; ++i) {
      people += "Person " + std::to_string(i) + ",p" + std::to_string(i) + "@example.test\n";
    }
    spit(folder / "people.csv", people);
    write_adaptor_file(server.data_root(), notes_adaptor(kind));
    start();
    const HttpAnswer adaptors = get("/api/adaptors/");
    ASSERT_NE(adaptors.text.find(kAdaptorId), std::string::npos) << adaptors.text << "\n" << slurp(server.log_file());
    OJson rest = rest_connection_body(kAdaptorId, "Notes", {{"api_root", service.url(FixtureHost::primary, "/api/")}});
    rest["auth_scheme_id"] = "none";
    const HttpAnswer saved = post_json("/api/connections/save", rest);
    ASSERT_EQ(saved.status, 200) << saved.text;
    rest_id = saved.json()["id"];
    const HttpAnswer csv = post_json("/api/connections/save", csv_connection_body(folder));
    ASSERT_EQ(csv.status, 200) << csv.text;
    csv_id = csv.json()["id"];
  }

  // The people migrated into the notes (by `key_mapping` when given): the
  // completed run's record report.
  OJson migrate(const std::vector<std::string>& key_mapping = {}) const {
    OJson step = migrate_records("people", "notes",
                                 {{"name", simple_mapping("name")}, {"email", simple_mapping("email")}});
    if (!key_mapping.empty()) {
      step["options"] = {{"key_mapping", key_mapping},
                         {"record_exists_action", "Update"},
                         {"record_does_not_exist_action", "Create"}};
    }
    return migrated_report("Into notes", step, csv_id, rest_id);
  }

  std::string rest_id;
  std::string csv_id;
};

// Six people written in one request (a batch) or six (one each), answered
// 201 with ids that cannot be told apart record by record: the service may
// hold every record, so each is an error that says so, once, and nothing
// is sent again.
struct UnpairedIds {
  std::string what;
  Kind kind;
  std::string body;  // the 201's body, the same for every request
  std::string error;  // every record's whole error message
};
void PrintTo(const UnpairedIds& c, std::ostream* os) { *os << c.what; }

class RestUnpairedIds : public RestWriteAnswers, public ::testing::WithParamInterface<UnpairedIds> {};

TEST_P(RestUnpairedIds, EveryRecordSaysOnceThatTheServiceMayHoldIt) {
  const UnpairedIds& c = GetParam();
  FixtureService service;
  no_notes_held(service);
  const std::string path = c.kind == Kind::insert ? "/api/notes" : "/api/notes/batch";
  service.route(FixtureHost::primary, "POST", path, {FixtureAnswer::json(c.body, 201)});
  start_against(service, c.kind, 6);
  if (HasFatalFailure()) return;

  const OJson report = migrate();
  EXPECT_EQ(report.value("created", -1), 0) << report.dump();
  EXPECT_EQ(report.value("errors", -1), 6) << report.dump();
  const OJson rows = report.value("record_reports", OJson::array());
  ASSERT_EQ(rows.size(), 6U) << report.dump();
  for (const auto& row : rows) {
    EXPECT_EQ(row["status"], "ERROR") << row.dump();
    EXPECT_EQ(text_of(row["error_message"]), c.error) << row.dump();
  }
  // Each record went out once, and the service took all of them.
  EXPECT_EQ(posts(service), c.kind == Kind::insert ? 6U : 1U);
  EXPECT_EQ(records_posted(service).size(), 6U);
}

const std::string kMayHoldThem = "the service may hold the records.";

INSTANTIATE_TEST_SUITE_P(
    Answers, RestUnpairedIds,
    ::testing::Values(
        UnpairedIds{"FiveIdsForSix", Kind::insert_multiple, R"({"ids": [1, 2, 3, 4, 5]})",
                    "Number of ids returned (5) does not match number of records sent (6) for insert multiple "
                    "endpoint: " + kMayHoldThem},
        UnpairedIds{"SevenIdsForSix", Kind::insert_multiple, R"({"ids": [1, 2, 3, 4, 5, 6, 7]})",
                    "Number of ids returned (7) does not match number of records sent (6) for insert multiple "
                    "endpoint: " + kMayHoldThem},
        UnpairedIds{"AnEmptyBodyToABatch", Kind::insert_multiple, "",
                    "The service answered 201 but its answer could not be read (Could not fetch value for path "
                    "'ids' from response of type OTHER.), so " + kMayHoldThem},
        UnpairedIds{"AnEmptyBodyToOneRecord", Kind::insert, "",
                    "The service answered 201 but its answer could not be read (Could not fetch value for path "
                    "'id' from response of type OTHER.), so the service may hold the record."}),
    [](const ::testing::TestParamInfo<UnpairedIds>& info) { return info.param.what; });

// Three people created, the service answering each with an id of its own
// form. An id the Integer key field cannot hold is still the record's id on
// the service: it is kept as given, and the report warns of it, naming the
// field. Ids an Integer reads (a number, a text of digits) go without a word.
struct GivenIds {
  std::string what;
  Kind kind;
  std::vector<std::string> ids;  // as JSON, one per person
  bool warned;
};
void PrintTo(const GivenIds& c, std::ostream* os) { *os << c.what; }

class RestGivenIds : public RestWriteAnswers, public ::testing::WithParamInterface<GivenIds> {};

TEST_P(RestGivenIds, AnIdTheKeyFieldCannotHoldIsKeptAndWarnedOf) {
  const GivenIds& c = GetParam();
  FixtureService service;
  no_notes_held(service);
  std::mutex taken;
  std::size_t next = 0;
  service.route(FixtureHost::primary, "POST", "/api/notes", [&](const FixtureRequest&) {
    std::lock_guard lock(taken);
    return FixtureAnswer::json(R"({"id": )" + c.ids.at(next++) + "}", 201);
  });
  std::string all = "[";
  for (const auto& id : c.ids) all += (all.size() > 1 ? ", " : "") + id;
  service.route(FixtureHost::primary, "POST", "/api/notes/batch", {FixtureAnswer::json(R"({"ids": )" + all + "]}", 201)});
  start_against(service, c.kind, 3);
  if (HasFatalFailure()) return;

  const OJson report = migrate();
  EXPECT_EQ(report.value("created", -1), 3) << report.dump();
  EXPECT_EQ(report.value("errors", -1), 0) << report.dump();
  std::set<std::string> target_ids;
  std::set<std::string> expected_ids;
  for (const auto& id : c.ids) {
    const OJson given = OJson::parse(id);
    expected_ids.insert(given.is_string() ? given.get<std::string>() : given.dump());
  }
  for (const auto& row : report.value("record_reports", OJson::array())) {
    EXPECT_EQ(row["status"], "CREATED") << row.dump();
    const std::string target = text_of(row["target_id"]);
    target_ids.insert(target);
    const std::string warning = text_of(row["warning_message"]);
    if (c.warned) {
      EXPECT_EQ(warning, "The id '" + target + "' the service gave the new record is not a value of its key "
                         "field 'id' (Integer); it is kept as the service gave it.") << row.dump();
    } else {
      EXPECT_EQ(warning, "") << row.dump();
    }
  }
  EXPECT_EQ(target_ids, expected_ids) << report.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RestGivenIds,
    ::testing::Values(GivenIds{"TextIdsOfOneRecordEach", Kind::insert, {R"("X-1")", R"("X-2")", R"("X-3")"}, true},
                      GivenIds{"TextIdsOfABatch", Kind::insert_multiple, {R"("X-1")", R"("X-2")", R"("X-3")"}, true},
                      GivenIds{"NumberIds", Kind::insert, {"11", "12", "13"}, false},
                      GivenIds{"DigitTextIds", Kind::insert_multiple, {R"("11")", R"("12")", R"("13")"}, false}),
    [](const ::testing::TestParamInfo<GivenIds>& info) { return info.param.what; });

// A run keyed on `email` that finds none of its three people creates each,
// sending the two fields it maps and no `id`, though the table is keyed on
// it and the endpoint keeps null fields: the step does not map it.
class RestKeyedCreates : public RestWriteAnswers, public ::testing::WithParamInterface<Kind> {};

TEST_P(RestKeyedCreates, SendOnlyTheMappedFields) {
  const Kind kind = GetParam();
  FixtureService service;
  no_notes_held(service);
  std::mutex taken;
  int next = 0;
  service.route(FixtureHost::primary, "POST", "/api/notes", [&](const FixtureRequest&) {
    std::lock_guard lock(taken);
    return FixtureAnswer::json(R"({"id": )" + std::to_string(++next) + "}", 201);
  });
  service.route(FixtureHost::primary, "POST", "/api/notes/batch", [&](const FixtureRequest& r) {
    std::lock_guard lock(taken);
    OJson ids = OJson::array();
    for (std::size_t i = 0; i < OJson::parse(r.body).size(); ++i) ids.push_back(++next);
    return FixtureAnswer::json(OJson{{"ids", ids}}.dump(), 201);
  });
  start_against(service, kind, 3);
  if (HasFatalFailure()) return;

  const OJson report = migrate({"email"});
  EXPECT_EQ(report.value("created", -1), 3) << report.dump();
  EXPECT_EQ(report.value("errors", -1), 0) << report.dump();
  const std::vector<OJson> sent = records_posted(service);
  ASSERT_EQ(sent.size(), 3U);
  for (const auto& record : sent) {
    std::set<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"name", "email"})) << record.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RestKeyedCreates, ::testing::Values(Kind::insert, Kind::insert_multiple),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return std::string(info.param == Kind::insert ? "Insert" : "InsertMultiple");
                         });

}  // namespace
}  // namespace vx::test
