#include "backend/formula/evaluation.hpp"

#include <Python.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <array>

#include "backend/formula/bounds_internal.hpp"
#include "backend/formula/depth_scan.hpp"
#include "backend/formula/evaluator_hooks_internal.hpp"
#include "backend/formula/python_types.hpp"
#include "backend/formula/safe_builtins.hpp"
#include "backend/formula/term_cache.hpp"

namespace vx::formula {

namespace {

// Nesting of term and part-list evaluations at which a formula is given up;
// Python's own limit guards the Python code a formula calls. The levels fit
// the stack of the threads we run on, but the cost of a level depends on
// the build (instrumented builds use far larger frames) and a thread's stack
// may be small, so the stack left is checked too.
constexpr int kMaxDepth = 900;

// Bytes of text that the parts being evaluated at once may hold between
// them. An analysis keeps several copies of its text's pieces, so this
// bounds one evaluation's memory to some tens of megabytes, whatever the
// length and depth of the formula; an ordinary formula stays far below.
constexpr std::size_t kMaxOpenTextBytes = 8'000'000;

// This thread's stack: its lowest address, and the address below which it
// is too short to go deeper (a reserve at its end stays free for the frames
// between two checks and for throwing the error). Zeros when unknown.
struct StackBounds {
  std::uintptr_t low = 0;
  std::uintptr_t floor = 0;
};

const StackBounds& stack_bounds() {
  thread_local const StackBounds bounds = [] {
    StackBounds b;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
    void* low = nullptr;
    std::size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || low == nullptr) return b;
    b.low = reinterpret_cast<std::uintptr_t>(low);
    b.floor = b.low + std::min<std::size_t>(size / 4, 512 * 1024);
    return b;
  }();
  return bounds;
}

// Stacks grow downwards on the machines we build for. The frame address is
// the real stack even where an instrumented build moves locals elsewhere.
// A frame outside the thread's own stack (none of ours) is not judged.
bool stack_nearly_used_up(std::uintptr_t low, std::uintptr_t floor) {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here >= low && here < floor;
}

py::object steal(PyObject* o) {
  if (o == nullptr) python::throw_python_error();
  return py::reinterpret_steal<py::object>(o);
}

py::object type_of(py::handle v) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(v.ptr())));
}

bool truthy(py::handle v) {
  const int r = PyObject_IsTrue(v.ptr());
  if (r < 0) python::throw_python_error();
  return r == 1;
}

bool is_decimal(py::handle v) {
  const int r = PyObject_IsInstance(v.ptr(), python_types().decimal.ptr());
  if (r < 0) python::throw_python_error();
  return r == 1;
}

std::string text_of_object(py::handle v) {
  return python::utf8_of(steal(PyObject_Str(v.ptr())));
}

// The part list as Python writes a list of texts: ['a', 'is', 'None'].
std::string part_list_text(PartSpan parts) {
  py::list l;
  for (const auto& p : parts) l.append(python::text_of(p.text));
  return python::utf8_of(steal(PyObject_Repr(l.ptr())));
}

constexpr std::array<std::string_view, 21> kMarkers = {"for", "in", "if", "else", "or", "and", "not", "not in",
                                                       "==", "!=", ">", "<", ">=", "<=", "+", "-", "%", "*",
                                                       "/", ".", "="};

constexpr std::uint32_t bit_of(std::string_view marker) {
  for (std::size_t i = 0; i < kMarkers.size(); ++i)
    if (kMarkers[i] == marker) return 1U << i;
  return 0;
}

// Forced to compile-time constants, so a lookup costs one compare.
template <std::size_t N>
struct MarkerName {
  char text[N];
  constexpr MarkerName(const char (&s)[N]) {  // NOLINT(google-explicit-constructor)
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};
template <MarkerName M>
constexpr std::uint32_t kBit = bit_of(std::string_view(M.text, sizeof(M.text) - 1));

std::uint32_t markers_in(PartSpan parts) {
  std::uint32_t present = 0;
  for (const auto& p : parts) present |= p.marker;
  return present;
}

long index_of_bit(PartSpan parts, std::uint32_t bit) {
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (parts[i].marker == bit) return static_cast<long>(i);
  return -1;
}

bool is_bracketed(const Part& p) { return p.text.size() >= 2 && p.text.front() == '[' && p.text.back() == ']'; }

// Parts after which a "-" can only be a sign. Validation never reads such a
// "-" as a binary minus: an attempt there could only fail and leave issues.
bool is_operator_part(std::string_view p) {
  static constexpr std::array<std::string_view, 21> kOperators = {
      "+", "-", "*", "/", "%", ".", "==", "!=", ">", "<", ">=", "<=", "in", "not in", "not", "and", "or", "if",
      "else", "for", "="};
  return std::find(kOperators.begin(), kOperators.end(), p) != kOperators.end();
}

// By the parts' marker bits, which stand for exactly these texts.
bool needs_normalising(PartSpan parts) {
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].marker == kBit<"-"> && parts[i + 1].marker == kBit<"-">) return true;
    if (parts[i].marker == kBit<"not"> && parts[i + 1].marker == kBit<"in">) return true;
  }
  return false;
}

