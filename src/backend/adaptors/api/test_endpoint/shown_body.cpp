#include "backend/adaptors/api/test_endpoint/shown_body.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backend/adaptors/api/test_endpoint/interpretation.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"

namespace vx::adaptors::api::test_endpoint {
namespace {

// Containers at least this long have their end noted once found, so that
// the objects inside them, each looking over its own members, step over
// them at once instead of reading them again at every depth.
constexpr std::size_t kNotedContainer = 64 * 1024;
// One shown code point comes from at most this many bytes of a string's
// text: a surrogate pair written as two escapes ("\ud83d\ude00").
constexpr std::size_t kBytesPerShownCharacter = 12;
// A slot of an object holding more members than this is found by a table.
constexpr std::size_t kLinearSlots = 8;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether a decoded text is written between quotes as it is: it holds no
// byte the writer escapes (a control character, a quote, a backslash).
bool written_as_is(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\'; });
}

class HeadWriter {
 public:
  HeadWriter(std::string_view text, const AnswerMasker& masker, std::size_t characters)
      : text_(text), masker_(masker), target_(characters) {
    options_.indent = 2;
    options_.ensure_ascii = false;
    options_.decimal_as_number = true;
    // A compact text shows a few times longer indented.
    out_.reserve(std::min(3 * text.size(), characters) + 64);
  }

  JsonHead run() {
    (void)write_value(skip_blanks(0), 0);
    return {std::move(out_), !cut_ && !full()};
  }

 private:
  struct Slot {
    std::string key;
    std::size_t value_at = 0;
  };

  [[nodiscard]] bool full() const { return shown_ >= target_; }
  [[nodiscard]] std::size_t room() const { return full() ? 0 : target_ - shown_; }

  std::size_t skip_blanks(std::size_t at) const {
    while (at < text_.size() && blank(text_[at])) ++at;
    return at;
  }
  [[nodiscard]] char at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

