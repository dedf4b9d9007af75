// Query languages as adaptor files hold them: read, derived flags,
// capabilities, written back unchanged; and the query parameters a language
// offers on a table.
#include <gtest/gtest.h>

#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/data_model/field_types.hpp"
#include "backend/data_model/table.hpp"
#include "backend/filter/language/query_language.hpp"
#include "backend/formula/calls.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "language_test_support.hpp"

namespace vx::filter {
namespace {

using testing::golden_language_text;
Value golden() { return testing::golden_language(); }

QueryLanguage with_formats(const projects::ValueOrFormula& and_format, const projects::ValueOrFormula& or_format) {
  Value v = golden();
  v.as_map().set(Value("and_format"), and_format.to_json());
  v.as_map().set(Value("or_format"), or_format.to_json());
  return QueryLanguage::from_json(v);
}

class QueryLanguageModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    formula::install_formula_expressions();
    formula::install_formula_functions();
  }
};

TEST_F(QueryLanguageModel, GoldenLanguagesReadAndWriteBackByteForByte) {
  struct Case {
    const char* file;
    bool and_brackets;
    bool or_brackets;
    bool custom_build;
  };
  // The OR formula of the first gives "()" for no sub-queries.
  for (const Case& c : {Case{"golden_language.json", true, true, false},
                        Case{"golden_custom_language.json", false, false, true}}) {
    SCOPED_TRACE(c.file);
    const std::string text = golden_language_text(c.file);
    const QueryLanguage language = model::from_json<QueryLanguage>(text);
    EXPECT_EQ(language.and_format_has_brackets, c.and_brackets);
    EXPECT_EQ(language.or_format_has_brackets, c.or_brackets);
    EXPECT_EQ(language.custom_query_build_text() != nullptr, c.custom_build);
    json::WriteOptions options;
    options.indent = 4;
    EXPECT_EQ(model::to_json(language, options) + "\n", text);
  }
}

TEST_F(QueryLanguageModel, QueryInstanceCarriesFullVariables) {
  projects::VariableInit init;
  init.name = "age";
  init.data_type = projects::variable_type("integer");
  init.value = Value(4);
  const QueryInstance instance{"age eq 4", {projects::Variable::make(std::move(init))}};
  const Value written = model::to_value(instance);
  const auto back = model::from_value<QueryInstance>(written);
  ASSERT_EQ(back.context.size(), 1u);
  EXPECT_EQ(back.context.front()->name, "age");
  EXPECT_EQ(back.context.front()->value, Value(4));
  EXPECT_EQ(back.context.front()->data_type->name(), "integer");
  std::vector<std::string> keys;
  for (const auto& [k, v] : written.as_map()) keys.push_back(k.as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"query_string", "context", "schema_version"}));
}

TEST_F(QueryLanguageModel, DerivedKeysAreRecomputedAndNeverWritten) {
  Value v = golden();
  v.as_map().set(Value("capabilities"), json::parse(R"j({"supports_and": false, "supports_or": false,
      "supports_not": false, "supports_in": false, "schema_version": 9})j"));
  v.as_map().set(Value("and_format_has_brackets"), Value(false));
  v.as_map().set(Value("or_format_has_brackets"), Value(false));
  const QueryLanguage language = QueryLanguage::from_json(v);
  EXPECT_TRUE(language.and_format_has_brackets);
  EXPECT_TRUE(language.capabilities().supports_in);
  EXPECT_EQ(language.data_format_set, nullptr);
  EXPECT_EQ(language.data_format_set_id, "f0e1d2c3b4a5");
  const Value written = language.to_json();
  EXPECT_EQ(written.as_map().find(std::string_view("data_format_set")), nullptr);
  EXPECT_EQ(written.as_map().find(std::string_view("and_format_has_brackets")), nullptr);
  EXPECT_EQ(written.as_map().entries().back().first, Value("capabilities"));
  EXPECT_EQ(json::dump(written.as_map().entries().back().second),
            R"({"supports_and": true, "supports_or": true, "supports_not": true, "supports_in": true, "schema_version": 1})");
}

