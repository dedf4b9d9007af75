/*
 * Talks JSON over HTTP to the orchestrator through libcurl and hands the answers back as Values,
 * ids or counts. The configuration is built once for the process, shared under a mutex and copied
 * into each client. A client call makes a path and a JSON body, puts them in an Exchange and takes
 * it through prepare, the transfer and finish, where a failed transfer or a refusing status
 * becomes an exception. Calls block until their answer is in, and nothing is retried here.
 */
#include "backend/execution_engine/orchestrator_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <utility>

#include "backend/core/environment.hpp"
#include "backend/core/json.hpp"
#include "backend/core/secret_variables.hpp"
#include "backend/core/value_map.hpp"
#include "backend/logging/secret_masking.hpp"
#include "backend/util/ssl_certs.hpp"
#include "settings/settings.hpp"

namespace vx::execution_engine {

// --- configuration ------------------------------------------------------------

namespace {

std::mutex g_config_mutex;
// Empty until the first read or an explicit set; touch it only with g_config_mutex held.
std::optional<OrchestratorConfig> g_config;

// Runs while orchestrator_config holds the mutex, which is not recursive, so nothing called from
// here may read or set the shared configuration.
OrchestratorConfig config_from_process() {
  OrchestratorConfig c;
  c.native_mode = !settings().IS_DOCKER;
  c.api_url = get_environment(ORCHESTRATOR_URL_VARIABLE).value_or("");
  c.api_key = secret_variable(ORCHESTRATOR_KEY_VARIABLE).value_or("");
  return c;
}

}  // namespace

OrchestratorConfig orchestrator_config() {
  std::lock_guard lock(g_config_mutex);
  // Later changes to the settings or the environment go unnoticed once this is filled; only
  // set_orchestrator_config replaces it. If the build throws, the slot stays empty and the next
  // call tries again.
  if (!g_config) g_config = config_from_process();
  return *g_config;
}

void require_orchestrator_address(const OrchestratorConfig& config) {
  if (config.api_url.empty()) {
    throw RuntimeError(std::string("No orchestrator address: set ") + ORCHESTRATOR_URL_VARIABLE +
                       " to the orchestrator's API root (container mode hands every run to it)");
  }
}

// Clients that already exist keep the copy they were built with; only later calls of
// orchestrator_config see the new value.
void set_orchestrator_config(OrchestratorConfig config) {
  std::lock_guard lock(g_config_mutex);
  g_config = std::move(config);
}

// --- identifiers --------------------------------------------------------------

std::string parse_uuid(std::string_view text) {
  // As uuid.UUID(hex): "urn:" and "uuid:" go, then braces at either end,
  // then hyphens; what is left must be 32 hexadecimal digits.
  std::string s(text);
  // The search is case-sensitive, so "URN:" stays in the text and fails the digit check below.
  // Each search resumes where the last erase happened, which also catches a prefix that the erase
  // has just joined together.
  for (const std::string_view drop : {std::string_view("urn:"), std::string_view("uuid:")}) {
    std::string::size_type at = 0;
    while ((at = s.find(drop, at)) != std::string::npos) s.erase(at, drop.size());
  }
  // Braces are trimmed from each end independently and need not pair up.
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && (s[begin] == '{' || s[begin] == '}')) ++begin;
  while (end > begin && (s[end - 1] == '{' || s[end - 1] == '}')) --end;
  // Hyphens are dropped wherever they stand, so 32 bare digits and the grouped form give the same
  // result.
  std::string hex;
  for (std::size_t i = begin; i < end; ++i) {
    if (s[i] != '-') hex += s[i];
  }
  // The cast matters: isxdigit is undefined for a negative char, which a non-ASCII byte can be.
  const bool ok = hex.size() == 32 && std::all_of(hex.begin(), hex.end(), [](char c) {
                    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                  });
  if (!ok) throw ValueError("badly formed hexadecimal UUID string");
  std::string out;
  // Rebuilds the canonical lower-case form: hyphens before digits 8, 12, 16 and 20 give groups of
  // 8-4-4-4-12, 36 characters in all. Equal ids therefore compare equal as text, whatever form
  // they came in.
  for (std::size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(hex[i])));
  }
  return out;
}

// --- requests -----------------------------------------------------------------

