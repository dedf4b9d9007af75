#pragma once
// A field format scheme of an adaptor: a named, ordered list of rows that
// rewrite single field values of a record before it is sent. Held here as
// its stored object, typed where the adaptor reads it: its `id` (insert
// endpoints name a scheme by it) and `name`.
#include <string>

#include "backend/core/value.hpp"

namespace vx::model {
class ReadContext;
}

namespace vx::adaptors::api {

class FieldFormatScheme {
 public:
  std::string id;  // a new identifier unless given
  std::string name;

  bool read_json(const Value& v, model::ReadContext& ctx);
  [[nodiscard]] Value to_json() const;

 private:
  Value kept_;  // the stored object
};

}  // namespace vx::adaptors::api
