#pragma once
// A bit string of a fixed width, as MariaDB and MySQL keep BIT(n) values
// (n from 2 to 64): b'00000101' is eight bits, not the number 5. It is read
// as that number wherever a number is wanted (an integer or numeric column,
// a text column, a file, a formula), as it always was, and as its bits,
// every leading zero kept, by a column that holds bit strings.
#include <cstdint>
#include <memory>
#include <string>

#include "backend/core/value.hpp"

namespace vx {

class BitString final : public ObjectBase {
 public:
  BitString(std::uint64_t bits, unsigned width) : bits_(bits), width_(width) {}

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

  [[nodiscard]] std::string type_name() const override { return "int"; }
  [[nodiscard]] std::string repr() const override { return std::to_string(bits_); }
  [[nodiscard]] std::string str() const override { return std::to_string(bits_); }
  [[nodiscard]] bool equals(const ObjectBase& other) const override {
    const auto* o = dynamic_cast<const BitString*>(&other);
    return o != nullptr && o->bits_ == bits_ && o->width_ == width_;
  }
  [[nodiscard]] std::size_t hash() const override { return number().hash(); }
  [[nodiscard]] bool truthy() const override { return bits_ != 0; }

 private:
  std::uint64_t bits_;
  unsigned width_;
};

[[nodiscard]] inline Value bit_string_value(std::uint64_t bits, unsigned width) {
  return Value(Value::ObjectPtr(std::make_shared<BitString>(bits, width)));
}

// The bit string a value holds, or none.
[[nodiscard]] inline const BitString* bit_string_of(const Value& v) noexcept {
  if (!v.is_object()) return nullptr;
  return dynamic_cast<const BitString*>(v.as_object().get());
}

}  // namespace vx
