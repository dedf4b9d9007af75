#pragma once
// The digits the values of a Numeric field need, where its source has told:
// how many before the point (leading zeros not counted) and after it (as
// written, trailing zeros counted, as a decimal keeps them). A table created
// from the field makes its column hold them. They live in the field's
// context, so they travel with cached tables and with every copy of the
// field; a field without them has a column of the target's own default.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/core/value.hpp"
#include "backend/data_model/fields.hpp"

namespace vx {

inline constexpr std::string_view kDecimalDigitsContext = "decimal_digits";

struct DecimalDigits {
  std::int64_t whole = 0;
  std::int64_t fraction = 0;

  // Both counts at least those of `other`.
  void widen(const DecimalDigits& other) {
    whole = std::max(whole, other.whole);
    fraction = std::max(fraction, other.fraction);
  }
  friend bool operator==(const DecimalDigits&, const DecimalDigits&) = default;
};

// The digits of a number written as optional sign, digits, and optionally a
// point and more digits ("-0.00004", "0042", "12.50").
[[nodiscard]] inline DecimalDigits digits_of_written_number(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  const std::size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  const std::size_t first = whole.find_first_not_of('0');
  whole = first == std::string_view::npos ? std::string_view() : whole.substr(first);
  DecimalDigits d;
  d.whole = static_cast<std::int64_t>(whole.size());
  d.fraction = dot == std::string_view::npos ? 0 : static_cast<std::int64_t>(text.size() - dot - 1);
  return d;
}

[[nodiscard]] inline std::optional<DecimalDigits> decimal_digits(const Field& field) {
  const Value* held = field.context.find(kDecimalDigitsContext);
  if (held == nullptr || !held->is_map()) return std::nullopt;
  const Value* whole = held->as_map().find("whole");
  const Value* fraction = held->as_map().find("fraction");
  if (whole == nullptr || fraction == nullptr || !whole->is_int() || !fraction->is_int()) return std::nullopt;
  if (whole->as_int() < 0 || fraction->as_int() < 0) return std::nullopt;
  return DecimalDigits{whole->as_int(), fraction->as_int()};
}

inline void set_decimal_digits(Field& field, const DecimalDigits& digits) {
  Value held = Value::map();
  held.as_map().set(Value("whole"), Value(digits.whole));
  held.as_map().set(Value("fraction"), Value(digits.fraction));
  field.context.set(Value(std::string(kDecimalDigitsContext)), std::move(held));
}

}  // namespace vx
