#include "backend/adaptors/api/connection.hpp"

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/authentication/abstract.hpp"
#include "backend/adaptors/api/authentication/applier.hpp"
#include "backend/adaptors/api/authentication/list.hpp"
#include "backend/adaptors/api/endpoints/adaptor_endpoint.hpp"
#include "backend/adaptors/api/inflight_budget.hpp"
#include "backend/adaptors/api/retry.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/adaptors/connection_schema.hpp"
#include "backend/core/pytext.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/secret_masking.hpp"

namespace vx::adaptors::api {

APIConnection::APIConnection() = default;
APIConnection::~APIConnection() = default;

const model::SchemaBase& APIConnection::kind_schema() const {
  static const auto& schema = connection_schema<APIConnection>("APIConnection", "APIConnection")
                                  .field("adaptor_version", &APIConnection::adaptor_version)
                                  .required()
                                  .field("auth_scheme_id", &APIConnection::auth_scheme_id)
                                  .field("verify_ssl", &APIConnection::verify_ssl)
                                  .field("default_timeout_seconds", &APIConnection::default_timeout_seconds)
                                  // Written for readers of the file; rebuilt whenever the connection is built.
                                  .computed("default_retry_strategy",
                                            [](const APIConnection& c) {
                                              return c.default_retry_strategy ? c.default_retry_strategy->to_json()
                                                                              : Value();
                                            })
                                  .computed("api_root", [](const APIConnection& c) {
                                    const auto root = c.server();
                                    return root ? Value(*root) : Value();
                                  });
  return schema;
}

std::shared_ptr<APIAdaptor> APIConnection::api_adaptor() const { return std::dynamic_pointer_cast<APIAdaptor>(adaptor); }

void APIConnection::post_init() {
  auto strategy = RetryStrategy::make("default-" + id, name + " - Default Retry Strategy", default_timeout_seconds);
  strategy->backoff_max = 10;
  strategy->backoff_factor = 1.5;
  default_retry_strategy = std::move(strategy);
  const auto owner = api_adaptor();
  if (!owner) return;
  if (!owner->auth_schemes.empty() && (!auth_scheme_id || !owner->find_auth_scheme(*auth_scheme_id))) {
    auth_scheme_id = owner->auth_schemes.front()->id;
  }
  for (const auto& variable_name : owner->variable_names()) {
    const Value* v = connection_details.find(variable_name);
    variable_dictionary.set(Value(variable_name), v ? *v : Value());
  }
  apply_authentication();
}

std::shared_ptr<APIConnection> APIConnection::private_copy(std::shared_ptr<APIAdaptor> definition) const {
  auto copy = std::make_shared<APIConnection>();
  copy->private_self_ = copy;
  definition->prepare_connection(*copy);
  copy->id = id;
  copy->name = name;
  copy->adaptor_id = adaptor_id;
  copy->connection_details = connection_details;
  copy->proxy_id = proxy_id;
  copy->max_threads = max_threads;
  copy->metadata_cache_enabled = metadata_cache_enabled;
  copy->small_table_max_records = small_table_max_records;
  copy->valid = valid;
  copy->warnings = warnings;
  copy->errors = errors;
  copy->is_production = is_production;
  copy->redirect_localhost = redirect_localhost;
  copy->created_at = created_at;
  copy->updated_at = updated_at;
  copy->adaptor_version = adaptor_version;
  copy->auth_scheme_id = auth_scheme_id;
  copy->verify_ssl = verify_ssl;
  copy->default_timeout_seconds = default_timeout_seconds;
  copy->set_tables(tables());
  copy->adaptor = std::move(definition);
  copy->post_init();
  return copy;
}

std::string APIConnection::api_root() const {
  const Value* root = connection_details.find(std::string_view("api_root"));
  if (root == nullptr) throw KeyError("'api_root'");
  std::string text = root->is_string() ? root->as_string() : py_str(*root);
  return redirect_localhost ? resolve_localhost(text) : text;
}

std::optional<std::string> APIConnection::server() const {
  // The derived forms of a record without a root read none rather than
  // failing the whole record.
  if (connection_details.find(std::string_view("api_root")) == nullptr) return std::nullopt;
  // Where the connection points, as answers, logs and files show it: a
  // password in the root's user information stays in the details alone.
  return mask_url_password(api_root());
}

std::vector<std::string> APIConnection::attachment_extract_methods(const Table&) const { return {"Attachment Endpoint"}; }

std::vector<std::string> APIConnection::attachment_insert_methods(const Table&) const { return {"Attachment Endpoint"}; }

std::shared_ptr<const AuthenticationScheme> APIConnection::auth_scheme() const {
  const auto owner = api_adaptor();
  if (!owner || !auth_scheme_id) return nullptr;
  return owner->find_auth_scheme(*auth_scheme_id);
}

void APIConnection::apply_authentication() {
  // Details may have changed since the last binding: their secrets are
  // masked from now on as well.
  seed_credentials();
  const auto scheme = auth_scheme();
  if (!scheme) return;
  ValueMap credentials;
  for (const auto& field_name : scheme->connection_fields) {
    if (const Value* v = connection_details.find(std::string_view(field_name))) credentials.set(Value(field_name), *v);
  }
  auto applier = scheme->apply_to_connection(*this, &logger.get(), credentials);
  if (auto* bound = dynamic_cast<ConnectionApplier*>(applier.get()); bound && !private_self_.expired()) {
    bound->bind_to(private_self_);
  }
  std::lock_guard lock(request_state_mutex_);
  authentication = std::move(applier);
}

std::shared_ptr<AuthenticationApplier> APIConnection::applier() const {
  std::lock_guard lock(request_state_mutex_);
  return authentication;
}

APIConnection::RequestState APIConnection::request_state() const {
  std::lock_guard lock(request_state_mutex_);
  return RequestState{endpoint_info, variable_dictionary};
}

void APIConnection::update_request_state(const std::function<void(EndpointInfo&, ValueMap&)>& change) {
  std::lock_guard lock(request_state_mutex_);
  change(endpoint_info, variable_dictionary);
}

}  // namespace vx::adaptors::api

