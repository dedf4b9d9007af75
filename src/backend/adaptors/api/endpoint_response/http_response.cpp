#include "backend/adaptors/api/endpoint_response/http_response.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "backend/core/charset.hpp"
#include "backend/core/json.hpp"
#include "backend/core/json_number_texts.hpp"
#include "backend/core/utf8.hpp"

namespace vx::adaptors::api {
namespace {

char lower_char(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_char(c);
  return out;
}

bool same_name(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_char(a[i]) != lower_char(b[i])) return false;
  }
  return true;
}

// The characters a Link header's parts are stripped of.
constexpr std::string_view kLinkStrip = " '\"";

std::string_view strip(std::string_view s, std::string_view chars) {
  const auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(chars);
  return s.substr(first, last - first + 1);
}

bool given(const Value* v) { return v && !v->is_none(); }

// The encoding of a JSON body by its first bytes, as json.loads tells it
// for bytes: a byte-order mark, else where the zero bytes of the first
// (ASCII) characters are.
std::string_view json_encoding(std::string_view b) {
  auto starts = [&](std::string_view p) { return b.substr(0, p.size()) == p; };
  using namespace std::string_view_literals;
  if (starts("\x00\x00\xFE\xFF"sv) || starts("\xFF\xFE\x00\x00"sv)) return "utf-32";
  if (starts("\xFE\xFF"sv) || starts("\xFF\xFE"sv)) return "utf-16";
  if (starts("\xEF\xBB\xBF"sv)) return "utf-8-sig";
  if (b.size() >= 4) {
    if (b[0] == 0) return b[1] != 0 ? "utf-16be" : "utf-32be";
    if (b[1] == 0) return b[2] != 0 || b[3] != 0 ? "utf-16le" : "utf-32le";
  } else if (b.size() == 2) {
    if (b[0] == 0) return "utf-16be";
    if (b[1] == 0) return "utf-16le";
  }
  return "utf-8";
}

// A charset that reads as UTF-8 (or none at all).
bool reads_as_utf8(const std::string& charset) {
  if (charset.empty()) return true;
  std::string lowered;
  for (char ch : charset) lowered += lower_char(ch);
  return lowered == "utf-8" || lowered == "utf8";
}

// The body read once from its bytes; none when it is not JSON or is a
// bare scalar or null. The text it is read from is the body's own buffer
// unless a byte-order mark or a charset calls for decoding it apart.
JsonBody read_json_body(std::string_view content, const BodyText& text, bool text_is_content,
                        std::string_view content_type) {
  const std::string_view encoding = json_encoding(content);
  if (encoding == "utf-8-sig") return JsonBody::read(BodyText(charset::decode(content.substr(3), "utf-8")));
  if (encoding == "utf-8" && text_is_content) return JsonBody::read(text);  // the text is the bytes themselves
  if (encoding != "utf-8" || !charset::of_content_type(content_type).empty()) {
    // A declared charset changed the text; JSON itself is read by its bytes.
    return JsonBody::read(BodyText(charset::decode(content, encoding == "utf-8" ? "utf-8" : encoding)));
  }
  return JsonBody::read(text);
}

}  // namespace

// --- the JSON body ------------------------------------------------------------------

struct JsonBody::State {
  BodyText text;
  json::DocumentShape shape;
  std::once_flag once;
  std::atomic<bool> built{false};
  Value tree;
  json::NumberTexts numbers;
};

JsonBody::JsonBody(Value value) : given_(std::move(value)) {}

JsonBody& JsonBody::operator=(Value value) {
  state_.reset();
  unread_.clear();
  given_ = std::move(value);
  return *this;
}

JsonBody JsonBody::read(const BodyText& text) {
  JsonBody out;
  try {
    json::DocumentShape shape = json::check(text.str());
    if (shape.top == json::DocumentShape::Top::Scalar) return out;
    out.state_ = std::make_shared<State>();
    out.state_->text = text;
    out.state_->shape = std::move(shape);
  } catch (const RecursionError& e) {
    // JSON nested past what is read: not "no JSON", which would read as no
    // records, but a reply that cannot be read, saying why.
    out.unread_ = e.what();
  } catch (const Error&) {
    // Not JSON: the record says so by none.
  }
  return out;
}

const std::string& JsonBody::unread() const noexcept { return unread_; }

bool JsonBody::is_none() const noexcept { return !state_ && given_.is_none(); }

bool JsonBody::is_list() const noexcept {
  return state_ ? state_->shape.top == json::DocumentShape::Top::Array : given_.is_list();
}

bool JsonBody::is_map() const noexcept {
  return state_ ? state_->shape.top == json::DocumentShape::Top::Object : given_.is_map();
}

const Value& JsonBody::value() const {
  if (!state_) return given_;
  State& s = *state_;
  std::call_once(s.once, [&s] {
    s.tree = json::parse_noting_numbers(s.text.str(), s.numbers);
    s.built.store(true, std::memory_order_release);
  });
  return s.tree;
}

bool JsonBody::built() const noexcept { return !state_ || state_->built.load(std::memory_order_acquire); }

const BodyText* JsonBody::text() const noexcept { return state_ ? &state_->text : nullptr; }

const json::DocumentShape* JsonBody::shape() const noexcept { return state_ ? &state_->shape : nullptr; }

json::NumberTexts* JsonBody::number_texts() const noexcept { return state_ ? &state_->numbers : nullptr; }

