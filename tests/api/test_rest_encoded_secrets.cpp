// A REST service that echoes a credential back in a form of its own: the
// request's percent-encoded query, a form body it was sent, an
// Authorization header's Base64, a JSON text that escapes what is not
// ASCII, or an answer long enough that a message cuts it across the
// credential. Each form stays out of every answer, file, log and the
// program's console, as the credential itself does. The forms are
// python3's: urllib.parse.quote / quote_plus / urlencode, json.dumps and
// base64.b64encode of the credential.
//
// And the names that hold "auth" but name an address, or "author": their
// values are shown and logged as they are.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "api/worker_processes.hpp"
#include "support/fixture_service.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Echoes " + kSuffix;
const std::string kAdaptorId = "echoes-" + kSuffix;

OJson pair_of(const std::string& key, const std::string& value) {
  return OJson::array({constant(key), constant(value)});
}

// The service's answer to a read of the items, made from the request.
using Echo = std::function<FixtureAnswer(const FixtureRequest&)>;

struct EchoCase {
  const char* what;
  OJson details;                    // the connection's details besides its root
  std::string scheme;               // "", "Basic", "OAuth 2.0" or "JSON Web Token"
  Echo items;                       // the answer to every read of the items
  Echo token;                       // the token issuer's answer, for the token schemes
  std::vector<std::string> hidden;  // the credential and the forms of it the service shows
};

// How the adaptor sends and declares its inputs, where a case differs.
struct EchoWay {
  bool key_in_header = false;              // "api_key" as the default header X-Api-Key, not in the query
  std::vector<std::string> secret_inputs;  // the adaptor's secret connection inputs
  bool paged = false;                      // the items read page by page, following "next"
  bool scripted = false;                   // the items read by the adaptor script "items.py"
  std::string script;                      // that script, when not the one that only requests
};

// Items read in one request carrying the input "api_key" in its query,
// with the case's scheme and, for the token schemes, its token issuer at
// "token" on the same root.
OJson echo_adaptor(const EchoCase& c, const EchoWay& way) {
  OJson list = endpoint("Extract", "list", "GET", way.key_in_header ? "items" : "items?key=<api_key>");
  list["record_list_path"] = constant("$[*]");
  if (way.paged) list["pagination_id"] = "next";
  // And one call of the service that a Call API Endpoint step makes.
  OJson endpoints = OJson::array({endpoint("Test", "ping", "GET", "ping"), list,
                                  endpoint("Basic", "whoami", "GET", "whoami?key=<api_key>")});
  OJson schemes = OJson::array();
  if (c.scheme == "Basic") {
    schemes.push_back({{"type_name", "Basic"}, {"id", "basic"}});
  } else if (c.scheme == "OAuth 2.0") {
    OJson token = endpoint("OAuth 2.0", "token", "POST", "token");
    token["endpoint_info"]["data"] =
        OJson::array({pair_of("grant_type", "<grant_type>"), pair_of("client_id", "<client_id>"),
                      pair_of("client_secret", "<client_secret>")});
    token["endpoint_info"]["headers"] = OJson::array({pair_of("Content-Type", "application/x-www-form-urlencoded")});
    token["access_token_path"] = constant("access_token");
    token["refresh_token_path"] = constant("");
    token["expires_in_path"] = constant("expires_in");
    token["expires_in_units"] = "seconds";
    endpoints.push_back(token);
    schemes.push_back({{"type_name", "OAuth 2.0"},
                       {"id", "oauth"},
                       {"connection_fields", {"client_id", "client_secret", "grant_type"}},
                       {"access_token_endpoint_id", "token"}});
  } else if (c.scheme == "Bearer Token") {
    schemes.push_back({{"type_name", "Bearer Token"}, {"id", "bearer"}});
  } else if (c.scheme == "JSON Web Token") {
    OJson login = endpoint("JSON Web Token", "token", "POST", "token");
    login["endpoint_info"]["data"] =
        OJson::array({pair_of("username", "<username>"), pair_of("password", "<password>")});
    login["token_path"] = "token";
    endpoints.push_back(login);
    schemes.push_back({{"type_name", "JSON Web Token"}, {"id", "jwt"}, {"token_endpoint_id", "token"}});
  }
  OJson headers = OJson::array();
  if (way.key_in_header) headers.push_back(pair_of("X-Api-Key", "<api_key>"));
  OJson adaptor =
      api_adaptor(kAdaptorName, kAdaptorId,
                  {{"variables", OJson::array({string_variable("api_key")})},
                   {"default_headers", headers},
                   {"secret_connection_inputs", way.secret_inputs},
                   {"auth_schemes", schemes},
                   {"endpoints", endpoints},
                   {"tables", {{"items", api_table(kAdaptorId, "items", {{"id", field("id", "Integer")}},
                                                   {{"extract", way.scripted ? OJson{{"action_type", "script"},
                                                                                     {"script_file", "items.py"}}
                                                                             : endpoint_action("list")}})}}}});
  if (way.paged) {
    adaptor["pagination_schemes"] = OJson::array(
        {{{"id", "next"}, {"name", "Next"}, {"per_page_value", 5}, {"per_page_parameter", "per_page"},
          {"next_url_path", "next"}}});
  }
  return adaptor;
}

