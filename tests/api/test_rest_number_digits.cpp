// JSON numbers of a REST reply keep the digits the body writes when they
// become Numeric values, wherever the reply is read: through an Extract
// endpoint and through an extract script that returns the parsed body,
// each in the explorer's query-data and in a Migrate Records run into a
// SQLite file, against the fixture service (json-server re-writes numbers
// through a double, so it cannot serve these). A field of the Other type
// takes the number as parsed: the nearest double where the text has a
// fraction or an exponent, as before.
#include <unistd.h>

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Digits " + kSuffix;
const std::string kAdaptorId = "digits-" + kSuffix;

// The number as the body writes it, and from python3 (3.11):
// str(decimal.Decimal(text)), the Numeric field's value;
// the same through a script, which reads the body with Python's json
// module: the same, but for -0, which that module makes the integer 0
// before the script or any field sees it;
// json.dumps(json.loads(text)), the Other field's value in an answer;
// repr(float(text)), that value in a REAL column.
struct Digits {
  std::string body;
  std::string numeric;
  std::string scripted;
  std::string other;
  std::string real;
};
const std::vector<Digits> kNumbers = {
    // sixteen and seventeen significant digits
    {"99999999999999.99", "99999999999999.99", "99999999999999.99", "99999999999999.98", "99999999999999.98"},
    {"12345678901234.567", "12345678901234.567", "12345678901234.567", "12345678901234.566", "12345678901234.566"},
    // thirty digits and more
    {"123456789012345678901234567890.5", "123456789012345678901234567890.5", "123456789012345678901234567890.5",
     "1.2345678901234568e+29", "1.2345678901234568e+29"},
    // negative
    {"-99999999999999.99", "-99999999999999.99", "-99999999999999.99", "-99999999999999.98", "-99999999999999.98"},
    {"-0", "-0", "0", "0", "-0.0"},
    {"-0.0", "-0.0", "-0.0", "-0.0", "-0.0"},
    // exponent forms
    {"1.5e-7", "1.5E-7", "1.5E-7", "1.5e-07", "1.5e-07"},
    {"1.00000000000000000001E+21", "1.00000000000000000001E+21", "1.00000000000000000001E+21", "1e+21", "1e+21"},
    // trailing zeros
    {"1.50", "1.50", "1.50", "1.5", "1.5"},
    // integers beyond 2**53 and beyond 64 bits
    {"9007199254740993", "9007199254740993", "9007199254740993", "9007199254740993", "9007199254740992.0"},
    {"123456789012345678901234567890", "123456789012345678901234567890", "123456789012345678901234567890",
     "123456789012345678901234567890", "1.2345678901234568e+29"},
    {"-9223372036854775809", "-9223372036854775809", "-9223372036854775809", "-9223372036854775809",
     "-9.223372036854776e+18"},
};

OJson digits_table(const std::string& name, const OJson& extract) {
  return api_table(kAdaptorId, name,
                   {{"id", field("id", "Integer")}, {"amount", field("amount", "Numeric")}, {"raw", field("raw", "Other")}},
                   {{"extract", extract}});
}

// Where a reply is read: by the endpoint or by the script, in the
// explorer or in a run.
struct Place {
  const char* name;
  bool scripted;
  bool run;
};
void PrintTo(const Place& place, std::ostream* out) { *out << place.name; }
const Place kPlaces[] = {
    {"EndpointQueryData", false, false},
    {"ScriptQueryData", true, false},
    {"EndpointRun", false, true},
    {"ScriptRun", true, true},
};

// The texts of one member in the records of an answer, in order, as the
// answer writes them (a Decimal goes out as a JSON text, a float or an
// integer as a JSON number: its own digits either way).
std::vector<std::string> member_texts(const std::string& body, const std::string& member) {
  std::vector<std::string> out;
  const std::regex pattern("\"" + member + "\":\\s*(\"?)([^,\"}]+)\\1");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), pattern); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[2].str());
  }
  return out;
}

