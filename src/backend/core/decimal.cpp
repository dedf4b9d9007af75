/*
 * Implements decimal numbers that follow Python's decimal module under its default context of 28
 * digits. A value is a sign, a coefficient and a power-of-ten exponent; the coefficient sits in a
 * 64-bit integer or, when too large for that, in a shared BigInt. Constructors and parsers keep
 * values exact. Arithmetic works out an exact result, or one with enough extra digits, and finish
 * rounds it and checks its range; shortcuts skip that step where it would change nothing. Trapped
 * signals such as InvalidOperation surface as exceptions whose message names the Python class.
 */
#include "backend/core/decimal.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "backend/core/big_int.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"

namespace vx {

namespace {

// Python's default context.
constexpr int kPrec = 28;
constexpr std::int64_t kEmax = 999999;
constexpr std::int64_t kEmin = -999999;
// The lowest exponent a rounded result may have: -999999 - 28 + 1 = -1000026.
constexpr std::int64_t kEtiny = kEmin - kPrec + 1;
constexpr std::uint64_t kHashModulus = (std::uint64_t{1} << 61) - 1;
constexpr std::int64_t kHashInf = 314159;

const char* const kInvalidOperation = "[<class 'decimal.InvalidOperation'>]";

[[noreturn]] void invalid_operation() { throw ValueError(kInvalidOperation); }

std::size_t digits_u64(std::uint64_t v) {
  std::size_t d = 1;
  while (v >= 10) {
    v /= 10;
    ++d;
  }
  return d;
}

// The table ends at 10^19, the largest power of ten that fits in 64 bits, so an index must not
// pass 19.
constexpr std::uint64_t kPow10[] = {1ull,
                                    10ull,
                                    100ull,
                                    1000ull,
                                    10000ull,
                                    100000ull,
                                    1000000ull,
                                    10000000ull,
                                    100000000ull,
                                    1000000000ull,
                                    10000000000ull,
                                    100000000000ull,
                                    1000000000000ull,
                                    10000000000000ull,
                                    100000000000000ull,
                                    1000000000000000ull,
                                    10000000000000000ull,
                                    100000000000000000ull,
                                    1000000000000000000ull,
                                    10000000000000000000ull};

// Square-and-multiply: for e = 5, binary 101, the factors base^1 and base^4 are multiplied in. The
// 128-bit type holds the product of two residues, which 64 bits could not.
std::uint64_t powmod(std::uint64_t base, std::uint64_t e, std::uint64_t m) {
  unsigned __int128 r = 1, b = base % m;
  while (e) {
    if (e & 1) r = r * b % m;
    b = b * b % m;
    e >>= 1;
  }
  return static_cast<std::uint64_t>(r);
}

BigInt times_pow10(const BigInt& c, std::uint64_t n) {
  if (n == 0 || c.is_zero()) return c;
  // 10^9 is the largest power of ten that fits in 32 bits, so up to nine places can use a small
  // factor instead of a full BigInt product.
  if (n < 10) {
    BigInt r = c;
    r.mul_small_add(static_cast<std::uint32_t>(kPow10[n]), 0);
    return r;
  }
  return c * BigInt::pow10(static_cast<unsigned>(n));
}

std::size_t digit_count(const BigInt& c) { return c.decimal_digits(); }

// Drops the `n` lowest digits of `c`, rounding by `mode`; `sticky` says the
// exact value has non-zero digits beyond `c` too.
BigInt round_drop(const BigInt& c, std::uint64_t n, bool negative, Rounding mode, bool sticky) {
  if (n == 0) return c;
  BigInt q;
  int half_cmp;  // remainder against half a unit of the kept last digit
  bool rem_nonzero;
  // With more places dropped than there are digits, the value is below a tenth of the last kept
  // unit: 7 with three places dropped is 0.007. The quotient stays 0 and the remainder is under
  // half, without building 10^n.
  if (n > digit_count(c)) {
    half_cmp = -1;
    rem_nonzero = !c.is_zero();
  } else {
    auto [quot, rem] = BigInt::divmod_trunc(c.abs(), BigInt::pow10(static_cast<unsigned>(n)));
    q = std::move(quot);
    rem_nonzero = !rem.is_zero();
    // Doubling the remainder keeps the comparison with half a unit in integers. For 135 with one
    // place dropped, q is 13 and twice the remainder is 10, a tie; HalfEven then goes up to 14
    // because 13 is odd, while 125 stays at 12.
    BigInt twice = rem + rem;
    half_cmp = twice.compare(BigInt::pow10(static_cast<unsigned>(n)));
  }
  const bool inexact = rem_nonzero || sticky;
  // A tie in the digits at hand is no tie in the exact value when more non-zero digits follow: it
  // lies above the half.
  if (half_cmp == 0 && sticky) half_cmp = 1;
  bool up = false;
  switch (mode) {
    case Rounding::Down: up = false; break;
    case Rounding::Up: up = inexact; break;
    case Rounding::Ceiling: up = inexact && !negative; break;
    case Rounding::Floor: up = inexact && negative; break;
    case Rounding::HalfUp: up = half_cmp >= 0; break;
    case Rounding::HalfDown: up = half_cmp > 0; break;
    case Rounding::HalfEven: up = half_cmp > 0 || (half_cmp == 0 && (q.magnitude_u64() & 1u)); break;
    case Rounding::ZeroFiveUp: {
      std::uint64_t last = q.magnitude_mod(10);
      // Moves away from zero only if the last kept digit is 0 or 5: 1253 gives 126, but 1243 gives
      // 124.
      up = inexact && (last == 0 || last == 5);
      break;
    }
  }
  // q is a magnitude, so going up means away from zero for either sign. The carry can add a digit,
  // as from 999 to 1000, and callers have to deal with that.
  if (up) q = q + BigInt(1);
  return q;
}

}  // namespace

// Access to the representation for the arithmetic below.
struct DecimalAccess {
  static BigInt coef(const Decimal& d) { return d.big_ ? *d.big_ : BigInt::from_uint64(d.small_); }

