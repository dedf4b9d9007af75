/*
 * Finds text and bytes that cannot be written out as Unicode text, and words the messages about
 * them. The searches go depth first through lists and through both the keys and the items of
 * mappings, and return the first find. For bytes, bytes_text_failure() reports what cannot be
 * converted without loss, and bytes_as_text() converts. The conversion reports nothing itself, so
 * a caller that must not lose a value has to run the check first.
 */
#include "backend/data_model/surrogate_text.hpp"

#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/core/value_map.hpp"

namespace vx {

namespace {

// The longest stretch of the text a message shows, in code points.
constexpr std::size_t kShownCodePoints = 100;

// The pointer returned refers into `value` and is good only as long as that value lives unchanged.
const std::string* surrogate_text_in(const Value& value) {
  if (value.is_string()) return holds_surrogate(value.as_string()) ? &value.as_string() : nullptr;
  if (value.is_list()) {
    for (const Value& item : value.as_list().items) {
      if (const std::string* found = surrogate_text_in(item)) return found;
    }
  } else if (value.is_map()) {
    for (const auto& [key, item] : value.as_map()) {
      if (const std::string* found = surrogate_text_in(key)) return found;
      if (const std::string* found = surrogate_text_in(item)) return found;
    }
  }
  return nullptr;
}

// `text` as Python's backslashreplace shows it, cut to its first code
// points.
std::string shown_text(std::string_view text) {
  // Escaping comes before the cut, so the limit applies to what the reader sees: each character of
  // an escape counts. A text of exactly 100 code points is shown whole, without dots.
  std::string shown = utf8::backslash_replaced(text);
  if (utf8::count_code_points(shown.data(), shown.data() + shown.size()) > kShownCodePoints) {
    shown = std::string(utf8::first_code_points(shown, kShownCodePoints)) + "...";
  }
  return shown;
}

std::string surrogate_message(std::string_view subject, std::string_view text) {
  return "The value '" + shown_text(text) + "' of " + std::string(subject) +
         " is not valid Unicode text: it holds a lone surrogate.";
}

}  // namespace

bool holds_surrogate(std::string_view text) noexcept {
  // U+D800..U+DFFF are the three bytes ED A0..BF 80..BF; every other
  // character that starts with ED has a second byte below A0.
  for (std::size_t at = text.find('\xED'); at != std::string_view::npos && at + 1 < text.size();
       at = text.find('\xED', at + 1)) {
    // Where char is signed, a byte such as A0 would be negative and fail the range test, hence the
    // cast. U+D800 is ED A0 80 and matches; U+D7FF is ED 9F BF and does not.
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if (second >= 0xA0 && second <= 0xBF) return true;
  }
  return false;
}

std::optional<std::string> surrogate_failure(std::string_view field, const Value& value) {
  const std::string* text = surrogate_text_in(value);
  if (text == nullptr) return std::nullopt;
  return surrogate_message("field '" + std::string(field) + "'", *text);
}

// Tests nothing: the caller must already know that `text` holds a surrogate, as the message says
// so regardless.
std::string variable_surrogate_failure(std::string_view name, const std::string& text) {
  return surrogate_message("variable '" + std::string(name) + "'", text);
}

std::string surrogate_filter_failure(std::string_view field, std::string_view text) {
  return "The filter value '" + shown_text(text) + "' for field '" + std::string(field) +
         "' is not valid Unicode text: it holds a lone surrogate.";
}

// Gives the first bytes that are not strict UTF-8, as a pointer into `value`, or nullptr when
// there are none. Text is not examined here.
const Value* bytes_without_text(const Value& value) {
  if (value.is_bytes()) return utf8::is_strict(value.as_bytes().data) ? nullptr : &value;
  if (value.is_list()) {
    for (const Value& item : value.as_list().items) {
      if (const Value* found = bytes_without_text(item)) return found;
    }
  } else if (value.is_map()) {
    for (const auto& [key, item] : value.as_map()) {
      if (const Value* found = bytes_without_text(key)) return found;
      if (const Value* found = bytes_without_text(item)) return found;
    }
  }
  return nullptr;
}

namespace {

// True as soon as one bytes value at any depth is UTF-8, even if others are not. It lets callers
// skip rebuilding or searching a value in which nothing would be converted.
bool holds_text_bytes(const Value& value) {
  if (value.is_bytes()) return utf8::is_strict(value.as_bytes().data);
  if (value.is_list()) {
    for (const Value& item : value.as_list().items) {
      if (holds_text_bytes(item)) return true;
    }
  } else if (value.is_map()) {
    for (const auto& [key, item] : value.as_map()) {
      if (holds_text_bytes(key) || holds_text_bytes(item)) return true;
    }
  }
  return false;
}

// Builds a converted copy. Bytes that are not UTF-8 stay bytes, and a list keeps its kind.
Value with_bytes_as_text(const Value& value) {
  if (value.is_bytes()) {
    return utf8::is_strict(value.as_bytes().data) ? Value(value.as_bytes().data) : value;
  }
  if (value.is_list()) {
    const ValueList& list = value.as_list();
    std::vector<Value> items;
    items.reserve(list.items.size());
    for (const Value& item : list.items) items.push_back(with_bytes_as_text(item));
    return Value::list(std::move(items), list.kind);
  }
  if (value.is_map()) {
    Value out = Value::map();
    // Keys are converted as well, so b'a' and 'a' in one mapping would meet under a single key
    // here; merged_keys_in() looks for exactly that beforehand.
    for (const auto& [key, item] : value.as_map()) out.as_map().set(with_bytes_as_text(key), with_bytes_as_text(item));
    return out;
  }
  return value;
}

}  // namespace

// Bytes standing alone are returned as bytes; only those inside a list or mapping become text.
Value bytes_as_text(const Value& value) {
  if (!(value.is_list() || value.is_map()) || !holds_text_bytes(value)) return value;
  return with_bytes_as_text(value);
}

namespace {

// A key holding bytes that are UTF-8 in a mapping that also has the key
// those bytes' text makes (b'a' beside 'a'), at any depth, and that text:
// written as text the two would be one key, one of their values lost.
struct MergedKeys {
  // Null means that no such pair was found. Otherwise it points into the value searched, while the
  // text key is owned here, having been made for the lookup.
  const Value* bytes_key = nullptr;
  Value text_key;
};

MergedKeys merged_keys_in(const Value& value) {
  if (value.is_list()) {
    for (const Value& item : value.as_list().items) {
      if (MergedKeys found = merged_keys_in(item); found.bytes_key != nullptr) return found;
    }
  } else if (value.is_map()) {
    const ValueMap& map = value.as_map();
    for (const auto& [key, item] : map) {
      // A key can itself be a list with bytes inside, so the whole key is converted before the
      // lookup. In {b'a': 1, 'a': 2} the key b'a' becomes 'a', which the mapping has, and the pair
      // is returned.
      if (holds_text_bytes(key)) {
        if (Value as_text = with_bytes_as_text(key); map.contains(as_text)) return {&key, std::move(as_text)};
      }
      if (MergedKeys found = merged_keys_in(key); found.bytes_key != nullptr) return found;
      if (MergedKeys found = merged_keys_in(item); found.bytes_key != nullptr) return found;
    }
  }
  return {};
}

}  // namespace

// Bytes that are not UTF-8 are reported first. The search for merging keys converts keys as it
// goes, so it runs only once some bytes are known to be convertible. Bytes outside a list or
// mapping give no failure.
std::optional<std::string> bytes_text_failure(std::string_view field, const Value& value) {
  if (!(value.is_list() || value.is_map())) return std::nullopt;
  if (const Value* found = bytes_without_text(value)) {
    return bytes_text_message("field '" + std::string(field) + "'", py_str(value), py_repr(*found));
  }
  if (!holds_text_bytes(value)) return std::nullopt;
  if (const MergedKeys merged = merged_keys_in(value); merged.bytes_key != nullptr) {
    return "The value '" + shown_text(py_str(value)) + "' of field '" + std::string(field) + "' holds the key " +
           shown_text(py_repr(*merged.bytes_key)) + " beside the key " + shown_text(py_repr(merged.text_key)) +
           ": written as the text its bytes are, they would be one key, and a value lost.";
  }
  return std::nullopt;
}

std::string bytes_text_message(std::string_view subject, std::string_view shown, std::string_view found) {
  // Here `found` is cut by bytes, not code points; the repr passed by bytes_text_failure() is
  // ASCII as Python writes it, so no character is split.
  return "The value '" + shown_text(shown) + "' of " + std::string(subject) +
         " holds bytes that are not UTF-8 text (" + std::string(found.substr(0, 100)) +
         "): no text or JSON form holds them.";
}

// The `iterator` flag picks both the noun and the advice, so the two always agree; false means a
// function.
std::string valueless_message(std::string_view subject, bool iterator, std::string_view type) {
  return "The value of " + std::string(subject) + " is or holds " + (iterator ? "an iterator (" : "a function (") +
         std::string(type) + "), which holds no value a field can take; " +
         (iterator ? "make it a list, as list(...) does." : "call it for its value.");
}

std::string surrogate_native_query_failure(std::string_view text) {
  return "The native query '" + shown_text(text) + "' is not valid Unicode text: it holds a lone surrogate.";
}

}  // namespace vx
