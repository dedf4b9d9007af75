#pragma once
// An exact decimal number with the behaviour of Python's decimal.Decimal in
// its default context (precision 28, ROUND_HALF_EVEN): value = (-1)^sign *
// coefficient * 10^exponent, with NaN, sNaN and +/-Infinity.
//
// The coefficient lives in a uint64 while it fits (the common case: prices,
// quantities) and in a BigInt beyond.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vx {

class BigInt;

enum class Rounding : std::uint8_t {
  HalfEven,
  HalfUp,
  HalfDown,
  Up,
  Down,
  Ceiling,
  Floor,
  ZeroFiveUp,
};

class Decimal {
 public:
  enum class Special : std::uint8_t { Finite, Infinity, NaN, SNaN };

  Decimal() noexcept = default;  // Decimal('0')
  static Decimal from_int(std::int64_t v);
  static Decimal from_big(const BigInt& v);
  // Exact conversion, as Decimal(float) does (not the shortest repr): the
  // form comparisons and rounding of a float need.
  static Decimal from_double(double d);
  // The decimal of the float's shortest text that reads back as the same
  // float (its repr), as Decimal(repr(f)): 0.1 gives 0.1, 1e-07 gives 1E-7,
  // 2.0 gives 2.0. A float read from JSON, a REAL column or a formula
  // stands for the number its text shows, so that is the number a decimal
  // field keeps, not the binary expansion's 40 further digits. NaN and the
  // infinities as from_double.
  static Decimal from_double_shortest(double d);
  // Python's Decimal(str) syntax; throws vx::ValueError
  // ("[<class 'decimal.ConversionSyntax'>]") on bad input.
  static Decimal parse(std::string_view text);
  static bool try_parse(std::string_view text, Decimal& out) noexcept;

  // The parts of a plain text: an optional sign, ASCII digits with an
  // optional point, an optional exponent, nothing else, and at most 19
  // significant digits. `ok` is false for every other text, which only the
  // parsers above decide. Returned in registers, so a caller that builds the
  // Decimal in place (a decoded cell) never reads back a half-written one.
  struct PlainParts {
    std::uint64_t coefficient = 0;
    std::int32_t exponent = 0;
    bool negative = false;
    bool ok = false;
  };
  static PlainParts parse_plain(std::string_view text) noexcept;
  static Decimal from_plain(const PlainParts& p) noexcept {
    Decimal d;
    d.small_ = p.coefficient;
    d.exponent_ = p.exponent;
    d.negative_ = p.negative;
    return d;
  }

  // Python's str(Decimal): to-scientific-string.
  [[nodiscard]] std::string to_string() const;

  [[nodiscard]] bool is_nan() const noexcept { return special_ == Special::NaN || special_ == Special::SNaN; }
  [[nodiscard]] bool is_infinite() const noexcept { return special_ == Special::Infinity; }
  [[nodiscard]] bool is_finite() const noexcept { return special_ == Special::Finite; }
  [[nodiscard]] bool is_zero() const noexcept;
  [[nodiscard]] bool is_negative() const noexcept { return negative_; }
  [[nodiscard]] Special special() const noexcept { return special_; }
  [[nodiscard]] std::int32_t exponent() const noexcept { return exponent_; }
  // True when the value is a whole number (any exponent).
  [[nodiscard]] bool is_integral() const;

  // Numeric comparison: -1, 0, 1. NaN compares unordered (throws for <).
  [[nodiscard]] int compare(const Decimal& other) const;
  // Python's hash(Decimal), equal to hash(int) / hash(float) for equal values.
  [[nodiscard]] std::size_t hash() const;

  [[nodiscard]] Decimal add(const Decimal& o) const;
  [[nodiscard]] Decimal sub(const Decimal& o) const;
  [[nodiscard]] Decimal mul(const Decimal& o) const;
  [[nodiscard]] Decimal div(const Decimal& o) const;  // ZeroDivisionError / InvalidOperation as Python
  [[nodiscard]] Decimal neg() const;
  [[nodiscard]] Decimal abs() const;
  // Decimal.quantize(exp, rounding); throws vx::ValueError on InvalidOperation.
  [[nodiscard]] Decimal quantize(const Decimal& exp, Rounding rounding = Rounding::HalfEven) const;
  // Rounded to `precision` significant digits (context rounding).
  [[nodiscard]] Decimal round_to_precision(int precision = 28, Rounding rounding = Rounding::HalfEven) const;

  [[nodiscard]] double to_double() const;
  // int(Decimal): truncation toward zero; throws for NaN/Infinity.
  [[nodiscard]] BigInt to_big_int() const;
  [[nodiscard]] bool fits_int64() const;
  [[nodiscard]] std::int64_t to_int64() const;  // truncates; throws OverflowError

  // Field access for serialisers and the Python bridge.
  [[nodiscard]] std::string coefficient_digits() const;  // "0" for zero
  static Decimal from_parts(bool negative, std::string_view digits, std::int32_t exponent,
                            Special special = Special::Finite);

 private:
  friend struct DecimalAccess;
  std::uint64_t small_ = 0;              // coefficient while big_ is null
  std::shared_ptr<const BigInt> big_;    // coefficient beyond uint64
  std::int32_t exponent_ = 0;
  bool negative_ = false;
  Special special_ = Special::Finite;
};

}  // namespace vx
