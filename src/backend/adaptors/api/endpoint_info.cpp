#include "backend/adaptors/api/endpoint_info.hpp"

#include <string>

#include "backend/core/model_schema.hpp"

namespace vx::adaptors::api {

using projects::ValueOrFormula;
using projects::VariableSet;

namespace {

void add_uses(VariableSet& out, const ValueOrFormula& part, const std::vector<projects::VariablePtr>& possible) {
  out.merge(part.uses_variables(possible));
}

}  // namespace

VariableSet EndpointInfo::uses_variables(const std::vector<projects::VariablePtr>& possible_variables) const {
  VariableSet out;
  for (const auto* list : {&params, &data, &headers}) {
    for (const auto& [key, value] : *list) {
      add_uses(out, key, possible_variables);
      add_uses(out, value, possible_variables);
    }
  }
  if (custom_data && custom_data->truthy()) add_uses(out, *custom_data, possible_variables);
  return out;
}

const model::SchemaBase& EndpointInfo::model_schema() {
  static const auto& schema =
      model::Schema<EndpointInfo>::define("EndpointInfo")
          .field("params", &EndpointInfo::params)
          .field("data", &EndpointInfo::data)
          .field("headers", &EndpointInfo::headers)
          // Constants may hold dates, decimals and the like: written in their
          // JSON forms, as in the pairs.
          .accessor<std::optional<ValueOrFormula>>(
              "custom_data",
              [](const EndpointInfo& e) { return e.custom_data ? e.custom_data->to_json() : Value(); },
              [](EndpointInfo& e, std::optional<ValueOrFormula> v) { e.custom_data = std::move(v); });
  return schema;
}

Value EndpointInfo::to_json() const { return model::to_value(*this); }

EndpointInfo EndpointInfo::from_json(const Value& v) { return model::from_value<EndpointInfo>(v); }

}  // namespace vx::adaptors::api

namespace vx::model {

// GCC 12 at -O2 reports the location step of a pair item (a variant holding
// an integer) as possibly uninitialised, as for list items; it is always
// initialised.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
bool Codec<adaptors::api::EndpointInfoItem, void>::read(const Value& v, adaptors::api::EndpointInfoItem& out,
                                                         ReadContext& ctx) {
  if (!v.is_list()) {
    ctx.error("Input should be a valid tuple", "tuple_type");
    return false;
  }
  const auto& items = v.as_list().items;
  if (items.size() > 2) {
    ctx.error("Tuple should have at most 2 items after validation, not " + std::to_string(items.size()),
              "too_long");
    return false;
  }
  bool ok = true;
  for (std::int64_t i = 0; i < 2; ++i) {
    ReadContext::Scope at(ctx, i);
    if (static_cast<std::size_t>(i) >= items.size()) {
      ctx.error("Field required", "missing");
      ok = false;
      continue;
    }
    auto& part = i == 0 ? out.first : out.second;
    if (!Codec<projects::ValueOrFormula>::read(items[static_cast<std::size_t>(i)], part, ctx)) ok = false;
  }
  return ok;
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic pop
#endif

Value Codec<adaptors::api::EndpointInfoItem, void>::write(const adaptors::api::EndpointInfoItem& item) {
  return Value::list({item.first.to_json(), item.second.to_json()});
}

}  // namespace vx::model
