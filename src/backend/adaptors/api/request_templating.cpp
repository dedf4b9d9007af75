/*
 * Replaces <name> placeholders in a request's texts, bytes, lists and maps with the values of
 * variables. fill_placeholders turns the variables into a table by name, fill walks the nested
 * value, and fill_text handles each text in a single pass. Values meant for a URL are
 * percent-encoded according to where they come from, and that origin is carried by a prefix on the
 * variable's id. A variable can also hold a ready-made URL form, kept in its data type by
 * with_url_text, which takes precedence in URLs.
 */
#include "backend/adaptors/api/request_templating.hpp"

#include <exception>
#include <memory>
#include <unordered_map>
#include <utility>

#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"
#include "backend/core/utf8.hpp"

namespace vx::adaptors::api {

namespace {

// These prefixes are the only mark of a variable's origin; a variable given another id loses it,
// and its values are then encoded differently in URLs.
constexpr std::string_view kRecordVariablePrefix = "record-";
constexpr std::string_view kConnectionVariablePrefix = "connection-";

struct Binding {
  Value value;
  bool from_record = false;
  bool from_connection = false;
  // What a URL takes instead of the value's text; null: the text itself.
  const std::string* url_text = nullptr;
};

// The data type of a text variable that also knows how a URL writes its
// text: the plain text type in every other respect.
class UrlTextType final : public projects::VariableType {
 public:
  UrlTextType(projects::VariableTypePtr text_type, std::string text, std::string url)
      : text_type_(std::move(text_type)), text(std::move(text)), url(std::move(url)) {}
  [[nodiscard]] std::string_view name() const override { return text_type_->name(); }
  [[nodiscard]] bool validate(const Value& value) const override { return text_type_->validate(value); }
  [[nodiscard]] Value str_decode(const Value& value) const override { return text_type_->str_decode(value); }
  [[nodiscard]] std::string str_encode(const Value& value) const override { return text_type_->str_encode(value); }
  [[nodiscard]] Value to_json(const Value& value) const override { return text_type_->to_json(value); }
  [[nodiscard]] bool is_parse_failure(const std::exception& e) const override { return text_type_->is_parse_failure(e); }

 private:
  projects::VariableTypePtr text_type_;

 public:
  // `url` stands for the value while the value is still `text`.
  const std::string text;
  const std::string url;
};

// Returns the ready-made URL form, or null when there is none or the variable's value has changed
// since it was attached. The pointer leads into the variable's data type, so the variable must
// outlive it.
const std::string* url_text_of(const projects::Variable& v) {
  const auto* type = dynamic_cast<const UrlTextType*>(v.data_type.get());
  if (type == nullptr || !v.value.is_string() || v.value.as_string() != type->text) return nullptr;
  return &type->url;
}

using Bindings = std::unordered_map<std::string, Binding>;

Bindings bindings_of(const std::vector<projects::VariablePtr>& variables) {
  Bindings out;
  for (const auto& v : variables) {
    // Null entries are skipped, and of two variables with the same name the later one wins.
    if (v) out[v->name] = Binding{v->value, is_record_variable(*v), is_connection_variable(*v), url_text_of(*v)};
  }
  // The built-ins are known whatever the variables are called.
  out["TRUE"] = Binding{Value(true)};
  out["FALSE"] = Binding{Value(false)};
  out["NONE"] = Binding{Value()};
  return out;
}

// None inserts nothing, and bytes go in unchanged; other kinds get their Python str() form.
std::string inserted_text(const Value& value) {
  if (value.is_none()) return "";
  if (value.is_string()) return value.as_string();
  if (value.is_bytes()) return value.as_bytes().data;
  return py_str(value);
}

// One pass from left to right: what a placeholder inserts is not scanned.
Value fill_text(const std::string& text, bool as_bytes, const Bindings& bindings, PlaceholderUse use) {
  // A text that is exactly one placeholder gives the variable's value in its own kind, so "<id>"
  // with the integer 7 stays an integer, while "id <id>" becomes text. Requiring the first ">" to
  // be the last character rules out "<a>-<b>".
  if (text.size() > 2 && text.front() == '<' && text.back() == '>' && text.find('>') == text.size() - 1) {
    if (const auto it = bindings.find(text.substr(1, text.size() - 2)); it != bindings.end()) {
      if (use == PlaceholderUse::url && it->second.url_text != nullptr) return Value(*it->second.url_text);
      // For a URL, a record's value becomes encoded text whatever its kind.
      if (use == PlaceholderUse::url && it->second.from_record) return Value(encode_url_value(inserted_text(it->second.value)));
      return it->second.value;
    }
  }
  std::string out;
  out.reserve(text.size());
  bool inserted_bytes = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('<', at);
    if (open == std::string::npos) break;
    const std::size_t close = text.find('>', open + 1);
    if (close == std::string::npos) break;
    const auto it = bindings.find(text.substr(open + 1, close - open - 1));
    if (it == bindings.end()) {
      // Not a known name: the "<" stays, and scanning goes on after it so
      // "<<id>" still fills its inner placeholder.
      out.append(text, at, open + 1 - at);
      at = open + 1;
      continue;
    }
    out.append(text, at, open - at);
    std::string piece = inserted_text(it->second.value);
    // One inserted bytes value is enough to make the whole result bytes.
    if (it->second.value.is_bytes()) inserted_bytes = true;
    // A connection's value in the query is one value: the query is read as
    // form text afterwards, where its "+" would become a space and its "&"
    // or "=" would part it. Before the query (a root, a tenant's path) it
    // goes as written.
    const bool encoded = it->second.from_record || (it->second.from_connection && out.find('?') != std::string::npos);
    if (use == PlaceholderUse::url && it->second.url_text != nullptr) {
      out += *it->second.url_text;
    } else {
      out += use == PlaceholderUse::url && encoded ? encode_url_value(piece) : piece;
    }
    at = close + 1;
  }
  out.append(text, at, std::string::npos);
  if (as_bytes || inserted_bytes) return Value(Bytes{std::move(out)});
  return Value(std::move(out));
}

// Rebuilds lists and maps with their contents filled, at any depth, and keeps the list's kind. Map
// keys are copied without filling, and numbers, None and the like are returned unchanged.
Value fill(const Value& source, const Bindings& bindings, PlaceholderUse use) {
  if (source.is_string()) return fill_text(source.as_string(), false, bindings, use);
  if (source.is_bytes()) {
    // Bytes that are not valid UTF-8 are treated as binary data and are not searched for
    // placeholders.
    if (utf8::strict_decode_error(source.as_bytes().data)) return source;
    return fill_text(source.as_bytes().data, true, bindings, use);
  }
  if (source.is_list()) {
    const ValueList& list = source.as_list();
    std::vector<Value> items;
    items.reserve(list.items.size());
    for (const auto& item : list.items) items.push_back(fill(item, bindings, use));
    return Value::list(std::move(items), list.kind);
  }
  if (source.is_map()) {
    Value out = Value::map();
    for (const auto& [key, value] : source.as_map()) out.as_map().set(key, fill(value, bindings, use));
    return out;
  }
  return source;
}

}  // namespace

