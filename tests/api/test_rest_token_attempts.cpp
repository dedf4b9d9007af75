// The token a REST request carries, for every scheme that fetches one, read
// through the explorer of a running program against a service that gives
// tokens of a lifetime the connection names: an attempt sent again after a
// back-off carries the token as it stands then (renewed once the first has
// run out), and a token the service refused with 401 is never sent again,
// in the session it was fetched in or a later one, by a table's endpoint or
// an adaptor script: the next read fetches a new one. A refresh token the
// refresh endpoint refuses gives way to a new token by the scheme's grant.
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

using Clock = std::chrono::system_clock;

const std::string kSuffix = std::to_string(::getpid());

struct Scheme {
  std::string key;        // the service's paths and the adaptor's name
  std::string type_name;  // of the scheme
  std::string token_kind;  // of its token endpoint
};

const std::vector<Scheme> kSchemes = {
    {"oauth", "OAuth 2.0", "OAuth 2.0"}, {"jwt", "JSON Web Token", "JSON Web Token"}, {"token", "Token", "Token Auth"}};

// The OAuth 2.0 adaptor with a refresh endpoint, whose tokens come with a
// refresh token the service never takes.
const Scheme kRefreshing = {"oauth-refresh", "OAuth 2.0", "OAuth 2.0"};

std::string adaptor_name(const Scheme& s) { return "Tokens " + s.key + " " + kSuffix; }
std::string adaptor_id(const Scheme& s) { return "tokens-" + s.key + "-" + kSuffix; }
// The service's paths of the scheme.
std::string service_key(const Scheme& s) { return s.key == kRefreshing.key ? "oauth" : s.key; }

// The script of the table "scripted": two requests of "<key>/<path>" a
// second and a half apart when `pause`, else one; the records' ids are the
// statuses answered.
std::string table_script(const std::string& key, const std::string& path, bool pause) {
  std::string script = "import asyncio\n\nasync def execute(context):\n    statuses = []\n";
  script += "    r = await context.connection.request(\"GET\", \"" + key + "/" + path + "\", raise_on_error=False)\n";
  script += "    statuses.append(r.status_code)\n";
  if (pause) {
    script += "    await asyncio.sleep(1.5)\n";
    script += "    r = await context.connection.request(\"GET\", \"" + key + "/" + path + "\", raise_on_error=False)\n";
    script += "    statuses.append(r.status_code)\n";
  }
  script += "    return [Record(table=context.table, data={\"id\": s}) for s in statuses]\n";
  return script;
}

