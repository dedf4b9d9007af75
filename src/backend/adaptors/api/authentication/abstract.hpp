#pragma once
// How a connection of a REST adaptor authenticates: the scheme, stored in
// the adaptor file and shared by every connection of that adaptor, and the
// per-connection applier it makes, which holds the run-time state (a
// fetched token and its expiry) and writes the credentials into the
// connection's request parts and variables before each request.
//
// The six scheme kinds live beside this file (none, basic, bearer,
// json_web_token, oauth2, token_auth); list.hpp reads them by `type_name`.
//
//   auto scheme = adaptor->find_auth_scheme(connection->auth_scheme_id);
//   connection->authentication = scheme->apply_to_connection(*connection, &log, credentials);
//   connection->authentication->apply();   // before every request
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "backend/adaptors/api/authentication/applier.hpp"
#include "backend/adaptors/api/authentication/token_lifetime.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"

namespace vx {
class Logging;
}

namespace vx::projects {
class Variable;
}

namespace vx::model {
class ReadContext;
class SchemaBase;
template <class Base>
class UnionBase;
}  // namespace vx::model

namespace vx::adaptors::api {

class APIAdaptor;
class APIConnection;
struct EndpointResponse;
struct Endpoint;

// A token endpoint a scheme names by id or identifier, resolved inside the
// adaptor on first need and kept once found. Schemes are shared by every
// connection of their adaptor, so resolving and reading take a lock.
class EndpointLink {
 public:
  // Looks `id` up while nothing is linked yet; an id that names nothing
  // leaves the link empty, to be tried again next time.
  void resolve(const APIAdaptor& adaptor, const std::optional<std::string>& id) const;
  [[nodiscard]] const Endpoint* get() const;

 private:
  mutable std::mutex mutex_;
  mutable const Endpoint* endpoint_ = nullptr;  // the adaptor's own, never owned
};

class AuthenticationScheme : public std::enable_shared_from_this<AuthenticationScheme> {
 public:
  AuthenticationScheme();
  virtual ~AuthenticationScheme();
  AuthenticationScheme(const AuthenticationScheme&) = delete;
  AuthenticationScheme& operator=(const AuthenticationScheme&) = delete;

  // --- stored fields (written in this order, the kind's own between
  // connection_fields and schema_version) ---
  std::string id;  // a fresh identifier for each new scheme
  std::string name = "Auth Scheme";
  // The connection details the kind needs; each kind gives its default and
  // some fix how many there are.
  std::vector<std::string> connection_fields;
  std::int64_t schema_version = 1;

  // The kind, which is also the stored `type_name`.
  [[nodiscard]] virtual std::string_view type_name() const noexcept = 0;

  // The applier of this scheme for `connection`, given the details that
  // `connection_fields` names and the connection holds, in that order.
  // The base makes none; the kinds with credentials make theirs. Sends
  // nothing: token kinds fetch when `apply` first needs a token.
  [[nodiscard]] virtual std::shared_ptr<AuthenticationApplier> apply_to_connection(APIConnection& connection,
                                                                                   Logging* logger,
                                                                                   const ValueMap& credentials) const;
  // Resolves the kind's token endpoints inside `adaptor` while they are
  // unset; the base has none. Safe while requests of other connections run.
  virtual void load_endpoint_references(const APIAdaptor& adaptor) const;

  // --- stored form ---
  // Reads the kind's fields; false when invalid (the issues go to `ctx`).
  virtual bool read_json(const Value& stored, model::ReadContext& ctx) = 0;
  // The schema read_json reads.
  [[nodiscard]] virtual const model::SchemaBase& stored_schema() const = 0;
  // The kind's fields in their order. A scheme read from a file leaves out
  // the fields that file did not hold while they keep their defaults, so an
  // adaptor file is written back as it was read and no change is lost; a
  // scheme made in code writes every field.
  [[nodiscard]] virtual Value to_json() const = 0;

  // Schemes of any kind, read by `type_name` (list.hpp).
  static const model::UnionBase<AuthenticationScheme>& model_union();

