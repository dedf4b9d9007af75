/*
 * Checks variables against the data types that variable_type() finds by name: decoding at
 * construction, refusal of bad input by set() and reset(), and the JSON form. Variables are built
 * through make() or Variable::from_json, and the tests then read the decoded value, its kind or
 * its text.
 */
#include <gtest/gtest.h>

#include "backend/core/json.hpp"
#include "backend/projects/variables.hpp"

namespace vx::projects {
namespace {

VariablePtr make(const char* type, Value value, Value default_value = Value()) {
  VariableInit init;
  init.name = "V";
  init.data_type = variable_type(type);
  init.value = std::move(value);
  init.default_value = std::move(default_value);
  return Variable::make(std::move(init));
}

// Variables over the system's own data types.
TEST(VariableTypes, DecodeThroughTheSystemTypes) {
  struct Case {
    const char* type;
    Value value;
    Value default_value;
    Value expected;
    const char* text;
  };
  // A given value wins over the default even when it cannot be decoded: "abc" with the default "5"
  // ends as none, not 5. The first row has no value, so it takes the default.
  const Case cases[] = {
      {"integer", Value(), Value("5"), Value(5), "5"},
      {"integer", Value("abc"), Value(), Value(), ""},
      {"integer", Value("abc"), Value("5"), Value(), ""},
      {"integer", Value(""), Value(), Value(), ""},
      {"string", Value(""), Value(), Value(""), ""},
      {"boolean", Value("true"), Value(), Value(true), "True"},
      {"date", Value("2024-03-01"), Value(), Value(Date{2024, 3, 1}), "2024-03-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + json::dump(c.value));
    auto v = make(c.type, c.value, c.default_value);
    EXPECT_TRUE(v->value == c.expected);
    // Checked apart from equality, so an equal value of another kind also fails the row.
    EXPECT_EQ(v->value.kind(), c.expected.kind());
    EXPECT_EQ(v->str_value(), c.text);
  }
}

TEST(VariableTypes, SetFailuresKeepTheValue) {
  auto v = make("integer", Value(3));
  EXPECT_THROW(v->set(Value("abc")), ValueError);
  EXPECT_TRUE(v->value == Value(3));
  // Construction absorbs the undecodable default; reset() decodes it again and lets the error out.
  auto d = make("integer", Value(), Value("abc"));
  EXPECT_THROW(d->reset(), ValueError);
}

TEST(VariableTypes, JsonFormAndUnknownTypes) {
  auto v = Variable::from_json(
      json::parse(R"({"id": "0f3a9c2b7d1e", "name": "D", "data_type": {"name": "date"}, "value": "2024-03-01"})"));
  EXPECT_TRUE(v->value == Value(Date{2024, 3, 1}));
  EXPECT_EQ(json::dump(v->to_json()),
            R"({"id": "0f3a9c2b7d1e", "name": "D", "data_type": {"name": "date"}, "calculation": null, "default": null, )"
            R"("value": "2024-03-01", "is_system": false, "override_enabled": false})");
  // Type names are case-sensitive: "integer" resolves, "Integer" throws.
  EXPECT_THROW((void)variable_type("Integer"), ValueError);
  EXPECT_THROW((void)Variable::from_json(json::parse(R"({"name": "X", "data_type": {"name": "text"}})")), ValueError);
}

}  // namespace
}  // namespace vx::projects
