#pragma once
// A table served by the in-process fixture service for the paged-read
// tests, and a loopback page sender: the Extract request's own preparation,
// then a plain GET of the resolved address and parameters, the reply read as
// a page. The sender stands in for the connection's transport: a read time-out
// becomes the client's time-out error and a 504 the server time-out error,
// as the retry strategy raises them for extract requests.
//
//   PagedTable rows(service, {.rows = 130});
//   auto endpoint = rows.endpoint(R"({"name": "p", "per_page_value": 100, ...})");
//   PageReader reader{.endpoint = endpoint.get(), .connection_max_threads = 4, .send = rows.sender(*endpoint)};
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/endpoint_response/extract_response.hpp"
#include "backend/adaptors/api/endpoints/extract_paging.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/endpoints/registry.hpp"
#include "backend/adaptors/api/exceptions.hpp"
#include "backend/adaptors/api/pagination.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/core/pytext.hpp"
#include "support/curl_request.hpp"
#include "support/fixture_service.hpp"
#include "support/url_encode.hpp"

namespace vx::adaptors::api::test_support {

// The query parameters of a request target, decoded; of a repeated name
// the last (the request's own parameters follow a next address's).
inline std::map<std::string, std::string> query_of(const std::string& target) {
  std::map<std::string, std::string> out;
  const auto q = target.find('?');
  if (q == std::string::npos) return out;
  auto decode = [](const std::string& s) {
    std::string r;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        r += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        r += s[i] == '+' ? ' ' : s[i];
      }
    }
    return r;
  };
  std::string rest = target.substr(q + 1);
  std::size_t start = 0;
  while (start <= rest.size()) {
    const auto end = std::min(rest.find('&', start), rest.size());
    const std::string pair = rest.substr(start, end - start);
    const auto eq = pair.find('=');
    if (!pair.empty()) {
      const std::string key = decode(pair.substr(0, eq));
      out[key] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return out;
}

// The stand-in transport: the request prepared as the Extract request
// prepares it, the address's <name> placeholders and the parameters
// resolved, one GET, the reply read as a page.
inline PageSender loopback_sender(const ExtractEndpoint& endpoint, long timeout_ms = 1000) {
  return [&endpoint, timeout_ms](const PageRequest& r) -> PagePtr {
    if (r.stop_check) r.stop_check();
    auto prepared = prepare_extract_request(endpoint, &r.endpoint_info, r.variables, r.options, r.logger);
    const Value parts = prepared.endpoint_info.extract(prepared.variables);
    std::string address = r.force_new_url ? *r.force_new_url : endpoint.url.value.as_string();
    for (auto it = prepared.variables.rbegin(); it != prepared.variables.rend(); ++it) {
      const std::string placeholder = "<" + (*it)->name + ">";
      for (auto at = address.find(placeholder); at != std::string::npos; at = address.find(placeholder)) {
        address.replace(at, placeholder.size(), (*it)->value.is_none() ? "" : py_str((*it)->value));
      }
    }
    const Value* params = parts.as_map().find(Value("params"));
    if (params != nullptr && params->is_map()) {
      for (const auto& [k, v] : params->as_map()) {
        address += (address.find('?') == std::string::npos ? "?" : "&") + test::url_encode(py_str(k)) + "=" +
                   test::url_encode(py_str(v));
      }
    }
    auto answer = test::curl_request({.url = address, .timeout_ms = timeout_ms});
    if (answer.code == CURLE_OPERATION_TIMEDOUT) {
      throw HttpTimeoutError("GET " + address + " timed out.", TimeoutPhase::inactivity);
    }
    if (answer.status == 504) throw ServerTimeoutException("Server timeout detected: status=504");
    ReplyParts reply;
    reply.url = answer.effective_url;
    reply.status_code = answer.status;
    for (auto& [name, value] : answer.headers) reply.headers.add(name, value);
    reply.content = std::move(answer.body);
    reply.request_url = address;
    reply.request_method = "GET";
    auto http = std::make_shared<const HTTPResponse>(build_http_response(std::move(reply)));
    std::vector<std::shared_ptr<projects::Variable>> kept;
    if (prepared.query_variable) kept.push_back(prepared.query_variable);
    return std::make_shared<ExtractEndpointResponse>(endpoint, nullptr, http, r.options.offset, &kept);
  };
}

// What the served table does; every position is read from `start`/`limit`
// or, for page numbers, `page` (from 1) and `size`.
struct PagedTableOptions {
  int rows = 1234;
  std::string path = "/rows";
  int cap = 0;                    // above 0: no page holds more rows
  bool ignore_position = false;   // every request answers the first rows
  int fail_at = -1;               // the page starting here answers 500
  int malformed_at = -1;          // the page starting here answers broken JSON
  int slow_over = -1;             // from 0: pages larger than this answer late
  int gateway_over = -1;          // from 0: pages larger than this answer 504
  std::chrono::milliseconds slow_delay{3000};
  bool next_links = false;        // the body names the next page's address
  bool repeat_next = false;       // ... and the third page names the second again
  bool page_links = false;        // ... by its page number (from 1) and `limit`
  std::chrono::milliseconds first_delay{0};  // the first request answers this late
};

class PagedTable {
 public:
  PagedTable(test::FixtureService& service, PagedTableOptions options) : service_(service), o_(std::move(options)) {
    service_.route(test::FixtureHost::primary, "GET", o_.path,
                   [this](const test::FixtureRequest& r) { return answer(r); });
  }

  // An Extract endpoint over the table with `scheme` linked (rows at
  // "items").
  std::shared_ptr<ExtractEndpoint> endpoint(const std::string& scheme, const std::string& extra = "") {
    scheme_ = std::make_unique<Pagination>(model::from_json<Pagination>(scheme));
    auto e = std::dynamic_pointer_cast<ExtractEndpoint>(endpoint_from_json(json::parse(
        R"({"name": "Extract", "identifier": "rows", "method": "GET", "url": ")" + url() +
        R"(", "endpoint_info": {}, "inherit_headers": true, "record_list_path": {"value": "items", "assignment": null})" +
        (extra.empty() ? "" : ", " + extra) + "}")));
    e->pagination = scheme_.get();
    return e;
  }

  [[nodiscard]] std::string url() const { return service_.url(test::FixtureHost::primary, o_.path); }

  PageSender sender(const ExtractEndpoint& endpoint, long timeout_ms = 1000) {
    return loopback_sender(endpoint, timeout_ms);
  }

  // (start, size) of every request answered, in arrival order.
  [[nodiscard]] std::vector<std::pair<int, int>> windows() const {
    std::lock_guard lock(mu_);
    return windows_;
  }
  [[nodiscard]] int peak() const { return service_.peak_in_flight(); }
  // Changes what the table does from the next request on.
  void reconfigure(PagedTableOptions options) {
    std::lock_guard lock(mu_);
    o_ = std::move(options);
  }

 private:
  test::FixtureAnswer answer(const test::FixtureRequest& request) {
    PagedTableOptions now;
    {
      std::lock_guard lock(mu_);
      now = o_;
    }
    return answer(request, now);
  }

  test::FixtureAnswer answer(const test::FixtureRequest& request, const PagedTableOptions& o) {
    auto q = query_of(request.target);
    int start = 0;
    int size = 100;
    if (q.contains("page")) {
      size = std::stoi(q.contains("size") ? q["size"] : q["limit"]);
      start = (std::stoi(q["page"]) - 1) * size;
    } else {
      if (q.contains("start")) start = std::stoi(q["start"]);
      if (q.contains("limit")) size = std::stoi(q["limit"]);
    }
    int after = 0;  // keyset: ids above this
    if (q.contains("q") && q["q"].rfind("id>", 0) == 0) after = std::stoi(q["q"].substr(3));
    bool first = false;
    {
      std::lock_guard lock(mu_);
      first = windows_.empty();
      windows_.emplace_back(start, size);
    }
    test::FixtureAnswer out;
    if (first) out.header_delay = o.first_delay;
    if (o.slow_over >= 0 && size > o.slow_over) out.header_delay = o.slow_delay;
    if (o.gateway_over >= 0 && size > o.gateway_over) return test::FixtureAnswer::json("{}", 504);
    if (start == o.fail_at) return test::FixtureAnswer::json(R"({"error": "boom"})", 500);
    if (start == o.malformed_at) return test::FixtureAnswer::json(R"({"items": [{"id": 1)");
    if (o.ignore_position) start = 0;
    if (o.cap > 0) size = std::min(size, o.cap);
    std::string items;
    int first_id = after > 0 ? after + 1 : start + 1;
    for (int id = first_id; id < first_id + size && id <= o.rows; ++id) {
      items += (items.empty() ? "" : ", ") + std::string(R"({"id": )") + std::to_string(id) + R"(, "name": "r)" +
               std::to_string(id) + R"("})";
    }
    std::string body = R"({"items": [)" + items + "]";
    if (o.next_links) {
      const int next = start + size;
      int calls;
      {
        std::lock_guard lock(mu_);
        calls = static_cast<int>(windows_.size());
      }
      std::string link = next < o.rows ? "\"" + url() + "?start=" + std::to_string(next) + "&limit=" +
                                              std::to_string(size) + "\""
                                        : "null";
      if (o.page_links && next < o.rows) {
        link = "\"" + url() + "?page=" + std::to_string(next / size + 1) + "&limit=" + std::to_string(size) + "\"";
      }
      if (o.repeat_next && calls == 3) link = "\"" + url() + "?start=" + std::to_string(size) + "&limit=" + std::to_string(size) + "\"";
      body += R"(, "next": )" + link;
    }
    body += R"(, "total": )" + std::to_string(o.rows) + "}";
    auto json = test::FixtureAnswer::json(body);
    json.header_delay = out.header_delay;
    json.headers.emplace_back("X-Total-Count", std::to_string(o.rows));
    return json;
  }

  test::FixtureService& service_;
  PagedTableOptions o_;
  std::unique_ptr<Pagination> scheme_;
  mutable std::mutex mu_;
  std::vector<std::pair<int, int>> windows_;
};

// The ids of the rows of every page of `pages`, in order.
inline std::vector<int> ids_of(Stream<PagePtr>& pages) {
  std::vector<int> ids;
  while (auto page = pages.next()) {
    if (!(*page)->data_list.is_list()) continue;
    for (const auto& row : (*page)->data_list.as_list().items) {
      ids.push_back(static_cast<int>(row.as_map().find(Value("id"))->as_int()));
    }
  }
  return ids;
}

inline std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

}  // namespace vx::adaptors::api::test_support
