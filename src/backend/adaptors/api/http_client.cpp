#include "backend/adaptors/api/http_client.hpp"

#include "backend/adaptors/api/exceptions.hpp"

namespace vx::adaptors::api {

struct HttpClient::Impl {
  bool closed = false;
};

HttpClient::HttpClient(HttpClientSettings settings) : settings_(std::move(settings)), impl_(std::make_unique<Impl>()) {}

HttpClient::~HttpClient() { close(); }

HttpReply HttpClient::send(const RequestArguments&, const RetryStopCheck&) {
  throw NotImplementedError("Sending requests is not available yet.");
}

void HttpClient::close() { impl_->closed = true; }

bool HttpClient::closed() const noexcept { return impl_->closed; }

std::string url_with_params(const std::string& url, const Value&) { return url; }

}  // namespace vx::adaptors::api
