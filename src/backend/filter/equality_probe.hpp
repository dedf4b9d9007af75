#pragma once
// Finding candidates by hash: for a filter that is an AND of equalities (a
// basic query, an atomic Is Equal To condition, or an AND of such
// conditions), the keys under which a record's value of one field can be
// found if the record is to pass. A lookup indexes its pooled records by
// that field once, and confirms each candidate with the exact test.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/core/value.hpp"
#include "backend/filter/query.hpp"

namespace vx::filter {

struct EqualityProbe {
  std::string field;
  // Basic queries also match a record by its value's text form through the
  // field's data type, so the index holds that form too.
  bool text_forms = false;
  std::vector<Value> keys;
};

// nullopt when the filter has no such shape or its keys cannot be computed
// (then every record is a candidate).
[[nodiscard]] std::optional<EqualityProbe> equality_probe(const Query& query, const Variables& variables);

// Records by their value of one field, for probes of one shape.
class EqualityIndex {
 public:
  EqualityIndex(std::string field, bool text_forms);

  [[nodiscard]] const std::string& field() const noexcept { return field_; }
  [[nodiscard]] bool text_forms() const noexcept { return text_forms_; }

  // Files the record found at `position` of the caller's pool.
  void add(std::size_t position, const Record& record);
  // Ascending positions of the records that may pass a filter with this
  // probe (records the index cannot file are always candidates).
  [[nodiscard]] std::vector<std::size_t> candidates(const EqualityProbe& probe) const;

 private:
  std::string field_;
  bool text_forms_;
  std::unordered_multimap<std::size_t, std::pair<Value, std::size_t>> by_hash_;
  std::vector<std::size_t> always_;
};

}  // namespace vx::filter