std::string slurp_any(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

FixtureAnswer refused(int status, const std::string& body) { return FixtureAnswer::json(body, status); }

const std::vector<EchoCase>& echo_cases() {
  static const std::vector<EchoCase> cases = {
      {"a query value with / = : echoed percent-encoded as the request sent it",
       {{"api_key", "APIKEY/q2=x:Zw"}},
       "",
       [](const FixtureRequest& r) { return refused(500, R"({"error": "cannot serve )" + r.target + R"("})"); },
       nullptr,
       {"APIKEY/q2=x:Zw", "APIKEY%2Fq2%3Dx%3AZw", "APIKEY%2fq2%3dx%3aZw"}},
      {"a query value echoed percent-encoded in lower-case hex",
       {{"api_key", "APIKEY/q2=x:Zw"}},
       "",
       [](const FixtureRequest&) { return refused(500, R"({"error": "bad key APIKEY%2fq2%3dx%3aZw"})"); },
       nullptr,
       {"APIKEY/q2=x:Zw", "APIKEY%2Fq2%3Dx%3AZw", "APIKEY%2fq2%3dx%3aZw"}},
      {"a value with spaces echoed with + for each",
       {{"api_key", "Sp ace/key 7Zq"}},
       "",
       [](const FixtureRequest&) { return refused(500, R"({"error": "bad key Sp+ace%2Fkey+7Zq"})"); },
       nullptr,
       {"Sp ace/key 7Zq", "Sp+ace%2Fkey+7Zq", "Sp%20ace%2Fkey%207Zq"}},
      {"the client secret echoed in the form the token issuer was sent",
       {{"api_key", "KEY-unused-31"},
        {"grant_type", "client_credentials"},
        {"client_id", "echo-client"},
        {"client_secret", "oaSEC+p/q=0Zq"}},
       "OAuth 2.0",
       [](const FixtureRequest&) { return refused(401, R"({"detail": "no token"})"); },
       [](const FixtureRequest& r) { return refused(400, R"({"error": "invalid_client", "got": ")" + r.body + R"("})"); },
       {"oaSEC+p/q=0Zq", "client_secret=oaSEC%2Bp%2Fq%3D0Zq", "oaSEC%2Bp%2Fq%3D0Zq", "oaSEC%2bp%2fq%3d0Zq"}},
      {"a password beyond ASCII echoed JSON-escaped",
       {{"api_key", "KEY-unused-31"}, {"username", "ann"}, {"password", "jwtPässwörd-1Zq"}},
       "JSON Web Token",
       [](const FixtureRequest&) { return refused(401, R"({"detail": "no token"})"); },
       [](const FixtureRequest&) {
         return refused(401, R"({"detail": "wrong password for ann: jwtP\u00e4ssw\u00f6rd-1Zq"})");
       },
       {"jwtPässwörd-1Zq", R"(jwtP\u00e4ssw\u00f6rd-1Zq)", "jwtP%C3%A4ssw%C3%B6rd-1Zq", "jwtP%c3%a4ssw%c3%b6rd-1Zq"}},
      // base64.b64encode(b"ann:Basic-Pw/7Zq")
      {"the Basic scheme's Authorization header echoed",
       {{"api_key", "KEY-unused-31"}, {"username", "ann"}, {"password", "Basic-Pw/7Zq"}},
       "Basic",
       [](const FixtureRequest& r) {
         return refused(500, R"({"error": "refused )" + r.header("Authorization") + R"("})");
       },
       nullptr,
       {"Basic-Pw/7Zq", "YW5uOkJhc2ljLVB3LzdacQ==", "Basic-Pw%2F7Zq"}},
      // The answer's first 500 characters are its part of a message: the
      // credential starts at character 490.
      {"a value echoed across the point where a message cuts the answer",
       {{"api_key", "STRADDLEsecret-4471"}},
       "",
       [](const FixtureRequest&) {
         FixtureAnswer a = FixtureAnswer::text(std::string(490, 'x') + "STRADDLEsecret-4471 was refused", "text/plain");
         a.status = 500;
         return a;
       },
       nullptr,
       {"STRADDLEsecret-4471", "STRADDLE"}},
      // However the log shortens a JSON answer's long text, the credential
      // in it is masked first.
      {"a value echoed across the point where the log cuts a JSON answer's text",
       {{"api_key", "STRADDLEjson-5582"}},
       "",
       [](const FixtureRequest&) {
         return refused(500, R"({"error": ")" + std::string(490, 'x') + R"(STRADDLEjson-5582 was refused"})");
       },
       nullptr,
       {"STRADDLEjson-5582", "STRADDLE"}},
      // An answer over 1 MiB is logged as its first 10,000 characters. Its
      // first 19,983 are the key as hex references (masked, they shrink to
      // a few characters), then 17 characters of the key at the end of the
      // window the log masks in: whatever the masks took away, none of
      // those 17 characters is logged.
      {"a value at the end of the window a long answer's log line is masked in",
       {{"api_key", "Ak&9+Zq/x=Y<b>'c\"k"}},
       "",
       [](const FixtureRequest&) {
         const std::string key = "Ak&9+Zq/x=Y<b>'c\"k";
         std::string references;
         for (const char ch : key) {
           char unit[16];
           std::snprintf(unit, sizeof unit, "&#X%X;", static_cast<unsigned>(static_cast<unsigned char>(ch)));
           references += unit;
         }
         std::string lead;
         while (lead.size() + references.size() + 1 <= 19900) lead += (lead.empty() ? "" : " ") + references;
         lead.resize(20000 - 17, ' ');
         FixtureAnswer a = FixtureAnswer::text(lead + key + " " + std::string(1100000, 'z'), "text/plain");
         a.status = 500;
         return a;
       },
       nullptr,
       {"Ak&9+Zq/x=Y<b>'c\"", "Ak&9+Zq/x=Y<b"}},
  };
  return cases;
}

// The root's password sent as HTTP Basic from the root's user information,
// echoed as the header carries it: base64.b64encode(b"bob:Pw-Url-4471").
const EchoCase& root_password_case() {
  static const EchoCase c = {
      "the root's password echoed as the Authorization header it became",
      {{"api_key", "KEY-unused-31"}},
      "",
      [](const FixtureRequest& r) { return refused(500, R"({"error": "refused )" + r.header("Authorization") + R"("})"); },
      nullptr,
      {"Pw-Url-4471", "Ym9iOlB3LVVybC00NDcx"}};
  return c;
}

class RestEncodedSecrets : public JsonApiServer {
 protected:
  // The program started with the case's adaptor and a saved connection,
  // the service answering the case's way; `root` the connection's root.
  void start_with(const EchoCase& c, const std::string& root, const EchoWay& way = {}) {
    service.route(FixtureHost::primary, "GET", "/ping", {FixtureAnswer::json("{}")});
    if (c.items) service.route(FixtureHost::primary, "GET", "/items", c.items);
    if (c.token) service.route(FixtureHost::primary, "POST", "/token", c.token);
    adaptor = echo_adaptor(c, way);
    write_adaptor_file(server.data_root(), adaptor);
    if (way.scripted) {
      // The script's request raises on the service's refusal, with the
      // message that quotes the answer.
      spit(adaptor_folder(server.data_root(), kAdaptorName) / "items.py",
           !way.script.empty() ? way.script
                               : "async def execute(context):\n"
                                 "    await context.connection.request(\"GET\", \"items\")\n"
                                 "    return []\n");
    }
    start();
    OJson details = c.details;
    details["api_root"] = root;
    OJson body = rest_connection_body(kAdaptorId, "Echo API", details);
    if (c.scheme == "Basic") body["auth_scheme_id"] = "basic";
    if (c.scheme == "OAuth 2.0") body["auth_scheme_id"] = "oauth";
    if (c.scheme == "JSON Web Token") body["auth_scheme_id"] = "jwt";
    if (c.scheme == "Bearer Token") body["auth_scheme_id"] = "bearer";
    const HttpAnswer saved = send_json("POST", "/api/connections/save", body);
    ASSERT_EQ(saved.status, 200) << saved.text;
    rest_id = saved.json()["id"];
    answers.emplace_back("save answer", saved.text);
  }

  // One Extract Records run over the items table, run to its end: its folder.
  fs::path read_items(const std::string& name = "Read echoes") const {
    OJson project = new_project(name);
    project["connection_dict"] = {{"Echo", {{"id", "src"}, {"connection_id", rest_id}}}};
    const OJson read = {{"type_name", "Extract Records"}, {"id", "er1"},          {"identifier", "Read"},
                        {"connection_id", "src"},         {"table_name", "items"}};
    project["procedures"] = main_procedure(OJson::array({read}));
    return save_and_start(project);
  }

  // The case's read failed in a run and in the explorer, and neither the
  // credential nor any of its forms shows in an answer, a file of the
  // program's home (data folder, run folder, logs), or its console.
  void expect_echo_masked(const EchoCase& c) {
    const fs::path run = read_items();
    last_run = run;
    ASSERT_FALSE(run.empty());
    ASSERT_EQ(final_status(run), "FAILED") << load(run).text;
    const HttpAnswer explored =
        post_json("/api/connections/" + rest_id + "/query-data", {{"table_name", "items"}, {"limit", 5}});
    EXPECT_NE(explored.status, 200) << explored.text;
    // The service was asked, and so echoed: the items, or the token issuer
    // for the token schemes.
    const std::string asked = c.token ? "/token" : "/items";
    const auto journal = service.journal(FixtureHost::primary);
    EXPECT_TRUE(std::any_of(journal.begin(), journal.end(),
                            [&](const FixtureRequest& r) { return r.target.rfind(asked, 0) == 0; }))
        << asked;

    answers.emplace_back("explorer answer", explored.text);
    // The adaptor editor's trial of the read.
    const HttpAnswer tried = post_json("/api/adaptors/test-endpoint",
                                       {{"adaptor", adaptor}, {"connection_id", rest_id}, {"endpoint_id", "list"}});
    EXPECT_EQ(tried.status, 200) << tried.text;
    answers.emplace_back("endpoint test answer", tried.text);
    expect_nowhere(run, c.hidden);
  }

  // Neither `hidden` text shows in an answer, a file of the program's home
  // (data folder, run folder, logs), or its console.
  void expect_nowhere(const fs::path& run, const std::vector<std::string>& hidden) {
    if (before_looking) before_looking();
    answers.emplace_back("connection list", get("/api/connections").text);
    answers.emplace_back("run record", load(run).text);
    answers.emplace_back("application log", get("/api/logs/app?last_n=1000").text);
    answers.emplace_back("run log", get("/api/logs?last_n=1000&path=" + url_encode((run / "execution.log").string())).text);
    std::vector<std::pair<std::string, std::string>> seen = answers;
    for (const auto& entry : fs::recursive_directory_iterator(server.home())) {
      if (entry.is_regular_file()) seen.emplace_back(entry.path().string(), slurp_any(entry.path()));
    }
    seen.emplace_back("console", server.console());
    int files = 0;
    for (const auto& [where, text] : seen) {
      SCOPED_TRACE(where);
      ++files;
      for (const std::string& secret : hidden) {
        const auto at = text.find(secret);
        EXPECT_EQ(at, std::string::npos) << secret << " in: "
                                         << text.substr(at == std::string::npos ? 0 : (at > 200 ? at - 200 : 0), 400);
      }
    }
    EXPECT_GT(files, 8);
  }

  FixtureService service;
  // What must have happened before expect_nowhere looks.
  std::function<void()> before_looking;
  OJson adaptor;
  fs::path last_run;  // the run expect_echo_masked made
  std::string rest_id;
  std::vector<std::pair<std::string, std::string>> answers;

  // The text of the answer kept under `name`.
  std::string answer(const std::string& name) const {
    for (const auto& [what, text] : answers) {
      if (what == name) return text;
    }
    return {};
  }
};

class RestEchoedSecret : public RestEncodedSecrets, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(RestEchoedSecret, StaysOutOfAnswersFilesLogsAndTheConsole) {
  const EchoCase& c = echo_cases()[GetParam()];
  SCOPED_TRACE(c.what);
  start_with(c, service.url(FixtureHost::primary, "/"));
  if (HasFatalFailure()) return;
  expect_echo_masked(c);
}

INSTANTIATE_TEST_SUITE_P(EveryForm, RestEchoedSecret, ::testing::Range<std::size_t>(0, echo_cases().size()));

TEST_F(RestEncodedSecrets, TheRootPasswordEchoedAsItsBasicHeaderStaysOut) {
  const EchoCase& c = root_password_case();
  const std::string plain = service.url(FixtureHost::primary, "/");
  start_with(c, "http://bob:Pw-Url-4471@" + plain.substr(std::string("http://").size()));
  if (HasFatalFailure()) return;
  expect_echo_masked(c);
}

// A Call API Endpoint step logs the answer it got, at the run's debug
// level: a credential the service echoes is masked there too.
TEST_F(RestEncodedSecrets, ACallApiEndpointStepLogsAnEchoedCredentialMasked) {
  const EchoCase c = {"", {{"api_key", "CALLkey-7Zq-0042"}}, "", nullptr, nullptr, {"CALLkey-7Zq-0042"}};
  service.route(FixtureHost::primary, "GET", "/whoami",
                {FixtureAnswer::json(R"({"you": "CALLkey-7Zq-0042", "known": true})")});
  start_with(c, service.url(FixtureHost::primary, "/"));
  if (HasFatalFailure()) return;
  OJson project = new_project("Call whoami");
  project["connection_dict"] = {{"Echo", {{"id", "src"}, {"connection_id", rest_id}}}};
  const OJson call = {{"type_name", "Call API Endpoint"}, {"id", "call"},           {"identifier", "Who"},
                      {"connection_id", "src"},            {"endpoint_id", "whoami"}};
  project["procedures"] = main_procedure(OJson::array({call}));
  project["procedures"][0]["execution_settings"] = {{"log_level", 1}, {"report_level", 3}, {"step_multithreading", false}};
  const fs::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());
  ASSERT_EQ(final_status(run), "COMPLETED") << load(run).text << "\n" << slurp(run / "execution.log");
  const std::string run_log = slurp(run / "execution.log");
  EXPECT_NE(run_log.find("known"), std::string::npos) << run_log;
  expect_nowhere(run, c.hidden);
}

