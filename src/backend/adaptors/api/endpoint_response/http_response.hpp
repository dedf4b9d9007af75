#pragma once
// The record of one HTTP exchange of a REST connection: what came back (URL,
// status, headers, links, body as text, parsed JSON and raw bytes), what was
// sent (URL, body, headers, query parameters) and how long the attempt took.
// The connection builds it as soon as a reply arrives; the response classes
// (endpoint_response.hpp and the kinds beside it) read it and never change
// it.
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"

namespace vx::json {
struct DocumentShape;
class NumberTexts;
}

namespace vx::adaptors::api {

// The text of a reply body, shared by every record that shows it: copies
// share one buffer, so a page of many megabytes is held once however many
// responses and views of it there are. Reads as a const std::string.
class BodyText {
 public:
  BodyText() : text_(empty_text()) {}
  BodyText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  BodyText(const char* text) : BodyText(std::string(text)) {}
  BodyText(std::string_view text) : BodyText(std::string(text)) {}
  BodyText& operator=(std::string text) {
    text_ = std::make_shared<const std::string>(std::move(text));
    return *this;
  }
  BodyText& operator=(const char* text) { return *this = std::string(text); }

  [[nodiscard]] const std::string& str() const noexcept { return *text_; }
  operator const std::string&() const noexcept { return *text_; }
  operator std::string_view() const noexcept { return *text_; }
  [[nodiscard]] std::size_t size() const noexcept { return text_->size(); }
  [[nodiscard]] bool empty() const noexcept { return text_->empty(); }
  [[nodiscard]] const char* data() const noexcept { return text_->data(); }
  [[nodiscard]] const char* c_str() const noexcept { return text_->c_str(); }
  [[nodiscard]] auto begin() const noexcept { return text_->begin(); }
  [[nodiscard]] auto end() const noexcept { return text_->end(); }
  [[nodiscard]] std::size_t find(std::string_view part, std::size_t from = 0) const noexcept {
    return text_->find(part, from);
  }
  [[nodiscard]] std::string substr(std::size_t from, std::size_t n = std::string::npos) const {
    return text_->substr(from, n);
  }
  // Whether the two share one buffer.
  [[nodiscard]] bool same_buffer(const BodyText& other) const noexcept { return text_ == other.text_; }

  friend bool operator==(const BodyText& a, const BodyText& b) noexcept { return a.str() == b.str(); }
  friend bool operator==(const BodyText& a, std::string_view b) noexcept { return a.str() == b; }
  friend bool operator==(const BodyText& a, const std::string& b) noexcept { return a.str() == b; }
  friend bool operator==(const BodyText& a, const char* b) noexcept { return a.str() == b; }
  friend std::string operator+(const std::string& a, const BodyText& b) { return a + b.str(); }
  friend std::string operator+(const char* a, const BodyText& b) { return a + b.str(); }
  friend std::string operator+(const BodyText& a, const std::string& b) { return a.str() + b; }
  friend std::string operator+(const BodyText& a, const char* b) { return a.str() + b; }
  friend std::ostream& operator<<(std::ostream& out, const BodyText& text) { return out << text.str(); }

 private:
  static const std::shared_ptr<const std::string>& empty_text() {
    static const auto empty = std::make_shared<const std::string>();
    return empty;
  }
  std::shared_ptr<const std::string> text_;
};

// The body of a reply parsed as JSON: an object, an array, or none (not
// JSON, empty, null or a bare scalar). A body read from its text is checked
// at once, so what it is is known, but its value tree is built only when
// something reads it as a value: a page whose rows go straight into records
// never needs one. Copies share the one tree, as copies of a value do.
// Reads as a const Value.
class JsonBody {
 public:
  JsonBody() = default;
  JsonBody(Value value);  // a value given whole (records made by hand)
  JsonBody& operator=(Value value);
  // The body read from `text` (what parse() accepts, a list or a map), or none.
  [[nodiscard]] static JsonBody read(const BodyText& text);