namespace vx::adaptors::api {

namespace {

// "<name> (<type>://<host>:<port>)": never the proxy's credentials.
std::string proxy_label(const Proxy& proxy) { return proxy.name + " (" + proxy.public_url() + ")"; }

}  // namespace

HttpClientSettings APIConnection::client_settings(Logging* log) const {
  Logging& out = log != nullptr ? *log : logger.get();
  HttpClientSettings settings;
  settings.connection_name = name;
  settings.verify_ssl = verify_ssl;
  // Verified against the installation's authorities as they are at each
  // request (the client reads them itself).
  if (!verify_ssl) out.warning("TLS certificate verification is off for connection '" + name + "'.");
  if (const auto p = required_proxy()) {
    settings.proxy_url = p->public_url();
    if (p->has_auth()) {
      settings.proxy_username = p->username;
      settings.proxy_password = p->password;
    }
  }
  return settings;
}

HttpClientPtr APIConnection::make_separate_client(Logging* log) const {
  return std::make_shared<HttpClient>(client_settings(log));
}

std::shared_ptr<InflightBudget> APIConnection::inflight_budget() const {
  std::lock_guard lock(inflight_mutex_);
  if (!inflight_) inflight_ = std::make_shared<InflightBudget>(InflightBudget::configured_bound());
  return inflight_;
}

void APIConnection::enter() {
  {
    std::unique_lock lock(session_mutex_);
    ++context_manager_depth_;
    session_built_.wait(lock, [this] { return !building_session_; });
    if (session_) return;
    building_session_ = true;
  }
  HttpClientPtr client;
  try {
    Logging& log = logger.get();
    log.debug("Creating session for connection '" + name + "'...");
    const auto p = required_proxy();
    if (p) {
      log.info("Using proxy " + p->name + " (" + p->public_url() + ") for connection '" + name + "'");
      try {
        if (!p->test_connection(&log)) log.warning("Proxy " + p->name + " failed connectivity test - proceeding anyway");
      } catch (const std::exception& e) {
        log.warning("Could not test proxy " + p->name + " connectivity: " + e.what());
      }
    }
    log.debug("Creating HTTP client for connection '" + name + "' with proxy: " + (p ? proxy_label(*p) : "None"));
    client = std::make_shared<HttpClient>(client_settings(&log));
  } catch (...) {
    // A failed entry gives its count back, so the next entry and its leave
    // pair up again.
    std::lock_guard lock(session_mutex_);
    --context_manager_depth_;
    building_session_ = false;
    session_built_.notify_all();
    throw;
  }
  std::lock_guard lock(session_mutex_);
  session_ = std::move(client);
  building_session_ = false;
  session_built_.notify_all();
}

void APIConnection::leave() {
  HttpClientPtr detached;
  {
    std::lock_guard lock(session_mutex_);
    // A leave without an entry changes nothing: the count never goes below
    // 0, so later entries and leaves still pair up and close the client.
    if (context_manager_depth_ == 0) return;
    --context_manager_depth_;
    if (context_manager_depth_ != 0) return;
    detached = std::move(session_);
    session_.reset();
    auth_applied = false;
  }
  logger.debug("Closing session for connection '" + name + "'...");
  if (detached) detached->close();
}

int APIConnection::context_manager_depth() const {
  std::lock_guard lock(session_mutex_);
  return context_manager_depth_;
}

HttpClientPtr APIConnection::session() const {
  std::lock_guard lock(session_mutex_);
  return session_;
}

HTTPResponse APIConnection::construct_response(HttpReply response, const std::string& url,
                                               std::int64_t response_time_ms, const RequestArguments& arguments) {
  ReplyParts parts;
  parts.url = std::move(response.url);
  parts.status_code = response.status_code;
  parts.headers = std::move(response.headers);
  parts.content = std::move(response.content);
  parts.request_url = url;
  parts.request_method = arguments.method;
  parts.request_arguments.set(Value("data"), arguments.data);
  parts.request_arguments.set(Value("json"), arguments.json);
  parts.request_arguments.set(Value("content"), arguments.content);
  parts.request_arguments.set(Value("headers"), arguments.headers);
  parts.request_arguments.set(Value("params"), arguments.params);
  parts.response_time_ms = response_time_ms;
  return build_http_response(std::move(parts));
}

}  // namespace vx::adaptors::api