// A secret that the service refuses with 401 and echoes in its body in one
// form of the table tests/fixtures/secret_forms/forms.json (python3's
// html.escape, xml.sax.saxutils.escape, numeric references,
// percent-encoding once, twice and thrice, the layers combined, Base64
// whole and in a longer text, hex, another case): the form, and the secret
// itself, show in no answer, file, log or the console, and the text around
// the form stays readable in the explorer's answer. A key sent as a header
// is echoed in every form; each kind of secret in the forms that carry it
// other than as its own characters (hex, another case, a longer text's
// Base64).
const std::string kHeaderKey = "Ak&9+Zq/x=Y<b>'c\"k";

struct EchoedForm {
  std::string form;
  std::string encoded;
  std::string text;
  std::string masked;
};

// How a kind of secret reaches the service, and who echoes it: the read,
// or the token issuer that refuses it.
struct SecretKind {
  const char* what;
  std::string scheme;
  OJson details;
  EchoWay way;
  bool issuer_echoes = false;  // the token issuer refuses the secret, echoing it
  bool issued = false;         // the secret is the token the issuer gives
};

const std::vector<SecretKind>& secret_kinds() {
  static const std::vector<SecretKind> kinds = {
      {"a key sent as a header", "", {{"api_key", kHeaderKey}}, {true, {}, false, false, {}}},
      {"a key sent in the query", "", {{"api_key", kHeaderKey}}, {}},
      {"a Basic password", "Basic", {{"api_key", "KEY-unused-31"}, {"username", "ann"}, {"password", kHeaderKey}}, {}},
      {"a Bearer token", "Bearer Token", {{"api_key", "KEY-unused-31"}, {"bearer_token", kHeaderKey}}, {}},
      {"an OAuth client secret",
       "OAuth 2.0",
       {{"api_key", "KEY-unused-31"},
        {"grant_type", "client_credentials"},
        {"client_id", "echo-client"},
        {"client_secret", kHeaderKey}},
       {},
       true},
      {"an OAuth token",
       "OAuth 2.0",
       {{"api_key", "KEY-unused-31"},
        {"grant_type", "client_credentials"},
        {"client_id", "echo-client"},
        {"client_secret", "oaSEC-unused-77"}},
       {},
       false,
       true},
  };
  return kinds;
}

// The forms every kind of secret is echoed in.
bool for_every_kind(const std::string& form) {
  return form == "hex" || form == "hex, upper case" || form == "upper case" || form == "lower case" ||
         form.starts_with("base64 of a header line") || form.starts_with("base64 wrapped");
}

const std::vector<std::pair<std::size_t, EchoedForm>>& echoed_forms() {
  static const std::vector<std::pair<std::size_t, EchoedForm>> forms = [] {
    std::vector<std::pair<std::size_t, EchoedForm>> out;
    std::ifstream in(std::string(VX_FIXTURES_DIR) + "/secret_forms/forms.json");
    for (const auto& row : nlohmann::json::parse(in)) {
      const std::string form = row.at("form");
      if (row.at("secret") != kHeaderKey || form.starts_with("not the secret") || row.contains("secrets")) continue;
      const EchoedForm f{form, row.at("encoded"), row.at("text"), row.at("masked")};
      for (std::size_t kind = 0; kind < (for_every_kind(form) ? secret_kinds().size() : 1); ++kind) {
        out.emplace_back(kind, f);
      }
    }
    return out;
  }();
  return forms;
}

// `text` as it stands inside a JSON string.
std::string json_inner(const std::string& text) {
  const std::string quoted = nlohmann::json(text).dump();
  return quoted.substr(1, quoted.size() - 2);
}

class RestEchoedForm : public RestEncodedSecrets, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(RestEchoedForm, OfEachKindOfSecretStaysOutOfAnswersFilesLogsAndTheConsole) {
  ASSERT_LT(GetParam(), echoed_forms().size());
  const auto& [kind_index, f] = echoed_forms()[GetParam()];
  const SecretKind& kind = secret_kinds()[kind_index];
  SCOPED_TRACE(std::string(kind.what) + ", " + f.form + ": " + f.encoded);
  const std::string body = f.text;
  const Echo echo = [body](const FixtureRequest&) {
    FixtureAnswer a = FixtureAnswer::text(body, "text/html");
    a.status = 401;
    return a;
  };
  Echo token;
  if (kind.issuer_echoes) {
    token = echo;
  } else if (kind.issued) {
    token = [](const FixtureRequest&) {
      return FixtureAnswer::json(OJson({{"access_token", kHeaderKey}, {"expires_in", 3600}}).dump());
    };
  }
  const Echo items = kind.issuer_echoes ? Echo([](const FixtureRequest&) { return refused(401, R"({"detail": "no token"})"); })
                                        : echo;
  const EchoCase c{f.form.c_str(), kind.details, kind.scheme, items, token, {kHeaderKey, f.encoded}};
  start_with(c, service.url(FixtureHost::primary, "/"), kind.way);
  if (HasFatalFailure()) return;
  expect_echo_masked(c);
  // The secret went out as the kind sends it.
  const auto journal = service.journal(FixtureHost::primary);
  ASSERT_FALSE(journal.empty());
  const auto sent = std::find_if(journal.rbegin(), journal.rend(), [&](const FixtureRequest& r) {
    return r.target.starts_with(kind.issuer_echoes ? "/token" : "/items");
  });
  ASSERT_NE(sent, journal.rend());
  if (kind.way.key_in_header) {
    EXPECT_EQ(sent->header("X-Api-Key"), kHeaderKey);
  }
  if (kind.scheme == "Bearer Token" || kind.issued) {
    EXPECT_EQ(sent->header("Authorization"), "Bearer " + kHeaderKey);
  }
  // The explorer's and the endpoint test's answers show the page around
  // the masked secret.
  if (kind.issuer_echoes) return;
  EXPECT_NE(answer("endpoint test answer").find("&lt;end&gt;"), std::string::npos) << answer("endpoint test answer");
  const std::string detail = answer("explorer answer");
  const std::string before = f.masked.substr(0, f.masked.find("***"));
  const std::string after = f.masked.substr(f.masked.rfind("***") + 3);
  EXPECT_NE(detail.find(json_inner(before.substr(before.find("Refused")) + "***")), std::string::npos) << detail;
  EXPECT_NE(detail.find(json_inner("***" + after.substr(0, after.find("</p>")))), std::string::npos) << detail;
}

INSTANTIATE_TEST_SUITE_P(EveryForm, RestEchoedForm, ::testing::Range<std::size_t>(0, echoed_forms().size()));

