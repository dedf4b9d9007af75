/*
 * Drives a server in a process of its own, which the tests see through HTTP answers, stored files
 * and log rows. A test writes projects with make_project, calls start(), which waits for
 * readiness, then begins runs with execute and follows them with load or final_status. The request
 * helpers share one convention: a fresh client per call, a 30-second read timeout and an answer of
 * status 0 when no response came. Because the server works at its own pace, checks on its later
 * effects poll through eventually under a time limit instead of looking once.
 */
#pragma once
// A VexilonNative server in a child process over a temporary data root, and
// what the executions tests do with it: projects written into its data
// folders before it starts, requests with encoded query texts, JSON answers.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/native_process.hpp"
#include "support/url_encode.hpp"
#include "support/eventually.hpp"

namespace vx::test {

using OJson = nlohmann::ordered_json;

// A default-constructed answer stands for a request without a response: its text is empty, so
// json() throws, as detail() does when the member is missing or is not a string.
struct HttpAnswer {
  int status = 0;
  std::string text;
  OJson json() const { return OJson::parse(text); }
  std::string detail() const { return json().at("detail").get<std::string>(); }
};

// A file that cannot be opened reads as an empty string, not as an error, so a caller that parses
// the result as JSON gets the exception there.
inline std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates missing parent folders and replaces earlier content. The stream closes on return, so the
// text is written out before a following server start.
inline void spit(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// A Run Script step; `script` is Python source.
inline OJson script_step(const std::string& id, const std::string& script) {
  // The script's limit of 120 is larger than the 90 seconds final_status waits by default, so a
  // test of a long script has to pass a larger `within`.
  return {{"type_name", "Run Script"}, {"id", id},          {"identifier", id},
          {"script", script},          {"timeout_seconds", 120}, {"output_variables", OJson::array()}};
}

class ExecutionsServer : public ::testing::Test {
 protected:
  // One per test, as gtest builds a new fixture object for each; tests share neither process nor
  // data root.
  testing::NativeProcess server;

  std::filesystem::path projects() const { return server.data_root() / "Projects"; }
  std::filesystem::path templates() const { return server.data_root() / "Templates"; }

  void start(bool allow_multi_execute = false) {
    if (allow_multi_execute) {
      // Written before server.start(), so the new process finds the preference from the beginning.
      spit(server.data_root() / "config" / "preferences.json", R"({"allow_multi_execute": true})");
    }
    server.start();
    ASSERT_TRUE(server.wait_ready()) << server.console();
  }

  // A project folder with one procedure "main" ("Main") of `steps`.
  std::filesystem::path make_project(const std::string& name, const std::string& id, const OJson& steps,
                                     bool is_template = false) const {
    // `is_template` decides both the parent folder and the stored flag, so the two cannot
    // disagree. The stored path is the folder's own.
    const auto folder = (is_template ? templates() : projects()) / name;
    OJson project = {{"id", id},
                     {"path", folder.string()},
                     {"is_template", is_template},
                     {"procedures", OJson::array({{{"id", "main"}, {"name", "Main"}, {"steps", steps}}})}};
    spit(folder / "project.json", project.dump(4));
    return folder;
  }

  HttpAnswer get(const std::string& target) const {
    auto cli = server.client();
    cli.set_read_timeout(30, 0);
    auto res = cli.Get(target, server.own_host());
    if (!res) return {};
    return {res->status, res->body};
  }
  HttpAnswer post(const std::string& target) const {
    auto cli = server.client();
    cli.set_read_timeout(30, 0);
    auto res = cli.Post(target, server.own_host(), "", "application/json");
    if (!res) return {};
    return {res->status, res->body};
  }
  // `content` uploaded as the multipart field "file" named `filename`.
  HttpAnswer upload(const std::string& target, const std::string& filename, const std::string& content) const {
    auto cli = server.client();
    cli.set_read_timeout(30, 0);
    // The item's order is field name, content, file name, content type, so `content` comes before
    // `filename`, unlike in the parameter list.
    httplib::MultipartFormDataItems items = {{"file", content, filename, "application/octet-stream"}};
    auto res = cli.Post(target, server.own_host(), items);
    if (!res) return {};
    return {res->status, res->body};
  }

  HttpAnswer load(const std::filesystem::path& run) const {
    // Encoding keeps a path with a space, "&" or "+" in one query value.
    return get("/api/executions/load?execution_path=" + url_encode(run.string()));
  }
  HttpAnswer cancel(const std::filesystem::path& run) const {
    return post("/api/executions/cancel?execution_path=" + url_encode(run.string()));
  }
  HttpAnswer execute(const std::string& project_id, const std::string& procedure_id = "main",
                     const std::string& extra = "") const {
    // `extra` is appended as it is: it must begin with "&" and have its values already encoded,
    // for example "&name=a%20b".
    return post("/api/projects/execute?project_id=" + url_encode(project_id) +
                "&procedure_id=" + url_encode(procedure_id) + extra);
  }

  // The status `load` answers once it is final, or "" after the time-out.
  std::string final_status(const std::filesystem::path& run,
                           std::chrono::seconds within = std::chrono::seconds(90)) const {
    std::string status;
    eventually([&] {
      const HttpAnswer a = load(run);
      // An answer other than 200 counts as not ready and is asked for again 200 ms later, so
      // polling may begin before the run can be loaded.
      if (a.status != 200) return false;
      status = a.json().at("status").get<std::string>();
      return status == "COMPLETED" || status == "FAILED" || status == "CANCELLED" || status == "CRASHED";
    }, within, std::chrono::milliseconds(200));
    return status;
  }

  // Whether the project stored in `folder` gains its first procedure's
  // LAST_EXECUTION_TIMESTAMP: the worker stores it after the run's final
  // save, so a finished record does not mean it is there yet.
  bool eventually_stamped(const std::filesystem::path& folder) const {
    return eventually([&] {
      const OJson stored = OJson::parse(slurp(folder / "project.json"));
      // Looks at the first procedure, which is "main" in a project from make_project; one without
      // "variables" counts as having none, so polling goes on.
      for (const auto& v : stored.at("procedures").at(0).value("variables", OJson::array())) {
        if (v.value("name", "") == "LAST_EXECUTION_TIMESTAMP") return true;
      }
      return false;
    }, std::chrono::seconds(30), std::chrono::milliseconds(50));
  }

  bool app_log_has(const std::string& message) const {
    // Rows are compared whole, so a message with a varying ending needs the prefix check instead.
    // The local copy makes begin() and end() come from one reading of the log.
    const auto rows = server.log();
    return std::find(rows.begin(), rows.end(), message) != rows.end();
  }
  bool app_log_eventually_has_prefix(const std::string& prefix) const {
    return eventually([&] {
      // The log is read anew on each try, every 100 ms for up to 20 seconds, so rows written
      // meanwhile are found.
      const auto rows = server.log();
      return std::any_of(rows.begin(), rows.end(), [&](const std::string& m) { return m.starts_with(prefix); });
    }, std::chrono::seconds(20), std::chrono::milliseconds(100));
  }
  bool app_log_eventually_has(const std::string& message) const {
    return eventually([&] { return app_log_has(message); }, std::chrono::seconds(20), std::chrono::milliseconds(100));
  }
};

}  // namespace vx::test
