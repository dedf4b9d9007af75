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
// `extra` declares the kind's own fields, between the base's and
// `connection_inputs`, and may add computed values ahead of it.
template <class K, class Extra>
model::Schema<K>& adaptor_schema(std::string name, std::string type_name, bool image_url_required, Extra&& extra) {
  auto& schema = model::Schema<K>::define(std::move(name))
                     .constant("type_name", Value(std::move(type_name)))
                     .describe("The kind of adaptor.")
                     .field("name", &K::name).describe("The adaptor's name.").required()
                     .field("id", &K::id).describe("The adaptor's id, which connections refer to it by.")
                     .field("description", &K::description).describe("A description shown to users.")
                     .field("image_url", &K::image_url).describe("The path of the adaptor's icon in the web pages.");
  if (image_url_required) schema.required();
  schema.field("multithreading_enabled", &K::multithreading_enabled)
      .describe("Whether the adaptor's kind supports multithreaded work; shown with the adaptor and read by nothing else.")
      .field("schema_version", &K::schema_version)
      .describe("The form the adaptor is stored in.")
      .field("status", &K::status)
      .describe("How far the adaptor is published: `in_progress`, `published` or `on_hold`.")
      .field("created_at", &K::created_at).describe("When the adaptor was created.").made_per_object()
      .field("updated_at", &K::updated_at).describe("When the adaptor was last changed.").made_per_object();
  extra(schema);
  return schema.computed("connection_inputs", [](const K& a) {
    std::vector<Value> keys;
    for (auto& k : a.connection_inputs()) keys.emplace_back(std::move(k));
    return Value::list(std::move(keys));
  }).describe("The names of the inputs a connection of the adaptor is created with. Worked out, not read.");
}

template <class K>
model::Schema<K>& adaptor_schema(std::string name, std::string type_name, bool image_url_required) {
  return adaptor_schema<K>(std::move(name), std::move(type_name), image_url_required, [](model::Schema<K>&) {});
}

}  // namespace vx::adaptors
