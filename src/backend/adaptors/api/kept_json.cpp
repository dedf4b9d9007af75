/*
 * Reads single members out of stored JSON objects and sets them there again. The text readers
 * report a bad member to the read context and return an empty result, so a caller learns of the
 * failure from the context and not from the value.
 */
#include "backend/adaptors/api/kept_json.hpp"

#include "backend/core/model_schema.hpp"

namespace vx::adaptors::api {

std::optional<std::string> kept_text(const ValueMap& obj, std::string_view key, model::ReadContext& ctx) {
  const Value* v = obj.find(key);
  if (v == nullptr || v->is_none()) return std::nullopt;
  if (!v->is_string()) {
    // The scope puts the key into the issue's location, so it must be open before the error is
    // added.
    model::ReadContext::Scope at(ctx, std::string(key));
    ctx.error("Input should be a valid string", "string_type");
    return std::nullopt;
  }
  return v->as_string();
}

std::string kept_required_text(const ValueMap& obj, std::string_view key, model::ReadContext& ctx) {
  if (obj.find(key) == nullptr) {
    model::ReadContext::Scope at(ctx, std::string(key));
    ctx.error("Field required", "missing");
    return {};
  }
  // The key exists by now, so a null fails the string test and is reported as a wrong type, not as
  // missing.
  const Value* v = obj.find(key);
  if (!v->is_string()) {
    model::ReadContext::Scope at(ctx, std::string(key));
    ctx.error("Input should be a valid string", "string_type");
    return {};
  }
  return v->as_string();
}

projects::ValueOrFormula kept_value_or_formula(const ValueMap& obj, std::string_view key, model::ReadContext& ctx) {
  projects::ValueOrFormula out;
  const Value* v = obj.find(key);
  if (v == nullptr || v->is_none()) return out;
  model::ReadContext::Scope at(ctx, std::string(key));
  model::Codec<projects::ValueOrFormula>::read(*v, out, ctx);
  return out;
}

const ValueMap* kept_object(const Value& v, std::string_view model_name, model::ReadContext& ctx) {
  if (v.is_map()) return &v.as_map();
  ctx.error("Input should be a valid dictionary or instance of " + std::string(model_name), "model_type");
  return nullptr;
}

void set_kept_member(Value& kept, std::string_view key, Value value) {
  // Anything but an object is left as it is.
  if (!kept.is_map()) return;
  kept.as_map().set(Value(std::string(key)), std::move(value));
}

}  // namespace vx::adaptors::api
