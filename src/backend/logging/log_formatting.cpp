#include "backend/logging/log_formatting.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/core/value_map.hpp"
#include "backend/logging/secret_masking.hpp"

namespace vx {

const std::vector<std::string> SHOW_FULL_KEYS = {"sysparm_fields", "sysparm_query", "fields", "query", "q"};

namespace {

// Response bodies of token endpoints and connection tests carry credentials;
// the log must never hold them, whatever a key's exact spelling: the one
// credential-key rule of secret_masking decides.
constexpr std::string_view kMasked = "<masked>";

// Deeper than any decoded JSON can be; guards against self-containing
// structures handed over directly.
constexpr int kMaxDepth = 1000;

struct Limits {
  std::size_t max_string_length;
  std::size_t max_list_items;
  const std::vector<std::string>& show_full_keys;
};

// Length in characters (code points), as users and Python count it.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    (void)utf8::decode(p, end);
    ++n;
  }
  return n;
}

bool is_secret_key(const Value& key) { return key.is_string() && is_credential_key(key.as_string()); }

bool is_full_key(const Value& key, const std::vector<std::string>& show_full_keys) {
  return key.is_string() &&
         std::find(show_full_keys.begin(), show_full_keys.end(), key.as_string()) != show_full_keys.end();
}

void check_depth(int depth) {
  if (depth > kMaxDepth) {
    throw RecursionError("maximum recursion depth exceeded while formatting a body for the log");
  }
}

// A value the JSON writer can write: values without a JSON form become their
// Python text form, at any depth (json.dumps with default=str).
Value writable(const Value& value, int depth) {
  check_depth(depth);
  switch (value.kind()) {
    case ValueKind::None:
    case ValueKind::Bool:
    case ValueKind::Int:
    case ValueKind::BigInt:
    case ValueKind::Float:
    case ValueKind::String:
      return value;
    case ValueKind::List: {
      const ValueList& list = value.as_list();
      if (list.kind == SeqKind::Set || list.kind == SeqKind::FrozenSet) {
        return Value(py_str(value));
      }
      std::vector<Value> items;
      items.reserve(list.items.size());
      for (const Value& item : list.items) {
        items.push_back(writable(item, depth + 1));
      }
      return Value::list(std::move(items));
    }
    case ValueKind::Map: {
      Value out = Value::map();
      for (const auto& [key, item] : value.as_map()) {
        out.as_map().set(key, writable(item, depth + 1));
      }
      return out;
    }
    default:
      return Value(py_str(value));
  }
}

// The collapsed copy of a decoded value. Only strings, maps and lists are
// collapsed; every other value (a tuple included) is written as it is.
Value collapse_bulky_values(const Value& value, const Limits& limits, int depth) {
  check_depth(depth);
  if (value.is_string()) {
    const std::size_t length = char_count(value.as_string());
    if (length > limits.max_string_length) {
      return Value("<string: " + std::to_string(length) + " chars>");
    }
    return value;
  }
  if (value.is_map()) {
    Value out = Value::map();
    ValueMap& map = out.as_map();
    for (const auto& [key, item] : value.as_map()) {
      if (is_secret_key(key) && !item.is_none()) {
        map.set(key, Value(kMasked));
      } else if (item.is_string() && is_full_key(key, limits.show_full_keys)) {
        map.set(key, item);
      } else {
        map.set(key, collapse_bulky_values(item, limits, depth + 1));
      }
    }
    return out;
  }
  if (value.is_list() && value.as_list().kind == SeqKind::List) {
    const std::vector<Value>& items = value.as_list().items;
    const std::size_t kept = std::min(items.size(), limits.max_list_items);
    std::vector<Value> out;
    out.reserve(kept + 1);
    for (std::size_t i = 0; i < kept; ++i) {
      out.push_back(collapse_bulky_values(items[i], limits, depth + 1));
    }
    if (items.size() > kept) {
      out.emplace_back("<... " + std::to_string(items.size() - kept) + " more items>");
    }
    return Value::list(std::move(out));
  }
  return writable(value, depth);
}

std::string truncate_with_marker(const std::string& text, std::size_t max_length) {
  return cut_for_log(text, max_length, char_count(text));
}

std::string collapsed_json(const Value& decoded, const Limits& limits) {
  // One line, ", " and ": ", non-ASCII escaped: json.dumps' defaults.
  return json::dump(collapse_bulky_values(decoded, limits, 0));
}

}  // namespace

std::string format_body_for_log(const Value& body, std::size_t max_string_length, std::size_t max_list_items,
                                std::size_t max_total_length,
                                const std::optional<std::vector<std::string>>& show_full_keys) {
  const Limits limits{max_string_length, max_list_items, show_full_keys ? *show_full_keys : SHOW_FULL_KEYS};
  if (body.is_map() || (body.is_list() && body.as_list().kind == SeqKind::List)) {
    return truncate_with_marker(collapsed_json(body, limits), max_total_length);
  }
  if (body.is_string() && body.as_string().size() > MAX_DECODED_LOG_BODY_BYTES) {
    return cut_for_log(body.as_string(), max_total_length, char_count(body.as_string()));
  }
  if (body.is_string()) {
    Value decoded;
    try {
      decoded = json::parse(body.as_string());
    } catch (const json::JSONDecodeError&) {
      // Not JSON (XML, HTML, plain text): logged as it came, only capped.
      return truncate_with_marker(body.as_string(), max_total_length);
    }
    return truncate_with_marker(collapsed_json(decoded, limits), max_total_length);
  }
  return truncate_with_marker(py_str(body), max_total_length);
}

std::string format_text_body_for_log(std::string_view body) {
  if (body.size() > MAX_DECODED_LOG_BODY_BYTES) return cut_for_log(body, 10000, char_count(body));
  return format_body_for_log(Value(std::string(body)));
}

std::string cut_for_log(std::string_view text, std::size_t max_length, std::size_t total_chars) {
  const std::string_view head = utf8::first_code_points(text, max_length);
  if (head.size() == text.size() && total_chars <= max_length) return std::string(text);
  return std::string(head) + "... <truncated, " + std::to_string(total_chars) + " chars total>";
}

}  // namespace vx