  [[nodiscard]] bool is_none() const noexcept;
  // Why a JSON body could not be read (nested too deep); empty otherwise.
  [[nodiscard]] const std::string& unread() const noexcept;
  [[nodiscard]] bool is_list() const noexcept;
  [[nodiscard]] bool is_map() const noexcept;
  // The value tree, built on the first call (safe from any thread).
  [[nodiscard]] const Value& value() const;
  operator const Value&() const { return value(); }
  [[nodiscard]] ValueList& as_list() const { return value().as_list(); }
  [[nodiscard]] ValueMap& as_map() const { return value().as_map(); }
  [[nodiscard]] bool truthy() const { return value().truthy(); }
  // Whether the tree exists already.
  [[nodiscard]] bool built() const noexcept;
  // For a body read from text: the text and where the members of its
  // top-level object lie; none for a value given whole.
  [[nodiscard]] const BodyText* text() const noexcept;
  [[nodiscard]] const json::DocumentShape* shape() const noexcept;
  // For a body read from text: the digits of the numbers with a fraction or
  // an exponent in the values read from that text, by the object holding
  // each; none for a value given whole.
  [[nodiscard]] json::NumberTexts* number_texts() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;  // a body read from text
  Value given_;                   // otherwise
  std::string unread_;
};

// What a response's body is; messages show the member by its name.
enum class ResponseType { JSON = 1, XML = 2, OTHER = 3 };

[[nodiscard]] std::string_view response_type_name(ResponseType type) noexcept;

// Reply headers in their received order. Names compare without regard to
// letter case; a header sent several times reads as its values joined by
// ", ".
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Entry> entries) : entries_(entries) {}
  explicit Headers(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  void add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const;
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] const std::vector<Entry>& entries() const noexcept { return entries_; }
  // Lower-case name -> value (repeated headers joined), in the order each
  // name first came.
  [[nodiscard]] ValueMap to_lower_map() const;

 private:
  std::vector<Entry> entries_;
};

// A Link header read into one entry per link, keyed by its rel (by its URL
// when it has none), each a map of the link's attributes holding "url".
[[nodiscard]] ValueMap parse_link_header(std::string_view header);

struct HTTPResponse {
  std::string url;  // the reply's URL, query string included
  std::int64_t status_code = 0;
  Headers headers;
  // rel -> {"url": ..., attributes}; empty when the reply has no Link
  // header. None only in records made by hand.
  std::optional<ValueMap> links = ValueMap{};
  BodyText text;        // the body decoded; the same buffer as `content` when decoding changes nothing
  JsonBody json_obj;    // a list, a map, or none (not JSON, empty, null or a bare scalar)
  BodyText content;     // the raw body
  std::string request_url;
  std::string request_method;  // "GET", "POST", ...; empty in records made by hand
  Value request_body;     // form data, else JSON payload, else raw content, else none
  Value request_headers;  // a map
  Value request_params;   // a map, or none when the request had none
  std::int64_t response_time_ms = 0;
  std::int64_t schema_version = 1;

  [[nodiscard]] bool ok() const noexcept { return status_code >= 200 && status_code <= 299; }
  [[nodiscard]] const Value& json() const { return json_obj.value(); }
};

// What the connection hands over when it builds the record of a reply.
struct ReplyParts {
  std::string url;  // the reply's URL
  std::int64_t status_code = 0;
  Headers headers;
  std::string content;  // the raw body
  std::string request_url;
  std::string request_method;
  // The request's keyword arguments: "data", "json", "content", "headers",
  // "params"; a missing or none entry counts as not given.
  ValueMap request_arguments;
  std::int64_t response_time_ms = 0;
};

// Builds the record: the body decoded by the Content-Type charset (UTF-8,
// with replacement characters, when none is named or it is not known),
// parsed as JSON once (a failure, null or a bare scalar gives none), the
// Link header read, the request body taken as the first of "data", "json"
// and "content" that is given.
[[nodiscard]] HTTPResponse build_http_response(ReplyParts reply);

// The body as text by the charset of `content_type` (ICU), else UTF-8 with
// every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string decode_body(std::string_view content, std::string_view content_type);

}  // namespace vx::adaptors::api
