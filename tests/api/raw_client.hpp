#pragma once
// A TCP client that sends exactly the bytes it is given, for requests that
// an HTTP client library would mend on its way out (a missing or false
// Content-Length, a body cut short, several requests in one write), and
// helpers that read the answers back.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace vx::testing {

class RawClient {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  bool send(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Ends our side: the server reads the end of input where more was due.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // What arrives until the head is complete with the body its
  // Content-Length announces (a stream's head alone), the peer closes, or
  // `timeout` passes.
  std::string receive_head(std::chrono::milliseconds timeout) {
    std::string got;
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      const size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        const size_t length_at = got.find("\r\nContent-Length: ");
        const size_t body = length_at < end ? std::strtoul(got.c_str() + length_at + 18, nullptr, 10) : 0;
        if (got.size() >= end + 4 + body) break;
      }
      if (!receive_some(got)) break;
    }
    return got;
  }
  // Everything that arrives until the server closes the connection (or
  // `timeout` passes).
  std::string receive_all(std::chrono::milliseconds timeout) {
    std::string got;
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until && receive_some(got)) {
    }
    return got;
  }
  // True once the server has closed the connection (within `timeout`).
  bool closed_by_server(std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    std::string ignored;
    while (!closed_ && Clock::now() < until) {
      receive_some(ignored);
      ignored.clear();
    }
    return closed_;
  }

 private:
  // Waits a little for input and appends it; false once the peer closed.
  bool receive_some(std::string& got) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) return true;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    got.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

inline int status_of(const std::string& response) {
  if (!response.starts_with("HTTP/1.1 ")) return 0;
  return std::atoi(response.c_str() + 9);
}

inline std::string header_of(const std::string& response, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const size_t at = response.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  return response.substr(start, response.find("\r\n", start) - start);
}

inline std::string body_of(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// The answers in what a connection received, each head with the body its
// Content-Length gives.
inline std::vector<std::string> answers_in(const std::string& received) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < received.size()) {
    const size_t end = received.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    const std::string head = received.substr(at, end + 4 - at);
    const size_t length = std::strtoul(header_of(head, "Content-Length").c_str(), nullptr, 10);
    out.push_back(received.substr(at, end + 4 + length - at));
    at = end + 4 + length;
  }
  return out;
}

}  // namespace vx::testing