 protected:
  // Reading and writing through the kind's schema; `self` is the kind's
  // object.
  bool read_stored(const model::SchemaBase& schema, void* self, const Value& stored, model::ReadContext& ctx);
  // `defaults` is a new scheme of the same kind.
  [[nodiscard]] Value written(const model::SchemaBase& schema, const void* self, const void* defaults) const;

 private:
  bool from_file_ = false;
  std::unordered_set<std::string> stored_keys_;
};

// The stored-form plumbing of one kind `Self`, which declares
// `static const model::SchemaBase& model_schema()`.
template <class Self>
class SchemeKind : public AuthenticationScheme {
 public:
  bool read_json(const Value& stored, model::ReadContext& ctx) override {
    return read_stored(Self::model_schema(), static_cast<Self*>(this), stored, ctx);
  }
  [[nodiscard]] const model::SchemaBase& stored_schema() const override { return Self::model_schema(); }
  [[nodiscard]] Value to_json() const override {
    static const Self defaults;
    return written(Self::model_schema(), static_cast<const Self*>(this), &defaults);
  }
  [[nodiscard]] std::string_view type_name() const noexcept override { return Self::kTypeName; }
};

using AuthenticationSchemePtr = std::shared_ptr<AuthenticationScheme>;

// The applier base of the kinds. It keeps no reference to its connection:
// it finds it by id in the connection registry on every call, so it works
// on whichever connection is registered under that id at the time.
// Appliers are never stored; their text form masks every secret.
class ConnectionApplier : public AuthenticationApplier {
 public:
  ConnectionApplier(std::string type, std::string connection_id, Logging* logger);

  // The applier kind ("BasicApplier", ...).
  [[nodiscard]] const std::string& type() const noexcept { return type_; }
  [[nodiscard]] const std::string& connection_id() const noexcept { return connection_id_; }
  // The first registered connection with this id, or null; for an applier
  // bound to a private connection, that connection alone.
  [[nodiscard]] std::shared_ptr<APIConnection> connection() const;
  // Ties the applier to a connection that is not registered (a private copy
  // of a registered one, same id): its tokens go there, never to the
  // registered connection. Done once, before any request.
  void bind_to(std::weak_ptr<APIConnection> connection);

  using AuthenticationApplier::apply;
  void apply() final { apply(std::function<bool()>{}); }
  void apply(const std::function<bool()>& stop_check) override = 0;

  // "JWTApplier(connection_id='c1', username='ann', password='***', ...)".
  [[nodiscard]] virtual std::string repr() const;

 protected:
  // The connection, or ValueError when none is registered under the id.
  [[nodiscard]] std::shared_ptr<APIConnection> require_connection() const;
  [[nodiscard]] Logging& log() const { return *logger_; }

 private:
  std::string type_;
  std::string connection_id_;
  Logging* logger_;
  std::weak_ptr<APIConnection> bound_;
  bool is_bound_ = false;
};

// The connection detail `name` as text: KeyError naming the value when
// missing, TypeError when not text.
[[nodiscard]] std::string detail_text(const APIConnection& connection, std::string_view name);

// The clock and bounds of the token kinds; tests put their own in.
struct TokenTiming {
  std::function<AuthTime()> now = [] { return std::chrono::system_clock::now(); };
  // How long a request without a time-out of its own waits for a token.
  std::chrono::milliseconds wait_limit = std::chrono::seconds(30);
  // How often the wait looks again and calls the request's stop check.
  std::chrono::milliseconds wait_slice = std::chrono::milliseconds(200);
};

// A request that needed a token that could not be fetched.
VX_DECLARE_ERROR(TokenFetchError, Error);

// The base of the kinds that fetch a token. One fetch runs at a time per
// applier: the token state is read and written under `mutex_`, the token
// request itself goes out without it, and requests that find a fetch
// running, or the pause after a failed one, wait on `changed_` without
// holding it. Writes to the connection take its own lock inside this one
// (applier, then connection).
//
// A request that needs a token is never sent without one. The fetch after
// a failed one waits a back-off that doubles from 1 second up to 60 seconds
// after each failure in a row, so a broken token endpoint is asked a few
// times, not once per data request. A request that needs a token while
// that pause runs waits for the fetch after it (exactly one goes out when
// the pause ends, whoever waits) and for the ones after that, within its
// own time-out (its attempt's `timeout`; the wait limit when it has none),
// and then goes with the token they bring. It fails with the last fetch's
// error (TokenFetchError, "<kind's prefix><why>") when its time-out ends
// first, and at once when that fetch failed in a way no wait mends: the
// token endpoint refused the client (a 4xx other than 408 and 429),
// answered without a token, or could not be asked at all. A stop ends
// every wait.
//
// A token is renewed a little before it runs out. While the held token
// still serves, a renewal never holds requests back: the one request that
// runs it waits for it, the others go with the held token meanwhile, and
// when it fails the held token stays in use until it runs out, the
// back-off deciding when the renewal is tried again.
class TokenApplier : public ConnectionApplier {
 public:
  TokenApplier(std::string type, std::string connection_id, Logging* logger, const ValueMap& credentials);

