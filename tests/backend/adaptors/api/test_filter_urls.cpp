// The address an Extract request goes to when its query language writes a
// filter into the URL's query: each value arrives as one parameter of
// exactly that value, whatever it holds, while the language's own "&" and
// "=" still part the parameters. The expected targets are what python3's
// urllib.parse.urlencode writes for the same parameters (form encoding,
// as the request writes a URL's query).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/endpoints/registry.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/json.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/filter/filter_test_support.hpp"
#include "backend/filter/language/query_language.hpp"
#include "backend/filter/query.hpp"
#include "backend/logging/csv_logging.hpp"
#include "rest_adaptor_fixture.hpp"
#include "support/fixture_service.hpp"

namespace vx::test {
namespace {

using namespace adaptors::api;
using VF = projects::ValueOrFormula;

// json-server's "field=value" parameters joined by "&", values bare.
filter::QueryLanguage params_language() {
  // String values are written without quotes. Quote characters would otherwise become part of the
  // parameter's value in the URL.
  auto plain = std::make_shared<DataFormatSet>();
  plain->id = "plain";
  plain->string_format = StringFormatOption::Unquoted;
  filter::QueryLanguage language;
  language.name = "Parameters";
  language.data_format_set = plain;
  // Equality is the one connective mapped, which is enough for both tests: the list is also
  // written as equalities.
  language.connectives_map = {{"Is Equal To", "="}};
  // For the field name and the value a&b=c this gives name=a&b=c before encoding. The "=" from the
  // connective has to survive while those inside the value are escaped.
  language.atomic_query_format = VF::constant(Value("<field><connective><value>"));
  language.and_format = VF::constant(Value("<A>&<B>"));
  // Alternatives are joined by "&" just like conjunctions, so a list becomes the same parameter
  // repeated.
  language.or_format = VF::constant(Value("<A>&<B>"));
  filter::ListQueryFormat lists;
  lists.format_type = filter::FormatType::GroupedOrs;
  // The list test passes eleven values, well below this limit.
  lists.grouped_or_max = 50;
  language.list_query_format = lists;
  language.final_format = VF::constant(Value("<query>"));
  // Called last, after all the formats above have been assigned.
  language.post_init();
  return language;
}

class FilterUrls : public RestAdaptorTest {
 protected:
  // The base fixture is set up first. CONNECTIONS is shared beyond this fixture, so it is cleared
  // before the test's own connection goes in and again in TearDown.
  void SetUp() override {
    RestAdaptorTest::SetUp();
    adaptors::CONNECTIONS.clear();
    // The id c1 and the table people are what the queries below refer to.
    auto tables = vx::test::InMemoryConnection::bare("c1", "a1", "Conn One");
    tables->set_tables(adaptors::TableMap{{"people", filter::testing::people_table()}});
    adaptors::CONNECTIONS.append(tables);
    // Every request gets an empty JSON array, which the endpoint's record path "$" reads as no
    // records. Only the address that was requested matters here.
    service.fallback(FixtureHost::primary, [](const FixtureRequest&) { return FixtureAnswer::json("[]"); });
    adaptor = load(R"({"name": "Notes", "id": "notes"})");
    // The root ends in "/api/" and the endpoint's url starts with "notes", which together give the
    // /api/notes of the expected targets.
    connection = std::dynamic_pointer_cast<APIConnection>(adaptor->make_connection(
        json::parse(R"({"id": "n1", "name": "Notes", "connection_details": {"api_root": ")" +
                    service.url(FixtureHost::primary, "/api/") + R"("}})")
            .as_map()));
    // Held for the whole test, so the request runs while the connection is entered.
    entry = std::make_unique<APIConnection::Entry>(*connection);
    // A fixed tag=t& stands before the filter placeholder, so the tests also show that the url's
    // own parameter and its separator stay as written.
    extract = std::dynamic_pointer_cast<ExtractEndpoint>(endpoint_from_json(json::parse(
        R"({"name": "Extract", "identifier": "list", "method": "GET", "url": "notes?tag=t&<extract_query>", )"
        R"("endpoint_info": {}, "inherit_headers": true, "record_list_path": {"value": "$", "assignment": null}})")));
    // The endpoint receives a pointer to the fixture's member, so the language has to stay alive
    // as long as the endpoint uses it.
    extract->query_language = &language;
  }
  void TearDown() override {
    // The entry is released first, while the connection and the registry are still in place; the
    // base fixture is torn down last.
    entry.reset();
    adaptors::CONNECTIONS.clear();
    RestAdaptorTest::TearDown();
  }

  // The target of the one request a read with `query` sends.
  std::string target_of(const filter::QueryPtr& query, const std::vector<projects::VariablePtr>& extra = {}) {
    RequestOptions options;
    options.logger = log.get();
    options.query = query;
    std::vector<projects::VariablePtr> variables{filter::testing::var("table_name", Value("people"))};
    variables.insert(variables.end(), extra.begin(), extra.end());
    options.variables = variables;
    // Requests are counted from here, so earlier entries in the journal do not matter and exactly
    // one new one is expected.
    const std::size_t before = service.journal().size();
    (void)extract->request(*connection, options);
    const auto journal = service.journal();
    EXPECT_EQ(journal.size(), before + 1);
    // The size is tested again because EXPECT_EQ does not stop the function. With a wrong count
    // the empty string is returned, and the caller's comparison fails too instead of back()
    // reading an empty journal.
    return journal.size() == before + 1 ? journal.back().target : std::string();
  }

  // Members are destroyed in reverse order, so service outlives the adaptor, connection and
  // endpoint declared after it.
  FixtureService service;
  filter::QueryLanguage language = params_language();
  std::shared_ptr<APIAdaptor> adaptor;
  std::shared_ptr<APIConnection> connection;
  std::unique_ptr<APIConnection::Entry> entry;
  std::shared_ptr<ExtractEndpoint> extract;
  std::unique_ptr<Logging> log = Logging::holding(LogLevel::DEBUG);
};