std::string_view response_type_name(ResponseType type) noexcept {
  switch (type) {
    case ResponseType::JSON: return "JSON";
    case ResponseType::XML: return "XML";
    case ResponseType::OTHER: return "OTHER";
  }
  return "OTHER";
}

std::optional<std::string> Headers::get(std::string_view name) const {
  std::optional<std::string> joined;
  for (const auto& [key, value] : entries_) {
    if (!same_name(key, name)) continue;
    if (joined) {
      *joined += ", ";
      *joined += value;
    } else {
      joined = value;
    }
  }
  return joined;
}

bool Headers::contains(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (same_name(entry.first, name)) return true;
  }
  return false;
}

ValueMap Headers::to_lower_map() const {
  ValueMap out;
  for (const auto& [key, value] : entries_) {
    Value name(lower(key));
    if (Value* seen = out.find(name)) {
      *seen = Value(seen->as_string() + ", " + value);
    } else {
      out.set(std::move(name), Value(value));
    }
  }
  return out;
}

// A Link header as RFC 8288 writes it: links apart by commas, each a
// target in angle brackets (which may hold ';' and ',') and parameters
// after ';', a value a token or a quoted string (which may hold them as
// well). Parameter names are read in lower case; "rel" is a list of
// relation types apart by blanks, each read in lower case, and the link is
// found under each of them (under its target when it has none). A target
// written without brackets runs to the next ';'.
ValueMap parse_link_header(std::string_view header) {
  ValueMap links;
  const std::size_t n = header.size();
  std::size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  const auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  while (i < n) {
    while (i < n && (blank(header[i]) || header[i] == ',')) ++i;
    if (i >= n) break;
    std::string_view target;
    if (header[i] == '<') {
      const std::size_t close = header.find('>', i + 1);
      const std::size_t end = close == std::string_view::npos ? n : close;
      target = header.substr(i + 1, end - i - 1);
      i = close == std::string_view::npos ? n : close + 1;
    } else {
      const std::size_t end = std::min(header.find(';', i), n);
      target = header.substr(i, end - i);
      i = end;
    }
    ValueMap link;
    link.set(Value("url"), Value(strip(target, kLinkStrip)));
    std::vector<std::string> rels;
    // The parameters, up to the comma that ends the link.
    while (i < n && header[i] != ',') {
      if (header[i] != ';') {
        ++i;
        continue;
      }
      ++i;
      while (i < n && blank(header[i])) ++i;
      const std::size_t name_at = i;
      while (i < n && header[i] != '=' && header[i] != ';' && header[i] != ',' && !blank(header[i])) ++i;
      const std::string name = lower(header.substr(name_at, i - name_at));
      while (i < n && blank(header[i])) ++i;
      // A parameter without "=" carries nothing a caller reads.
      if (i >= n || header[i] != '=') continue;
      ++i;
      while (i < n && blank(header[i])) ++i;
      std::string value;
      if (i < n && header[i] == '"') {
        for (++i; i < n && header[i] != '"'; ++i) {
          if (header[i] == '\\' && i + 1 < n) ++i;
          value += header[i];
        }
        if (i < n) ++i;  // the closing quote
      } else {
        const std::size_t value_at = i;
        while (i < n && header[i] != ';' && header[i] != ',') ++i;
        value = std::string(strip(header.substr(value_at, i - value_at), kLinkStrip));
      }
      if (name.empty()) continue;
      if (name == "rel") {
        std::stringstream types(value);
        for (std::string type; types >> type;) rels.push_back(lower(type));
      }
      link.set(Value(name), Value(std::move(value)));
    }
    const auto shared = std::make_shared<ValueMap>(std::move(link));
    if (rels.empty()) {
      Value key = *shared->find("url");
      links.set(std::move(key), Value(shared));
    }
    for (std::string& rel : rels) links.set(Value(std::move(rel)), Value(shared));
  }
  return links;
}

std::string decode_body(std::string_view content, std::string_view content_type) {
  return charset::decode(content, charset::of_content_type(content_type));
}

HTTPResponse build_http_response(ReplyParts reply) {
  HTTPResponse out;
  const std::string content_type = reply.headers.get("content-type").value_or("");
  // A body of many megabytes is held once: when decoding would change
  // nothing, the text is the raw body's own buffer.
  out.content = std::move(reply.content);
  const bool text_is_content =
      reads_as_utf8(charset::of_content_type(content_type)) && utf8::is_strict(out.content.str());
  if (text_is_content) {
    out.text = out.content;
  } else {
    out.text = decode_body(out.content.str(), content_type);
  }
  out.json_obj = read_json_body(out.content.str(), out.text, text_is_content, content_type);
  if (auto link = reply.headers.get("link")) out.links = parse_link_header(*link);
  const ValueMap& args = reply.request_arguments;
  for (const char* key : {"data", "json", "content"}) {
    if (const Value* v = args.find(key); given(v)) {
      out.request_body = *v;
      break;
    }
  }
  if (const Value* v = args.find("headers"); given(v)) out.request_headers = *v;
  else out.request_headers = Value::map();
  if (const Value* v = args.find("params"); given(v)) out.request_params = *v;
  out.url = std::move(reply.url);
  out.status_code = reply.status_code;
  out.headers = std::move(reply.headers);
  out.request_url = std::move(reply.request_url);
  out.request_method = std::move(reply.request_method);
  out.response_time_ms = reply.response_time_ms;
  return out;
}

}  // namespace vx::adaptors::api
