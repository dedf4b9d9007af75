#pragma once
// Arbitrary-precision signed integer: what a Python int becomes once it no
// longer fits int64, and the coefficient of a Decimal beyond uint64.
//
// Magnitude in base 2^32, least significant limb first, no leading zero
// limbs; zero has no limbs and is never negative.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx {

class BigInt {
 public:
  BigInt() = default;
  BigInt(std::int64_t v);  // NOLINT: implicit like Python's int
  static BigInt from_uint64(std::uint64_t v);
  // Truncates toward zero, as int(float) does; throws vx::OverflowError for
  // infinities and vx::ValueError for NaN (Python's messages).
  static BigInt from_double(double d);
  // Python's int(str) for base 10: surrounding whitespace, one sign,
  // underscores only between digits, any script's decimal digits (as
  // py_numeric_ascii reads them). Throws vx::ValueError
  // ("invalid literal for int() with base 10: '...'").
  static BigInt parse(std::string_view text);
  static bool try_parse(std::string_view text, BigInt& out);
  // 10^n.
  static BigInt pow10(unsigned n);

  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] bool is_zero() const noexcept { return mag_.empty(); }
  [[nodiscard]] bool is_negative() const noexcept { return neg_; }
  [[nodiscard]] int sign() const noexcept { return mag_.empty() ? 0 : (neg_ ? -1 : 1); }
  [[nodiscard]] bool fits_int64() const noexcept;
  [[nodiscard]] std::int64_t to_int64() const;  // throws vx::OverflowError
  [[nodiscard]] bool fits_uint64() const noexcept;  // magnitude fits, sign ignored
  [[nodiscard]] std::uint64_t magnitude_u64() const noexcept;  // low 64 bits of |n|
  // Correctly rounded (half-even) as float(int); +/-inf beyond range.
  [[nodiscard]] double to_double() const noexcept;
  [[nodiscard]] std::size_t bit_length() const noexcept;
  // Number of decimal digits of |n|; 1 for zero.
  [[nodiscard]] std::size_t decimal_digits() const;
  // |n| mod m for m > 0.
  [[nodiscard]] std::uint64_t magnitude_mod(std::uint64_t m) const noexcept;
  // Python's hash(int).
  [[nodiscard]] std::int64_t py_hash() const noexcept;

  [[nodiscard]] int compare(const BigInt& o) const noexcept;
  friend bool operator==(const BigInt& a, const BigInt& b) noexcept { return a.neg_ == b.neg_ && a.mag_ == b.mag_; }
  friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) noexcept {
    return a.compare(b) <=> 0;
  }

  [[nodiscard]] BigInt operator-() const;
  [[nodiscard]] BigInt abs() const;
  friend BigInt operator+(const BigInt& a, const BigInt& b);
  friend BigInt operator-(const BigInt& a, const BigInt& b);
  friend BigInt operator*(const BigInt& a, const BigInt& b);
  [[nodiscard]] BigInt shifted_left(std::size_t bits) const;
  // Python's divmod: floor quotient, remainder with the divisor's sign.
  // Throws vx::ZeroDivisionError ("integer division or modulo by zero").
  [[nodiscard]] static std::pair<BigInt, BigInt> divmod(const BigInt& a, const BigInt& b);
  // Quotient truncated toward zero, remainder with the dividend's sign.
  [[nodiscard]] static std::pair<BigInt, BigInt> divmod_trunc(const BigInt& a, const BigInt& b);

  // In-place helpers for the decimal code's hot loops.
  void mul_small_add(std::uint32_t mul, std::uint32_t add);
  // Divides |n| by d in place; returns the remainder.
  std::uint32_t divmod_small(std::uint32_t d);

  [[nodiscard]] const std::vector<std::uint32_t>& limbs() const noexcept { return mag_; }

 private:
  void trim() noexcept;
  std::vector<std::uint32_t> mag_;
  bool neg_ = false;
};

}  // namespace vx
