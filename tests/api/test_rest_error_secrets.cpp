// The texts a failed REST exchange leaves behind (a step's error, its
// traceback, retry lines, the application log, the server's own output)
// never hold a credential of the connection in clear: the password of the
// API root, the bearer token, an input the adaptor declares secret and an
// input named as a credential, all of which the Extract URL carries. Two
// ways a read fails with the URL or the request in the text: an answer
// past the size bound, and a service that answers 500 echoing the request.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Leaky " + kSuffix;
const std::string kAdaptorId = "leaky-" + kSuffix;

const std::string kUrlPassword = "PwRoot-" + kSuffix + "-91e";
const std::string kToken = "TOKEN-" + kSuffix + "-4b0";
const std::string kSecretInput = "SEK-" + kSuffix + "-77a";
const std::string kPasswordInput = "MYPW-" + kSuffix + "-3c5";

// Items read in one request whose URL carries every credential: the
// secret input "sek", the bearer token and the input "mypassword".
OJson leaky_adaptor() {
  OJson list = endpoint("Extract", "list", "GET", "s/big?s=<sek>&tk=<token>&pw=<mypassword>");
  list["record_list_path"] = constant("$[*]");
  return api_adaptor(kAdaptorName, kAdaptorId,
                     {{"variables", OJson::array({string_variable("sek"), string_variable("mypassword")})},
                      {"secret_connection_inputs", OJson::array({"sek"})},
                      {"auth_schemes", OJson::array({{{"type_name", "Bearer Token"}, {"id", "bearer"}}})},
                      {"endpoints", OJson::array({endpoint("Test", "ping", "GET", "ping"), list})},
                      {"tables", {{"items", api_table(kAdaptorId, "items", {{"id", field("id", "Integer")}},
                                                      {{"extract", endpoint_action("list")}})}}}});
}

std::string slurp_any(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class RestErrorSecrets : public JsonApiServer {
 protected:
  void SetUp() override {
    service.route(FixtureHost::primary, "GET", "/ping", {FixtureAnswer::json("{}")});
  }

  // The program started with the adaptor and a saved connection.
  void start_with_connection() {
    write_adaptor_file(server.data_root(), leaky_adaptor());
    start();
    const std::string plain = service.url(FixtureHost::primary, "/");
    const std::string root = "http://bob:" + kUrlPassword + "@" + plain.substr(std::string("http://").size());
    OJson body = rest_connection_body(
        kAdaptorId, "Leaky API",
        {{"api_root", root}, {"bearer_token", kToken}, {"sek", kSecretInput}, {"mypassword", kPasswordInput}});
    body["auth_scheme_id"] = "bearer";
    const HttpAnswer answer = send_json("POST", "/api/connections/save", body);
    ASSERT_EQ(answer.status, 200) << answer.text;
    rest_id = answer.json()["id"];
    ASSERT_EQ(answer.json()["valid"], true) << answer.text << "\n" << slurp(server.log_file());
  }

  // One Extract Records run over the items table, run to its end: its folder.
  fs::path read_items() const {
    OJson project = new_project("Read leaky");
    project["connection_dict"] = {{"Leaky", {{"id", "src"}, {"connection_id", rest_id}}}};
    const OJson read = {{"type_name", "Extract Records"}, {"id", "er1"},          {"identifier", "Read"},
                        {"connection_id", "src"},         {"table_name", "items"}};
    project["procedures"] = main_procedure(OJson::array({read}));
    return save_and_start(project);
  }

  // The run failed with `expected` in its step's error, and no file of the
  // program's home (data folder, run folder, application log, console
  // output) nor the explorer's answer holds a credential in clear.
  void expect_failed_and_masked(const fs::path& run, const std::string& expected) {
    ASSERT_FALSE(run.empty());
    ASSERT_EQ(final_status(run), "FAILED") << load(run).text;
    const OJson record = load(run).json();
    const std::string error = record.at("step_executions").at(0).value("error_message", "");
    EXPECT_NE(error.find(expected), std::string::npos) << error;

    const HttpAnswer explored =
        post_json("/api/connections/" + rest_id + "/query-data", {{"table_name", "items"}, {"limit", 5}});
    EXPECT_NE(explored.status, 200) << explored.text;
    std::vector<std::pair<std::string, std::string>> seen = {{"explorer answer", explored.text},
                                                             {"run record", load(run).text}};
    for (const auto& entry : fs::recursive_directory_iterator(server.home())) {
      if (entry.is_regular_file()) seen.emplace_back(entry.path().string(), slurp_any(entry.path()));
    }
    seen.emplace_back("console", server.console());
    int files = 0;
    for (const auto& [where, text] : seen) {
      SCOPED_TRACE(where);
      ++files;
      for (const std::string& secret : {kUrlPassword, kToken, kSecretInput, kPasswordInput}) {
        const auto at = text.find(secret);
        EXPECT_EQ(at, std::string::npos) << secret << " in: "
                                         << text.substr(at == std::string::npos ? 0 : (at > 200 ? at - 200 : 0), 400);
      }
    }
    EXPECT_GT(files, 5);
    // The lines are there, masked.
    const std::string run_log = slurp(run / "execution.log");
    EXPECT_NE(run_log.find(expected), std::string::npos) << run_log;
  }

  FixtureService service;
  std::string rest_id;
};

TEST_F(RestErrorSecrets, AnAnswerPastTheSizeBoundIsReportedWithoutTheCredentialsOfItsUrl) {
  server.set_env("VX_MAX_REST_RESPONSE_BYTES", "4096");
  service.route(FixtureHost::primary, "GET", "/s/big", {FixtureAnswer::of_size(200000, "application/json")});
  start_with_connection();
  if (HasFatalFailure()) return;
  expect_failed_and_masked(read_items(), "is larger than 4096 bytes");
}

TEST_F(RestErrorSecrets, AServiceThatEchoesTheRequestInItsErrorGetsItsCredentialsMasked) {
  service.route(FixtureHost::primary, "GET", "/s/big", [](const FixtureRequest& request) {
    return FixtureAnswer::json(R"({"error": "cannot serve )" + request.target + " for " +
                                   request.header("Authorization") + R"("})",
                               500);
  });
  start_with_connection();
  if (HasFatalFailure()) return;
  expect_failed_and_masked(read_items(), "cannot serve /s/big");
}

