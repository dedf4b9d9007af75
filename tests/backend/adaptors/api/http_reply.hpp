#pragma once
// Real replies for the response tests: a request through libcurl to a
// loopback service, captured as the record the connection builds of it.
//
//   test::FixtureService service;
//   ReplySource replies(service);
//   auto reply = replies.of(test::FixtureAnswer::json(R"({"a": 1})"));
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "backend/adaptors/api/endpoint_response/http_response.hpp"
#include "support/curl_request.hpp"
#include "support/fixture_service.hpp"

namespace vx::adaptors::api::test_support {

// GET `url`, and the record of what came back. `request_arguments` are the
// request's keyword arguments as the connection would pass them.
inline std::shared_ptr<const HTTPResponse> fetch_reply(const std::string& url, ValueMap request_arguments = {}) {
  auto answer = test::curl_request({.url = url});
  EXPECT_EQ(answer.code, CURLE_OK) << answer.error;
  ReplyParts parts;
  parts.url = answer.effective_url;
  parts.status_code = answer.status;
  for (auto& [name, value] : answer.headers) parts.headers.add(std::move(name), std::move(value));
  parts.content = std::move(answer.body);
  parts.request_url = url;
  parts.request_arguments = std::move(request_arguments);
  return std::make_shared<const HTTPResponse>(build_http_response(std::move(parts)));
}

// Each answer on a path of its own of one fixture service.
class ReplySource {
 public:
  explicit ReplySource(test::FixtureService& service) : service_(service) {}

  std::shared_ptr<const HTTPResponse> of(test::FixtureAnswer answer, ValueMap request_arguments = {}) {
    const std::string path = "/reply/" + std::to_string(next_++);
    service_.route("GET", path, {std::move(answer)});
    return fetch_reply(service_.url(test::FixtureHost::primary, path), std::move(request_arguments));
  }

 private:
  test::FixtureService& service_;
  int next_ = 0;
};

}  // namespace vx::adaptors::api::test_support
