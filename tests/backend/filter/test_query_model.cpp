// Stored forms of the five kinds and the base operations every kind shares.
#include <gtest/gtest.h>

#include "support/in_memory_connection.hpp"

#include "backend/core/json.hpp"
#include "filter_test_support.hpp"

namespace vx::filter {
namespace {

using testing::FilterWorld;
using testing::outcome_of;

std::string round_trip(const std::string& stored) {
  return json::dump(Query::from_value(json::parse(stored))->to_value());
}

// Each stored object is written back byte for byte.
TEST(QueryStoredForm, EveryKindReadsAndWritesBackUnchanged) {
  const std::string issues =
      R"([{"severity": "error", "message": "m", "suggestion": null, "key": "k", "location": null, "external": false}])";
  const std::string cases[] = {
      R"({"type_name": "basic", "connection_id": "x", "table_name": "t", "validation_issues": )" + issues +
          R"(, "variables_used": ["a"], "query_dict": {"b": {"value": 1, "assignment": null, "schema_version": 1}, "a": {"value": null, "assignment": "<id>", "schema_version": 1}}})",
      R"({"type_name": "native", "connection_id": null, "table_name": null, "validation_issues": [], "variables_used": [], "query_string": {"value": "SELECT 1", "assignment": null, "schema_version": 1}, "schema_version": 1})",
      R"({"type_name": "list", "connection_id": null, "table_name": "t", "validation_issues": [], "variables_used": [], "field": "f", "expression": {"expression_string": "[1, 2]", "validation_issues": []}, "values": [1, "a", null]})",
      R"({"type_name": "list", "connection_id": null, "table_name": null, "validation_issues": [], "variables_used": [], "field": "f", "expression": null, "values": null})",
      R"({"type_name": "atomic_standard", "connection_id": "x", "table_name": "t", "validation_issues": [], "variables_used": [], "field": "a", "connective": "Greater Than or Equal To", "expression": {"expression_string": "18", "validation_issues": []}, "expression_value": null, "query_string": "[a] >= 18"})",
      R"({"type_name": "combined_standard", "connection_id": "x", "table_name": "t", "validation_issues": [], "variables_used": [], "connective": "OR", "sub_queries": [{"type_name": "atomic_standard", "connection_id": "x", "table_name": "t", "validation_issues": [], "variables_used": [], "field": "a", "connective": "Is Equal To", "expression": null, "expression_value": 5, "query_string": "[a] = 5"}, {"type_name": "combined_standard", "connection_id": "x", "table_name": "t", "validation_issues": [], "variables_used": [], "connective": "NOT", "sub_queries": [{"type_name": "atomic_standard", "connection_id": "x", "table_name": "t", "validation_issues": [], "variables_used": [], "field": "b", "connective": "In", "expression": {"expression_string": "[1]", "validation_issues": []}, "expression_value": null, "query_string": ""}], "query_string": "NOT [b] IN [1]"}], "query_string": "[a] = 5 OR NOT [b] IN [1]"})",
      R"({"type_name": "combined_standard", "connection_id": null, "table_name": null, "validation_issues": [], "variables_used": [], "connective": null, "sub_queries": [], "query_string": ""})",
  };
  for (const auto& stored : cases) EXPECT_EQ(round_trip(stored), stored);
}

TEST(QueryStoredForm, OlderAndOddForms) {
  struct Case {
    std::string stored;
    std::string written;  // "!..." for a refusal
  };
  const Case cases[] = {
      // The oldest native form: plain text, no schema_version.
      {R"({"type_name": "native", "query_string": "SELECT 1"})",
       R"({"type_name": "native", "connection_id": null, "table_name": null, "validation_issues": [], "variables_used": [], "query_string": {"value": "SELECT 1", "assignment": null, "schema_version": 1}, "schema_version": 1})"},
      {R"({"type_name": "native", "query_string": {"value": null, "assignment": "x", "schema_version": 1}})",
       R"({"type_name": "native", "connection_id": null, "table_name": null, "validation_issues": [], "variables_used": [], "query_string": {"value": null, "assignment": "x", "schema_version": 1}, "schema_version": 1})"},
      // A present schema_version leaves the input as it is.
      {R"({"type_name": "native", "query_string": "SELECT 1", "schema_version": 0})", "!"},
      {R"({"type_name": "list", "field": "f", "values": [1, 1.0, true, "1", 2]})",
       R"({"type_name": "list", "connection_id": null, "table_name": null, "validation_issues": [], "variables_used": [], "field": "f", "expression": null, "values": [1, "1", 2]})"},
      {R"({"type_name": "standard", "field": "a"})", "!"},
      {R"({"field": "a", "connective": "Is Null"})", "!"},
      {R"({"type_name": "atomic_standard", "field": "a"})", "!"},
      {R"({"type_name": "atomic_standard", "field": "a", "connective": "IsEqualTo"})", "!"},
      {R"({"type_name": "combined_standard", "sub_queries": [{"type_name": "basic"}]})", "!"},
      {R"({"type_name": "basic", "unknown": 1})",
       R"({"type_name": "basic", "connection_id": null, "table_name": null, "validation_issues": [], "variables_used": [], "query_dict": {}})"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = round_trip(c.stored);
    } catch (const model::ModelValidationError&) {
      got = "!";
    }
    EXPECT_EQ(got, c.written) << c.stored;
  }
}

TEST(QueryStoredForm, TextWrittenLastComesBackAsFallback) {
  const auto q = Query::from_value(json::parse(
      R"({"type_name": "atomic_standard", "field": "a", "connective": "Is Equal To", "query_string": "[a] = 1"})"));
  auto atomic = std::dynamic_pointer_cast<AtomicStandardQuery>(q);
  ASSERT_TRUE(atomic);
  EXPECT_EQ(atomic->user_query_string, std::optional<std::string>("[a] = 1"));
  EXPECT_EQ(atomic->query_string(), "[a] = 1");
  EXPECT_FALSE(atomic->expression);
  const std::string written = json::dump(q->to_value());
  EXPECT_EQ(written.find("user_query_string"), std::string::npos);
  EXPECT_EQ(written.find("step"), std::string::npos);
}

TEST(QueryStoredForm, ValuesBuiltInCodeAreWrittenInTheirJsonForms) {
  auto keyset = AtomicStandardQuery::create(std::nullopt, std::nullopt, "d", Connective::GreaterThan, std::nullopt,
                                            Value(Date{2024, 1, 31}));
  const std::string written = json::dump(keyset->to_value());
  EXPECT_NE(written.find(R"("expression_value": "2024-01-31", "query_string": "")"), std::string::npos) << written;
}

TEST(QueryStoredForm, NewQueriesShareNoContainers) {
  BasicQuery a, b;
  a.query_dict.emplace_back("x", projects::ValueOrFormula::constant(1));
  EXPECT_TRUE(b.query_dict.empty());
  NativeQuery n;
  EXPECT_EQ(n.schema_version, 1);
  EXPECT_TRUE(n.query_string.value == Value(""));
  EXPECT_FALSE(n.query_string.assignment);
}

// --- base operations --------------------------------------------------------

class QueryBase : public FilterWorld {};

TEST_F(QueryBase, CreationChecksTheTable) {
  const std::size_t before = testing::warning_count();
  // Unknown connection: nothing checked, nothing logged.
  auto q = AtomicStandardQuery::create("nope", "people", "a", Connective::IsNull, std::nullopt);
  EXPECT_FALSE(q->connection());
  EXPECT_FALSE(q->table());
  // Loaded tables lacking the table: the connection's error.
  EXPECT_EQ(outcome_of([] { (void)AtomicStandardQuery::create("c1", "ghosts", "a", Connective::IsNull, std::nullopt); }),
            "!Exception: No table with name or id 'ghosts' in connection 'Conn One'.");
  // Found by id as well as by name.
  table->id = "tbl-7";
  EXPECT_EQ(AtomicStandardQuery::create("c1", "tbl-7", "a", Connective::IsNull, std::nullopt)->table(), table);
  EXPECT_TRUE(testing::warnings_since(before).empty());
  // Tables not loaded: one warning naming the connection; the table follows later.
  connection->set_tables(std::nullopt);
  auto pending = AtomicStandardQuery::create("c1", "people", "a", Connective::IsNull, std::nullopt);
  EXPECT_EQ(testing::warnings_since(before),
            std::vector<std::string>{
                "Could not load table for query on connection 'Conn One', as tables have not been loaded."});
  EXPECT_FALSE(pending->table());
  connection->set_tables(adaptors::TableMap{{"people", table}});
  EXPECT_EQ(pending->table(), table);
  // No table name: never checked.
  (void)AtomicStandardQuery::create("c1", "", "a", Connective::IsNull, std::nullopt);
  EXPECT_EQ(testing::warnings_since(before).size(), 1U);
}

class ProjectStep final : public QueryStep {
 public:
  explicit ProjectStep(ConnectionPtr c) : c_(std::move(c)) {}
  ConnectionPtr get_connection(const std::optional<std::string>& id) const override {
    return id == std::optional<std::string>("slot-1") ? c_ : nullptr;
  }