  // Chooses the storage: big_ is set only if the magnitude does not fit in 64 bits. is_zero and
  // the small-number shortcuts rely on this, so a zero must not end up in big_. The sign comes
  // from `negative` alone, whatever sign c has. Nothing is rounded here; an exponent outside int32
  // is refused.
  static Decimal make(bool negative, BigInt c, std::int64_t exp, Decimal::Special special = Decimal::Special::Finite) {
    if (exp > std::numeric_limits<std::int32_t>::max() || exp < std::numeric_limits<std::int32_t>::min()) {
      throw OverflowError("[<class 'decimal.Overflow'>]");
    }
    Decimal r;
    r.negative_ = negative;
    r.exponent_ = static_cast<std::int32_t>(exp);
    r.special_ = special;
    c = c.abs();
    if (c.fits_uint64()) {
      r.small_ = c.magnitude_u64();
    } else {
      r.big_ = std::make_shared<const BigInt>(std::move(c));
    }
    return r;
  }

  // The exponent is cast without a check, so callers must pass one that fits in int32.
  static Decimal make_small(bool negative, std::uint64_t c, std::int64_t exp) {
    Decimal r;
    r.negative_ = negative;
    r.exponent_ = static_cast<std::int32_t>(exp);
    r.small_ = c;
    return r;
  }

  static Decimal special(bool negative, Decimal::Special s) {
    Decimal r;
    r.negative_ = negative;
    r.special_ = s;
    return r;
  }

  static std::size_t digits(const Decimal& d) { return d.big_ ? d.big_->decimal_digits() : digits_u64(d.small_); }
  // The power of ten of the leading digit: 123E-1 is 12.3, and -1 + 3 - 1 = 1.
  static std::int64_t adjusted(const Decimal& d) { return d.exponent_ + static_cast<std::int64_t>(digits(d)) - 1; }

  // Context rounding of an exact result: at most `prec` digits, exponent
  // limits of the default context (Overflow trapped, subnormals rounded).
  static Decimal finish(bool negative, BigInt c, std::int64_t exp, bool sticky, int prec = kPrec,
                        Rounding mode = Rounding::HalfEven) {
    std::size_t digits = digit_count(c);
    if (digits > static_cast<std::size_t>(prec)) {
      std::uint64_t drop = digits - static_cast<std::size_t>(prec);
      c = round_drop(c, drop, negative, mode, sticky);
      exp += static_cast<std::int64_t>(drop);
      if (digit_count(c) > static_cast<std::size_t>(prec)) {
        c.divmod_small(10);  // a carry made 10...0: the dropped digit is a zero
        exp += 1;
      }
      sticky = false;
    }
    // Inexact callers keep at least prec + 1 digits, so `sticky` only matters
    // when digits are dropped above.
    if (!c.is_zero() && exp + static_cast<std::int64_t>(digit_count(c)) - 1 > kEmax) {
      throw OverflowError("[<class 'decimal.Overflow'>]");
    }
    if (c.is_zero() && exp > kEmax) exp = kEmax;  // a zero's exponent is clamped, not an overflow
    if (exp < kEtiny) {
      if (c.is_zero()) {
        exp = kEtiny;
      } else {
        // An exponent that is too low costs digits: 1234E-1000028 drops two and becomes
        // 12E-1000026. A small enough value can end as zero here instead of raising an error.
        c = round_drop(c, static_cast<std::uint64_t>(kEtiny - exp), negative, mode, false);
        exp = kEtiny;
      }
    }
    return make(negative, std::move(c), exp);
  }

  // NaN operands: a signalling NaN raises InvalidOperation (trapped by
  // default); otherwise the first quiet NaN is the result.
  static std::optional<Decimal> nan_operand(const Decimal& a, const Decimal& b) {
    // Both operands are checked first, so a signalling NaN in b is not hidden by a quiet one in a.
    // The nullopt at the end tells the caller that infinities are what is left to handle.
    if (a.special_ == Decimal::Special::SNaN || b.special_ == Decimal::Special::SNaN) invalid_operation();
    if (a.special_ == Decimal::Special::NaN) return fit_payload(a);
    if (b.special_ == Decimal::Special::NaN) return fit_payload(b);
    return std::nullopt;
  }

