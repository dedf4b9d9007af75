// JSON numbers of a REST reply keep the digits the body writes when they
// become Numeric values: an amount of sixteen or more significant digits,
// a thirty-digit decimal, exponents, trailing zeros, negative zero and
// integers beyond 64 bits, read through an Extract endpoint and through an
// extract script, over query-data against the fixture service. A field of
// the Other type takes the number as parsed, a double where the text has a
// fraction or an exponent, as before.
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "api/services/adaptors.hpp"
#include "backend/adaptors/registries.hpp"
#include "connections_fixture.hpp"
#include "settings/settings.hpp"
#include "support/fixture_service.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorId = "digits-" + kSuffix;

// The number as the body writes it; str(decimal.Decimal(text)), the
// Numeric field's value; json.dumps(json.loads(text)), the Other field's
// (python3 3.11).
struct Digits {
  std::string body;
  std::string numeric;
  std::string other;
};
const std::vector<Digits> kNumbers = {
    {"99999999999999.99", "99999999999999.99", "99999999999999.98"},
    {"-99999999999999.99", "-99999999999999.99", "-99999999999999.98"},
    {"12345678901234.567", "12345678901234.567", "12345678901234.566"},
    {"123456789012345678901234567890.5", "123456789012345678901234567890.5", "1.2345678901234568e+29"},
    {"1.5e-7", "1.5E-7", "1.5e-07"},
    {"1E+21", "1E+21", "1e+21"},
    {"1.50", "1.50", "1.5"},
    {"-0", "-0", "0"},
    {"-0.0", "-0.0", "-0.0"},
    {"123456789012345678901234567890", "123456789012345678901234567890", "123456789012345678901234567890"},
    {"-9223372036854775809", "-9223372036854775809", "-9223372036854775809"},
};

std::string endpoint_table(const std::string& name, const std::string& extract) {
  return R"({"type": "APITable", "name": ")" + name + R"(", "primary_key_field_name": "id", )"
         R"("fields": {"id": {"name": "id", "type_name": "Integer"}, "amount": {"name": "amount", "type_name": "Numeric"}, )"
         R"("raw": {"name": "raw", "type_name": "Other"}}, )"
         R"("specific_action_set": {"adaptor_id": ")" + kAdaptorId + R"(", "extract": )" + extract + "}}";
}

class RestNumberDigits : public ConnectionsApi {
 protected:
  void SetUp() override {
    ConnectionsApi::SetUp();
    adaptor_dir = settings().ADAPTORS / ("Digits " + kSuffix);
    fs::create_directories(adaptor_dir);
    write_file(adaptor_dir / ("Digits " + kSuffix + ".json"),
               R"({"type_name": "API Adaptor", "name": "Digits )" + kSuffix + R"(", "id": ")" + kAdaptorId +
                   R"(", "auth_schemes": [{"type_name": "None", "id": "none"}], "endpoints": [)"
                   R"({"name": "Extract", "id": "list", "identifier": "list", "method": "GET", "url": "amounts", )"
                   R"("endpoint_info": {"params": [], "data": [], "headers": [], "custom_data": null}, "inherit_headers": true, )"
                   R"("record_list_path": {"value": "$", "assignment": null}}], )"
                   R"("tables": {"listed": )" +
                   endpoint_table("listed", R"({"action_type": "endpoint", "endpoint_id": "list"})") +
                   R"(, "scripted": )" +
                   endpoint_table("scripted", R"({"action_type": "script", "script_file": "amounts.py"})") + "}}");
    write_file(adaptor_dir / "amounts.py", R"PY(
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
    (void)api::AdaptorService::all(true);
    std::string body = "[";
    for (std::size_t i = 0; i < kNumbers.size(); ++i) {
      if (i > 0) body += ", ";
      body += R"({"id": )" + std::to_string(i + 1) + R"(, "amount": )" + kNumbers[i].body + R"(, "raw": )" +
              kNumbers[i].body + "}";
    }
    body += "]";
    service.route(FixtureHost::primary, "GET", "/api/amounts", {FixtureAnswer::json(body)});
    Answer saved = post("/api/connections/save",
                        Json{{"type", "APIConnection"},
                             {"adaptor_id", kAdaptorId},
                             {"name", "Digits API " + kSuffix},
                             {"auth_scheme_id", "none"},
                             {"connection_details", {{"api_root", service.url(FixtureHost::primary, "/api/")}}}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    id = saved.json()["id"].get<std::string>();
  }
  void TearDown() override {
    if (!id.empty()) (void)del("/api/connections/" + id + "/delete");
    fs::remove_all(adaptor_dir);
    ConnectionsApi::TearDown();
  }

  FixtureService service;
  fs::path adaptor_dir;
  std::string id;
};

// The texts of one member in the records of an answer, in order, as the
// answer writes them (a number's own digits, not a double's).
std::vector<std::string> member_texts(const std::string& body, const std::string& member) {
  std::vector<std::string> out;
  const std::regex pattern("\"" + member + "\": ([^,}]+)");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), pattern); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

TEST_F(RestNumberDigits, JsonNumbersKeepTheirDigitsInNumericFields) {
  std::vector<std::string> numeric;
  std::vector<std::string> other;
  for (const Digits& d : kNumbers) {
    numeric.push_back(d.numeric);
    other.push_back(d.other);
  }
  for (const char* table : {"listed", "scripted"}) {
    SCOPED_TRACE(table);
    Answer a = post("/api/connections/" + id + "/query-data", Json{{"table_name", table}, {"limit", 50}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(member_texts(a.body, "amount"), numeric) << a.body;
    EXPECT_EQ(member_texts(a.body, "raw"), other) << a.body;
  }
}

}  // namespace
}  // namespace vx::test
