#pragma once
// Small readers for request bodies read by hand: each refusal names its
// place in the body, as request validation does.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/schemas/queries.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"

namespace vx::api::schemas::body {

[[noreturn]] inline void refuse(std::vector<std::string> loc, const std::string& msg, std::string type) {
  throw BodyRefusal(std::move(loc), msg, std::move(type));
}

inline const Value* member(const Value& body, std::string_view key) {
  return body.as_map().find(key);
}

inline std::string text(const Value& body, const char* key) {
  const Value* v = member(body, std::string_view(key));
  if (!v) refuse({key}, "Field required", "missing");
  if (!v->is_string()) refuse({key}, "Input should be a valid string", "string_type");
  return v->as_string();
}

// A whole number (not a boolean) or nothing when absent or null and
// `optional`.
inline std::optional<std::int64_t> integer(const Value& body, const char* key, bool required) {
  const Value* v = member(body, std::string_view(key));
  if (!v || (v->is_none() && !required)) {
    if (required) refuse({key}, "Field required", "missing");
    return std::nullopt;
  }
  if (!v->is_int() || v->is_bool()) refuse({key}, "Input should be a valid integer", "int_type");
  return v->as_int();
}

inline void require_object(const Value& body) {
  if (!body.is_map()) refuse({}, "Input should be a valid dictionary or object", "model_type");
}

}  // namespace vx::api::schemas::body