class RestNumberDigits : public JsonApiServer, public ::testing::WithParamInterface<Place> {
 protected:
  void SetUp() override {
    OJson listed = endpoint("Extract", "list", "GET", "amounts");
    listed["record_list_path"] = constant("$");
    OJson adaptor = api_adaptor(kAdaptorName, kAdaptorId,
                                {{"auth_schemes", OJson::array({{{"type_name", "None"}, {"id", "none"}}})},
                                 {"endpoints", OJson::array({endpoint("Test", "ping", "GET", "amounts"), listed})},
                                 {"tables", {{"listed", digits_table("listed", endpoint_action("list"))},
                                             {"scripted", digits_table("scripted", {{"action_type", "script"},
                                                                                    {"script_file", "amounts.py"}})}}}});
    write_adaptor_file(server.data_root(), adaptor);
    spit(adaptor_folder(server.data_root(), kAdaptorName) / "amounts.py", R"PY(
async def execute(context):
    response = await context.connection.request("GET", "amounts")
    records = []
    for item in response.json():
        record = Record(table=context.table, data={})
        for name in ("id", "amount", "raw"):
            record.data[name] = item[name]
        records.append(record)
    return records
)PY");
    std::string body = "[";
    for (std::size_t i = 0; i < kNumbers.size(); ++i) {
      if (i > 0) body += ", ";
      body += R"({"id": )" + std::to_string(i + 1) + R"(, "amount": )" + kNumbers[i].body + R"(, "raw": )" +
              kNumbers[i].body + "}";
    }
    body += "]";
    service.route(FixtureHost::primary, "GET", "/api/amounts", {FixtureAnswer::json(body)});
    start();
    const HttpAnswer listed_adaptors = get("/api/adaptors/");
    ASSERT_NE(listed_adaptors.text.find(kAdaptorId), std::string::npos) << listed_adaptors.text;
    OJson connection =
        rest_connection_body(kAdaptorId, "Digits API", {{"api_root", service.url(FixtureHost::primary, "/api/")}});
    connection["auth_scheme_id"] = "none";
    const HttpAnswer saved = post_json("/api/connections/save", connection);
    ASSERT_EQ(saved.status, 200) << saved.text;
    rest_id = saved.json()["id"].get<std::string>();
  }

  // The table run into a SQLite file: each row's amount as the TEXT
  // column holds it and its raw number as the REAL column holds it.
  void run_into_sqlite(const std::string& table, std::vector<std::string>& amounts, std::vector<double>& reals) {
    const fs::path file = server.home() / "amounts.db";
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
      const int made = sqlite3_exec(db, "CREATE TABLE amounts (id INTEGER PRIMARY KEY, amount TEXT, raw REAL)",
                                    nullptr, nullptr, nullptr);
      sqlite3_close(db);
      ASSERT_EQ(made, SQLITE_OK);
    }
    const HttpAnswer lite = post_json("/api/connections/save", {{"type", "DatabaseConnection"},
                                                                {"adaptor_id", "database"},
                                                                {"name", "Lite"},
                                                                {"db_type", "SQLITE"},
                                                                {"connection_details", {{"file_path", file.string()}}}});
    ASSERT_EQ(lite.status, 200) << lite.text;
    OJson project = new_project("Digits " + table);
    project["connection_dict"] = {{"Digits", {{"id", "src"}, {"connection_id", rest_id}}},
                                  {"Lite", {{"id", "dst"}, {"connection_id", lite.json()["id"]}}}};
    project["procedures"] = main_procedure(OJson::array({migrate_records(
        table, "amounts",
        {{"id", simple_mapping("id")}, {"amount", simple_mapping("amount")}, {"raw", simple_mapping("raw")}})}));
    const fs::path run = save_and_start(project);
    ASSERT_FALSE(run.empty());
    ASSERT_EQ(final_status(run), "COMPLETED") << load(run).text << "\n" << slurp(run / "execution.log");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT amount, raw FROM amounts ORDER BY id", -1, &stmt, nullptr), SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      amounts.emplace_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
      reals.push_back(sqlite3_column_double(stmt, 1));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }

  FixtureService service;
  std::string rest_id;
};

