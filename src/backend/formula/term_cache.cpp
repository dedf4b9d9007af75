#include "backend/formula/term_cache.hpp"

#include <Python.h>

#include <mutex>
#include <unordered_map>

#include "backend/core/string_hash.hpp"
#include "backend/core/helpers.hpp"
#include "backend/formula/depth_scan.hpp"
#include "backend/formula/evaluator_hooks_internal.hpp"
#include "backend/formula/python_types.hpp"
#include "backend/formula/term_split.hpp"

namespace vx::formula {

namespace {

// Texts longer than this are analysed on every use rather than kept.
constexpr std::size_t kLongestCachedText = 16 * 1024;
// Past this many bytes kept (the analyses with their keys), new texts are
// analysed but not kept.
constexpr std::size_t kCacheBudget = 64 * 1024 * 1024;

// Entries are never freed: parts keep pointers to them. The mutex guards only
// the map itself and is never held across Python work, so a thread holding
// the GIL never waits long on it and never waits for the GIL while holding it.
struct Cache {
  std::mutex mutex;
  StringMap<const TermInfo*> entries;
  std::size_t bytes = 0;
  std::uint32_t field_keys = 0;  // the last key given to a kept field reference
  std::uint32_t name_keys = kSourceKey;  // the last key given to a kept text's name; the scope's own lie below
};

Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

py::object parse_integer(std::string_view s) {
  if (s.find('.') != std::string_view::npos) return {};
  py::str text = python::text_of(s);
  PyObject* n = PyLong_FromUnicodeObject(text.ptr(), 10);
  if (n == nullptr) {
    PyErr_Clear();
    return {};
  }
  return py::reinterpret_steal<py::object>(n);
}

py::object parse_decimal(std::string_view s) {
  py::str text = python::text_of(s);
  PyObject* d = PyObject_CallOneArg(python_types().decimal.ptr(), text.ptr());
  if (d == nullptr) {
    PyErr_Clear();
    return {};
  }
  return py::reinterpret_steal<py::object>(d);
}

void analyse_literal(TermInfo& t) {
  const std::string& s = t.stripped;
  const auto& types = python_types();
  struct Constant {
    const char* text;
    bool is_none;
    int truth;
  };
  if (s.empty()) {
    t.literal = py::str("");
    t.literal_type = types.str;
    return;
  }
  if (s == "None" || s == "Null") {
    t.literal = py::none();
    t.literal_type = types.none_type;
    return;
  }
  if (s == "True" || s == "False") {
    t.literal = py::bool_(s == "True");
    t.literal_type = types.bool_;
    return;
  }
  if (py::object n = parse_integer(s)) {
    t.literal = std::move(n);
    t.literal_type = types.int_;
    return;
  }
  if (py::object d = parse_decimal(s)) {
    t.literal = std::move(d);
    t.literal_type = types.decimal;
  }
}

// The comma scan of list and tuple literals; false when the opening bracket
// closes before the end.
bool cut_elements(std::string_view inner, PartList& out) {
  int depth = 0;
  bool in_string = false;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (in_string) {
      if (c == quote && detail::backslashes_before(inner, i) % 2 == 0) in_string = false;
      continue;
    }
    if (c == '\'' || c == '"') {
      in_string = true;
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth < 0) return false;
    } else if (c == ',' && depth == 0) {
      out.emplace_back(std::string(inner.substr(start, i - start)));
      start = i + 1;
    }
  }
  out.emplace_back(std::string(inner.substr(start)));
  return true;
}

std::unique_ptr<BracketLiteral> analyse_bracket(std::string_view s) {
  auto b = std::make_unique<BracketLiteral>();
  b->is_tuple = s.front() == '(';
  b->inner = std::string(s.substr(1, s.size() - 2));
  if (is_valid_list_comprehension(b->inner)) {
    b->comprehension = true;
    return b;
  }
  b->closed_early = !cut_elements(b->inner, b->elements);
  if (!b->closed_early && !b->elements.empty()) {
    b->first_blank = strip_text(b->elements.front().text).empty();
    b->last_blank = strip_text(b->elements.back().text).empty();
  }
  return b;
}

// True when the brace at the start closes before the last character.
bool brace_closes_early(std::string_view s) {
  int depth = 0;
  bool in_string = false;
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == quote && detail::backslashes_before(s, i) % 2 == 0) in_string = false;
      continue;
    }
    if (c == '\'' || c == '"') {
      in_string = true;
      quote = c;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    else if (c == ')' || c == ']' || c == '}') --depth;
    if (depth == 0 && i + 1 < s.size()) return true;
  }
  return false;
}

