#pragma once
// A loopback TCP forwarder that holds every byte for a fixed time in each
// direction, so a benchmark can put a LAN's round trip between a client and
// a server on the same machine: both sides of a comparison connect through
// it and pay the same delay per round trip.
//
//   bench::DelayForwarder lan("127.0.0.1", server_port, std::chrono::microseconds(100));
//   ... connect to 127.0.0.1:lan.port() ...
//
// Each accepted connection gets one connection to the server and, per
// direction, a reader (stamping what it reads) and a writer (sending each
// piece once its time has come). Destroying the forwarder closes
// everything and joins its threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx::bench {

class DelayForwarder {
 public:
  DelayForwarder(const std::string& host, int port, std::chrono::microseconds delay)
      : host_(host), port_(port), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0) {
      std::perror("forwarder: bind/listen");
      std::exit(1);
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    own_port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~DelayForwarder() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& link : links_) link->close();
    for (auto& link : links_) link->join();
  }

  DelayForwarder(const DelayForwarder&) = delete;
  DelayForwarder& operator=(const DelayForwarder&) = delete;

  [[nodiscard]] int port() const { return own_port_; }

 private:
  using Clock = std::chrono::steady_clock;

  // One direction: bytes read from `from`, sent to `to` after the delay.
  struct Pipe {
    struct Piece {
      Clock::time_point due;
      std::string bytes;
    };
    int from = -1, to = -1;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Piece> queue;
    bool ended = false;
  };

  struct Link {
    int client = -1, server = -1;
    Pipe up, down;
    std::vector<std::thread> threads;
    void close() {
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(server, SHUT_RDWR);
    }
    void join() {
      for (auto& t : threads) t.join();
      ::close(client);
      ::close(server);
    }
  };

  static void read_loop(Pipe& p, std::chrono::microseconds delay) {
    std::string buf(64 * 1024, '\0');
    for (;;) {
      const ssize_t n = ::recv(p.from, buf.data(), buf.size(), 0);
      std::lock_guard lock(p.mu);
      if (n <= 0) {
        p.ended = true;
        p.cv.notify_all();
        return;
      }
      p.queue.push_back({Clock::now() + delay, buf.substr(0, static_cast<std::size_t>(n))});
      p.cv.notify_all();
    }
  }

  static void write_loop(Pipe& p) {
    for (;;) {
      Pipe::Piece piece;
      {
        std::unique_lock lock(p.mu);
        p.cv.wait(lock, [&] { return p.ended || !p.queue.empty(); });
        if (p.queue.empty()) {
          ::shutdown(p.to, SHUT_WR);
          return;
        }
        piece = std::move(p.queue.front());
        p.queue.pop_front();
      }
      // A sleep that short oversleeps on a busy machine; spin out the rest.
      while (Clock::now() < piece.due) {
        const auto left = piece.due - Clock::now();
        if (left > std::chrono::microseconds(60)) std::this_thread::sleep_for(left - std::chrono::microseconds(50));
      }
      for (std::size_t sent = 0; sent < piece.bytes.size();) {
        const ssize_t n = ::send(p.to, piece.bytes.data() + sent, piece.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    }
  }

  void accept_loop() {
    for (;;) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(port_));
      ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      const int on = 1;
      for (const int fd : {client, server}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      auto link = std::make_unique<Link>();
      link->client = client;
      link->server = server;
      link->up.from = client;
      link->up.to = server;
      link->down.from = server;
      link->down.to = client;
      Link& l = *link;
      l.threads.emplace_back([&l, d = delay_] { read_loop(l.up, d); });
      l.threads.emplace_back([&l] { write_loop(l.up); });
      l.threads.emplace_back([&l, d = delay_] { read_loop(l.down, d); });
      l.threads.emplace_back([&l] { write_loop(l.down); });
      std::lock_guard lock(mu_);
      links_.push_back(std::move(link));
    }
  }

  std::string host_;
  int port_ = 0;
  std::chrono::microseconds delay_;
  int listener_ = -1;
  int own_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Link>> links_;
};

// `url` (scheme://user:password@host:port/database) with its port replaced.
inline std::string with_port(const std::string& url, int port) {
  const auto at = url.rfind('@');
  const auto colon = url.find(':', at == std::string::npos ? 0 : at);
  const auto slash = url.find('/', colon);
  if (at == std::string::npos || colon == std::string::npos) return url;
  return url.substr(0, colon + 1) + std::to_string(port) + (slash == std::string::npos ? "" : url.substr(slash));
}

// The port of such a url, or 5432.
inline int port_of(const std::string& url) {
  const auto at = url.rfind('@');
  const auto colon = url.find(':', at == std::string::npos ? 0 : at);
  if (at == std::string::npos || colon == std::string::npos) return 5432;
  return std::atoi(url.c_str() + colon + 1);
}

}  // namespace vx::bench
