/*
 * Remembers identifiers and answers whether one was seen before. Both lookup and insertion first
 * pass through whole_number, so equal numbers of different kinds reach the same run, and
 * everything else goes to the hash set. Insertion merges neighbouring runs, which lookup relies on
 * to check a single run.
 */
#include "backend/adaptors/api/record_ids.hpp"

#include <cmath>
#include <iterator>
#include <limits>

#include "backend/core/decimal.hpp"

namespace vx::adaptors::api {

std::optional<std::int64_t> RecordIdSet::whole_number(const Value& id) {
  switch (id.kind()) {
    case ValueKind::Int: return id.as_int();
    case ValueKind::Bool: return id.as_bool() ? 1 : 0;
    case ValueKind::Float: {
      const double f = id.as_float();
      // 2^63 is the first double past the range; -2^63 is in it.
      if (!std::isfinite(f) || std::trunc(f) != f || f < -9223372036854775808.0 || f >= 9223372036854775808.0) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(f);
    }
    case ValueKind::Decimal: {
      const Decimal& d = id.as_decimal();
      if (!d.is_finite() || !d.is_integral() || !d.fits_int64()) return std::nullopt;
      return d.to_int64();
    }
    default: return std::nullopt;  // a big integer is never within 64 bits: it is kept as itself
  }
}

bool RecordIdSet::contains(const Value& id) const {
  const std::optional<std::int64_t> n = whole_number(id);
  if (!n) return others_.contains(id);
  // Only the run before `after` can hold n: with runs 1-3 and 7-9, 8 is checked against 7-9, and 5
  // against 1-3.
  auto after = runs_.upper_bound(*n);
  if (after == runs_.begin()) return false;
  return std::prev(after)->second >= *n;
}

void RecordIdSet::insert(const Value& id) {
  const std::optional<std::int64_t> whole = whole_number(id);
  if (!whole) {
    others_.insert(id);
    return;
  }
  const std::int64_t n = *whole;
  auto after = runs_.upper_bound(n);  // the first run starting past n
  // The test against the maximum keeps n + 1 from overflowing.
  const bool joins_after = after != runs_.end() && n != std::numeric_limits<std::int64_t>::max() && after->first == n + 1;
  if (after != runs_.begin()) {
    auto before = std::prev(after);
    if (before->second >= n) return;  // held already
    if (before->second == n - 1) {    // n > before->first, so n - 1 does not overflow
      before->second = n;
      // n closed the gap: 4 between 1-3 and 5-9 leaves 1-9.
      if (joins_after) {
        before->second = after->second;
        runs_.erase(after);
      }
      return;
    }
  }
  // A map key cannot change, so the run is re-entered under its new start.
  if (joins_after) {
    const std::int64_t last = after->second;
    after = runs_.erase(after);
    runs_.emplace_hint(after, n, last);
    return;
  }
  runs_.emplace_hint(after, n, n);
}

}  // namespace vx::adaptors::api