struct ValueCase {
  const char* value;
  const char* query;  // urlencode([("tag", "t"), ("name", value)])
};

// Each value holds something with a meaning in URLs or outside ASCII. In f%41 the percent sign
// must become %25, or the receiver would decode %41 to A. A literal "+" becomes %2B because a bare
// "+" stands for a space, as in "u v". Non-ASCII text is escaped byte by byte in UTF-8, so C3 AB
// gives %C3%AB.
const ValueCase kValues[] = {
    {"a+1@example.test", "tag=t&name=a%2B1%40example.test"},
    {"b&c@example.test", "tag=t&name=b%26c%40example.test"},
    {"f%41@example.test", "tag=t&name=f%2541%40example.test"},
    {"g#h@example.test", "tag=t&name=g%23h%40example.test"},
    {"d=e@example.test", "tag=t&name=d%3De%40example.test"},
    {"a&b=c", "tag=t&name=a%26b%3Dc"},
    {"q?r@example.test", "tag=t&name=q%3Fr%40example.test"},
    {"s/t@example.test", "tag=t&name=s%2Ft%40example.test"},
    {"u v@example.test", "tag=t&name=u+v%40example.test"},
    {"zo\xC3\xAB@example.test", "tag=t&name=zo%C3%AB%40example.test"},
    {"\xF0\x9F\x98\x80@example.test", "tag=t&name=%F0%9F%98%80%40example.test"},
};

TEST_F(FilterUrls, AnEqualityArrivesAsOneParameterOfItsValue) {
  for (const auto& c : kValues) {
    SCOPED_TRACE(c.value);
    // The query is built directly from c1, people and name, with no variable involved in the
    // value.
    const auto query = filter::AtomicStandardQuery::create("c1", "people", "name", filter::Connective::IsEqualTo,
                                                           std::nullopt, Value(c.value));
    EXPECT_EQ(target_of(query), std::string("/api/notes?") + c.query);
  }
}

TEST_F(FilterUrls, AListOfValuesArrivesAsOneParameterPerValue) {
  std::vector<Value> values;
  std::string expected = "/api/notes?tag=t";
  for (const auto& c : kValues) {
    values.emplace_back(c.value);
    // Cuts the leading "tag=t" and keeps the rest from its "&", so the expected target grows by
    // "&name=..." for each value and has tag=t just once.
    expected += std::string(c.query).substr(std::string("tag=t").size());
  }
  // The list is not part of the query itself: the expression names the variable names, which is
  // passed alongside on the next line.
  const auto query = filter::ListQuery::create("c1", "people", "name", filter::QueryExpression("names"));
  EXPECT_EQ(target_of(query, {filter::testing::var("names", Value::list(std::move(values)))}), expected);
}

}  // namespace
}  // namespace vx::test