// An API key sent as Basic's user name with an empty password, the input
// declared secret: a service echoing the Authorization header shows
// base64.b64encode(b"sk_live_4eC39HqLyjWDarjtT1zdp7d:"), masked whole like
// the key. The key's 31 bytes leave one over a group of three, so no
// Base64 form of the key alone is a part of the header's.
TEST_F(RestEncodedSecrets, ABasicKeyWithAnEmptyPasswordEchoedAsItsHeaderStaysOut) {
  const EchoCase c = {
      "the Basic header of a secret user name and no password echoed",
      {{"api_key", "KEY-unused-31"}, {"username", "sk_live_4eC39HqLyjWDarjtT1zdp7d"}, {"password", ""}},
      "Basic",
      [](const FixtureRequest& r) {
        return refused(401, R"({"detail": "refused )" + r.header("Authorization") + R"( for this page"})");
      },
      nullptr,
      {"sk_live_4eC39HqLyjWDarjtT1zdp7d", "c2tfbGl2ZV80ZUMzOUhxTHlqV0Rhcmp0VDF6ZHA3ZDo="}};
  start_with(c, service.url(FixtureHost::primary, "/"), {false, {"username"}, false, false, {}});
  if (HasFatalFailure()) return;
  expect_echo_masked(c);
  const auto journal = service.journal(FixtureHost::primary);
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back().header("Authorization"), "Basic c2tfbGl2ZV80ZUMzOUhxTHlqV0Rhcmp0VDF6ZHA3ZDo=");
  const std::string detail = answer("explorer answer");
  EXPECT_NE(detail.find("refused Basic ***REDACTED FOR LOGGING*** for this page"), std::string::npos) << detail;
}

// The Basic header's Base64 echoed in the forms a service may write it in:
// without its padding and in the URL-safe alphabet, for a secret user name
// with an empty password and for a user with a password. The user names
// make a Base64 that needs padding and holds "+" or "/"; each form is
// python3's base64.b64encode / urlsafe_b64encode of "user:password".
struct BasicForm {
  const char* form;
  std::string username;
  std::string password;
  std::vector<std::string> secret_inputs;
  std::string header;   // what the request carried
  std::string echoed;   // what the service answered with
};

const std::vector<BasicForm>& basic_forms() {
  static const std::vector<BasicForm> forms = {
      {"secret user, no password, unpadded", "sk_live_~?>4eC39HqLyjWDarjtT1zd", "", {"username"},
       "Basic c2tfbGl2ZV9+Pz40ZUMzOUhxTHlqV0Rhcmp0VDF6ZDo=", "c2tfbGl2ZV9+Pz40ZUMzOUhxTHlqV0Rhcmp0VDF6ZDo"},
      {"secret user, no password, URL-safe", "sk_live_~?>4eC39HqLyjWDarjtT1zd", "", {"username"},
       "Basic c2tfbGl2ZV9+Pz40ZUMzOUhxTHlqV0Rhcmp0VDF6ZDo=", "c2tfbGl2ZV9-Pz40ZUMzOUhxTHlqV0Rhcmp0VDF6ZDo="},
      {"secret user, no password, URL-safe unpadded", "sk_live_~?>4eC39HqLyjWDarjtT1zd", "", {"username"},
       "Basic c2tfbGl2ZV9+Pz40ZUMzOUhxTHlqV0Rhcmp0VDF6ZDo=", "c2tfbGl2ZV9-Pz40ZUMzOUhxTHlqV0Rhcmp0VDF6ZDo"},
      {"user and password, unpadded", "ann", "Pw~?>7Zq9", {}, "Basic YW5uOlB3fj8+N1pxOQ==", "YW5uOlB3fj8+N1pxOQ"},
      {"user and password, URL-safe", "ann", "Pw~?>7Zq9", {}, "Basic YW5uOlB3fj8+N1pxOQ==", "YW5uOlB3fj8-N1pxOQ=="},
      {"user and password, URL-safe unpadded", "ann", "Pw~?>7Zq9", {}, "Basic YW5uOlB3fj8+N1pxOQ==",
       "YW5uOlB3fj8-N1pxOQ"},
  };
  return forms;
}

class RestEchoedBasicForm : public RestEncodedSecrets, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(RestEchoedBasicForm, StaysOutOfAnswersFilesLogsAndTheConsole) {
  const BasicForm& f = basic_forms()[GetParam()];
  SCOPED_TRACE(std::string(f.form) + ": " + f.echoed);
  const std::string echoed = f.echoed;
  const EchoCase c = {f.form,
                      {{"api_key", "KEY-unused-31"}, {"username", f.username}, {"password", f.password}},
                      "Basic",
                      [echoed](const FixtureRequest&) {
                        return refused(401, R"({"detail": "refused )" + echoed + R"( for this page"})");
                      },
                      nullptr,
                      {echoed}};
  start_with(c, service.url(FixtureHost::primary, "/"), {false, f.secret_inputs, false, false, {}});
  if (HasFatalFailure()) return;
  expect_echo_masked(c);
  const auto journal = service.journal(FixtureHost::primary);
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back().header("Authorization"), f.header);
  const std::string detail = answer("explorer answer");
  EXPECT_NE(detail.find("refused ***"), std::string::npos) << detail;
  EXPECT_NE(detail.find("*** for this page"), std::string::npos) << detail;
}

INSTANTIATE_TEST_SUITE_P(EveryForm, RestEchoedBasicForm, ::testing::Range<std::size_t>(0, basic_forms().size()));

// A key in the read's URL ("pg?key=<api_key>"), and so in every next-page
// address the service gives: a service whose third page names the second
// again ends the read with a warning that quotes the address, and a
// service whose second page fails answers with an error that quotes the
// request. The key, as it is and percent-encoded (python3's
// urllib.parse.quote), shows in no answer, file, log or the console.
TEST_F(RestEncodedSecrets, AKeyInTheReadsUrlStaysOutOfThePagingAndErrorMessages) {
  const std::string key = "pg-key+Z/9=xx";
  const std::string quoted = "pg-key%2BZ%2F9%3Dxx";
  OJson list = endpoint("Extract", "list", "GET", "pg?key=<api_key>");
  list["pagination_id"] = "next";
  list["record_list_path"] = constant("data");
  OJson adaptor = api_adaptor(
      kAdaptorName, kAdaptorId,
      {{"auth_schemes", OJson::array()},
       {"variables", OJson::array({{{"id", "api_key"}, {"name", "api_key"}, {"data_type", {{"name", "string"}}}}})},
       {"pagination_schemes", OJson::array({{{"id", "next"},
                                             {"name", "Next"},
                                             {"per_page_value", 5},
                                             {"per_page_parameter", "per_page"},
                                             {"next_url_path", "next"}}})},
       {"endpoints", OJson::array({endpoint("Test", "ping", "GET", "ping"), list})},
       {"tables", {{"items", api_table(kAdaptorId, "items", {{"id", field("id", "Integer")}},
                                       {{"extract", endpoint_action("list")}})}}}});
  const auto failing = std::make_shared<std::atomic<bool>>(false);
  const std::string root = service.url(FixtureHost::primary, "/");
  service.route(FixtureHost::primary, "GET", "/ping", {FixtureAnswer::json("{}")});
  service.fallback(FixtureHost::primary, [failing, root, quoted](const FixtureRequest& r) {
    const auto at = r.target.find("&page=");
    const int page = at == std::string::npos ? 1 : std::stoi(r.target.substr(at + 6));
    if (*failing && page == 2) return refused(500, R"({"error": "cannot serve )" + r.target + R"("})");
    OJson data = OJson::array();
    for (int i = 1; i <= 5; ++i) data.push_back({{"id", (page - 1) * 5 + i}});
    const int next = page == 3 ? 2 : page + 1;
    const OJson body = {{"data", data}, {"next", root + "pg?key=" + quoted + "&per_page=5&page=" + std::to_string(next)}};
    return FixtureAnswer::json(body.dump());
  });
  write_adaptor_file(server.data_root(), adaptor);
  start();
  if (HasFatalFailure()) return;
  OJson body = rest_connection_body(kAdaptorId, "Paged", {{"api_root", root}, {"api_key", key}});
  body["max_threads"] = 1;
  const HttpAnswer saved = send_json("POST", "/api/connections/save", body);
  ASSERT_EQ(saved.status, 200) << saved.text;
  rest_id = saved.json()["id"];

  const fs::path looped = read_items();
  ASSERT_FALSE(looped.empty());
  EXPECT_EQ(final_status(looped), "COMPLETED") << load(looped).text;
  const std::string looped_log = slurp(looped / "execution.log");
  EXPECT_NE(looped_log.find("was requested before"), std::string::npos) << looped_log;
  answers.emplace_back("explorer answer, looped",
                       post_json("/api/connections/" + rest_id + "/query-data", {{"table_name", "items"}, {"limit", 100}})
                           .text);
  expect_nowhere(looped, {key, quoted});

  *failing = true;
  const fs::path failed = read_items("Read echoes again");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(final_status(failed), "FAILED") << load(failed).text;
  answers.emplace_back("explorer answer, failed",
                       post_json("/api/connections/" + rest_id + "/query-data", {{"table_name", "items"}, {"limit", 100}})
                           .text);
  expect_nowhere(failed, {key, quoted});
}

