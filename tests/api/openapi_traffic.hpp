#pragma once
// Holding real traffic to the program's own description: a proxy on
// loopback passes every request to the program and keeps each request and
// answer; afterwards node holds each against /openapi.json with the JSON
// Schema validator pinned in tests/services (the operation found by its
// path, its query values, its JSON body, and its JSON answer against the
// schema of the status it came with). A request the description has no
// operation for, an undeclared status or a body or answer its schema
// refuses is a mismatch.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace vx::test::traffic {

using Json = nlohmann::ordered_json;

struct Exchange {
  std::string method;
  std::string target;  // path and query, as sent
  std::string content_type;
  std::string body;  // empty for a multipart body
  int status = 0;
  std::string answer_type;
  std::string answer;
};

class RecordingProxy {
 public:
  explicit RecordingProxy(int program_port) : program_port_(program_port) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { forward(req, {}, {}, res); });
    // The body read here, and only when one is declared: a POST without a
    // length has none, as the program takes it.
    const auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
      std::string body;
      httplib::MultipartFormDataItems parts;
      const bool declared = req.has_header("Transfer-Encoding") ||
                            (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
      if (declared && req.is_multipart_form_data()) {
        reader(
            [&](const httplib::MultipartFormData& part) {
              parts.push_back({part.name, "", part.filename, part.content_type});
              return true;
            },
            [&](const char* data, size_t len) {
              parts.back().content.append(data, len);
              return true;
            });
      } else if (declared) {
        reader([&](const char* data, size_t len) {
          body.append(data, len);
          return true;
        });
      }
      forward(req, std::move(body), std::move(parts), res);
    };
    server_.Post(".*", with_body);
    server_.Put(".*", with_body);
    server_.Delete(".*", with_body);
    server_.Patch(".*", with_body);
    // A port that cannot be bound fails the test at once: the listener
    // would never run, and a wait for it would last until the test run's
    // own time limit.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ < 0) throw std::runtime_error("the recording proxy could not bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        server_.stop();
        thread_.join();
        throw std::runtime_error("the recording proxy did not start listening within 10 s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;
  ~RecordingProxy() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url() const { return "http://localhost:" + std::to_string(port_); }
  [[nodiscard]] std::vector<Exchange> exchanges() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exchanges_;
  }

 private:
  void forward(const httplib::Request& req, std::string body, httplib::MultipartFormDataItems parts,
               httplib::Response& res) {
    httplib::Client program("127.0.0.1", program_port_);
    program.set_read_timeout(600, 0);
    program.set_write_timeout(600, 0);
    // The target goes on as it came, its escapes untouched.
    program.set_url_encode(false);
    const std::string target = req.target.empty() ? req.path : req.target;
    httplib::Headers headers;
    for (const auto& [name, value] : req.headers) {
      // What this hop answers itself (a 100-continue among them), and what
      // the client library sets anew for the next hop.
      if (name == "Host" || name == "Content-Length" || name == "Content-Type" || name == "Transfer-Encoding" ||
          name == "Connection" || name == "Expect" || name == "REMOTE_ADDR" || name == "REMOTE_PORT" ||
          name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
        continue;
      }
      headers.emplace(name, value);
    }
    headers.emplace("Host", "localhost:" + std::to_string(program_port_));
    const std::string type = req.get_header_value("Content-Type");
    const auto send = [&]() -> httplib::Result {
      if (!parts.empty()) {
        return req.method == "PUT" ? program.Put(target.c_str(), headers, parts)
                                   : program.Post(target.c_str(), headers, parts);
      }
      if (req.method == "GET") return program.Get(target.c_str(), headers);
      if (req.method == "DELETE") return program.Delete(target.c_str(), headers, body, type.c_str());
      if (req.method == "PUT") return program.Put(target.c_str(), headers, body, type.c_str());
      if (req.method == "PATCH") return program.Patch(target.c_str(), headers, body, type.c_str());
      return program.Post(target.c_str(), headers, body, type.c_str());
    };
    const httplib::Result answer = send();
    Exchange kept{req.method, target, type, parts.empty() ? body : std::string(), 0, "", ""};
    if (answer) {
      kept.status = answer->status;
      kept.answer_type = answer->get_header_value("Content-Type");
      kept.answer = answer->body;
      res.status = answer->status;
      for (const auto& [name, value] : answer->headers) {
        if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection" ||
            name == "Content-Type") {
          continue;
        }
        res.set_header(name, value);
      }
      res.set_content(answer->body, kept.answer_type.empty() ? "application/octet-stream" : kept.answer_type);
    } else {
      res.status = 502;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    exchanges_.push_back(std::move(kept));
  }

  int program_port_;
  int port_ = 0;
  httplib::Server server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Exchange> exchanges_;
};

// The program's description, as it serves it at `port`.
inline std::string server_description(int port) {
  httplib::Client program("127.0.0.1", port);
  const auto answer = program.Get("/openapi.json", httplib::Headers{{"Host", "localhost:" + std::to_string(port)}});
  EXPECT_TRUE(answer && answer->status == 200) << "no /openapi.json";
  return answer ? answer->body : std::string();
}

inline bool is_json(const std::string& content_type) { return content_type.rfind("application/json", 0) == 0; }

// Fails the test at every exchange that the description `document` (the
// program's /openapi.json) does not hold; `folder` takes the checker's
// files.
inline void expect_described(const std::string& document, const std::vector<Exchange>& exchanges,
                             const std::filesystem::path& folder) {
  ASSERT_FALSE(exchanges.empty()) << "no request went through the proxy";
  Json table = Json::array();
  for (const auto& e : exchanges) {
    Json row = {{"name", e.method + " " + e.target + " -> " + std::to_string(e.status)},
                {"exchange", {{"method", e.method}, {"target", e.target}, {"status", e.status}}}};
    if (is_json(e.content_type) && !e.body.empty()) {
      row["exchange"]["body"] = Json::parse(e.body, nullptr, false);
      if (row["exchange"]["body"].is_discarded()) row["exchange"]["body_text"] = e.body;
    }
    if (is_json(e.answer_type)) {
      row["exchange"]["answer"] = Json::parse(e.answer, nullptr, false);
      if (row["exchange"]["answer"].is_discarded()) row["exchange"]["answer_text"] = e.answer.substr(0, 2000);
    }
    table.push_back(row);
  }
  std::filesystem::create_directories(folder);
  const auto write = [](const std::filesystem::path& file, const std::string& text) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr) << file;
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  };
  write(folder / "openapi.json", document);
  write(folder / "exchanges.json", table.dump());
  const std::filesystem::path script = std::filesystem::path(VX_SOURCE_DIR) / "tests" / "services" / "openapi_check.mjs";
  const std::string command = "node '" + script.string() + "' '" + (folder / "openapi.json").string() + "' '" +
                              (folder / "exchanges.json").string() + "' 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr) << "could not run node";
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  ASSERT_EQ(::pclose(pipe), 0) << "the checker failed (is node with tests/services' packages installed?): " << output;
  const Json result = Json::parse(output);
  ASSERT_EQ(result["cases"].size(), exchanges.size());
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    const Json& r = result["cases"][i];
    EXPECT_TRUE(r["valid"].get<bool>()) << r["name"].get<std::string>() << " (" << r.value("operation", "no operation")
                                        << "): " << r["errors"].dump().substr(0, 2000) << "\nanswer: "
                                        << exchanges[i].answer.substr(0, 1500);
  }
}

}  // namespace vx::test::traffic
