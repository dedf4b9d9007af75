/*
 * Runs the comprehensions of formulas along two paths. A list or tuple comprehension comes as a
 * part list and is evaluated by a lazy sequence, which cuts and compiles the clauses at the first
 * request and then steps a stack of iterators, one per open for clause. A dict or set
 * comprehension comes as text, is cut by keyword searches at depth zero and is run to its end in
 * one loop. Loop variables are bound in scopes built on the enclosing one. Validation iterates
 * nothing: it binds the variables to None and checks the pieces.
 */
#include "backend/formula/comprehensions.hpp"

#include <Python.h>

#include <functional>
#include <memory>
#include <variant>

#include "backend/core/helpers.hpp"
#include "backend/formula/depth_scan.hpp"
#include "backend/formula/python_types.hpp"
#include "backend/formula/term_split.hpp"

namespace vx::formula {
namespace {

std::string joined(const PartList& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " " : "") + parts[i].text;
  return out;
}

// The truth test may run Python code and fail; a failure comes back as -1 and is thrown here,
// since it would otherwise pass for an answer.
bool truthy(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) python::throw_python_error();
  return t == 1;
}

// Takes over a new reference, with null meaning that a Python error is set. A borrowed reference
// must not be passed: it would be released once too often.
py::object steal_or_throw(PyObject* o) {
  if (o == nullptr) python::throw_python_error();
  return py::reinterpret_steal<py::object>(o);
}

// The first loop-variable name that is not an identifier, if any.
const std::string* first_bad_name(const std::vector<std::string>& names) {
  // The pointer returned leads into `names`, so it holds only while that vector stays unchanged.
  for (const auto& n : names) {
    if (!is_name(n)) return &n;
  }
  return nullptr;
}

// Binds `names` to `item`: one name takes the item whole; several take its
// elements, which must be exactly as many.
std::vector<std::pair<std::string, py::object>> bind_names(const std::vector<std::string>& names, py::handle item,
                                                           const std::function<void(Py_ssize_t)>& wrong_count) {
  std::vector<std::pair<std::string, py::object>> out;
  if (names.size() == 1) {
    out.emplace_back(names[0], py::reinterpret_borrow<py::object>(item));
    return out;
  }
  // The length is asked first, so an item without one, such as a generator, raises Python's own
  // error here.
  const Py_ssize_t length = PyObject_Length(item.ptr());
  if (length < 0) python::throw_python_error();
  // The callback must not return: the loop below reads the tuple without bounds checks and counts
  // on the lengths being equal.
  if (static_cast<std::size_t>(length) != names.size()) wrong_count(length);  // throws
  // Whatever can be iterated is unpacked, not only tuples: the names a, b and the item "xy" bind a
  // to "x" and b to "y".
  py::object elements = steal_or_throw(PySequence_Tuple(item.ptr()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    out.emplace_back(names[i], py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(elements.ptr(), static_cast<Py_ssize_t>(i))));
  }
  return out;
}

// Bindings for validation, where there are no items. The evaluator reads a variable holding None
// as valid with an unknown type, so uses of the loop variable raise no false type findings.
std::vector<std::pair<std::string, py::object>> bound_to_none(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, py::object>> out;
  for (const auto& n : names) out.emplace_back(n, py::none());
  return out;
}

// Steps nested for clauses like the wheels of a counter: the innermost iterator moves on each
// request, and when it runs out the clause around it takes its next item. With x from [1, 2] and y
// from [10, 20] the pairs come as (1, 10), (1, 20), (2, 10), (2, 20). The parts are copied, but
// the evaluation and the base scope are held by reference and must outlive the sequence.
class ComprehensionSequence final : public ResultSequence {
 public:
  ComprehensionSequence(Evaluation& ev, PartSpan parts, const Scope& scope)
      : ev_(ev), parts_(parts.begin(), parts.end()), base_(scope) {}

  bool next(ExpressionResult& out) override {
    // Once finished, a request reports a plain end; an error thrown earlier is not thrown again.
    if (finished_) return false;
    try {
      return advance(out);
    } catch (...) {
      // An error ends the sequence for good.
      finished_ = true;
      levels_.clear();
      throw;
    }
  }

 private:
  struct Level {
    py::object iterator;
    // Held by pointer so that its address stays the same when levels_ grows, because the next
    // level's scope is built on it. Null until the first item is bound.
    std::unique_ptr<Scope> scope;  // the clause's variables bound to the current item
  };

  // The scope a clause's source is evaluated in and its variables are layered on. This lets `for
  // row in rows for x in row` see row in the second clause; the level above must already have an
  // item bound.
  const Scope& scope_below(std::size_t level) const { return level == 0 ? base_ : *levels_[level - 1].scope; }