TEST_F(QueryLanguageModel, AttachedDataFormatSetIdWinsAtConstruction) {
  // A set given with the language replaces the stored id, and is not written.
  Value with_set = golden();
  with_set.as_map().set(Value("data_format_set"),
                        json::parse(R"j({"id": "given", "name": "Given", "null_format": "Empty string",
                                         "boolean_format": "Lowercase string (true/false)", "string_format": "Unquoted",
                                         "numeric_format": "Literal numeric value", "schema_version": 1})j"));
  const QueryLanguage given = QueryLanguage::from_json(with_set);
  ASSERT_NE(given.data_format_set, nullptr);
  EXPECT_EQ(given.data_format_set_id, "given");
  EXPECT_EQ(given.to_json().as_map().find(std::string_view("data_format_set")), nullptr);

  QueryLanguage language = QueryLanguage::from_json(golden());
  EXPECT_EQ(language.data_format_set_id, "f0e1d2c3b4a5");
  auto set = std::make_shared<DataFormatSet>();
  set->id = "attached";
  set->name = "Attached";
  language.data_format_set = set;  // as the adaptor attaches it: the id stays
  EXPECT_EQ(language.data_format_set_id, "f0e1d2c3b4a5");
  language.post_init();  // a language built with a set: the set's id wins
  EXPECT_EQ(language.data_format_set_id, "attached");
}

TEST_F(QueryLanguageModel, LanguagesWithoutIdGetDistinctIds) {
  Value v = golden();
  v.as_map().erase(Value("id"));
  const auto a = QueryLanguage::from_json(v);
  const auto b = QueryLanguage::from_json(v);
  EXPECT_EQ(a.id.size(), 12u);
  EXPECT_NE(a.id, b.id);
}

TEST_F(QueryLanguageModel, InvalidLanguagesAreRefusedWithTheOffendingKey) {
  struct Case {
    const char* what;
    const char* key;
    Value replacement;
    const char* expected_loc;
  };
  const Case cases[] = {
      {"unknown connective label", "connectives_map", json::parse(R"j({"Equals": "="})j"), "connectives_map"},
      {"list_max below one", "list_query_format",
       json::parse(R"j({"format_type": "In List", "separator": ",", "prefix": "(", "suffix": ")", "list_max": 0,
                       "grouped_or_max": 1})j"),
       "list_query_format.list_max"},
      {"unknown format type", "list_query_format",
       json::parse(R"j({"format_type": "Bracketed", "separator": ",", "prefix": "(", "suffix": ")", "list_max": 1,
                       "grouped_or_max": 1})j"),
       "list_query_format.format_type"},
      {"list format without separator", "list_query_format",
       json::parse(R"j({"format_type": null, "prefix": "(", "suffix": ")", "list_max": 1, "grouped_or_max": 1})j"),
       "list_query_format.separator"},
      {"missing list format key", "list_query_format", Value(), "list_query_format"},
      {"missing name", "name", Value(), "name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Value v = golden();
    if (std::string_view(c.what).starts_with("missing")) {
      v.as_map().erase(Value(c.key));
    } else {
      v.as_map().set(Value(c.key), c.replacement);
    }
    try {
      (void)QueryLanguage::from_json(v);
      ADD_FAILURE() << "accepted";
    } catch (const model::ModelValidationError& e) {
      ASSERT_FALSE(e.issues().empty());
      EXPECT_EQ(e.issues().front().loc_text(), c.expected_loc);
    }
  }
  // A null list format is a language without lists.
  Value v = golden();
  v.as_map().set(Value("list_query_format"), Value());
  EXPECT_FALSE(QueryLanguage::from_json(v).capabilities().supports_in);
}

