// Two reads of one REST connection at once, through the explorer of a
// running program: a page whose service never answers, or a new TLS
// connection whose handshake never starts, holds only its own read.
// Another table of the same connection is read meanwhile on a connection
// of its own, over plain HTTP and over HTTPS alike.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/executions_http.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Parallel reads " + kSuffix;
const std::string kAdaptorId = "parallel-reads-" + kSuffix;

// How long the service keeps the page of "silent" unanswered, and how long
// a request waits for a byte before it gives up.
constexpr auto kSilence = std::chrono::seconds(40);
constexpr int kTimeoutSeconds = 20;

// The tables "silent" and "quick", each one page of records at "$[*]".
OJson two_table_adaptor() {
  const OJson fields = {{"id", field("id", "Integer")}};
  OJson tables = OJson::object();
  OJson endpoints = OJson::array();
  for (const std::string name : {"silent", "quick"}) {
    OJson extract = endpoint("Extract", name, "GET", name);
    extract["record_list_path"] = constant("$[*]");
    extract["retry_strategy_id"] = "once";
    endpoints.push_back(extract);
    tables[name] = api_table(kAdaptorId, name, fields, {{"extract", endpoint_action(name)}});
  }
  return api_adaptor(kAdaptorName, kAdaptorId,
                     {{"retry_strategies", OJson::array({{{"id", "once"},
                                                          {"name", "Once"},
                                                          {"total", 1},
                                                          {"status_forcelist", OJson::array()},
                                                          {"backoff_max", 0},
                                                          {"backoff_factor", 0},
                                                          {"timeout", kTimeoutSeconds}}})},
                      {"endpoints", endpoints},
                      {"tables", tables}});
}

// A TCP listener on 127.0.0.1 that holds the first connection it accepts
// without a byte either way (a TLS handshake that never starts) until it
// closes, and passes every later one through to `target_port`.
class StallingForwarder {
 public:
  explicit StallingForwarder(int target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the forwarder could not listen");
    }
    port_ = ntohs(address.sin_port);
    accepting_ = std::thread([this] { accept_loop(); });
  }
  ~StallingForwarder() {
    stop_ = true;
    accepting_.join();
    for (auto& t : pipes_) t.join();
    for (const int fd : held_) ::close(fd);
    ::close(listener_);
  }
  StallingForwarder(const StallingForwarder&) = delete;
  StallingForwarder& operator=(const StallingForwarder&) = delete;

  [[nodiscard]] int port() const { return port_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (held_.empty()) {
        held_.push_back(client);
        continue;
      }
      const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in target{};
      target.sin_family = AF_INET;
      target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      target.sin_port = htons(static_cast<std::uint16_t>(target_port_));
      if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
        if (upstream >= 0) ::close(upstream);
        ::close(client);
        continue;
      }
      pipes_.emplace_back([this, client, upstream] { pump(client, upstream); });
    }
  }
  void pump(int a, int b) {
    char buffer[16384];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    bool open = true;
    while (open && !stop_) {
      if (::poll(p, 2, 100) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::read(p[i].fd, buffer, sizeof(buffer));
        open = n > 0 && ::send(p[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
      }
    }
    ::close(a);
    ::close(b);
  }

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;  // by the accepting thread alone until it ends
  std::vector<std::thread> pipes_;
  std::thread accepting_;
};

class RestParallelReads : public RestExplorerServer {
 protected:
  // A connection `name` to `root` that takes the service's certificate
  // without checking it (an update sets that).
  std::string save_connection(const std::string& name, const std::string& root) const {
    OJson body = rest_connection_body(kAdaptorId, name, {{"api_root", root}});
    const HttpAnswer saved = post_json("/api/connections/save", body);
    EXPECT_EQ(saved.status, 200) << saved.text;
    if (saved.status != 200) return "";
    const std::string id = saved.json().at("id").get<std::string>();
    body["id"] = id;
    body["verify_ssl"] = false;
    body["max_threads"] = 4;
    body["metadata_cache_enabled"] = true;
    const HttpAnswer updated = send_json("PUT", "/api/connections/" + id + "/update", body);
    EXPECT_EQ(updated.status, 200) << updated.text;
    EXPECT_EQ(updated.status == 200 ? updated.json().value("verify_ssl", true) : true, false) << updated.text;
    return id;
  }
};

TEST_F(RestParallelReads, ASilentPageHoldsNoOtherReadOfItsConnection) {
  FixtureService service(FixtureService::Options{.https = true});
  FixtureAnswer silent = FixtureAnswer::json("[]");
  silent.header_delay = kSilence;
  service.route("GET", "/silent", {silent});
  service.route("GET", "/quick", {FixtureAnswer::json(R"([{"id": 1}, {"id": 2}])")});
  write_adaptor_file(server.data_root(), two_table_adaptor());
  start();
  if (HasFatalFailure()) return;

  // Over "stalled TLS" the first read's request waits on a connection whose
  // handshake never starts; it reads "quick", which answers at once anywhere
  // else.
  const StallingForwarder stalling(service.https_port());
  struct Case {
    std::string scheme;
    std::string root;
    std::string held_table;
    std::string held_error;
  };
  const std::vector<Case> cases = {
      {"http", service.url(FixtureHost::primary, "/"), "silent", "No data from"},
      {"https", service.https_url("/"), "silent", "No data from"},
      {"stalled TLS", "https://127.0.0.1:" + std::to_string(stalling.port()) + "/", "quick", "127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    const std::string connection = save_connection("parallel " + c.scheme, c.root);
    ASSERT_FALSE(connection.empty());
    auto held = std::async(std::launch::async, [&] { return query(connection, c.held_table, 0, 10); });
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const auto start_time = std::chrono::steady_clock::now();
    EXPECT_EQ(explored(connection, "quick", 0, 10), (std::vector<long>{1, 2}));
    const auto waited = std::chrono::steady_clock::now() - start_time;
    // Far below the silent page's time-out: the read did not wait for it.
    EXPECT_LT(waited, std::chrono::seconds(kTimeoutSeconds / 4));
    EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the silent page was answered before the quick read ended";

    const HttpAnswer ended = held.get();
    EXPECT_EQ(ended.status, 400) << ended.text;
    EXPECT_NE(ended.text.find(c.held_error), std::string::npos) << ended.text;
  }
}

}  // namespace
}  // namespace vx::test
