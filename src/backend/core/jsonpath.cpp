// Lexer, parser and evaluator of the extended JSONPath dialect.
//
// The dialect is defined by an LALR grammar with an operator-precedence
// table; we parse it with precedence climbing that resolves every conflict
// the way that table does, so odd-looking paths get the same tree:
//   - `|` binds tighter than `.`, so `$.a | $.b` is `($.(a | $)).b`;
//   - a bracket applies to everything on its left up to the nearest
//     parenthesis, filter or operand start, so `$..c[0]` is `($..c)[0]`;
//   - the right operand of `+ - *` extends as far as it can.
// Evaluation follows the dialect's semantics, except where the reference
// behaviour was a crash on ordinary data (see the notes at each node).
#include "backend/core/jsonpath.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <variant>

#include "backend/core/string_hash.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"

namespace vx::jsonpath {
namespace detail {

// ---------------------------------------------------------------------------
// Matches carry their context (the datum they were found in) because
// `parent` and `$` inside a nested step walk back up.

struct Datum;
using DatumPtr = std::shared_ptr<const Datum>;
struct Datum {
  Value value;
  DatumPtr context;
};
using Matches = std::vector<DatumPtr>;

DatumPtr make_datum(Value v, DatumPtr context = nullptr) {
  return std::make_shared<const Datum>(Datum{std::move(v), std::move(context)});
}

class Node {
 public:
  virtual ~Node() = default;
  virtual void find(const DatumPtr& d, Matches& out) const = 0;
  [[nodiscard]] virtual std::string describe() const = 0;
};
using NodePtr = std::unique_ptr<const Node>;

// Steps of one evaluation. Each `..` or `$` inside a path multiplies the
// matches of what stands before it, so a short path ("*.$.*.$..*.$..*") can
// ask for more matches than any document holds. The budget is a fixed
// number of steps, or, for a large document, a fixed multiple of its size
// (counted only when the fixed number runs out); past it the evaluation
// stops with an error instead of running for hours.
constexpr std::size_t kBaseSteps = 2'000'000;
constexpr std::size_t kStepsPerNode = 20;

struct StepBudget {
  std::size_t left = kBaseSteps;
  const Value* document = nullptr;
  bool sized = false;
};
thread_local StepBudget budget;

std::size_t count_nodes(const Value& root) {
  std::size_t n = 0;
  std::vector<const Value*> todo{&root};
  while (!todo.empty()) {
    const Value* v = todo.back();
    todo.pop_back();
    ++n;
    if (v->is_list()) {
      for (const auto& item : v->as_list().items) todo.push_back(&item);
    } else if (v->is_map()) {
      for (const auto& [k, item] : v->as_map()) todo.push_back(&item);
    }
  }
  return n;
}

void count_steps(std::size_t n = 1,
                 const char* refusal = "JSONPath evaluation stopped: too many matches for this document") {
  if (n > budget.left && !budget.sized && budget.document != nullptr) {
    budget.sized = true;
    const std::size_t allowed = count_nodes(*budget.document) * kStepsPerNode;
    if (allowed > kBaseSteps) budget.left += allowed - kBaseSteps;
  }
  if (n > budget.left) throw ValueError(refusal);
  budget.left -= n;
}

// `n`'s matches in `d` appended to `out`, counted against the budget.
void find_counted(const Node& n, const DatumPtr& d, Matches& out) {
  count_steps();
  const std::size_t before = out.size();
  n.find(d, out);
  count_steps(out.size() - before);
}

Matches find_all(const Node& n, const DatumPtr& d) {
  Matches out;
  find_counted(n, d, out);
  return out;
}

// ---------------------------------------------------------------------------
// Regular expressions (`=~` and `sub`) follow Python's `re` closely enough
// through PCRE2 in UTF mode with Unicode properties.

class Regex {
 public:
  explicit Regex(const std::string& pattern) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP, &err,
                          &offset, nullptr);
    if (code_ == nullptr) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(err, buf, sizeof buf);
      throw JsonPathError("Invalid regular expression " + py_repr_string(pattern) + ": " +
                          reinterpret_cast<const char*>(buf));
    }
  }
  ~Regex() { pcre2_code_free(code_); }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Python's re.search: true when the pattern matches anywhere.
  [[nodiscard]] bool search(const std::string& subject) const {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
  }
  // Anchored match at the start (Python's re.match); groups as texts, an
  // unset group as nullopt. Empty result when there is no match.
  [[nodiscard]] std::vector<std::optional<std::string>> match_groups(const std::string& subject) const {
    std::vector<std::optional<std::string>> groups;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, PCRE2_ANCHORED, md,
                         nullptr);
    if (rc > 0) {
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      std::uint32_t count = pcre2_get_ovector_count(md);
      for (std::uint32_t i = 0; i < count; ++i) {
        if (ov[2 * i] == PCRE2_UNSET) {
          groups.emplace_back(std::nullopt);
        } else {
          groups.emplace_back(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
        }
      }
    }
    pcre2_match_data_free(md);
    return groups;
  }
  // Global substitution; `replacement` is in PCRE2's `$` syntax.
  [[nodiscard]] std::string substitute(const std::string& subject, const std::string& replacement) const {
    std::string out(subject.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      PCRE2_SIZE out_len = out.size();
      int rc = pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                                reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
      if (rc >= 0) {
        out.resize(out_len);
        return out;
      }
      if (rc != PCRE2_ERROR_NOMEMORY) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(rc, buf, sizeof buf);
        throw ValueError(std::string("invalid substitution: ") + reinterpret_cast<const char*>(buf));
      }
      out.resize(out_len);
    }
    throw ValueError("invalid substitution");
  }

 private:
  pcre2_code* code_ = nullptr;
};