std::unique_ptr<BraceLiteral> analyse_brace(std::string_view s) {
  auto b = std::make_unique<BraceLiteral>();
  if (brace_closes_early(s)) {
    b->closed_early = true;
    return b;
  }
  b->inner = std::string(strip_text(s.substr(1, s.size() - 2)));
  const std::string& inner = b->inner;
  if (inner.empty()) return b;
  const std::size_t for_at = find_byte_at_depth_zero(inner, "for");
  if (for_at != std::string_view::npos) {
    const std::string_view head = strip_text(std::string_view(inner).substr(0, for_at));
    b->kind = find_byte_at_depth_zero(head, ":") != std::string_view::npos ? BraceLiteral::Kind::DictComprehension
                                                                          : BraceLiteral::Kind::SetComprehension;
    return b;
  }
  const auto pieces = split_at_depth_zero(inner, U',');
  bool is_dict = false;
  for (const auto& p : pieces)
    if (!strip_text(p).empty() && find_byte_at_depth_zero(p, ":") != std::string_view::npos) is_dict = true;
  if (!is_dict) {
    b->kind = BraceLiteral::Kind::Set;
    for (const auto& p : pieces) {
      const auto item = strip_text(p);
      if (!item.empty()) b->elements.emplace_back(std::string(item));
    }
    return b;
  }
  b->kind = BraceLiteral::Kind::Dict;
  for (const auto& p : pieces) {
    const std::string_view item = strip_text(p);
    if (item.empty()) continue;
    const std::size_t colon = find_byte_at_depth_zero(item, ":");
    std::string malformed;
    std::string_view key;
    std::string_view value;
    if (colon == std::string_view::npos) {
      malformed = "invalid dict literal, missing ':' in '" + std::string(item) + "'.";
    } else {
      key = strip_text(item.substr(0, colon));
      value = strip_text(item.substr(colon + 1));
      if (key.empty()) malformed = "invalid dict literal, missing key before ':'.";
      else if (value.empty()) malformed = "invalid dict literal, missing value after ':'.";
    }
    b->items.push_back(BraceLiteral::Item{Part(std::string(key)), Part(std::string(value)), std::move(malformed)});
    if (!b->items.back().malformed.empty()) break;  // nothing after a malformed item is looked at
  }
  return b;
}

// A single text literal: quoted at both ends by the same quote, with no
// unescaped quote of that kind inside.
bool is_text_literal(std::string_view s) {
  if (s.size() < 2) return false;
  const char q = s.front();
  if ((q != '\'' && q != '"') || s.back() != q) return false;
  const std::string_view inner = s.substr(1, s.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i)
    if (inner[i] == q && detail::backslashes_before(inner, i) % 2 == 0) return false;
  return true;
}

// The index or slice bounds between the brackets of `text` ("[...]").
std::unique_ptr<IndexLink> analyse_index_link(std::string_view text) {
  auto link = std::make_unique<IndexLink>();
  const std::string_view inner = text.substr(1, text.size() - 2);
  link->slice = inner.find(':') != std::string_view::npos;
  if (!link->slice) {
    link->pieces.emplace_back(std::string(inner));
    link->blank.push_back(0);
    return link;
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i <= inner.size(); ++i) {
    if (i == inner.size() || inner[i] == ':') {
      const std::string_view bound = inner.substr(start, i - start);
      link->pieces.emplace_back(std::string(bound));
      link->blank.push_back(strip_text(bound).empty() ? 1 : 0);
      start = i + 1;
    }
  }
  return link;
}

std::unique_ptr<TermInfo> analyse(std::string_view text) {
  auto t = std::make_unique<TermInfo>();
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') t->index_link = analyse_index_link(text);
  t->stripped = std::string(strip_text(text));
  const std::string& s = t->stripped;
  analyse_literal(*t);
  if (t->literal) return t;
  const bool square = s.size() >= 2 && s.front() == '[' && s.back() == ']';
  const bool round = s.size() >= 2 && s.front() == '(' && s.back() == ')';
  t->field_reference = square;
  if (square || round) t->bracket = analyse_bracket(s);
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') t->brace = analyse_brace(s);
  if (is_text_literal(s)) {
    t->text_literal = true;
    const std::string content = unescape_string_literal(std::string_view(s).substr(1, s.size() - 2));
    t->has_placeholder = content.find('<') != std::string::npos;
    // A surrogate the formula's text holds alone (written as a JSON escape)
    // stays one: a value made of it fails its record naming it.
    t->text_value = python::text_of_keeping_surrogates(content);
  }
  TermSplit split = split_terms(s, [](std::string_view name) { return is_function_name(name); });
  t->unbalanced = split.unbalanced;
  t->parts.reserve(split.parts.size());
  for (auto& p : split.parts) t->parts.emplace_back(std::move(p));
  t->plan = compile_parts(t->parts);
  return t;
}