// A service that refuses the connection's key (401 to its test request)
// stops the run at validation: the run's record and its log give, after
// the fixed sentence, the service's refusal with the request and its
// status, as an error, and no credential in clear anywhere.
TEST_F(RestErrorSecrets, ARunStoppedByARefusedKeySaysWhy) {
  service.route(FixtureHost::primary, "GET", "/ping", {FixtureAnswer::json(R"({"detail": "Invalid API key"})", 401)});
  write_adaptor_file(server.data_root(), leaky_adaptor());
  start();
  const std::string plain = service.url(FixtureHost::primary, "/");
  const std::string root = "http://bob:" + kUrlPassword + "@" + plain.substr(std::string("http://").size());
  OJson body = rest_connection_body(
      kAdaptorId, "Wrong key mycust",
      {{"api_root", root}, {"bearer_token", kToken}, {"sek", kSecretInput}, {"mypassword", kPasswordInput}});
  body["auth_scheme_id"] = "bearer";
  const HttpAnswer saved = send_json("POST", "/api/connections/save", body);
  ASSERT_EQ(saved.status, 200) << saved.text;
  rest_id = saved.json()["id"];
  ASSERT_EQ(saved.json()["valid"], false) << saved.text;

  const fs::path run = read_items();
  ASSERT_FALSE(run.empty());
  ASSERT_EQ(final_status(run), "FAILED") << load(run).text;
  const std::string error = load(run).json().value("error_message", "");
  const std::string sentence =
      "Execution terminated due to validation error: Couldn't connect to server 'Wrong key mycust'. "
      "Error making endpoint request: ";
  EXPECT_TRUE(error.starts_with(sentence)) << error;
  EXPECT_NE(error.find("Invalid API key"), std::string::npos) << error;
  EXPECT_NE(error.find("/ping answered 401)"), std::string::npos) << error;

  // The log has the same line, as an error.
  const std::string log = slurp(run / "execution.log");
  bool as_error = false;
  for (std::size_t at = log.find(sentence); at != std::string::npos; at = log.find(sentence, at + 1)) {
    const std::size_t line = log.rfind('\n', at);
    const std::string head = log.substr(line == std::string::npos ? 0 : line + 1, at - (line == std::string::npos ? 0 : line + 1));
    if (head.find(",ERROR,") != std::string::npos) as_error = true;
  }
  EXPECT_TRUE(as_error) << log;

  std::vector<std::pair<std::string, std::string>> seen = {{"run record", load(run).text}};
  for (const auto& entry : fs::recursive_directory_iterator(server.home())) {
    if (entry.is_regular_file()) seen.emplace_back(entry.path().string(), slurp_any(entry.path()));
  }
  seen.emplace_back("console", server.console());
  for (const auto& [where, text] : seen) {
    SCOPED_TRACE(where);
    for (const std::string& secret : {kUrlPassword, kToken, kSecretInput, kPasswordInput}) {
      const auto at = text.find(secret);
      EXPECT_EQ(at, std::string::npos) << secret << " in: "
                                       << text.substr(at == std::string::npos ? 0 : (at > 200 ? at - 200 : 0), 400);
    }
  }
}

}  // namespace
}  // namespace vx::test
