/*
 * Checks a formula sent as JSON and answers whether it is valid together with the issues found.
 * The body is taken apart by hand first, and a malformed part is refused with its exact place
 * before any connection is touched. The guarded part then gathers what the formula may refer to, a
 * sample record of the chosen table and the variables' values, and hands both to the expression's
 * validate. The connection and the table are optional, and without them the formula is checked
 * with no record.
 */
#include "api/routers/formula.hpp"
#include "api/http/route_doc.hpp"
#include "api/schemas/answers.hpp"

#include "api/services/connections.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/model.hpp"
#include "backend/formula/expression.hpp"
#include "backend/formula/formula_record.hpp"
#include "backend/projects/steps/step.hpp"
#include "backend/projects/variables.hpp"

namespace vx::api {
namespace {

// Puts "body" in front of the place given: {"variables", "2"} becomes body, variables, 2, and an
// empty place means the body as a whole. Being noreturn, it lets the callers use a pointer or
// value right after the check that refused its absence.
[[noreturn]] void refuse(std::vector<std::string> loc, std::string msg, std::string type) {
  loc.insert(loc.begin(), "body");
  throw http::ValidationError({http::ValidationIssue{std::move(loc), std::move(msg), std::move(type)}});
}

// The body, read by hand below so that each refusal names its place; this
// declaration gives the API description the same keys.
struct FormulaValidationBody {
  Value formula = Value::map();
  std::optional<std::string> connection_id;
  std::optional<std::string> table_name;
  projects::VariableList variables;

  // The schema is a function-local static, built on the first call and shared by later ones.
  static const model::SchemaBase& model_schema() {
    static const auto& schema = model::Schema<FormulaValidationBody>::define("FormulaValidationBody")
                                    .field("formula", &FormulaValidationBody::formula).required()
                                    .describe("The formula as an expression object: {\"expression_string\": \"...\"}.")
                                    .described_as([](model::JsonSchemaBuilder& b) {
                                      // The field is a plain Value, which says nothing of its
                                      // shape, so the description points to the schema of an
                                      // expression record instead.
                                      return b.ref(formula::ExpressionRecord::model_schema());
                                    })
                                    .field("connection_id", &FormulaValidationBody::connection_id).describe("A connection whose table's fields the formula may name.")
                                    .field("table_name", &FormulaValidationBody::table_name).describe("The table of that connection whose fields the formula may name.")
                                    .field("variables", &FormulaValidationBody::variables).describe("The variables the formula may name.");
    return schema;
  }
};

// An absent key and an explicit null both count as not given. An empty text is returned as it is,
// which is why the users of the result also test for empty, and a number or a list is refused
// under its key.
std::optional<std::string> optional_text(const ValueMap& body, const char* key) {
  const Value* v = body.find(std::string_view(key));
  if (!v || v->is_none()) return std::nullopt;
  if (!v->is_string()) refuse({key}, "Input should be a valid string", "string_type");
  return v->as_string();
}

}  // namespace

http::Router formula_router() {
  http::Router router("/formula", "formula");

  router.post("/validate", [](http::Request& req) {
    const Value body = req.json();
    if (!body.is_map()) refuse({}, "Input should be a valid dictionary or object", "model_type");
    const ValueMap& m = body.as_map();
    const Value* formula_value = m.find(std::string_view("formula"));
    // An absent formula and a wrong one are told apart: {} is refused as "missing", while
    // {"formula": null} is found here and refused by the next check as not being an object.
    if (!formula_value) refuse({"formula"}, "Field required", "missing");
    if (!formula_value->is_map()) refuse({"formula"}, "Input should be a valid dictionary or object", "model_type");
    // Held as an optional so that it can be filled inside the try and used after it. The handler's
    // refusal does not return, so the expression is set from there on.
    std::optional<formula::Expression> expression;
    try {
      expression = formula::Expression::from_value(*formula_value);
    } catch (const std::exception& e) {
      refuse({"formula"}, e.what(), "value_error");
    }
    const auto connection_id = optional_text(m, "connection_id");
    const auto table_name = optional_text(m, "table_name");
    std::vector<projects::VariablePtr> variables;
    if (const Value* v = m.find(std::string_view("variables")); v && !v->is_none()) {
      if (!v->is_list()) refuse({"variables"}, "Input should be a valid list", "list_type");
      for (std::size_t i = 0; i < v->as_list().items.size(); ++i) {
        // The try wraps one item at a time so that the refusal can name its index: a bad third
        // variable is reported at body, variables, 2.
        try {
          variables.push_back(projects::Variable::from_json(v->as_list().items[i]));
        } catch (const std::exception& e) {
          refuse({"variables", std::to_string(i)}, e.what(), "value_error");
        }
      }
    }
    http::GuardOptions o = http::every_failure_as(400);
    // Failure text can come from the connection, so it goes through the connection service's scrub
    // on its way through the guard.
    o.scrub = [](std::string text) { return ConnectionService::scrub(std::move(text)); };
    return http::guard("validating formula", [&] {
      std::shared_ptr<adaptors::Connection> connection;
      // When no connection results, `table` stays null and the formula is still checked, against
      // the variables alone.
      if (connection_id && !connection_id->empty()) connection = adaptors::find_loaded_connection(*connection_id);
      std::shared_ptr<Table> table;
      if (connection) {
        // Loaded inside the connection's context: a database whose cache
        // holds no tables lists them only while open.
        connection->scoped([&] { connection->fetch_tables(); });
        if (table_name && !table_name->empty()) {
          if (auto map = connection->tables()) {
            for (const auto& [key, t] : *map) {
              // A table name that matches no key also leaves `table` null; it is not an error of
              // this route.
              if (key == *table_name) table = t;
            }
          }
        }
      }
      ValueMap variable_dict;
      for (const auto& variable : variables) variable_dict.set(Value(variable->name), variable->value);
      std::optional<formula::PlainRecord> sample;
      // The record lives in this optional until the function ends, because validate is given a
      // pointer to it. With no table the pointer is null.
      if (table) sample.emplace(table->generate_sample_data(), table->field_names());
      // Runs before validation_issues is read from the same expression. An invalid formula is a
      // normal answer with `valid` false and its issues; the guard's 400 is for checks that could
      // not be carried out.
      const bool valid = expression->validate(sample ? &*sample : nullptr, &variable_dict);
      return http::Response::json(
          model::to_value(schemas::FormulaValidationResult{valid, expression->validation_issues()}));
    }, o);
  }, {.summary = "Validate a formula against an optional connection's table and typed variables.",
.description = "Checks a formula without working it out, against the fields of a table of a connection and the variables given, and answers the issues found.",
.body = http::model_of<FormulaValidationBody>,
.answer = http::model_of<schemas::FormulaValidationResult>,
.refusals = {400}});

  return router;
}

}  // namespace vx::api
