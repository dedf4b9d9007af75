#pragma once
// The error kinds of a REST exchange that callers tell apart.
//
// The retry strategy retries `HttpTimeoutError` only where its time-out
// rules say so, and every other `HttpTransportError` always; it never
// retries `ResponseTooLargeError` or `ServerTimeoutException`. Callers that
// shrink a batch on a time-out (extract paging, batch writes) catch
// `HttpTimeoutError` and `ServerTimeoutException`.
#include <string>

#include "backend/core/errors.hpp"

namespace vx::adaptors::api {

// A reply that shows a server-side time-out (the strategy's
// `is_server_timeout` formula held) and is not to be retried.
VX_DECLARE_ERROR(ServerTimeoutException, Error);

// The HTTP client could not complete an exchange: connection refused or
// reset, TLS and protocol errors, proxy errors, an unsupported URL scheme, a
// body whose content encoding cannot be decoded.
VX_DECLARE_ERROR(HttpTransportError, OSError);

// The connection dropped while the reply's body was being received (a body
// cut short of its declared length, a reset in the middle of it), after
// the reply's status line came: `status()` is the status it gave.
class ConnectionDroppedError : public HttpTransportError {
 public:
  explicit ConnectionDroppedError(const std::string& message, long status = 0)
      : HttpTransportError(message), status_(status) {}
  [[nodiscard]] const char* kind() const noexcept override { return "ConnectionDroppedError"; }
  [[nodiscard]] long status() const noexcept { return status_; }

 private:
  long status_;
};

// A request asked to go out once (a write) whose bytes went out on a
// connection that then closed, was reset or died with no answer at all. The
// service may have acted on it, so it is never sent again: not by the
// client on a new connection, nor by a retry strategy.
VX_DECLARE_ERROR(UnansweredWriteError, HttpTransportError);

// The phase of an exchange that ran out of time.
enum class TimeoutPhase { connect, inactivity, pool, deadline };

// A time-out of the HTTP client: connecting, no bytes moving either way for
// the whole time-out (sending or receiving), waiting for a free pooled
// connection, or the whole exchange outlasting the client's deadline.
class HttpTimeoutError : public HttpTransportError {
 public:
  HttpTimeoutError(const std::string& message, TimeoutPhase phase, bool request_sent = false)
      : HttpTransportError(message), phase_(phase), request_sent_(request_sent) {}
  [[nodiscard]] const char* kind() const noexcept override { return "HttpTimeoutError"; }
  [[nodiscard]] TimeoutPhase phase() const noexcept { return phase_; }
  // Whether bytes of the request had gone out when time ran out: the
  // service may have taken it and be acting on it.
  [[nodiscard]] bool request_sent() const noexcept { return request_sent_; }

 private:
  TimeoutPhase phase_;
  bool request_sent_;
};

// A request that needs the connection's shared client made while no one
// has the connection entered.
VX_DECLARE_ERROR(ConnectionError, OSError);

// A reply body past the size bound (VX_MAX_REST_RESPONSE_BYTES):
// "Response from <url> is larger than <n> bytes.". Never retried.
VX_DECLARE_ERROR(ResponseTooLargeError, Error);

// A stop check asked for a stop (gave true): "Custom stop check triggered
// retry cancellation". A general error, as callers of the retry strategy
// expect; a stop check that throws stops with its own error instead.
class RequestStopped : public Error {
 public:
  RequestStopped() : Error("Custom stop check triggered retry cancellation") {}
};

}  // namespace vx::adaptors::api