// Python's replacement template (`\1`, `\g<name>`, `\n`) as PCRE2's.
std::string python_repl_to_pcre2(const std::string& repl) {
  std::string out;
  for (std::size_t i = 0; i < repl.size(); ++i) {
    char c = repl[i];
    if (c == '$') {
      out += "$$";
      continue;
    }
    if (c != '\\' || i + 1 == repl.size()) {
      out += c;
      continue;
    }
    char n = repl[++i];
    if (n >= '0' && n <= '9') {
      std::string digits(1, n);
      if (i + 1 < repl.size() && repl[i + 1] >= '0' && repl[i + 1] <= '9') digits += repl[++i];
      out += "${" + digits + "}";
    } else if (n == 'g' && i + 1 < repl.size() && repl[i + 1] == '<') {
      auto close = repl.find('>', i + 2);
      if (close == std::string::npos) throw JsonPathError("missing >, unterminated name in " + py_repr_string(repl));
      out += "${" + repl.substr(i + 2, close - i - 2) + "}";
      i = close;
    } else {
      switch (n) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case '\\': out += '\\'; break;
        default: out += '\\'; out += n; break;
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Value helpers with Python's rules.

// Python's int(x) for the kinds JSON data holds; nullopt where Python would
// raise (those items simply do not match).
std::optional<std::int64_t> python_int(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Bool: return v.as_bool() ? 1 : 0;
    case ValueKind::Int: return v.as_int();
    case ValueKind::Float: {
      double d = v.as_float();
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
      return static_cast<std::int64_t>(std::trunc(d));
    }
    case ValueKind::Decimal: {
      const Decimal& d = v.as_decimal();
      if (!d.is_finite() || !d.fits_int64()) return std::nullopt;
      return d.to_int64();
    }
    case ValueKind::String: return parse_py_int64(v.as_string());
    default: return std::nullopt;
  }
}

std::size_t utf8_length(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::optional<std::size_t> python_len(const Value& v) {
  switch (v.kind()) {
    case ValueKind::String: return utf8_length(v.as_string());
    case ValueKind::Bytes: return v.as_bytes().data.size();
    case ValueKind::List: return v.as_list().items.size();
    case ValueKind::Map: return v.as_map().size();
    default: return std::nullopt;
  }
}

bool is_intlike(const Value& v) { return v.is_int() || v.is_bool(); }
std::int64_t intlike(const Value& v) { return v.is_bool() ? (v.as_bool() ? 1 : 0) : v.as_int(); }

// A text or list repeated `times` times. What it makes is counted against
// the evaluation's budget first: a short path could otherwise ask for
// terabytes ("$.name * 10000000000000").
Value repeat(const Value& seq, std::int64_t times) {
  const std::size_t each = seq.is_string() ? seq.as_string().size() : seq.as_list().items.size();
  if (times <= 0 || each == 0) return seq.is_string() ? Value(std::string()) : Value::list(std::vector<Value>());
  std::size_t made = 0;
  if (__builtin_mul_overflow(each, static_cast<std::size_t>(times), &made)) made = SIZE_MAX;
  count_steps(made, "JSONPath evaluation stopped: a repetition would make too large a value for this document");
  if (seq.is_string()) {
    std::string out;
    for (std::int64_t i = 0; i < times; ++i) out += seq.as_string();
    return Value(std::move(out));
  }
  std::vector<Value> items;
  for (std::int64_t i = 0; i < times; ++i) {
    for (const auto& item : seq.as_list().items) items.push_back(item);
  }
  return Value::list(std::move(items));
}

// Python's a <op> b for + - *; nullopt where Python raises TypeError (the
// whole operation then yields nothing, as the dialect does). Integer
// overflow beyond int64 also yields nothing: paths do not do big arithmetic.
std::optional<Value> arithmetic(char op, const Value& a, const Value& b) {
  if (is_intlike(a) && is_intlike(b)) {
    std::int64_t x = intlike(a);
    std::int64_t y = intlike(b);
    std::int64_t r = 0;
    bool overflow = op == '+' ? __builtin_add_overflow(x, y, &r)
                    : op == '-' ? __builtin_sub_overflow(x, y, &r)
                                : __builtin_mul_overflow(x, y, &r);
    if (overflow) return std::nullopt;
    return Value(r);
  }
  auto as_double = [](const Value& v) { return v.is_float() ? v.as_float() : static_cast<double>(intlike(v)); };
  if ((a.is_float() || is_intlike(a)) && (b.is_float() || is_intlike(b))) {
    double x = as_double(a);
    double y = as_double(b);
    return Value(op == '+' ? x + y : op == '-' ? x - y : x * y);
  }
  if ((a.is_decimal() || is_intlike(a)) && (b.is_decimal() || is_intlike(b))) {
    Decimal x = a.is_decimal() ? a.as_decimal() : Decimal::from_int(intlike(a));
    Decimal y = b.is_decimal() ? b.as_decimal() : Decimal::from_int(intlike(b));
    return Value(op == '+' ? x.add(y) : op == '-' ? x.sub(y) : x.mul(y));
  }
  if (op == '+') {
    if (a.is_string() && b.is_string()) return Value(a.as_string() + b.as_string());
    if (a.is_list() && b.is_list()) {
      std::vector<Value> items = a.as_list().items;
      items.insert(items.end(), b.as_list().items.begin(), b.as_list().items.end());
      return Value::list(std::move(items));
    }
  }
  if (op == '*') {
    if ((a.is_string() || a.is_list()) && is_intlike(b)) return repeat(a, intlike(b));
    if (is_intlike(a) && (b.is_string() || b.is_list())) return repeat(b, intlike(a));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Nodes.

class RootNode final : public Node {
 public:
  void find(const DatumPtr& d, Matches& out) const override {
    const Datum* top = d.get();
    while (top->context) top = top->context.get();
    out.push_back(make_datum(top->value));
  }
  std::string describe() const override { return "$"; }
};

class ThisNode final : public Node {
 public:
  void find(const DatumPtr& d, Matches& out) const override { out.push_back(d); }
  std::string describe() const override { return "`this`"; }
};

class ParentNode final : public Node {
 public:
  // A datum without context has no parent: no match (the reference yields
  // a null that breaks the next step).
  void find(const DatumPtr& d, Matches& out) const override {
    if (d->context) out.push_back(d->context);
  }
  std::string describe() const override { return "`parent`"; }
};

class ChildNode final : public Node {
 public:
  ChildNode(NodePtr l, NodePtr r) : left_(std::move(l)), right_(std::move(r)) {}
  void find(const DatumPtr& d, Matches& out) const override {
    for (const auto& sub : find_all(*left_, d)) find_counted(*right_, sub, out);
  }
  std::string describe() const override { return "(" + left_->describe() + "." + right_->describe() + ")"; }

 private:
  NodePtr left_, right_;
};

class WhereNode final : public Node {
 public:
  WhereNode(NodePtr l, NodePtr r, bool negate) : left_(std::move(l)), right_(std::move(r)), negate_(negate) {}
  void find(const DatumPtr& d, Matches& out) const override {
    for (const auto& sub : find_all(*left_, d)) {
      if (find_all(*right_, sub).empty() == negate_) out.push_back(sub);
    }
  }
  std::string describe() const override {
    return "(" + left_->describe() + (negate_ ? " wherenot " : " where ") + right_->describe() + ")";
  }

 private:
  NodePtr left_, right_;
  bool negate_;
};

class DescendantsNode final : public Node {
 public:
  DescendantsNode(NodePtr l, NodePtr r) : left_(std::move(l)), right_(std::move(r)) {}
  void find(const DatumPtr& d, Matches& out) const override {
    for (const auto& sub : find_all(*left_, d)) walk(sub, out);
  }
  std::string describe() const override { return "(" + left_->describe() + ".." + right_->describe() + ")"; }

 private:
  // The node's own matches first, then those of its children in order:
  // document order, depth first.
  void walk(const DatumPtr& d, Matches& out) const {
    find_counted(*right_, d, out);
    if (d->value.is_list()) {
      for (const auto& item : d->value.as_list().items) walk(make_datum(item, d), out);
    } else if (d->value.is_map()) {
      for (const auto& [k, v] : d->value.as_map()) walk(make_datum(v, d), out);
    }
  }
  NodePtr left_, right_;
};

class UnionNode final : public Node {
 public:
  UnionNode(NodePtr l, NodePtr r) : left_(std::move(l)), right_(std::move(r)) {}
  void find(const DatumPtr& d, Matches& out) const override {
    left_->find(d, out);
    right_->find(d, out);
  }
  std::string describe() const override { return "(" + left_->describe() + " | " + right_->describe() + ")"; }

 private:
  NodePtr left_, right_;
};

class FieldsNode final : public Node {
 public:
  explicit FieldsNode(std::vector<std::string> fields, std::optional<std::int64_t> number = std::nullopt)
      : fields_(std::move(fields)), number_(number) {
    any_ = std::find(fields_.begin(), fields_.end(), "*") != fields_.end();
  }
  void find(const DatumPtr& d, Matches& out) const override {
    if (!d->value.is_map()) return;
    const ValueMap& m = d->value.as_map();
    if (any_) {
      for (const auto& [k, v] : m) out.push_back(make_datum(v, d));
      return;
    }
    for (const auto& f : fields_) {
      if (const Value* v = m.find(std::string_view(f))) out.push_back(make_datum(*v, d));
    }
  }
  std::string describe() const override {
    std::string s;
    for (const auto& f : fields_) s += (s.empty() ? "" : ",") + py_repr_string(f);
    return s;
  }
  [[nodiscard]] const std::vector<std::string>& fields() const { return fields_; }
  // Set when the field came from a bare number, which an arithmetic
  // operator reads as that number.
  [[nodiscard]] std::optional<std::int64_t> number() const { return number_; }

 private:
  std::vector<std::string> fields_;
  std::optional<std::int64_t> number_;
  bool any_ = false;
};

class IndexNode final : public Node {
 public:
  explicit IndexNode(std::vector<std::int64_t> indices) : indices_(std::move(indices)) {}
  // Lists and texts (by character) are indexed; an index outside matches
  // nothing, also a negative one (the reference crashed there, and on
  // mappings).
  void find(const DatumPtr& d, Matches& out) const override {
    if (d->value.is_string()) {
      find_in_text(d, out);
      return;
    }
    if (!d->value.is_list()) return;
    const auto& items = d->value.as_list().items;
    auto n = static_cast<std::int64_t>(items.size());
    for (std::int64_t i : indices_) {
      std::int64_t at = i < 0 ? i + n : i;
      if (at >= 0 && at < n) out.push_back(make_datum(items[static_cast<std::size_t>(at)], d));
    }
  }
  std::string describe() const override {
    std::string s;
    for (auto i : indices_) s += (s.empty() ? "" : ",") + std::to_string(i);
    return "[" + s + "]";
  }

 private:
  void find_in_text(const DatumPtr& d, Matches& out) const {
    const std::string& text = d->value.as_string();
    std::vector<std::size_t> starts;  // byte offset of each character
    for (std::size_t i = 0; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    auto n = static_cast<std::int64_t>(starts.size());
    for (std::int64_t i : indices_) {
      std::int64_t at = i < 0 ? i + n : i;
      if (at < 0 || at >= n) continue;
      auto k = static_cast<std::size_t>(at);
      std::size_t end = k + 1 < starts.size() ? starts[k + 1] : text.size();
      out.push_back(make_datum(Value(text.substr(starts[k], end - starts[k])), d));
    }
  }

  std::vector<std::int64_t> indices_;
};

class SliceNode final : public Node {
 public:
  SliceNode(std::optional<std::int64_t> start, std::optional<std::int64_t> stop, std::optional<std::int64_t> step)
      : start_(start), stop_(stop), step_(step) {}
  void find(const DatumPtr& d, Matches& out) const override {
    if (d->value.is_none()) return;
    if (!d->value.is_list()) {
      // A single value is taken as a list of one, so `[*]` works on a field
      // that holds one item where others hold lists.
      find(make_datum(Value::list({d->value}), d->context), out);
      return;
    }
    const auto& items = d->value.as_list().items;
    auto n = static_cast<std::int64_t>(items.size());
    std::int64_t step = step_.value_or(1);
    std::int64_t lo = step > 0 ? 0 : -1;
    std::int64_t hi = step > 0 ? n : n - 1;
    auto adjust = [&](std::optional<std::int64_t> v, std::int64_t dflt) {
      if (!v) return dflt;
      std::int64_t x = *v < 0 ? *v + n : *v;
      return std::clamp(x, lo, hi);
    };
    std::int64_t start = adjust(start_, step > 0 ? 0 : n - 1);
    std::int64_t stop = adjust(stop_, step > 0 ? n : -1);
    for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
      out.push_back(make_datum(items[static_cast<std::size_t>(i)], d));
    }
  }
  std::string describe() const override {
    auto s = [](std::optional<std::int64_t> v) { return v ? std::to_string(*v) : std::string(); };
    return "[" + s(start_) + ":" + s(stop_) + ":" + s(step_) + "]";
  }

 private:
  std::optional<std::int64_t> start_, stop_, step_;
};

class ExpressionNode final : public Node {
 public:
  ExpressionNode(NodePtr target, std::string op, Value constant)
      : target_(std::move(target)), op_(std::move(op)), constant_(std::move(constant)) {
    if (op_ == "=~" && constant_.is_string()) regex_ = std::make_unique<Regex>(constant_.as_string());
  }
  void find(const DatumPtr& d, Matches& out) const override {
    Matches found = find_all(*target_, d);
    if (op_.empty()) {
      out.insert(out.end(), found.begin(), found.end());
      return;
    }
    for (const auto& m : found) {
      if (holds(m->value)) out.push_back(m);
    }
  }
  std::string describe() const override {
    return op_.empty() ? target_->describe() : target_->describe() + " " + op_ + " " + py_repr(constant_);
  }

 private:
  bool holds(const Value& found) const {
    Value v = found;
    // An integer constant compares against the item read as an integer
    // ("12" == 12, 8.95 < 9); an item that has no integer reading does not
    // match.
    if (constant_.is_int()) {
      auto i = python_int(found);
      if (!i) return false;
      v = Value(*i);
    }
    const Value& c = constant_;
    if (op_ == "==" || op_ == "=") return v == c;
    if (op_ == "!=") return !(v == c);
    if (op_ == "=~") return regex_ && v.is_string() && regex_->search(v.as_string());
    // Ordering across kinds (a text against a number) is no match rather
    // than a failure of the whole lookup.
    try {
      if (op_ == "<") return v < c;
      if (op_ == "<=") return v < c || v == c;
      if (op_ == ">") return c < v;
      if (op_ == ">=") return c < v || v == c;
    } catch (const TypeError&) {
      return false;
    }
    return false;
  }
  NodePtr target_;
  std::string op_;
  Value constant_;
  std::unique_ptr<Regex> regex_;
};

class FilterNode final : public Node {
 public:
  explicit FilterNode(std::vector<NodePtr> expressions) : expressions_(std::move(expressions)) {}
  void find(const DatumPtr& d, Matches& out) const override {
    DatumPtr list = d;
    if (d->value.is_map()) {
      // A mapping is filtered by its values.
      std::vector<Value> values;
      for (const auto& [k, v] : d->value.as_map()) values.push_back(v);
      list = make_datum(Value::list(std::move(values)), d->context);
    }
    if (!list->value.is_list()) return;
    for (const auto& item : list->value.as_list().items) {
      // Each item is tested on its own, as a root: `$` inside a filter is
      // the item.
      DatumPtr alone = make_datum(item);
      bool all = std::all_of(expressions_.begin(), expressions_.end(),
                             [&](const NodePtr& e) { return !find_all(*e, alone).empty(); });
      if (all) out.push_back(make_datum(item, list));
    }
  }
  std::string describe() const override {
    std::string s;
    for (const auto& e : expressions_) s += (s.empty() ? "" : " & ") + e->describe();
    return "[?" + s + "]";
  }

 private:
  std::vector<NodePtr> expressions_;
};

class LenNode final : public Node {
 public:
  void find(const DatumPtr& d, Matches& out) const override {
    if (auto n = python_len(d->value)) out.push_back(make_datum(Value(static_cast<std::int64_t>(*n))));
  }
  std::string describe() const override { return "`len`"; }
};

class KeysNode final : public Node {
 public:
  void find(const DatumPtr& d, Matches& out) const override {
    if (!d->value.is_map()) return;
    for (const auto& [k, v] : d->value.as_map()) out.push_back(make_datum(k));
  }
  std::string describe() const override { return "`keys`"; }
};

struct SortKey {
  NodePtr path;
  bool reverse = false;
};

class SortedNode final : public Node {
 public:
  explicit SortedNode(std::vector<SortKey> keys) : keys_(std::move(keys)) {}
  void find(const DatumPtr& d, Matches& out) const override {
    const Value& v = d->value;
    if (v.is_map() && !keys_.empty()) {
      out.push_back(d);
      return;
    }
    std::vector<Value> items;
    if (v.is_map()) {
      for (const auto& [k, x] : v.as_map()) items.push_back(k);
    } else if (v.is_list()) {
      items = v.as_list().items;
    } else {
      out.push_back(d);
      return;
    }
    // Python's sort is stable; an ordering Python refuses (a text against a
    // number) fails here too, with Python's TypeError.
    if (keys_.empty()) {
      std::stable_sort(items.begin(), items.end(), [](const Value& a, const Value& b) { return a < b; });
    } else {
      std::stable_sort(items.begin(), items.end(),
                       [this](const Value& a, const Value& b) { return compare(a, b) < 0; });
    }
    out.push_back(make_datum(Value::list(std::move(items))));
  }
  std::string describe() const override {
    if (keys_.empty()) return "`sorted`";
    std::string s;
    for (const auto& k : keys_) s += std::string(k.reverse ? "\\" : "/") + k.path->describe();
    return "[" + s + "]";
  }

 private:
  // Keys that are missing, ambiguous or equal fall through to the next key.
  int compare(const Value& a, const Value& b) const {
    DatumPtr da = make_datum(a);
    DatumPtr db = make_datum(b);
    for (const auto& key : keys_) {
      Matches l = find_all(*key.path, da);
      Matches r = find_all(*key.path, db);
      if (l.size() != 1 || r.size() != 1 || l[0]->value == r[0]->value) continue;
      bool less = l[0]->value < r[0]->value;
      return less ? (key.reverse ? 1 : -1) : (key.reverse ? -1 : 1);
    }
    return 0;
  }
  std::vector<SortKey> keys_;
};

using Operand = std::variant<NodePtr, Value>;

class OperationNode final : public Node {
 public:
  OperationNode(Operand l, char op, Operand r) : left_(std::move(l)), op_(op), right_(std::move(r)) {}
  void find(const DatumPtr& d, Matches& out) const override {
    const auto* ln = std::get_if<NodePtr>(&left_);
    const auto* rn = std::get_if<NodePtr>(&right_);
    std::vector<Value> results;
    if (ln && rn) {
      Matches l = find_all(**ln, d);
      Matches r = find_all(**rn, d);
      if (l.empty() || l.size() != r.size()) return;
      for (std::size_t i = 0; i < l.size(); ++i) {
        auto v = arithmetic(op_, l[i]->value, r[i]->value);
        if (!v) return;
        results.push_back(std::move(*v));
      }
    } else if (ln) {
      for (const auto& m : find_all(**ln, d)) {
        auto v = arithmetic(op_, m->value, std::get<Value>(right_));
        if (!v) return;
        results.push_back(std::move(*v));
      }
    } else if (rn) {
      for (const auto& m : find_all(**rn, d)) {
        auto v = arithmetic(op_, std::get<Value>(left_), m->value);
        if (!v) return;
        results.push_back(std::move(*v));
      }
    } else {
      auto v = arithmetic(op_, std::get<Value>(left_), std::get<Value>(right_));
      if (!v) return;
      results.push_back(std::move(*v));
    }
    for (auto& v : results) out.push_back(make_datum(std::move(v)));
  }
  std::string describe() const override {
    auto side = [](const Operand& o) {
      if (const auto* n = std::get_if<NodePtr>(&o)) return (*n)->describe();
      return py_repr(std::get<Value>(o));
    };
    return "(" + side(left_) + " " + op_ + " " + side(right_) + ")";
  }

 private:
  Operand left_;
  char op_;
  Operand right_;
};

class StrNode final : public Node {
 public:
  void find(const DatumPtr& d, Matches& out) const override { out.push_back(make_datum(Value(py_str(d->value)))); }
  std::string describe() const override { return "`str()`"; }
};

class SplitNode final : public Node {
 public:
  SplitNode(std::string chars, std::optional<std::int64_t> segment, std::int64_t max_split, std::string text)
      : chars_(std::move(chars)), segment_(segment), max_split_(max_split), text_(std::move(text)) {}
  // Anything that fails (not a text, segment out of range) is no match.
  void find(const DatumPtr& d, Matches& out) const override {
    if (!d->value.is_string() || chars_.empty()) return;
    const std::string& s = d->value.as_string();
    std::vector<Value> parts;
    std::size_t pos = 0;
    std::int64_t splits = 0;
    while (max_split_ < 0 || splits < max_split_) {
      auto at = s.find(chars_, pos);
      if (at == std::string::npos) break;
      parts.emplace_back(s.substr(pos, at - pos));
      pos = at + chars_.size();
      ++splits;
    }
    parts.emplace_back(s.substr(pos));
    if (!segment_) {
      out.push_back(make_datum(Value::list(std::move(parts))));
      return;
    }
    auto n = static_cast<std::int64_t>(parts.size());
    std::int64_t at = *segment_ < 0 ? *segment_ + n : *segment_;
    if (at < 0 || at >= n) return;
    out.push_back(make_datum(parts[static_cast<std::size_t>(at)]));
  }
  std::string describe() const override { return "`" + text_ + "`"; }

 private:
  std::string chars_;
  std::optional<std::int64_t> segment_;
  std::int64_t max_split_;
  std::string text_;
};

class SubNode final : public Node {
 public:
  SubNode(const std::string& expr, const std::string& repl, std::string text)
      : regex_(expr), repl_(python_repl_to_pcre2(repl)), text_(std::move(text)) {}
  // A value the substitution leaves unchanged is no match; so is a value
  // that is not text.
  void find(const DatumPtr& d, Matches& out) const override {
    if (!d->value.is_string()) return;
    std::string r = regex_.substitute(d->value.as_string(), repl_);
    if (r != d->value.as_string()) out.push_back(make_datum(Value(std::move(r))));
  }
  std::string describe() const override { return "`" + text_ + "`"; }

 private:
  Regex regex_;
  std::string repl_;
  std::string text_;
};

// ---------------------------------------------------------------------------
// Lexer.

enum class Tok : std::uint8_t {
  End,
  Id,
  Number,
  Float,
  Bool,
  NamedOperator,
  FilterOp,
  SortDirection,
  DoubleDot,
  Where,
  WhereNot,
  Literal,
};

struct Token {
  Tok type = Tok::End;
  std::string text;  // ID text, operator text, literal character, named-operator body
  std::int64_t number = 0;
  // A whole number beyond 64 bits: `number` holds the farthest bound a
  // list could have, of its sign. Only an index or a slice bound takes it
  // (as the reference does, past any list); anywhere else it is refused.
  bool far = false;
  double real = 0;
  bool boolean = false;
  std::size_t pos = 0;
};

bool is_id_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_id_char(char c) { return is_id_start(c) || (c >= '0' && c <= '9') || c == '@' || c == '-'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_py_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string error_at(std::size_t pos, const std::string& what) {
  return "Error on line 1, col " + std::to_string(pos) + ": " + what;
}

// Rules are tried in the dialect's order at each position: booleans, sort
// directions, names, floats, integers, quoted names and operators, the
// comparison operators and `..`, then single-character literals. The first
// rule that matches wins (not the longest), hence `trueish` is `true` +
// `ish`, and `/` is always a sort direction.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      ++i;
      continue;
    }
    Token t;
    t.pos = i;
    if (s.substr(i, 4) == "true" || s.substr(i, 5) == "false") {
      t.type = Tok::Bool;
      t.boolean = s[i] == 't';
      t.text = t.boolean ? "True" : "False";
      i += t.boolean ? 4 : 5;
      out.push_back(std::move(t));
      continue;
    }
    {
      std::size_t j = i;
      if (s[j] == ',') ++j;
      while (j < n && is_py_space(s[j])) ++j;
      if (j < n && (s[j] == '/' || s[j] == '\\')) {
        t.type = Tok::SortDirection;
        t.text = std::string(1, s[j]);
        i = j + 1;
        out.push_back(std::move(t));
        continue;
      }
    }
    {
      std::size_t j = i;
      if (s[j] == '@') ++j;
      if (j < n && is_id_start(s[j])) {
        ++j;
        while (j < n && is_id_char(s[j])) ++j;
        t.text = std::string(s.substr(i, j - i));
        t.type = t.text == "where" ? Tok::Where : t.text == "wherenot" ? Tok::WhereNot : Tok::Id;
        i = j;
        out.push_back(std::move(t));
        continue;
      }
    }
    {
      std::size_t j = i;
      if (s[j] == '-') ++j;
      std::size_t digits_start = j;
      while (j < n && is_digit(s[j])) ++j;
      if (j > digits_start) {
        if (j + 1 < n && s[j] == '.' && is_digit(s[j + 1])) {
          std::size_t k = j + 1;
          while (k < n && is_digit(s[k])) ++k;
          t.type = Tok::Float;
          t.text = std::string(s.substr(i, k - i));
          t.real = std::strtod(t.text.c_str(), nullptr);
          i = k;
        } else {
          t.type = Tok::Number;
          t.text = std::string(s.substr(i, j - i));
          auto [p, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), t.number);
          if (ec == std::errc::result_out_of_range) {
            constexpr std::int64_t kFar = 1'000'000'000'000'000'000;
            t.far = true;
            t.number = t.text.front() == '-' ? -kFar : kFar;
          } else if (ec != std::errc()) {
            throw JsonPathError(error_at(i, "number out of range: " + t.text));
          }
          i = j;
        }
        out.push_back(std::move(t));
        continue;
      }
    }
    if (c == '\'' || c == '"' || c == '`') {
      std::string value;
      std::size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        if (s[j] == '\\' && j + 1 < n) {
          // A backslash takes the next character literally (a whole UTF-8
          // sequence when it is one).
          std::size_t len = 1;
          auto lead = static_cast<unsigned char>(s[j + 1]);
          if (lead >= 0xF0) len = 4;
          else if (lead >= 0xE0) len = 3;
          else if (lead >= 0xC0) len = 2;
          value.append(s.substr(j + 1, len));
          j += 1 + len;
          continue;
        }
        if (s[j] == c) {
          closed = true;
          break;
        }
        value += s[j++];
      }
      if (!closed) throw JsonPathError("Unexpected EOF in string literal or identifier");
      t.type = c == '`' ? Tok::NamedOperator : Tok::Id;
      t.text = std::move(value);
      i = j + 1;
      out.push_back(std::move(t));
      continue;
    }
    {
      static constexpr std::string_view ops[] = {"=~", "==", "<=", ">=", "!=", "=", "<", ">"};
      bool matched = false;
      for (auto op : ops) {
        if (s.substr(i, op.size()) == op) {
          t.type = Tok::FilterOp;
          t.text = std::string(op);
          i += op.size();
          matched = true;
          break;
        }
      }
      if (matched) {
        out.push_back(std::move(t));
        continue;
      }
    }
    if (s.substr(i, 2) == "..") {
      t.type = Tok::DoubleDot;
      t.text = "..";
      i += 2;
      out.push_back(std::move(t));
      continue;
    }
    static constexpr std::string_view literals = "*.[]()$,:|&~?@+/-";
    if (literals.find(c) != std::string_view::npos) {
      t.type = Tok::Literal;
      t.text = std::string(1, c);
      ++i;
      out.push_back(std::move(t));
      continue;
    }
    throw JsonPathError(error_at(i, "Unexpected character: " + std::string(1, c)));
  }
  Token end;
  end.pos = n;
  out.push_back(end);
  return out;
}

// ---------------------------------------------------------------------------
// Parser.

// Binding levels of the infix operators, loosest first. Arithmetic is the
// loosest; `wherenot` the tightest. Brackets have no level of their own:
// they wait until every pending operator is reduced.
int infix_level(const Token& t) {
  if (t.type == Tok::DoubleDot) return 4;
  if (t.type == Tok::Where) return 8;
  if (t.type == Tok::WhereNot) return 9;
  if (t.type != Tok::Literal) return 0;
  switch (t.text[0]) {
    case '+':
    case '-': return 1;
    case '*': return 2;
    case '.': return 5;
    case '|': return 6;
    case '&': return 7;
    default: return 0;
  }
}

bool is_arith(const Token& t) {
  return t.type == Tok::Literal && (t.text == "+" || t.text == "-" || t.text == "*");
}

class Parser {
 public:
  explicit Parser(std::string_view text) : tokens_(tokenize(text)) {}

  NodePtr parse_all() {
    NodePtr n = expr(0);
    if (peek().type != Tok::End) fail(peek());
    return n;
  }

 private:
  const Token& peek(std::size_t ahead = 0) const { return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)]; }
  const Token& next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }
  bool at_literal(char c, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.type == Tok::Literal && t.text[0] == c;
  }
  void expect_literal(char c) {
    if (!at_literal(c)) fail(peek());
    next();
  }
  // The number a token holds, refused when it is beyond 64 bits.
  static std::int64_t exact(const Token& t) {
    if (t.far) throw JsonPathError(error_at(t.pos, "number out of range: " + t.text));
    return t.number;
  }

  [[noreturn]] static void fail(const Token& t) {
    if (t.type == Tok::End) throw JsonPathError("Parse error near the end of string!");
    throw JsonPathError("Parse error at 1:" + std::to_string(t.pos) + " near token " + t.text + " (" +
                        type_name(t) + ")");
  }
  static std::string type_name(const Token& t) {
    switch (t.type) {
      case Tok::Id: return "ID";
      case Tok::Number: return "NUMBER";
      case Tok::Float: return "FLOAT";
      case Tok::Bool: return "BOOL";
      case Tok::NamedOperator: return "NAMED_OPERATOR";
      case Tok::FilterOp: return "FILTER_OP";
      case Tok::SortDirection: return "SORT_DIRECTION";
      case Tok::DoubleDot: return "DOUBLEDOT";
      case Tok::Where: return "WHERE";
      case Tok::WhereNot: return "WHERENOT";
      case Tok::Literal: return t.text;
      case Tok::End: return "END";
    }
    return "?";
  }

  // An operand of + - *: a lone name is read as its text and a name made
  // from a bare number as that number.
  static Operand operand(NodePtr n) {
    if (const auto* f = dynamic_cast<const FieldsNode*>(n.get()); f && f->fields().size() == 1) {
      if (f->number()) return Value(*f->number());
      return Value(f->fields()[0]);
    }
    return Operand(std::move(n));
  }

  // The right operand of an arithmetic operator takes everything that
  // follows. A bare number there is a constant, except after a float on the
  // left, where the grammar reads it as a name (so its text); a bare float
  // is a constant, except after a number on the left, where the grammar has
  // no rule for it.
  enum class Left : std::uint8_t { Number, Float, Path };
  Operand arith_right(Left left) {
    const Token& t = peek();
    if (t.type == Tok::Number && !is_arith(peek(1))) {
      const Token& c = next();
      return left == Left::Float ? Value(c.text) : Value(exact(c));
    }
    if (t.type == Tok::Float && !is_arith(peek(1))) {
      if (left == Left::Number) fail(t);
      return Value(next().real);
    }
    return operand(expr(0));
  }

  // Nesting is bounded so a hostile path cannot exhaust the stack.
  static constexpr int kMaxDepth = 200;
  struct DepthGuard {
    explicit DepthGuard(int& depth) : depth_(depth) {
      if (++depth_ > kMaxDepth) {
        --depth_;
        throw JsonPathError("Path is nested too deeply");
      }
    }
    ~DepthGuard() { --depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    int& depth_;
  };

  NodePtr expr(int min_level) {
    DepthGuard guard(depth_);
    NodePtr left = prefix();
    for (;;) {
      const Token& t = peek();
      if (at_literal('[')) {
        if (min_level > 0) break;
        left = bracket(std::move(left));
        continue;
      }
      int level = infix_level(t);
      if (level == 0 || level < min_level) break;
      Token op = next();
      if (is_arith(op)) {
        Operand l = operand(std::move(left));
        Operand r = arith_right(Left::Path);
        left = std::make_unique<OperationNode>(std::move(l), op.text[0], std::move(r));
        continue;
      }
      NodePtr right = expr(level + 1);
      left = binary(op, std::move(left), std::move(right));
    }
    return left;
  }

  static NodePtr binary(const Token& op, NodePtr l, NodePtr r) {
    if (op.type == Tok::DoubleDot) return std::make_unique<DescendantsNode>(std::move(l), std::move(r));
    if (op.type == Tok::Where) return std::make_unique<WhereNode>(std::move(l), std::move(r), false);
    if (op.type == Tok::WhereNot) return std::make_unique<WhereNode>(std::move(l), std::move(r), true);
    switch (op.text[0]) {
      case '.': return std::make_unique<ChildNode>(std::move(l), std::move(r));
      case '|': return std::make_unique<UnionNode>(std::move(l), std::move(r));
      default:
        // The reference parses intersections but cannot evaluate them.
        throw JsonPathError("Intersection ('&') of paths is not supported");
    }
  }

  NodePtr prefix() {
    const Token& t = peek();
    switch (t.type) {
      case Tok::Id: {
        std::vector<std::string> fields{next().text};
        while (at_literal(',') && peek(1).type == Tok::Id) {
          next();
          fields.push_back(next().text);
        }
        return std::make_unique<FieldsNode>(std::move(fields));
      }
      case Tok::Number:
      case Tok::Float: {
        Token num = next();
        if (is_arith(peek())) {
          Token op = next();
          Operand l = num.type == Tok::Number ? Value(exact(num)) : Value(num.real);
          Operand r = arith_right(num.type == Tok::Number ? Left::Number : Left::Float);
          return std::make_unique<OperationNode>(std::move(l), op.text[0], std::move(r));
        }
        if (num.type == Tok::Float) fail(num);
        return std::make_unique<FieldsNode>(std::vector<std::string>{num.text}, exact(num));
      }
      case Tok::NamedOperator: return named_operator(next());
      case Tok::Literal: break;
      default: fail(t);
    }
    switch (t.text[0]) {
      case '$': next(); return std::make_unique<RootNode>();
      case '@': next(); return std::make_unique<ThisNode>();
      case '*': next(); return std::make_unique<FieldsNode>(std::vector<std::string>{"*"});
      case '(': {
        next();
        NodePtr inner = expr(0);
        expect_literal(')');
        // A parenthesised number is a name again, not a number.
        if (const auto* f = dynamic_cast<const FieldsNode*>(inner.get()); f && f->number()) {
          return std::make_unique<FieldsNode>(f->fields());
        }
        return inner;
      }
      case '[': return bracket(nullptr);
      default: fail(t);
    }
  }

  static NodePtr child_of(NodePtr left, NodePtr right) {
    if (!left) return right;
    return std::make_unique<ChildNode>(std::move(left), std::move(right));
  }

  // `[` ... `]` after `left` (or alone at the start of a path).
  NodePtr bracket(NodePtr left) {
    next();  // '['
    const Token& t = peek();
    if (left && t.type == Tok::Literal && t.text == "?") {
      next();
      std::vector<NodePtr> exprs = expressions();
      expect_literal(']');
      return child_of(std::move(left), std::make_unique<FilterNode>(std::move(exprs)));
    }
    if (left && t.type == Tok::SortDirection) {
      std::vector<SortKey> keys;
      while (peek().type == Tok::SortDirection) {
        bool reverse = next().text != "/";
        keys.push_back(SortKey{expr(0), reverse});
      }
      expect_literal(']');
      return child_of(std::move(left), std::make_unique<SortedNode>(std::move(keys)));
    }
    if (t.type == Tok::Literal && t.text == "*" && at_literal(']', 1)) {
      next();
      next();
      return child_of(std::move(left), std::make_unique<SliceNode>(std::nullopt, std::nullopt, std::nullopt));
    }
    if (t.type == Tok::Id) {
      std::vector<std::string> fields{next().text};
      while (at_literal(',') && peek(1).type == Tok::Id) {
        next();
        fields.push_back(next().text);
      }
      expect_literal(']');
      return child_of(std::move(left), std::make_unique<FieldsNode>(std::move(fields)));
    }
    // Index list or slice.
    std::optional<std::int64_t> first;
    if (t.type == Tok::Number) first = next().number;
    if (first && (at_literal(']') || at_literal(','))) {
      std::vector<std::int64_t> indices{*first};
      while (at_literal(',')) {
        next();
        if (peek().type != Tok::Number) fail(peek());
        indices.push_back(next().number);
      }
      expect_literal(']');
      return child_of(std::move(left), std::make_unique<IndexNode>(std::move(indices)));
    }
    if (!at_literal(':')) fail(peek());
    next();
    std::optional<std::int64_t> stop;
    std::optional<std::int64_t> step;
    if (peek().type == Tok::Number) stop = next().number;
    if (at_literal(':')) {
      next();
      if (peek().type == Tok::Number) step = next().number;
      if (step && *step == 0) throw JsonPathError("slice step cannot be zero");
    }
    expect_literal(']');
    return child_of(std::move(left), std::make_unique<SliceNode>(first, stop, step));
  }

  // expressions := expression ('&' expression)* | '(' expressions ')' ...
  std::vector<NodePtr> expressions() {
    std::vector<NodePtr> out = expression_group();
    while (at_literal('&')) {
      next();
      auto more = expression_group();
      for (auto& e : more) out.push_back(std::move(e));
    }
    return out;
  }

  std::vector<NodePtr> expression_group() {
    DepthGuard guard(depth_);
    if (at_literal('(')) {
      // Either a parenthesised group of expressions or a path that starts
      // with a parenthesis; try the group first.
      std::size_t saved = pos_;
      try {
        next();
        std::vector<NodePtr> inner = expressions();
        if (at_literal(')') && (at_literal('&', 1) || at_literal(']', 1) || at_literal(')', 1))) {
          next();
          return inner;
        }
      } catch (const JsonPathError&) {
      }
      pos_ = saved;
    }
    std::vector<NodePtr> one;
    one.push_back(expression());
    return one;
  }

  NodePtr expression() {
    NodePtr target = expr(0);
    if (peek().type != Tok::FilterOp) return std::make_unique<ExpressionNode>(std::move(target), "", Value());
    std::string op = next().text;
    const Token& v = peek();
    Value constant;
    switch (v.type) {
      case Tok::Id: constant = Value(v.text); break;
      case Tok::Number: constant = Value(exact(v)); break;
      case Tok::Float: constant = Value(v.real); break;
      case Tok::Bool: constant = Value(v.boolean); break;
      default: fail(v);
    }
    next();
    return std::make_unique<ExpressionNode>(std::move(target), std::move(op), std::move(constant));
  }

  static NodePtr named_operator(const Token& t) {
    const std::string& name = t.text;
    if (name == "this") return std::make_unique<ThisNode>();
    if (name == "parent") return std::make_unique<ParentNode>();
    if (name == "len") return std::make_unique<LenNode>();
    if (name == "keys") return std::make_unique<KeysNode>();
    if (name == "sorted") return std::make_unique<SortedNode>(std::vector<SortKey>{});
    if (name.starts_with("str(")) {
      if (!name.starts_with("str()")) throw JsonPathError(name + " is not valid");
      return std::make_unique<StrNode>();
    }
    if (name.starts_with("split(")) {
      static const Regex split_syntax(
          R"(split(?:\s+)?\((?:\s+)?(?P<quote>(?:(?:'|"))?)(.+)(?P=quote)(?:\s+)?,(?:\s+)?((?:(?:\-)?\d+|\*))(?:\s+)?,(?:\s+)?((?:\-)?\d+)(?:\s+)?\))");
      auto g = split_syntax.match_groups(name);
      if (g.size() < 5 || !g[2] || !g[3] || !g[4]) throw JsonPathError(name + " is not valid");
      std::optional<std::int64_t> segment;
      if (*g[3] != "*") segment = std::stoll(*g[3]);
      return std::make_unique<SplitNode>(*g[2], segment, std::stoll(*g[4]), name);
    }
    if (name.starts_with("sub(")) {
      static const Regex sub_syntax(R"(sub\(/(.*)/,\s+(.*)\))");
      auto g = sub_syntax.match_groups(name);
      if (g.size() < 3 || !g[1] || !g[2]) throw JsonPathError(name + " is not valid");
      auto strip = [](std::string s) {
        std::size_t b = 0;
        std::size_t e = s.size();
        while (b < e && is_py_space(s[b])) ++b;
        while (e > b && is_py_space(s[e - 1])) --e;
        return s.substr(b, e - b);
      };
      return std::make_unique<SubNode>(strip(*g[1]), strip(*g[2]), name);
    }
    throw JsonPathError("Unknown named operator `" + name + "` at 1:" + std::to_string(t.pos));
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace detail

