/*
 * Serves a small HTTP API from vectors of JSON values, on a port the system picks, for as long as
 * one object lives. The constructor registers the routes and starts the listening thread; the
 * destructor stops and joins it. A request goes through the wrapper made in route(), which parses
 * the body, takes the lock, records the request, checks the key, tries the scripted answers and
 * only then runs the handler. Tests seed and inspect the same vectors through public methods that
 * take the same lock, so they can run while requests are being served.
 */
#pragma once
// A workflow orchestrator of our own on loopback: the far side of the HTTP
// JSON API that the container-mode engine speaks (work pools, flows,
// deployments, flow runs with states and tags, their filters, paging and
// counts). It keeps everything in memory, records every request, and can be
// told to answer chosen requests with a chosen status and body.
//
// It refuses what the real far side refuses where our code depends on it: a
// page larger than ORCHESTRATOR_PAGE_LIMIT, an unknown state type or sort,
// a request without the bearer key it was given.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/core/json.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"

namespace vx::test {

// One mutex serves both sides: seeding and inspection methods take it, and handlers run with it
// already held. Private helpers that touch the shared state therefore take no lock themselves and
// rely on the caller holding it.
class TestOrchestrator {
 public:
  struct Request {
    std::string method;
    std::string path;  // without the "/api" root
    Value body;        // parsed JSON; None without a body
    // The header's whole value, such as "Bearer abc", and empty when the request carried none. It
    // is kept for refused requests too.
    std::string authorization;
  };

  // Answers matching requests with `status` and `body` (JSON text) instead
  // of serving them: after letting `skip` of them through, `times` of them
  // (-1: all).
  struct Scripted {
    // Compared exactly, so it has to be in capitals, as routes() writes it: "GET", "POST" or
    // "PATCH".
    std::string method;
    // Has to match the whole path without "/api": "/flow_runs" does not match "/flow_runs/filter",
    // while "/flow_runs/.*" does.
    std::regex path;
    int status = 500;
    std::string body = R"({"detail": "scripted failure"})";
    int skip = 0;
    // Counts down to 0, at which point the entry stays in the list but is passed over. A negative
    // value is never counted down. With skip 1 and times 2, the first matching request is served,
    // the second and third get the scripted answer, and the fourth is served again.
    int times = -1;
  };