PartList merge_not_in(PartList parts) {
  PartList out;
  out.reserve(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].text == "not" && i + 1 < parts.size() && parts[i + 1].text == "in") {
      out.emplace_back(std::string("not in"));
      ++i;
    } else {
      out.push_back(parts[i]);
    }
  }
  return out;
}

// Decimal arithmetic takes a plain int exactly as its text would give it,
// so an int (not a bool) is passed on unconverted.
py::object to_decimal(py::handle v) {
  if (PyLong_CheckExact(v.ptr()) || is_decimal(v)) return py::reinterpret_borrow<py::object>(v);
  py::object text = steal(PyObject_Str(v.ptr()));
  return steal(PyObject_CallOneArg(python_types().decimal.ptr(), text.ptr()));
}

using BinaryOp = PyObject* (*)(PyObject*, PyObject*);

py::object arithmetic(BinaryOp op, py::handle left, py::handle right) {
  if (is_decimal(left) || is_decimal(right)) {
    py::object l = to_decimal(left);
    py::object r = to_decimal(right);
    return steal(op(l.ptr(), r.ptr()));
  }
  return steal(op(left.ptr(), right.ptr()));
}

// The stack bounds are the evaluating thread's, read once per evaluation.
class DepthGuard {
 public:
  DepthGuard(int& depth, std::uintptr_t stack_low, std::uintptr_t stack_floor) : depth_(depth) {
    // Every term and part list passes here, so a formula that loops (a
    // comprehension over a long range) meets its time bound here.
    bounds::check_time();
    if (++depth_ > kMaxDepth || stack_nearly_used_up(stack_low, stack_floor)) {
      --depth_;
      throw RecursionLimitExceeded();
    }
  }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int& depth_;
};

// What an open part's text adds to the text held by the parts open around
// it, for as long as it is evaluated.
class OpenText {
 public:
  OpenText(std::size_t& open, std::string_view text) : open_(open), size_(text.size()) {
    if (open_ + size_ > kMaxOpenTextBytes) throw NestingTooDeep(too_deep(text));
    open_ += size_;
  }
  ~OpenText() { open_ -= size_; }
  OpenText(const OpenText&) = delete;
  OpenText& operator=(const OpenText&) = delete;

 private:
  // The finding names the part at which the bound was reached by the
  // characters it begins with.
  std::string too_deep(std::string_view text) const {
    constexpr std::size_t kShown = 40;
    std::size_t end = 0;
    for (std::size_t shown = 0; end < text.size() && shown < kShown; ++shown) (void)detail::decode_at(text, end);
    return "nested too deeply: the parts open around the part beginning '" + std::string(text.substr(0, end)) +
           (end < text.size() ? "..." : "") + "' hold more than " + std::to_string(kMaxOpenTextBytes) +
           " bytes of text between them.";
  }

  std::size_t& open_;
  std::size_t size_;
};

std::atomic<std::shared_ptr<const EvaluationHooks>>& hooks_slot() {
  static auto* slot = new std::atomic<std::shared_ptr<const EvaluationHooks>>(std::make_shared<EvaluationHooks>());
  return *slot;
}

}  // namespace

std::uint32_t marker_bit_of(std::string_view text) noexcept {
  if (text.empty() || text.size() > 6) return 0;
  return bit_of(text);
}

// --- hooks -------------------------------------------------------------------

void install_evaluation_hooks(EvaluationHooks hooks) {
  hooks_slot().store(std::make_shared<const EvaluationHooks>(std::move(hooks)));
  reset_term_cache();
}

std::shared_ptr<const EvaluationHooks> current_hooks() { return hooks_slot().load(); }

bool is_function_name(std::string_view name) {
  const auto hooks = current_hooks();
  if (hooks->is_function_file_name && hooks->is_function_file_name(name)) return true;
  return is_safe_builtin_name(name);
}

// --- helpers the Parts name --------------------------------------------------

py::object combine_types(py::handle type1, py::handle type2) {
  if (type1.ptr() == type2.ptr()) return py::reinterpret_borrow<py::object>(type1);
  if (!type1 || !type2) return {};
  const auto& t = python_types();
  auto is = [](py::handle a, const py::object& b) { return a.ptr() == b.ptr(); };
  if (is(type1, t.none_type) || is(type2, t.none_type)) return {};
  auto pair = [&](const py::object& a, const py::object& b) {
    return (is(type1, a) && is(type2, b)) || (is(type1, b) && is(type2, a));
  };
  if (pair(t.int_, t.decimal) || pair(t.float_, t.decimal)) return t.decimal;
  if (pair(t.int_, t.float_)) return t.float_;
  return {};
}

PartList remove_minus_sequences(PartSpan parts) {
  PartList out;
  out.reserve(parts.size());
  std::size_t minus_count = 0;
  for (const auto& p : parts) {
    if (p.text == "-") {
      ++minus_count;
      continue;
    }
    if (minus_count > 0) out.emplace_back(std::string(minus_count % 2 == 0 ? "+" : "-"));
    minus_count = 0;
    out.push_back(p);
  }
  if (minus_count > 0) out.emplace_back(std::string(minus_count % 2 == 0 ? "+" : "-"));
  return out;
}

// --- the evaluation ----------------------------------------------------------

