/*
 * Builds the text and stored fields shared by the status-carrying help centre errors.
 */
#include "backend/zendesk/exceptions.hpp"

#include <utility>

namespace vx::zendesk {

namespace {
std::string error_text(std::int64_t status_code, const std::string& message) {
  return "Zendesk API error (" + std::to_string(status_code) + "): " + message;
}
}  // namespace

// The base is initialised first, so its text reads message before message_ takes it over.
ZendeskAPIError::ZendeskAPIError(std::int64_t status_code, std::string message, Value details)
    : ZendeskError(error_text(status_code, message)),
      status_code_(status_code),
      message_(std::move(message)),
      details_(details.truthy() ? std::move(details) : Value::map()) {}

}  // namespace vx::zendesk
