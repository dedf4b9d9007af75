#pragma once
// The summary of record-level checks that a step made during a run (custom
// validation rules, sampling validation), shown by the execution viewer as
// one success, warning or error alert. Results of one step with the same
// title are merged chunk by chunk into one.
#include <cstdint>
#include <optional>
#include <string>

#include "backend/core/model.hpp"

namespace vx::projects {

enum class ValidationResultType { Success, Warning, Error };

struct ValidationResult {
  ValidationResultType type = ValidationResultType::Success;
  std::optional<std::string> title;
  std::string message;
  std::int64_t total_checked = 0;
  std::int64_t total_failures = 0;  // errors, warned and skipped records together
  std::int64_t errors = 0;
  std::int64_t warnings = 0;
  std::int64_t skipped = 0;

  // Adds the other result's counters and derives type and message anew;
  // the title stays.
  void merge(const ValidationResult& other);

  static const model::SchemaBase& model_schema();
  friend bool operator==(const ValidationResult&, const ValidationResult&) = default;
};

}  // namespace vx::projects
