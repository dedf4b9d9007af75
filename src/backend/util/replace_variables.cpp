// `<name>` placeholder substitution (declared in backend/util/utils.hpp).
#include <cstdio>
#include <string>

#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"
#include "backend/util/utils.hpp"

namespace vx {
namespace {

// Ordered name -> value; a later binding of a name replaces the value and
// keeps the first position.
using WorkingMap = std::vector<std::pair<std::string, Value>>;

void bind(WorkingMap& map, const std::string& name, Value value) {
  for (auto& entry : map) {
    if (entry.first == name) {
      entry.second = std::move(value);
      return;
    }
  }
  map.emplace_back(name, std::move(value));
}

void add_builtins(WorkingMap& map) {
  bind(map, "TRUE", Value(true));
  bind(map, "FALSE", Value(false));
  bind(map, "NONE", Value());
}

WorkingMap working_map(const std::vector<VariableBinding>& variables) {
  WorkingMap map;
  for (const auto& v : variables) bind(map, v.name, v.value);
  add_builtins(map);
  return map;
}

WorkingMap working_map(const ValueMap& variables) {
  WorkingMap map;
  for (const auto& [key, value] : variables) bind(map, key.is_string() ? key.as_string() : py_str(key), value);
  add_builtins(map);
  return map;
}

// Where strict UTF-8 decoding fails (as bytes.decode("utf-8") does), or
// npos. Surrogate code points and overlong forms are refused.
std::size_t utf8_error_at(std::string_view s, const char*& reason) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    int len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      reason = "invalid start byte";
      return i;
    }
    for (int k = 1; k < len; ++k) {
      if (i + static_cast<std::size_t>(k) >= s.size()) {
        reason = "unexpected end of data";
        return i;
      }
      const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
        reason = "invalid continuation byte";
        return i;
      }
    }
    i += static_cast<std::size_t>(len);
  }
  return std::string_view::npos;
}

bool is_utf8(std::string_view s) {
  const char* reason = nullptr;
  return utf8_error_at(s, reason) == std::string_view::npos;
}

// bytes.decode("utf-8"): the bytes themselves, once checked.
const std::string& decode_utf8(const Bytes& b) {
  const char* reason = nullptr;
  const std::size_t at = utf8_error_at(b.data, reason);
  if (at == std::string_view::npos) return b.data;
  char buf[128];
  std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                static_cast<unsigned>(static_cast<unsigned char>(b.data[at])), at, reason);
  throw ValueError(buf);
}

// The JSON string body of a text, as json.dumps writes it (ensure_ascii).
std::string json_string_body(const std::string& text) {
  const std::string quoted = json::dump(Value(text));
  return quoted.substr(1, quoted.size() - 2);
}

void replace_all(std::string& text, const std::string& needle, const std::string& with) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
    out.append(text, from, at - from);
    out += with;
    from = at + needle.size();
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

Value substitute(const Value& s, const WorkingMap& variables, bool encode_json_strings) {
  bool want_bytes = false;
  std::string text;
  if (s.is_bytes()) {
    if (!is_utf8(s.as_bytes().data)) return s;
    text = s.as_bytes().data;
    want_bytes = true;
  } else if (s.is_string()) {
    text = s.as_string();
  } else {
    return s;
  }

  for (const auto& [name, original] : variables) {
    const std::string placeholder = "<" + name + ">";
    if (text.find(placeholder) == std::string::npos) continue;
    Value value = original;
    if (encode_json_strings && value.is_string()) value = Value(json_string_body(value.as_string()));
    if (text == placeholder) return value;
    std::string inserted;
    if (value.is_none()) {
      inserted = "";
    } else if (value.is_bytes()) {
      inserted = decode_utf8(value.as_bytes());
      want_bytes = true;
    } else if (value.is_string()) {
      inserted = value.as_string();
    } else {
      inserted = py_str(value);
    }
    replace_all(text, placeholder, inserted);
  }
  if (want_bytes) return Value(Bytes{std::move(text)});
  return Value(std::move(text));
}

Value substitute_nested(const Value& obj, const WorkingMap& variables) {
  if (obj.is_string() || obj.is_bytes()) return substitute(obj, variables, false);
  if (obj.is_list()) {
    const ValueList& list = obj.as_list();
    std::vector<Value> items;
    items.reserve(list.items.size());
    const bool is_set = list.kind == SeqKind::Set || list.kind == SeqKind::FrozenSet;
    for (const auto& item : list.items) {
      Value result = substitute_nested(item, variables);
      if (is_set) {
        bool present = false;
        for (const auto& kept : items) present = present || kept == result;
        if (present) continue;
      }
      items.push_back(std::move(result));
    }
    return Value::list(std::move(items), list.kind);
  }
  if (obj.is_map()) {
    Value out = Value::map();
    for (const auto& [key, value] : obj.as_map()) out.as_map().set(key, substitute_nested(value, variables));
    return out;
  }
  return obj;
}

}  // namespace

Value replace_variables(const Value& s, const std::vector<VariableBinding>& variables, bool encode_json_strings) {
  return substitute(s, working_map(variables), encode_json_strings);
}

Value replace_variables(const Value& s, const ValueMap& variables, bool encode_json_strings) {
  return substitute(s, working_map(variables), encode_json_strings);
}

Value replace_variables(const Value& s, bool encode_json_strings) {
  return substitute(s, working_map(std::vector<VariableBinding>{}), encode_json_strings);
}

Value replace_nested_variables(const Value& obj, const std::vector<VariableBinding>& variables) {
  return substitute_nested(obj, working_map(variables));
}

Value replace_nested_variables(const Value& obj, const ValueMap& variables) {
  return substitute_nested(obj, working_map(variables));
}

}  // namespace vx