// Each place that cuts an answer's text for a message masks the whole text
// before the cut: a token placed across the cut (its first character a
// few characters before it) shows none of its first five characters. The
// 500-character answer a paged read's failure quotes, the 10,000-character
// error text of a failed request, the log line of a JSON answer cut at
// 10,000 characters after its members were collapsed, and the
// 500-character answer an adaptor script's failed request quotes.
struct CutCase {
  const char* place;
  bool paged;
  std::string body;
  std::string content_type;
  bool scripted = false;
};

const std::string kCutToken = "QZVWKcut-token-9913";

// A JSON answer written as json.dumps writes it (", " and ": "), its
// members short enough that the log keeps each: 25 of 380 characters, then
// one whose token starts at character 9,995 of the text.
std::string json_across_the_cut() {
  std::string text = "{";
  for (int i = 10; i < 35; ++i) text += "\"k" + std::to_string(i) + "\": \"" + std::string(380, 'x') + "\", ";
  text += "\"last\": \"";
  text += std::string(9995 - text.size(), 'y') + kCutToken + " was refused\"}";
  return text;
}

const std::vector<CutCase>& cut_cases() {
  static const std::vector<CutCase> cases = {
      {"a paged read's failure quoting 500 characters of the answer", true,
       std::string(495, 'x') + kCutToken + " was refused", "text/plain"},
      {"a failed request's error text of 10,000 characters", false,
       std::string(9995, 'x') + kCutToken + " was refused", "text/plain"},
      {"a JSON answer's log line, its members kept, cut at 10,000 characters", false, json_across_the_cut(),
       "application/json"},
      {"an adaptor script's request error quoting 500 characters of the answer", false,
       std::string(495, 'x') + kCutToken + " was refused", "text/plain", true},
  };
  return cases;
}

class RestCutAcrossToken : public RestEncodedSecrets, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(RestCutAcrossToken, ShowsNoneOfItsFirstCharacters) {
  const CutCase& cut = cut_cases()[GetParam()];
  SCOPED_TRACE(cut.place);
  const std::string body = cut.body;
  const std::string type = cut.content_type;
  const EchoCase c = {cut.place,
                      {{"api_key", kCutToken}},
                      "",
                      [body, type](const FixtureRequest&) {
                        FixtureAnswer a = FixtureAnswer::text(body, type);
                        a.status = 500;
                        return a;
                      },
                      nullptr,
                      {kCutToken.substr(0, 5)}};
  EchoWay way;
  way.paged = cut.paged;
  way.scripted = cut.scripted;
  start_with(c, service.url(FixtureHost::primary, "/"), way);
  if (HasFatalFailure()) return;
  expect_echo_masked(c);
}

INSTANTIATE_TEST_SUITE_P(EveryCut, RestCutAcrossToken, ::testing::Range<std::size_t>(0, cut_cases().size()));

// What an adaptor script writes with its connection's credentials in it:
// the lines it logs through context.logger, what it prints to its standard
// output and error, and the error it raises. Each row is a form of a
// credential that the script makes from its connection's details; the
// texts expected are python3's (base64.b64encode, urllib.parse.quote,
// str.upper, str of the details; the script, which may not import urllib,
// encodes by hand). The form shows in no answer, file, log
// or the console, and each line still reaches the run's log, the
// application log and the explorer's answer, masked.
struct ScriptedForm {
  const char* form;
  std::string made;                 // the script's Python expression of the text, `d` the details
  std::vector<std::string> hidden;  // what it shows of the credentials
  std::string masked = "***";       // how the text starts once masked
};

const std::vector<ScriptedForm>& scripted_forms() {
  static const std::vector<ScriptedForm> forms = {
      {"the Basic password as it is", "d['password']", {"Scr1pt-Pw/7Zq+x"}},
      {"the Base64 of user:password", "base64.b64encode((d['username'] + ':' + d['password']).encode()).decode()",
       {"YW5uOlNjcjFwdC1Qdy83WnEreA=="}},
      {"the API key", "d['api_key']", {"ScriptKey-4r7Tq9"}},
      {"the API key in upper case", "d['api_key'].upper()", {"SCRIPTKEY-4R7TQ9"}},
      {"the password percent-encoded",
       "''.join(c if c.isalnum() or c in '-_.~' else '%{:02X}'.format(ord(c)) for c in d['password'])",
       {"Scr1pt-Pw%2F7Zq%2Bx"}},
      {"the whole connection details", "str(d)", {"Scr1pt-Pw/7Zq+x", "ScriptKey-4r7Tq9"}, "{'api_root': '"},
  };
  return forms;
}

// How a script shows the text it made, beside logging it: the lines it
// prints, whole or in pieces, on its own thread or on one it starts, and
// how it fails. Each line the console shows is one of `console` followed
// by the masked text; a thread that outlives its script prints the
// `late` lines after the run's call has ended.
struct ScriptWay {
  const char* way;
  const char* tag;                   // the way in the test's name
  std::string shows;                 // Python statements, `shown` the text
  std::string ends;                  // the script's last statement
  std::string failed;                // how the failure quotes the text, before it
  std::vector<std::string> console;  // what precedes the masked text in the console's lines
  std::vector<std::string> late = {};
};

const std::string kPrintsWhole =
    "    print(\"printed \" + shown + \" here\", flush=True)\n"
    "    print(\"to stderr \" + shown + \" here\", file=sys.stderr, flush=True)\n";
const std::string kRaises = "    raise ValueError(\"boom with \" + shown)\n";

