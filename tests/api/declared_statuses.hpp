#pragma once
// Holding every answer an API test receives to the statuses its operation
// declares in the program's description: the tests' clients hand each
// request and answer to `expect_declared` (as their httplib logger), so an
// answer of a status its operation does not declare, or a refusal whose
// body is not the one declared for it, fails the test that received it.
// A request no operation serves (an unknown path, a method the path does
// not take) is not held to anything here.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace vx::test::described {

class DeclaredStatuses {
 public:
  using Json = nlohmann::ordered_json;

  explicit DeclaredStatuses(const Json& document) {
    for (const auto& [path, operations] : document.at("paths").items()) {
      for (const auto& [method, operation] : operations.items()) {
        Operation op{method, split(path), 0, {}, path};
        for (const auto& segment : op.segments) op.fixed += segment.starts_with("{") ? 0 : 1;
        const Json responses = operation.contains("responses") ? operation["responses"] : Json::object();
        for (const auto& [status, response] : responses.items()) {
          op.statuses.emplace(std::stoi(status), schema_name(response));
        }
        operations_.push_back(std::move(op));
      }
    }
  }

  // The operation that serves `method` on `path` (no query): among those
  // whose template fits it, the one with the most fixed segments, as the
  // server chooses a route of its own before one of a parameter.
  struct Operation {
    std::string method;  // lower case
    std::vector<std::string> segments;
    std::size_t fixed = 0;
    // Each declared status with the component its JSON body refers to
    // ("" when it names none).
    std::set<std::pair<int, std::string>> statuses;
    std::string path;
  };
  [[nodiscard]] const Operation* find(std::string method, std::string_view path) const {
    for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (method == "head") method = "get";
    const auto parts = split(path);
    const Operation* best = nullptr;
    for (const auto& op : operations_) {
      if (op.method != method || op.segments.size() != parts.size()) continue;
      bool fits = true;
      for (std::size_t i = 0; fits && i < parts.size(); ++i) {
        fits = op.segments[i].starts_with("{") ? !parts[i].empty() : op.segments[i] == parts[i];
      }
      if (fits && (!best || op.fixed > best->fixed)) best = &op;
    }
    return best;
  }

  // Fails the running test when the answer `status` with `body` to
  // `method` `target` is not what its operation declares.
  void expect_declared(const std::string& method, const std::string& target, int status,
                       const std::string& body) const {
    const std::string path = target.substr(0, target.find('?'));
    const Operation* op = find(method, path);
    // 405: the server found no route of that method for the path as it
    // reads it (its escapes decoded), so no operation answered.
    if (op == nullptr || status == 405) return;
    const Json answer = Json::parse(body, nullptr, false);
    const auto declared = std::find_if(op->statuses.begin(), op->statuses.end(),
                                       [&](const auto& s) { return s.first == status; });
    if (declared == op->statuses.end()) {
      ADD_FAILURE() << method << " " << target << " answered " << status << ", which " << op->method << " "
                    << op->path << " does not declare: " << body.substr(0, 600);
      return;
    }
    // The error bodies: {"detail": text}, or a 422's list of issues. A
    // detail may carry a lone surrogate's escape (a name that was not
    // UTF-8, echoed), which the JSON reader here refuses: its opening then
    // tells the shape.
    const auto detail_is = [&](bool list) {
      if (answer.is_discarded()) return body.starts_with(list ? R"({"detail":[)" : R"({"detail":")");
      return answer.is_object() && answer.contains("detail") && (list ? answer["detail"].is_array()
                                                                       : answer["detail"].is_string());
    };
    if (declared->second == "HTTPError" || declared->second == "HTTPValidationError") {
      EXPECT_TRUE(detail_is(declared->second == "HTTPValidationError"))
          << method << " " << target << " answered " << status << " without its declared body: " << body.substr(0, 600);
    }
  }

  // An httplib client logger that holds every answer the client receives.
  [[nodiscard]] static httplib::Logger logger(std::shared_ptr<const DeclaredStatuses> statuses) {
    return [statuses = std::move(statuses)](const httplib::Request& req, const httplib::Response& res) {
      if (statuses) statuses->expect_declared(req.method, req.path, res.status, res.body);
    };
  }

 private:
  static std::vector<std::string> split(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
      const std::size_t slash = path.find('/', start);
      out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    return out;
  }
  static std::string schema_name(const Json& response) {
    if (!response.contains("content") || !response["content"].contains("application/json")) return "";
    const Json& json = response["content"]["application/json"];
    if (!json.contains("schema") || !json["schema"].is_object()) return "";
    const std::string ref = json["schema"].value("$ref", "");
    const std::size_t slash = ref.rfind('/');
    return slash == std::string::npos ? "" : ref.substr(slash + 1);
  }

  std::vector<Operation> operations_;
};

}  // namespace vx::test::described
