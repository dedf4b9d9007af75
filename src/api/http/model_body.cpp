/*
 * Turns a model's refusal into the ValidationError the HTTP layer answers with, keeping each
 * issue's message, type and order.
 */
#include "api/http/model_body.hpp"

#include <string>
#include <variant>
#include <vector>

namespace vx::api::http {

void refuse_body(const model::ModelValidationError& e) {
  std::vector<ValidationIssue> issues;
  for (const auto& issue : e.issues()) {
    std::vector<std::string> loc = {"body"};
    for (const auto& part : issue.loc) {
      // List indexes become text: a loc of "items", 2 ends as ["body", "items", "2"].
      loc.push_back(std::holds_alternative<std::string>(part) ? std::get<std::string>(part)
                                                              : std::to_string(std::get<std::int64_t>(part)));
    }
    issues.push_back({std::move(loc), issue.msg, issue.type});
  }
  throw ValidationError(std::move(issues));
}

}  // namespace vx::api::http