  explicit TestOrchestrator(std::string api_key = "") : api_key_(std::move(api_key)) {
    // The routes are in place before the thread starts, so the server never listens with only some
    // of them.
    routes();
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Thrown before the thread is started, so there is nothing to join when construction fails
    // here.
    if (port_ <= 0) throw std::runtime_error("test orchestrator could not bind a loopback port");
    // Binding came first, so the port is known before the thread runs. The constructor then waits
    // until the server reports that it is running, so a caller can send a request, or destroy the
    // object, as soon as it has it.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestOrchestrator() {
    // stop() makes the listening call return, which lets the join finish. Both have to happen
    // before the members go: the vectors and the mutex are declared after the thread, so they are
    // destroyed first, and a handler still running would use them.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  TestOrchestrator(const TestOrchestrator&) = delete;
  TestOrchestrator& operator=(const TestOrchestrator&) = delete;

  // Includes the "/api" root that route() puts before each pattern and takes off again before
  // recording, so a client appends paths such as "/flows/" to it.
  [[nodiscard]] std::string api_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
  [[nodiscard]] int port() const { return port_; }

  // Called (on the server thread, before the answer) for each flow run
  // created from a deployment: a process worker of the orchestrator would
  // start the flow here.
  std::function<void(const std::string& flow_run_id, const Value& deployment)> on_flow_run_created;

  void script(const std::string& method, const std::string& path_pattern, int status,
              std::string body = R"({"detail": "scripted failure"})", int times = -1, int skip = 0) {
    std::lock_guard lock(mutex_);
    // The entry takes skip before times, the reverse of this method's parameters. Entries are
    // tried in the order they were added, and the first that applies answers, so a later script
    // for the same path takes over only once the earlier one is used up or while it is still
    // skipping.
    scripted_.push_back({method, std::regex(path_pattern), status, std::move(body), skip, times});
  }

  // --- seeding ------------------------------------------------------------

  // A deployment with defaults for what `fields` leaves out; returns its id.
  std::string add_deployment(const Value& fields = Value::map()) {
    // Taken before the defaults are built, because new_id() and now_text() change the generator
    // and the last timestamp.
    std::lock_guard lock(mutex_);
    Value d = obj({{"id", new_id()},
                   {"name", "deployment-" + std::to_string(deployments_.size() + 1)},
                   {"flow_id", Value()},
                   {"parameters", Value::map()},
                   {"paused", false},
                   {"tags", Value::list()},
                   {"work_pool_name", "work-pool"},
                   {"created", now_text()},
                   {"schedules", Value::list()}});
    // Merged last, so a test can replace any default, the id included; the id returned below is
    // read back from the merged map for that reason.
    merge(d, fields);
    deployments_.push_back(d);
    return d.as_map().at(Value("id")).as_string();
  }

  // A flow run (state PENDING unless `fields` says otherwise); returns its id.
  std::string add_flow_run(const Value& fields = Value::map()) {
    std::lock_guard lock(mutex_);
    // Starts with no deployment, so unless `fields` names one the run passes a filter with
    // is_null_ true and fails any filter on deployment ids.
    Value r = new_run(Value());
    merge(r, fields);
    runs_.push_back(r);
    return r.as_map().at(Value("id")).as_string();
  }

  static Value state(const std::string& type, const Value& message = Value()) {
    return obj({{"type", type}, {"name", state_name(type)}, {"message", message}});
  }

  // --- inspection ---------------------------------------------------------

  [[nodiscard]] std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The requests of one method whose path matches `pattern`.
  [[nodiscard]] std::vector<Request> requests(const std::string& method, const std::string& pattern) const {
    std::lock_guard lock(mutex_);
    std::vector<Request> out;
    const std::regex re(pattern);
    for (const auto& r : requests_) {
      // Matches against the whole path, as the scripted answers do, and keeps the order in which
      // the requests arrived.
      if (r.method == method && std::regex_match(r.path, re)) out.push_back(r);
    }
    return out;
  }
  void clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }
  [[nodiscard]] std::optional<Value> flow_run(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const Value* r = find(runs_, id);
    // A deep copy, so the test's value stays as it was when a later request changes the run's
    // state or tags.
    return r ? std::optional<Value>(r->deep_copy()) : std::nullopt;
  }
  [[nodiscard]] std::optional<Value> deployment(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const Value* d = find(deployments_, id);
    return d ? std::optional<Value>(d->deep_copy()) : std::nullopt;
  }
  [[nodiscard]] std::vector<Value> deployments() const {
    std::lock_guard lock(mutex_);
    return deployments_;
  }
  [[nodiscard]] std::optional<Value> work_pool(const std::string& name) const {
    std::lock_guard lock(mutex_);
    for (const auto& p : pools_) {
      if (p.as_map().at(Value("name")).as_string() == name) return p;
    }
    return std::nullopt;
  }
  void add_work_pool(const std::string& name) {
    std::lock_guard lock(mutex_);
    pools_.push_back(obj({{"name", name}, {"type", "process"}, {"base_job_template", Value::map()}}));
  }

  static Value obj(std::initializer_list<ValueMap::Entry> entries) {
    return Value(std::make_shared<ValueMap>(entries));
  }
  static Value texts(const std::vector<std::string>& items) {
    std::vector<Value> v;
    for (const auto& s : items) v.emplace_back(s);
    return Value::list(std::move(v));
  }

 private:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, const Value& body)>;

  // Both the largest limit a request may ask for and the one used when it gives none: 200 is
  // accepted, 201 is refused.
  static constexpr std::int64_t kPageLimit = 200;

  static std::string state_name(const std::string& type) {
    std::string name = type;
    // Starts at 1 to keep the first capital: "RUNNING" becomes "Running".
    for (std::size_t i = 1; i < name.size(); ++i) name[i] = static_cast<char>(std::tolower(name[i]));
    return name;
  }
  static bool known_state_type(const std::string& type) {
    static const std::set<std::string> kTypes = {"SCHEDULED", "PENDING",  "RUNNING",   "COMPLETED",
                                                 "FAILED",    "CANCELLED", "CRASHED", "PAUSED", "CANCELLING"};
    return kTypes.contains(type);
  }