  // A NaN coming out of an operation keeps only the payload's low
  // `prec` digits.
  static Decimal fit_payload(const Decimal& n) {
    if (!n.big_ && n.small_ < kPow10[18]) return n;
    BigInt c = coef(n);
    if (digit_count(c) <= static_cast<std::size_t>(kPrec)) return n;
    // The remainder by 10^28 is the low 28 digits, so a payload of 30 digits loses its first two.
    return make(n.negative_, BigInt::divmod_trunc(c, BigInt::pow10(kPrec)).second, 0, n.special_);
  }

  // Subtraction is addition with b's sign flipped in bneg. b itself stays as it is, so a NaN in b
  // keeps its own sign. Infinities of the same effective sign give that infinity; opposite ones
  // are invalid.
  static Decimal add(const Decimal& a, const Decimal& b, bool negate_b) {
    const bool bneg = negate_b ? !b.negative_ : b.negative_;
    if (!a.is_finite() || !b.is_finite()) {
      if (auto n = nan_operand(a, b)) return *n;
      if (a.is_infinite() && b.is_infinite()) {
        if (a.negative_ != bneg) invalid_operation();
        return a;
      }
      if (a.is_infinite()) return a;
      return special(bneg, Decimal::Special::Infinity);
    }
    // Fast path: both coefficients small, same exponent well inside the
    // context's limits, so the exact sum needs no rounding or clamping.
    if (!a.big_ && !b.big_ && a.exponent_ == b.exponent_ && a.small_ < (1ull << 62) && b.small_ < (1ull << 62) &&
        a.exponent_ >= kEtiny && a.exponent_ <= kEmax - 20) {
      std::uint64_t sum;
      bool neg;
      if (a.negative_ == bneg) {
        // Both are below 2^62, so the sum is below 2^63 and cannot wrap.
        sum = a.small_ + b.small_;
        neg = a.negative_;
      } else if (a.small_ >= b.small_) {
        sum = a.small_ - b.small_;
        neg = a.negative_;
      } else {
        sum = b.small_ - a.small_;
        neg = bneg;
      }
      // An exact zero is negative only if both parts are: 5 + -5 is 0, while -0 + -0 is -0.
      if (sum == 0) neg = a.negative_ && bneg;
      if (sum < kPow10[18]) return make_small(neg, sum, a.exponent_);
      return finish(neg, BigInt::from_uint64(sum), a.exponent_, false);
    }
    const Decimal& hi = a.exponent_ >= b.exponent_ ? a : b;
    const Decimal& lo = a.exponent_ >= b.exponent_ ? b : a;
    bool hi_neg = (&hi == &a) ? a.negative_ : bneg;
    bool lo_neg = (&lo == &a) ? a.negative_ : bneg;
    BigInt chi = coef(hi), clo = coef(lo);
    std::int64_t ehi = hi.exponent_, elo = lo.exponent_;
    const std::int64_t gap = ehi - elo;
    const std::int64_t hi_digits = static_cast<std::int64_t>(digit_count(chi));
    if (gap > 0 && hi_digits + gap > kPrec + 2) {
      // The aligned sum would be wider than the precision: avoid building a
      // coefficient with `gap` extra digits.
      if (chi.is_zero()) {
        if (clo.is_zero()) return make(hi_neg && lo_neg, BigInt(), elo);
        return finish(lo_neg, std::move(clo), elo, false);
      }
      if (clo.is_zero()) {
        // Adding a zero still pulls the exponent down toward the lower one, as far as 28 digits
        // allow. For 1E+50 + 0E-50 the pad is min(100, 27) = 27, which gives the coefficient 10^27
        // with exponent 23.
        std::int64_t pad = std::min<std::int64_t>(gap, std::max<std::int64_t>(0, kPrec - hi_digits));
        return finish(hi_neg, times_pow10(chi, static_cast<std::uint64_t>(pad)), ehi - pad, false);
      }
      const std::int64_t adj_hi = ehi + hi_digits - 1;
      const std::int64_t adj_lo = elo + static_cast<std::int64_t>(digit_count(clo)) - 1;
      // This position lies below the last digit of hi and below the 28 digits that survive
      // rounding. For 1E+100 + 1E-5 it is min(100, 100 - 28) - 1 = 71. The leading digit of lo is
      // at -5, so 1E+71 takes its place, and the aligned hi has 30 digits instead of 106.
      const std::int64_t stand_in = std::min(ehi, adj_hi - kPrec) - 1;
      if (adj_lo < stand_in) {
        // Below the rounding digit only its sign and non-zeroness matter.
        clo = BigInt(1);
        elo = stand_in;
      }
    }
    BigInt aligned_hi = times_pow10(chi, static_cast<std::uint64_t>(ehi - elo));
    BigInt x = hi_neg ? -aligned_hi : aligned_hi;
    BigInt y = lo_neg ? -clo : clo;
    BigInt sum = x + y;
    bool neg = sum.is_negative();
    if (sum.is_zero()) neg = hi_neg && lo_neg;
    return finish(neg, sum.abs(), elo, false);
  }