JsonPath::JsonPath(std::string text, std::unique_ptr<const detail::Node> root)
    : text_(std::move(text)), root_(std::move(root)) {}
JsonPath::~JsonPath() = default;

std::vector<Value> JsonPath::find(const Value& data) const {
  detail::Matches matches;
  // Each evaluation gets the whole budget (restored for an enclosing one).
  struct Scope {
    detail::StepBudget saved = detail::budget;
    explicit Scope(const Value& doc) { detail::budget = detail::StepBudget{detail::kBaseSteps, &doc, false}; }
    ~Scope() { detail::budget = saved; }
  } scope(data);
  root_->find(detail::make_datum(data), matches);
  std::vector<Value> out;
  out.reserve(matches.size());
  for (const auto& m : matches) out.push_back(m->value);
  return out;
}

std::string JsonPath::describe() const { return root_->describe(); }

JsonPathPtr parse(std::string_view text) {
  detail::Parser parser(text);
  return std::make_shared<const JsonPath>(std::string(text), parser.parse_all());
}

namespace {

// Paths come from adaptors, mappings and user code; a bounded cache keeps a
// stream of generated paths from growing memory without end.
constexpr std::size_t kCacheLimit = 4096;

struct Cache {
  std::shared_mutex mutex;
  StringMap<JsonPathPtr> paths;
};

Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

JsonPathPtr compile(std::string_view text) {
  Cache& c = cache();
  {
    std::shared_lock lock(c.mutex);
    if (auto it = c.paths.find(text); it != c.paths.end()) return it->second;
  }
  // Parse outside the lock: a slow or failing parse never blocks readers.
  JsonPathPtr compiled = parse(text);
  std::unique_lock lock(c.mutex);
  if (c.paths.size() >= kCacheLimit) c.paths.clear();
  auto [it, inserted] = c.paths.emplace(std::string(text), compiled);
  return it->second;
}

}  // namespace vx::jsonpath
