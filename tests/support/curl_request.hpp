#pragma once
// One HTTP request through libcurl, as an outside client makes it, for tests
// of the loopback services: libcurl's own result for failures below HTTP,
// then the status, headers and body of the last answer.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vx::test {

// Members have initializers so designated initializers may leave any out.
struct CurlPart {
  std::string name{};
  std::string content{};
  std::string filename{};  // empty: a plain field
  std::string content_type{};
};

struct CurlRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<std::string> headers{};  // "Name: value"
  std::string body{};                  // sent when not empty
  std::vector<CurlPart> parts{};       // multipart/form-data when not empty
  std::string user_password{};         // basic authentication, "user:password"
  long timeout_ms = 15000;
  bool follow_redirects = false;
  std::string ca_file{};  // trust only this authority for HTTPS
};

struct CurlAnswer {
  CURLcode code = CURLE_OK;
  std::string error;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string effective_url;

  // The first value of header `name` (any case), "" when absent.
  [[nodiscard]] std::string header(std::string_view name) const {
    auto same = [](std::string_view a, std::string_view b) {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
             });
    };
    for (const auto& [key, value] : headers)
      if (same(key, name)) return value;
    return {};
  }
};

namespace detail {

inline std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Keeps the headers of the last answer only: a redirect's answer is
// followed by the next one's status line.
inline std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* out) {
  auto* answer = static_cast<CurlAnswer*>(out);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    answer->headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    answer->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

// libcurl's global set-up is not thread-safe: done once, before any thread.
inline void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace detail

inline CurlAnswer curl_request(const CurlRequest& request) {
  detail::curl_init_once();
  CurlAnswer answer;
  CURL* h = curl_easy_init();
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, detail::collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, detail::collect_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  if (!request.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
  if (!request.user_password.empty()) curl_easy_setopt(h, CURLOPT_USERPWD, request.user_password.c_str());
  for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  if (headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (!request.parts.empty()) {
    mime = curl_mime_init(h);
    for (const auto& part : request.parts) {
      curl_mimepart* p = curl_mime_addpart(mime);
      curl_mime_name(p, part.name.c_str());
      curl_mime_data(p, part.content.data(), part.content.size());
      if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
      if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
  } else if (!request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty() || !request.parts.empty()) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  answer.code = curl_easy_perform(h);
  if (answer.code != CURLE_OK) answer.error = error[0] != '\0' ? error : curl_easy_strerror(answer.code);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective != nullptr) answer.effective_url = effective;
  curl_mime_free(mime);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return answer;
}

// The requests at once, each on its own thread; answers in request order.
inline std::vector<CurlAnswer> curl_requests_at_once(const std::vector<CurlRequest>& requests) {
  detail::curl_init_once();
  std::vector<CurlAnswer> answers(requests.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < requests.size(); ++i)
    threads.emplace_back([&, i] { answers[i] = curl_request(requests[i]); });
  for (auto& t : threads) t.join();
  return answers;
}

}  // namespace vx::test