  static Decimal mul(const Decimal& a, const Decimal& b) {
    const bool neg = a.negative_ != b.negative_;
    if (!a.is_finite() || !b.is_finite()) {
      if (auto n = nan_operand(a, b)) return *n;
      if ((a.is_infinite() && b.is_zero()) || (b.is_infinite() && a.is_zero())) invalid_operation();
      return special(neg, Decimal::Special::Infinity);
    }
    // Added in 64 bits because the sum of two 32-bit exponents may not fit in 32; finish then
    // judges the range.
    std::int64_t exp = std::int64_t{a.exponent_} + b.exponent_;
    if (!a.big_ && !b.big_) {
      unsigned __int128 p = static_cast<unsigned __int128>(a.small_) * b.small_;
      if (p < kPow10[18]) return finish(neg, BigInt::from_uint64(static_cast<std::uint64_t>(p)), exp, false);
    }
    return finish(neg, coef(a) * coef(b), exp, false);
  }

  static Decimal div(const Decimal& a, const Decimal& b) {
    const bool neg = a.negative_ != b.negative_;
    if (!a.is_finite() || !b.is_finite()) {
      if (auto n = nan_operand(a, b)) return *n;
      if (a.is_infinite() && b.is_infinite()) invalid_operation();
      if (a.is_infinite()) return special(neg, Decimal::Special::Infinity);
      return make(neg, BigInt(), kEtiny);
    }
    if (b.is_zero()) {
      if (a.is_zero()) throw ValueError("[<class 'decimal.DivisionUndefined'>]");
      throw ZeroDivisionError("[<class 'decimal.DivisionByZero'>]");
    }
    const std::int64_t ideal = std::int64_t{a.exponent_} - b.exponent_;
    if (a.is_zero()) return finish(neg, BigInt(), ideal, false);
    BigInt ca = coef(a), cb = coef(b);
    const std::int64_t da = static_cast<std::int64_t>(digit_count(ca));
    const std::int64_t db = static_cast<std::int64_t>(digit_count(cb));
    // Scales the dividend so that the quotient has at least 29 digits, one more than is kept, and
    // a remainder matters just as the sticky flag. For 1 / 3 the shift is 29 and q is 29 threes
    // with exponent -29, which finish cuts to 28 threes with exponent -28.
    std::int64_t shift = std::max<std::int64_t>(0, kPrec + db - da + 1);
    auto [q, r] = BigInt::divmod_trunc(times_pow10(ca, static_cast<std::uint64_t>(shift)), cb);
    std::int64_t exp = ideal - shift;
    if (!r.is_zero()) return finish(neg, std::move(q), exp, true);
    // Exact: give back the trailing zeros down to the ideal exponent.
    while (exp < ideal && !q.is_zero()) {
      // divmod_small changes its operand, so the division is tried on a copy and kept if nothing
      // remains. For 1 / 4, q starts as 25 followed by 27 zeros with exponent -29 and ends as 25
      // with exponent -2.
      BigInt t = q;
      if (t.divmod_small(10) != 0) break;
      q = std::move(t);
      ++exp;
    }
    return finish(neg, std::move(q), exp, false);
  }

