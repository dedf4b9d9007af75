#pragma once
// The registry of the thirteen field kinds: by type name, by native type
// word, and the list of type names. Fixed at start-up, read from any thread.
#include <string>
#include <string_view>
#include <vector>

#include "backend/data_model/fields.hpp"

namespace vx {

class FieldTypes {
 public:
  // The kinds in member order: String, Boolean, Integer, Numeric, Date, Time,
  // DateTime, Duration, Reference, List, Choice, Currency, Other.
  [[nodiscard]] static const std::vector<const FieldKind*>& literal_values();
  [[nodiscard]] static const FieldKind& kind(FieldKindId id);

  // Case-insensitive type name; throws ValueError("Invalid field type name '<name>'.").
  [[nodiscard]] static const FieldKind& fetch_by_name(std::string_view name);
  // A native type name (database column type, REST type text), normalised
  // to lower-case letters and digits and matched in the order String,
  // Boolean, DateTime, Duration, Integer, Numeric, Date, Time, Reference,
  // List, Choice, Currency, Other; throws ValueError("Invalid field type
  // '<normalised>'.").
  [[nodiscard]] static const FieldKind& fetch_by_type(std::string_view field_type);
  [[nodiscard]] static std::vector<std::string> names();
  // The normal form `fetch_by_type` matches on.
  [[nodiscard]] static std::string normalise_type_name(std::string_view field_type);
  // True for one of the thirteen type names, exactly.
  [[nodiscard]] static bool is_type_name(std::string_view name);
};

}  // namespace vx
