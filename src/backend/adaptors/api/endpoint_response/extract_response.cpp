#include "backend/adaptors/api/endpoint_response/extract_response.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/adaptors/api/endpoint_response/record_builder.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/url_reference.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/json_number_texts.hpp"
#include "backend/core/jsonpath.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/attachment.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table.hpp"
#include "backend/projects/steps/failure_trace.hpp"
#include "backend/projects/variables.hpp"

namespace vx::adaptors::api {
namespace {

// A value "not given": none, or falsy (an empty map, list or text, zero,
// false).
bool empty_value(const Value& v) { return v.is_none() || !v.truthy(); }

ValueMap data_as_map(const Record& record) {
  ValueMap out;
  record.data().for_each([&](std::string_view name, const Value& value) { out.set(Value(name), value); });
  return out;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ascii_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!ascii_alnum(c) && c != '_') return false;
  }
  // Words a JSONPath reads as something other than a member's name.
  return name != "where" && name != "wherenot" && !name.starts_with("true") && !name.starts_with("false");
}

// A record list path that names an array by plain keys: "$" or "$[*]"
// (the body), a key of ASCII letters and digits ("items", taken from the
// object as it is), or a JSONPath of member names from the root, with or
// without "$.", ending in "[*]" or not ("$.items", "data.items",
// "$.data.items[*]"). Other paths are looked up in the tree.
struct KeyPath {
  std::vector<std::string> keys;  // from the top-level object; empty: the body
  bool plain_key = false;         // one key, its value as it is (never wrapped)
  bool each = false;              // "[*]": the array's elements, one match each
};

std::optional<KeyPath> key_path_of(std::string_view path) {
  KeyPath out;
  if (path == "$") return out;
  if (path.ends_with("[*]")) {
    out.each = true;
    path.remove_suffix(3);
    if (path == "$") return out;
  }
  if (!out.each && !path.empty() && !path.starts_with("$")) {
    bool alnum = true;
    for (char c : path) alnum = alnum && ascii_alnum(c);
    if (alnum) {
      out.plain_key = true;
      out.keys.emplace_back(path);
      return out;
    }
  }
  if (path.starts_with("$.")) path.remove_prefix(2);
  if (path.empty()) return std::nullopt;
  for (;;) {
    const auto dot = path.find('.');
    const std::string_view name = path.substr(0, dot);
    if (!ascii_name(name)) return std::nullopt;
    out.keys.emplace_back(name);
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return out;
}

// Where an array lies in a body's text: its first byte, its items, and the
// first byte of its first item.
struct ArrayAt {
  std::size_t begin = 0;
  std::size_t count = 0;
  char first_kind = '\0';
};

// The array at `at` of `text`, counted; none when the value there is not one.
std::optional<ArrayAt> array_at(std::string_view text, std::size_t at) {
  json::Cursor cursor(text, at);
  if (cursor.peek() != '[') return std::nullopt;
  ArrayAt out;
  out.begin = at;
  if (!cursor.enter('[')) return std::nullopt;
  for (; cursor.next_element(); ++out.count) {
    if (out.count == 0) out.first_kind = cursor.peek();
    cursor.skip_value();
  }
  return out;
}

// Where the value of the member `key` of the object at `at` begins: the
// last of that name, as a dictionary keeps it; none when it has none.
std::optional<std::size_t> member_at(std::string_view text, std::size_t at, const std::string& key) {
  json::Cursor cursor(text, at);
  if (!cursor.enter('{')) return std::nullopt;
  std::optional<std::size_t> found;
  std::string_view name;
  while (cursor.next_member(name)) {
    if (name == key) {
      (void)cursor.peek();
      found = cursor.offset();
    }
    cursor.skip_value();
  }
  return found;
}

// A record list path that the body's text can answer by a walk over it,
// without its tree: "$" and then names (".name", "['name']", "[\"name\"]",
// several "['a','b']", escapes "['my\'data']"), every member (".*"), items
// ("[*]", a slice "[a:b:c]", an index "[n]" or several "[0,1,2]"),
// a descent ("..name", "..*") and a filter ("[?...]") that reads only the
// item it tests. Each step means what the JSONPath dialect means by it.
struct WalkStep {
  enum class Kind { Name, Names, AnyMember, Slice, Index, DescendName, DescendAny, Filter };
  Kind kind = Kind::Name;
  std::string name;
  std::vector<std::string> names;  // Names: "['a','b']", each in the order written
  std::optional<std::int64_t> start, stop, step;
  std::vector<std::int64_t> indices;  // Index: "[1]" or "[0,1,2]", each in the order written
  jsonpath::JsonPathPtr filter;  // "$[?...]", tried on a list of the one item
};

std::optional<std::int64_t> walk_int(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (std::size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  }
  // Leading zeros say nothing ("-0001" is -1); a bound beyond any list
  // reads as the farthest one a list could have.
  std::size_t first = i;
  while (first + 1 < text.size() && text[first] == '0') ++first;
  constexpr std::int64_t kFar = 1'000'000'000'000'000'000;
  if (text.size() - first > 18) return i == 1 ? -kFar : kFar;
  const std::int64_t magnitude = std::stoll(std::string(text.substr(first)));
  return i == 1 ? -magnitude : magnitude;
}

// Where the bracket that opens `text` closes (quoted texts passed over);
// npos when it does not.
std::size_t closing_bracket(std::string_view text) {
  int depth = 0;
  char quote = '\0';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != '\0') {
      if (c == '\\') ++i;
      else if (c == quote) quote = '\0';
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '[' || c == '(') {
      ++depth;
    } else if (c == ']' || c == ')') {
      if (--depth == 0) return c == ']' ? i : std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The names of a bracket that holds quoted names only, by commas ("'a'",
// "'a', \"b\"", "'my\'data'"), as the dialect reads them: a backslash takes
// the next character (a whole UTF-8 sequence) as it is, blanks between
// the names are passed over. None for anything else, and for an empty
// name, which the tree answers.
std::optional<std::vector<std::string>> quoted_names(std::string_view inside) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = inside.size();
  auto blanks = [&] {
    while (i < n && (inside[i] == ' ' || inside[i] == '\t' || inside[i] == '\n')) ++i;
  };
  for (;;) {
    blanks();
    if (i == n || (inside[i] != '\'' && inside[i] != '"')) return std::nullopt;
    const char quote = inside[i++];
    std::string name;
    bool closed = false;
    while (i < n) {
      if (inside[i] == '\\' && i + 1 < n) {
        std::size_t length = 1;
        const auto lead = static_cast<unsigned char>(inside[i + 1]);
        if (lead >= 0xF0) length = 4;
        else if (lead >= 0xE0) length = 3;
        else if (lead >= 0xC0) length = 2;
        if (i + 1 + length > n) return std::nullopt;
        name.append(inside.substr(i + 1, length));
        i += 1 + length;
        continue;
      }
      if (inside[i] == quote) {
        closed = true;
        ++i;
        break;
      }
      name += inside[i++];
    }
    if (!closed || name.empty()) return std::nullopt;
    out.push_back(std::move(name));
    blanks();
    if (i == n) return out;
    if (inside[i++] != ',') return std::nullopt;
  }
}

// The indexes of a bracket of whole numbers by commas ("1", "0, 1, 2");
// none for anything else.
std::optional<std::vector<std::int64_t>> listed_indices(std::string_view inside) {
  std::vector<std::int64_t> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = inside.find(',', from);
    const auto n = walk_int(trimmed(inside.substr(from, comma == std::string_view::npos ? comma : comma - from)));
    if (!n) return std::nullopt;
    out.push_back(*n);
    if (comma == std::string_view::npos) return out;
    from = comma + 1;
  }
}

// Whether `text` holds `word` as a word of its own (not inside a longer name).
bool names_word(std::string_view text, std::string_view word) {
  auto name_char = [](char c) { return ascii_alnum(c) || c == '_'; };
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || !name_char(text[at - 1])) && (end == text.size() || !name_char(text[end]))) return true;
  }
  return false;
}

