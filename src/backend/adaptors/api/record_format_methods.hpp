#pragma once
// How an insert or update endpoint shapes one formatted record into the
// payload it sends (its `record_format_method`). Held here as the stored
// object, told apart by its `type`; nothing in the adaptor reads inside it.
#include <string>

#include "backend/core/value.hpp"

namespace vx::model {
class ReadContext;
}

namespace vx::adaptors::api {

class RecordFormatMethod {
 public:
  std::string type;

  bool read_json(const Value& v, model::ReadContext& ctx);
  [[nodiscard]] Value to_json() const { return kept_.deep_copy(); }

 private:
  Value kept_;  // the stored object
};

}  // namespace vx::adaptors::api
