#pragma once
// Request bodies read as models: a body the model refuses answers 422 with
// each issue located under "body", before the handler's guard runs.
#include <utility>

#include "api/http/http.hpp"
#include "backend/core/model.hpp"

namespace vx::api::http {

[[noreturn]] void refuse_body(const model::ModelValidationError& e);

// The request's JSON body read by `read` (a function of the body Value).
template <class Read>
auto read_body_with(const Request& req, Read&& read) {
  const Value body = req.json();
  try {
    return std::forward<Read>(read)(body);
  } catch (const model::ModelValidationError& e) {
    refuse_body(e);
  }
}

}  // namespace vx::api::http