  // Runs again for each item of the enclosing clause, as the source may depend on it. `clause`
  // must equal levels_.size(), so that a level and its clause share one index.
  void open_level(std::size_t clause) {
    ExpressionResult source = ev_.evaluate_plan(*plans_.sources[clause], scope_below(clause));
    py::object value = Evaluation::value_of(source);
    levels_.push_back(Level{steal_or_throw(PyObject_GetIter(value.ptr())), nullptr});
  }

  bool advance(ExpressionResult& out) {
    if (!started_) {
      started_ = true;
      // The plans made below keep spans into these part lists, so clauses_ must not be changed
      // after this step.
      clauses_ = parse_comprehension_clauses(ev_, parts_);
      for (const auto& clause : clauses_.for_clauses) {
        if (const std::string* bad = first_bad_name(clause.variables)) {
          throw ValueError(ev_.message("temporary variable '" + *bad + "' is not a valid variable name."));
        }
      }
      // Compiled once for all the items: the clauses stay where they are.
      for (const auto& clause : clauses_.for_clauses) plans_.sources.push_back(compile_parts(clause.source));
      // An empty condition gets no plan; the filter further down repeats this test, which keeps it
      // from running a null plan.
      if (clauses_.condition && !clauses_.condition->empty()) plans_.condition = compile_parts(*clauses_.condition);
      plans_.target = compile_parts(clauses_.target);
      // A part list that holds "for" yields at least one clause, so clause 0 exists. Deeper levels
      // are opened only once an item is bound above them.
      open_level(0);
    }
    while (!levels_.empty()) {
      const std::size_t level = levels_.size() - 1;
      PyObject* raw = PyIter_Next(levels_[level].iterator.ptr());
      if (raw == nullptr) {
        // A null item means either the end or an error, and only the error indicator tells them
        // apart. At a plain end the level is popped and the enclosing clause moves on.
        if (PyErr_Occurred()) python::throw_python_error();
        levels_.pop_back();
        continue;
      }
      py::object item = py::reinterpret_steal<py::object>(raw);
      const auto& names = clauses_.for_clauses[level].variables;
      auto bindings = bind_names(names, item, [&](Py_ssize_t got) {
        throw AssertionError(ev_.message("expected " + std::to_string(names.size()) + " items but got " +
                                          std::to_string(got) + "."));
      });
      // This level is the innermost one open, so no deeper scope built on the old one is left when
      // it is dropped.
      levels_[level].scope.reset();
      levels_[level].scope = std::make_unique<Scope>(scope_below(level), std::move(bindings));
      // The filter and the target wait until every clause has an item bound.
      if (level + 1 < clauses_.for_clauses.size()) {
        open_level(level + 1);
        continue;
      }
      const Scope& current = *levels_[level].scope;
      if (clauses_.condition && !clauses_.condition->empty()) {
        ExpressionResult c = ev_.evaluate_plan(*plans_.condition, current);
        // Everything after the first "if" belongs to the condition, so `x for x in a if x for y in
        // b` gives the condition `x for y in b`, which evaluates to a sequence. Without this check
        // it would be drained into a list and judged by whether that is empty.
        if (c.sequence) {
          throw ValueError(ev_.message("condition '" + joined(*clauses_.condition) +
                                       "' holds a further for clause, which comprehensions do not support."));
        }
        if (!truthy(Evaluation::value_of(c))) continue;
      }
      out = ev_.evaluate_plan(*plans_.target, current);
      return true;
    }
    finished_ = true;
    return false;
  }

  Evaluation& ev_;
  PartList parts_;
  const Scope& base_;
  ComprehensionClauses clauses_;
  struct {
    // One plan per for clause, at the same index.
    std::vector<PartsPlanPtr> sources;
    PartsPlanPtr condition;
    PartsPlanPtr target;
  } plans_;
  std::vector<Level> levels_;
  bool started_ = false;
  bool finished_ = false;
};

// The pieces of a dict or set comprehension's inner text.
// The texts are kept as parts, which remember their analyses from the first
// item to the next.
struct BracePieces {
  Part key{std::string()};    // dict only
  Part value{std::string()};  // the value (dict) or the element (set)
  std::vector<std::string> names;
  Part iterable{std::string()};
  std::optional<Part> condition;
};

}  // namespace