namespace {

// libcurl's global set-up must not race with itself, so clients built on several threads at once
// share this single call.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Value object(std::initializer_list<ValueMap::Entry> entries) {
  return Value(std::make_shared<ValueMap>(entries));
}

Value text_list(const std::vector<std::string>& items) {
  std::vector<Value> values;
  values.reserve(items.size());
  for (const auto& item : items) values.emplace_back(item);
  return Value::list(std::move(values));
}

json::WriteOptions unicode_json() {
  json::WriteOptions o;
  o.ensure_ascii = false;
  return o;
}

// libcurl may call this many times for one answer, with data that has no terminating zero, so each
// piece is appended by length. Returning any other number than the bytes offered would make
// libcurl abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One request in flight: its handle, headers and answer.
struct Exchange {
  std::string method;
  std::string path;  // relative to the API root, already escaped
  // libcurl reads the body from here without copying it, so it must stay unchanged until the
  // transfer has ended.
  std::string body;  // JSON, or empty for none
  CURL* handle = nullptr;
  curl_slist* headers = nullptr;
  std::string answer;
  // Zeroed so that finish can tell whether libcurl wrote a message of its own.
  char error_buffer[CURL_ERROR_SIZE] = {0};

  Exchange() = default;
  // Not copyable: the destructor frees the handle and the header list, and libcurl holds pointers
  // to the body, the answer and the error buffer of this very object.
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    // The handle goes first because it still refers to the header list.
    if (handle) curl_easy_cleanup(handle);
    if (headers) curl_slist_free_all(headers);
  }
};

// The orchestrator's own words for a refusal: its "detail" when the answer
// is a JSON object that has one, else the answer's text (cut short).
std::string detail_of(const std::string& answer) {
  // An answer that is not JSON, such as a proxy's HTML page, is expected here: the parse error is
  // swallowed and the raw text is used.
  try {
    const Value v = json::parse(answer);
    if (v.is_map()) {
      if (const Value* d = v.as_map().find("detail")) {
        // A detail that is itself a list or a map is written out as JSON rather than lost.
        return d->is_string() ? d->as_string() : json::dump(*d);
      }
    }
  } catch (const std::exception&) {
  }
  // An answer of 600 bytes becomes its first 500 followed by "...", 503 in all.
  return answer.size() > 500 ? answer.substr(0, 500) + "..." : answer;
}

}  // namespace

// Requests leave these fields as the constructor set them; what belongs to a single request lives
// in its Exchange.
struct OrchestratorClient::Impl {
  OrchestratorConfig config;
  std::string root;  // api_url without a trailing slash
  // When none, libcurl keeps its own default certificate store.
  std::optional<std::string> ca_bundle;

  // Percent-encodes one path segment, so an identifier can never reach
  // another resource than the one it names.
  std::string segment(const std::string& text) const {
    // A slash inside an id is encoded too: "a/b" becomes "a%2Fb" and stays one segment.
    char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    if (!escaped) throw RuntimeError("Could not encode an orchestrator path segment");
    std::string out(escaped);
    // Memory from curl_easy_escape has to go back through curl_free, after the copy is made.
    curl_free(escaped);
    return out;
  }