  // Builds 32 random hexadecimal digits in the UUID layout, with hyphens before digits 8, 12, 16
  // and 20, which gives groups of 8-4-4-4-12 and 36 characters in all. The digit at index 12 is
  // set to 4, the UUID version. The caller holds the mutex, since the generator is shared.
  std::string new_id() {
    std::uniform_int_distribution<int> hex(0, 15);
    std::string id;
    for (int i = 0; i < 32; ++i) {
      if (i == 8 || i == 12 || i == 16 || i == 20) id += '-';
      int digit = hex(rng_);
      if (i == 12) digit = 4;
      id += "0123456789abcdef"[digit];
    }
    return id;
  }

  // Microsecond UTC timestamps that sort as text, each later than the last.
  std::string now_text() {
    using namespace std::chrono;
    auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    // Two calls within one microsecond, or a clock set back, would otherwise give equal or falling
    // stamps. If the last was 5000042 and the clock says 5000042 again, this one becomes 5000043.
    if (us <= last_time_us_) us = last_time_us_ + 1;
    last_time_us_ = us;
    const std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    // Fixed widths with leading zeros are what make text order equal time order, which sort_runs()
    // depends on. 5000042 microseconds gives "1970-01-01T00:00:05.000042Z"; without the padding
    // the fraction would read as .42.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(us % 1000000));
    return buf;
  }

  Value new_run(const Value& deployment_id) {
    // Read once, so `created` and `expected_start_time` are the same text in a new run.
    const std::string now = now_text();
    return obj({{"id", new_id()},
                {"deployment_id", deployment_id},
                {"state", state("PENDING")},
                {"created", now},
                {"start_time", Value()},
                {"end_time", Value()},
                {"expected_start_time", now},
                {"total_run_time", 0.0},
                {"tags", Value::list()}});
  }

  // Replaces whole values and does not merge nested maps: a `state` given in `fields` has to be
  // complete, as state() makes it, because the filters read its type.
  static void merge(Value& target, const Value& fields) {
    for (const auto& [k, v] : fields.as_map()) target.as_map().set(k, v);
  }

  // Returns a pointer into the vector, good only while the mutex is held and nothing is added to
  // that vector.
  static const Value* find(const std::vector<Value>& items, const std::string& id) {
    for (const auto& item : items) {
      if (item.as_map().at(Value("id")).as_string() == id) return &item;
    }
    return nullptr;
  }
  static Value* find(std::vector<Value>& items, const std::string& id) {
    for (auto& item : items) {
      if (item.as_map().at(Value("id")).as_string() == id) return &item;
    }
    return nullptr;
  }

  static void answer(httplib::Response& res, int status, const Value& body) {
    res.status = status;
    res.set_content(json::dump(body), "application/json");
  }
  static void refuse(httplib::Response& res, int status, const std::string& detail) {
    answer(res, status, obj({{"detail", detail}}));
  }

  // Null for a missing key and also for a value that is not a map, so lookups can be chained and a
  // request without a body reads as one that sets nothing. A key present with None still gives a
  // pointer, which is why callers test is_none() as well.
  static const Value* member(const Value& v, const char* key) {
    return v.is_map() ? v.as_map().find(key) : nullptr;
  }

  // Reads limit and offset; false (and a refusal) when out of range.
  static bool paging(const Value& body, httplib::Response& res, std::int64_t& limit, std::int64_t& offset) {
    limit = kPageLimit;
    offset = 0;
    // An explicit null counts as not given. A limit of 0 is allowed and yields an empty page.
    if (const Value* l = member(body, "limit"); l && !l->is_none()) limit = l->as_int();
    if (const Value* o = member(body, "offset"); o && !o->is_none()) offset = o->as_int();
    if (limit < 0 || limit > kPageLimit) {
      refuse(res, 422, "limit must be between 0 and " + std::to_string(kPageLimit));
      return false;
    }
    if (offset < 0) {
      refuse(res, 422, "offset must not be negative");
      return false;
    }
    return true;
  }

