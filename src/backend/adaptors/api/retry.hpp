#pragma once
// A retry strategy for the HTTP requests of a REST connection: how many
// attempts a request gets, which statuses fail an attempt, the pause between
// attempts, each attempt's time-out, and the formula that tells a reply in
// which the server reports a time-out. Endpoints name one of their adaptor's
// strategies by `id`; every connection has a default strategy of its own.
//
//   RetryRequestOptions options;
//   options.raise_on_timeout = true;
//   HTTPResponse r = strategy.request(connection, logger, stop_check,
//                                     {.method = "GET", .url = url}, options);
//
// Every exchange of a REST connection ends in `request`, which returns the
// record that `APIConnection::construct_response` builds.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/adaptors/api/endpoint_response/http_response.hpp"
#include "backend/adaptors/api/http_client.hpp"
#include "backend/adaptors/api/kind_registry.hpp"
#include "backend/core/value.hpp"
#include "backend/formula/expression.hpp"

namespace vx {
class Logging;
}

namespace vx::adaptors::api {

class APIConnection;

struct RetryRequestOptions {
  // Each attempt on a client of its own (same verification, HTTP/2 and
  // proxy as the connection's), closed once its reply is in.
  bool run_in_separate_session = false;
  // End the request at the first time-out, of the client or of the server,
  // whatever `retry_timeouts` says.
  bool raise_on_timeout = false;
  // Exactly one attempt with the connection's default time-out, whatever
  // this strategy says (the "no-retry" strategy).
  bool disable_retries = false;
  // The request as it goes out now, made again before every attempt after
  // the first: credentials are applied as they stand when an attempt is
  // sent (a token renewed during the pause), never those of the first.
  std::function<RequestArguments()> next_attempt{};
  // Told of an attempt answered 401, before its reply is looked at further:
  // the credentials it carried were refused.
  std::function<void()> refused{};
  // Looked at in place of the request's stop check while an attempt is out
  // awaiting its answer (a write may be given a grace there); none: the
  // stop check throughout.
  RetryStopCheck sent_stop_check{};
  // The request may go out again however its attempt ended, whatever its
  // method: it makes nothing on the service (a token fetch).
  bool repeatable = false;
};

// The clock the pauses between attempts run on; tests put a fake one in.
class RetryClock {
 public:
  virtual ~RetryClock() = default;
  // Waits `seconds` (at most one stop-check interval at a time).
  virtual void sleep_for(double seconds) = 0;
};

class RetryStrategy {
 public:
  virtual ~RetryStrategy() = default;

  std::string id;  // a new identifier unless given
  std::string name;
  std::int64_t total = 1;  // attempts, the first included
  std::vector<std::int64_t> status_forcelist;
  std::int64_t backoff_max = 0;  // seconds; 0: no bound
  double backoff_factor = 0.0;   // the first pause, doubling after each further failure
  std::int64_t timeout = 60;     // seconds per attempt, per phase
  bool retry_timeouts = false;
  formula::ExpressionRecord is_server_timeout{"False", {}};
  std::int64_t schema_version = 1;

  // A strategy made in code with the given members and the defaults
  // (total 1, no retried status, no pause).
  [[nodiscard]] static std::shared_ptr<RetryStrategy> make(std::string id, std::string name, std::int64_t timeout);
  // The one-attempt strategy of a request whose retries are disabled.
  [[nodiscard]] static std::shared_ptr<RetryStrategy> no_retry(std::int64_t timeout);

  // Sends one request with this strategy's attempts and returns the record
  // of the attempt whose status is not retried (error statuses included).
  // Fails with "No session was started for the API connection <name>." when
  // the connection has no open client and no separate session is asked for;
  // "Request failed after <total> attempts: <last error>" ("Request failed"
  // for one attempt) when the attempts are used up; HttpTimeoutError,
  // ServerTimeoutException per the time-out rules; RequestStopped when the
  // stop check gives true; the stop check's own error when it throws.
  [[nodiscard]] HTTPResponse request(APIConnection& api_connection, Logging& logger, const RetryStopCheck& stop_check,
                                     RequestArguments arguments, const RetryRequestOptions& options = {}) const;

  // Waits `duration` seconds in slices of at most 50 ms, calling
  // `stop_check` before each (its result is not looked at: it stops the
  // pause by throwing). 0 or less returns at once without calling it.
  static void interruptible_sleep(double duration, const RetryStopCheck& stop_check = {});

  // The pause after failed attempt `attempt` (1 for the first):
  // backoff_factor × 2^(attempt − 1), bounded by backoff_max unless 0.
  [[nodiscard]] double backoff_time(std::int64_t attempt) const;
  // The pause as the log writes it: "1.5", "3.0", or the bound as an
  // integer ("10") when the bound applied.
  [[nodiscard]] std::string backoff_text(std::int64_t attempt) const;

  // Sets every member from the arguments; the formula only when given.
  void update(std::string new_name, std::int64_t new_total, std::vector<std::int64_t> new_status_forcelist,
              std::int64_t new_backoff_max, double new_backoff_factor, std::int64_t new_timeout = 60,
              bool new_retry_timeouts = false, const formula::ExpressionRecord* new_is_server_timeout = nullptr);

  virtual bool read_json(const Value& v, model::ReadContext& ctx);
  [[nodiscard]] virtual Value to_json() const;

  static const model::SchemaBase& model_schema();
  [[nodiscard]] virtual const model::SchemaBase& stored_schema() const { return model_schema(); }
  static const model::UnionBase<RetryStrategy>& model_union();

  // The clock of every pause in the process; null puts the real one back.
  // Tests only.
  static void set_clock_for_tests(std::shared_ptr<RetryClock> clock);
};

using RetryStrategyPtr = std::shared_ptr<RetryStrategy>;

// The reader registry of retry strategies: one kind, no tag.
[[nodiscard]] KindRegistry<RetryStrategy>& retry_strategy_kinds();

// The longest pause a reply's Retry-After may ask for, in seconds.
inline constexpr double MAX_RETRY_AFTER_SECONDS = 60.0;

// The pause a Retry-After value asks for (whole seconds, or an HTTP date
// from `now`), or none when it is neither.
[[nodiscard]] std::optional<double> retry_after_seconds(std::string_view value,
                                                        std::chrono::system_clock::time_point now);

}  // namespace vx::adaptors::api
