#include "backend/core/big_int.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"

namespace vx {

namespace {

using Limbs = std::vector<std::uint32_t>;
constexpr std::uint64_t kHashModulus = (std::uint64_t{1} << 61) - 1;

int compare_mag(const Limbs& a, const Limbs& b) noexcept {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (std::size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

Limbs add_mag(const Limbs& a, const Limbs& b) {
  const Limbs& x = a.size() >= b.size() ? a : b;
  const Limbs& y = a.size() >= b.size() ? b : a;
  Limbs r(x.size() + 1);
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    std::uint64_t s = std::uint64_t{x[i]} + (i < y.size() ? y[i] : 0) + carry;
    r[i] = static_cast<std::uint32_t>(s);
    carry = s >> 32;
  }
  r[x.size()] = static_cast<std::uint32_t>(carry);
  return r;
}

// a - b with |a| >= |b|.
Limbs sub_mag(const Limbs& a, const Limbs& b) {
  Limbs r(a.size());
  std::int64_t borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::int64_t d = std::int64_t{a[i]} - (i < b.size() ? b[i] : 0) - borrow;
    borrow = d < 0 ? 1 : 0;
    r[i] = static_cast<std::uint32_t>(d + (borrow << 32));
  }
  return r;
}

Limbs mul_mag(const Limbs& a, const Limbs& b) {
  if (a.empty() || b.empty()) return {};
  Limbs r(a.size() + b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::uint64_t carry = 0;
    const std::uint64_t ai = a[i];
    for (std::size_t j = 0; j < b.size(); ++j) {
      std::uint64_t t = ai * b[j] + r[i + j] + carry;
      r[i + j] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    r[i + b.size()] = static_cast<std::uint32_t>(carry);
  }
  return r;
}

void trim_limbs(Limbs& v) {
  while (!v.empty() && v.back() == 0) v.pop_back();
}

// Knuth's algorithm D: quotient and remainder of magnitudes, b non-zero.
void divmod_mag(const Limbs& a, const Limbs& b, Limbs& q, Limbs& r) {
  if (compare_mag(a, b) < 0) {
    q.clear();
    r = a;
    return;
  }
  if (b.size() == 1) {
    q.assign(a.size(), 0);
    std::uint64_t rem = 0;
    for (std::size_t i = a.size(); i-- > 0;) {
      std::uint64_t cur = (rem << 32) | a[i];
      q[i] = static_cast<std::uint32_t>(cur / b[0]);
      rem = cur % b[0];
    }
    trim_limbs(q);
    r.clear();
    if (rem) r.push_back(static_cast<std::uint32_t>(rem));
    return;
  }
  const int s = std::countl_zero(b.back());
  const std::size_t n = b.size();
  const std::size_t m = a.size() - n;
  Limbs vn(n), un(a.size() + 1);
  for (std::size_t i = n - 1; i > 0; --i) {
    vn[i] = (b[i] << s) | (s ? static_cast<std::uint32_t>(std::uint64_t{b[i - 1]} >> (32 - s)) : 0);
  }
  vn[0] = b[0] << s;
  un[a.size()] = s ? static_cast<std::uint32_t>(std::uint64_t{a.back()} >> (32 - s)) : 0;
  for (std::size_t i = a.size() - 1; i > 0; --i) {
    un[i] = (a[i] << s) | (s ? static_cast<std::uint32_t>(std::uint64_t{a[i - 1]} >> (32 - s)) : 0);
  }
  un[0] = a[0] << s;
  q.assign(m + 1, 0);
  constexpr std::uint64_t kBase = std::uint64_t{1} << 32;
  for (std::size_t j = m + 1; j-- > 0;) {
    std::uint64_t num = (std::uint64_t{un[j + n]} << 32) | un[j + n - 1];
    std::uint64_t qhat = num / vn[n - 1];
    std::uint64_t rhat = num % vn[n - 1];
    while (qhat >= kBase || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      if (rhat >= kBase) break;
    }
    std::int64_t borrow = 0;
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t p = qhat * vn[i] + carry;
      carry = p >> 32;
      std::int64_t t = std::int64_t{un[i + j]} - static_cast<std::int64_t>(p & 0xffffffffu) - borrow;
      borrow = t < 0 ? 1 : 0;
      un[i + j] = static_cast<std::uint32_t>(t + (borrow << 32));
    }
    std::int64_t t = std::int64_t{un[j + n]} - static_cast<std::int64_t>(carry) - borrow;
    borrow = t < 0 ? 1 : 0;
    un[j + n] = static_cast<std::uint32_t>(t + (borrow << 32));
    if (borrow) {
      --qhat;
      std::uint64_t c = 0;
      for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t sum = std::uint64_t{un[i + j]} + vn[i] + c;
        un[i + j] = static_cast<std::uint32_t>(sum);
        c = sum >> 32;
      }
      un[j + n] = static_cast<std::uint32_t>(std::uint64_t{un[j + n]} + c);
    }
    q[j] = static_cast<std::uint32_t>(qhat);
  }
  trim_limbs(q);
  r.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    r[i] = (un[i] >> s) | (s ? static_cast<std::uint32_t>(std::uint64_t{un[i + 1]} << (32 - s)) : 0);
  }
  trim_limbs(r);
}