  // The runs a filter body selects, in creation order; nullopt (and a
  // refusal) for a filter the orchestrator does not know.
  std::optional<std::vector<Value>> select_runs(const Value& body, httplib::Response& res) const {
    // An unset optional means no filter on that field, while a set but empty one selects nothing:
    // an `any_` of [] for the state drops every run, whereas leaving out the state filter keeps
    // them all.
    std::optional<std::set<std::string>> states;
    std::optional<bool> deployment_null;
    std::optional<std::set<std::string>> deployment_ids;
    if (const Value* fr = member(body, "flow_runs")) {
      if (const Value* st = member(*fr, "state")) {
        const Value* type = member(*st, "type");
        const Value* any = type ? member(*type, "any_") : nullptr;
        if (!any || !any->is_list()) {
          refuse(res, 422, "state filter needs type.any_");
          return std::nullopt;
        }
        states.emplace();
        for (const Value& t : any->as_list().items) {
          if (!t.is_string() || !known_state_type(t.as_string())) {
            refuse(res, 422, "unknown state type " + json::dump(t));
            return std::nullopt;
          }
          states->insert(t.as_string());
        }
      }
      if (const Value* did = member(*fr, "deployment_id")) {
        if (const Value* n = member(*did, "is_null_")) deployment_null = n->as_bool();
      }
    }
    if (const Value* dep = member(body, "deployments")) {
      const Value* id = member(*dep, "id");
      const Value* any = id ? member(*id, "any_") : nullptr;
      if (!any || !any->is_list()) {
        refuse(res, 422, "deployment filter needs id.any_");
        return std::nullopt;
      }
      deployment_ids.emplace();
      for (const Value& t : any->as_list().items) deployment_ids->insert(t.as_string());
    }
    std::vector<Value> out;
    for (const Value& run : runs_) {
      const auto& m = run.as_map();
      const Value& st = m.at(Value("state"));
      const Value& dep = m.at(Value("deployment_id"));
      // The filters combine as "and": a run has to pass each one that was given.
      if (states && (st.is_none() || !states->contains(st.as_map().at(Value("type")).as_string()))) continue;
      // is_null_ true keeps the runs without a deployment, false keeps those with one.
      if (deployment_null && dep.is_none() != *deployment_null) continue;
      if (deployment_ids && (dep.is_none() || !deployment_ids->contains(dep.as_string()))) continue;
      out.push_back(run);
    }
    return out;
  }

  static std::string text_or_empty(const Value& run, const char* key) {
    const Value& v = run.as_map().at(Value(key));
    return v.is_string() ? v.as_string() : std::string();
  }

  // Returns false for a sort it does not know and leaves the runs alone; the caller turns that
  // into a refusal. The sorts are stable, so runs with equal times stay in creation order.
  static bool sort_runs(std::vector<Value>& runs, const std::string& sort) {
    if (sort == "START_TIME_DESC") {
      // Newest start first; runs that have not started last.
      std::stable_sort(runs.begin(), runs.end(), [](const Value& a, const Value& b) {
        const std::string sa = text_or_empty(a, "start_time");
        const std::string sb = text_or_empty(b, "start_time");
        // When just one of the two has started, that one goes first. With both empty, the
        // comparison below is false either way, so they count as equal, as a sort's comparison
        // must have it.
        if (sa.empty() != sb.empty()) return sb.empty();
        return sa > sb;
      });
      return true;
    }
    if (sort == "EXPECTED_START_TIME_ASC") {
      std::stable_sort(runs.begin(), runs.end(), [](const Value& a, const Value& b) {
        return text_or_empty(a, "expected_start_time") < text_or_empty(b, "expected_start_time");
      });
      return true;
    }
    return false;
  }

  void route(const char* method, const std::string& pattern, Handler handler) {
    // `method` is captured as a bare pointer, which holds because routes() passes string literals;
    // they outlive the server.
    auto wrapped = [this, method, handler](const httplib::Request& req, httplib::Response& res) {
      Value body;
      if (!req.body.empty()) {
        try {
          body = json::parse(req.body);
        } catch (const std::exception& e) {
          // Answered before the lock and the recording, so a body that does not parse does not
          // show up in requests() and uses up no scripted answer.
          refuse(res, 422, std::string("invalid JSON: ") + e.what());
          return;
        }
      }
      std::string path = req.path.substr(4);  // without "/api"
      // Held until the handler returns, so requests are handled one at a time and handlers use the
      // vectors without locking. A handler must not call a public method that locks: the mutex is
      // not recursive.
      std::lock_guard lock(mutex_);
      // Recorded before the key check and the scripts, so a test also sees the requests that were
      // refused or given a scripted answer.
      requests_.push_back({method, path, body, req.get_header_value("Authorization")});
      // An empty key turns the check off. It comes before the scripts, so an unauthorized request
      // does not count towards their skip or times.
      if (!api_key_.empty() && req.get_header_value("Authorization") != "Bearer " + api_key_) {
        refuse(res, 401, "Unauthorized");
        return;
      }
      for (auto& s : scripted_) {
        if (s.method != method || !std::regex_match(path, s.path) || s.times == 0) continue;
        if (s.skip > 0) {
          --s.skip;
          // Goes on to the next entry, not straight to the handler, so another script may still
          // answer a request that this one lets through.
          continue;
        }
        if (s.times > 0) --s.times;
        res.status = s.status;
        res.set_content(s.body, "application/json");
        return;
      }
      handler(req, res, body);
    };
    // The prefix holds no capture group, so matches[1] in a handler is the first group of its own
    // pattern.
    const std::string full = "/api" + pattern;
    if (std::string(method) == "GET") server_.Get(full, wrapped);
    if (std::string(method) == "POST") server_.Post(full, wrapped);
    if (std::string(method) == "PATCH") server_.Patch(full, wrapped);
  }