Evaluation::Evaluation(std::string_view expression_string, const FormulaRecord* record, bool validate,
                       std::vector<FormulaIssue>* issues)
    : expression_(expression_string), record_(record), validate_(validate), issues_(issues), types_(&python_types()) {
  const StackBounds& bounds = stack_bounds();
  stack_low_ = bounds.low;
  stack_floor_ = bounds.floor;
}

void Evaluation::add_validation_issue(std::string message, std::string key) {
  if (issues_ == nullptr) return;
  issues_->push_back(formula_issue(std::move(message), std::move(key)));
}

std::string Evaluation::message(std::string_view finding) const {
  std::string m = "Error evaluating expression '";
  m.append(expression_);
  m.append("' - ");
  m.append(finding);
  return m;
}

ExpressionResult Evaluation::fail(std::string_view finding, const char* key) {
  if (!validate_) throw ValueError(message(finding));
  add_validation_issue(message(finding), key);
  return ExpressionResult::invalid();
}

py::object Evaluation::value_of(const ExpressionResult& r) {
  if (r.sequence) {
    py::list items;
    ExpressionResult element;
    while (r.sequence->next(element)) items.append(value_of(element));
    return items;
  }
  if (!r.value) return py::none();
  return r.value;
}

ExpressionResult Evaluation::value_result(py::object v, bool none_has_type) const {
  if (!validate_) return ExpressionResult::of_value(std::move(v));
  if (v.is_none() && !none_has_type) return ExpressionResult::of_type({});
  return ExpressionResult::of_type(type_of(v));
}

ExpressionResult Evaluation::call_function(const Part& call, std::unique_ptr<CallSiteCache>& site,
                                           const ExpressionResult* target, const Scope& scope) {
  const auto hooks = current_hooks();
  if (!hooks->call)
    throw NotImplementedError(message("function and method calls are not available: '" + call.text + "'."));
  return hooks->call(*this, call.text, target, scope, site);
}

const TermInfo& Evaluation::analysis_of(const Part& part, std::unique_ptr<TermInfo>& holder) {
  if (const void* known = part.info.load(std::memory_order_acquire)) return *static_cast<const TermInfo*>(known);
  bool shared = false;
  const TermInfo& term = term_info(part.text, holder, shared);
  if (shared) part.info.store(&term, std::memory_order_release);
  return term;
}

ExpressionResult Evaluation::evaluate_recursive(std::string_view sub_expression, const Scope& scope) {
  DepthGuard guard(depth_, stack_low_, stack_floor_);
  OpenText open(open_text_bytes_, sub_expression);
  std::unique_ptr<TermInfo> holder;
  bool shared = false;
  const TermInfo& term = term_info(sub_expression, holder, shared);
  return evaluate_term(term, scope);
}

ExpressionResult Evaluation::evaluate_recursive(const Part& part, const Scope& scope) {
  DepthGuard guard(depth_, stack_low_, stack_floor_);
  OpenText open(open_text_bytes_, part.text);
  std::unique_ptr<TermInfo> holder;
  return evaluate_term(analysis_of(part, holder), scope);
}

ExpressionResult Evaluation::evaluate_term(const TermInfo& term, const Scope& scope) {
  const std::string& s = term.stripped;
  const auto& types = *types_;
  // 2-4: constants and numbers.
  if (term.literal) {
    return validate_ ? ExpressionResult::of_type(term.literal_type) : ExpressionResult::of_value(term.literal);
  }
  // 5: a record field written in square brackets.
  if (record_ != nullptr && term.field_reference) {
    const std::string_view name = std::string_view(s).substr(1, s.size() - 2);
    if (const Value* v = record_->bound_field_value(term.field_key, name)) return value_result(python::to_py(*v), true);
    if (record_->table_has_field(name)) return validate_ ? ExpressionResult::of_type(types.none_type)
                                                         : ExpressionResult::of_value(py::none());
    if (const auto raw = record_->raw_field_for_safe_name(name)) {
      if (const Value* v = record_->field_value(*raw)) return value_result(python::to_py(*v), true);
      return validate_ ? ExpressionResult::of_type(types.none_type) : ExpressionResult::of_value(py::none());
    }
  }
  // 6: the record's mapping variables.
  if (record_ != nullptr) {
    if (const Value* v = record_->mapping_variable(s))
      return value_result(python::to_py(*v), true);
  }
  // 7, 8: bracketed literals.
  if (term.bracket && !term.bracket->closed_early) return evaluate_bracket_literal(term, scope);
  if (term.brace && !term.brace->closed_early) return evaluate_brace_literal(term, scope);
  // 9: variables.
  if (py::object v = scope.find(term.name_key, s)) return value_result(std::move(v), false);
  // 10: a text literal.
  if (term.text_literal) return evaluate_text_literal(term, scope);
  // 11: everything else is cut into parts.
  if (term.unbalanced) return fail("unbalanced brackets in '" + s + "'.", "formula-unbalanced-brackets");
  if (term.parts.size() == 1) {
    const std::string& only = term.parts.front().text;
    if (only.find('(', 1) != std::string::npos)
      return call_function(term.parts.front(), term.call_site, nullptr, scope);
    throw ValueError(message("could not parse value '" + s + "'."));
  }
  return evaluate_plan(*term.plan, scope);
}