std::string base64url(const std::string& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (const unsigned char c : in) {
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(value >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(value << (6 - bits)) & 63];
  return out;
}

// Tables "throttled", "revoking", "insisting", "later" and
// "later-insisting" of the scheme's service, each one page at "$[*]": the
// ones named "insisting" sent with two attempts on 401, the others with
// three on 429; "scripted" is read by the adaptor script "scripted.py"
// (table_script).
// The token endpoint asks for a token of the lifetime in the connection's
// "username".
OJson token_adaptor(const Scheme& s) {
  const OJson fields = {{"id", field("id", "Integer")}};
  const std::string key = service_key(s);
  OJson token = endpoint(s.token_kind, "token", "POST",
                         key + "/token?life=<username>" + (s.key == kRefreshing.key ? "&refresh=1" : ""));
  OJson endpoints = OJson::array();
  if (key == "oauth") {
    token["access_token_path"] = constant("access_token");
    token["refresh_token_path"] = constant(s.key == kRefreshing.key ? "refresh_token" : "");
    token["expires_in_path"] = constant("expires_in");
    token["expires_in_units"] = "seconds";
  } else {
    token["token_path"] = "token";
    if (s.key == "token") {
      token["expires_in_path"] = "expires_in";
      token["expires_in_units"] = "seconds";
    }
  }
  if (s.key == kRefreshing.key) {
    OJson refresh = endpoint("OAuth 2.0", "refresh", "POST", key + "/refresh?life=<username>");
    refresh["access_token_path"] = constant("access_token");
    refresh["refresh_token_path"] = constant("refresh_token");
    refresh["expires_in_path"] = constant("expires_in");
    refresh["expires_in_units"] = "seconds";
    endpoints.push_back(refresh);
  }
  endpoints.push_back(token);
  OJson tables = OJson::object();
  for (const std::string name : {"throttled", "revoking", "insisting", "later", "later-insisting"}) {
    OJson extract = endpoint("Extract", name, "GET", key + "/" + name);
    extract["record_list_path"] = constant("$[*]");
    extract["retry_strategy_id"] = name.ends_with("insisting") ? "insistent" : "patient";
    // Token Auth puts its token where the adaptor says.
    if (s.key == "token") {
      extract["endpoint_info"]["headers"] =
          OJson::array({OJson::array({constant("Authorization"), constant("Token <token>")})});
    }
    endpoints.push_back(extract);
    tables[name] = api_table(adaptor_id(s), name, fields, {{"extract", endpoint_action(name)}});
  }
  tables["scripted"] =
      api_table(adaptor_id(s), "scripted", fields, {{"extract", {{"action_type", "script"}, {"script_file", "scripted.py"}}}});
  OJson scheme = {{"type_name", s.type_name},
                  {"id", "auth"},
                  {"connection_fields", {"username", "password"}}};
  scheme[key == "oauth" ? "access_token_endpoint_id" : "token_endpoint_id"] = "token";
  if (s.key == kRefreshing.key) scheme["refresh_token_endpoint_id"] = "refresh";
  OJson parts = {{"auth_schemes", OJson::array({scheme})},
                 {"retry_strategies", OJson::array({{{"id", "patient"},
                                                     {"name", "Patient"},
                                                     {"total", 3},
                                                     {"status_forcelist", OJson::array({429})},
                                                     {"backoff_max", 0},
                                                     {"backoff_factor", 0},
                                                     {"timeout", 20}},
                                                    {{"id", "insistent"},
                                                     {"name", "Insistent"},
                                                     {"total", 2},
                                                     {"status_forcelist", OJson::array({401})},
                                                     {"backoff_max", 0},
                                                     {"backoff_factor", 0},
                                                     {"timeout", 20}}})},
                 {"endpoints", endpoints},
                 {"tables", tables}};
  return api_adaptor(adaptor_name(s), adaptor_id(s), parts);
}

// The stand-in service of all three schemes: tokens numbered per scheme,
// each valid for the lifetime asked; "throttled" answers its first request
// 429 with Retry-After 10; "revoking" and "insisting" each revoke the first
// token they see, and "later", "later-insisting" and "later-script" the
// first token they see after answering that request. A refresh is always
// refused (400 invalid_grant); "checked" takes every valid token.
class TokenService {
 public:
  TokenService() {
    service.route(FixtureHost::primary, "POST", "/oauth/refresh", [](const FixtureRequest&) {
      return FixtureAnswer::json(R"({"error": "invalid_grant"})", 400);
    });
    for (const auto& s : kSchemes) {
      service.route(FixtureHost::primary, "POST", "/" + s.key + "/token",
                    [this, s](const FixtureRequest& r) { return issue(s, r); });
      service.route(FixtureHost::primary, "GET", "/" + s.key + "/checked", [this](const FixtureRequest& r) {
        std::lock_guard lock(mutex_);
        if (auto refused = refuse(carried(r))) return *refused;
        return FixtureAnswer::json(R"([{"id": 4}])");
      });
      for (const std::string name : {"later", "later-insisting", "later-script"}) {
        service.route(FixtureHost::primary, "GET", "/" + s.key + "/" + name,
                      [this, s, name](const FixtureRequest& r) { return revoking_later(s.key + "/" + name, r); });
      }
      service.route(FixtureHost::primary, "GET", "/" + s.key + "/throttled",
                    [this, s](const FixtureRequest& r) { return throttled(s, r); });
      for (const std::string name : {"revoking", "insisting"}) {
        service.route(FixtureHost::primary, "GET", "/" + s.key + "/" + name,
                      [this, s, name](const FixtureRequest& r) { return revoking(s.key + "/" + name, r); });
      }
    }
  }

  // The token a request carried.
  static std::string carried(const FixtureRequest& r) {
    const std::string header = r.header("Authorization");
    const auto space = header.find(' ');
    return space == std::string::npos ? header : header.substr(space + 1);
  }
  // The requests of `path`, in order.
  std::vector<FixtureRequest> requests(const std::string& path) const {
    std::vector<FixtureRequest> out;
    for (auto& r : service.journal()) {
      if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    }
    return out;
  }

  FixtureService service;

 private:
  FixtureAnswer issue(const Scheme& s, const FixtureRequest& r) {
    const auto at = r.target.find("life=");
    const long life = at == std::string::npos ? 3600 : std::stol(r.target.substr(at + 5));
    std::lock_guard lock(mutex_);
    const int n = ++issued_[s.key];
    const auto ends = Clock::now() + std::chrono::seconds(life);
    std::string token = s.key + "-tok-" + std::to_string(n);
    if (s.key == "jwt") {
      const long exp = std::chrono::duration_cast<std::chrono::seconds>(ends.time_since_epoch()).count();
      token = base64url(R"({"alg":"none"})") + "." +
              base64url(R"({"sub":")" + token + R"(","exp":)" + std::to_string(exp) + "}") + ".c2ln";
    }
    ends_[token] = ends;
    OJson body = s.key == "oauth" ? OJson{{"access_token", token}} : OJson{{"token", token}};
    if (r.target.find("refresh=1") != std::string::npos) body["refresh_token"] = "refresh-" + std::to_string(n);
    body["expires_in"] = life;
    return FixtureAnswer::json(body.dump());
  }

  // 401 for a token this service never gave or that has run out.
  std::optional<FixtureAnswer> refuse(const std::string& token) const {
    const auto found = ends_.find(token);
    if (found == ends_.end()) return FixtureAnswer::json(R"({"error": "unknown token"})", 401);
    if (found->second < Clock::now()) return FixtureAnswer::json(R"({"error": "token expired"})", 401);
    return std::nullopt;
  }

  FixtureAnswer throttled(const Scheme& s, const FixtureRequest& r) {
    std::lock_guard lock(mutex_);
    if (throttled_.insert(s.key).second) return FixtureAnswer::retry_after(429, "10");
    if (auto refused = refuse(carried(r))) return *refused;
    return FixtureAnswer::json(R"([{"id": 1}])");
  }

  FixtureAnswer revoking(const std::string& path, const FixtureRequest& r) {
    std::lock_guard lock(mutex_);
    const std::string token = carried(r);
    if (revoked_.try_emplace(path, token).first->second == token) {
      return FixtureAnswer::json(R"({"error": "token revoked"})", 401);
    }
    if (auto refused = refuse(token)) return *refused;
    return FixtureAnswer::json(R"([{"id": 2}])");
  }

  FixtureAnswer revoking_later(const std::string& path, const FixtureRequest& r) {
    std::lock_guard lock(mutex_);
    const std::string token = carried(r);
    if (auto refused = refuse(token)) return *refused;
    const auto [first, added] = revoked_.try_emplace(path, token);
    if (!added && first->second == token) return FixtureAnswer::json(R"({"error": "token revoked"})", 401);
    return FixtureAnswer::json(R"([{"id": 3}])");
  }

  mutable std::mutex mutex_;
  std::map<std::string, int> issued_;
  std::map<std::string, Clock::time_point> ends_;
  std::set<std::string> throttled_;
  std::map<std::string, std::string> revoked_;  // by path: the token revoked
};

class RestTokenAttempts : public RestExplorerServer {
 protected:
  // A connection `name` of the scheme's adaptor whose tokens last `life`
  // seconds.
  std::string save_connection(const Scheme& s, const std::string& name, const std::string& root, int life) const {
    OJson body = rest_connection_body(adaptor_id(s), s.key + " " + name,
                                      {{"api_root", root}, {"username", std::to_string(life)}, {"password", "pw"}});
    body["auth_scheme_id"] = "auth";
    const HttpAnswer saved = post_json("/api/connections/save", body);
    EXPECT_EQ(saved.status, 200) << saved.text;
    return saved.status == 200 ? saved.json().at("id").get<std::string>() : "";
  }
};

TEST_F(RestTokenAttempts, EachAttemptCarriesTheTokenAsItStandsAndARefusedTokenIsNotSentAgain) {
  TokenService tokens;
  for (const auto& s : kSchemes) {
    write_adaptor_file(server.data_root(), token_adaptor(s));
    const auto folder = adaptor_folder(server.data_root(), adaptor_name(s));
    spit(folder / "scripted.py", table_script(s.key, "later-script", false));
  }
  start();
  if (HasFatalFailure()) return;
  const std::string root = tokens.service.url(FixtureHost::primary, "/");

  // Tokens of 8 s, the first attempt throttled for 10 s: the retry goes
  // with a new token. The three schemes wait their pause side by side.
  std::map<std::string, std::future<HttpAnswer>> throttled;
  for (const auto& s : kSchemes) {
    const std::string connection = save_connection(s, "throttled", root, 8);
    ASSERT_FALSE(connection.empty());
    throttled[s.key] = std::async(std::launch::async, [this, connection] { return query(connection, "throttled", 0, 10); });
  }
  for (const auto& s : kSchemes) {
    SCOPED_TRACE(s.type_name + ", expired during the back-off");
    const HttpAnswer page = throttled[s.key].get();
    EXPECT_EQ(page.status, 200) << page.text;
    const auto sent = tokens.requests("/" + s.key + "/throttled");
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_NE(TokenService::carried(sent[0]), TokenService::carried(sent[1]));
    EXPECT_GE(sent[1].time - sent[0].time, std::chrono::seconds(9));
  }

  // Tokens of an hour, the first revoked: its read fails on the 401, the
  // next read fetches one new token, and none sends the refused one again.
  for (const auto& s : kSchemes) {
    SCOPED_TRACE(s.type_name + ", revoked");
    const std::string connection = save_connection(s, "revoking", root, 3600);
    ASSERT_FALSE(connection.empty());
    const HttpAnswer refused = query(connection, "revoking", 0, 10);
    EXPECT_EQ(refused.status, 400) << refused.text;
    EXPECT_NE(refused.text.find("token revoked"), std::string::npos) << refused.text;
    EXPECT_EQ(explored(connection, "revoking", 0, 10), std::vector<long>{2});
    EXPECT_EQ(explored(connection, "revoking", 0, 10), std::vector<long>{2});
    const auto sent = tokens.requests("/" + s.key + "/revoking");
    ASSERT_EQ(sent.size(), 3U);
    EXPECT_NE(TokenService::carried(sent[1]), TokenService::carried(sent[0]));
    EXPECT_NE(TokenService::carried(sent[2]), TokenService::carried(sent[0]));
    // One fetch for the read after the refusal.
    std::size_t between = 0;
    for (const auto& r : tokens.requests("/" + s.key + "/token")) {
      between += r.time >= sent[0].time && r.time <= sent[1].time ? 1 : 0;
    }
    EXPECT_EQ(between, 1U);
  }

  // The same with 401 retried: the second attempt goes with a new token.
  for (const auto& s : kSchemes) {
    SCOPED_TRACE(s.type_name + ", revoked and retried");
    const std::string connection = save_connection(s, "insisting", root, 3600);
    ASSERT_FALSE(connection.empty());
    EXPECT_EQ(explored(connection, "insisting", 0, 10), std::vector<long>{2});
    const auto sent = tokens.requests("/" + s.key + "/insisting");
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_NE(TokenService::carried(sent[1]), TokenService::carried(sent[0]));
    std::size_t between = 0;
    for (const auto& r : tokens.requests("/" + s.key + "/token")) {
      between += r.time >= sent[0].time && r.time <= sent[1].time ? 1 : 0;
    }
    EXPECT_EQ(between, 1U);
  }

  // A token that served a first read is revoked after it; the next read
  // runs on a new client. OAuth 2.0 keeps sending the header it holds while
  // it has not run out, so that read meets the refusal and fails on the 401
  // (or, with 401 retried, its second attempt goes with a new token); the
  // other kinds fetch anew for a new client. Either way no request after
  // the refusal carries the refused token, and the later reads are served.
  // Through a table's endpoint and through an adaptor script's request
  // (Token Auth puts its token only where the adaptor's endpoints say, so a
  // bare script request carries none).
  struct Later {
    std::string table;
    std::string path;
    std::vector<long> answered;  // by a read the service takes
    // by the read that meets the refusal; empty: it fails on it
    std::vector<long> refused;
  };
  const std::vector<Later> later = {{"later", "later", {3}, {}},
                                    {"later-insisting", "later-insisting", {3}, {3}},
                                    {"scripted", "later-script", {200}, {401}}};
  for (const auto& s : kSchemes) {
    for (const auto& c : later) {
      if (s.key == "token" && c.table == "scripted") continue;
      SCOPED_TRACE(s.type_name + ", revoked before a later read of " + c.table);
      const std::string connection = save_connection(s, c.table, root, 3600);
      ASSERT_FALSE(connection.empty());
      EXPECT_EQ(explored(connection, c.table, 0, 10), c.answered);
      const HttpAnswer second = query(connection, c.table, 0, 10);
      EXPECT_EQ(explored(connection, c.table, 0, 10), c.answered);
      EXPECT_EQ(explored(connection, c.table, 0, 10), c.answered);
      const auto sent = tokens.requests("/" + s.key + "/" + c.path);
      ASSERT_GE(sent.size(), 3U);
      const std::string revoked = TokenService::carried(sent[0]);
      const bool met_refusal = TokenService::carried(sent[1]) == revoked;
      if (met_refusal && c.refused.empty()) {
        EXPECT_EQ(second.status, 400) << second.text;
        EXPECT_NE(second.text.find("token revoked"), std::string::npos) << second.text;
      } else {
        ASSERT_EQ(second.status, 200) << second.text;
        std::vector<long> ids;
        const OJson answer = second.json();
        for (const auto& r : answer.at("records")) ids.push_back(r.at("id").get<long>());
        EXPECT_EQ(ids, met_refusal ? c.refused : c.answered) << second.text;
      }
      for (std::size_t i = 2; i < sent.size(); ++i) {
        EXPECT_NE(TokenService::carried(sent[i]), revoked) << "request " << i;
      }
    }
  }
}

// A refresh the refresh endpoint refuses: the refresh token is dropped and
// one new token is fetched at the access-token endpoint, so the request
// goes out. Tokens of a second, the script's second request after a second
// and a half: it needs a new token.
TEST_F(RestTokenAttempts, ARefusedRefreshGivesWayToANewToken) {
  TokenService tokens;
  write_adaptor_file(server.data_root(), token_adaptor(kRefreshing));
  spit(adaptor_folder(server.data_root(), adaptor_name(kRefreshing)) / "scripted.py",
       table_script("oauth", "checked", true));
  start();
  if (HasFatalFailure()) return;
  const std::string root = tokens.service.url(FixtureHost::primary, "/");
  const std::string connection = save_connection(kRefreshing, "refused refresh", root, 1);
  ASSERT_FALSE(connection.empty());
  EXPECT_EQ(explored(connection, "scripted", 0, 10), (std::vector<long>{200, 200}));
  EXPECT_EQ(tokens.requests("/oauth/refresh").size(), 1U);
  EXPECT_EQ(tokens.requests("/oauth/token").size(), 2U);
  const auto sent = tokens.requests("/oauth/checked");
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_NE(TokenService::carried(sent[0]), TokenService::carried(sent[1]));
}

}  // namespace
}  // namespace vx::test
