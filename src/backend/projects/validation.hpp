#pragma once
// One finding of a validation (a formula too long, a filter that cannot be
// converted, a mapping whose types differ). Validating components return
// lists of these, and the API hands them to the frontend as they are.
#include <optional>
#include <string>
#include <utility>

#include "backend/core/model.hpp"

namespace vx::projects {

enum class Severity { Error, Warning, Message };

struct ValidationIssue {
  Severity severity = Severity::Error;
  std::string message;
  std::optional<std::string> suggestion;
  std::optional<std::string> key;
  std::optional<std::string> location;
  bool external = false;

  // The fields components fill; the others keep their defaults.
  static ValidationIssue make(Severity severity, std::string message, std::optional<std::string> key = std::nullopt) {
    ValidationIssue issue;
    issue.severity = severity;
    issue.message = std::move(message);
    issue.key = std::move(key);
    return issue;
  }

  static const model::SchemaBase& model_schema();
  friend bool operator==(const ValidationIssue&, const ValidationIssue&) = default;
};

}  // namespace vx::projects
