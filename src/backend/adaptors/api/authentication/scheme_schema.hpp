#pragma once
// The stored form every scheme kind shares, for the kinds' .cpp files only:
// `type_name` (the kind's literal), `id`, `name` and `connection_fields`
// first, the kind's own fields next, `schema_version` last.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "backend/adaptors/api/authentication/abstract.hpp"
#include "backend/core/model_schema.hpp"

namespace vx::adaptors::api {

// How many `connection_fields` a kind takes: exactly `count`, or any number.
inline constexpr std::optional<std::size_t> kAnyFieldCount = std::nullopt;

template <class T>
const model::SchemaBase& scheme_schema(std::string model_name, std::optional<std::size_t> field_count,
                                       const std::function<void(model::Schema<T>&)>& own = {}) {
  auto& s = model::Schema<T>::define(std::move(model_name));
  s.constant("type_name", Value(std::string(T::kTypeName)))
      .describe("The kind of authentication scheme.")
      .field("id", &T::id)
      .describe("The scheme's id.")
      .field("name", &T::name)
      .describe("The scheme's name.")
      .field("connection_fields", &T::connection_fields)
      .describe("The credentials a connection using the scheme is asked for, by name.");
  if (field_count) s.check(model::min_length(*field_count)).check(model::max_length(*field_count));
  if (own) own(s);
  s.field("schema_version", &T::schema_version).describe("The form the scheme is stored in.");
  return s;
}

}  // namespace vx::adaptors::api