  void put(std::string_view piece) {
    out_.append(piece);
    shown_ += utf8::count_code_points(piece.data(), piece.data() + piece.size());
  }
  void put_ascii(std::string_view piece) {
    out_.append(piece);
    shown_ += piece.size();
  }
  void newline(int level) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level) * 2, ' ');
    shown_ += 1 + static_cast<std::size_t>(level) * 2;
  }

  // Past the closing quote of the string at `from`.
  std::size_t string_end(std::size_t from) const {
    std::size_t i = from + 1;
    for (;;) {
      i = text_.find_first_of("\"\\", i);
      if (i == std::string_view::npos) return text_.size();
      if (text_[i] == '"') return i + 1;
      i += 2;
    }
  }

  // Past the last byte of the container at `from`; the ends of long
  // containers inside it are noted on the way.
  std::size_t container_end(std::size_t from) {
    if (auto known = ends_.find(from); known != ends_.end()) return known->second;
    std::vector<std::size_t> open;
    std::size_t i = from;
    while (i < text_.size()) {
      const char c = text_[i];
      if (c == '"') {
        i = string_end(i);
      } else if (c == '[' || c == '{') {
        if (auto known = ends_.find(i); known != ends_.end()) {
          i = known->second;
          if (open.empty()) return i;
          continue;
        }
        open.push_back(i++);
      } else if (c == ']' || c == '}') {
        const std::size_t begin = open.back();
        open.pop_back();
        ++i;
        if (i - begin >= kNotedContainer) ends_.emplace(begin, i);
        if (open.empty()) return i;
      } else {
        i = text_.find_first_of("\"[]{}", i);
        if (i == std::string_view::npos) return text_.size();
      }
    }
    return text_.size();
  }

  // Past the value at `from`.
  std::size_t value_end(std::size_t from) {
    const char c = at(from);
    if (c == '"') return string_end(from);
    if (c == '[' || c == '{') return container_end(from);
    std::size_t i = from;
    while (i < text_.size() && !blank(text_[i]) && text_[i] != ',' && text_[i] != ']' && text_[i] != '}') ++i;
    return i;
  }

  // Writes the value at `from`; returns where it ends in the text, which
  // means nothing once the head is full.
  std::size_t write_value(std::size_t from, int level) {
    if (full()) return from;
    switch (at(from)) {
      case '[': return write_array(from, level);
      case '{': return write_object(from, level);
      case '"': return write_string(from);
      default: return write_word(from);
    }
  }

  std::size_t write_array(std::size_t from, int level) {
    std::size_t i = skip_blanks(from + 1);
    if (at(i) == ']') {
      put_ascii("[]");
      return i + 1;
    }
    put_ascii("[");
    for (bool first = true;; first = false) {
      if (!first) put_ascii(",");
      newline(level + 1);
      i = skip_blanks(write_value(i, level + 1));
      if (full()) return i;
      if (at(i) != ',') break;
      i = skip_blanks(i + 1);
    }
    newline(level);
    put_ascii("]");
    return i + 1;
  }

  // The key of the string at `from` to `end`, decoded as the tree decodes it.
  std::string key_at(std::size_t from, std::size_t end) const {
    const std::string_view quoted = text_.substr(from, end - from);
    if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
    return json::parse(quoted).as_string();
  }

  // The members of the object at `from` as the tree holds them: each key
  // once, where it first stands, with where its last value lies. Keys first
  // met once the object's members so far would fill what is left to show
  // are not taken: none of them is shown.
  // `end` is set past the object's closing brace.
  std::vector<Slot> slots_of(std::size_t from, int level, std::size_t& end) {
    std::vector<Slot> slots;
    std::unordered_map<std::string, std::size_t> by_key;
    // The least a member shows: a line of its indentation, two quotes, the
    // separator, one character of value and a comma, and its key or, when
    // a secret in it is masked, at least the mask.
    const std::size_t least_line = 6 + 2 * static_cast<std::size_t>(level + 1);
    std::size_t least = 0;
    bool taking = true;
    std::size_t i = skip_blanks(from + 1);
    while (at(i) == '"') {
      const std::size_t key_end = string_end(i);
      std::string key = key_at(i, key_end);
      const std::size_t value_at = skip_blanks(skip_blanks(key_end) + 1);
      std::size_t* found = nullptr;
      if (by_key.empty()) {
        for (auto& slot : slots) {
          if (slot.key == key) {
            found = &slot.value_at;
            break;
          }
        }
      } else if (auto it = by_key.find(key); it != by_key.end()) {
        found = &slots[it->second].value_at;
      }
      if (found != nullptr) {
        *found = value_at;
      } else if (taking) {
        least += least_line + std::min<std::size_t>(utf8::count_code_points(key.data(), key.data() + key.size()),
                                                   ANSWER_MASK.size());
        if (least > room()) taking = false;
        slots.push_back({std::move(key), value_at});
        if (slots.size() == kLinearSlots + 1) {
          for (std::size_t s = 0; s < slots.size(); ++s) by_key.emplace(slots[s].key, s);
        } else if (!by_key.empty()) {
          by_key.emplace(slots.back().key, slots.size() - 1);
        }
      }
      i = skip_blanks(value_end(value_at));
      if (at(i) != ',') break;
      i = skip_blanks(i + 1);
    }
    end = i + 1;
    return slots;
  }

  std::size_t write_object(std::size_t from, int level) {
    if (const std::size_t i = skip_blanks(from + 1); at(i) == '}') {
      put_ascii("{}");
      return i + 1;
    }
    std::size_t end = from;
    const std::vector<Slot> slots = slots_of(from, level, end);
    // The keys shown so far, for a masked key that comes out as one of them.
    std::unordered_set<std::string> shown_keys;
    put_ascii("{");
    for (std::size_t s = 0; s < slots.size(); ++s) {
      if (s > 0) put_ascii(",");
      newline(level + 1);
      write_key(slots[s].key, shown_keys);
      put_ascii(": ");
      (void)write_value(slots[s].value_at, level + 1);
      if (full()) return end;
    }
    newline(level);
    put_ascii("}");
    return end;
  }

  void write_key(const std::string& key, std::unordered_set<std::string>& shown_keys) {
    if (masker_.empty()) return put_text(key);
    std::string shown = key;
    if (std::optional<Value> masked = masker_.masked_key(Value(key))) shown = masked->as_string();
    if (shown_keys.contains(shown)) {
      // As distinct_answer_key numbers it.
      for (int n = 2;; ++n) {
        std::string numbered = shown + " (" + std::to_string(n) + ")";
        if (!shown_keys.contains(numbered)) {
          shown = std::move(numbered);
          break;
        }
      }
    }
    put_text(shown);
    shown_keys.insert(std::move(shown));
  }

  // A decoded text written as a JSON string. Most need no escape and are
  // quoted here; a page has keys and texts by the hundred thousand.
  void put_text(const std::string& text) {
    if (!written_as_is(text)) return put(json::dump(Value(text), options_));
    put_ascii("\"");
    put(text);
    put_ascii("\"");
  }

  void write_scalar(std::string_view written) {
    const Value parsed = json::parse(written);
    put(json::dump(masker_.empty() ? parsed : masker_.mask(parsed), options_));
  }

  std::size_t write_string(std::size_t from) {
    const std::size_t end = string_end(from);
    const std::string_view written = text_.substr(from, end - from);
    const std::size_t enough = kBytesPerShownCharacter * room() + 16;
    if (written.size() > enough) {
      write_string_head(written, enough);
      return end;
    }
    // A string without escapes shows as it is written, unless it shows a
    // secret: the text holds no quote, backslash or control character that
    // writing would escape.
    if (written.find('\\') == std::string_view::npos) {
      if (masker_.empty()) {
        put(written);
        return end;
      }
      std::optional<std::string> masked = masker_.masked_text(written.substr(1, written.size() - 2));
      if (!masked) {
        put(written);
        return end;
      }
      put_text(*masked);
      return end;
    }
    write_scalar(written);
    return end;
  }

  // A string longer than what is left to show: its first `enough` bytes
  // (never an escape or a character in part) read as a string of their own.
  void write_string_head(std::string_view written, std::size_t enough) {
    std::size_t i = 1;
    while (i < enough) {
      if (written[i] != '\\') {
        ++i;
        continue;
      }
      std::size_t step = written[i + 1] == 'u' ? 6 : 2;
      // A surrogate pair is one character: both halves or neither.
      if (step == 6 && written.size() >= i + 12 && written[i + 6] == '\\' && written[i + 7] == 'u') {
        const char high = static_cast<char>(std::tolower(static_cast<unsigned char>(written[i + 2])));
        const char next = static_cast<char>(std::tolower(static_cast<unsigned char>(written[i + 3])));
        if (high == 'd' && next >= '8' && next <= 'b') step = 12;
      }
      i += step;
    }
    // Back to the start of a character (a continuation byte is 10xxxxxx).
    while (i > 1 && (static_cast<unsigned char>(written[i]) & 0xC0) == 0x80) --i;
    write_scalar(std::string(written.substr(0, i)) + "\"");
    cut_ = true;
  }

  std::size_t write_word(std::size_t from) {
    const std::size_t end = value_end(from);
    const std::string_view written = text_.substr(from, end - from);
    // Words and whole numbers of up to 18 digits show as written ("-0"
    // reads as the number 0), unless a secret could be such a number.
    const bool word = written == "true" || written == "false" || written == "null";
    bool whole_number = !word && !written.empty() && written.size() <= 18 && !written.starts_with("-0");
    for (std::size_t i = written.starts_with('-') ? 1 : 0; whole_number && i < written.size(); ++i) {
      whole_number = written[i] >= '0' && written[i] <= '9';
    }
    if (word || (whole_number && written != "-" && !masker_.could_mask_numbers())) {
      put_ascii(written);
      return end;
    }
    if (!masker_.could_mask_numbers() && write_float(written)) return end;
    write_scalar(written);
    return end;
  }

  // A number with a fraction or an exponent that a double holds, written
  // as the reader makes it a float and the writer writes it; false for
  // any other word, left to write_scalar.
  bool write_float(std::string_view written) {
    if (written.find_first_of(".eE") == std::string_view::npos) return false;
    double d = 0;
    const auto [end, ec] = std::from_chars(written.data(), written.data() + written.size(), d);
    if (ec != std::errc() || end != written.data() + written.size() || !std::isfinite(d)) return false;
    char digits[40];
    put_ascii(std::string_view(digits, py_float_repr_to(d, digits)));
    return true;
  }

  std::string_view text_;
  const AnswerMasker& masker_;
  std::size_t target_;
  json::WriteOptions options_;
  std::string out_;
  std::size_t shown_ = 0;  // code points in out_
  bool cut_ = false;       // a string was shown in part
  std::unordered_map<std::size_t, std::size_t> ends_;
};

}  // namespace

JsonHead json_head(std::string_view text, const AnswerMasker& masker, std::size_t characters) {
  return HeadWriter(text, masker, characters).run();
}

}  // namespace vx::adaptors::api::test_endpoint
