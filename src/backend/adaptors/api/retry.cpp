/*
 * Sends one HTTP request up to a set number of times and decides after each attempt whether to
 * return the reply, pause and try again, or throw. The loop in `request` hands each attempt to an
 * HTTP client, passes the reply through the time-out formula and then the status list, and takes
 * the longer of the doubling back-off and the reply's Retry-After as the pause. Methods that write
 * are resent under stricter rules, because the service may already have acted on them. The
 * strategy itself is not changed by a request; the pause clock is the state shared across the
 * process, and a mutex guards it. Text that can carry the URL is masked before it is logged or
 * thrown.
 */
#include "backend/adaptors/api/retry.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>
#include <thread>

#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/exceptions.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/steps/failure_trace.hpp"
#include "backend/util/utils.hpp"

namespace vx::adaptors::api {

// Members not named here keep their defaults, so the result makes one attempt and returns a reply
// of whatever status, because its status list is empty.
std::shared_ptr<RetryStrategy> RetryStrategy::make(std::string id, std::string name, std::int64_t timeout) {
  auto s = std::make_shared<RetryStrategy>();
  s->id = std::move(id);
  s->name = std::move(name);
  s->timeout = timeout;
  return s;
}

std::shared_ptr<RetryStrategy> RetryStrategy::no_retry(std::int64_t timeout) {
  return make("no-retry", "No Retry Strategy", timeout);
}

const model::SchemaBase& RetryStrategy::model_schema() {
  using R = RetryStrategy;
  // One schema serves both read_json and to_json, so a field added here is read and written alike.
  // The last four fields are not marked required: a stored strategy may lack them.
  static const auto& schema = model::Schema<R>::define("RetryStrategy")
                                  .field("id", &R::id).describe("The strategy's id, which endpoints name it by.")
                                  .required()
                                  .field("name", &R::name).describe("The strategy's name.")
                                  .required()
                                  .field("total", &R::total).describe("How many attempts a request gets, the first one included.")
                                  .required()
                                  .field("status_forcelist", &R::status_forcelist).describe("The HTTP statuses that make an attempt fail and be tried again.")
                                  .required()
                                  .field("backoff_max", &R::backoff_max).describe("The longest pause between two attempts, in seconds; 0 sets no bound.")
                                  .required()
                                  .field("backoff_factor", &R::backoff_factor).describe("The pause after the first failed attempt, in seconds; it doubles after each further one.")
                                  .required()
                                  .field("timeout", &R::timeout).describe("The time limit of each attempt, in seconds.")
                                  .field("retry_timeouts", &R::retry_timeouts).describe("Whether an attempt that timed out is tried again instead of ending the request.")
                                  .field("is_server_timeout", &R::is_server_timeout).describe("A formula worked out on an answer that says whether the service reports a time-out.")
                                  .field("schema_version", &R::schema_version).describe("The form the strategy is stored in.");
  return schema;
}

bool RetryStrategy::read_json(const Value& v, model::ReadContext& ctx) {
  return model_schema().read_into(this, v, ctx);
}

Value RetryStrategy::to_json() const { return model_schema().write(this); }

namespace {

class RealClock final : public RetryClock {
 public:
  void sleep_for(double seconds) override {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

// Guards clock_slot, which set_clock_for_tests may replace while another thread starts a pause.
std::mutex clock_mutex;

// Returns a reference into the shared slot, so callers must hold clock_mutex for as long as they
// use it.
std::shared_ptr<RetryClock>& clock_slot() {
  static std::shared_ptr<RetryClock> slot = std::make_shared<RealClock>();
  return slot;
}

// Hands out a copy of the pointer, so a pause already under way keeps its clock alive and goes on
// using it when the slot is replaced.
std::shared_ptr<RetryClock> current_clock() {
  std::lock_guard lock(clock_mutex);
  return clock_slot();
}

constexpr double kSleepSlice = 0.05;  // seconds between stop checks in a pause
// Bounds the reply text quoted in error messages and in the server time-out line, counted in code
// points, not bytes.
constexpr std::size_t kShownBodyChars = 200;

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut never falls
    // inside one: for "éa" and n = 1 the result is the two bytes of "é".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

// Falls back to the error's kind, or to "Exception", when the message is empty, so that a log line
// or a final failure still names something.
std::string error_text(const std::exception& e) {
  const std::string message = e.what();
  if (!message.empty()) return message;
  if (const auto* own = dynamic_cast<const Error*>(&e)) return own->kind();
  return "Exception";
}

}  // namespace

void RetryStrategy::set_clock_for_tests(std::shared_ptr<RetryClock> clock) {
  std::lock_guard lock(clock_mutex);
  // The slot is never left null, since current_clock's callers use the pointer without a check.
  clock_slot() = clock ? std::move(clock) : std::make_shared<RealClock>();
}

// The clock is fetched once, so the whole pause runs on the same one. A stop is noticed within
// about one slice, and the check also runs before the first slice, so a stop already asked for
// costs no waiting.
void RetryStrategy::interruptible_sleep(double duration, const RetryStopCheck& stop_check) {
  const auto clock = current_clock();
  double remaining = duration;
  while (remaining > 0) {
    // A stop asked for by a true result ends the pause as promptly as one
    // that throws.
    if (stop_check && stop_check()) throw RequestStopped();
    // A pause of 0.12 s becomes slices of 0.05, 0.05 and 0.02, with a stop check before each.
    const double slice = std::min(remaining, kSleepSlice);
    clock->sleep_for(slice);
    remaining -= slice;
  }
}

double RetryStrategy::backoff_time(std::int64_t attempt) const {
  // With a factor of 1.5 the pauses are 1.5, 3 and 6 seconds; a backoff_max of 5 turns the third
  // into 5. Capping the exponent at 1000 keeps the power of two finite and the narrowing to int in
  // range however many attempts are set.
  const double pause = backoff_factor * std::ldexp(1.0, static_cast<int>(std::min<std::int64_t>(attempt - 1, 1000)));
  if (backoff_max != 0) return std::min(pause, static_cast<double>(backoff_max));
  return pause;
}

std::string RetryStrategy::backoff_text(std::int64_t attempt) const {
  // Must stay the same formula as in backoff_time, or the log would name a pause other than the
  // one taken.
  const double pause = backoff_factor * std::ldexp(1.0, static_cast<int>(std::min<std::int64_t>(attempt - 1, 1000)));
  // The comparison is strict: a pause that equals the bound is written as a float, "10.0", and
  // only one cut down to it as "10".
  if (backoff_max != 0 && pause > static_cast<double>(backoff_max)) return std::to_string(backoff_max);
  return py_float_repr(pause);
}

void RetryStrategy::update(std::string new_name, std::int64_t new_total, std::vector<std::int64_t> new_status_forcelist,
                           std::int64_t new_backoff_max, double new_backoff_factor, std::int64_t new_timeout,
                           bool new_retry_timeouts, const formula::ExpressionRecord* new_is_server_timeout) {
  name = std::move(new_name);
  total = new_total;
  status_forcelist = std::move(new_status_forcelist);
  backoff_max = new_backoff_max;
  backoff_factor = new_backoff_factor;
  timeout = new_timeout;
  retry_timeouts = new_retry_timeouts;
  // A null formula leaves the present one in place, unlike the other arguments, which always
  // overwrite. `id` and `schema_version` are not touched.
  if (new_is_server_timeout != nullptr) is_server_timeout = *new_is_server_timeout;
}

// Tries whole seconds first and a date second. The result is never negative: "-5" and a date
// already past both give 0, which asks for no wait, while unreadable text gives none. The caller
// applies the upper bound.
std::optional<double> retry_after_seconds(std::string_view value, std::chrono::system_clock::time_point now) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // The number must fill the whole value. A date such as "06 Nov 2030 08:00:00 GMT" also opens
  // with digits, and would otherwise be taken as 6 seconds.
  if (ec == std::errc() && end == value.data() + value.size()) return seconds < 0 ? 0.0 : static_cast<double>(seconds);
  const std::string text(value);
  // Needs a null-terminated string, hence the copy of the view above. It gives -1 for text it
  // cannot read as a date.
  const std::time_t when = curl_getdate(text.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  const double wait = std::chrono::duration<double>(std::chrono::system_clock::from_time_t(when) - now).count();
  return std::max(wait, 0.0);
}

namespace {

// Whether the strategy's formula says the reply shows a server-side
// time-out; a formula that fails is logged and counts as no.
bool server_timed_out(const RetryStrategy& strategy, const HttpReply& reply, const APIConnection& connection,
                      Logging& logger, const std::string& request_id, const std::string& url) {
  const std::string& formula_text = strategy.is_server_timeout.expression_string;
  // "False" (the default) can never hold: no need to start the evaluator.
  if (formula_text.empty() || formula_text == "False") return false;
  const std::string text = decode_body(reply.content, reply.headers.get("content-type").value_or(""));
  Value parsed;
  try {
    parsed = json::parse(text);
  } catch (const std::exception&) {
    // A body that is not JSON leaves `json` as an empty Value instead of failing, so a formula on
    // `status_code` or `text` still works for an HTML error page.
    parsed = Value();
  }
  ValueMap variables;
  variables.set(Value("status_code"), Value(reply.status_code));
  variables.set(Value("text"), Value(text));
  variables.set(Value("json"), parsed);
  // Header names are put in lower case, so a formula must look them up that way, whatever case the
  // service sent.
  variables.set(Value("headers"), Value(std::make_shared<ValueMap>(reply.headers.to_lower_map())));
  bool timed_out = false;
  try {
    timed_out = formula::Expression(formula_text).evaluate(nullptr, &variables).truthy();
  } catch (const Error& e) {
    logger.error(connection.mask_credentials("Error evaluating is_server_timeout expression for request (" +
                                             request_id + ") to " + url + ": " + error_text(e) + "\n" +
                                             projects::failure_trace(e)));
    // A broken formula must not turn a good reply into a failure: the reply goes on to the status
    // check as if no formula were set.
    return false;
  }
  if (timed_out) {
    logger.info(connection.mask_credentials("Server timeout detected for request (" + request_id + ") to " + url +
                                            ". Status: " + std::to_string(reply.status_code) +
                                            ", Response: " + first_chars(text, kShownBodyChars)));
  }
  return timed_out;
}

// Methods are compared in upper case, so "post" falls under the same resend rules as "POST".
std::string upper(std::string method) {
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return method;
}

// A method whose request the service may act on each time it comes.
bool is_write(const std::string& method) {
  const std::string m = upper(method);
  return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

// Whether a request may go out again once bytes of it were sent (on a
// connection that then closed, was reset or timed out before any answer):
// reads may, and PUT and DELETE (the same result however often they come)
// where the strategy gives more than one attempt; every other write goes
// out at most once, by the HTTP client and by the strategy alike. A
// failure before any byte went out (refused, no such host, a handshake)
// is retried for every request.
bool send_once(const std::string& method, std::int64_t total) {
  const std::string m = upper(method);
  // With three attempts POST and PATCH give true, PUT and DELETE false; with one attempt all four
  // give true. GET gives false either way.
  return is_write(m) && !((m == "PUT" || m == "DELETE") && total > 1);
}

}  // namespace

// Each pass of the loop ends in one of three ways: a return, a throw, or falling out of the try
// block with `last_error` usually set, which leads to the stop check and the pause. A new failure
// case has to pick one of these, and anything that must not be resent has to throw.
HTTPResponse RetryStrategy::request(APIConnection& api_connection, Logging& logger, const RetryStopCheck& stop_check,
                                    RequestArguments arguments, const RetryRequestOptions& options) const {
  if (options.disable_retries) {
    const auto once = no_retry(api_connection.default_timeout_seconds);
    RetryRequestOptions plain = options;
    // Clearing the flag ends the recursion: the one-attempt strategy would otherwise come back to
    // this branch forever. The other options still apply to the single attempt.
    plain.disable_retries = false;
    return once->request(api_connection, logger, stop_check, std::move(arguments), plain);
  }
  // Holding the pointer here keeps the shared client alive through all attempts and pauses, even
  // if the connection lets go of its session meanwhile.
  const HttpClientPtr shared = api_connection.session();
  if (!options.run_in_separate_session && !shared) {
    throw RuntimeError("No session was started for the API connection " + api_connection.name + ".");
  }
  // Replaces whatever time limit the caller put in the arguments; the strategy's own always
  // applies, here and after each `next_attempt`.
  arguments.timeout = static_cast<double>(timeout);
  std::string url = arguments.url;
  // Every line of the retries names the request by its URL, which may
  // carry a credential (a query parameter, a root's password): the lines
  // and the final failure show it masked.
  std::string shown_url = api_connection.mask_credentials(url);
  const auto log_info = [&api_connection, &logger](const std::string& line) {
    logger.info(api_connection.mask_credentials(line));
  };
  const std::string request_id = id_generator();
  std::int64_t attempt = 0;
  std::optional<std::string> last_error;
  // Captures by reference, so lines logged after `next_attempt` changed the URL show the new one.
  const auto for_request = [&] { return "request (" + request_id + ") to " + shown_url; };

  // While an attempt is out awaiting its answer; every other moment (the
  // pauses, between attempts, before one is sent) looks at `stop_check`.
  const RetryStopCheck& while_out = options.sent_stop_check ? options.sent_stop_check : stop_check;
  // A write the service may have taken once its status line came: it is
  // never sent again.
  const bool write = is_write(arguments.method) && !options.repeatable;
  // Tells the client whether this request may be repeated after bytes went out. It is worked out
  // again whenever `next_attempt` replaces the arguments, which would otherwise lose it along with
  // the time limit.
  arguments.send_once = !options.repeatable && send_once(arguments.method, total);

  // `attempt` counts the attempts already finished, so it is 0 during the first. With a `total` of
  // 0 or less nothing is sent and the call goes straight to the final error.
  while (attempt < total) {
    if (attempt > 0) {
      // Looked at again after the pause, since the stop may have been asked for during its last
      // slice.
      if (stop_check && stop_check()) {
        log_info("Stop check triggered. Stopping retries for " + for_request() + ".");
        throw RequestStopped();
      }
      log_info("Attempt " + std::to_string(attempt + 1) + "/" + std::to_string(total) + " for " + for_request() +
                  ".");
      if (options.next_attempt) {
        arguments = options.next_attempt();
        arguments.timeout = static_cast<double>(timeout);
        arguments.send_once = !options.repeatable && send_once(arguments.method, total);
        url = arguments.url;
        shown_url = api_connection.mask_credentials(url);
      }
    }
    // Taken anew for each attempt, so the reported time covers only the attempt that was answered,
    // without earlier attempts or pauses.
    const auto start_time = std::chrono::steady_clock::now();
    // Declared inside the loop so that one reply's Retry-After does not lengthen the pauses after
    // later attempts.
    std::optional<double> asked_pause;  // from a retried reply's Retry-After
    try {
      std::optional<HttpReply> reply;
      try {
        if (options.run_in_separate_session) {
          const HttpClientPtr own = api_connection.make_separate_client(&logger);
          reply = own->send(arguments, while_out);
          own->close();
        } else {
          reply = shared->send(arguments, while_out);
        }
      } catch (const UnansweredWriteError& e) {
        log_info("No answer came to " + for_request() + ": " + error_text(e));
        // Thrown as a plain Error, so the transport handler further down does not catch it and
        // start another attempt.
        throw Error(api_connection.mask_credentials("Request failed: " + error_text(e)));
      } catch (const ConnectionDroppedError& e) {
        if (write) {
          log_info("The answer to " + for_request() + " was cut: " + error_text(e) + ". Not sent again.");
          // A 2xx status means the service accepted the write before the connection broke, so the
          // message warns that the record may exist. A write cut after any other status ends here
          // too, without that warning.
          if (e.status() >= 200 && e.status() < 300) {
            throw Error(api_connection.mask_credentials(
                "The service answered " + std::to_string(e.status()) +
                " but its answer was cut (Connection dropped: " + error_text(e) +
                "), so the service may hold the record."));
          }
          throw Error(api_connection.mask_credentials("Request failed: Connection dropped: " + error_text(e)));
        }
        // `reply` stays empty here, so the checks below are skipped and the attempt counts as
        // failed.
        last_error = "Connection dropped: " + error_text(e);
        log_info("TypeError while decoding response (likely connection dropped): " + error_text(e) +
                    ". Treating as retryable failure (" + request_id + " to " + shown_url + ").");
      }
      const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start_time)
                                  .count();
      // Runs before the status list is looked at, so even a 200 whose body reports a time-out
      // counts as one.
      if (reply && server_timed_out(*this, *reply, api_connection, logger, request_id, shown_url)) {
        // Same rule as for the client's own time-outs: another attempt needs `retry_timeouts` on
        // and `raise_on_timeout` off.
        if (!(retry_timeouts && !options.raise_on_timeout)) {
          throw ServerTimeoutException("Server timeout detected: status=" + std::to_string(reply->status_code));
        }
        log_info("Retrying server timeout (" + std::to_string(attempt + 1) + "/" + std::to_string(total) + ")...");
        // Dropping the reply skips the status handling below; it would otherwise be returned as
        // the result when its status is not in the list.
        reply.reset();
      }
      if (reply) {
        const std::int64_t status = reply->status_code;
        // Reported before the status list is looked at, so the caller learns of the refusal
        // whether the 401 is returned or retried. Where 401 is retried, `next_attempt` can then
        // bring fresh credentials.
        if (status == 401 && options.refused) options.refused();
        // Only listed statuses are retried: with 429 and 503 in the list, a 500 goes back to the
        // caller as an ordinary response.
        if (std::find(status_forcelist.begin(), status_forcelist.end(), status) == status_forcelist.end()) {
          return APIConnection::construct_response(std::move(*reply), url, elapsed_ms, arguments);
        }
        const std::string text = decode_body(reply->content, reply->headers.get("content-type").value_or(""));
        last_error = "HTTP " + std::to_string(status) + ": " + first_chars(text, kShownBodyChars);
        log_info("Status " + std::to_string(status) + " triggered retry " + std::to_string(attempt + 1) + "/" +
                    std::to_string(total) + " for " + for_request() + ". Response was " + text + ", received in " +
                    std::to_string(elapsed_ms) + "ms.");
        if (auto when = reply->headers.get("retry-after")) {
          if (auto seconds = retry_after_seconds(*when, std::chrono::system_clock::now())) {
            // A service asking for 120 seconds gets 60, so one header cannot hold the request up
            // for longer. A value that cannot be read leaves the plain back-off.
            asked_pause = std::min(*seconds, MAX_RETRY_AFTER_SECONDS);
          }
        }
      }
    } catch (const HttpTimeoutError& e) {
      last_error = error_text(e);
      // A write whose request went out before time ran out may have been
      // made: retrying time-outs never sends it again.
      if (!(retry_timeouts && !options.raise_on_timeout) || (arguments.send_once && e.request_sent())) {
        log_info("Request (" + request_id + ") to " + shown_url + " timed out.");
        throw;
      }
      log_info("Request (" + request_id + ") to " + shown_url + " timed out. Retrying...");
      logger.debug(api_connection.mask_credentials(projects::failure_trace(e)));
    } catch (const RequestStopped&) {
      log_info("Stop check triggered. Stopping retries for " + for_request() + ".");
      throw;
    } catch (const ResponseTooLargeError& e) {
      // Its text names the URL, which may carry the connection's secrets.
      throw ResponseTooLargeError(api_connection.mask_credentials(e.what()));
    } catch (const HttpTransportError& e) {
      // A transport failure that reaches this handler only records its text and leaves the try
      // block, so the next attempt follows after the pause.
      last_error = error_text(e);
      log_info("Request (" + request_id + ") to " + shown_url + " failed with exception: " + error_text(e));
    }
    // Also runs after the last attempt, so a stop asked for by then surfaces as RequestStopped
    // instead of the final failure.
    if (stop_check && stop_check()) {
      log_info("Stop check triggered. Stopping retries for " + for_request() + ".");
      throw RequestStopped();
    }
    // Counted up before the pause is worked out, because backoff_time expects 1 after the first
    // failure.
    ++attempt;
    // No pause follows the last attempt; the loop ends and the final error is thrown at once.
    if (attempt < total) {
      double pause = backoff_time(attempt);
      std::string pause_text = backoff_text(attempt);
      // The longer pause wins. A back-off of 3 s with a Retry-After of 10 waits 10 s, and this may
      // exceed `backoff_max`, which bounds only the strategy's own pause.
      if (asked_pause && *asked_pause > pause) {
        pause = *asked_pause;
        pause_text = py_float_repr(pause);
      }
      log_info("Sleeping (interruptible) for " + pause_text + " seconds before retrying " + for_request() + ".");
      try {
        interruptible_sleep(pause, stop_check);
      } catch (const RequestStopped&) {
        log_info("Stop check triggered. Stopping retries for " + for_request() + ".");
        throw;
      }
    }
  }
  std::string message = total == 1 ? "Request failed" : "Request failed after " + std::to_string(total) + " attempts";
  if (last_error && !last_error->empty()) message += ": " + *last_error;
  // Masked as a whole, because `last_error` can quote a reply body or a transport message that
  // repeats the URL or a credential.
  throw Error(api_connection.mask_credentials(std::move(message)));
}

KindRegistry<RetryStrategy>& retry_strategy_kinds() {
  // Allocated once and never deleted, so references to the registry stay valid while other static
  // objects are destroyed at exit.
  static auto* registry = new KindRegistry<RetryStrategy>(
      "RetryStrategy", "", {"RetryStrategy"}, [](const std::string&) { return std::make_shared<RetryStrategy>(); });
  return *registry;
}

const model::UnionBase<RetryStrategy>& RetryStrategy::model_union() { return retry_strategy_kinds(); }

}  // namespace vx::adaptors::api