  using ConnectionApplier::apply;
  // With the wait limit as the request's time-out.
  void apply(const std::function<bool()>& stop_check) final;
  void apply(const std::function<bool()>& stop_check, std::chrono::milliseconds patience) override = 0;

  // Before the first apply.
  void set_timing(TokenTiming timing);
  // The pause before the next fetch after the failures so far in a row:
  // 0, then 1 s, 2 s, 4 s, ... at most 60 s.
  [[nodiscard]] std::chrono::seconds fetch_backoff();

 protected:
  [[nodiscard]] AuthTime now() const { return timing_.now(); }
  // What a request that needs a token brings to its wait: the moment its
  // time-out ends, its stop check, and what the token is called ("access
  // token"), for the message of a wait that ends first.
  struct TokenWait {
    std::chrono::steady_clock::time_point deadline;
    const std::function<bool()>& stop_check;
    std::string_view what;
  };
  // Waits under `lock` until `ready()` or the request's time-out, calling
  // its stop check at every slice (RequestStopped when it says stop);
  // returns ready().
  bool wait_until(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready, const TokenWait& wait);
  // Under `lock`, for a request without a usable token: waits for the fetch
  // another request runs, waits out the back-off after a failed fetch that
  // may pass, and otherwise runs `fetch` itself (called with `lock` held),
  // until `usable()` or a fetch it ran brought a token. `fetch_ended` says
  // that a fetch this request ran or waited for has just ended. Throws as
  // the class comment says, TimeoutError (naming `what`) when the time-out
  // ends while another request's first fetch still runs.
  void await_token(std::unique_lock<std::mutex>& lock, const std::function<bool()>& usable,
                   const std::function<void(std::unique_lock<std::mutex>&)>& fetch, const TokenWait& wait,
                   bool fetch_ended);
  // Runs `fetch` (which sends without the lock) with `applying_` set, and
  // clears it and wakes the waiters however `fetch` ends. Called with
  // `lock` held; returns with it held.
  void run_fetch(std::unique_lock<std::mutex>& lock, const std::function<void()>& fetch);
  // What JSON Web Token and Token Auth share before every request, under
  // `lock`: the token is dropped once `runs_out` has passed, and on a new
  // client when its end is unknown. A usable one is written; on a new
  // client or once `renew_at` has passed, the request first runs the
  // renewal itself unless another request runs it or the back-off after a
  // failed one still runs, and a failed renewal leaves the held token
  // written. Without a usable token the request waits for one as
  // await_token does and writes it.
  struct HeldToken {
    std::function<void()> drop;
    std::function<bool()> usable;  // non-empty text
    std::function<void()> write;
    // A fetch that brings no token leaves a held token as it was.
    std::function<void()> fetch;
    // Read anew at every look, as a fetch changes them.
    const std::optional<AuthTime>* renew_at;
    const std::optional<AuthTime>* runs_out;
  };
  void apply_held_token(APIConnection& connection, std::unique_lock<std::mutex>& lock, const HeldToken& held,
                        const TokenWait& wait);
  // The wait of a request that began now with `patience`.
  [[nodiscard]] static std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds patience);
  // Under `mutex_`: whether the back-off after a failed fetch still runs.
  [[nodiscard]] bool backoff_running() const;
  // Under `mutex_`: TokenFetchError with the last fetch's error while the
  // back-off after it runs, saying it is that earlier error and when the
  // next fetch goes.
  void refuse_during_backoff() const;
  // Under `mutex_`, for a wait whose time-out ended: TokenFetchError with
  // the last fetch's error (as refuse_during_backoff while its back-off
  // runs), or TimeoutError naming `what` when no fetch failed.
  [[noreturn]] void give_up(std::string_view what) const;
  // Called with `lock` held, which it lets go while it looks: a back-off
  // still running ends when the trusted certificates or the connection's
  // proxy (its address and credentials) changed since the failed fetch, so
  // the next request fetches with what the user just set.
  void end_backoff_on_change(const APIConnection& connection, std::unique_lock<std::mutex>& lock);
  // What a fetch tells guarded_fetch besides its exception.
  struct FetchOutcome {
    // The token reached the connection: a failure after that (an unreadable
    // lifetime) leaves a usable token, so the fetch still counts as done.
    bool written = false;
    // The errors of an unsuccessful answer, which say more than the
    // exception the fetch then raises.
    std::optional<std::string> refused;
    // The token request went out, and the status that answered it (0: no
    // answer came); set by send_token_request.
    bool sent = false;
    std::int64_t answered = 0;
  };
  // Runs `fetch` without the lock: an ordinary failure is logged under
  // `prefix` ("Failed to get JWT token: ") and, unless the token was
  // written, becomes the fetch's error "<prefix><why>" and starts or
  // doubles the back-off, noting whether a later fetch may bring a token
  // (no answer came, or a 5xx, 408 or 429); a fetch that brings its token
  // clears them. A stop passes through and changes none of them.
  void guarded_fetch(APIConnection& connection, std::string_view prefix,
                     const std::function<void(FetchOutcome&)>& fetch);
  // The response's errors joined by ", ".
  [[nodiscard]] static std::string joined_errors(const EndpointResponse& response);
  // Sends `endpoint` on `connection` without authentication, with the
  // credential variables; fails as the request does. That it went out, and
  // the status the service answered, go to `outcome` before an
  // unsuccessful answer fails the request.
  [[nodiscard]] std::shared_ptr<EndpointResponse> send_token_request(APIConnection& connection, const Endpoint& endpoint,
                                                    const std::function<bool()>& stop_check,
                                                    FetchOutcome& outcome) const;
  // The trace at info level, then "<prefix><message>" at error level.
  void log_failure(std::string_view prefix, const std::exception& e) const;
  // `token` replaces `previous` among the connection's current credentials.
  static void replace_credential(APIConnection& connection, const std::optional<std::string>& previous,
                                 const std::optional<std::string>& token);
  // A token value as the requests carry it: text as it is, another value as
  // it is written; none for none.
  [[nodiscard]] static std::optional<std::string> token_text(const Value& token);
  // The token variable `name` of a request's variables, as token_text.
  [[nodiscard]] static std::optional<std::string> token_variable(const ValueMap& variables, std::string_view name);
  // The line logged when a refused token is dropped.
  void log_refused() const;
  // Texts of the values given, by name, for the text form: every one masked.
  [[nodiscard]] std::string masked_credentials() const;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool applying_ = false;
  // The error of the last fetch while it brought no token; cleared by a
  // fetch that does.
  std::optional<std::string> failure_;
  // Whether a later fetch may mend that failure, so requests wait for it.
  bool failure_passes_ = false;
  std::chrono::seconds backoff_{0};
  AuthTime next_fetch_at_{};
  // What the failed fetch went out with (certificates, proxy), as a digest.
  std::size_t failed_under_ = 0;
  // The credentials as String variables, by connection-field name.
  std::vector<std::shared_ptr<projects::Variable>> variables_;

 private:
  TokenTiming timing_;
};

}  // namespace vx::adaptors::api
