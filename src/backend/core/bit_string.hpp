#pragma once
// A bit string of a fixed width, as MariaDB and MySQL keep BIT(n) values
// (n from 2 to 64): b'00000101' is eight bits, not the number 5. It is read
// as that number wherever a number is wanted (an integer or numeric column,
// a text column, a file, a formula), as it always was, and as its bits,
// every leading zero kept, by a column that holds bit strings.
// PostgreSQL's bit and bit varying values are read as their digits where
// text is wanted (a text column, a file, a formula), as they always were,
// but as the number they are by a numeric column, as MariaDB's are: the
// digits "00000101" are the number 5, never the decimal 101.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/core/value.hpp"

namespace vx {

class BitString final : public ObjectBase {
 public:
  BitString(std::uint64_t bits, unsigned width, bool reads_as_digits = false)
      : bits_(bits), width_(width), reads_as_digits_(reads_as_digits) {}

  [[nodiscard]] std::uint64_t bits() const noexcept { return bits_; }
  [[nodiscard]] unsigned width() const noexcept { return width_; }
  // The number the bits are, as an integer value.
  [[nodiscard]] Value number() const { return Value::from_uint64(bits_); }
  // '0' and '1' digits, the most significant first, `width` of them.
  [[nodiscard]] std::string digits() const {
    std::string out(width_, '0');
    for (unsigned i = 0; i < width_; ++i) {
      if ((bits_ >> i) & 1U) out[width_ - 1 - i] = '1';
    }
    return out;
  }

  // The value where neither a number nor bits are asked for: the digits
  // for a PostgreSQL bit string, the number for a MariaDB one.
  [[nodiscard]] Value plain() const { return reads_as_digits_ ? Value(digits()) : number(); }

  [[nodiscard]] std::string type_name() const override { return reads_as_digits_ ? "str" : "int"; }
  [[nodiscard]] std::string repr() const override { return reads_as_digits_ ? "'" + digits() + "'" : std::to_string(bits_); }
  [[nodiscard]] std::string str() const override { return reads_as_digits_ ? digits() : std::to_string(bits_); }
  [[nodiscard]] bool equals(const ObjectBase& other) const override {
    const auto* o = dynamic_cast<const BitString*>(&other);
    return o != nullptr && o->bits_ == bits_ && o->width_ == width_ && o->reads_as_digits_ == reads_as_digits_;
  }
  [[nodiscard]] std::size_t hash() const override { return number().hash(); }
  [[nodiscard]] bool truthy() const override { return bits_ != 0; }

 private:
  std::uint64_t bits_;
  unsigned width_;
  bool reads_as_digits_;
};

[[nodiscard]] inline Value bit_string_value(std::uint64_t bits, unsigned width) {
  return Value(Value::ObjectPtr(std::make_shared<BitString>(bits, width)));
}

// PostgreSQL's text of a bit string as one: from one to 64 digits, each 0
// or 1; none for any other text.
[[nodiscard]] inline std::optional<Value> bit_string_from_digits(std::string_view digits) {
  if (digits.empty() || digits.size() > 64) return std::nullopt;
  std::uint64_t bits = 0;
  for (const char c : digits) {
    if (c != '0' && c != '1') return std::nullopt;
    bits = (bits << 1U) | static_cast<std::uint64_t>(c == '1');
  }
  return Value(Value::ObjectPtr(std::make_shared<BitString>(bits, static_cast<unsigned>(digits.size()), true)));
}

// The bit string a value holds, or none.
[[nodiscard]] inline const BitString* bit_string_of(const Value& v) noexcept {
  if (!v.is_object()) return nullptr;
  return dynamic_cast<const BitString*>(v.as_object().get());
}

}  // namespace vx
