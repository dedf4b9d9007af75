/*
 * Starts one HTTP server for the whole suite on a background thread and gives tests static helpers
 * that turn an httplib result into an Answer. Suite setup builds the app, derives the declared
 * statuses from its routes, binds, starts the thread and polls until a request is answered; suite
 * teardown stops and joins in that order. Clients made by client() carry a logger that checks each
 * response, so a plain get() or post() can fail a test by itself. Server, thread and stop event
 * are static, while the temporary folder and root override belong to one test.
 */
#pragma once
// The /api router served in-process on a loopback port, over a throw-away
// Connections folder, with the registries emptied before each test.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "api/app.hpp"
#include "api/declared_statuses.hpp"
#include "api/globals.hpp"
#include "api/http/event.hpp"
#include "api/http/server.hpp"
#include "api/openapi.hpp"
#include "api/services/connections.hpp"
#include "backend/core/json.hpp"
#include "backend/adaptors/connection.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {

using Json = nlohmann::ordered_json;

// Status 0 means that no HTTP response arrived; the body is then "<no answer>", on which json()
// and detail() throw.
struct Answer {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  [[nodiscard]] Json json() const { return Json::parse(body); }
  [[nodiscard]] std::string detail() const {
    const Json j = json();
    return j.contains("detail") && j["detail"].is_string() ? j["detail"].get<std::string>() : j.dump();
  }
};

class ConnectionsApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto app = std::make_shared<api::http::App>();
    app->include(api::api_router());
    // Every answer these tests receive is held to what its operation
    // declares in the description of these routes.
    declared_ = std::make_shared<const described::DeclaredStatuses>(
        Json::parse(json::dump(api::openapi_document(app->routes()))));
    // Port 0 lets the system pick a free port, so the real one is known from server_->port() after
    // bind().
    server_ = new api::http::Server(app, {.host = "127.0.0.1", .port = 0, .threads = 8, .stop = &stop_});
    ASSERT_TRUE(server_->bind());
    thread_ = new std::thread([] { server_->serve(); });
    // Up to 200 tries 10 ms apart, about 2 s of sleeping. Any HTTP response ends the wait, even a
    // 404, and this bare client has no status-checking logger.
    for (int i = 0; i < 200; ++i) {
      httplib::Client c("127.0.0.1", server_->port());
      if (c.Get("/api/nothing")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  static void TearDownTestSuite() {
    stop_.set();
    server_->stop();
    // The thread runs serve() on server_, so it must be joined before the server is deleted.
    thread_->join();
    delete thread_;
    delete server_;
  }
  void SetUp() override {
    api::CONNECTIONS.clear();
    api::ADAPTORS.clear();
  }
  void TearDown() override {
    api::CONNECTIONS.clear();
    api::ADAPTORS.clear();
  }


 public:
  static httplib::Client client() {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(60, 0);
    c.set_logger(described::DeclaredStatuses::logger(declared_));
    return c;
  }
  static Answer from(const httplib::Result& res) {
    if (!res) return {0, "<no answer>", {}};
    return {res->status, res->body, res->headers};
  }
  static Answer get(const std::string& path) { return from(client().Get(path)); }
  static Answer post(const std::string& path, const Json& body = Json::object()) {
    return from(client().Post(path, body.dump(), "application/json"));
  }
  static Answer put(const std::string& path, const Json& body) {
    return from(client().Put(path, body.dump(), "application/json"));
  }
  static Answer del(const std::string& path) { return from(client().Delete(path)); }
  static Answer upload(const std::string& path, const httplib::MultipartFormDataItems& items) {
    return from(client().Post(path, items));
  }


 protected:
  [[nodiscard]] std::filesystem::path root() const { return dir.path() / "Connections"; }
  // The whole application log as text.
  static std::string log_text() { return read_file(settings().log_file()); }
  // Keys `table` of the connection `id` on its `id` column through
  // save-table, as the explorer's user does.
  static void key_on_id(const std::string& id, const std::string& table) {
    // The table is read, changed and posted back whole, so its other members are kept.
    Answer got = get("/api/connections/" + id + "/tables/" + table);
    ASSERT_EQ(got.status, 200) << got.body;
    Json t = got.json();
    t["primary_key_field_name"] = "id";
    ASSERT_EQ(post("/api/connections/" + id + "/save-table", t).status, 200);
  }

  // Must stay above root_override, whose initializer reads dir.path(); destruction runs in
  // reverse, so the override goes before the folder.
  TempDir dir;
  adaptors::ConnectionsRootOverride root_override{dir.path() / "Connections"};

 public:
  static inline api::http::Server* server_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline api::http::Event stop_;
  static inline std::shared_ptr<const described::DeclaredStatuses> declared_;
};

}  // namespace vx::test