TEST_F(QueryLanguageModel, OuterBracketTest) {
  using VF = projects::ValueOrFormula;
  struct Case {
    VF format;
    bool expected;
  };
  const Case cases[] = {
      {VF::constant(Value("(<A> AND <B>)")), true},
      {VF::constant(Value("<A> AND <B>")), false},
      {VF::constant(Value("(<A>) AND (<B>)")), false},
      {VF::constant(Value("((<A>) AND (<B>))")), true},
      {VF::constant(Value("((<A> AND <B>)")), false},
      {VF::constant(Value("(<A>)) AND (<B>)")), false},
      {VF::constant(Value("(x = ')')")), false},  // brackets inside quotes count
      {VF::constant(Value("")), false},
      {VF::formula("'(' + ' AND '.join(sub_queries) + ')'"), true},
      {VF::formula("'(' + A + ' AND ' + B + ')'"), true},
      {VF::formula("sub_queries[0]"), false},  // fails on the sample inputs
      {VF::formula("undefined_name + '('"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format.to_string());
    EXPECT_EQ(QueryLanguage::format_has_outer_brackets(c.format), c.expected);
  }
}

TEST_F(QueryLanguageModel, AndOrFormatsMustGiveText) {
  using VF = projects::ValueOrFormula;
  struct Case {
    VF format;
    const char* message;
  };
  const Case cases[] = {
      {VF::constant(Value()),
       "Value or formula ValueOrFormula(value=None) must evaluate to a string. Got NoneType instead."},
      {VF::constant(Value(3)), "Value or formula ValueOrFormula(value=3) must evaluate to a string. Got int instead."},
      {VF::formula("1 + 1"),
       "Value or formula ValueOrFormula(assignment='1 + 1') must evaluate to a string. Got int instead."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      (void)with_formats(VF::constant(Value("(<A> and <B>)")), c.format);
      ADD_FAILURE() << "accepted";
    } catch (const model::ModelValidationError& e) {
      EXPECT_EQ(e.issues().front().msg, std::string("Value error, ") + c.message);
    }
  }
  // An empty text constant loads: no OR, no brackets.
  const auto language = with_formats(VF::constant(Value("")), VF::constant(Value("")));
  EXPECT_FALSE(language.capabilities().supports_and);
  EXPECT_FALSE(language.capabilities().supports_or);
  EXPECT_FALSE(language.supports_or_format());
  EXPECT_FALSE(language.and_format_has_brackets);
}

TEST_F(QueryLanguageModel, CapabilitiesFollowTheFormats) {
  Value v = golden();
  v.as_map().set(Value("not_format"), projects::ValueOrFormula::constant(Value(0)).to_json());
  v.as_map().set(Value("list_query_format"),
                 json::parse(R"j({"format_type": "Grouped ORs", "separator": "", "prefix": "", "suffix": "",
                                 "list_max": 1, "grouped_or_max": 5})j"));
  auto language = QueryLanguage::from_json(v);
  EXPECT_FALSE(language.capabilities().supports_not);
  EXPECT_FALSE(language.capabilities().supports_in);  // grouped ORs write lists, but not as IN
  EXPECT_TRUE(language.supports_list_format());
  language.list_query_format->format_type.reset();
  EXPECT_FALSE(language.supports_list_format());
}

Table parameter_table(std::initializer_list<const char*> names) {
  Table t("Orders");
  for (const char* n : names) {
    auto f = FieldTypes::kind(FieldKindId::Integer).make();
    f->name = n;
    t.fields.set(n, std::move(f));
  }
  return t;
}

TEST_F(QueryLanguageModel, QueryParametersGenerate) {
  const Table table = parameter_table({"status", "Amount", "id"});
  struct Case {
    const char* what;
    const char* parameters;
    const char* expected;
  };
  const Case cases[] = {
      {"defaults: the fields, sorted", "{}",
       R"([{"type": "field", "name": "Amount", "required": false, "type_name": "Integer"}, )"
       R"({"type": "field", "name": "id", "required": false, "type_name": "Integer"}, )"
       R"({"type": "field", "name": "status", "required": false, "type_name": "Integer"}])"},
      {"no fields, no custom parameters", R"({"include_table_fields": false, "send_in_request_params": true})", "[]"},
      {"custom before a field of the same name; upper case first",
       R"({"custom_parameters": [{"name": "status", "data_type": "text", "required": true},
                                 {"name": "amount", "data_type": "number", "required": false}]})",
       R"([{"type": "field", "name": "Amount", "required": false, "type_name": "Integer"}, )"
       R"({"type": "custom", "name": "amount", "required": false, "type_name": "number"}, )"
       R"({"type": "field", "name": "id", "required": false, "type_name": "Integer"}, )"
       R"({"type": "custom", "name": "status", "required": true, "type_name": "text"}, )"
       R"({"type": "field", "name": "status", "required": false, "type_name": "Integer"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parameters = model::from_json<QueryParameters>(c.parameters);
    EXPECT_EQ(json::dump(Value::list(parameters.generate(table))), c.expected);
  }
}

}  // namespace
}  // namespace vx::filter