  static int compare_finite(const Decimal& a, const Decimal& b) {
    const bool az = a.is_zero(), bz = b.is_zero();
    if (az && bz) return 0;
    // A zero gets sign 0 whatever its own sign or exponent, so -0 and 0E+5 compare equal.
    const int sa = az ? 0 : (a.negative_ ? -1 : 1);
    const int sb = bz ? 0 : (b.negative_ ? -1 : 1);
    if (sa != sb) return sa < sb ? -1 : 1;
    // Same sign, both non-zero.
    int mag;
    const std::int64_t adja = adjusted(a), adjb = adjusted(b);
    // Different leading positions settle the order without aligning, so 1E+100000 against 2 builds
    // no long number. Past this test the exponents differ by exactly as much as the digit counts
    // do, which bounds the scaling below.
    if (adja != adjb) {
      mag = adja < adjb ? -1 : 1;
    } else if (!a.big_ && !b.big_ && a.exponent_ == b.exponent_) {
      mag = a.small_ == b.small_ ? 0 : (a.small_ < b.small_ ? -1 : 1);
    } else {
      const std::int64_t e = std::min(a.exponent_, b.exponent_);
      // Both are brought to the lower exponent: 1.5 and 1.50 become 150 and 150.
      BigInt x = times_pow10(coef(a), static_cast<std::uint64_t>(a.exponent_ - e));
      BigInt y = times_pow10(coef(b), static_cast<std::uint64_t>(b.exponent_ - e));
      mag = x.compare(y);
    }
    return sa < 0 ? -mag : mag;
  }
};

// ---------------------------------------------------------------------------

Decimal Decimal::from_int(std::int64_t v) {
  // Negating in unsigned arithmetic also works for the lowest int64, whose magnitude 2^63 does not
  // fit in int64.
  std::uint64_t m = v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  return DecimalAccess::make_small(v < 0, m, 0);
}

Decimal Decimal::from_big(const BigInt& v) { return DecimalAccess::make(v.is_negative(), v, 0); }

Decimal Decimal::from_double(double d) {
  if (std::isnan(d)) return DecimalAccess::special(std::signbit(d), Special::NaN);
  if (std::isinf(d)) return DecimalAccess::special(d < 0, Special::Infinity);
  const bool neg = std::signbit(d);
  if (d == 0) return DecimalAccess::make_small(neg, 0, 0);
  int e2 = 0;
  double m = std::frexp(std::fabs(d), &e2);
  // frexp gives m in [0.5, 1), so scaling by 2^53 yields an integer without loss, and once e2 is
  // lowered by 53 the magnitude of d equals mant * 2^e2.
  auto mant = static_cast<std::uint64_t>(std::ldexp(m, 53));
  e2 -= 53;
  // Each factor of two removed saves a factor of five in the coefficient. 0.75 comes down to mant
  // = 3 and e2 = -2, so the result is 3 * 25 = 75 with exponent -2, exact and not rounded to 28
  // digits.
  while (e2 < 0 && (mant & 1u) == 0) {
    mant >>= 1;
    ++e2;
  }
  if (e2 >= 0) return DecimalAccess::make(neg, BigInt::from_uint64(mant).shifted_left(static_cast<std::size_t>(e2)), 0);
  // m / 2^k == m * 5^k / 10^k.
  BigInt c = BigInt::from_uint64(mant);
  for (int i = 0; i < -e2; ++i) c.mul_small_add(5, 0);
  return DecimalAccess::make(neg, std::move(c), e2);
}

// Reads the float's repr instead of its binary value: 0.1 becomes 1E-1 here, where from_double
// gives the long exact expansion.
Decimal Decimal::from_double_shortest(double d) {
  if (!std::isfinite(d)) return from_double(d);
  char text[40];
  const std::string_view repr(text, py_float_repr_to(d, text));
  // A repr has at most 17 digits and a three-digit exponent: the plain
  // reader takes every one.
  if (const PlainParts plain = parse_plain(repr); plain.ok) return from_plain(plain);
  return parse(repr);
}

// Most numeric columns hold nothing but plain texts, so they are read in
// one pass without copies. Anything else (blanks, underscores, other
// scripts' digits, NaN and Infinity, long coefficients, exponents near the
// limits) is refused here and decided by the general reader in try_parse.
Decimal::PlainParts Decimal::parse_plain(std::string_view s) noexcept {
  PlainParts out;
  const char* p = s.data();
  const char* const end = p + s.size();
  if (p == end) return out;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  auto is_digit = [&] { return p != end && static_cast<unsigned>(*p - '0') < 10; };
  // Leading zeros are no significant digits, and skipping them first keeps
  // the digit loop to one multiply-add.
  const char* const int_begin = p;
  while (p != end && *p == '0') ++p;
  const char* significant_begin = p;
  std::uint64_t c = 0;
  // c may wrap on a long run of digits. That is defined for unsigned values, and the limit of 19
  // significant digits below discards such a result.
  for (; is_digit(); ++p) c = c * 10 + static_cast<unsigned>(*p - '0');
  std::ptrdiff_t significant = p - significant_begin;
  const std::ptrdiff_t int_digits = p - int_begin;
  std::int64_t frac_digits = 0;
  if (p != end && *p == '.') {
    const char* const frac_begin = ++p;
    // Zeros after the point are skipped only while no significant digit has been seen, and they
    // still count in frac_digits. For "0.050" c is 50 and frac_digits is 3, so the value is 50E-3
    // and its trailing zero is kept.
    if (significant == 0) {
      while (p != end && *p == '0') ++p;
    }
    significant_begin = p;
    for (; is_digit(); ++p) c = c * 10 + static_cast<unsigned>(*p - '0');
    significant += p - significant_begin;
    frac_digits = p - frac_begin;
  }
  // Refuses texts without any digit, such as "." or "+", while "5." and ".5" pass. Nineteen digits
  // make at most 10^19 - 1, which fits in 64 bits.
  if (int_digits + frac_digits == 0 || significant > 19) return out;
  std::int64_t e = 0;
  if (p != end) {
    if (*p != 'e' && *p != 'E') return out;
    ++p;
    bool eneg = false;
    if (p != end && (*p == '+' || *p == '-')) eneg = *p++ == '-';
    const char* const exp_begin = p;
    for (; is_digit(); ++p) {
      if (p - exp_begin == 9) return out;  // long exponents are the general reader's
      e = e * 10 + (*p - '0');
    }
    if (p != end || p == exp_begin) return out;
    if (eneg) e = -e;
  }
  e -= frac_digits;
  if (e > std::numeric_limits<std::int32_t>::max() || e < std::numeric_limits<std::int32_t>::min()) return out;
  out.coefficient = c;
  out.exponent = static_cast<std::int32_t>(e);
  out.negative = negative;
  out.ok = true;
  return out;
}

// `out` is written only on success. Exceptions from the helpers, running out of memory included,
// end as false, so none crosses the noexcept boundary.
bool Decimal::try_parse(std::string_view original, Decimal& out) noexcept {
  if (const PlainParts plain = parse_plain(original); plain.ok) {
    out = from_plain(plain);
    return true;
  }
  try {
    const std::string ascii = py_numeric_ascii(original);
    const std::string_view text = ascii;
    auto is_space = [](char c) { return py_isspace(static_cast<unsigned char>(c)); };
    std::size_t b = 0, e = text.size();
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    // Python drops every underscore before reading the number.
    std::string buf;
    buf.reserve(e - b);
    for (std::size_t i = b; i < e; ++i) {
      // Underscores go after the outer blanks are trimmed, so " 1_000 " reads as 1000, while a
      // blank inside the number still makes it fail.
      if (text[i] != '_') buf.push_back(text[i]);
    }
    std::string_view s = buf;
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
    if (s.empty()) return false;
    auto iequals = [](std::string_view x, std::string_view y) {
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        char c = x[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != y[i]) return false;
      }
      return true;
    };
    if (iequals(s, "inf") || iequals(s, "infinity")) {
      out = DecimalAccess::special(neg, Special::Infinity);
      return true;
    }
    auto all_digits = [](std::string_view x) {
      for (char c : x) {
        if (c < '0' || c > '9') return false;
      }
      return true;
    };
    for (auto [word, kind] : {std::pair{std::string_view("nan"), Special::NaN}, {std::string_view("snan"), Special::SNaN}}) {
      if (s.size() >= word.size() && iequals(s.substr(0, word.size()), word)) {
        std::string_view payload = s.substr(word.size());
        if (!all_digits(payload)) return false;
        while (!payload.empty() && payload[0] == '0') payload.remove_prefix(1);
        // "NaN0012" carries the payload 12. Without digits, or with zeros alone, the coefficient
        // is zero, which prints as a bare NaN.
        Decimal r = DecimalAccess::make(neg, payload.empty() ? BigInt() : BigInt::parse(payload), 0, kind);
        out = r;
        return true;
      }
    }
    std::string_view int_part, frac_part;
    std::size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    int_part = s.substr(0, i);
    if (i < s.size() && s[i] == '.') {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      frac_part = s.substr(i + 1, j - i - 1);
      i = j;
    }
    if (int_part.empty() && frac_part.empty()) return false;
    std::int64_t exp = 0;
    if (i < s.size()) {
      if (s[i] != 'e' && s[i] != 'E') return false;
      ++i;
      bool eneg = false;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        eneg = s[i] == '-';
        ++i;
      }
      if (i == s.size() || !all_digits(s.substr(i))) return false;
      for (; i < s.size(); ++i) {
        exp = exp * 10 + (s[i] - '0');
        // The cap keeps exp from overflowing on a long run of digits. It is far wider than int32
        // because the fraction digits subtracted next may still bring the exponent back into
        // range.
        if (exp > std::int64_t{1} << 40) return false;  // beyond what we store
      }
      if (eneg) exp = -exp;
    }
    exp -= static_cast<std::int64_t>(frac_part.size());
    if (exp > std::numeric_limits<std::int32_t>::max() || exp < std::numeric_limits<std::int32_t>::min()) return false;
    // Coefficient: skip leading zeros, then uint64 while it fits.
    std::string digits;
    digits.reserve(int_part.size() + frac_part.size());
    digits.append(int_part);
    digits.append(frac_part);
    std::size_t z = 0;
    while (z + 1 < digits.size() && digits[z] == '0') ++z;
    std::string_view dv = std::string_view(digits).substr(z);
    if (dv.size() <= 19) {
      std::uint64_t c = 0;
      for (char ch : dv) c = c * 10 + static_cast<std::uint64_t>(ch - '0');
      out = DecimalAccess::make_small(neg, c, exp);
    } else {
      out = DecimalAccess::make(neg, BigInt::parse(dv), exp);
    }
    return true;
  } catch (...) {
    return false;
  }
}