Value fill_placeholders(const Value& source, const std::vector<projects::VariablePtr>& variables, PlaceholderUse use) {
  // Saves building the table of variables for a value that cannot hold a placeholder.
  if (!source.is_string() && !source.is_bytes() && !source.is_list() && !source.is_map()) return source;
  return fill(source, bindings_of(variables), use);
}

projects::VariablePtr make_record_variable(std::string name, Value value, std::string_view data_type) {
  projects::VariableInit init;
  init.id = std::string(kRecordVariablePrefix) + projects::new_variable_id();
  init.name = std::move(name);
  init.data_type = projects::variable_type(data_type);
  init.value = std::move(value);
  return projects::Variable::make(std::move(init));
}

bool is_record_variable(const projects::Variable& variable) noexcept {
  return variable.id.starts_with(kRecordVariablePrefix);
}

projects::VariablePtr make_connection_variable(std::string name, Value value) {
  projects::VariableInit init;
  init.id = std::string(kConnectionVariablePrefix) + projects::new_variable_id();
  init.name = std::move(name);
  init.data_type = projects::variable_type("string");
  init.value = std::move(value);
  return projects::Variable::make(std::move(init));
}

// Gives the variable a new id unless it already has the connection prefix, so a repeated call
// changes nothing. A record variable marked this way stops counting as one.
void mark_connection_variable(projects::Variable& variable) {
  if (!is_connection_variable(variable)) {
    variable.id = std::string(kConnectionVariablePrefix) + projects::new_variable_id();
  }
}

bool is_connection_variable(const projects::Variable& variable) noexcept {
  return variable.id.starts_with(kConnectionVariablePrefix);
}

// Attaches the URL form by replacing the variable's data type in place, so everyone holding the
// same variable sees it. Without a variable, a data type, a URL form or a text value, nothing is
// changed.
projects::VariablePtr with_url_text(projects::VariablePtr variable, std::optional<std::string> url_text) {
  if (variable && variable->data_type && url_text && variable->value.is_string()) {
    variable->data_type =
        std::make_shared<const UrlTextType>(variable->data_type, variable->value.as_string(), std::move(*url_text));
  }
  return variable;
}

// Percent-encodes byte by byte: a space becomes %20, and "é" in UTF-8 becomes %C3%A9. "%" is
// encoded too, so text that is already encoded is encoded again: "%20" becomes "%2520".
std::string encode_url_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    // These characters would split a path or query, or be read as an escape or a space, if they
    // appeared unencoded inside a value.
    const bool structural = ch == '/' || ch == '?' || ch == '#' || ch == '&' || ch == '%' || ch == '+' || ch == '=';
    if (b <= 0x20 || b >= 0x7F || structural) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace vx::adaptors::api