// The steps of `path`; none when the walk cannot answer it (then the tree does).
std::optional<std::vector<WalkStep>> walk_steps(std::string_view path) {
  if (!path.starts_with("$")) return std::nullopt;
  std::vector<WalkStep> out;
  std::size_t i = 1;
  auto name_at = [&](std::size_t from) {
    std::size_t end = from;
    while (end < path.size() && (ascii_alnum(path[end]) || path[end] == '_')) ++end;
    return path.substr(from, end - from);
  };
  while (i < path.size()) {
    WalkStep s;
    if (path.compare(i, 2, "..") == 0) {
      i += 2;
      if (i < path.size() && path[i] == '*') {
        s.kind = WalkStep::Kind::DescendAny;
        ++i;
      } else {
        const std::string_view name = name_at(i);
        if (!ascii_name(name)) return std::nullopt;
        s.kind = WalkStep::Kind::DescendName;
        s.name = name;
        i += name.size();
      }
    } else if (path[i] == '.') {
      ++i;
      if (i < path.size() && path[i] == '*') {
        s.kind = WalkStep::Kind::AnyMember;
        ++i;
      } else {
        const std::string_view name = name_at(i);
        if (!ascii_name(name)) return std::nullopt;
        s.name = name;
        i += name.size();
      }
    } else if (path[i] == '[') {
      if (path.compare(i, 2, "[?") == 0) {
        // Only a test of the item itself: no step back up to what holds it.
        const std::size_t length = closing_bracket(path.substr(i));
        if (length == std::string_view::npos) return std::nullopt;
        const std::string_view filter = path.substr(i, length + 1);
        if (filter.find_first_of("$|`") != std::string_view::npos || names_word(filter, "parent")) return std::nullopt;
        s.kind = WalkStep::Kind::Filter;
        try {
          s.filter = jsonpath::compile("$" + std::string(filter));
        } catch (const jsonpath::JsonPathError&) {
          return std::nullopt;
        }
        i += filter.size();
        out.push_back(std::move(s));
        continue;
      }
      const std::size_t length = closing_bracket(path.substr(i));
      if (length == std::string_view::npos) return std::nullopt;
      const std::string_view inside = trimmed(path.substr(i + 1, length - 1));
      i += length + 1;
      if (!inside.empty() && (inside.front() == '\'' || inside.front() == '"')) {
        auto names = quoted_names(inside);
        if (!names) return std::nullopt;
        // A quoted star, alone or among names, means every member, as
        // ".*" does; several names give each name's value in their order.
        if (std::find(names->begin(), names->end(), "*") != names->end()) {
          s.kind = WalkStep::Kind::AnyMember;
        } else if (names->size() == 1) {
          s.name = std::move(names->front());
        } else {
          s.kind = WalkStep::Kind::Names;
          s.names = std::move(*names);
        }
      } else if (inside == "*") {
        s.kind = WalkStep::Kind::Slice;
      } else if (inside.find(':') != std::string_view::npos) {
        s.kind = WalkStep::Kind::Slice;
        std::optional<std::int64_t>* parts[] = {&s.start, &s.stop, &s.step};
        std::size_t from = 0;
        for (int k = 0; k < 3; ++k) {
          const std::size_t colon = inside.find(':', from);
          const std::string_view part = trimmed(inside.substr(
              from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
          if (!part.empty()) {
            *parts[k] = walk_int(part);
            if (!*parts[k]) return std::nullopt;
          }
          if (colon == std::string_view::npos) break;
          if (k == 2) return std::nullopt;
          from = colon + 1;
        }
        if (s.step && *s.step == 0) return std::nullopt;
      } else if (auto listed = listed_indices(inside)) {
        s.kind = WalkStep::Kind::Index;
        s.indices = std::move(*listed);
      } else {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// A walk's steps over a body's text: each value is where it starts.
class TextWalk {
 public:
  explicit TextWalk(std::string_view text) : text_(text) {}

  // What the steps find from the top value, in document order; none when
  // a step meets what only the tree can answer.
  std::optional<std::vector<std::size_t>> run(const std::vector<WalkStep>& steps) {
    json::Cursor top(text_, 0);
    (void)top.peek();
    std::vector<std::size_t> now{top.offset()};
    for (const WalkStep& s : steps) {
      std::vector<std::size_t> next;
      for (const std::size_t at : now) {
        if (!apply(s, at, next)) return std::nullopt;
      }
      now = std::move(next);
    }
    return now;
  }

  char kind_at(std::size_t at) const { return at < text_.size() ? text_[at] : '\0'; }

  std::vector<std::size_t> items(std::size_t at) const {
    std::vector<std::size_t> out;
    json::Cursor cursor(text_, at);
    if (!cursor.enter('[')) return out;
    while (cursor.next_element()) {
      (void)cursor.peek();
      out.push_back(cursor.offset());
      cursor.skip_value();
    }
    return out;
  }

  // The members' values as a dictionary of the object holds them: in the
  // order the keys first come, a repeated key with its last value. Keys
  // are told apart by a hash of their text first, so an object of millions
  // of members costs a few words a member; only when two hashes meet are
  // the keys themselves compared.
  std::vector<std::size_t> member_values(std::size_t at) const {
    std::vector<std::pair<std::uint64_t, std::size_t>> members;  // key's hash, value's place
    json::Cursor cursor(text_, at);
    if (!cursor.enter('{')) return {};
    std::string_view key;
    while (cursor.next_member(key)) {
      const std::uint64_t hash = std::hash<std::string_view>{}(key);
      (void)cursor.peek();
      members.emplace_back(hash, cursor.offset());
      cursor.skip_value();
    }
    bool meet = false;
    if (members.size() > 1) {
      std::vector<std::uint64_t> hashes;
      hashes.reserve(members.size());
      for (const auto& m : members) hashes.push_back(m.first);
      std::sort(hashes.begin(), hashes.end());
      meet = std::adjacent_find(hashes.begin(), hashes.end()) != hashes.end();
    }
    if (!meet) {
      std::vector<std::size_t> out;
      out.reserve(members.size());
      for (const auto& m : members) out.push_back(m.second);
      return out;
    }
    members.clear();
    // The keys themselves, in order: the first place of each, its last value.
    std::vector<std::size_t> values;
    std::unordered_map<std::string, std::size_t> first;
    json::Cursor again(text_, at);
    (void)again.enter('{');
    while (again.next_member(key)) {
      auto [it, added] = first.try_emplace(std::string(key), values.size());
      (void)again.peek();
      if (added) {
        values.push_back(again.offset());
      } else {
        values[it->second] = again.offset();
      }
      again.skip_value();
    }
    return values;
  }

 private:
  bool apply(const WalkStep& s, std::size_t at, std::vector<std::size_t>& out) const {
    const char kind = kind_at(at);
    switch (s.kind) {
      case WalkStep::Kind::Name:
        if (kind == '{') {
          if (auto found = member_at(text_, at, s.name)) {
            json::Cursor cursor(text_, *found);
            (void)cursor.peek();
            out.push_back(cursor.offset());
          }
        }
        return true;
      case WalkStep::Kind::Names:
        if (kind == '{') {
          for (const std::string& name : s.names) {
            if (auto found = member_at(text_, at, name)) {
              json::Cursor cursor(text_, *found);
              (void)cursor.peek();
              out.push_back(cursor.offset());
            }
          }
        }
        return true;
      case WalkStep::Kind::AnyMember:
        if (kind == '{') {
          const auto values = member_values(at);
          out.insert(out.end(), values.begin(), values.end());
        }
        return true;
      case WalkStep::Kind::Index: {
        if (kind == '"') return false;  // a text is indexed by its characters
        if (kind != '[') return true;
        const auto all = items(at);
        const auto n = static_cast<std::int64_t>(all.size());
        for (const std::int64_t index : s.indices) {
          const std::int64_t i = index < 0 ? index + n : index;
          if (i >= 0 && i < n) out.push_back(all[static_cast<std::size_t>(i)]);
        }
        return true;
      }
      case WalkStep::Kind::Slice: {
        if (kind == 'n') return true;
        // A single value reads as a list of one.
        const std::vector<std::size_t> all = kind == '[' ? items(at) : std::vector<std::size_t>{at};
        const auto n = static_cast<std::int64_t>(all.size());
        const std::int64_t step = s.step.value_or(1);
        const std::int64_t lo = step > 0 ? 0 : -1;
        const std::int64_t hi = step > 0 ? n : n - 1;
        auto adjust = [&](std::optional<std::int64_t> v, std::int64_t dflt) {
          if (!v) return dflt;
          const std::int64_t x = *v < 0 ? *v + n : *v;
          return std::clamp(x, lo, hi);
        };
        const std::int64_t start = adjust(s.start, step > 0 ? 0 : n - 1);
        const std::int64_t stop = adjust(s.stop, step > 0 ? n : -1);
        for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
          out.push_back(all[static_cast<std::size_t>(i)]);
        }
        return true;
      }
      case WalkStep::Kind::DescendName:
      case WalkStep::Kind::DescendAny:
        descend(s, at, out);
        return true;
      case WalkStep::Kind::Filter: {
        // A mapping is filtered by its values; each item is tested alone,
        // built on its own and let go.
        std::vector<std::size_t> candidates;
        if (kind == '[') candidates = items(at);
        else if (kind == '{') candidates = member_values(at);
        for (const std::size_t c : candidates) {
          const Value item = json::Cursor(text_, c).read_value();
          if (!s.filter->find(Value::list({item})).empty()) out.push_back(c);
        }
        return true;
      }
    }
    return true;
  }

  // The value's own matches first, then those of its children in order.
  void descend(const WalkStep& s, std::size_t at, std::vector<std::size_t>& out) const {
    const char kind = kind_at(at);
    if (kind == '{') {
      const auto values = member_values(at);
      if (s.kind == WalkStep::Kind::DescendAny) {
        out.insert(out.end(), values.begin(), values.end());
      } else if (auto found = member_at(text_, at, s.name)) {
        json::Cursor cursor(text_, *found);
        (void)cursor.peek();
        out.push_back(cursor.offset());
      }
      for (const std::size_t v : values) descend(s, v, out);
    } else if (kind == '[') {
      for (const std::size_t v : items(at)) descend(s, v, out);
    }
  }

  std::string_view text_;
};

}  // namespace

// --- the rows --------------------------------------------------------------------------

struct PageRows::InBody {
  JsonBody body;
  std::vector<std::string> keys;  // empty: the body is the array
  std::size_t begin = 0;  // where the array starts in the body's text
  std::size_t skip = 0;   // rows of the array (or of `at`) before the window
  std::size_t count = 0;  // rows in the window
  // Rows found by walking the text rather than by keys: built from the
  // text alone. With `at`, the rows lie where it says (each the first byte
  // of one row) instead of in one array.
  bool from_text = false;
  std::shared_ptr<const std::vector<std::size_t>> at;
  std::once_flag once;
  std::atomic<bool> built{false};
  Value rows;
};

namespace {

// The repr of the value at `cursor`, or its start once it is longer than
// a message shows: a big row is not built to say how it begins.
void repr_start(json::Cursor& cursor, std::string& out) {
  constexpr std::size_t kChars = 400;
  const char kind = cursor.peek();
  if (kind != '[' && kind != '{') {
    out += py_repr(cursor.read_value());
    return;
  }
  (void)cursor.enter(kind);
  out += kind;
  std::string_view key;
  for (bool first = true; kind == '[' ? cursor.next_element() : cursor.next_member(key); first = false) {
    if (!first) out += ", ";
    if (kind == '{') out += py_repr(Value(std::string(key))) + ": ";
    repr_start(cursor, out);
    if (out.size() > kChars) return;
  }
  out += kind == '[' ? ']' : '}';
}

// A cursor at the first row of the window (inside the array).
void open_window(json::Cursor& cursor, std::size_t skip) {
  if (!cursor.enter('[')) throw ValueError("The rows of the page are not in its body.");
  for (std::size_t i = 0; i < skip; ++i) {
    if (!cursor.next_element()) throw ValueError("The rows of the page are not in its body.");
    cursor.skip_value();
  }
}

// Adds `text` to the digest, blanks outside strings left out.
void add_to_digest(RowsDigest& d, std::string_view text) {
  bool in_string = false;
  bool escaped = false;
  std::uint64_t a = d.a;
  std::uint64_t b = d.b;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    } else if (c == '"') {
      in_string = true;
    }
    a = (a ^ c) * 0x100000001b3ULL;
    b = (b + c + 1) * 0x9E3779B97F4A7C15ULL;
    b ^= b >> 29;
  }
  // Rows are told apart from one another.
  d.a = (a ^ 0x1f) * 0x100000001b3ULL;
  d.b = (b + 0x20) * 0x9E3779B97F4A7C15ULL;
  ++d.rows;
}

}  // namespace

PageRows::PageRows(Value rows) : rows_(std::move(rows)) {}

PageRows& PageRows::operator=(Value rows) {
  in_body_.reset();
  rows_ = std::move(rows);
  return *this;
}

PageRows::PageRows(JsonBody body, std::vector<std::string> keys, std::size_t begin, std::size_t count)
    : in_body_(std::make_shared<InBody>()) {
  in_body_->body = std::move(body);
  in_body_->keys = std::move(keys);
  in_body_->begin = begin;
  in_body_->count = count;
}

const Value& PageRows::value() const {
  if (!in_body_) return rows_;
  InBody& b = *in_body_;
  std::call_once(b.once, [&b] {
    if (b.from_text) {
      const std::string_view text = b.body.text()->str();
      // The rows' numbers keep their texts beside them, as the body's own
      // tree does, for the fields of exact decimals.
      json::NumberTexts& numbers = *b.body.number_texts();
      std::vector<Value> items;
      items.reserve(b.count);
      if (b.at) {
        for (std::size_t i = 0; i < b.count; ++i) {
          items.push_back(json::read_value_noting_numbers(text, (*b.at)[b.skip + i], numbers));
        }
      } else {
        json::Cursor cursor(text, b.begin);
        open_window(cursor, b.skip);
        for (std::size_t i = 0; i < b.count && cursor.next_element(); ++i) {
          items.push_back(json::read_value_noting_numbers(text, cursor.offset(), numbers));
          cursor.skip_value();
        }
      }
      b.rows = Value::list(std::move(items));
      b.built.store(true, std::memory_order_release);
      return;
    }
    // The body's own tree (or its member), so the rows are the same values
    // the body shows (the last of a repeated key, as the tree keeps it).
    const Value* found = &b.body.value();
    for (const auto& key : b.keys) {
      found = found->is_map() ? std::as_const(found->as_map()).find(std::string_view(key)) : nullptr;
      if (found == nullptr) break;
    }
    if (found == nullptr || !found->is_list()) throw ValueError("The rows of the page are not in its body.");
    const auto& items = found->as_list().items;
    if (b.skip == 0 && b.count == items.size()) {
      b.rows = *found;
    } else {
      const std::size_t from = std::min(b.skip, items.size());
      const std::size_t to = std::min(items.size(), from + b.count);
      b.rows = Value::list(std::vector<Value>(items.begin() + static_cast<std::ptrdiff_t>(from),
                                              items.begin() + static_cast<std::ptrdiff_t>(to)));
    }
    b.built.store(true, std::memory_order_release);
  });
  return b.rows;
}

std::vector<Value> PageRows::read_rows() const {
  if (!in_body_ || in_body_->built.load(std::memory_order_acquire) || in_body_->body.built()) {
    const Value& rows = value();
    return rows.is_list() ? rows.as_list().items : std::vector<Value>{};
  }
  const InBody& b = *in_body_;
  const std::string_view text = b.body.text()->str();
  std::vector<Value> items;
  items.reserve(b.count);
  if (b.at) {
    for (std::size_t i = 0; i < b.count; ++i) items.push_back(json::Cursor(text, (*b.at)[b.skip + i]).read_value());
    return items;
  }
  json::Cursor cursor(text, b.begin);
  open_window(cursor, b.skip);
  for (std::size_t i = 0; i < b.count && cursor.next_element(); ++i) {
    items.push_back(json::Cursor(text, cursor.offset()).read_value());
    cursor.skip_value();
  }
  return items;
}

void PageRows::for_each_row(const std::function<bool(Value)>& take,
                            const std::function<bool(std::string_view)>& look) const {
  if (!in_body_ || in_body_->built.load(std::memory_order_acquire) || in_body_->body.built()) {
    const Value& rows = value();
    if (!rows.is_list()) return;
    for (const Value& row : rows.as_list().items) {
      if (!take(row)) return;
    }
    return;
  }
  const InBody& b = *in_body_;
  const std::string_view text = b.body.text()->str();
  // The row from `begin` to `end` of the text, looked at and then read.
  const auto hand_on = [&](std::size_t begin, std::size_t end) {
    if (look && !look(text.substr(begin, end - begin))) return false;
    return take(json::Cursor(text, begin).read_value());
  };
  if (b.at) {
    for (std::size_t i = 0; i < b.count; ++i) {
      const std::size_t begin = (*b.at)[b.skip + i];
      std::size_t end = begin;
      if (look) {
        json::Cursor row(text, begin);
        row.skip_value();
        end = row.offset();
      }
      if (!hand_on(begin, end)) return;
    }
    return;
  }
  json::Cursor cursor(text, b.begin);
  open_window(cursor, b.skip);
  for (std::size_t i = 0; i < b.count && cursor.next_element(); ++i) {
    const std::size_t begin = cursor.offset();
    cursor.skip_value();
    if (!hand_on(begin, cursor.offset())) return;
  }
}

bool PageRows::truthy() const { return in_body_ ? in_body_->count > 0 : rows_.truthy(); }

std::size_t PageRows::size() const {
  if (in_body_) return in_body_->count;
  if (rows_.is_list()) return rows_.as_list().items.size();
  if (rows_.is_map()) return rows_.as_map().size();
  return 0;
}

PageRows PageRows::window(std::size_t drop, std::size_t keep) const {
  if (in_body_) {
    const InBody& b = *in_body_;
    PageRows out;
    out.in_body_ = std::make_shared<InBody>();
    out.in_body_->body = b.body;
    out.in_body_->keys = b.keys;
    out.in_body_->begin = b.begin;
    out.in_body_->from_text = b.from_text;
    out.in_body_->at = b.at;
    const std::size_t dropped = std::min(drop, b.count);
    out.in_body_->skip = b.skip + dropped;
    out.in_body_->count = std::min(b.count - dropped, keep);
    return out;
  }
  if (!rows_.is_list()) return *this;
  const auto& items = rows_.as_list().items;
  const std::size_t from = std::min(drop, items.size());
  const std::size_t to = from + std::min(items.size() - from, keep);
  if (from == 0 && to == items.size()) return *this;
  return PageRows(Value::list(std::vector<Value>(items.begin() + static_cast<std::ptrdiff_t>(from),
                                                 items.begin() + static_cast<std::ptrdiff_t>(to))));
}

std::pair<std::size_t, std::size_t> PageRows::objects_in(std::size_t wanted) const {
  std::size_t objects = 0;
  std::size_t rows = 0;
  if (const InBody* b = unbuilt(); b != nullptr && b->body.text() != nullptr) {
    const std::string_view text = b->body.text()->str();
    if (b->at) {
      for (; rows < b->count && objects < wanted; ++rows) {
        json::Cursor cursor(text, (*b->at)[b->skip + rows]);
        objects += cursor.peek() == '{' ? 1 : 0;
      }
      return {objects, rows};
    }
    json::Cursor cursor(text, b->begin);
    open_window(cursor, b->skip);
    for (; rows < b->count && objects < wanted && cursor.next_element(); ++rows) {
      objects += cursor.peek() == '{' ? 1 : 0;
      cursor.skip_value();
    }
    return {objects, rows};
  }
  const Value& v = value();
  if (v.is_map()) return {wanted > 0 ? 1 : 0, wanted > 0 ? 1 : 0};
  if (!v.is_list()) return {0, 0};
  const auto& items = v.as_list().items;
  for (; rows < items.size() && objects < wanted; ++rows) objects += items[rows].is_map() ? 1 : 0;
  return {objects, rows};
}

std::size_t PageRows::rows_holding(std::size_t objects) const {
  const auto [found, rows] = objects_in(objects);
  return found < objects ? size() : rows;
}

Value PageRows::last_row() const {
  if (size() == 0 || !is_list()) return Value();
  if (const InBody* rows = unbuilt()) {
    if (rows->at) return json::Cursor(rows->body.text()->str(), (*rows->at)[rows->skip + rows->count - 1]).read_value();
    json::Cursor cursor(rows->body.text()->str(), rows->begin);
    open_window(cursor, rows->skip + rows->count - 1);
    if (!cursor.next_element()) throw ValueError("The rows of the page are not in its body.");
    return cursor.read_value();
  }
  return as_list().items.back();
}

std::optional<RowsDigest> PageRows::text_digest() const {
  if (!in_body_ || in_body_->body.text() == nullptr) return std::nullopt;
  const InBody& b = *in_body_;
  const std::string_view text = b.body.text()->str();
  RowsDigest digest{0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL, 0};
  if (b.at) {
    for (std::size_t i = 0; i < b.count; ++i) {
      json::Cursor cursor(text, (*b.at)[b.skip + i]);
      (void)cursor.peek();
      const std::size_t from = cursor.offset();
      cursor.skip_value();
      add_to_digest(digest, text.substr(from, cursor.offset() - from));
    }
    return digest;
  }
  json::Cursor cursor(text, b.begin);
  open_window(cursor, b.skip);
  for (std::size_t i = 0; i < b.count && cursor.next_element(); ++i) {
    const std::size_t from = cursor.offset();
    cursor.skip_value();
    add_to_digest(digest, text.substr(from, cursor.offset() - from));
  }
  return digest;
}

const PageRows::InBody* PageRows::unbuilt() const noexcept {
  return in_body_ && !in_body_->built.load(std::memory_order_acquire) && !in_body_->body.built() ? in_body_.get()
                                                                                                 : nullptr;
}

// --- the page view ---------------------------------------------------------------

std::optional<std::string> ExtractResponsePageView::header(std::string_view name) const {
  return page_.headers.get(name);
}

Value ExtractResponsePageView::value_by_path(std::string_view path) const { return page_.get_value_by_path(path); }

std::optional<std::string> ExtractResponsePageView::link_by_rel(std::string_view rel) const {
  return page_.get_link_header_by_rel(rel);
}

std::optional<std::size_t> ExtractResponsePageView::record_count() const {
  if (page_.data_list.is_list() || page_.data_list.is_map()) return page_.data_list.size();
  return std::nullopt;
}

// --- one page ------------------------------------------------------------------------

namespace {

// What a page without rows says of more pages, in the words a warning
// gives it: its next address (where the scheme follows them), or a flag
// that says it is not the last; none when it says nothing of more.
std::optional<std::string> said_more(const Pagination& scheme, const ExtractResponsePageView& page,
                                     const std::vector<std::shared_ptr<projects::Variable>>* variables) {
  try {
    if (scheme.needs_response_for_next_url()) {
      if (const auto written = scheme.next_url(page, variables)) {
        if (const auto address = next_page_address(page.url(), *written)) return "names the next page '" + *address + "'";
      }
      return std::nullopt;
    }
    if (Value last = Pagination::fetch_value_helper(page, scheme.is_last_page_path, scheme.is_last_page_header);
        !last.is_none()) {
      if (!last.truthy()) return std::string("says it is not the last page");
      return std::nullopt;
    }
    if (Value more = Pagination::fetch_value_helper(page, scheme.has_more_pages_path, scheme.has_more_pages_header);
        !more.is_none() && more.truthy()) {
      return std::string("says more pages follow");
    }
  } catch (const std::exception&) {
    // A page that cannot say it says nothing of more.
  }
  return std::nullopt;
}

}  // namespace

ExtractEndpointResponse::ExtractEndpointResponse(const ExtractEndpoint& endpoint_in, Connection* connection_in,
                                                 std::shared_ptr<const HTTPResponse> http_response_in,
                                                 std::optional<std::int64_t> offset,
                                                 const std::vector<std::shared_ptr<projects::Variable>>* variables)
    : EndpointResponse(endpoint_in, connection_in, std::move(http_response_in), variables),
      extract_endpoint(&endpoint_in) {
  if (!is_success) {
    // A reply nested past what is read fails by that cause, as its endpoint
    // test names it, not by its text.
    if (http_response) read_failure = http_response->json_obj.unread();
    return;
  }
  try {
    if (!find_rows_in_body(endpoint_in)) {
      refuse_invalid_path(endpoint_in);
      Value found = get_value_by_path(endpoint_in.record_list_path, true);
      // A JSONPath that matches the array itself gives it wrapped in a list
      // of one; a one-element list of an object is one row and stays whole.
      if (found.is_list() && found.as_list().items.size() == 1 && found.as_list().items.front().is_list()) {
        found = Value(found.as_list().items.front());
      }
      data_list = std::move(found);
    }
    pagination_offset_value = offset.value_or(0);
    const Pagination* scheme = endpoint_in.pagination;
    const ExtractResponsePageView view(*this);
    is_last_page = scheme ? scheme->is_last_page(view) : true;
    total_pages = scheme ? scheme->total_pages(view) : std::nullopt;
    next_url = std::nullopt;
    if (!is_last_page && scheme) {
      // An address relative to this page is read as a browser reads it;
      // an empty one names no page.
      if (const auto written = scheme->next_url(view, variables)) next_url = next_page_address(url, *written);
    }
    // No next address ends the paging, whatever the scheme said.
    if (!next_url) is_last_page = true;
    if (scheme && is_last_page && data_list.size() == 0) more_after_empty = said_more(*scheme, view, variables);
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    fail_with(e);
  }
}

bool ExtractEndpointResponse::find_rows_in_body(const ExtractEndpoint& e) {
  const projects::ValueOrFormula& path = e.record_list_path;
  const json::DocumentShape* shape = json_object.shape();
  if (response_type != ResponseType::JSON || shape == nullptr || json_object.built() || path.assignment ||
      !path.value.is_string()) {
    return false;
  }
  const std::string& text = path.value.as_string();
  // A header of the path's name answers before the body does.
  if (headers.contains(text)) return false;
  const auto keys = key_path_of(text);
  if (!keys) return walk_rows_in_body(text);
  const std::string_view body = json_object.text()->str();
  std::optional<ArrayAt> rows;
  if (keys->keys.empty()) {
    // "$" and "$[*]" on an array: the body's items.
    if (shape->top != json::DocumentShape::Top::Array) return false;
    const std::size_t begin = body.find('[');
    if (begin == std::string_view::npos) return false;
    rows = array_at(body, begin);
  } else {
    if (shape->top != json::DocumentShape::Top::Object) return false;
    // What the lookup would find: the last member of the name, as a
    // dictionary keeps it.
    const json::DocumentShape::Member* member = nullptr;
    for (const auto& m : shape->members) {
      // A member named "$" is where a dotted walk of "$.…" would begin.
      if (m.key == "$" && text.starts_with("$.")) return false;
      if (m.key == keys->keys.front()) member = &m;
    }
    if (member == nullptr) return false;
    if (keys->keys.size() == 1) {
      // The body's check counted the items of its top-level members.
      if (member->kind != '[') return false;
      rows = ArrayAt{member->begin, member->elements, member->first_kind};
    } else {
      std::optional<std::size_t> at = member->begin;
      for (std::size_t i = 1; i < keys->keys.size() && at; ++i) at = member_at(body, *at, keys->keys[i]);
      if (!at) return false;
      rows = array_at(body, *at);
    }
  }
  if (!rows) return false;
  // A list that holds one list and nothing else is opened once: a plain
  // key gives the array itself, and "[*]" its items as a list of matches,
  // so either may be opened; a JSONPath to the array gives it wrapped once,
  // and that wrapping is what is opened.
  // Formulas read "item" as the lookup left it.
  if ((keys->plain_key || keys->each) && rows->count == 1 && rows->first_kind == '[') {
    json::Cursor cursor(body, rows->begin);
    if (!cursor.enter('[') || !cursor.next_element()) return false;
    (void)cursor.peek();
    const auto inner = array_at(body, cursor.offset());
    if (!inner) return false;
    variable_dict.set(Value("item"), Value());
    PageRows opened;
    opened.in_body_ = std::make_shared<PageRows::InBody>();
    opened.in_body_->body = json_object;
    opened.in_body_->from_text = true;
    opened.in_body_->begin = inner->begin;
    opened.in_body_->count = inner->count;
    data_list = std::move(opened);
    return true;
  }
  variable_dict.set(Value("item"), Value());
  data_list = PageRows(json_object, keys->keys, rows->begin, rows->count);
  return true;
}

bool ExtractEndpointResponse::walk_rows_in_body(const std::string& path) {
  const auto steps = walk_steps(path);
  if (!steps) return false;
  const std::string_view body = json_object.text()->str();
  TextWalk walk(body);
  auto found = walk.run(*steps);
  if (!found) return false;
  // Formulas read "item" as the lookup left it.
  variable_dict.set(Value("item"), Value());
  PageRows rows;
  rows.in_body_ = std::make_shared<PageRows::InBody>();
  rows.in_body_->body = json_object;
  rows.in_body_->from_text = true;
  if (found->size() == 1 && walk.kind_at(found->front()) == '[') {
    // One match that is a list is the list of rows.
    const auto array = array_at(body, found->front());
    if (!array) return false;
    rows.in_body_->begin = array->begin;
    rows.in_body_->count = array->count;
  } else {
    rows.in_body_->count = found->size();
    rows.in_body_->at = std::make_shared<const std::vector<std::size_t>>(std::move(*found));
  }
  data_list = std::move(rows);
  return true;
}

void ExtractEndpointResponse::refuse_invalid_path(const ExtractEndpoint& e) {
  const projects::ValueOrFormula& path = e.record_list_path;
  if (response_type != ResponseType::JSON || path.assignment || !path.value.is_string()) return;
  const std::string& text = path.value.as_string();
  // A header of the path's name answers before the body does.
  if (!text.starts_with("$") || headers.contains(text)) return;
  try {
    (void)jsonpath::compile(text);
  } catch (const jsonpath::JsonPathError&) {
    read_failure = "Invalid json path specified '" + text + "'.";
    throw ValueError(read_failure);
  }
}

ExtractEndpointResponse::PathMiss ExtractEndpointResponse::what_the_path_finds_in_text() const {
  PathMiss out;
  const projects::ValueOrFormula& path = extract_endpoint->record_list_path;
  if (response_type != ResponseType::JSON || json_object.built() || json_object.text() == nullptr ||
      json_object.shape() == nullptr || path.assignment || !path.value.is_string()) {
    return out;
  }
  const std::string& text = path.value.as_string();
  if (headers.contains(text)) return out;
  std::optional<std::vector<WalkStep>> steps;
  if (const auto keys = key_path_of(text)) {
    steps.emplace();
    for (const auto& key : keys->keys) {
      WalkStep s;
      s.name = key;
      steps->push_back(std::move(s));
    }
    if (keys->each) {
      WalkStep s;
      s.kind = WalkStep::Kind::Slice;
      steps->push_back(std::move(s));
    }
  } else {
    steps = walk_steps(text);
  }
  if (!steps) return out;
  const std::string_view body = json_object.text()->str();
  TextWalk walk(body);
  const auto found = walk.run(*steps);
  if (!found) return out;
  out.answered = true;
  out.found = !found->empty();
  if (out.found || steps->empty()) return out;
  const WalkStep::Kind last = steps->back().kind;
  if (last != WalkStep::Kind::AnyMember && last != WalkStep::Kind::Slice && last != WalkStep::Kind::Index &&
      last != WalkStep::Kind::Filter) {
    return out;
  }
  steps->pop_back();
  const auto parents = walk.run(*steps);
  if (!parents || parents->empty()) return out;
  const std::size_t at = parents->front();
  out.parent_kind = walk.kind_at(at);
  if (out.parent_kind == '[') {
    json::Cursor cursor(body, at);
    (void)cursor.enter('[');
    for (; cursor.next_element(); ++out.items) {
      out.objects += cursor.peek() == '{' ? 1 : 0;
      cursor.skip_value();
    }
    out.parent_empty = out.items == 0;
  } else if (out.parent_kind == '{') {
    json::Cursor cursor(body, at);
    (void)cursor.enter('{');
    std::string_view key;
    out.parent_empty = !cursor.next_member(key);
  } else if (out.parent_kind != 'n') {
    out.single = json::Cursor(body, at).read_value();
    out.parent_empty = !out.single.truthy();
  }
  return out;
}

void ExtractEndpointResponse::fail_with(const std::exception& e) {
  is_success = false;
  errors.push_back(projects::failure_trace(e));
}

std::vector<std::shared_ptr<Record>> ExtractEndpointResponse::make_records(const std::shared_ptr<Table>& table) const {
  // A view of this page that owns nothing: the records are made at once.
  PageRecords records(std::shared_ptr<const ExtractEndpointResponse>(std::shared_ptr<const void>(), this), table);
  auto made = records.take(std::numeric_limits<std::size_t>::max());
  // Callers that want every row as a record hear of one that is not.
  if (records.skipped() > 0) {
    throw TypeError("A record row must be an object, not " + records.first_skipped_text() + ".");
  }
  return made;
}

// --- records a run at a time ------------------------------------------------------------

struct PageRecords::Reading {
  Reading(const Table& table, const ExtractEndpoint& e, std::shared_ptr<const FieldLayout> l)
      : layout(std::move(l)), builder(table, e.field_dict_paths, layout) {}
  std::shared_ptr<const FieldLayout> layout;
  RecordDictBuilder builder;
  // Rows read from the body: the cursor at the next one (rows in one
  // array), or where each lies (`at`, from `next`), and how many are left.
  std::unique_ptr<json::Cursor> cursor;
  std::string_view text;
  const std::vector<std::size_t>* at = nullptr;
  std::size_t next = 0;
  std::size_t left = 0;
  std::size_t position = 0;  // of the next row among the page's rows
};

PageRecords::PageRecords(std::shared_ptr<const ExtractEndpointResponse> page, std::shared_ptr<Table> table)
    : page_(std::move(page)), table_(std::move(table)) {}

PageRecords::~PageRecords() = default;

void PageRecords::skip_row(std::size_t position, const Value& row) {
  if (skipped_ == 0) {
    first_skipped_ = position;
    first_skipped_text_ = py_repr(row);
  }
  ++skipped_;
}

std::vector<std::shared_ptr<Record>> PageRecords::take(std::size_t n) {
  if (done_ || n == 0) return {};
  const ExtractEndpointResponse& page = *page_;
  const PageRows& data_list = page.data_list;
  // One object where the rows would be is the one row it is.
  if (!data_list.is_list() && !data_list.is_map()) throw ValueError("The response holds no record list.");
  const ExtractEndpoint& e = *page.extract_endpoint;
  if (!reading_) {
    reading_ = std::make_unique<Reading>(*table_, e, table_->record_layout());
    if (page.http_response) reading_->builder.take_number_texts(page.http_response->json_obj.number_texts());
    const bool binds_attachments = !e.attachment_list_path.is_empty() || !e.attachment_path.is_empty();
    if (e.field_dict_paths.empty() && !binds_attachments) {
      if (const PageRows::InBody* rows = data_list.unbuilt()) {
        // Straight from the body into the records' slots: no value tree of
        // the rows is built, and a member no field takes is only passed over.
        reading_->text = rows->body.text()->str();
        if (rows->at) {
          reading_->at = rows->at.get();
          reading_->next = rows->skip;
        } else {
          reading_->cursor = std::make_unique<json::Cursor>(reading_->text, rows->begin);
          open_window(*reading_->cursor, rows->skip);
        }
        reading_->left = rows->count;
      }
    }
  }
  auto make = [this](RecordData data) { return Record::make(table_, std::move(data)); };
  std::vector<std::shared_ptr<Record>> records;
  if (reading_->cursor || reading_->at) {
    records.reserve(std::min(n, reading_->left));
    while (records.size() < n && reading_->left > 0) {
      std::unique_ptr<json::Cursor> alone;
      json::Cursor* cursor = reading_->cursor.get();
      if (reading_->at) {
        alone = std::make_unique<json::Cursor>(reading_->text, (*reading_->at)[reading_->next++]);
        cursor = alone.get();
      } else if (!cursor->next_element()) {
        throw ValueError("The rows of the page are not in its body.");
      }
      --reading_->left;
      const std::size_t position = reading_->position++;
      if (cursor->peek() != '{') {
        // Passed over in the text: only the start of the first is kept, to
        // say what it was.
        if (skipped_ == 0) {
          json::Cursor alone_row(reading_->text, cursor->offset());
          std::string text;
          repr_start(alone_row, text);
          first_skipped_ = position;
          first_skipped_text_ = std::move(text);
        }
        ++skipped_;
        cursor->skip_value();
        continue;
      }
      records.push_back(make(reading_->builder.build_slots(*cursor, reading_->text)));
    }
    if (reading_->left == 0) done_ = true;
    return records;
  }
  // Rows that are values: every record at once.
  done_ = true;
  const bool binds_attachments = !e.attachment_list_path.is_empty() || !e.attachment_path.is_empty();
  const std::vector<Value> one{data_list.is_map() ? data_list.value() : Value()};
  const auto& items = data_list.is_map() ? one : data_list.as_list().items;
  if (page.response_type == ResponseType::XML) {
    // An XML path finds the texts of elements; a text is never a record.
    for (const Value& row : items) {
      if (row.is_map()) continue;
      const projects::ValueOrFormula& path = e.record_list_path;
      const std::string path_text = path.is_formula() ? *path.assignment : py_str(path.value);
      throw TypeError("The answer is XML: its record list path '" + path_text +
                      "' finds the text of each element, and a text is not a record (a record row must be an "
                      "object, not " + py_repr(row) + ").");
    }
  }
  records.reserve(items.size());
  std::vector<std::size_t> kept;
  kept.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Value& row = items[i];
    if (!row.is_map()) {
      skip_row(i, row);
      continue;
    }
    kept.push_back(i);
    records.push_back(make(e.field_dict_paths.empty()
                               ? reading_->builder.build_slots(row)
                               : RecordData::from_map(reading_->builder.build(row), reading_->layout)));
  }
  // Attachments are bound once every row has its record, so a row that
  // cannot be read leaves no half-bound page behind.
  if (binds_attachments) {
    for (std::size_t i = 0; i < kept.size(); ++i) page.find_attachment_details(*records[i], &items[kept[i]]);
  }
  return records;
}

void ExtractEndpointResponse::find_attachment_details(Record& record, const Value* raw_data) const {
  const ExtractEndpoint& e = *extract_endpoint;
  const Value root = raw_data ? *raw_data : Value(std::make_shared<ValueMap>(data_as_map(record)));
  std::vector<Value> entries;
  if (!e.attachment_list_path.is_empty()) {
    const Value found = get_value_by_path(e.attachment_list_path, true, root);
    if (found.is_list()) entries = found.as_list().items;
    else if (!found.is_none()) entries.push_back(found);
  } else if (e.attachment_path.is_empty()) {
    return;
  } else {
    const Value found = get_value_by_path(e.attachment_path, false, root);
    if (!empty_value(found)) entries.push_back(found);
  }

  auto member = [&](const projects::ValueOrFormula& path, const Value& entry) {
    return path.is_empty() ? Value() : get_value_by_path(path, false, entry);
  };
  std::vector<AttachmentMetadata> metadata;
  metadata.reserve(entries.size());
  for (const Value& entry : entries) {
    ValueMap fields;
    fields.set(Value("record_id"), record.primary_key_value());
    fields.set(Value("file_name"), member(e.attachment_file_name_path, entry));
    Value file_type;
    try {
      file_type = member(e.attachment_file_type_path, entry);
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception&) {
      // A type that cannot be read is simply not known.
    }
    fields.set(Value("file_type"), file_type);
    fields.set(Value("file_size"), member(e.attachment_file_size_path, entry));
    fields.set(Value("url"), member(e.attachment_url_path, entry));
    metadata.push_back(AttachmentMetadata::from_json(Value(std::make_shared<ValueMap>(std::move(fields)))));
  }
  record.attachment_metadata() = std::move(metadata);
}

// --- one record ----------------------------------------------------------------------

ExtractSingleEndpointResponse::ExtractSingleEndpointResponse(
    const ExtractSingleEndpoint& endpoint_in, Connection* connection_in, std::shared_ptr<const HTTPResponse> http_response_in,
    const std::vector<std::shared_ptr<projects::Variable>>* variables)
    : EndpointResponse(endpoint_in, connection_in, std::move(http_response_in), variables), single_endpoint(&endpoint_in) {
  if (!is_success) return;
  try {
    if (endpoint_in.record_path.empty()) throw ValueError("Invalid extract single endpoint - no record path configured");
    Value found = get_value_by_path(std::string_view(endpoint_in.record_path));
    if (found.is_none()) throw ValueError("No record data found in the response");
    record_data = std::move(found);
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    is_success = false;
    errors.push_back(projects::failure_trace(e));
  }
}

std::shared_ptr<Record> ExtractSingleEndpointResponse::make_record(const std::shared_ptr<Table>& table) const {
  RecordInit init;
  init.table = table;
  RecordDictBuilder builder(*table, single_endpoint->field_dict_paths);
  if (http_response) builder.take_number_texts(http_response->json_obj.number_texts());
  init.data = RecordData::from_map(builder.build(record_data), table->record_layout());
  auto record = Record::make(std::move(init));
  // After the record completed itself, so its key comes from its data alone.
  record->context() = parameter_data;
  return record;
}

}  // namespace vx::adaptors::api
