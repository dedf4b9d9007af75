#pragma once
// The identifiers a read has handed out, so that a later page's rows that
// repeat one of them are left out. Identifiers compare as Python compares
// them: 7, 7.0, Decimal("7") and True == 1 are one identifier each with its
// equal, 7 and "7" two.
//
// Whole numbers are kept as runs of consecutive numbers: a read whose ids
// come in order (as most services give them) holds a handful of runs
// however many millions of records it handed out. Every other identifier
// (texts, fractions, numbers beyond 64 bits) is kept one by one.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_set>

#include "backend/core/value.hpp"

namespace vx::adaptors::api {

class RecordIdSet {
 public:
  [[nodiscard]] bool contains(const Value& id) const;
  void insert(const Value& id);
  [[nodiscard]] bool empty() const noexcept { return runs_.empty() && others_.empty(); }
  // How many runs of whole numbers are kept: what the whole numbers cost.
  [[nodiscard]] std::size_t run_count() const noexcept { return runs_.size(); }

  // The 64-bit whole number a value equals, if it is a number equal to one.
  [[nodiscard]] static std::optional<std::int64_t> whole_number(const Value& id);

 private:
  std::map<std::int64_t, std::int64_t> runs_;  // first -> last; disjoint, none adjacent to another
  std::unordered_set<Value, ValueHash> others_;
};

}  // namespace vx::adaptors::api