TEST_P(RestNumberDigits, JsonNumbersKeepTheirDigitsInNumericFields) {
  const Place& place = GetParam();
  const std::string table = place.scripted ? "scripted" : "listed";
  std::vector<std::string> amounts;
  std::vector<std::string> others;
  std::vector<double> reals;
  if (place.run) {
    run_into_sqlite(table, amounts, reals);
    if (HasFatalFailure()) return;
  } else {
    const HttpAnswer page =
        post_json("/api/connections/" + rest_id + "/query-data", {{"table_name", table}, {"limit", 50}});
    ASSERT_EQ(page.status, 200) << page.text;
    amounts = member_texts(page.text, "amount");
    others = member_texts(page.text, "raw");
    ASSERT_EQ(amounts.size(), kNumbers.size()) << page.text;
    ASSERT_EQ(others.size(), kNumbers.size()) << page.text;
  }
  ASSERT_EQ(amounts.size(), kNumbers.size());
  for (std::size_t i = 0; i < kNumbers.size(); ++i) {
    const Digits& d = kNumbers[i];
    SCOPED_TRACE(d.body);
    EXPECT_EQ(amounts[i], place.scripted ? d.scripted : d.numeric);
    if (place.run) {
      // The REAL column holds the nearest double: python3's repr of it
      // reads back as that double exactly.
      EXPECT_EQ(reals[i], std::strtod(d.real.c_str(), nullptr)) << d.real;
    } else {
      EXPECT_EQ(others[i], d.other);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Places, RestNumberDigits, ::testing::ValuesIn(kPlaces),
                         [](const ::testing::TestParamInfo<Place>& info) { return std::string(info.param.name); });

// The same digits wherever the rows lie in the reply and however they are
// read: fields gathered from objects inside the row (`field_dict_paths`),
// rows found by a path that walks the reply rather than one array of it,
// one object as the one row, rows whose attachments are bound, and a row
// read alone by the table's single-record endpoint (the list then names
// its id only), each also in pages by offsets. Each number is a reply of
// its own with one row, read by the explorer.
struct Shape {
  const char* name;
  std::string record_list_path;
  OJson extra;  // members of the endpoint beyond the list path
  std::string (*reply)(const std::string& number);
  bool single = false;  // `reply` answers the single-record endpoint, at "record"
  bool paged = false;   // the list is read in pages by offsets, its total in a header
};
void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }
const Shape kShapes[] = {
    {"FieldDictPaths", "$.rows", {{"field_dict_paths", OJson::array({"meta", "price"})}},
     [](const std::string& n) { return R"({"rows": [{"meta": {"id": 1}, "price": {"amount": )" + n + "}}]}"; }},
    {"DeepListPath", "$..items[*]", OJson::object(),
     [](const std::string& n) { return R"({"groups": [{"items": [{"id": 1, "amount": )" + n + "}]}]}"; }},
    {"MembersPath", "$.data.*", OJson::object(),
     [](const std::string& n) { return R"({"data": {"first": {"id": 1, "amount": )" + n + "}}}"; }},
    {"OneObject", "$.record", OJson::object(),
     [](const std::string& n) { return R"({"record": {"id": 1, "amount": )" + n + "}}"; }},
    {"Attachments", "$.rows",
     {{"attachment_list_path", constant("files")}, {"attachment_file_name_path", constant("name")}},
     [](const std::string& n) {
       return R"({"rows": [{"id": 1, "amount": )" + n + R"(, "files": [{"name": "a.txt"}]}]})";
     }},
    {"SingleRecord", "$", OJson::object(),
     [](const std::string& n) { return R"({"record": {"id": 1, "amount": )" + n + "}}"; }, true},
    {"SingleRecordDictPaths", "$", {{"field_dict_paths", OJson::array({"meta", "price"})}},
     [](const std::string& n) { return R"({"record": {"meta": {"id": 1}, "price": {"amount": )" + n + "}}}"; },
     true},
    {"PagedOffsets", "$[*]", OJson::object(),
     [](const std::string& n) { return R"([{"id": 1, "amount": )" + n + "}]"; }, false, true},
    {"PagedFieldDictPaths", "$.rows", {{"field_dict_paths", OJson::array({"meta", "price"})}},
     [](const std::string& n) { return R"({"rows": [{"meta": {"id": 1}, "price": {"amount": )" + n + "}}]}"; },
     false, true},
};

// The number as the body writes it and str(decimal.Decimal(text)) from
// python3 (3.11).
const std::vector<std::pair<std::string, std::string>> kShapeNumbers = {
    {"99999999999999.99", "99999999999999.99"},
    {"123456789012345678901234567890.5", "123456789012345678901234567890.5"},
    {"1E+30", "1E+30"},
    {"-0.000000000000000000001", "-1E-21"},
    {"12345678901234567890123", "12345678901234567890123"},
    {"1.50", "1.50"},
    {"-0.0", "-0.0"},
};

class RestNumberShapes : public JsonApiServer, public ::testing::WithParamInterface<Shape> {
 protected:
  void SetUp() override {
    const Shape& shape = GetParam();
    OJson endpoints = OJson::array({endpoint("Test", "ping", "GET", "n0")});
    OJson tables = OJson::object();
    for (std::size_t i = 0; i < kShapeNumbers.size(); ++i) {
      const std::string id = "n" + std::to_string(i);
      OJson listed = endpoint("Extract", id, "GET", id);
      listed["record_list_path"] = constant(shape.record_list_path);
      OJson actions = {{"extract", endpoint_action(id)}};
      const std::string reply = shape.reply(kShapeNumbers[i].first);
      FixtureAnswer answer = FixtureAnswer::json(reply);
      if (shape.paged) {
        listed["pagination_id"] = "offsets";
        answer.headers = {{"X-Total-Count", "1"}};
      }
      if (shape.single) {
        OJson single = endpoint("Extract Single", "one" + id, "GET", "one" + id);
        single["record_path"] = "record";
        single.update(shape.extra);
        endpoints.push_back(single);
        actions["extract_single"] = endpoint_action("one" + id);
        service.route(FixtureHost::primary, "GET", "/api/" + id, {FixtureAnswer::json(R"([{"id": 1}])")});
        service.route(FixtureHost::primary, "GET", "/api/one" + id, {FixtureAnswer::json(reply)});
      } else {
        listed.update(shape.extra);
        service.route(FixtureHost::primary, "GET", "/api/" + id, {answer});
      }
      endpoints.push_back(listed);
      tables[id] = api_table(kAdaptorId, id, {{"id", field("id", "Integer")}, {"amount", field("amount", "Numeric")}},
                             actions);
    }
    OJson adaptor = api_adaptor(kAdaptorName, kAdaptorId,
                                {{"auth_schemes", OJson::array({{{"type_name", "None"}, {"id", "none"}}})},
                                 {"pagination_schemes", OJson::array({offsets_pagination()})},
                                 {"endpoints", endpoints},
                                 {"tables", tables}});
    write_adaptor_file(server.data_root(), adaptor);
    start();
    OJson connection =
        rest_connection_body(kAdaptorId, "Digits API", {{"api_root", service.url(FixtureHost::primary, "/api/")}});
    connection["auth_scheme_id"] = "none";
    const HttpAnswer saved = post_json("/api/connections/save", connection);
    ASSERT_EQ(saved.status, 200) << saved.text;
    rest_id = saved.json()["id"].get<std::string>();
  }

  FixtureService service;
  std::string rest_id;
};

TEST_P(RestNumberShapes, JsonNumbersKeepTheirDigitsInNumericFields) {
  for (std::size_t i = 0; i < kShapeNumbers.size(); ++i) {
    SCOPED_TRACE(kShapeNumbers[i].first);
    const HttpAnswer page = post_json("/api/connections/" + rest_id + "/query-data",
                                      {{"table_name", "n" + std::to_string(i)}, {"limit", 50}});
    ASSERT_EQ(page.status, 200) << page.text;
    EXPECT_EQ(member_texts(page.text, "amount"), std::vector<std::string>{kShapeNumbers[i].second}) << page.text;
    EXPECT_EQ(member_texts(page.text, "id"), std::vector<std::string>{"1"}) << page.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, RestNumberShapes, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vx::test