// int() strips C's whitespace only, once non-ASCII spaces became ' '.
bool is_py_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

BigInt::BigInt(std::int64_t v) {
  neg_ = v < 0;
  std::uint64_t m = neg_ ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  while (m) {
    mag_.push_back(static_cast<std::uint32_t>(m));
    m >>= 32;
  }
}

BigInt BigInt::from_uint64(std::uint64_t v) {
  BigInt r;
  while (v) {
    r.mag_.push_back(static_cast<std::uint32_t>(v));
    v >>= 32;
  }
  return r;
}

BigInt BigInt::from_double(double d) {
  if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
  d = std::trunc(d);
  if (std::fabs(d) < 9.2e18) return BigInt(static_cast<std::int64_t>(d));
  int exp = 0;
  double m = std::frexp(std::fabs(d), &exp);  // |d| = m * 2^exp, 0.5 <= m < 1
  auto mant = static_cast<std::uint64_t>(std::ldexp(m, 53));
  BigInt r = from_uint64(mant).shifted_left(static_cast<std::size_t>(exp - 53));
  r.neg_ = d < 0;
  return r;
}

bool BigInt::try_parse(std::string_view original, BigInt& out) {
  const std::string ascii = py_numeric_ascii(original);
  const std::string_view text = ascii;
  std::size_t b = 0, e = text.size();
  while (b < e && is_py_space(text[b])) ++b;
  while (e > b && is_py_space(text[e - 1])) --e;
  bool neg = false;
  if (b < e && (text[b] == '+' || text[b] == '-')) {
    neg = text[b] == '-';
    ++b;
  }
  if (b == e) return false;
  BigInt r;
  std::uint32_t chunk = 0, chunk_mul = 1;
  bool prev_digit = false;
  for (std::size_t i = b; i < e; ++i) {
    char c = text[i];
    if (c == '_') {
      if (!prev_digit || i + 1 == e) return false;
      prev_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return false;
    prev_digit = true;
    chunk = chunk * 10 + static_cast<std::uint32_t>(c - '0');
    chunk_mul *= 10;
    if (chunk_mul == 1000000000u) {
      r.mul_small_add(chunk_mul, chunk);
      chunk = 0;
      chunk_mul = 1;
    }
  }
  if (chunk_mul > 1) r.mul_small_add(chunk_mul, chunk);
  r.neg_ = neg && !r.mag_.empty();
  out = std::move(r);
  return true;
}

BigInt BigInt::parse(std::string_view text) {
  BigInt r;
  if (!try_parse(text, r)) {
    throw ValueError("invalid literal for int() with base 10: " + py_repr_string(text));
  }
  return r;
}

BigInt BigInt::pow10(unsigned n) {
  BigInt r = from_uint64(1);
  while (n >= 9) {
    r.mul_small_add(1000000000u, 0);
    n -= 9;
  }
  static constexpr std::uint32_t kSmall[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  if (n) r.mul_small_add(kSmall[n], 0);
  return r;
}

std::string BigInt::to_string() const {
  if (mag_.empty()) return "0";
  BigInt t = abs();
  std::vector<std::uint32_t> chunks;
  while (!t.mag_.empty()) chunks.push_back(t.divmod_small(1000000000u));
  std::string s;
  if (neg_) s.push_back('-');
  s += std::to_string(chunks.back());
  for (std::size_t i = chunks.size() - 1; i-- > 0;) {
    std::string part = std::to_string(chunks[i]);
    s.append(9 - part.size(), '0');
    s += part;
  }
  return s;
}

bool BigInt::fits_int64() const noexcept {
  if (mag_.size() > 2) return false;
  std::uint64_t m = magnitude_u64();
  return neg_ ? m <= (std::uint64_t{1} << 63) : m < (std::uint64_t{1} << 63);
}

std::int64_t BigInt::to_int64() const {
  if (!fits_int64()) throw OverflowError("Python int too large to convert to C long");
  std::uint64_t m = magnitude_u64();
  return neg_ ? static_cast<std::int64_t>(~m + 1) : static_cast<std::int64_t>(m);
}

bool BigInt::fits_uint64() const noexcept { return mag_.size() <= 2; }

std::uint64_t BigInt::magnitude_u64() const noexcept {
  std::uint64_t m = 0;
  if (!mag_.empty()) m = mag_[0];
  if (mag_.size() > 1) m |= std::uint64_t{mag_[1]} << 32;
  return m;
}

std::size_t BigInt::bit_length() const noexcept {
  if (mag_.empty()) return 0;
  return (mag_.size() - 1) * 32 + (32 - static_cast<std::size_t>(std::countl_zero(mag_.back())));
}

double BigInt::to_double() const noexcept {
  if (mag_.empty()) return 0.0;
  std::size_t bits = bit_length();
  double r;
  if (bits <= 64) {
    r = static_cast<double>(magnitude_u64());  // the conversion rounds half-even
  } else if (bits > 1024) {
    r = HUGE_VAL;
  } else {
    // Keep the top 64 bits and fold everything below into a sticky bit, so
    // the one rounding done by the conversion is the right one.
    std::size_t shift = bits - 64;
    std::uint64_t top = 0;
    bool sticky = false;
    for (std::size_t i = 0; i < bits; ++i) {
      bool bit = (mag_[i / 32] >> (i % 32)) & 1u;
      if (i < shift) {
        sticky = sticky || bit;
      } else {
        top |= std::uint64_t{bit} << (i - shift);
      }
    }
    // Only 53 bits survive; bit 0 of `top` is below the rounding bit, so
    // or-ing the sticky bit into it cannot flip a tie the wrong way.
    if (sticky) top |= 1;
    r = std::ldexp(static_cast<double>(top), static_cast<int>(shift));
  }
  return neg_ ? -r : r;
}

std::size_t BigInt::decimal_digits() const {
  if (mag_.empty()) return 1;
  if (mag_.size() <= 2) {
    std::uint64_t m = magnitude_u64();
    std::size_t d = 1;
    while (m >= 10) {
      m /= 10;
      ++d;
    }
    return d;
  }
  return to_string().size() - (neg_ ? 1 : 0);
}

std::uint64_t BigInt::magnitude_mod(std::uint64_t m) const noexcept {
  unsigned __int128 r = 0;
  for (std::size_t i = mag_.size(); i-- > 0;) r = ((r << 32) | mag_[i]) % m;
  return static_cast<std::uint64_t>(r);
}

std::int64_t BigInt::py_hash() const noexcept {
  auto h = static_cast<std::int64_t>(magnitude_mod(kHashModulus));
  if (neg_) h = -h;
  return h == -1 ? -2 : h;
}

int BigInt::compare(const BigInt& o) const noexcept {
  if (neg_ != o.neg_) return neg_ ? -1 : 1;
  int c = compare_mag(mag_, o.mag_);
  return neg_ ? -c : c;
}

BigInt BigInt::operator-() const {
  BigInt r = *this;
  if (!r.mag_.empty()) r.neg_ = !r.neg_;
  return r;
}

BigInt BigInt::abs() const {
  BigInt r = *this;
  r.neg_ = false;
  return r;
}

BigInt operator+(const BigInt& a, const BigInt& b) {
  BigInt r;
  if (a.neg_ == b.neg_) {
    r.mag_ = add_mag(a.mag_, b.mag_);
    r.neg_ = a.neg_;
  } else if (compare_mag(a.mag_, b.mag_) >= 0) {
    r.mag_ = sub_mag(a.mag_, b.mag_);
    r.neg_ = a.neg_;
  } else {
    r.mag_ = sub_mag(b.mag_, a.mag_);
    r.neg_ = b.neg_;
  }
  r.trim();
  return r;
}

BigInt operator-(const BigInt& a, const BigInt& b) { return a + (-b); }

BigInt operator*(const BigInt& a, const BigInt& b) {
  BigInt r;
  r.mag_ = mul_mag(a.mag_, b.mag_);
  r.neg_ = a.neg_ != b.neg_;
  r.trim();
  return r;
}

BigInt BigInt::shifted_left(std::size_t bits) const {
  if (mag_.empty()) return {};
  BigInt r;
  r.neg_ = neg_;
  std::size_t limbs = bits / 32, s = bits % 32;
  r.mag_.assign(limbs, 0);
  std::uint32_t carry = 0;
  for (std::uint32_t x : mag_) {
    r.mag_.push_back(s ? (x << s) | carry : x);
    carry = s ? static_cast<std::uint32_t>(std::uint64_t{x} >> (32 - s)) : 0;
  }
  if (carry) r.mag_.push_back(carry);
  return r;
}

std::pair<BigInt, BigInt> BigInt::divmod_trunc(const BigInt& a, const BigInt& b) {
  if (b.is_zero()) throw ZeroDivisionError("integer division or modulo by zero");
  BigInt q, r;
  divmod_mag(a.mag_, b.mag_, q.mag_, r.mag_);
  q.neg_ = !q.mag_.empty() && a.neg_ != b.neg_;
  r.neg_ = !r.mag_.empty() && a.neg_;
  return {std::move(q), std::move(r)};
}

std::pair<BigInt, BigInt> BigInt::divmod(const BigInt& a, const BigInt& b) {
  auto [q, r] = divmod_trunc(a, b);
  if (!r.is_zero() && r.neg_ != b.neg_) {
    q = q - BigInt(1);
    r = r + b;
  }
  return {std::move(q), std::move(r)};
}

void BigInt::mul_small_add(std::uint32_t mul, std::uint32_t add) {
  std::uint64_t carry = add;
  for (auto& limb : mag_) {
    std::uint64_t t = std::uint64_t{limb} * mul + carry;
    limb = static_cast<std::uint32_t>(t);
    carry = t >> 32;
  }
  if (carry) mag_.push_back(static_cast<std::uint32_t>(carry));
  trim();
}

std::uint32_t BigInt::divmod_small(std::uint32_t d) {
  std::uint64_t rem = 0;
  for (std::size_t i = mag_.size(); i-- > 0;) {
    std::uint64_t cur = (rem << 32) | mag_[i];
    mag_[i] = static_cast<std::uint32_t>(cur / d);
    rem = cur % d;
  }
  trim();
  return static_cast<std::uint32_t>(rem);
}

void BigInt::trim() noexcept {
  trim_limbs(mag_);
  if (mag_.empty()) neg_ = false;
}

}  // namespace vx
