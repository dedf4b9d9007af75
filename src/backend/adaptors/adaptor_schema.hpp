#pragma once
// The declared form of an adaptor kind. Include only in the .cpp that
// declares a kind's schema:
//
//   const vx::model::SchemaBase& CSVAdaptor::kind_schema() const {
//     static const auto& schema = vx::adaptors::adaptor_schema<CSVAdaptor>("CSVAdaptor", "CSV Adaptor", false);
//     return schema;
//   }
#include <string>

#include "backend/adaptors/adaptor.hpp"
#include "backend/core/model_schema.hpp"

namespace vx::model {
template <>
struct EnumTraits<vx::adaptors::AdaptorStatus> {
  static constexpr EnumEntry<vx::adaptors::AdaptorStatus> entries[] = {
      {vx::adaptors::AdaptorStatus::in_progress, "in_progress", "in_progress"},
      {vx::adaptors::AdaptorStatus::published, "published", "published"},
      {vx::adaptors::AdaptorStatus::on_hold, "on_hold", "on_hold"},
  };
  static constexpr bool literal = true;
};
}  // namespace vx::model

namespace vx::adaptors {

// `type_name` fixed to the kind's value, then the base fields in their
// declared order; `connection_inputs` written after every field the kind
// adds. `image_url_required`: false when the kind's constructor gives a
// default icon.
template <class K>
model::Schema<K>& adaptor_schema(std::string name, std::string type_name, bool image_url_required) {
  auto& schema = model::Schema<K>::define(std::move(name))
                     .constant("type_name", Value(std::move(type_name)))
                     .field("name", &K::name).required()
                     .field("id", &K::id)
                     .field("description", &K::description)
                     .field("image_url", &K::image_url);
  if (image_url_required) schema.required();
  return schema.field("multithreading_enabled", &K::multithreading_enabled)
      .field("schema_version", &K::schema_version)
      .field("status", &K::status)
      .field("created_at", &K::created_at)
      .field("updated_at", &K::updated_at)
      .computed("connection_inputs", [](const K& a) {
        std::vector<Value> keys;
        for (auto& k : a.connection_inputs()) keys.emplace_back(std::move(k));
        return Value::list(std::move(keys));
      });
}

}  // namespace vx::adaptors
