/*
 * Evaluates one call written inside a formula: it either makes the call or, in validation mode,
 * only checks names and types and hands back the return type. The call text is cut once into a
 * name and arguments and kept in the caller's cache slot, and later evaluations reuse that until a
 * process-wide generation counter moves on. The name stands for a method when there is a target,
 * otherwise for a function file or else a permitted builtin. Arguments go back through the
 * evaluator, so calls can nest. Installing the hooks connects this to the evaluator.
 */
#include "backend/formula/calls.hpp"

#include <Python.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "backend/core/helpers.hpp"
#include "backend/formula/argument_checks.hpp"
#include "backend/formula/bounds_internal.hpp"
#include "backend/formula/comprehensions.hpp"
#include "backend/formula/function_files_library.hpp"
#include "backend/formula/safe_builtins.hpp"
#include "backend/formula/term_split.hpp"
#include "backend/python/gil.hpp"

namespace vx::formula {
namespace {

using python::object_of;
using python::ref_of;

// Names whose keyword arguments are never compared with parameter names.
constexpr std::array<std::string_view, 8> kFlexibleKwargsFunctions = {"datetime", "timedelta", "map",  "date",
                                                                      "time",     "type",      "dict", "filter"};

// The comparison is by exact, case-sensitive name, whether the name belongs to a builtin, a
// function file or a method.
bool is_flexible(std::string_view name) {
  return std::find(kFlexibleKwargsFunctions.begin(), kFlexibleKwargsFunctions.end(), name) !=
         kFlexibleKwargsFunctions.end();
}

// Decodes UTF-8 so that similarity counts characters, not bytes: the two bytes C3 A9 become the
// one code point E9, from (0x03 << 6) | 0x29.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte alone decides the length. A byte that leads nothing is taken as a code point
    // of its own, so the loop moves on for malformed text too.
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// Total size of difflib's matching blocks of a (candidate) and b (word).
std::size_t matching_characters(const std::u32string& a, const std::u32string& b) {
  // Finds the longest common block, then does the same in the windows to its left and right, with
  // a stack in place of recursion. For "abxcd" and "abcd" it takes "ab", then "cd" from the
  // right-hand window, so the total is 4.
  std::size_t total = 0;
  std::vector<std::array<std::size_t, 4>> queue{{0, a.size(), 0, b.size()}};
  // Two rows of run lengths are enough, because a run ending at (i, j) only extends the one ending
  // at (i - 1, j - 1).
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  while (!queue.empty()) {
    auto [alo, ahi, blo, bhi] = queue.back();
    queue.pop_back();
    std::size_t besti = alo, bestj = blo, best = 0;
    // Rows are shared by all windows, so what the last window left must be cleared or its runs
    // would leak into this one.
    std::fill(prev.begin(), prev.end(), 0);
    for (std::size_t i = alo; i < ahi; ++i) {
      std::fill(cur.begin(), cur.end(), 0);
      for (std::size_t j = blo; j < bhi; ++j) {
        if (a[i] != b[j]) continue;
        // Length of the common run that ends at a[i] and b[j]. The test on blo keeps a run from
        // reaching back past the window's left edge.
        const std::size_t k = (j > blo ? prev[j - 1] : 0) + 1;
        cur[j] = k;
        // A strict comparison keeps the first of several equally long blocks, and that choice
        // decides which windows are searched next.
        if (k > best) {
          besti = i + 1 - k;
          bestj = j + 1 - k;
          best = k;
        }
      }
      std::swap(prev, cur);
    }
    if (best == 0) continue;
    total += best;
    // A window that is empty on either side cannot match anything, so it is not queued.
    if (alo < besti && blo < bestj) queue.push_back({alo, besti, blo, bestj});
    if (besti + best < ahi && bestj + best < bhi) queue.push_back({besti + best, ahi, bestj + best, bhi});
  }
  return total;
}

// The text begins with a space and is empty without matches, so callers append it to a finished
// sentence without a test.
std::string suggestion_text(const std::vector<std::string>& matches) {
  if (matches.empty()) return "";
  std::string out = " Did you mean: ";
  for (std::size_t i = 0; i < matches.size(); ++i) out += (i ? ", " : "") + matches[i];
  return out + "?";
}

std::string type_name(py::handle type) { return py::str(type.attr("__name__")).cast<std::string>(); }

// Formats the errors as Python prints a list of strings, so quoting and escapes are Python's own.
std::string errors_list_text(const std::vector<std::string>& errors) {
  py::list l;
  for (const auto& e : errors) l.append(python::text_of(e));
  return python::utf8_of(py::repr(l));
}

const py::object& placeholder() {
  // One object for every method checked in validation mode, so the
  // resolver's cache holds one entry for it.
  static py::object* p = [] {
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    PyObject* r = PyRun_String("lambda: True", Py_eval_input, ns.ptr(), ns.ptr());
    if (r == nullptr) python::throw_python_error();
    // Held through a pointer that is never deleted, so no destructor drops a Python reference at
    // process exit, when the interpreter may already be gone.
    return new py::object(py::reinterpret_steal<py::object>(r));
  }();
  return *p;
}

const std::vector<py::object>& common_types() {
  static std::vector<py::object>* types = [] {
    py::module_ b = py::module_::import("builtins");
    py::module_ dt = py::module_::import("datetime");
    return new std::vector<py::object>{b.attr("int"),  b.attr("float"), b.attr("str"),
                                       b.attr("list"), b.attr("dict"),  b.attr("set"),
                                       b.attr("tuple"), b.attr("bool"), py::module_::import("decimal").attr("Decimal"),
                                       dt.attr("datetime"), dt.attr("date"), dt.attr("time")};
  }();
  return *types;
}

// Compares by identity, so a subclass of a listed type does not count as common and its methods
// are not looked up during validation.
bool is_common_type(py::handle t) {
  for (const auto& c : common_types()) {
    if (t.is(c)) return true;
  }
  return false;
}

// Text of a value for an error message. It runs the value's own __str__, so it can raise whatever
// that raises.
std::string text_of_value(py::handle v) {
  PyObject* s = PyObject_Str(v.ptr());
  if (s == nullptr) python::throw_python_error();
  std::string text = python::utf8_of(py::reinterpret_steal<py::object>(s));
  // The first 100 characters, not bytes.
  std::size_t count = 0, i = 0;
  for (; i < text.size() && count < 100; ++count) {
    const auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
  }
  // The last lead byte may announce more bytes than the text has, so i can step past the end and
  // is capped here.
  return text.substr(0, std::min(i, text.size()));
}

// A call text as it was first met: the called name and the argument text,
// and the arguments' cut once it was made without a fault (failures are never
// remembered; their messages name the formula). Each argument is kept as a
// part too, which remembers its analysis, so a call made on every record
// looks none of its texts up again.
struct SplitCall {
  // The argument strings as cut. The two part lists below are built from them in the same order,
  // so kwargs[i] in the list is the value for the name in pieces.kwargs[i].
  CallArguments pieces;
  PartList args;
  PartList kwargs;
};

// What a call site remembers between evaluations. The name and argument text are fixed once made;
// only the cut is replaced when its generation is out of date.
struct CompiledCall final : CallSiteCache {
  std::string name;
  py::object name_object;  // the name as a kept str
  bool closed = false;     // "name(...)" with its closing ")"
  std::string arguments;
  std::shared_ptr<const SplitCall> cut;
  // Zero never equals the live counter, which starts at 1, so a fresh site has no valid cut.
  std::uint64_t cut_generation = 0;
};

// Cuts are made again once the function names change, since the analyses
// their parts remember depend on them.
std::atomic<std::uint64_t>& cut_generation() {
  static std::atomic<std::uint64_t> generation{1};
  return generation;
}

// Nothing is freed here. Each site notices the new number the next time its cut is asked for, and
// an evaluation in progress keeps the cut it already holds.
void forget_splits() { cut_generation().fetch_add(1, std::memory_order_relaxed); }

// Fills the slot on first use and afterwards returns it without looking at function_string again,
// so one slot must belong to one call text. The cast also relies on nothing but a CompiledCall
// being stored there.
CompiledCall& compiled_call(std::string_view function_string, std::unique_ptr<CallSiteCache>& site) {
  if (site) return static_cast<CompiledCall&>(*site);
  auto call = std::make_unique<CompiledCall>();
  const std::size_t open = function_string.find('(');
  call->name = std::string(function_string.substr(0, open == std::string_view::npos ? function_string.size() : open));
  call->closed = open != std::string_view::npos && !function_string.empty() && function_string.back() == ')';
  // Drops the name, the opening bracket and the final one: "pow(2, 3)" has 9 characters with "("
  // at 3, so 9 - 3 - 2 = 4 characters remain, "2, 3".
  if (call->closed) call->arguments = std::string(function_string.substr(open + 1, function_string.size() - open - 2));
  call->name_object = python::kept_name(call->name);
  site = std::move(call);
  return static_cast<CompiledCall&>(*site);
}

// A shared copy: arguments may run Python code that lets another thread
// replace the site's cut meanwhile.
std::shared_ptr<const SplitCall> cut_of(const Evaluation& ev, CompiledCall& call) {
  // Read before cutting, so if the names change during the cut, the result carries the old number
  // and is made again next time.
  const std::uint64_t generation = cut_generation().load(std::memory_order_relaxed);
  if (call.cut && call.cut_generation == generation) return call.cut;
  auto split = std::make_shared<SplitCall>();
  // This throws on a malformed argument list before call.cut is assigned, so a failed cut is never
  // stored.
  split->pieces = split_call_arguments(ev, call.arguments, call.name);
  for (const auto& a : split->pieces.args) split->args.emplace_back(a);
  for (const auto& kv : split->pieces.kwargs) split->kwargs.emplace_back(kv.second);
  call.cut = std::move(split);
  call.cut_generation = generation;
  return call.cut;
}

// Python's numbers form one tower: any number (an int, a float, a Decimal)
// is taken wherever a complex number is (pow(2, 3) is pow with a complex
// exponent to a typing stub), though none of them derives from complex.
bool is_number_as_complex(py::handle expected, py::handle given) {
  // Only the exact type complex is widened. Any other expected type keeps the answer of the
  // ordinary subclass check.
  if (expected.ptr() != reinterpret_cast<PyObject*>(&PyComplex_Type) || !PyType_Check(given.ptr())) return false;
  // Made without a once-guard: the import may hand the GIL to a thread
  // that comes here too, and a thread holding the GIL must never wait for
  // another. Two threads may both make it; the first to publish wins.
  static std::atomic<PyObject*> number{nullptr};
  PyObject* known = number.load(std::memory_order_acquire);
  if (known == nullptr) {
    py::object made = py::module_::import("numbers").attr("Number");
    PyObject* expected = nullptr;
    known = made.ptr();
    // When another thread has published first, the exchange writes its pointer into expected. That
    // one is used, and the reference made here is dropped at the end of the block.
    if (number.compare_exchange_strong(expected, known, std::memory_order_acq_rel)) {
      (void)made.release();  // kept for the process's life
    } else {
      known = expected;
    }
  }
  // Goes through the abstract base class, so types merely registered as numbers, such as Decimal,
  // are accepted too. A negative result means a Python error is pending.
  const int r = PyObject_IsSubclass(given.ptr(), known);
  if (r < 0) python::throw_python_error();
  return r == 1;
}

}  // namespace

// Twice the matching characters over the combined length, from 0.0 to 1.0: "abxcd" against "abcd"
// gives 2 * 4 / 9, about 0.89. Two empty texts count as equal, which also avoids dividing by zero.
double similarity_ratio(std::string_view a, std::string_view b) {
  const std::u32string ua = code_points(a), ub = code_points(b);
  if (ua.empty() && ub.empty()) return 1.0;
  return 2.0 * static_cast<double>(matching_characters(ua, ub)) / static_cast<double>(ua.size() + ub.size());
}

// Returns at most n candidates whose ratio reaches the cutoff, best first. The order of the
// candidates given does not matter.
std::vector<std::string> get_close_matches(std::string_view word, const std::vector<std::string>& candidates,
                                           std::size_t n, double cutoff) {
  std::vector<std::pair<double, std::string>> scored;
  for (const auto& c : candidates) {
    const double r = similarity_ratio(c, word);
    if (r >= cutoff) scored.emplace_back(r, c);
  }
  // Pairs are compared score first and then text, both descending, so equal scores still come out
  // in a fixed order.
  std::sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x > y; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < scored.size() && i < n; ++i) out.push_back(scored[i].second);
  return out;
}

