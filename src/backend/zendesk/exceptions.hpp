#pragma once
// The help centre's error answers as one small family of exceptions, so a
// caller reacts by class: rejected credentials, a missing resource, a rate
// limit that outlasted the client's retries, a refused record, or any other
// failed request. The classes only carry what the client's status check
// hands them; they never look at an answer themselves.
//
// Failures of the transport (refused connection, time-out, certificate,
// an answer over the size bound) are `HelpCentreTransportError`, which is
// deliberately outside this family: a handler for `ZendeskError` does not
// take them, and the client never retries them.
#include <cstdint>
#include <string>

#include "backend/core/errors.hpp"
#include "backend/core/value.hpp"

namespace vx::zendesk {

// The root of the family; nothing raises it directly.
class ZendeskError : public vx::Error {
 public:
  using vx::Error::Error;
  [[nodiscard]] const char* kind() const noexcept override { return "ZendeskError"; }
};

// An error answer. The text is "Zendesk API error (<status>): <message>".
class ZendeskAPIError : public ZendeskError {
 public:
  // `details` is kept when it is a non-empty value; otherwise a fresh empty map.
  ZendeskAPIError(std::int64_t status_code, std::string message, Value details = Value());
  [[nodiscard]] const char* kind() const noexcept override { return "ZendeskAPIError"; }

  [[nodiscard]] std::int64_t status_code() const noexcept { return status_code_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] const Value& details() const noexcept { return details_; }

 private:
  std::int64_t status_code_;
  std::string message_;
  Value details_;
};

class ZendeskAuthenticationError : public ZendeskAPIError {
 public:
  explicit ZendeskAuthenticationError(std::string message = "Authentication failed", Value details = Value())
      : ZendeskAPIError(401, std::move(message), std::move(details)) {}
  [[nodiscard]] const char* kind() const noexcept override { return "ZendeskAuthenticationError"; }
};

class ZendeskNotFoundError : public ZendeskAPIError {
 public:
  explicit ZendeskNotFoundError(std::string message = "Resource not found", Value details = Value())
      : ZendeskAPIError(404, std::move(message), std::move(details)) {}
  [[nodiscard]] const char* kind() const noexcept override { return "ZendeskNotFoundError"; }
};

// `retry_after` (seconds) has no default and is kept exactly as given; it
// is not part of the text.
class ZendeskRateLimitError : public ZendeskAPIError {
 public:
  explicit ZendeskRateLimitError(double retry_after, std::string message = "Rate limit exceeded",
                                 Value details = Value())
      : ZendeskAPIError(429, std::move(message), std::move(details)), retry_after_(retry_after) {}
  [[nodiscard]] const char* kind() const noexcept override { return "ZendeskRateLimitError"; }
  [[nodiscard]] double retry_after() const noexcept { return retry_after_; }

 private:
  double retry_after_;
};

class ZendeskValidationError : public ZendeskAPIError {
 public:
  explicit ZendeskValidationError(std::string message = "Validation failed", Value details = Value())
      : ZendeskAPIError(422, std::move(message), std::move(details)) {}
  [[nodiscard]] const char* kind() const noexcept override { return "ZendeskValidationError"; }
};

// A listing that could not be read to its end: a page the help centre
// failed, or answers the paging walk cannot follow (a page that repeats
// the one before, a listing paged by cursor only). What was read of it is
// no listing, so it must not be taken for one.
class ZendeskListingError : public ZendeskError {
 public:
  using ZendeskError::ZendeskError;
  [[nodiscard]] const char* kind() const noexcept override { return "ZendeskListingError"; }
};

// A listing that changed while it was read: its count differs from page
// to page, or a record comes twice. What shifted between its pages may
// have been passed over; read again, it can be whole.
class ZendeskListingChangedError : public ZendeskListingError {
 public:
  using ZendeskListingError::ZendeskListingError;
  [[nodiscard]] const char* kind() const noexcept override { return "ZendeskListingChangedError"; }
};

// The request never got a complete answer: connection, TLS, time-out, or
// an answer larger than the client accepts. Never retried.
class HelpCentreTransportError : public vx::OSError {
 public:
  using vx::OSError::OSError;
  [[nodiscard]] const char* kind() const noexcept override { return "TransportError"; }
};

}  // namespace vx::zendesk