// Walks the parts once, comparing whole parts, so a "for" inside a bracketed part is not seen. `x
// * 2 for x in xs if x > 1` gives the target `x * 2`, the variable x, the source xs and the
// condition `x > 1`.
ComprehensionClauses parse_comprehension_clauses(const Evaluation& ev, PartSpan parts) {
  ComprehensionClauses out;
  std::size_t pos = 0;
  while (pos < parts.size() && parts[pos].text != "for") out.target.push_back(parts[pos++]);
  while (pos < parts.size()) {
    if (parts[pos].text == "for") {
      std::size_t in = pos + 1;
      while (in < parts.size() && parts[in].text != "in") ++in;
      if (in >= parts.size()) throw ValueError(ev.message("invalid comprehension, missing 'in' keyword after 'for'."));
      ForClause clause;
      for (std::size_t v = pos + 1; v < in; ++v) {
        std::string name = parts[v].text;
        while (!name.empty() && name.back() == ',') name.pop_back();
        clause.variables.push_back(std::move(name));
      }
      std::size_t end = in + 1;
      while (end < parts.size() && parts[end].text != "for" && parts[end].text != "if") ++end;
      // The source ends at the next "for" or "if", so a conditional used as a source needs
      // brackets around it. Nothing after "in" leaves the source empty, which passes here and
      // fails when evaluated.
      clause.source.assign(parts.begin() + static_cast<long>(in) + 1, parts.begin() + static_cast<long>(end));
      out.for_clauses.push_back(std::move(clause));
      pos = end;
    } else {
      // The scan stops only at "for" or "if", so this part is the "if", and it takes all that
      // follows.
      out.condition = PartList(parts.begin() + static_cast<long>(pos) + 1, parts.end());
      break;
    }
  }
  return out;
}

ExpressionResult validate_comprehension(Evaluation& ev, PartSpan parts, const Scope& scope) {
  ComprehensionClauses clauses;
  try {
    clauses = parse_comprehension_clauses(ev, parts);
  } catch (const ValueError& e) {
    // The text already carries the evaluator's message prefix and is recorded as it stands.
    ev.add_validation_issue(e.what(), "formula-invalid-comprehension");
    return ExpressionResult::invalid();
  }
  // Each scope is built on the one before; pointers keep their addresses fixed while the vector
  // grows.
  std::vector<std::unique_ptr<Scope>> scopes;
  auto current = [&]() -> const Scope& { return scopes.empty() ? scope : *scopes.back(); };
  for (const auto& clause : clauses.for_clauses) {
    if (const std::string* bad = first_bad_name(clause.variables)) {
      ev.add_validation_issue(ev.message("temporary variable '" + *bad + "' is not a valid variable name."),
                              "formula-invalid-variable-name");
      return ExpressionResult::invalid();
    }
    if (!ev.evaluate_parts(clause.source, current()).valid) return ExpressionResult::invalid();
    scopes.push_back(std::make_unique<Scope>(current(), bound_to_none(clause.variables)));
  }
  if (clauses.condition && !clauses.condition->empty()) {
    if (!ev.evaluate_parts(*clauses.condition, current()).valid) {
      ev.add_validation_issue(ev.message("condition '" + joined(*clauses.condition) + "' is not valid."),
                              "formula-invalid-condition");
      return ExpressionResult::invalid();
    }
  }
  // The target stands first in the text but is checked last, because it may use the variables of
  // all the clauses.
  if (!ev.evaluate_parts(clauses.target, current()).valid) {
    ev.add_validation_issue(ev.message("target '" + joined(clauses.target) + "' is not valid."),
                            "formula-invalid-target");
    return ExpressionResult::invalid();
  }
  return ExpressionResult::of_type(python_types().list);
}

ExpressionResult evaluate_comprehension(Evaluation& ev, PartSpan parts, const Scope& scope) {
  ExpressionResult r;
  // The result carries a sequence and no value. Copies of it share the sequence and its position,
  // so items drawn through one copy are gone for the others.
  r.sequence = std::make_shared<ComprehensionSequence>(ev, parts, scope);
  return r;
}