ExpressionResult Evaluation::evaluate_text_literal(const TermInfo& term, const Scope& scope) {
  const auto& types = *types_;
  if (validate_) return ExpressionResult::of_type(types.str);
  if (!term.has_placeholder) return ExpressionResult::of_value(term.text_value);
  // Placeholders name record fields and variables; a variable wins over a
  // field of the same name but keeps the field's place in the order.
  std::vector<std::pair<std::string, py::object>> names;
  auto bind = [&](std::string_view name, py::handle value) {
    for (auto& [n, v] : names)
      if (n == name) {
        v = py::reinterpret_borrow<py::object>(value);
        return;
      }
    names.emplace_back(std::string(name), py::reinterpret_borrow<py::object>(value));
  };
  if (record_ != nullptr)
    record_->for_each_field([&](std::string_view name, const Value& value) { bind(name, python::to_py(value)); });
  scope.for_each(bind);
  bind("TRUE", Py_True);
  bind("FALSE", Py_False);
  bind("NONE", Py_None);

  py::object text = term.text_value;
  bool as_bytes = false;
  for (const auto& [name, value] : names) {
    py::str placeholder = python::text_of("<" + name + ">");
    const int found = PySequence_Contains(text.ptr(), placeholder.ptr());
    if (found < 0) python::throw_python_error();
    if (found == 0) continue;
    const int whole = PyObject_RichCompareBool(text.ptr(), placeholder.ptr(), Py_EQ);
    if (whole < 0) python::throw_python_error();
    if (whole == 1) return ExpressionResult::of_value(value);
    py::object replacement;
    if (value.is_none()) {
      replacement = py::str("");
    } else if (PyBytes_Check(value.ptr())) {
      replacement = steal(PyUnicode_FromEncodedObject(value.ptr(), "utf-8", "strict"));
      as_bytes = true;
    } else {
      replacement = steal(PyObject_Str(value.ptr()));
    }
    text = steal(PyUnicode_Replace(text.ptr(), placeholder.ptr(), replacement.ptr(), -1));
  }
  if (as_bytes) text = steal(PyUnicode_AsUTF8String(text.ptr()));
  return ExpressionResult::of_value(std::move(text));
}

ExpressionResult Evaluation::evaluate_bracket_literal(const TermInfo& term, const Scope& scope) {
  const BracketLiteral& b = *term.bracket;
  if (b.comprehension) {
    ExpressionResult r = evaluate_recursive(b.inner, scope);
    if (validate_) return r;
    py::object items = value_of(r);
    if (b.is_tuple) items = steal(PySequence_Tuple(items.ptr()));
    return ExpressionResult::of_value(std::move(items));
  }
  // "(x)" is x itself: no list of results to build for it.
  if (!validate_ && b.is_tuple && b.elements.size() == 1 && !b.first_blank)
    return evaluate_recursive(b.elements.front(), scope);
  std::vector<ExpressionResult> results;
  results.reserve(b.elements.size());
  for (const auto& e : b.elements) results.push_back(evaluate_recursive(e, scope));
  if (validate_) {
    const bool all_valid = std::all_of(results.begin(), results.end(), [](const auto& r) { return r.valid; });
    return ExpressionResult::of_type(b.is_tuple ? types_->tuple : types_->list, all_valid);
  }
  py::list items;
  if (b.last_blank) {
    for (std::size_t i = 0; i + 1 < results.size(); ++i) items.append(value_of(results[i]));
  } else {
    for (const auto& r : results) {
      if (r.sequence) {
        ExpressionResult element;
        while (r.sequence->next(element)) items.append(value_of(element));
      } else {
        items.append(value_of(r));
      }
    }
  }
  if (b.is_tuple) return ExpressionResult::of_value(steal(PySequence_Tuple(items.ptr())));
  return ExpressionResult::of_value(std::move(items));
}

ExpressionResult Evaluation::evaluate_brace_literal(const TermInfo& term, const Scope& scope) {
  const BraceLiteral& b = *term.brace;
  const auto& types = *types_;
  switch (b.kind) {
    case BraceLiteral::Kind::Empty:
      return validate_ ? ExpressionResult::of_type(types.dict) : ExpressionResult::of_value(py::dict());
    case BraceLiteral::Kind::DictComprehension:
    case BraceLiteral::Kind::SetComprehension: {
      const auto hooks = current_hooks();
      const bool is_dict = b.kind == BraceLiteral::Kind::DictComprehension;
      if (!hooks->brace_comprehension)
        throw NotImplementedError(message(std::string(is_dict ? "dict" : "set") +
                                          " comprehensions are not available: '" + term.stripped + "'."));
      return hooks->brace_comprehension(*this, b.inner, is_dict, scope);
    }
    case BraceLiteral::Kind::Dict: {
      bool all_valid = true;
      py::dict out;
      for (const auto& item : b.items) {
        if (!item.malformed.empty()) return fail(item.malformed, "formula-invalid-dict");
        ExpressionResult key = evaluate_recursive(item.key, scope);
        ExpressionResult value = evaluate_recursive(item.value, scope);
        if (validate_) {
          all_valid = all_valid && key.valid && value.valid;
          continue;
        }
        if (PyDict_SetItem(out.ptr(), value_of(key).ptr(), value_of(value).ptr()) < 0) python::throw_python_error();
      }
      return validate_ ? ExpressionResult::of_type(types.dict, all_valid) : ExpressionResult::of_value(std::move(out));
    }
    case BraceLiteral::Kind::Set: {
      bool all_valid = true;
      py::object out = steal(PySet_New(nullptr));
      for (const auto& element : b.elements) {
        ExpressionResult r = evaluate_recursive(element, scope);
        if (validate_) {
          all_valid = all_valid && r.valid;
          continue;
        }
        if (PySet_Add(out.ptr(), value_of(r).ptr()) < 0) python::throw_python_error();
      }
      return validate_ ? ExpressionResult::of_type(types.set, all_valid) : ExpressionResult::of_value(std::move(out));
    }
  }
  return ExpressionResult::invalid();
}