  void prepare(Exchange& x) const {
    x.handle = curl_easy_init();
    if (!x.handle) throw RuntimeError("Could not start an orchestrator request");
    CURL* h = x.handle;
    const std::string url = root + x.path;
    // libcurl copies string options such as this one, so the local url may end with this function.
    // The request body is the exception.
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Changes only the verb on the wire; whether a body is sent is decided by the POSTFIELDS
    // options below. That is how PATCH works here.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, x.method.c_str());
    // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, config.connect_timeout_seconds);
    // Limits the whole transfer, connecting included, so it also bounds the connect timeout above.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, config.timeout_seconds);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, x.error_buffer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x.answer);
    // The bearer key belongs to the configured address alone: no redirect
    // may carry it elsewhere.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (ca_bundle) curl_easy_setopt(h, CURLOPT_CAINFO, ca_bundle->c_str());
    x.headers = curl_slist_append(x.headers, "Accept: application/json");
    // Without a key the request goes out with no Authorization header at all.
    if (!config.api_key.empty()) {
      const std::string auth = "Authorization: Bearer " + config.api_key;
      x.headers = curl_slist_append(x.headers, auth.c_str());
    }
    if (!x.body.empty()) {
      // Replaces the form content type libcurl would otherwise put on a request with POSTFIELDS.
      x.headers = curl_slist_append(x.headers, "Content-Type: application/json");
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, x.body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x.body.size()));
    } else if (x.method != "GET") {
      // A bodiless POST, such as pausing a deployment, still needs an explicit empty body of
      // length 0; otherwise libcurl would carry it out as a GET under another verb.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
    // Set once the list is complete. libcurl keeps the pointer, not a copy, so the Exchange frees
    // the list only after its handle.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, x.headers);
  }

  // The answer's JSON (None for an empty answer); OrchestratorError for a
  // transport failure or a status outside 2xx.
  Value finish(Exchange& x, CURLcode code) const {
    // The root may hold a password in its address, so it is masked before it enters any message.
    const std::string what = x.method + " " + mask_url_password(root) + x.path;
    if (code != CURLE_OK) {
      const std::string reason = x.error_buffer[0] ? std::string(x.error_buffer) : curl_easy_strerror(code);
      // Status 0 marks a request that got no usable answer, as opposed to a refusal with a real
      // HTTP status.
      throw OrchestratorError(scrub("Orchestrator request " + what + " failed: " + reason), 0);
    }
    long status = 0;
    curl_easy_getinfo(x.handle, CURLINFO_RESPONSE_CODE, &status);
    // Redirects are not followed, so a 302 arrives here and is reported as an error like a 404 or
    // a 500.
    if (status < 200 || status >= 300) {
      throw OrchestratorError(
          scrub("Orchestrator answered " + std::to_string(status) + " to " + what + ": " + detail_of(x.answer)),
          status);
    }
    // Must come before the parse, because an empty text is not valid JSON; a 204 therefore yields
    // None.
    if (x.answer.empty()) return Value();
    try {
      return json::parse(x.answer);
    } catch (const ValueError& e) {
      throw ValueError(scrub("Orchestrator answer to " + what + " is not JSON: " + e.what()));
    }
  }

  // A message never carries the key, whatever the far side echoed.
  std::string scrub(std::string message) const { return mask_known_secret(std::move(message), config.api_key); }

  Value send(const std::string& method, const std::string& path, const std::optional<Value>& body = std::nullopt) {
    Exchange x;
    x.method = method;
    x.path = path;
    // Leaving the body out and passing an empty map differ: the map is sent as "{}" with a JSON
    // content type, the other as zero bytes.
    if (body) x.body = json::dump(*body, unicode_json());
    prepare(x);
    const CURLcode code = curl_easy_perform(x.handle);
    return finish(x, code);
  }

  // Sends two requests at the same time and waits for both; the first
  // failure (in request order) is thrown once both have ended.
  std::pair<Value, Value> send_together(Exchange& a, Exchange& b) {
    prepare(a);
    prepare(b);
    // The caller owns both exchanges, so this multi handle is gone before their easy handles are
    // cleaned up, even when an exception leaves the function.
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
    if (!multi) throw RuntimeError("Could not start orchestrator requests");
    curl_multi_add_handle(multi.get(), a.handle);
    curl_multi_add_handle(multi.get(), b.handle);
    CURLcode code_a = CURLE_OK;
    CURLcode code_b = CURLE_OK;
    int running = 0;
    do {
      const CURLMcode mc = curl_multi_perform(multi.get(), &running);
      // This reports trouble with the pair as a whole; the failure of a single transfer is
      // collected from the messages further down.
      if (mc != CURLM_OK) throw RuntimeError(std::string("Orchestrator requests failed: ") + curl_multi_strerror(mc));
      // Sleeps until there is network activity or 1000 ms have passed, which keeps the loop from
      // spinning. It is skipped once both transfers are over.
      if (running > 0) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    } while (running > 0);
    int left = 0;
    // Results have to be read before the handles are removed, since removing a handle invalidates
    // its messages.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      (msg->easy_handle == a.handle ? code_a : code_b) = msg->data.result;
    }
    curl_multi_remove_handle(multi.get(), a.handle);
    curl_multi_remove_handle(multi.get(), b.handle);
    // When both requests failed, the error of the first is thrown and that of the second is
    // dropped.
    Value first = finish(a, code_a);
    Value second = finish(b, code_b);
    return {std::move(first), std::move(second)};
  }
};