// What keeping an analysis of `text` costs: its key and the analysis with
// every copy of the text's pieces it holds. A nested text's analysis holds
// its inner text several times over (stripped, between the brackets, as
// elements, as parts), so the cache's budget is spent by these bytes, not by
// the key's alone, or it would keep many times its budget.
// Each allocation costs the allocator's header and rounding besides its
// bytes.
constexpr std::size_t kAllocation = 32;

std::size_t parts_bytes(const PartList& parts) {
  std::size_t n = parts.capacity() * sizeof(Part) + kAllocation;
  for (const Part& p : parts) n += p.text.capacity() + kAllocation;
  return n;
}

std::size_t kept_bytes(std::string_view text, const TermInfo& info) {
  // The map's node and the key.
  std::size_t n = sizeof(TermInfo) + 3 * kAllocation + text.size() + info.stripped.capacity();
  // A literal's value or a text literal's content is at most about as long
  // as its text.
  if (info.literal) n += text.size();
  if (info.text_value) n += text.size();
  if (info.bracket) n += sizeof(BracketLiteral) + info.bracket->inner.capacity() + parts_bytes(info.bracket->elements);
  if (info.brace) {
    n += sizeof(BraceLiteral) + info.brace->inner.capacity() + parts_bytes(info.brace->elements);
    for (const auto& item : info.brace->items) {
      n += sizeof(item) + item.key.text.capacity() + item.value.text.capacity() + item.malformed.capacity();
    }
  }
  // A compiled plan may hold the part list once more, normalised, and a
  // step of its own for each side it compiles.
  n += parts_bytes(info.parts);
  if (info.plan) n += parts_bytes(info.parts) + info.parts.size() * 4 * kAllocation;
  if (info.index_link) n += sizeof(IndexLink) + parts_bytes(info.index_link->pieces) + info.index_link->blank.capacity();
  return n;
}

}  // namespace

std::string_view strip_text(std::string_view s) { return py_strip(s); }

std::string unescape_string_literal(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    const char n = s[i + 1];
    char r = 0;
    bool known = true;
    switch (n) {
      case '\\': r = '\\'; break;
      case '\'': r = '\''; break;
      case '"': r = '"'; break;
      case 'n': r = '\n'; break;
      case 't': r = '\t'; break;
      case 'r': r = '\r'; break;
      case 'b': r = '\b'; break;
      case 'f': r = '\f'; break;
      case 'v': r = '\v'; break;
      case '0': r = '\0'; break;
      case 'a': r = '\a'; break;
      default: known = false;
    }
    if (known) {
      out.push_back(r);
    } else {
      out.push_back('\\');
      out.push_back(n);  // a multi-byte character after the backslash is copied on by the next steps
    }
    i += 2;
  }
  return out;
}

bool is_valid_list_comprehension(std::string_view s) {
  const auto& types = python_types();
  const std::string code = "[" + std::string(s) + "]";
  try {
    py::object tree = types.ast_parse(python::text_of(code), py::arg("mode") = "eval");
    py::object body = tree.attr("body");
    if (!py::isinstance(body, types.ast_listcomp)) return false;
    return py::len(body.attr("generators")) >= 1;
  } catch (py::error_already_set&) {
    return false;  // any failure to parse means "not a comprehension"
  }
}

const TermInfo& term_info(std::string_view text, std::unique_ptr<TermInfo>& holder, bool& shared) {
  Cache& c = cache();
  {
    std::lock_guard lock(c.mutex);
    auto it = c.entries.find(text);
    if (it != c.entries.end()) {
      shared = true;
      return *it->second;
    }
  }
  std::unique_ptr<TermInfo> built = analyse(text);  // Python work: outside the lock
  if (text.size() <= kLongestCachedText) {
    std::lock_guard lock(c.mutex);
    auto it = c.entries.find(text);
    if (it != c.entries.end()) {  // another thread was first; ours goes
      shared = true;
      holder = std::move(built);
      return *it->second;
    }
    const std::size_t cost = kept_bytes(text, *built);
    if (c.bytes + cost <= kCacheBudget) {
      // Keys are never reused, so a binding made before a reset never
      // mistakes a newer reference for an older one.
      if (built->field_reference && c.field_keys < UINT32_MAX) built->field_key = ++c.field_keys;
      if (!built->literal && c.name_keys < UINT32_MAX) built->name_key = ++c.name_keys;
      const TermInfo* kept = built.release();
      c.entries.emplace(std::string(text), kept);
      c.bytes += cost;
      shared = true;
      return *kept;
    }
  }
  shared = false;
  holder = std::move(built);
  return *holder;
}

void reset_term_cache() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.entries.clear();  // the analyses themselves stay alive for parts that point at them
  c.bytes = 0;
}

}  // namespace vx::formula