 private:
  ConnectionPtr c_;
};

TEST_F(QueryBase, StepProjectDecidesTheConnection) {
  auto other = vx::test::InMemoryConnection::bare("slot-1", "a1", "Registered Slot");
  adaptors::CONNECTIONS.append(other);
  auto q = AtomicStandardQuery::create("slot-1", std::nullopt, "a", Connective::IsNull, std::nullopt);
  EXPECT_EQ(q->connection(), other);
  ProjectStep step(connection);
  q->set_step(&step);
  EXPECT_EQ(q->connection(), connection);
  q->set_table_name("people");
  EXPECT_EQ(q->table(), table);
}

TEST_F(QueryBase, LoadFromDictDispatchesByClassName) {
  ValueMap basic{{"type", "BasicQuery"}, {"query_dict", Value::map()}};
  EXPECT_EQ(Query::load_from_dict("c1", "people", basic, {})->type_name(), "basic");
  ValueMap list{{"type", ""}, {"type_name", "ListQuery"}, {"field", "id"}, {"expression", "[1]"}};
  EXPECT_EQ(Query::load_from_dict("c1", "people", list, {})->type_name(), "list");
  ValueMap text{{"type", "StandardQuery"}, {"query_string", "[id] = 1"}};
  EXPECT_EQ(Query::load_from_dict("c1", "people", text, {})->repr(), "<AtomicStandardQuery id IsEqualTo 1>");
  ValueMap stored_name{{"type_name", "basic"}, {"query_dict", Value::map()}};
  EXPECT_EQ(outcome_of([&] { (void)Query::load_from_dict("c1", "people", stored_name, {}); }),
            "!ValueError: No query kind named 'basic'.");
  EXPECT_EQ(outcome_of([&] { (void)StandardQuery::load_from_dict("c1", "people", basic, {}); }),
            "!ValueError: No query kind named 'BasicQuery'.");
  EXPECT_EQ(outcome_of([&] { (void)StandardQuery::load_from_dict("c1", "people", ValueMap{}, {}); }),
            "!KeyError: 'type'");
}

TEST_F(QueryBase, FieldValuesAsTextThroughTheirDataType) {
  EXPECT_EQ(Query::encode_field_value(*table, "age", Value(5)), "5");
  EXPECT_EQ(Query::encode_field_value(*table, "extra", Value(5)), "5");
  EXPECT_TRUE(Query::decode_field_value(*table, "age", "42") == Value(42));
  EXPECT_EQ(outcome_of([&] { (void)Query::encode_field_value(*table, "nope", Value(5)); }), "!KeyError: 'nope'");
}

TEST_F(QueryBase, StoredFilterWhoseTableIsGoneStaysLoadable) {
  const std::size_t before = testing::warning_count();
  const auto q = Query::from_value(json::parse(
      R"({"type_name": "atomic_standard", "connection_id": "c1", "table_name": "ghosts", "field": "a", "connective": "Is Null"})"));
  ASSERT_TRUE(q);
  const auto warnings = testing::warnings_since(before);
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_NE(warnings[0].find("'ghosts'"), std::string::npos);
  EXPECT_NE(warnings[0].find("'Conn One'"), std::string::npos);
  // Loaders and code keep refusing it.
  ValueMap obj{{"field", "a"}, {"connective", "IsNull"}};
  EXPECT_EQ(outcome_of([&] { (void)AtomicStandardQuery::load_from_dict("c1", "ghosts", obj, {}, false); }),
            "!Exception: No table with name or id 'ghosts' in connection 'Conn One'.");
}

TEST_F(QueryBase, SetTableNameReachesEveryNode) {
  auto leaf = [] { return AtomicStandardQuery::create(std::nullopt, std::nullopt, "a", Connective::IsNull, std::nullopt); };
  auto inner = CombinedStandardQuery::create(std::nullopt, std::nullopt, LogicalConnective::OR, {leaf(), leaf()});
  auto root = CombinedStandardQuery::create(std::nullopt, std::nullopt, LogicalConnective::AND, {leaf(), inner});
  root->set_table_name("people");
  for (const auto& l : root->leaves()) EXPECT_EQ(l->table_name, std::optional<std::string>("people"));
  EXPECT_EQ(inner->table_name, std::optional<std::string>("people"));
  auto single = leaf();
  single->set_table_name("x");
  EXPECT_EQ(single->table_name, std::optional<std::string>("x"));
}

}  // namespace
}  // namespace vx::filter