Decimal Decimal::parse(std::string_view text) {
  Decimal r;
  if (!try_parse(text, r)) throw ValueError("[<class 'decimal.ConversionSyntax'>]");
  return r;
}

// Infinity gives "0" and a NaN without payload gives no digits; from_parts accepts the empty text
// and makes it a zero coefficient.
std::string Decimal::coefficient_digits() const {
  if (special_ == Special::Infinity) return "0";
  if (is_nan() && !big_ && small_ == 0) return "";
  if (big_) return big_->to_string();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, small_);
  return std::string(buf, res.ptr);
}

std::string Decimal::to_string() const {
  std::string out;
  if (negative_) out.push_back('-');
  switch (special_) {
    case Special::Infinity: return out + "Infinity";
    case Special::NaN: return out + "NaN" + coefficient_digits();
    case Special::SNaN: return out + "sNaN" + coefficient_digits();
    case Special::Finite: break;
  }
  const std::string c = coefficient_digits();
  const std::int64_t n = static_cast<std::int64_t>(c.size());
  const std::int64_t adjusted = exponent_ + n - 1;
  // Plain notation needs an exponent of at most 0 and a leading digit no lower than 10^-6: 5E-6
  // prints as 0.000005, 5E-7 stays 5E-7, and 12E+3 prints as 1.2E+4.
  if (exponent_ <= 0 && adjusted >= -6) {
    if (exponent_ == 0) return out + c;
    // 1234E-2 has point = 4 - 2 = 2 and prints as 12.34; 5E-3 has point = -2 and gets two zeros
    // after "0.".
    const std::int64_t point = n + exponent_;  // digits before the point
    if (point > 0) {
      out.append(c, 0, static_cast<std::size_t>(point));
      out.push_back('.');
      out.append(c, static_cast<std::size_t>(point), std::string::npos);
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += c;
    }
    return out;
  }
  out.push_back(c[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(c, 1, std::string::npos);
  }
  out.push_back('E');
  out.push_back(adjusted < 0 ? '-' : '+');
  out += std::to_string(adjusted < 0 ? -adjusted : adjusted);
  return out;
}

bool Decimal::is_zero() const noexcept { return special_ == Special::Finite && !big_ && small_ == 0; }

bool Decimal::is_integral() const {
  if (!is_finite()) return false;
  if (exponent_ >= 0 || is_zero()) return true;
  const std::uint64_t drop = static_cast<std::uint64_t>(-static_cast<std::int64_t>(exponent_));
  // A 64-bit coefficient is below 10^20, so a non-zero one with 20 or more places cannot be whole;
  // the test also keeps the index inside the table. 2.00 leaves 200 % 100 = 0, while 1.50 leaves
  // 50.
  if (!big_) return drop <= 19 && small_ % kPow10[drop] == 0;
  if (drop > big_->decimal_digits()) return false;
  return BigInt::divmod_trunc(*big_, BigInt::pow10(static_cast<unsigned>(drop))).second.is_zero();
}

int Decimal::compare(const Decimal& other) const {
  if (is_nan() || other.is_nan()) invalid_operation();
  if (is_infinite() || other.is_infinite()) {
    // Finite numbers rank 0, between the two infinities, so one infinite operand is enough to
    // decide.
    auto rank = [](const Decimal& d) { return d.is_infinite() ? (d.negative_ ? -1 : 1) : 0; };
    int ra = rank(*this), rb = rank(other);
    return ra == rb ? 0 : (ra < rb ? -1 : 1);
  }
  return DecimalAccess::compare_finite(*this, other);
}

std::size_t Decimal::hash() const {
  if (special_ == Special::SNaN) throw TypeError("Cannot hash a signaling NaN value.");
  if (special_ == Special::NaN) return 0;  // Python hashes NaN by identity; any constant keeps == consistent
  if (special_ == Special::Infinity) return static_cast<std::size_t>(negative_ ? -kHashInf : kHashInf);
  // Hashes coefficient * 10^exponent modulo 2^61 - 1, so equal numbers agree whatever their
  // exponents: 1.0 is 10 times the inverse of 10, which is 1, the same as for 1.
  const std::uint64_t cmod = big_ ? big_->magnitude_mod(kHashModulus) : small_ % kHashModulus;
  std::uint64_t exp_hash;
  if (exponent_ >= 0) {
    exp_hash = powmod(10, static_cast<std::uint64_t>(exponent_), kHashModulus);
  } else {
    // The modulus p is prime, so by Fermat's little theorem 10^(p - 2) is the inverse of 10, and
    // negative exponents become powers of it.
    const std::uint64_t inv10 = powmod(10, kHashModulus - 2, kHashModulus);
    exp_hash = powmod(inv10, static_cast<std::uint64_t>(-static_cast<std::int64_t>(exponent_)), kHashModulus);
  }
  auto h = static_cast<std::int64_t>(static_cast<unsigned __int128>(cmod) * exp_hash % kHashModulus);
  if (negative_) h = -h;
  // CPython keeps -1 as the error mark of its hash functions and returns -2 in its place.
  if (h == -1) h = -2;
  return static_cast<std::size_t>(h);
}

Decimal Decimal::add(const Decimal& o) const { return DecimalAccess::add(*this, o, false); }
Decimal Decimal::sub(const Decimal& o) const { return DecimalAccess::add(*this, o, true); }
Decimal Decimal::mul(const Decimal& o) const { return DecimalAccess::mul(*this, o); }
Decimal Decimal::div(const Decimal& o) const { return DecimalAccess::div(*this, o); }

// -x and abs(x) are context operations in Python: they round to the
// precision like any other result.
Decimal Decimal::neg() const {
  if (special_ == Special::SNaN) invalid_operation();
  Decimal r = *this;
  if (is_finite()) {
    r = DecimalAccess::finish(!negative_, DecimalAccess::coef(*this), exponent_, false);
    if (is_zero()) r.negative_ = false;  // -Decimal('0') is Decimal('0') under ROUND_HALF_EVEN
    return r;
  }
  if (!is_nan()) r.negative_ = !negative_;
  return r;
}

Decimal Decimal::abs() const {
  if (special_ == Special::SNaN) invalid_operation();
  Decimal r = *this;
  if (is_finite()) return DecimalAccess::finish(false, DecimalAccess::coef(*this), exponent_, false);
  if (!is_nan()) r.negative_ = false;
  return r;
}

// Only the exponent of `exp` counts for finite operands; its coefficient is ignored. 2.675 against
// 0.01 drops one digit of 2675 and gives 268E-2 under HalfEven, since 267 is odd.
Decimal Decimal::quantize(const Decimal& exp, Rounding rounding) const {
  if (!is_finite() || !exp.is_finite()) {
    if (auto n = DecimalAccess::nan_operand(*this, exp)) return *n;
    if (is_infinite() && exp.is_infinite()) return *this;
    invalid_operation();
  }
  const std::int64_t target = exp.exponent_;
  if (target > kEmax || target < kEtiny) invalid_operation();
  if (is_zero()) return DecimalAccess::make_small(negative_, 0, target);
  const std::int64_t adj = DecimalAccess::adjusted(*this);
  // The result has adj - target + 1 digits before any carry, so refusing here avoids building a
  // huge coefficient.
  if (adj - target + 1 > kPrec) invalid_operation();
  BigInt c = DecimalAccess::coef(*this);
  if (exponent_ >= target) {
    c = times_pow10(c, static_cast<std::uint64_t>(exponent_ - target));
  } else {
    c = round_drop(c, static_cast<std::uint64_t>(target - exponent_), negative_, rounding, false);
  }
  // Rounding can carry into a 29th digit: 28 nines followed by .9 pass the first check and can
  // become 10^28 at target 0.
  if (digit_count(c) > static_cast<std::size_t>(kPrec)) invalid_operation();
  return DecimalAccess::make(negative_, std::move(c), target);
}

Decimal Decimal::round_to_precision(int precision, Rounding rounding) const {
  if (!is_finite()) return *this;
  // Shorter coefficients are not padded: under HalfEven, precision 3 turns 12345 into 123E+2 and
  // leaves 1.5 alone.
  return DecimalAccess::finish(negative_, DecimalAccess::coef(*this), exponent_, false, precision, rounding);
}

double Decimal::to_double() const {
  if (special_ == Special::SNaN) throw ValueError("cannot convert signaling NaN to float");
  if (special_ == Special::NaN) return negative_ ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  if (special_ == Special::Infinity) return negative_ ? -HUGE_VAL : HUGE_VAL;
  // Integers below 2^53 are exact in a double, so they need no text; a negative zero comes out as
  // -0.0.
  if (!big_ && small_ < (1ull << 53) && exponent_ == 0) return negative_ ? -static_cast<double>(small_) : static_cast<double>(small_);
  // Correct rounding from the exact text, as float(str(d)) does.
  std::string s = to_string();
  double d = 0;
  const char* first = s.data();
  if (*first == '-') ++first;
  std::from_chars(first, s.data() + s.size(), d);
  return negative_ ? -d : d;
}

BigInt Decimal::to_big_int() const {
  if (is_nan()) throw ValueError("cannot convert NaN to integer");
  if (is_infinite()) throw OverflowError("cannot convert Infinity to integer");
  BigInt c = DecimalAccess::coef(*this);
  if (exponent_ >= 0) {
    c = times_pow10(c, static_cast<std::uint64_t>(exponent_));
  } else {
    const std::uint64_t drop = static_cast<std::uint64_t>(-static_cast<std::int64_t>(exponent_));
    // Cuts toward zero: -1.9 has coefficient 19, 19 / 10 leaves 1, and the result is -1. With more
    // places than digits the answer is 0 and no power of ten is built.
    c = drop > digit_count(c) ? BigInt() : BigInt::divmod_trunc(c, BigInt::pow10(static_cast<unsigned>(drop))).first;
  }
  return negative_ ? -c : c;
}

bool Decimal::fits_int64() const {
  if (!is_finite()) return false;
  // A leading digit at 10^20 or above is out of range. This test comes first because to_big_int
  // would write out a number like 1E+999999 in full.
  if (DecimalAccess::adjusted(*this) > 19) return false;
  return to_big_int().fits_int64();
}

// A fraction is cut off, not refused: 2.9 gives 2.
std::int64_t Decimal::to_int64() const {
  if (!fits_int64()) {
    if (is_nan()) throw ValueError("cannot convert NaN to integer");
    throw OverflowError("Python int too large to convert to C long");
  }
  return to_big_int().to_int64();
}

Decimal Decimal::from_parts(bool negative, std::string_view digits, std::int32_t exponent, Special special) {
  BigInt c;
  if (!digits.empty()) c = BigInt::parse(digits);
  // Infinity and NaN take exponent 0 whatever was passed, and a finite coefficient is kept in
  // full, without rounding to 28 digits.
  return DecimalAccess::make(negative, std::move(c), special == Special::Finite ? exponent : 0, special);
}

}  // namespace vx