OrchestratorClient::OrchestratorClient(OrchestratorConfig config) : impl_(std::make_unique<Impl>()) {
  // Checked before anything else, so a client without an address can't be built.
  require_orchestrator_address(config);
  ensure_curl_initialised();
  // Taken from config before it is moved away at the end. Paths start with a slash, so a root
  // ending in "/api/" would otherwise give "/api//flows/".
  impl_->root = config.api_url;
  while (!impl_->root.empty() && impl_->root.back() == '/') impl_->root.pop_back();
  if (auto bundle = ssl_certs::get_ssl_context().ca_bundle) impl_->ca_bundle = bundle->string();
  impl_->config = std::move(config);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
OrchestratorClient::~OrchestratorClient() = default;

namespace {

// Builds the body shared by listing and counting. State types RUNNING and PENDING, for example,
// give flow_runs.state.type.any_ = ["RUNNING", "PENDING"]. An unset filter leaves its key out,
// while a set but empty list is still sent as an empty list.
Value filter_body(const FlowRunQuery& q, bool with_paging) {
  Value body = Value::map();
  auto& m = body.as_map();
  Value flow_runs = Value::map();
  if (q.state_types) {
    flow_runs.as_map().set("state", object({{"type", object({{"any_", text_list(*q.state_types)}})}}));
  }
  if (q.deployment_id_is_null) {
    flow_runs.as_map().set("deployment_id", object({{"is_null_", *q.deployment_id_is_null}}));
  }
  if (!flow_runs.as_map().empty()) m.set("flow_runs", flow_runs);
  if (q.deployment_ids) m.set("deployments", object({{"id", object({{"any_", text_list(*q.deployment_ids)}})}}));
  // The count goes without paging so that it covers the full match: with 120 matching runs, offset
  // 50 and limit 50, the page holds 50 and the total is 120.
  if (with_paging) {
    if (q.limit) m.set("limit", *q.limit);
    if (q.offset) m.set("offset", *q.offset);
    if (q.sort) m.set("sort", *q.sort);
  }
  return body;
}

std::vector<Value> as_items(const Value& answer, const char* what) {
  // An empty answer counts as no items; any other answer that isn't a list is an error, so a
  // malformed reply can't pass for an empty result.
  if (answer.is_none()) return {};
  if (!answer.is_list()) throw ValueError(std::string("Orchestrator answered ") + what + " with no list");
  return answer.as_list().items;
}

}  // namespace

Value OrchestratorClient::read_work_pool(const std::string& name) {
  return impl_->send("GET", "/work_pools/" + impl_->segment(name));
}

Value OrchestratorClient::create_work_pool(const std::string& name, const std::string& type,
                                           const Value& base_job_template) {
  return impl_->send("POST", "/work_pools/",
                     object({{"name", name}, {"type", type}, {"base_job_template", base_job_template}}));
}

Value OrchestratorClient::read_flow_run(const std::string& flow_run_id) {
  return impl_->send("GET", "/flow_runs/" + impl_->segment(flow_run_id));
}

std::vector<Value> OrchestratorClient::read_flow_runs(const FlowRunQuery& query) {
  return as_items(impl_->send("POST", "/flow_runs/filter", filter_body(query, true)), "the flow-run query");
}

namespace {
std::int64_t as_count(const Value& answer) {
  // Stricter than the list reader: an empty answer is an error here, not a count of 0.
  if (!answer.is_int()) throw ValueError("Orchestrator answered the flow-run count with no integer");
  return answer.as_int();
}
}  // namespace

std::int64_t OrchestratorClient::count_flow_runs(const FlowRunQuery& query) {
  return as_count(impl_->send("POST", "/flow_runs/count", filter_body(query, false)));
}

std::pair<std::vector<Value>, std::int64_t> OrchestratorClient::read_flow_runs_and_count(const FlowRunQuery& query) {
  Exchange page;
  page.method = "POST";
  page.path = "/flow_runs/filter";
  page.body = json::dump(filter_body(query, true), unicode_json());
  Exchange count;
  count.method = "POST";
  count.path = "/flow_runs/count";
  count.body = json::dump(filter_body(query, false), unicode_json());
  // Sent side by side, so the caller waits for the slower of the two rather than for their sum.
  // They remain separate requests, and a run that starts or ends in between may show in only one
  // of them.
  auto [runs, total] = impl_->send_together(page, count);
  return {as_items(runs, "the flow-run query"), as_count(total)};
}

void OrchestratorClient::set_flow_run_state(const std::string& flow_run_id, const std::string& state_type,
                                            const std::optional<std::string>& message, std::optional<bool> force) {
  // A missing message is sent as an explicit null, whereas a missing force is left out of the body
  // altogether.
  Value state = object({{"type", state_type}, {"message", message ? Value(*message) : Value()}});
  Value body = object({{"state", state}});
  if (force) body.as_map().set("force", *force);
  (void)impl_->send("POST", "/flow_runs/" + impl_->segment(flow_run_id) + "/set_state", body);
}

// Sends the list exactly as given, without reading the present tags first; a caller who wants to
// keep some must include them.
void OrchestratorClient::update_flow_run(const std::string& flow_run_id, const std::vector<std::string>& tags) {
  (void)impl_->send("PATCH", "/flow_runs/" + impl_->segment(flow_run_id), object({{"tags", text_list(tags)}}));
}

Value OrchestratorClient::create_flow_run_from_deployment(const std::string& deployment_id) {
  return impl_->send("POST", "/deployments/" + impl_->segment(deployment_id) + "/create_flow_run", Value::map());
}

// Reads a single page; the caller advances offset to get the rest.
std::vector<Value> OrchestratorClient::read_deployments(std::int64_t limit, std::int64_t offset) {
  return as_items(impl_->send("POST", "/deployments/filter", object({{"limit", limit}, {"offset", offset}})),
                  "the deployment query");
}

Value OrchestratorClient::read_deployment(const std::string& deployment_id) {
  return impl_->send("GET", "/deployments/" + impl_->segment(deployment_id));
}

void OrchestratorClient::pause_deployment(const std::string& deployment_id) {
  (void)impl_->send("POST", "/deployments/" + impl_->segment(deployment_id) + "/pause_deployment");
}

void OrchestratorClient::resume_deployment(const std::string& deployment_id) {
  (void)impl_->send("POST", "/deployments/" + impl_->segment(deployment_id) + "/resume_deployment");
}

void OrchestratorClient::update_deployment(const std::string& deployment_id, const std::vector<std::string>& tags) {
  (void)impl_->send("PATCH", "/deployments/" + impl_->segment(deployment_id), object({{"tags", text_list(tags)}}));
}

// Works in two requests, because the deployment must name its flow by the id that registering the
// flow returns. If the second fails, the first is not undone.
std::string OrchestratorClient::deploy(const DeploymentRequest& request) {
  const Value flow = impl_->send("POST", "/flows/", object({{"name", request.flow_name}}));
  // Points into flow, which therefore has to outlive the building of the body below.
  const Value* flow_id = flow.is_map() ? flow.as_map().find("id") : nullptr;
  if (!flow_id || !flow_id->is_string()) throw ValueError("Orchestrator answered the flow registration with no id");

  Value schedules = Value::list();
  // With no recurrence rule the list stays empty but is still sent.
  if (request.rrule) schedules.as_list().items.push_back(object({{"schedule", object({{"rrule", *request.rrule}})}}));
  const Value body = object({
      {"name", request.name},
      {"flow_id", *flow_id},
      {"work_pool_name", request.work_pool_name},
      {"entrypoint", request.entrypoint},
      {"entrypoint_type", request.entrypoint_type},
      {"build", request.build},
      {"schedules", schedules},
      {"concurrency_limit", request.concurrency_limit},
      {"concurrency_options", object({{"collision_strategy", request.collision_strategy}})},
      {"parameters", request.parameters.is_none() ? Value::map() : request.parameters},
  });
  const Value deployment = impl_->send("POST", "/deployments/", body);
  const Value* id = deployment.is_map() ? deployment.as_map().find("id") : nullptr;
  // Thrown after the orchestrator has already accepted the deployment, so this error does not mean
  // that none was created.
  if (!id || !id->is_string()) throw ValueError("Orchestrator answered the deployment with no id");
  return id->as_string();
}

}  // namespace vx::execution_engine
