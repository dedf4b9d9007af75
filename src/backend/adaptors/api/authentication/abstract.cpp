#include "backend/adaptors/api/authentication/abstract.hpp"

#include <algorithm>

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints.hpp"
#include "backend/adaptors/api/endpoints/request_options.hpp"
#include "backend/adaptors/api/exceptions.hpp"
#include "backend/adaptors/api/request_templating.hpp"
#include "backend/adaptors/proxy.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/core/pytext.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/steps/failure_trace.hpp"
#include "backend/projects/variables.hpp"
#include "backend/util/ssl_certs.hpp"
#include "backend/util/utils.hpp"

namespace vx::adaptors::api {

void EndpointLink::resolve(const APIAdaptor& adaptor, const std::optional<std::string>& id) const {
  std::lock_guard lock(mutex_);
  if (endpoint_ != nullptr || !id) return;
  endpoint_ = adaptor.find_endpoint(*id).get();
}

const Endpoint* EndpointLink::get() const {
  std::lock_guard lock(mutex_);
  return endpoint_;
}

AuthenticationScheme::AuthenticationScheme() : id(id_generator()) {}

AuthenticationScheme::~AuthenticationScheme() = default;

std::shared_ptr<AuthenticationApplier> AuthenticationScheme::apply_to_connection(APIConnection&, Logging*,
                                                                                 const ValueMap&) const {
  return nullptr;
}

void AuthenticationScheme::load_endpoint_references(const APIAdaptor&) const {}

bool AuthenticationScheme::read_stored(const model::SchemaBase& schema, void* self, const Value& stored,
                                       model::ReadContext& ctx) {
  if (!schema.read_into(self, stored, ctx)) return false;
  from_file_ = true;
  stored_keys_.clear();
  for (const auto& [key, value] : stored.as_map()) {
    if (key.is_string()) stored_keys_.insert(key.as_string());
  }
  // A scheme stored without an id keeps the one it was given on reading.
  stored_keys_.insert("id");
  return true;
}

Value AuthenticationScheme::written(const model::SchemaBase& schema, const void* self, const void* defaults) const {
  Value out = schema.write(self);
  if (!from_file_) return out;
  const Value fresh = schema.write(defaults);
  Value kept = Value::map();
  for (const auto& [key, value] : out.as_map()) {
    const Value* default_value = fresh.as_map().find(key);
    const bool unchanged_default = default_value != nullptr && *default_value == value &&
                                   json::dump(*default_value) == json::dump(value);
    if (stored_keys_.contains(key.as_string()) || !unchanged_default) kept.as_map().set(key, value);
  }
  return kept;
}

// --- appliers -------------------------------------------------------------------

ConnectionApplier::ConnectionApplier(std::string type, std::string connection_id, Logging* logger)
    : type_(std::move(type)), connection_id_(std::move(connection_id)), logger_(logger ? logger : &vx::logger.get()) {}

void ConnectionApplier::bind_to(std::weak_ptr<APIConnection> connection) {
  bound_ = std::move(connection);
  is_bound_ = true;
}

std::shared_ptr<APIConnection> ConnectionApplier::connection() const {
  if (is_bound_) return bound_.lock();
  const auto found = CONNECTIONS.find_first([&](const ConnectionUnion& c) { return c.id == connection_id_; });
  return std::dynamic_pointer_cast<APIConnection>(found);
}

std::shared_ptr<APIConnection> ConnectionApplier::require_connection() const {
  auto found = connection();
  if (!found) throw ValueError("No REST connection with id '" + connection_id_ + "' is loaded to authenticate.");
  return found;
}

std::string detail_text(const APIConnection& connection, std::string_view name) {
  const Value* value = connection.connection_details.find(name);
  if (value == nullptr) {
    // The bare key would reach the user as "'username'": the message names
    // the value and where it belongs. A connection saved without a scheme
    // takes the adaptor's first one, whose values it may never have been
    // given.
    const auto scheme = connection.auth_scheme();
    throw KeyError("The connection has no value for '" + std::string(name) + "', which its " +
                   (scheme ? std::string(scheme->type_name()) + " " : std::string()) +
                   "authentication needs: enter it in the connection's details.");
  }
  if (!value->is_string()) {
    throw TypeError("The connection detail '" + std::string(name) + "' must be text, not " + value->type_name());
  }
  return value->as_string();
}

std::string ConnectionApplier::repr() const { return type_ + "(connection_id=" + py_repr(Value(connection_id_)) + ")"; }

TokenApplier::TokenApplier(std::string type, std::string connection_id, Logging* logger, const ValueMap& credentials)
    : ConnectionApplier(std::move(type), std::move(connection_id), logger) {
  // The connection's own values: a token URL's query takes them as they are.
  for (const auto& [name, value] : credentials) {
    variables_.push_back(make_connection_variable(name.is_string() ? name.as_string() : py_str(name), value));
  }
}

void TokenApplier::set_timing(TokenTiming timing) {
  std::lock_guard lock(mutex_);
  timing_ = std::move(timing);
}

void TokenApplier::apply(const std::function<bool()>& stop_check) {
  std::chrono::milliseconds limit{};
  {
    std::lock_guard lock(mutex_);
    limit = timing_.wait_limit;
  }
  apply(stop_check, limit);
}

std::chrono::steady_clock::time_point TokenApplier::deadline_after(std::chrono::milliseconds patience) {
  const auto start = std::chrono::steady_clock::now();
  // A time-out too long to count ends never.
  const auto longest =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - start);
  if (patience >= longest) return std::chrono::steady_clock::time_point::max();
  return start + std::max(patience, std::chrono::milliseconds(0));
}