namespace {

// Cuts the inner text; a fault gives its finding and issue key instead.
struct BraceFault {
  std::string finding;
  const char* key;
};

// Each keyword is sought only in the text after the one before it. `k: v for k, v in d if v` gives
// key k, value v, names k and v, iterable d and condition v.
std::variant<BracePieces, BraceFault> cut_brace(std::string_view inner, bool is_dict) {
  const char* kind = is_dict ? "dict" : "set";
  const char* kind_key = is_dict ? "formula-invalid-dict-comprehension" : "formula-invalid-set-comprehension";
  BracePieces p;
  const std::size_t for_at = find_byte_at_depth_zero(inner, "for");
  if (for_at == std::string_view::npos) {
    return BraceFault{std::string("invalid ") + kind + " comprehension, missing 'for' keyword.", kind_key};
  }
  const std::string head = trimmed(inner.substr(0, for_at));
  const std::string rest = trimmed(inner.substr(for_at + 3));
  if (is_dict) {
    // Only a colon outside brackets counts, so in `a[1:2]: b` the cut falls after the closing
    // bracket.
    const std::size_t colon = find_byte_at_depth_zero(head, ":");
    if (colon == std::string_view::npos) {
      return BraceFault{"invalid dict comprehension, missing ':' in key-value expression.", kind_key};
    }
    p.key = Part(trimmed(std::string_view(head).substr(0, colon)));
    p.value = Part(trimmed(std::string_view(head).substr(colon + 1)));
  } else {
    p.value = Part(head);
  }
  const std::size_t in_at = find_byte_at_depth_zero(rest, "in");
  if (in_at == std::string_view::npos) {
    return BraceFault{std::string("invalid ") + kind + " comprehension, missing 'in' keyword.", kind_key};
  }
  const std::string names = trimmed(std::string_view(rest).substr(0, in_at));
  const std::string after = trimmed(std::string_view(rest).substr(in_at + 2));
  const std::size_t if_at = find_byte_at_depth_zero(after, "if");
  if (if_at == std::string_view::npos) {
    p.iterable = Part(after);
  } else {
    p.iterable = Part(trimmed(std::string_view(after).substr(0, if_at)));
    p.condition.emplace(trimmed(std::string_view(after).substr(if_at + 2)));
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = names.find(',', start);
    p.names.push_back(trimmed(std::string_view(names).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (const std::string* bad = first_bad_name(p.names)) {
    return BraceFault{"invalid variable name '" + *bad + "' in " + kind + " comprehension.",
                      "formula-invalid-variable-name"};
  }
  return p;
}

ExpressionResult evaluate_brace_comprehension(Evaluation& ev, std::string_view inner, bool is_dict,
                                              const Scope& scope) {
  auto cut = cut_brace(inner, is_dict);
  if (auto* fault = std::get_if<BraceFault>(&cut)) return ev.fail(fault->finding, fault->key);
  const BracePieces& p = std::get<BracePieces>(cut);
  // The iterable is evaluated in the caller's scope, before the loop variables exist.
  ExpressionResult iterable = ev.evaluate_recursive(p.iterable, scope);
  const auto& types = python_types();
  if (ev.validating()) {
    if (!iterable.valid) return ExpressionResult::invalid();
    Scope bound(scope, bound_to_none(p.names));
    if (is_dict && !ev.evaluate_recursive(p.key, bound).valid) return ExpressionResult::invalid();
    if (!ev.evaluate_recursive(p.value, bound).valid) return ExpressionResult::invalid();
    if (p.condition && !ev.evaluate_recursive(*p.condition, bound).valid) return ExpressionResult::invalid();
    return ExpressionResult::of_type(is_dict ? types.dict : types.set);
  }
  py::object source = Evaluation::value_of(iterable);
  py::object iterator = steal_or_throw(PyObject_GetIter(source.ptr()));
  py::object out = is_dict ? py::object(py::dict()) : py::object(py::set());
  while (PyObject* raw = PyIter_Next(iterator.ptr())) {
    py::object item = py::reinterpret_steal<py::object>(raw);
    // Each item gets a fresh scope, so no binding carries over to the next.
    Scope bound(scope, bind_names(p.names, item, [&](Py_ssize_t got) {
                  throw ValueError(ev.message("expected " + std::to_string(p.names.size()) +
                                               " values to unpack, got " + std::to_string(got) + "."));
                }));
    if (p.condition && !truthy(Evaluation::value_of(ev.evaluate_recursive(*p.condition, bound)))) continue;
    if (is_dict) {
      py::object key = Evaluation::value_of(ev.evaluate_recursive(p.key, bound));
      py::object value = Evaluation::value_of(ev.evaluate_recursive(p.value, bound));
      // The dict takes references of its own, and an unhashable key fails here. A repeated key
      // keeps its place and takes the later value: `x % 2: x` over 1, 2, 3 gives {1: 3, 0: 2}.
      if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0) python::throw_python_error();
    } else {
      py::object element = Evaluation::value_of(ev.evaluate_recursive(p.value, bound));
      if (PySet_Add(out.ptr(), element.ptr()) < 0) python::throw_python_error();
    }
  }
  // The loop also ends when the iterator fails; without this check a partial result would be
  // returned with the error still set.
  if (PyErr_Occurred()) python::throw_python_error();
  return ExpressionResult::of_value(std::move(out));
}

}  // namespace

ExpressionResult evaluate_dict_comprehension(Evaluation& ev, std::string_view inner, const Scope& scope) {
  return evaluate_brace_comprehension(ev, inner, true, scope);
}

ExpressionResult evaluate_set_comprehension(Evaluation& ev, std::string_view inner, const Scope& scope) {
  return evaluate_brace_comprehension(ev, inner, false, scope);
}

}  // namespace vx::formula