// --- compiled part lists -----------------------------------------------------

// What evaluate_parts decides from a part list's text: the first operator
// step that applies and where it splits the list. Steps that look at the
// scope, the hooks or the values ("or" bound as a variable, binary minus
// tried split by split, a single part named by a variable) still do so on
// every evaluation.
enum class PlanStep : std::uint8_t {
  Empty,
  Comprehension,
  Conditional,
  Logical,
  Not,
  NotMisplaced,
  Compare,
  Add,
  Product,
  Negate,
  MemberChain,
  IndexLookup,
  Unrecognised,
  Single,
};

struct PartsPlan {
  PartList normalised;  // minus runs and "not in" merged, when the list had them
  PartSpan parts;       // what the steps read: the given parts or `normalised`
  PlanStep step = PlanStep::Empty;
  bool minus = false;  // binary minus is tried before `step`
  bool is_or = false;
  bool has_assign = false;  // an "=" among the parts (the unrecognised-operator finding)
  int op = 0;               // the comparison (Py_EQ ..., -1 "in", -2 "not in")
  BinaryOp product = nullptr;
  std::size_t at = 0;       // the operator's index (the "if" of a conditional)
  std::size_t else_at = 0;  // the "else" of a conditional
  // The sides, compiled; null ones are decided when they are evaluated.
  PartsPlanPtr first, second, third;
};

void PartsPlanDeleter::operator()(PartsPlan* plan) const noexcept { delete plan; }

namespace {

// Sides are compiled up to this many plans per list; beyond it (very long
// formulas) they are decided as they are evaluated.
constexpr int kPlanBudget = 512;

void build_plan(PartsPlan& plan, PartSpan in, int* budget);

PartsPlanPtr compiled_side(PartSpan parts, int* budget) {
  if (budget == nullptr || *budget <= 0) return nullptr;
  --*budget;
  PartsPlanPtr side(new PartsPlan);
  build_plan(*side, parts, budget);
  return side;
}

// `budget` null: the sides are left to be decided when evaluated.
void build_plan(PartsPlan& plan, PartSpan in, int* budget) {
  plan.parts = in;
  if (in.empty()) {
    plan.step = PlanStep::Empty;
    return;
  }
  if (needs_normalising(in)) {
    plan.normalised = merge_not_in(remove_minus_sequences(in));
    plan.parts = plan.normalised;
  }
  const PartSpan parts = plan.parts;
  const std::uint32_t present = markers_in(parts);
  auto has = [&](std::uint32_t bit) { return (present & bit) != 0; };
  auto split_at = [&](std::uint32_t bit) {
    plan.at = static_cast<std::size_t>(index_of_bit(parts, bit));
    plan.first = compiled_side(parts.subspan(0, plan.at), budget);
    plan.second = compiled_side(parts.subspan(plan.at + 1), budget);
  };
  if (has(kBit<"for">) && has(kBit<"in">)) {
    plan.step = PlanStep::Comprehension;
    return;
  }
  if (has(kBit<"if">) && has(kBit<"else">)) {
    plan.step = PlanStep::Conditional;
    plan.at = static_cast<std::size_t>(index_of_bit(parts, kBit<"if">));
    plan.else_at = static_cast<std::size_t>(index_of_bit(parts, kBit<"else">));
    plan.first = compiled_side(parts.subspan(0, plan.at), budget);
    if (plan.else_at > plan.at)
      plan.second = compiled_side(parts.subspan(plan.at + 1, plan.else_at - plan.at - 1), budget);
    plan.third = compiled_side(parts.subspan(plan.else_at + 1), budget);
    return;
  }
  for (const std::uint32_t marker : {kBit<"or">, kBit<"and">}) {
    if (!has(marker)) continue;
    plan.step = PlanStep::Logical;
    plan.is_or = marker == kBit<"or">;
    split_at(marker);
    return;
  }
  if (has(kBit<"not">)) {
    if (parts.front().text != "not") {
      plan.step = PlanStep::NotMisplaced;
      return;
    }
    plan.step = PlanStep::Not;
    plan.first = compiled_side(parts.subspan(1), budget);
    return;
  }
  static constexpr std::array<std::pair<std::uint32_t, int>, 8> kComparisons = {{{kBit<"==">, Py_EQ},
                                                                                 {kBit<"!=">, Py_NE},
                                                                                 {kBit<">">, Py_GT},
                                                                                 {kBit<"<">, Py_LT},
                                                                                 {kBit<">=">, Py_GE},
                                                                                 {kBit<"<=">, Py_LE},
                                                                                 {kBit<"in">, -1},
                                                                                 {kBit<"not in">, -2}}};
  for (const auto& [marker, op] : kComparisons) {
    if (!has(marker)) continue;
    plan.step = PlanStep::Compare;
    plan.op = op;
    split_at(marker);
    return;
  }
  if (has(kBit<"+">)) {
    plan.step = PlanStep::Add;
    split_at(kBit<"+">);
    return;
  }
  // Binary minus is tried first; when no split of it applies, the steps
  // below decide as if it were absent.
  plan.minus = has(kBit<"-">);
  static const std::array<std::pair<std::uint32_t, BinaryOp>, 3> kProducts = {
      {{kBit<"%">, PyNumber_Remainder}, {kBit<"*">, PyNumber_Multiply}, {kBit<"/">, PyNumber_TrueDivide}}};
  for (const auto& [marker, op] : kProducts) {
    if (!has(marker)) continue;
    plan.step = PlanStep::Product;
    plan.product = op;
    split_at(marker);
    return;
  }
  if (parts.front().text == "-") {
    plan.step = PlanStep::Negate;
    plan.first = compiled_side(parts.subspan(1), budget);
    return;
  }
  if (has(kBit<".">)) {
    plan.step = PlanStep::MemberChain;
    const long first_dot = index_of_bit(parts, kBit<".">);
    plan.at = static_cast<std::size_t>(first_dot);
    if (parts.front().text != "." && parts.back().text != ".")
      plan.first = compiled_side(parts.subspan(0, plan.at), budget);
    return;
  }
  if (parts.size() > 1 && std::all_of(parts.begin() + 1, parts.end(), is_bracketed)) {
    plan.step = PlanStep::IndexLookup;
    return;
  }
  if (parts.size() > 1) {
    plan.step = PlanStep::Unrecognised;
    plan.has_assign = has(kBit<"=">);
    return;
  }
  plan.step = PlanStep::Single;
}

}  // namespace