bool TokenApplier::wait_until(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready,
                              const TokenWait& wait) {
  using Steady = std::chrono::steady_clock;
  while (!ready()) {
    const auto left = wait.deadline - Steady::now();
    if (left <= Steady::duration::zero()) return false;
    auto slice = std::min<Steady::duration>(left, timing_.wait_slice);
    // The end of the back-off wakes the wait, so the next fetch goes on time.
    if (failure_) {
      const auto to_next = next_fetch_at_ - now();
      if (to_next > AuthTime::duration::zero()) {
        slice = std::min(slice, std::chrono::duration_cast<Steady::duration>(to_next + std::chrono::milliseconds(1)));
      }
    }
    changed_.wait_for(lock, slice);
    if (wait.stop_check) {
      // The check may take its time or throw; the token state may change
      // meanwhile, which the loop reads again.
      lock.unlock();
      bool stop = false;
      try {
        stop = wait.stop_check();
      } catch (...) {
        lock.lock();
        throw;
      }
      lock.lock();
      if (stop) throw RequestStopped();
    }
  }
  return true;
}

void TokenApplier::await_token(std::unique_lock<std::mutex>& lock, const std::function<bool()>& usable,
                               const std::function<void(std::unique_lock<std::mutex>&)>& fetch, const TokenWait& wait,
                               bool fetch_ended) {
  while (!usable()) {
    // The fetch this request ran or waited for failed in a way no later
    // fetch mends: its error is the request's.
    if (fetch_ended && failure_ && !failure_passes_) throw TokenFetchError(*failure_);
    fetch_ended = false;
    if (applying_) {
      // Going out at once would send a burst of requests without a token;
      // they wait for the fetch to end and take what it brought. A fetch
      // that was stopped brings neither a token nor an error: look again.
      if (!wait_until(lock, [&] { return !applying_; }, wait)) give_up(wait.what);
      fetch_ended = true;
      continue;
    }
    if (backoff_running()) {
      if (!failure_passes_) refuse_during_backoff();
      // Whoever looks first once the pause is over runs the one fetch that
      // follows it; the others find it running and wait for it.
      if (!wait_until(lock, [&] { return applying_ || !backoff_running(); }, wait)) give_up(wait.what);
      continue;
    }
    fetch(lock);
    // What a fetch brought is written; a token it left unusable (a lifetime
    // already over) is not fetched again by this request.
    if (!failure_) return;
    fetch_ended = true;
  }
}

void TokenApplier::run_fetch(std::unique_lock<std::mutex>& lock, const std::function<void()>& fetch) {
  applying_ = true;
  lock.unlock();
  try {
    fetch();
  } catch (...) {
    lock.lock();
    applying_ = false;
    changed_.notify_all();
    throw;
  }
  lock.lock();
  applying_ = false;
  changed_.notify_all();
}