const std::vector<ScriptWay>& script_ways() {
  static const std::vector<ScriptWay> ways = {
      {"whole lines", "WholeLines", kPrintsWhole, kRaises, "boom with ", {"printed ", "to stderr "}},
      {"each line in pieces, the text split between them",
       "InPieces",
       "    sys.stdout.write(\"printed \" + shown[:3])\n"
       "    sys.stdout.write(shown[3:] + \" here\\n\")\n"
       "    print(\"split \", shown[:5], shown[5:], \" here\", sep=\"\")\n"
       "    sys.stderr.write(\"to stderr \" + shown[:4])\n"
       "    sys.stderr.write(shown[4:] + \" here\\n\")\n"
       "    print(\"flushed \" + shown[:2], end=\"\", flush=True)\n"
       "    print(shown[2:] + \" here\")\n"
       "    sys.stdout.flush()\n",
       kRaises,
       "boom with ",
       {"printed ", "split ", "to stderr ", "flushed "}},
      // A line past 64 KiB is written out in parts, all but its last
      // 32 KiB at a time: a line whose first part ends with the text's
      // start, and one whose text starts 3 characters before that cut.
      {"lines longer than the text held of them, the text across where they are cut",
       "AcrossTheBound",
       "    sys.stdout.write(\"long \" + \"x\" * 70000 + shown[:4])\n"
       "    sys.stdout.write(shown[4:] + \" here\\n\")\n"
       "    sys.stdout.write(\"cut \" + \"x\" * 40000 + shown + \"y\" * (32771 - len(shown)))\n"
       "    sys.stdout.write(\" here\\n\")\n"
       "    sys.stdout.flush()\n",
       kRaises,
       "boom with ",
       {"xxxx"}},
      {"from a pool thread the script waits for",
       "FromAThread",
       "    def show():\n"
       "        print(\"printed \" + shown + \" here\", flush=True)\n"
       "        print(\"to stderr \" + shown + \" here\", file=sys.stderr, flush=True)\n"
       "    await asyncio.get_running_loop().run_in_executor(None, show)\n",
       kRaises,
       "boom with ",
       {"printed ", "to stderr "}},
      // The thread waits until the call's context refuses it, so it prints
      // after the run of its script has ended; a thread it starts then
      // ends without finishing its line, which shows once it has ended.
      {"from a thread that outlives the script",
       "FromAThreadAfterTheRun",
       "    def unfinished():\n"
       "        sys.stdout.write(\"late unfinished \" + shown + \" here\")\n"
       "    def show():\n"
       "        while True:\n"
       "            try:\n"
       "                context.stop_check and context.stop_check()\n"
       "                context.logger.debug(\"the call goes on\")\n"
       "            except Exception:\n"
       "                break\n"
       "            time.sleep(0.05)\n"
       "        inner = __import__(\"threading\").Thread(target=unfinished)\n"
       "        inner.start()\n"
       "        inner.join()\n"
       "        print(flush=True)\n"
       "        print(\"late \" + shown + \" here\", flush=True)\n"
       "        print(\"late to stderr \" + shown + \" here\", file=sys.stderr, flush=True)\n"
       "    __import__(\"threading\").Thread(target=show).start()\n",
       kRaises,
       "boom with ",
       {},
       {"late unfinished ", "late ", "late to stderr "}},
      // A class's name is the script's to choose.
      {"returning an object of a class named by the text",
       "ReturningAClassNamedByIt",
       kPrintsWhole,
       "    return type(shown, (), {})()\n",
       "returned ",
       {"printed ", "to stderr "}},
      {"returning a list of objects of a class named by the text",
       "ReturningItsObjectsAsRecords",
       kPrintsWhole,
       "    return [type(shown, (), {})()]\n",
       "returned a ",
       {"printed ", "to stderr "}},
      // What a script writes reaches the console by ways that pass by the
      // sys.stdout and sys.stderr it was given: their bytes underneath, the
      // interpreter's own streams, and the process's descriptors 1 and 2.
      {"through the bytes under its standard output",
       "ThroughTheBytes",
       "    sys.stdout.buffer.write((\"bytes \" + shown + \" here\\n\").encode())\n"
       "    sys.stdout.buffer.flush()\n"
       "    rewrapped = __import__(\"io\").TextIOWrapper(sys.stdout.buffer, write_through=True)\n"
       "    rewrapped.write(\"rewrapped \" + shown + \" here\\n\")\n"
       "    rewrapped.flush()\n"
       "    rewrapped.detach()\n",
       kRaises,
       "boom with ",
       {"bytes ", "rewrapped "}},
      // Bytes written a piece at a time, a character split between two
      // pieces just before the text starts and the text split after.
      {"through the bytes under its standard output in pieces",
       "ThroughTheBytesInPieces",
       "    raw = (\"bytes \u00e9\" + shown + \" here\\n\").encode()\n"
       "    cut = raw.index(b\"\\xc3\") + 1\n"
       "    sys.stdout.buffer.write(raw[:cut])\n"
       "    sys.stdout.buffer.write(raw[cut:cut + 5])\n"
       "    sys.stdout.buffer.write(raw[cut + 5:])\n"
       "    sys.stdout.buffer.flush()\n",
       kRaises,
       "boom with ",
       {"bytes \u00e9"}},
      {"through the interpreter's own streams",
       "ThroughTheOwnStreams",
       "    print(\"own stdout \" + shown + \" here\", file=sys.__stdout__, flush=True)\n"
       "    print(\"own stderr \" + shown + \" here\", file=sys.__stderr__, flush=True)\n",
       kRaises,
       "boom with ",
       {"own stdout ", "own stderr "}},
      {"through descriptors 1 and 2",
       "ThroughTheDescriptors",
       "    one = open(1, \"w\", closefd=False)\n"
       "    one.write(\"opened one \" + shown + \" here\\n\")\n"
       "    one.flush()\n"
       "    with open(\"/dev/stderr\", \"w\") as two:\n"
       "        two.write(\"opened stderr \" + shown + \" here\\n\")\n"
       "    __import__(\"os\").write(1, (\"written one \" + shown + \" here\\n\").encode())\n"
       "    __import__(\"os\").write(2, (\"written two \" + shown + \" here\\n\").encode())\n",
       kRaises,
       "boom with ",
       {"opened one ", "opened stderr ", "written one ", "written two "}},
      // A line written to a descriptor in pieces, the secret split by a
      // pause longer than an unfinished line waits, or trickled a character
      // at a time: the part of the line that may begin the secret waits for
      // the rest of it.
      {"through descriptor 1 a pause apart and a character at a time",
       "ThroughTheDescriptorsInPieces",
       "    os = __import__(\"os\")\n"
       "    half = len(shown) // 2\n"
       "    os.write(1, (\"paused one \" + shown[:half]).encode())\n"
       "    __import__(\"time\").sleep(0.3)\n"
       "    os.write(1, (shown[half:] + \" here\\n\").encode())\n"
       "    os.write(2, b\"trickled two \")\n"
       "    for c in shown + \" here\\n\":\n"
       "        os.write(2, c.encode())\n"
       "        __import__(\"time\").sleep(0.02)\n",
       kRaises,
       "boom with ",
       {"paused one ", "trickled two "}},
      // Two tasks of the script's event loop print their lines a piece at
      // a time in turn: each shows as its own line.
      {"from two tasks printing their lines in pieces in turn",
       "FromTwoTasksInTurn",
       "    async def task():\n"
       "        for piece in [\"task \"] + [shown[i:i + 2] for i in range(0, len(shown), 2)] + [\" here\"]:\n"
       "            print(piece, end=\"\")\n"
       "            await asyncio.sleep(0)\n"
       "        print()\n"
       "    await asyncio.gather(asyncio.create_task(task()), asyncio.create_task(task()))\n",
       kRaises,
       "boom with ",
       {"task "}},
  };
  return ways;
}

std::string script_showing(const std::string& made, const ScriptWay& way) {
  return "import asyncio\n"
         "import base64\n"
         "import sys\n"
         "import time\n"
         "\n"
         "async def execute(context):\n"
         "    await context.connection.request(\"GET\", \"items\")\n"
         "    d = context.connection.connection_details\n"
         "    shown = " + made + "\n"
         "    context.logger.info(\"logged \" + shown + \" here\")\n"
         "    context.logger.warning(\"warned \" + shown + \" here\")\n" +
         way.shows + way.ends;
}