PartsPlanPtr compile_parts(PartSpan parts) {
  int budget = kPlanBudget;
  PartsPlanPtr plan(new PartsPlan);
  build_plan(*plan, parts, &budget);
  return plan;
}

ExpressionResult Evaluation::evaluate_parts(PartSpan parts, const Scope& scope) {
  PartsPlan plan;
  build_plan(plan, parts, nullptr);
  return evaluate_plan(plan, scope);
}

ExpressionResult Evaluation::evaluate_side(const PartsPlanPtr& compiled, PartSpan parts, const Scope& scope) {
  return compiled ? evaluate_plan(*compiled, scope) : evaluate_parts(parts, scope);
}

ExpressionResult Evaluation::evaluate_plan(const PartsPlan& plan, const Scope& scope) {
  DepthGuard guard(depth_, stack_low_, stack_floor_);
  const auto& types = *types_;
  const PartSpan parts = plan.parts;
  auto left = [&] { return evaluate_side(plan.first, parts.subspan(0, plan.at), scope); };
  auto right = [&] { return evaluate_side(plan.second, parts.subspan(plan.at + 1), scope); };
  switch (plan.step) {
    case PlanStep::Empty:
      return fail("empty part list.", "formula-empty-part-list");
    case PlanStep::Comprehension: {
      const auto hooks = current_hooks();
      if (!hooks->comprehension)
        throw NotImplementedError(message("comprehensions are not available: " + part_list_text(parts) + "."));
      return hooks->comprehension(*this, parts, scope);
    }
    case PlanStep::Conditional:
      return evaluate_conditional(plan, scope);
    case PlanStep::Logical: {
      if (plan.is_or && !scope.empty()) {
        if (py::object v = scope.find("or")) {
          PartList copy(parts.begin(), parts.end());
          copy[plan.at] = Part(text_of_object(v));
          return evaluate_parts(copy, scope);
        }
      }
      if (validate_) {
        ExpressionResult l = left();
        ExpressionResult r = right();
        const bool same = l.type.ptr() == r.type.ptr();
        return ExpressionResult::of_type(same ? l.type : py::object(), l.valid && r.valid);
      }
      ExpressionResult l = left();
      py::object lv = value_of(l);
      if (truthy(lv) == plan.is_or) return ExpressionResult::of_value(std::move(lv));
      return ExpressionResult::of_value(value_of(right()));
    }
    case PlanStep::NotMisplaced:
      throw AssertionError(message("list '" + part_list_text(parts) + "' could not be parsed."));
    case PlanStep::Not: {
      ExpressionResult operand = evaluate_side(plan.first, parts.subspan(1), scope);
      if (validate_) return ExpressionResult::of_type(types.bool_, operand.valid);
      return ExpressionResult::of_value(py::bool_(!truthy(value_of(operand))));
    }
    case PlanStep::Compare: {
      ExpressionResult l = left();
      ExpressionResult r = right();
      if (validate_) return ExpressionResult::of_type(types.bool_, l.valid && r.valid);
      py::object lv = value_of(l);
      py::object rv = value_of(r);
      if (plan.op >= 0) return ExpressionResult::of_value(steal(PyObject_RichCompare(lv.ptr(), rv.ptr(), plan.op)));
      const bool negate = plan.op == -2;
      if (!truthy(rv)) return ExpressionResult::of_value(py::bool_(negate));
      const int contained = PySequence_Contains(rv.ptr(), lv.ptr());
      if (contained < 0) python::throw_python_error();
      return ExpressionResult::of_value(py::bool_((contained == 1) != negate));
    }
    case PlanStep::Add: {
      ExpressionResult l = left();
      ExpressionResult r = right();
      if (validate_) return ExpressionResult::of_type(combine_types(l.type, r.type), l.valid && r.valid);
      py::object lv = value_of(l);
      py::object rv = value_of(r);
      if (lv.is_none()) return r;
      if (rv.is_none()) return l;
      if (PyDict_Check(lv.ptr()) && PyDict_Check(rv.ptr())) {
        py::object merged = steal(PyDict_Copy(lv.ptr()));
        if (PyDict_Update(merged.ptr(), rv.ptr()) < 0) python::throw_python_error();
        return ExpressionResult::of_value(std::move(merged));
      }
      return ExpressionResult::of_value(arithmetic(PyNumber_Add, lv, rv));
    }
    default:
      break;
  }
  if (plan.minus) {
    bool done = false;
    ExpressionResult r = evaluate_minus(parts, scope, done);
    if (done) return r;
  }
  switch (plan.step) {
    case PlanStep::Product: {
      ExpressionResult l = left();
      ExpressionResult r = right();
      if (validate_) return ExpressionResult::of_type(combine_types(l.type, r.type), l.valid && r.valid);
      py::object lv = value_of(l);
      py::object rv = value_of(r);
      if (plan.product == PyNumber_Multiply) bounds::check_product(lv, rv);
      return ExpressionResult::of_value(arithmetic(plan.product, lv, rv));
    }
    case PlanStep::Negate: {
      ExpressionResult operand = evaluate_side(plan.first, parts.subspan(1), scope);
      if (validate_) return operand;
      return ExpressionResult::of_value(steal(PyNumber_Negative(value_of(operand).ptr())));
    }
    case PlanStep::MemberChain:
      return evaluate_member_chain(plan, scope);
    case PlanStep::IndexLookup:
      return evaluate_index_lookup(parts, nullptr, scope);
    case PlanStep::Unrecognised:
      if (plan.has_assign)
        return fail("unrecognised operator '='. Did you mean '==' for equality comparison?",
                    "formula-unrecognised-operator");
      return fail("could not parse parts " + part_list_text(parts) + ".", "formula-unrecognised-operator");
    default:
      break;
  }
  if (!scope.empty()) {
    if (py::object v = scope.find(parts.front().text)) return value_result(std::move(v), false);
  }
  return evaluate_recursive(parts.front(), scope);
}

