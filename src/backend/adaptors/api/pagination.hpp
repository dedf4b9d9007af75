#pragma once
// A pagination scheme of an adaptor: how an extract endpoint asks for one
// page and how a response tells where the next page is and how many
// entries there are. Held here as its stored object, typed where the
// adaptor reads it: its `id` and `name` (the adaptor finds a scheme by
// either) and the two places a response may give the total number of
// entries.
#include <optional>
#include <string>

#include "backend/core/value.hpp"

namespace vx::model {
class ReadContext;
}

namespace vx::adaptors::api {

struct Pagination {
  std::string id;  // a new identifier unless given
  std::string name;
  std::optional<std::string> total_entries_path;
  std::optional<std::string> total_entries_header;

  // A response names the total number of entries: `total_entries_path` or
  // `total_entries_header` is set.
  [[nodiscard]] bool supports_source_count() const noexcept {
    return total_entries_path.has_value() || total_entries_header.has_value();
  }

  bool read_json(const Value& v, model::ReadContext& ctx);
  [[nodiscard]] Value to_json() const;

  Value kept;  // the stored object
};

}  // namespace vx::adaptors::api