std::chrono::seconds TokenApplier::fetch_backoff() {
  std::lock_guard lock(mutex_);
  return backoff_;
}

bool TokenApplier::backoff_running() const { return failure_ && now() < next_fetch_at_; }

void TokenApplier::refuse_during_backoff() const {
  if (!backoff_running()) return;
  const std::string next = local_moment_text(next_fetch_at_);
  log().debug("The next token fetch waits until " + next);
  throw TokenFetchError(*failure_ + " (the last token fetch's failure; the next fetch goes at " + next + ")");
}

void TokenApplier::give_up(std::string_view what) const {
  if (failure_) {
    refuse_during_backoff();
    throw TokenFetchError(*failure_);
  }
  throw TimeoutError("No " + std::string(what) + " arrived in time from the fetch another request started.");
}

namespace {

// What a token request goes out with besides the connection's own fields
// (a change to those makes a new applier): the trusted authorities and
// the proxy with its credentials, as a digest.
std::size_t outbound_digest(const APIConnection& connection) {
  std::string text;
  if (const auto bundle = ssl_certs::get_ssl_context().ca_bundle) text = bundle->string();
  try {
    if (const ProxyPtr proxy = connection.proxy()) text += "\n" + proxy->url();
  } catch (const std::exception&) {
    text += "\n?";
  }
  return std::hash<std::string>{}(text);
}

}  // namespace

void TokenApplier::end_backoff_on_change(const APIConnection& connection, std::unique_lock<std::mutex>& lock) {
  if (!backoff_running()) return;
  lock.unlock();
  const std::size_t digest = outbound_digest(connection);
  lock.lock();
  if (!backoff_running() || digest == failed_under_) return;
  log().info("The certificates or the proxy changed since the last token fetch failed: the next fetch goes now");
  backoff_ = std::chrono::seconds(0);
  next_fetch_at_ = now();
}

void TokenApplier::apply_held_token(APIConnection& connection, std::unique_lock<std::mutex>& lock,
                                    const HeldToken& held, const TokenWait& wait) {
  end_backoff_on_change(connection, lock);
  const auto passed = [&](const std::optional<AuthTime>* moment) { return *moment && **moment < now(); };
  // A new client asks for a new token. The held one still serves while
  // that is fetched, and after a fetch that fails, as long as its end is
  // known and has not passed; one whose end is unknown lasts only as long
  // as the client it was fetched on.
  const bool new_client = !connection.auth_applied;
  if (passed(held.runs_out) || (new_client && !*held.runs_out)) held.drop();
  bool fetch_ended = false;
  if (held.usable()) {
    // The held token still serves: it goes with the request while another
    // request renews it or the back-off after a failed renewal runs, and
    // stays when the renewal this request runs fails.
    if (!(new_client || passed(held.renew_at)) || applying_ || backoff_running()) {
      held.write();
      return;
    }
    run_fetch(lock, held.fetch);
    if (!failure_) return;
    if (passed(held.runs_out)) held.drop();
    if (held.usable()) {
      held.write();
      return;
    }
    // The token ran out while its renewal failed.
    fetch_ended = true;
  }
  await_token(lock, held.usable, [&](std::unique_lock<std::mutex>& held_lock) { run_fetch(held_lock, held.fetch); },
              wait, fetch_ended);
  held.write();
}

namespace {

constexpr std::chrono::seconds kFirstBackoff{1};
constexpr std::chrono::seconds kMaxBackoff{60};

}  // namespace