// Cuts in one pass, only at commas outside strings and brackets. "a, f(b, c), k='x,y'" gives the
// positional pieces "a" and " f(b, c)" and the keyword k with "'x,y'". A positional piece that
// ends at a comma keeps its outer spaces; the last piece and keyword values are trimmed.
// Misordered or duplicate arguments throw, while a keyword without a value is only recorded for
// the caller.
CallArguments split_call_arguments(const Evaluation& ev, std::string_view arguments, std::string_view name) {
  CallArguments out;
  int depth = 0;
  bool in_string = false;
  char string_char = 0;
  std::size_t arg_start = 0;
  std::optional<std::string> key;
  auto has_key = [&](const std::string& k) {
    return std::any_of(out.kwargs.begin(), out.kwargs.end(), [&](const auto& kv) { return kv.first == k; });
  };
  auto no_value = [&](const std::string& k) {
    // Only the first such keyword is kept, since the caller reports just one.
    if (!out.keyword_without_value) out.keyword_without_value = k;
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const char c = arguments[i];
    const char next = i + 1 < arguments.size() ? arguments[i + 1] : '\0';
    if (!in_string && (c == '\'' || c == '"')) {
      in_string = true;
      string_char = c;
      continue;
    }
    if (in_string) {
      if (c == string_char) {
        std::size_t backslashes = 0;
        // A quote closes the string only after an even number of backslashes: one backslash
        // escapes the quote, while two are an escaped backslash followed by a real closing quote.
        for (std::size_t k = i; k > 0 && arguments[k - 1] == '\\'; --k) ++backslashes;
        if (backslashes % 2 == 0) in_string = false;
      }
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    // Looking one character ahead skips the first sign of "==". For its second sign, and for "<="
    // or "!=", the text before it still holds an operator character, which the name test below is
    // there to turn away.
    if (depth == 0 && c == '=' && next != '=') {
      std::string key_string = trimmed(arguments.substr(arg_start, i - arg_start));
      if (is_name(key_string)) {
        if (has_key(key_string)) {
          throw AssertionError(ev.message("duplicate keyword argument '" + key_string + "'."));
        }
        key = key_string;
        // The value starts after the "=", so the next cut takes the value without its name.
        arg_start = i + 1;
      }
    }
    if (depth == 0 && c == ',') {
      if (key) {
        std::string value = trimmed(arguments.substr(arg_start, i - arg_start));
        if (value.empty()) {
          no_value(*key);
        } else {
          out.kwargs.emplace_back(*key, std::move(value));
        }
        key.reset();
      } else {
        // Catches a positional argument that is followed by another comma, as the 2 in "a=1, 2,
        // 3". One at the very end, as in "a=1, 2", is caught after the loop.
        if (!out.kwargs.empty()) {
          throw AssertionError(ev.message("cannot have positional arguments after keyword arguments in function '" +
                                          std::string(name) + "'."));
        }
        out.args.emplace_back(arguments.substr(arg_start, i - arg_start));
      }
      arg_start = i + 1;
    }
  }
  // The loop cuts only at commas, so the last argument is still pending here.
  std::string final_piece = trimmed(arguments.substr(std::min(arg_start, arguments.size())));
  if (key) {
    if (final_piece.empty()) {
      no_value(*key);
    } else {
      out.kwargs.emplace_back(*key, std::move(final_piece));
    }
  } else {
    // An empty last piece is no argument, so "1," yields just "1".
    if (!final_piece.empty()) out.args.push_back(std::move(final_piece));
    if (!out.kwargs.empty()) {
      std::string positional, names;
      for (std::size_t i = 0; i < out.args.size(); ++i) positional += (i ? ", " : "") + out.args[i];
      for (std::size_t i = 0; i < out.kwargs.size(); ++i) names += (i ? ", " : "") + out.kwargs[i].first;
      throw AssertionError(ev.message("cannot have positional arguments (" + positional +
                                      ") after keyword arguments (" + names + ")."));
    }
  }
  return out;
}

// Resolves the name, cuts and evaluates the arguments, then splits by mode: evaluation calls and
// returns a value, validation runs its checks and returns a type. Failed validation checks are
// recorded as issues and return an invalid result, but an unclosed call, an unknown function, a
// function file with errors or misordered arguments throw in both modes.
ExpressionResult evaluate_function(Evaluation& ev, std::string_view function_string, const ExpressionResult* target,
                                   const Scope& scope, std::unique_ptr<CallSiteCache>& site) {
  const bool validate = ev.validating();
  // 1. Name and argument text.
  CompiledCall& site_call = compiled_call(function_string, site);
  const std::string& function_name = site_call.name;
  if (!site_call.closed) {
    throw AssertionError(ev.message("function '" + function_name + "' not closed with ')'."));
  }
  const std::string_view arguments = site_call.arguments;

  // 2. What the name stands for.
  py::object function;          // what evaluation mode calls
  py::object resolved;          // what the resolver is asked about (validation)
  py::object return_type;
  py::object arg_types;         // dict, or null until asked
  std::shared_ptr<AssignmentFunction> assignment;
  const FunctionLibrary& library = function_library();
  if (target != nullptr) {
    // Formulas do not reach private attributes: a name beginning with "_"
    // counts as missing.
    const bool private_name = function_name.starts_with("_");
    if (validate) {
      // Validation has a type but no value. For types outside the common list the method is not
      // looked up and its return type stays unknown.
      if (target->type && is_common_type(target->type)) {
        py::list directory = py::module_::import("builtins").attr("dir")(target->type);
        bool found = false;
        for (py::handle n : directory) found = found || python::utf8_of(n) == function_name;
        if (!found || private_name) {
          std::vector<std::string> available;
          for (py::handle n : directory) {
            std::string s = python::utf8_of(n);
            if (s.starts_with("_")) continue;
            // Only public callables are suggested, so plain attributes such as a date's year are
            // not offered as methods.
            if (PyCallable_Check(target->type.attr(n).ptr())) available.push_back(std::move(s));
          }
          ev.add_validation_issue(ev.message("object of type '" + type_name(target->type) +
                                             "' does not have method '" + function_name + "'." +
                                             suggestion_text(get_close_matches(function_name, available, 3, 0.6))),
                                  "formula-invalid-method");
          return ExpressionResult::invalid();
        }
        PyRef t = resolver().get_return_type(ref_of(target->type.attr(python::text_of(function_name))));
        if (t) return_type = object_of(t);
      }
      function = placeholder();
      resolved = function;
    } else {
      // A target without a value is treated as None, so the failure message below can still name
      // it.
      py::object value = target->value ? target->value : py::none();
      // One attribute read; any failure of it counts as a missing method.
      PyObject* found = private_name ? nullptr : PyObject_GetAttr(value.ptr(), site_call.name_object.ptr());
      if (found == nullptr) {
        // The failed attribute read leaves a Python error pending, which has to be cleared before
        // a C++ exception takes its place. For a private name no read was made and this does
        // nothing.
        PyErr_Clear();
        throw AssertionError(ev.message("object '" + text_of_value(value) + "' does not have function '" +
                                        function_name + "'."));
      }
      function = py::reinterpret_steal<py::object>(found);
      resolved = function;
    }
  } else if ((assignment = find_function(library.all, function_name))) {
    // Function files are looked up before builtins, so a file with a builtin's name takes its
    // place, and its errors are reported without falling back to the builtin.
    if (!assignment->errors().empty()) {
      throw ValueError(ev.message("function '" + function_name + "' has errors: " +
                                  errors_list_text(assignment->errors())));
    }
    // Only validation needs the return type; evaluation builds the
    // function object in apply() just the same.
    if (validate) {
      PyRef rc = assignment->return_cls();
      if (rc) return_type = object_of(rc);
    }
    if (validate && assignment->callable_if_built()) {
      resolved = object_of(assignment->callable_if_built());
      arg_types = object_of(resolver().get_argument_types(assignment->callable_if_built()));
    }
  } else if (is_safe_builtin_name(function_name)) {
    const BuiltinTables& tables = builtin_tables();
    const py::object& key = site_call.name_object;
    // The lookup returns a borrowed reference, and null can mean either a missing key or an error,
    // so the error state is checked before the name is reported as unavailable.
    PyObject* found = PyDict_GetItemWithError(tables.formula_functions.get(), key.ptr());
    if (found == nullptr) {
      if (PyErr_Occurred() != nullptr) python::throw_python_error();
      // open, class building and the module-name entry are for function
      // files, not for formulas.
      throw ValueError(ev.message("function '" + function_name + "' is not available in formulas."));
    }
    function = py::reinterpret_borrow<py::object>(found);
    // The declared return type only matters to validation; evaluation
    // calls the function and takes what it returns.
    if (validate) {
      // Signatures are asked of the safe_builtins entry, while evaluation calls the one in
      // formula_functions; the two tables share their keys but are read separately.
      resolved = object_of(tables.safe_builtins)[key];
      PyRef t = resolver().get_return_type(ref_of(resolved));
      if (t) return_type = object_of(t);
    }
  } else {
    // Suggestions come from both function files and builtins, since a misspelt name could be meant
    // for either.
    std::vector<std::string> all_functions;
    for (const auto& [stem, fn] : library.all) all_functions.push_back(stem);
    for (auto [k, v] : object_of(builtin_tables().safe_builtins).cast<py::dict>()) {
      all_functions.push_back(python::utf8_of(k));
    }
    throw ValueError(ev.message("function '" + function_name + "' not found." +
                                suggestion_text(get_close_matches(function_name, all_functions, 3, 0.6))));
  }

  // `kwargs` null: no keywords, and no dictionary for them where the callee
  // sees none either way.
  auto call = [&](py::tuple args, py::object kwargs) -> ExpressionResult {
    if (assignment) {
      PyRef context;
      // The context copies every name in scope into a new dictionary, so it is built only for
      // functions that ask for it.
      if (assignment->wants_context()) {
        py::dict ctx;
        scope.for_each([&](std::string_view name, py::handle value) { ctx[python::text_of(name)] = value; });
        context = ref_of(ctx);
      }
      if (!kwargs) kwargs = py::dict();
      return ExpressionResult::of_value(object_of(assignment->apply(context, ref_of(args), ref_of(kwargs))));
    }
    // The check has to come first, because the interpreter stays busy until a builtin returns.
    // Function files took the branch above and do not pass through this check.
    bounds::check_call(function, args, kwargs);
    PyObject* out = !kwargs ? PyObject_CallObject(function.ptr(), args.ptr())
                            : PyObject_Call(function.ptr(), args.ptr(), kwargs.ptr());
    if (out == nullptr) python::throw_python_error();
    py::object result = py::reinterpret_steal<py::object>(out);
    bounds::check_result(result);
    return ExpressionResult::of_value(std::move(result));
  };

  // 3. No arguments at all.
  if (arguments.empty()) {
    // This tests the raw text, so "f( )" goes on to be cut and arrives with no arguments. In
    // validation the declared return type is the whole answer here.
    if (validate) return ExpressionResult::of_type(return_type);
    return call(py::tuple(), py::object());
  }

  // 4. Cutting the argument text.
  const std::shared_ptr<const SplitCall> cut = cut_of(ev, site_call);
  // Points into the cut, which the shared pointer above keeps alive even if evaluating an argument
  // leads to the site's cut being replaced.
  const CallArguments* split = &cut->pieces;
  // Refused before anything is evaluated: in "f(a=, b=g())" the call to g is never made.
  if (split->keyword_without_value) {
    return ev.fail("keyword argument '" + *split->keyword_without_value + "' has no value.", "formula-empty-kwarg");
  }

  // 5. Every argument, before any check or call.
  std::vector<ExpressionResult> evaluated;
  // Positional arguments are evaluated left to right, then keyword values, all before the outer
  // call. An exception from one of them leaves the rest unevaluated.
  evaluated.reserve(cut->args.size());
  for (const auto& a : cut->args) evaluated.push_back(ev.evaluate_recursive(a, scope));
  std::vector<ExpressionResult> evaluated_kw;
  evaluated_kw.reserve(cut->kwargs.size());
  for (const auto& v : cut->kwargs) evaluated_kw.push_back(ev.evaluate_recursive(v, scope));

  if (!validate) {
    // 7. The call; whatever it raises passes through.
    py::tuple args(evaluated.size());
    for (std::size_t i = 0; i < evaluated.size(); ++i) args[i] = Evaluation::value_of(evaluated[i]);
    if (evaluated_kw.empty()) return call(std::move(args), py::object());
    py::dict kwargs;
    for (std::size_t i = 0; i < evaluated_kw.size(); ++i) {
      // Names and values are matched by index, so evaluated_kw must keep the order of the cut.
      kwargs[python::text_of(split->kwargs[i].first)] = Evaluation::value_of(evaluated_kw[i]);
    }
    return call(std::move(args), std::move(kwargs));
  }

  // 6. Validation checks; the first that fails refuses the call.
  for (const auto& r : evaluated) {
    // No further issue is added for an argument that is already invalid.
    if (!r.valid) return ExpressionResult::invalid();
  }
  for (const auto& r : evaluated_kw) {
    if (!r.valid) return ExpressionResult::invalid();
  }
  {
    std::vector<py::object> types;
    for (const auto& r : evaluated) types.push_back(r.type);
    // A rule that comes back is the message to report. Only positional types are passed, so
    // keyword values are left to the checks further down.
    if (auto rule = validate_builtin_function_args(function_name, types)) {
      ev.add_validation_issue(ev.message(*rule), "formula-builtin-type-error");
      return ExpressionResult::invalid();
    }
  }
  // Already filled only for a function file whose callable was built. In other cases, or when that
  // gave nothing, the resolver is asked now.
  if (!arg_types || py::len(arg_types) == 0) {
    if (!resolved) resolved = function;
    arg_types = object_of(resolver().get_argument_types(ref_of(resolved)));
  }
  std::vector<std::string> arg_names;
  bool var_keyword = false;
  for (py::handle k : arg_types) {
    std::string n = python::utf8_of(py::str(k));
    // This entry marks a function that takes arbitrary keywords, so keyword names are then not
    // checked at all.
    if (n == "__var_keyword__") var_keyword = true;
    arg_names.push_back(std::move(n));
  }
  if (!is_flexible(function_name) && !var_keyword) {
    for (const auto& kv : split->kwargs) {
      if (std::find(arg_names.begin(), arg_names.end(), kv.first) != arg_names.end()) continue;
      std::vector<std::string> valid_params;
      for (const auto& n : arg_names) {
        // Names starting with "_" are still accepted as keywords by the search above but are not
        // advertised.
        if (!n.starts_with("_")) valid_params.push_back(n);
      }
      std::string valid_text;
      if (!valid_params.empty()) {
        valid_text = " Valid parameters: ";
        for (std::size_t i = 0; i < valid_params.size(); ++i) valid_text += (i ? ", " : "") + valid_params[i];
        valid_text += ".";
      }
      ev.add_validation_issue(ev.message("keyword argument '" + kv.first + "' is not a valid argument for function '" +
                                         function_name + "'." + valid_text +
                                         suggestion_text(get_close_matches(kv.first, valid_params, 2, 0.6))),
                              "formula-invalid-kwarg");
      return ExpressionResult::invalid();
    }
  }
  py::dict types_map = py::reinterpret_borrow<py::dict>(arg_types);
  py::object any = py::module_::import("typing").attr("Any");
  py::object none_type = py::type::of(py::none());
  for (std::size_t p = 0; p < arg_names.size(); ++p) {
    const std::string& arg_name = arg_names[p];
    if (arg_name == "__var_keyword__") continue;
    py::object expected = types_map[python::text_of(arg_name)];
    const ExpressionResult* given = nullptr;
    // Position p in the type dictionary is taken as the parameter's position. For parameters a and
    // b in "f(1, b=2)", a takes evaluated[0], while b is past the single positional argument and
    // is looked up by keyword.
    if (evaluated.size() > p) {
      given = &evaluated[p];
    } else {
      for (std::size_t i = 0; i < split->kwargs.size(); ++i) {
        if (split->kwargs[i].first == arg_name) given = &evaluated_kw[i];
      }
    }
    // A parameter that was given nothing is passed over; this loop compares types and does not
    // report missing arguments.
    if (given == nullptr) continue;
    if (expected.is_none() || expected.is(any)) continue;
    // An unknown type or None is let through for any parameter.
    if (!given->type || given->type.is(none_type)) continue;
    // Annotations that cannot answer a subclass question are left unchecked.
    if (!py::hasattr(expected, "__subclasscheck__")) continue;
    // Asking the expected type itself respects abstract base classes and inheritance, so a bool is
    // accepted where an int is expected.
    py::object fits = expected.attr("__subclasscheck__")(given->type);
    if (!py::bool_(fits) && !is_number_as_complex(expected, given->type)) {
      ev.add_validation_issue(ev.message("argument '" + arg_name + "' for function '" + function_name +
                                         "' is of type '" + type_name(given->type) + "', expected '" +
                                         type_name(expected) + "'."),
                              "formula-type-mismatch");
      return ExpressionResult::invalid();
    }
  }
  // The type may be null, when no return type could be found for the function.
  return ExpressionResult::of_type(return_type);
}

namespace {

struct HookState {
  std::mutex mutex;  // taken without the GIL only
  bool installed = false;
};

HookState& hook_state() {
  // Never deleted, so the mutex stays usable for as long as any thread may still install or remove
  // the hooks.
  static auto* state = new HookState();
  return *state;
}

}  // namespace

void install_formula_functions() {
  // The GIL is given up before the mutex is taken. A thread waiting for the mutex while holding
  // the GIL could block the very thread that holds the mutex and needs the GIL.
  python::GilRelease release;
  (void)function_library();
  HookState& state = hook_state();
  std::lock_guard lock(state.mutex);
  // A repeated call changes nothing until the hooks have been removed.
  if (state.installed) return;
  EvaluationHooks hooks;
  hooks.call = [](Evaluation& ev, std::string_view function_string, const ExpressionResult* target,
                  const Scope& scope, std::unique_ptr<CallSiteCache>& site) {
    return evaluate_function(ev, function_string, target, scope, site);
  };
  hooks.comprehension = [](Evaluation& ev, PartSpan parts, const Scope& scope) {
    return ev.validating() ? validate_comprehension(ev, parts, scope) : evaluate_comprehension(ev, parts, scope);
  };
  hooks.brace_comprehension = [](Evaluation& ev, std::string_view inner, bool is_dict, const Scope& scope) {
    return is_dict ? evaluate_dict_comprehension(ev, inner, scope) : evaluate_set_comprehension(ev, inner, scope);
  };
  hooks.is_function_file_name = [](std::string_view name) {
    // The library is asked on each call, so the answer follows whatever function_library() returns
    // at that moment.
    return find_function(function_library().all, name) != nullptr;
  };
  // Cuts made under other hooks may have analysed a name differently, so they are outdated before
  // the new hooks go in.
  forget_splits();
  install_evaluation_hooks(std::move(hooks));
  state.installed = true;
}

void remove_formula_functions() {
  python::GilRelease release;
  HookState& state = hook_state();
  std::lock_guard lock(state.mutex);
  forget_splits();
  // Empty hooks disconnect calls and comprehensions from the evaluator. Clearing the flag
  // afterwards lets a later install work again.
  install_evaluation_hooks({});
  state.installed = false;
}

}  // namespace vx::formula