// The spans of one part list (all within `base`, under one scope) that
// failed as a side of a minus split. Every split of "a - b - c - zz" shares
// its sides with the others; trying them again made a chain of n terms cost
// 2^n evaluations.
struct Evaluation::MinusMemo {
  PartSpan base;
  const Scope* scope;
  std::set<std::pair<std::size_t, std::size_t>> failed;

  [[nodiscard]] bool covers(PartSpan s, const Scope* sc) const {
    return sc == scope && s.data() >= base.data() && s.data() + s.size() <= base.data() + base.size();
  }
  [[nodiscard]] std::pair<std::size_t, std::size_t> key(PartSpan s) const {
    return {static_cast<std::size_t>(s.data() - base.data()), s.size()};
  }
  [[nodiscard]] bool known_failed(PartSpan s) const { return failed.count(key(s)) > 0; }
};

// Binary minus groups to the left: the rightmost "-" that splits the list
// into two sides that both evaluate is the one applied. An attempt whose side
// fails with a ValueError is passed over, and in validation mode the issues
// it recorded go with it. A side that failed once fails again (same parts,
// same scope), so later splits that share it are passed over at once.
ExpressionResult Evaluation::evaluate_minus(PartSpan parts, const Scope& scope, bool& done) {
  MinusMemo local{parts, &scope, {}};
  MinusMemo* const outer = minus_memo_;
  MinusMemo* const memo = outer != nullptr && outer->covers(parts, &scope) ? outer : &local;
  struct Restore {
    MinusMemo*& slot;
    MinusMemo* value;
    ~Restore() { slot = value; }
  } restore{minus_memo_, outer};
  minus_memo_ = memo;
  auto side = [&](PartSpan s) {
    try {
      return evaluate_parts(s, scope);
    } catch (const ValueError&) {
      memo->failed.insert(memo->key(s));
      throw;
    }
  };
  for (std::size_t k = parts.size() - 1; k-- > 1;) {
    if (parts[k].text != "-") continue;
    if (validate_ && is_operator_part(parts[k - 1].text)) continue;
    const PartSpan left = parts.subspan(0, k), right = parts.subspan(k + 1);
    if (memo->known_failed(left) || memo->known_failed(right)) continue;
    const std::size_t issues_before = issues_ != nullptr ? issues_->size() : 0;
    try {
      ExpressionResult l = side(left);
      ExpressionResult r = side(right);
      done = true;
      if (validate_) return ExpressionResult::of_type(combine_types(l.type, r.type), l.valid && r.valid);
      return ExpressionResult::of_value(arithmetic(PyNumber_Subtract, value_of(l), value_of(r)));
    } catch (const ValueError&) {
      if (issues_ != nullptr) issues_->resize(issues_before);
    }
  }
  return {};
}