class RestScriptedSecret : public RestEncodedSecrets,
                           public ::testing::WithParamInterface<std::tuple<std::size_t, std::size_t>> {
 protected:
  // Whether the console shows a whole line that starts with `start`.
  bool console_line_from(const std::string& start) const {
    const std::string console = server.console();
    for (std::size_t at = console.find(start); at != std::string::npos; at = console.find(start, at + 1)) {
      if ((at == 0 || console[at - 1] == '\n') && console.find('\n', at) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_P(RestScriptedSecret, StaysOutOfWhatTheScriptLogsPrintsAndRaises) {
  const ScriptWay& w = script_ways()[std::get<0>(GetParam())];
  const ScriptedForm& f = scripted_forms()[std::get<1>(GetParam())];
  SCOPED_TRACE(std::string(f.form) + ", " + w.way);
  const EchoCase c = {f.form,
                      {{"api_key", "ScriptKey-4r7Tq9"}, {"username", "ann"}, {"password", "Scr1pt-Pw/7Zq+x"}},
                      "Basic",
                      [](const FixtureRequest&) { return FixtureAnswer::json("[]"); },
                      nullptr,
                      f.hidden};
  EchoWay way;
  way.scripted = true;
  way.script = script_showing(f.made, w);
  start_with(c, service.url(FixtureHost::primary, "/"), way);
  if (HasFatalFailure()) return;
  // A thread that outlives its script prints in the server after the
  // explorer's read: its lines are awaited before anything is looked at.
  before_looking = [&] {
    for (const std::string& start : w.late) {
      for (int tries = 0; tries < 600 && !console_line_from(start); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_TRUE(console_line_from(start)) << start << " in: " << server.console().substr(0, 4000);
    }
  };
  expect_echo_masked(c);
  // Each line got where it goes, masked: the run's log, the application
  // log (the explorer's read, its error line too), the explorer's answer
  // and the console.
  const std::string run_log = answer("run log");
  const std::string app_log = answer("application log");
  const std::string explored = answer("explorer answer");
  const std::string logged = "logged " + f.masked, warned = "warned " + f.masked, raised = w.failed + f.masked;
  std::vector<std::string> printed;
  for (const auto& lines : {w.console, w.late}) {
    for (const std::string& start : lines) printed.push_back(start + f.masked);
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> places = {
      {run_log, {logged, warned, raised}},
      {app_log, {logged, warned, raised}},
      {explored, {raised}},
      {server.console(), printed},
  };
  for (const auto& [text, lines] : places) {
    for (const std::string& line : lines) {
      EXPECT_NE(text.find(line), std::string::npos) << line << " in: " << text.substr(0, 4000);
    }
  }
  // The log answers are a stream of "data: <row>" lines.
  bool error_line = false;
  std::istringstream rows(app_log);
  for (std::string row; std::getline(rows, row);) {
    if (!row.starts_with("data: ")) continue;
    const OJson parsed = OJson::parse(row.substr(6), nullptr, false);
    if (!parsed.is_object()) continue;
    error_line = error_line || (parsed.value("log_level", "") == "ERROR" &&
                                parsed.value("message", "").find(raised) != std::string::npos);
  }
  EXPECT_TRUE(error_line) << app_log;
}

INSTANTIATE_TEST_SUITE_P(EveryWayAndForm, RestScriptedSecret,
                         ::testing::Combine(::testing::Range<std::size_t>(0, script_ways().size()),
                                            ::testing::Range<std::size_t>(0, scripted_forms().size())),
                         [](const ::testing::TestParamInfo<RestScriptedSecret::ParamType>& info) {
                           return std::string(script_ways()[std::get<0>(info.param)].tag) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// A script that writes its connection's password straight to descriptor
// 2 and aborts its process at once: the line still reaches the console,
// masked, whether the process is the server (the explorer's read) or a
// run's worker. The server's relay is stopped meanwhile, as a relay that
// has fallen behind on a busy machine: the line is still unread when the
// server ends, and is passed on after.
struct AbortingPlace {
  const char* place;
  const char* tag;
  bool in_a_run;  // the read of a run, else the explorer's
};

// The process `parent` started with the console relay's switch, or 0.
pid_t console_relay_of(pid_t parent) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
    std::istringstream children(proc_text(task.path() / "children"));
    for (pid_t child = 0; children >> child;) {
      const std::string cmdline = proc_text("/proc/" + std::to_string(child) + "/cmdline");
      if (cmdline.find(std::string("\0--vx-console-relay", 20)) != std::string::npos) return child;
    }
  }
  return 0;
}

// The descriptors process `pid` holds open.
std::vector<int> open_descriptors(pid_t pid) {
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds.push_back(std::stoi(fd.path().filename().string()));
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

class RestScriptAborting : public RestEncodedSecrets, public ::testing::WithParamInterface<std::size_t> {
 public:
  static const std::vector<AbortingPlace>& places() {
    static const std::vector<AbortingPlace> p = {
        {"the server, reading for the explorer", "TheServer", false},
        {"a run's worker", "ARunsWorker", true},
    };
    return p;
  }
};

TEST_P(RestScriptAborting, ShowsItsLastLineMaskedOnTheConsole) {
  const AbortingPlace& at = places()[GetParam()];
  SCOPED_TRACE(at.place);
  const std::string password = "Ab0rt-Pw/7Zq+x";
  const EchoCase c = {at.place,
                      {{"api_key", "AbortKey-4r7Tq9"}, {"username", "ann"}, {"password", password}},
                      "Basic",
                      [](const FixtureRequest&) { return FixtureAnswer::json("[]"); },
                      nullptr,
                      {password}};
  EchoWay way;
  way.scripted = true;
  // No core file is left behind by the abort.
  way.script =
      "import os\n"
      "\n"
      "async def execute(context):\n"
      "    d = context.connection.connection_details\n"
      "    __import__(\"resource\").setrlimit(__import__(\"resource\").RLIMIT_CORE, (0, 0))\n"
      "    os.write(2, (\"last words \" + d[\"password\"] + \" here\\n\").encode())\n"
      "    os.abort()\n";
  start_with(c, service.url(FixtureHost::primary, "/"), way);
  if (HasFatalFailure()) return;
  if (at.in_a_run) {
    EXPECT_FALSE(read_items().empty());
  } else {
    // The server's relay holds the console and its pipes, nothing else of
    // the server's (its port, its data folder's lock, its files).
    const pid_t relay = console_relay_of(server.pid());
    ASSERT_NE(relay, 0);
    EXPECT_EQ(open_descriptors(relay), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    ASSERT_EQ(::kill(relay, SIGSTOP), 0);
    struct Resume {
      pid_t pid;
      ~Resume() { ::kill(pid, SIGCONT); }
    } resume{relay};
    (void)post_json("/api/connections/" + rest_id + "/query-data", {{"table_name", "items"}, {"limit", 5}});
    EXPECT_EQ(server.wait_exit(std::chrono::seconds(30)), 128 + SIGABRT) << server.console();
    EXPECT_EQ(server.console().find("last words"), std::string::npos) << server.console();
    ::kill(relay, SIGCONT);
    // And ends once it has passed on what the server wrote.
    EXPECT_TRUE(eventually([&] { return ::kill(relay, 0) != 0 || zombie("/proc/" + std::to_string(relay)); },
                           std::chrono::seconds(30), std::chrono::milliseconds(50)));
  }
  const std::string shown = "last words ***REDACTED FOR LOGGING*** here\n";
  EXPECT_TRUE(eventually([&] { return server.console().find(shown) != std::string::npos; },
                         std::chrono::seconds(30), std::chrono::milliseconds(50)))
      << server.console();
  EXPECT_EQ(server.console().find(password), std::string::npos) << server.console();
}

INSTANTIATE_TEST_SUITE_P(EveryProcess, RestScriptAborting,
                         ::testing::Range<std::size_t>(0, RestScriptAborting::places().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(RestScriptAborting::places()[info.param].tag);
                         });

// A line a script writes to descriptor 1 is still in the pipe when its run
// has ended (the relay is stopped meanwhile, as one behind on a busy
// machine): the relay, told of the end after the line was written, masks
// it with the script's credentials all the same.
TEST_F(RestEncodedSecrets, ALineStillInThePipeWhenTheScriptHasEndedIsMasked) {
  const std::string password = "B3hind-Pw/7Zq+x";
  const EchoCase c = {"a line behind its script's end",
                      {{"api_key", "BehindKey-4r7Tq9"}, {"username", "ann"}, {"password", password}},
                      "Basic",
                      [](const FixtureRequest&) { return FixtureAnswer::json("[]"); },
                      nullptr,
                      {password}};
  EchoWay way;
  way.scripted = true;
  way.script =
      "import os\n"
      "\n"
      "async def execute(context):\n"
      "    d = context.connection.connection_details\n"
      "    os.write(1, (\"behind \" + d[\"password\"] + \" here\\n\").encode())\n"
      "    return []\n";
  start_with(c, service.url(FixtureHost::primary, "/"), way);
  if (HasFatalFailure()) return;
  const pid_t relay = console_relay_of(server.pid());
  ASSERT_NE(relay, 0);
  ASSERT_EQ(::kill(relay, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{relay};
  const HttpAnswer read =
      post_json("/api/connections/" + rest_id + "/query-data", {{"table_name", "items"}, {"limit", 5}});
  EXPECT_EQ(read.status, 200) << read.text;
  EXPECT_EQ(server.console().find("behind "), std::string::npos) << server.console();
  ::kill(relay, SIGCONT);
  const std::string shown = "behind ***REDACTED FOR LOGGING*** here\n";
  EXPECT_TRUE(eventually([&] { return server.console().find(shown) != std::string::npos; },
                         std::chrono::seconds(30), std::chrono::milliseconds(50)))
      << server.console();
  EXPECT_EQ(server.console().find(password), std::string::npos) << server.console();
}

// A service that answers with a credential as a key of its records and in
// a header's name: the endpoint test shows the record with that key masked
// beside its other keys and the header under its masked name, and neither
// the key nor the name shows in any answer, file, log or the console. The
// forms are python3's (base64.b64encode of "user:password", str.upper,
// urllib.parse.quote); a header's name is shown in lower case.
struct EchoedKey {
  const char* form;
  std::string scheme;
  OJson details;
  std::string key;     // a key of the service's record
  std::string header;  // a header name of the service's answer
  std::vector<std::string> hidden;
};

const std::vector<EchoedKey>& echoed_keys() {
  static const std::vector<EchoedKey> keys = {
      {"a Bearer token",
       "Bearer Token",
       {{"api_key", "KEY-unused-31"}, {"bearer_token", "BearerTok-9xQz7LmP"}},
       "BearerTok-9xQz7LmP",
       "x-bearertok-9xqz7lmp",
       {"BearerTok-9xQz7LmP", "bearertok-9xqz7lmp"}},
      {"an API key",
       "",
       {{"api_key", "ApiKey-Zr83kWq1"}},
       "ApiKey-Zr83kWq1",
       "x-apikey-zr83kwq1",
       {"ApiKey-Zr83kWq1", "apikey-zr83kwq1"}},
      {"the Base64 of user:password and the password",
       "Basic",
       {{"api_key", "KEY-unused-31"}, {"username", "ann"}, {"password", "BasicKey-7Zq9x"}},
       "YW5uOkJhc2ljS2V5LTdacTl4",
       "x-basickey-7zq9x",
       {"YW5uOkJhc2ljS2V5LTdacTl4", "BasicKey-7Zq9x", "basickey-7zq9x"}},
      {"an API key in upper case",
       "",
       {{"api_key", "ApiKey-Zr83kWq1"}},
       "APIKEY-ZR83KWQ1",
       "X-APIKEY-ZR83KWQ1",
       {"APIKEY-ZR83KWQ1", "apikey-zr83kwq1", "ApiKey-Zr83kWq1"}},
      {"an API key percent-encoded",
       "",
       {{"api_key", "Pct/Key+7Zq9"}},
       "Pct%2FKey%2B7Zq9",
       "x-pct%2fkey%2b7zq9",
       {"Pct%2FKey%2B7Zq9", "pct%2fkey%2b7zq9", "Pct/Key+7Zq9"}},
  };
  return keys;
}

class RestEchoedKey : public RestEncodedSecrets, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(RestEchoedKey, IsMaskedAsAKeyAndAsAHeaderName) {
  const EchoedKey& k = echoed_keys()[GetParam()];
  SCOPED_TRACE(k.form);
  const std::string key = k.key;
  const std::string header = k.header;
  const EchoCase c = {k.form,
                      k.details,
                      k.scheme,
                      [key, header](const FixtureRequest&) {
                        FixtureAnswer a = FixtureAnswer::json(OJson::array({{{"id", 1}, {key, "seen"}}}).dump());
                        a.headers.emplace_back(header, "present");
                        return a;
                      },
                      nullptr,
                      k.hidden};
  start_with(c, service.url(FixtureHost::primary, "/"));
  if (HasFatalFailure()) return;
  const fs::path run = read_items();
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(final_status(run), "COMPLETED") << load(run).text;
  const HttpAnswer explored =
      post_json("/api/connections/" + rest_id + "/query-data", {{"table_name", "items"}, {"limit", 5}});
  EXPECT_EQ(explored.status, 200) << explored.text;
  answers.emplace_back("explorer answer", explored.text);
  const HttpAnswer tried = post_json("/api/adaptors/test-endpoint",
                                     {{"adaptor", adaptor}, {"connection_id", rest_id}, {"endpoint_id", "list"}});
  ASSERT_EQ(tried.status, 200) << tried.text;
  answers.emplace_back("endpoint test answer", tried.text);
  expect_nowhere(run, c.hidden);

  // The record keeps both its keys, the credential's masked, and the
  // header its value under its masked name.
  const OJson shown = tried.json();
  ASSERT_TRUE(shown["interpreted"]["records"].is_array()) << tried.text;
  ASSERT_EQ(shown["interpreted"]["records"].size(), 1U) << tried.text;
  const OJson& record = shown["interpreted"]["records"][0];
  EXPECT_EQ(record.size(), 2U) << record.dump();
  EXPECT_EQ(record["id"], 1) << record.dump();
  EXPECT_EQ(record["***REDACTED***"], "seen") << record.dump();
  // (A name holding "key" has its value masked as well.)
  EXPECT_TRUE(shown["response_headers"].contains("x-***REDACTED***")) << shown["response_headers"].dump();
}

INSTANTIATE_TEST_SUITE_P(EveryForm, RestEchoedKey, ::testing::Range<std::size_t>(0, echoed_keys().size()));

// The hosts the connection's credentials may go to come from its own
// details and the adaptor's addresses, never from a value a service
// answered with: a login that answers with an address for its token, and
// a read whose URL is "<token>items", send the read to that host without
// the connection's password, user name or token.
TEST_F(RestEncodedSecrets, ATokenThatNamesAHostAddsNoHostForTheCredentials) {
  const std::string password = "TokPw-7Zq-5531";
  const std::string other = service.url(FixtureHost::other, "/");
  service.route(FixtureHost::primary, "GET", "/ping", {FixtureAnswer::json("{}")});
  service.route(FixtureHost::primary, "POST", "/token", {FixtureAnswer::json(OJson({{"token", other}}).dump())});
  service.fallback(FixtureHost::other, [](const FixtureRequest&) { return FixtureAnswer::json("[]"); });
  OJson list = endpoint("Extract", "list", "GET", "<token>items");
  list["record_list_path"] = constant("$[*]");
  OJson login = endpoint("JSON Web Token", "token", "POST", "token");
  login["endpoint_info"]["data"] = OJson::array({pair_of("username", "<username>"), pair_of("password", "<password>")});
  login["token_path"] = "token";
  write_adaptor_file(
      server.data_root(),
      api_adaptor(kAdaptorName, kAdaptorId,
                  {{"variables", OJson::array({string_variable("api_key")})},
                   {"auth_schemes", OJson::array({{{"type_name", "JSON Web Token"}, {"id", "jwt"},
                                                   {"token_endpoint_id", "token"}}})},
                   {"endpoints", OJson::array({endpoint("Test", "ping", "GET", "ping"), list, login})},
                   {"tables", {{"items", api_table(kAdaptorId, "items", {{"id", field("id", "Integer")}},
                                                   {{"extract", endpoint_action("list")}})}}}}));
  start();
  if (HasFatalFailure()) return;
  OJson body = rest_connection_body(kAdaptorId, "Token hosts",
                                    {{"api_root", service.url(FixtureHost::primary, "/")},
                                     {"api_key", "KEY-unused-31"},
                                     {"username", "ann"},
                                     {"password", password}});
  body["auth_scheme_id"] = "jwt";
  const HttpAnswer saved = send_json("POST", "/api/connections/save", body);
  ASSERT_EQ(saved.status, 200) << saved.text;
  rest_id = saved.json()["id"];
  const fs::path run = read_items();
  ASSERT_FALSE(run.empty());
  final_status(run);
  post_json("/api/connections/" + rest_id + "/query-data", {{"table_name", "items"}, {"limit", 5}});
  const auto asked = service.journal(FixtureHost::other);
  ASSERT_FALSE(asked.empty()) << "the read never reached the host the token named";
  for (const FixtureRequest& r : asked) {
    SCOPED_TRACE(r.request_line);
    EXPECT_EQ(r.header("Authorization"), "");
    for (const std::string& secret : {password, other, std::string("ann")}) {
      EXPECT_EQ(r.target.find(secret), std::string::npos) << secret;
      EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
    }
  }
}

// Inputs whose names hold "auth" but name where a service is, and an input
// named "author", are no credentials: the list shows them, the requests
// carry them, and the log shows the URLs they make.
TEST_F(RestEncodedSecrets, NamesThatHoldAuthButNameAnAddressAreShownAndLogged) {
  const std::string root = service.url(FixtureHost::primary, "/");
  service.route(FixtureHost::primary, "GET", "/ping", {FixtureAnswer::json("{}")});
  service.route(FixtureHost::primary, "GET", "/customers", {FixtureAnswer::json(R"([{"id": 1}, {"id": 2}])")});
  OJson list = endpoint("Extract", "list", "GET", "<oauth_root><author>?_limit=2&_author=<author>");
  list["record_list_path"] = constant("$[*]");
  write_adaptor_file(
      server.data_root(),
      api_adaptor(kAdaptorName, kAdaptorId,
                  {{"variables", OJson::array({string_variable("oauth_root"), string_variable("author"),
                                               string_variable("auth_url")})},
                   {"endpoints", OJson::array({endpoint("Test", "ping", "GET", "ping"), list})},
                   {"tables", {{"items", api_table(kAdaptorId, "items", {{"id", field("id", "Integer")}},
                                                   {{"extract", endpoint_action("list")}})}}}}));
  start();
  const HttpAnswer saved = send_json(
      "POST", "/api/connections/save",
      rest_connection_body(kAdaptorId, "Echo API",
                           {{"api_root", root}, {"oauth_root", root}, {"author", "customers"},
                            {"auth_url", root + "login"}}));
  ASSERT_EQ(saved.status, 200) << saved.text;
  rest_id = saved.json()["id"];

  const fs::path run = read_items();
  ASSERT_FALSE(run.empty());
  ASSERT_EQ(final_status(run), "COMPLETED") << load(run).text << "\n" << slurp(run / "execution.log");
  const auto journal = service.journal(FixtureHost::primary);
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back().target, "/customers?_limit=2&_author=customers");

  const OJson all = get("/api/connections").json();
  OJson light;
  for (const auto& conn : all["connections"]) {
    if (conn["id"] == rest_id) light = conn;
  }
  ASSERT_FALSE(light.is_null()) << all.dump();
  EXPECT_EQ(light["connection_details"]["oauth_root"], root);
  EXPECT_EQ(light["connection_details"]["author"], "customers");
  EXPECT_EQ(light["connection_details"]["auth_url"], root + "login");
  // The explorer's read logs its request line.
  const HttpAnswer explored =
      post_json("/api/connections/" + rest_id + "/query-data", {{"table_name", "items"}, {"limit", 5}});
  EXPECT_EQ(explored.status, 200) << explored.text;
  EXPECT_EQ(service.journal(FixtureHost::primary).back().target, "/customers?_limit=2&_author=customers");
  const std::string app_log = slurp(server.log_file());
  EXPECT_NE(app_log.find("Making endpoint request to GET " + root + "customers?_limit=2&_author=customers"),
            std::string::npos)
      << app_log;
  EXPECT_EQ(app_log.find("REDACTED FOR LOGGING***customers"), std::string::npos) << app_log;
}

}  // namespace
}  // namespace vx::test