void TokenApplier::guarded_fetch(APIConnection& connection, std::string_view prefix,
                                 const std::function<void(FetchOutcome&)>& fetch) {
  FetchOutcome outcome;
  std::optional<std::string> failure;
  const std::size_t digest = outbound_digest(connection);
  try {
    fetch(outcome);
  } catch (const RequestStopped&) {
    throw;
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    log_failure(prefix, e);
    if (!outcome.written) {
      const std::string why = outcome.refused ? *outcome.refused : std::string(e.what());
      // Some failures already carry the prefix ("Failed to get JWT token:
      // No token found in response").
      failure = why.starts_with(prefix) ? why : std::string(prefix) + why;
    }
  }

  // A service that gave no answer, or one that says to ask again later,
  // may give a token to a later fetch; one that refused the client, or
  // answered without a token, gives the same answer again.
  const bool may_pass = outcome.sent && (outcome.answered == 0 || outcome.answered >= 500 ||
                                         outcome.answered == 408 || outcome.answered == 429);
  std::lock_guard lock(mutex_);
  if (!failure) {
    failure_.reset();
    failure_passes_ = false;
    backoff_ = std::chrono::seconds(0);
    return;
  }
  failure_ = connection.mask_credentials(*failure);
  failure_passes_ = may_pass;
  failed_under_ = digest;
  backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, kMaxBackoff);
  next_fetch_at_ = now() + backoff_;
  log().warning("No token could be fetched; the next fetch waits " + std::to_string(backoff_.count()) + " s");
}

std::string TokenApplier::joined_errors(const EndpointResponse& response) {
  std::string out;
  for (const auto& e : response.errors) out += (out.empty() ? "" : ", ") + e;
  return out;
}

void TokenApplier::log_failure(std::string_view prefix, const std::exception& e) const {
  log().info(projects::failure_trace(e));
  log().error(std::string(prefix) + e.what());
}

void TokenApplier::replace_credential(APIConnection& connection, const std::optional<std::string>& previous,
                                      const std::optional<std::string>& token) {
  if (previous && previous != token) connection.credentials().remove(*previous);
  if (token) connection.credentials().add(*token);
}

namespace {

// What the token request logged, passed on to `log`: a body, which holds
// the new token before it is a current credential, shows as redacted.
void pass_on_token_log(Logging& held, Logging& log, const APIConnection& connection) {
  static constexpr std::string_view kBodyHeads[] = {"Response body: ", "Full response: "};
  for (auto& line : held.take_held()) {
    std::string message = connection.mask_credentials(std::move(line.message));
    for (const auto head : kBodyHeads) {
      if (message.starts_with(head)) message = std::string(head) + std::string(REDACTED);
    }
    log.log(message, line.level, line.thread_name, line.no_repeat);
  }
}

}  // namespace

std::shared_ptr<EndpointResponse> TokenApplier::send_token_request(APIConnection& connection, const Endpoint& endpoint,
                                                  const std::function<bool()>& stop_check,
                                                  FetchOutcome& outcome) const {
  const auto held = Logging::holding(log().log_level());
  RequestOptions options;
  options.variables = variables_;
  options.logger = held.get();
  options.stop_check = stop_check;
  options.skip_auth = true;
  options.repeatable = true;
  // A token request goes on a client of its own: one that hangs shares
  // nothing with the requests that go meanwhile with the token still held.
  options.separate_session = true;
  std::shared_ptr<EndpointResponse> response;
  try {
    // As Endpoint::request (which the token kinds keep), with what became
    // of the request kept before it fails.
    outcome.answered = 0;
    if (options.stop_check) (void)options.stop_check();
    outcome.sent = true;
    auto http_response = endpoint.send_http_request(connection, options);
    outcome.answered = http_response->status_code;
    response = std::make_shared<EndpointResponse>(endpoint, &connection, std::move(http_response),
                                                  options.variables ? &*options.variables : nullptr);
    Endpoint::raise_unless_success(*response, options.logger);
  } catch (...) {
    pass_on_token_log(*held, log(), connection);
    throw;
  }
  pass_on_token_log(*held, log(), connection);
  return response;
}

std::optional<std::string> TokenApplier::token_text(const Value& token) {
  if (token.is_none()) return std::nullopt;
  return token.is_string() ? token.as_string() : py_str(token);
}

std::optional<std::string> TokenApplier::token_variable(const ValueMap& variables, std::string_view name) {
  const Value* value = variables.find(name);
  return value == nullptr ? std::nullopt : token_text(*value);
}

void TokenApplier::log_refused() const {
  log().info("The service refused the token (401); the next request fetches a new one.");
}

std::string TokenApplier::masked_credentials() const {
  std::string out;
  for (const auto& variable : variables_) out += ", " + variable->name + "='***'";
  return out;
}

}  // namespace vx::adaptors::api