  void routes() {
    route("GET", R"(/work_pools/([^/]+))", [this](const auto& req, auto& res, const Value&) {
      for (const auto& p : pools_) {
        if (p.as_map().at(Value("name")).as_string() == req.matches[1].str()) return answer(res, 200, p);
      }
      refuse(res, 404, "Work pool not found.");
    });
    route("POST", "/work_pools/", [this](const auto&, auto& res, const Value& body) {
      pools_.push_back(body);
      answer(res, 201, body);
    });
    // Creating a flow is repeatable: the first post of a name answers 201 with a new id, and later
    // posts of that name answer 200 with the same flow.
    route("POST", "/flows/", [this](const auto&, auto& res, const Value& body) {
      const std::string name = member(body, "name")->as_string();
      for (const auto& f : flows_) {
        if (f.as_map().at(Value("name")).as_string() == name) return answer(res, 200, f);
      }
      flows_.push_back(obj({{"id", new_id()}, {"name", name}}));
      answer(res, 201, flows_.back());
    });
    route("POST", "/deployments/", [this](const auto&, auto& res, const Value& body) {
      // Copied deeply before the server's own fields are set, so the body recorded in requests_
      // still shows what the client sent. Those fields are set after the copy and win over the
      // same keys in the body.
      Value d = body.deep_copy();
      d.as_map().set("id", new_id());
      d.as_map().set("paused", false);
      d.as_map().set("tags", Value::list());
      d.as_map().set("created", now_text());
      deployments_.push_back(d);
      answer(res, 201, d);
    });
    route("POST", "/deployments/filter", [this](const auto&, auto& res, const Value& body) {
      std::int64_t limit = 0, offset = 0;
      if (!paging(body, res, limit, offset)) return;
      std::vector<Value> page;
      // With 5 deployments, offset 3 and limit 10 this gives indexes 3 and 4; an offset past the
      // end gives an empty list. The size is tested first, so offset + limit is not computed for
      // an offset beyond it.
      for (std::int64_t i = offset; i < static_cast<std::int64_t>(deployments_.size()) && i < offset + limit; ++i) {
        page.push_back(deployments_[static_cast<std::size_t>(i)]);
      }
      answer(res, 200, Value::list(std::move(page)));
    });
    route("GET", R"(/deployments/([^/]+))", [this](const auto& req, auto& res, const Value&) {
      const Value* d = find(deployments_, req.matches[1].str());
      if (!d) return refuse(res, 404, "Deployment not found.");
      answer(res, 200, *d);
    });
    route("PATCH", R"(/deployments/([^/]+))", [this](const auto& req, auto& res, const Value& body) {
      Value* d = find(deployments_, req.matches[1].str());
      if (!d) return refuse(res, 404, "Deployment not found.");
      // Tags are the one field a patch changes here; other keys are ignored and the answer is
      // still 204.
      if (const Value* tags = member(body, "tags")) d->as_map().set("tags", tags->deep_copy());
      res.status = 204;
    });
    route("POST", R"(/deployments/([^/]+)/(pause|resume)_deployment)", [this](const auto& req, auto& res,
                                                                             const Value&) {
      Value* d = find(deployments_, req.matches[1].str());
      if (!d) return refuse(res, 404, "Deployment not found.");
      d->as_map().set("paused", req.matches[2].str() == "pause");
      answer(res, 200, Value::map());
    });
    route("POST", R"(/deployments/([^/]+)/create_flow_run)", [this](const auto& req, auto& res, const Value&) {
      Value* d = find(deployments_, req.matches[1].str());
      if (!d) return refuse(res, 404, "Deployment not found.");
      // new_run() makes the run PENDING, and the next line replaces that with SCHEDULED. The
      // request's body is not copied into the run, so a test checks what was sent through
      // requests().
      Value run = new_run(Value(req.matches[1].str()));
      run.as_map().set("state", state("SCHEDULED"));
      runs_.push_back(run);
      // Runs after the run is stored but with the mutex held, so the callback must not call this
      // object's locking methods or wait for another request to be answered; either would block
      // for good. It should hand longer work to another thread. `d` is still valid here because
      // the push above went to runs_, not deployments_.
      if (on_flow_run_created) on_flow_run_created(run.as_map().at(Value("id")).as_string(), *d);
      answer(res, 201, run);
    });
    route("GET", R"(/flow_runs/([^/]+))", [this](const auto& req, auto& res, const Value&) {
      const Value* r = find(runs_, req.matches[1].str());
      if (!r) return refuse(res, 404, "Flow run not found.");
      answer(res, 200, *r);
    });
    route("PATCH", R"(/flow_runs/([^/]+))", [this](const auto& req, auto& res, const Value& body) {
      Value* r = find(runs_, req.matches[1].str());
      if (!r) return refuse(res, 404, "Flow run not found.");
      if (const Value* tags = member(body, "tags")) r->as_map().set("tags", tags->deep_copy());
      res.status = 204;
    });
    route("POST", R"(/flow_runs/([^/]+)/set_state)", [this](const auto& req, auto& res, const Value& body) {
      Value* r = find(runs_, req.matches[1].str());
      if (!r) return refuse(res, 404, "Flow run not found.");
      const Value* st = member(body, "state");
      const Value* type = st ? member(*st, "type") : nullptr;
      if (!type || !type->is_string() || !known_state_type(type->as_string())) {
        return refuse(res, 422, "unknown state type");
      }
      const Value* message = member(*st, "message");
      // Replaces the whole state, with its name derived from the type and not taken from the
      // request. start_time and end_time are left alone, so a test that needs them seeds them
      // through add_flow_run().
      r->as_map().set("state", state(type->as_string(), message ? *message : Value()));
      answer(res, 201, obj({{"status", "ACCEPT"}}));
    });
    route("POST", "/flow_runs/filter", [this](const auto&, auto& res, const Value& body) {
      std::int64_t limit = 0, offset = 0;
      if (!paging(body, res, limit, offset)) return;
      auto runs = select_runs(body, res);
      if (!runs) return;
      if (const Value* sort = member(body, "sort"); sort && !sort->is_none()) {
        // Sorting comes before the page is cut, so pages follow one another in the sorted order.
        // Without a sort the runs stay in creation order.
        if (!sort_runs(*runs, sort->as_string())) return refuse(res, 422, "unknown sort");
      }
      std::vector<Value> page;
      for (std::int64_t i = offset; i < static_cast<std::int64_t>(runs->size()) && i < offset + limit; ++i) {
        page.push_back((*runs)[static_cast<std::size_t>(i)]);
      }
      answer(res, 200, Value::list(std::move(page)));
    });
    // Counts all the selected runs with no paging: for 350 runs it answers 350, while the filter
    // route needs two pages, of 200 and 150.
    route("POST", "/flow_runs/count", [this](const auto&, auto& res, const Value& body) {
      auto runs = select_runs(body, res);
      if (!runs) return;
      answer(res, 200, Value(static_cast<std::int64_t>(runs->size())));
    });
  }

  std::string api_key_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;

  // Guards all the members declared below it. The key and the port are set during construction and
  // only read afterwards. It is mutable so that the const inspection methods can lock it.
  mutable std::mutex mutex_;
  // Seeded afresh for each object, so ids differ from run to run; a test uses the id a seeding
  // method returns, or gives its own in `fields`.
  std::mt19937_64 rng_{std::random_device{}()};
  std::int64_t last_time_us_ = 0;
  std::vector<Value> pools_;
  std::vector<Value> flows_;
  std::vector<Value> deployments_;
  std::vector<Value> runs_;
  std::vector<Request> requests_;
  std::vector<Scripted> scripted_;
};

}  // namespace vx::test