ExpressionResult Evaluation::evaluate_member_chain(const PartsPlan& plan, const Scope& scope) {
  const PartSpan parts = plan.parts;
  if (parts.front().text == "." || parts.back().text == ".")
    throw AssertionError(message("list '" + part_list_text(parts) + "' could not be parsed."));
  // The first segment is evaluated as a part list; every part after the
  // first "." is a link of the chain (the dots themselves only separate).
  const std::size_t first_dot = plan.at;
  ExpressionResult current = evaluate_side(plan.first, parts.subspan(0, first_dot), scope);
  if (validate_ && !current.valid) return current;
  {
    for (const Part& part : parts.subspan(first_dot + 1)) {
      if (part.marker == kBit<".">) continue;
      if (is_bracketed(part)) {
        current = evaluate_index_lookup(PartSpan(&part, 1), &current, scope);
        if (validate_ && !current.valid) return current;
        continue;
      }
      const std::size_t paren = part.text.find('(');
      const std::string_view name = std::string_view(part.text).substr(0, paren);
      // Formulas work on plain data: private and special members stay out of reach.
      if (!name.empty() && name.front() == '_')
        throw AttributeError(message("attribute '" + std::string(name) + "' is not accessible."));
      if (paren == std::string::npos) {
        if (validate_) {
          current = ExpressionResult::of_type({});
          continue;
        }
        py::object v = value_of(current);
        // A plain ASCII name reads through its kept str (the same str either way).
        const bool ascii = std::all_of(part.text.begin(), part.text.end(), [](char c) {
          const auto u = static_cast<unsigned char>(c);
          return u != 0 && u < 0x80;
        });
        current = ExpressionResult::of_value(
            steal(ascii ? PyObject_GetAttr(v.ptr(), python::kept_name(part.text).ptr())
                        : PyObject_GetAttrString(v.ptr(), part.text.c_str())));
        continue;
      }
      std::unique_ptr<TermInfo> holder;
      current = call_function(part, analysis_of(part, holder).link_call_site, &current, scope);
      if (validate_ && !current.valid) return current;
    }
  }
  return current;
}

ExpressionResult Evaluation::evaluate_conditional(const PartsPlan& plan, const Scope& scope) {
  const PartSpan parts = plan.parts;
  const auto then_parts = parts.subspan(0, plan.at);
  const auto condition = plan.else_at > plan.at ? parts.subspan(plan.at + 1, plan.else_at - plan.at - 1) : PartSpan();
  const auto else_parts = parts.subspan(plan.else_at + 1);
  ExpressionResult c = evaluate_side(plan.second, condition, scope);
  if (validate_) {
    if (!c.valid) return ExpressionResult::invalid();
    ExpressionResult t = evaluate_side(plan.first, then_parts, scope);
    ExpressionResult e = evaluate_side(plan.third, else_parts, scope);
    return ExpressionResult::of_type(combine_types(t.type, e.type), t.valid && e.valid);
  }
  if (truthy(value_of(c))) return evaluate_side(plan.first, then_parts, scope);
  return evaluate_side(plan.third, else_parts, scope);
}

ExpressionResult Evaluation::evaluate_index_lookup(PartSpan parts, const ExpressionResult* target, const Scope& scope) {
  ExpressionResult current;
  PartSpan links = parts;
  if (target != nullptr) {
    current = *target;
  } else {
    current = evaluate_recursive(parts.front(), scope);
    if (validate_ && !current.valid) return current;
    links = parts.subspan(1);
  }
  for (const Part& link : links) {
    if (!is_bracketed(link))
      throw AssertionError(message("list '" + part_list_text(parts) + "' could not be parsed."));
    std::unique_ptr<TermInfo> holder;
    const IndexLink& cut = *analysis_of(link, holder).index_link;
    if (cut.slice) {
      if (cut.pieces.size() > 3) throw AssertionError(message("invalid slice '" + link.text + "'."));
      std::array<py::object, 3> values{py::none(), py::none(), py::none()};
      bool all_valid = true;
      for (std::size_t b = 0; b < cut.pieces.size(); ++b) {
        if (cut.blank[b] != 0) continue;
        ExpressionResult r = evaluate_recursive(cut.pieces[b], scope);
        all_valid = all_valid && r.valid;
        if (!validate_) values[b] = value_of(r);
      }
      if (validate_) {
        if (!all_valid) return fail("invalid slice '" + link.text + "'.", "formula-invalid-slice");
        continue;
      }
      py::object slice = steal(PySlice_New(values[0].ptr(), values[1].ptr(), values[2].ptr()));
      py::object v = value_of(current);
      current = ExpressionResult::of_value(steal(PyObject_GetItem(v.ptr(), slice.ptr())));
      continue;
    }
    ExpressionResult index = evaluate_recursive(cut.pieces.front(), scope);
    if (validate_) {
      if (!index.valid) return fail("invalid index '" + cut.pieces.front().text + "'.", "formula-invalid-index");
      continue;
    }
    py::object v = value_of(current);
    current = ExpressionResult::of_value(steal(PyObject_GetItem(v.ptr(), value_of(index).ptr())));
  }
  if (validate_) return ExpressionResult::of_type({});
  return current;
}

}  // namespace vx::formula
