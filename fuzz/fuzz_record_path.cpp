// links: vx_backend
// A page's rows by an adaptor's record list path: the rows read from the
// body's text are the rows the tree of the parsed body gives, for any path
// and any body. Input: the path, a line break, the body.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/adaptors/api/endpoint_response/extract_response.hpp"
#include "backend/adaptors/api/endpoint_response/http_response.hpp"
#include "backend/adaptors/api/endpoints/registry.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/json.hpp"
#include "backend/core/jsonpath.hpp"
#include "backend/core/pytext.hpp"
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vx;
  using namespace vx::adaptors::api;
  if (size > 4096) return 0;
  const std::string input(fuzz::as_text(data, size));
  const auto cut = input.find('\n');
  if (cut == std::string::npos) return 0;
  const std::string path = input.substr(0, cut);
  const std::string body = input.substr(cut + 1);
  // A reply's bytes are decoded (bad UTF-8 replaced) before either reading;
  // the tree below parses the bytes as given, so only UTF-8 compares.
  if (!is_valid_utf8(body)) return 0;

  // What the tree finds, as the page reads it: a list holding one list is
  // opened once.
  Value tree_rows;
  try {
    const Value parsed = json::parse(body);
    std::vector<Value> found = jsonpath::compile(path)->find(parsed);
    if (found.size() == 1 && found.front().is_list()) {
      std::vector<Value> inner = found.front().as_list().items;  // copied before `found` lets it go
      found = std::move(inner);
    }
    tree_rows = Value::list(std::move(found));
  } catch (const Error&) {
    return 0;  // a path or a body the program refuses either way
  }

  std::shared_ptr<ExtractEndpoint> endpoint;
  try {
    endpoint = std::dynamic_pointer_cast<ExtractEndpoint>(endpoint_from_json(json::parse(
        R"({"name": "Extract", "identifier": "e", "method": "GET", "endpoint_info": {}, "inherit_headers": true,)"
        R"( "record_list_path": {"value": )" +
        json::dump(Value(path)) + R"(, "assignment": null}})")));
  } catch (const Error&) {
    return 0;
  }
  if (!endpoint) return 0;
  ReplyParts parts;
  parts.url = "http://service.test/items";
  parts.request_url = parts.url;
  parts.request_method = "GET";
  parts.status_code = 200;
  parts.headers.add("Content-Type", "application/json");
  parts.content = body;
  const auto reply = std::make_shared<const HTTPResponse>(build_http_response(std::move(parts)));
  ExtractEndpointResponse page(*endpoint, nullptr, reply, std::nullopt);
  if (!page.is_success || !page.data_list.is_list()) return 0;
  const std::string from_text = py_repr(page.data_list.value());
  const std::string from_tree = py_repr(tree_rows);
  if (from_text != from_tree) {
    std::fprintf(stderr, "path %s\ntext %s\ntree %s\n", path.c_str(), from_text.substr(0, 400).c_str(),
                 from_tree.substr(0, 400).c_str());
  }
  VX_FUZZ_CHECK(from_text == from_tree);
  return 0;
}
