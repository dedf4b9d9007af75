/*
 * Turns variable catalogues and declared endpoint parameters into JSON, and reads parameters back.
 * A parameter is stored flat, its description sitting among the variable's own keys, so the codec
 * hands the same map first to the variable's codec and then looks up the description itself.
 * `from_json` wraps that codec and turns the issues it collected into one exception.
 */
#include "backend/adaptors/api/endpoints/variable_catalogue.hpp"

#include <set>
#include <utility>

#include "backend/core/model_schema.hpp"
#include "backend/projects/steps/step.hpp"

namespace vx::adaptors::api {

// The type is nested in a map of its own, so a string variable gives `"data_type": {"name":
// "string"}` and not a bare text.
Value VariableInfo::to_json() const {
  Value type = Value::map();
  type.as_map().set(Value("name"), Value(data_type));
  Value out = Value::map();
  auto& m = out.as_map();
  m.set(Value("name"), Value(name));
  m.set(Value("data_type"), std::move(type));
  m.set(Value("description"), Value(description));
  return out;
}

Value catalogue_json(const VariableCatalogue& catalogue) {
  std::vector<Value> items;
  items.reserve(catalogue.size());
  for (const auto* info : catalogue) items.push_back(info->to_json());
  return Value::list(std::move(items));
}

// Copies each name into a string of its own, so the result does not depend on the catalogue's
// views.
std::vector<std::string> catalogue_names(const VariableCatalogue& catalogue) {
  std::vector<std::string> out;
  out.reserve(catalogue.size());
  for (const auto* info : catalogue) out.emplace_back(info->name);
  return out;
}

// Null pointers in either list are skipped. Names are checked against the existing list alone: new
// `a, b, b` against existing `a` gives `b, b`.
std::vector<projects::VariablePtr> non_colliding(const std::vector<projects::VariablePtr>& new_variables,
                                                 const std::vector<projects::VariablePtr>& existing_variables) {
  std::set<std::string, std::less<>> taken;
  for (const auto& v : existing_variables) {
    if (v) taken.insert(v->name);
  }
  std::vector<projects::VariablePtr> out;
  for (const auto& v : new_variables) {
    if (v && !taken.contains(v->name)) out.push_back(v);
  }
  return out;
}

Value EndpointParameter::to_json() const {
  // Without a variable the result holds just the description.
  Value out = variable ? variable->to_json() : Value::map();
  out.as_map().set(Value("description"), Value(description));
  return out;
}

EndpointParameter EndpointParameter::from_json(const Value& v) {
  EndpointParameter out;
  model::ReadContext ctx;
  // A partly filled `out` is never returned, as a failed read throws here.
  if (!model::Codec<EndpointParameter>::read(v, out, ctx)) throw model::ModelValidationError("EndpointParameter", ctx.issues());
  return out;
}

}  // namespace vx::adaptors::api

namespace vx::model {

Value Codec<adaptors::api::EndpointParameter, void>::json_schema(JsonSchemaBuilder& b) {
  // Starts from the variable's schema and relies on it having `properties` and `required`, which
  // are extended in place.
  return detail::self_read_ref(b, "EndpointParameter", [](JsonSchemaBuilder& inner) {
    Value out = projects::variable_schema(inner);
    out.as_map().set(Value("title"), Value("EndpointParameter"));
    Value text = detail::json_type("string");
    text.as_map().set(Value("description"), Value("What the parameter is for, shown to whoever fills it in."));
    out.as_map().find("properties")->as_map().set(Value("description"), std::move(text));
    out.as_map().find("required")->as_list().items.emplace_back("description");
    return out;
  });
}

bool Codec<adaptors::api::EndpointParameter, void>::read(const Value& v, adaptors::api::EndpointParameter& out,
                                                          ReadContext& ctx) {
  // The context may already hold issues from elsewhere. With 2 beforehand and a missing
  // description the count becomes 3, so this read fails; with 2 before and after, it succeeds.
  const std::size_t before = ctx.issue_count();
  if (!Codec<projects::VariablePtr>::read(v, out.variable, ctx)) {
    // The variable's own issues are reported; a missing description too.
  } else if (!out.variable) {
    // A null that the variable's codec accepts is refused here, and the description is then not
    // looked at.
    ctx.error("Input should be a valid dictionary or instance of EndpointParameter", "model_type");
    return false;
  }
  if (v.is_map()) {
    const Value* description = v.as_map().find("description");
    // Issues raised while this is in scope are reported under `description`.
    ReadContext::Scope at(ctx, std::string("description"));
    if (description == nullptr) {
      ctx.error("Field required", "missing");
    } else {
      Codec<std::string>::read(*description, out.description, ctx);
    }
  }
  return ctx.issue_count() == before;
}

}  // namespace vx::model
