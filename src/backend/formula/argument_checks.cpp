/*
 * Picks a rule by the called function's name, applies it to the positional argument types and
 * returns the message for the first one broken, or nothing. Values are never seen, so only
 * mistakes visible in a type are found. The rules share two type tests, one for iterables and one
 * for sequences, and both rest on comparing type objects by identity with those in Python's
 * builtins module. Nothing is kept between calls.
 */
#include "backend/formula/argument_checks.hpp"

#include <array>

namespace vx::formula {
namespace {

// Looked up on each call, so no Python object is held in a static that could outlive the
// interpreter.
py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// Identity ignores inheritance: bool derives from int in Python, yet the type bool does not count
// as "int" here.
bool is_one_of(py::handle type, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (type.is(builtin(n))) return true;
  }
  return false;
}

std::string name_of(py::handle type) { return py::str(type.attr("__name__")).cast<std::string>(); }

std::string not_iterable(std::string_view prefix, py::handle type) {
  // The prefix must end with an open quote, which this text closes: a prefix ending in "is of type
  // '" and the type int give "is of type 'int', expected an iterable".
  return std::string(prefix) + name_of(type) + "', expected an iterable (list, tuple, etc.).";
}

}  // namespace

bool is_iterable_type(py::handle type) {
  if (is_one_of(type, {"list", "tuple", "set", "frozenset", "dict", "str", "range", "bytes", "bytearray"})) return true;
  // Subclasses of the listed types and other classes are recognised by their __iter__ attribute,
  // inherited or their own.
  return py::hasattr(type, "__iter__");
}

bool is_sequence_type(py::handle type) {
  // There is no attribute test to fall back on, so a subclass of list does not count as a
  // sequence.
  return is_one_of(type, {"list", "tuple", "str", "range", "bytes", "bytearray"});
}

std::optional<std::string> validate_builtin_function_args(std::string_view name,
                                                          std::span<const py::object> types) {
  for (const auto& t : types) {
    if (!t) return std::nullopt;
  }
  const std::size_t n = types.size();
  // Messages count arguments from 1, so index 0 reads "argument 1".
  auto position = [](std::size_t i) { return std::to_string(i + 1); };
  if (name == "range") {
    for (std::size_t i = 0; i < n; ++i) {
      const py::object& t = types[i];
      // Tested ahead of the general int rule, which would also reject bool but without the note
      // explaining why.
      if (t.is(builtin("bool"))) {
        return "argument " + position(i) +
               " for function 'range' is of type 'bool', expected 'int'. Note: bool is not a valid argument for range().";
      }
      if (t.is(builtin("str"))) return "argument " + position(i) + " for function 'range' is of type 'str', expected 'int'.";
      if (!t.is(builtin("int")) && !t.is(py::type::of(py::none()))) {
        return "argument " + position(i) + " for function 'range' is of type '" + name_of(t) + "', expected 'int'.";
      }
    }
    return std::nullopt;
  }
  if (name == "round") {
    // Only the second argument has a rule; the number being rounded is not looked at.
    if (n >= 2 && types[1].is(builtin("bool"))) {
      return std::string(
          "argument 'ndigits' for function 'round' is of type 'bool', expected 'int'. Note: bool is not a valid "
          "argument for ndigits.");
    }
    return std::nullopt;
  }
  if (name == "slice") {
    for (std::size_t i = 0; i < n; ++i) {
      if (types[i].is(builtin("bool"))) {
        return "argument " + position(i) + " for function 'slice' is of type 'bool', expected 'int' or None.";
      }
    }
    return std::nullopt;
  }
  if (name == "min" || name == "max") {
    // A single argument is the collection to search, while several are compared with each other:
    // max(3) is reported and max(3, 5) passes.
    if (n == 1 && !is_iterable_type(types[0])) {
      return "argument for function '" + std::string(name) + "' is of type '" + name_of(types[0]) +
             "', expected an iterable (list, tuple, etc.) or multiple arguments.";
    }
    return std::nullopt;
  }
  if (name == "sum") {
    // A text is iterable, so it would slip through the next test; it has to be caught first to get
    // its own message.
    if (n >= 1 && types[0].is(builtin("str"))) {
      return std::string(
          "argument 'iterable' for function 'sum' is of type 'str'. sum() cannot be used with strings - use "
          "''.join() instead.");
    }
    if (n >= 1 && !is_iterable_type(types[0])) return not_iterable("argument 'iterable' for function 'sum' is of type '", types[0]);
    return std::nullopt;
  }
  if (name == "sorted") {
    if (n >= 1 && !is_iterable_type(types[0])) {
      return not_iterable("argument 'iterable' for function 'sorted' is of type '", types[0]);
    }
    return std::nullopt;
  }
  if (name == "reversed") {
    // Being iterable is not enough here: a set passes is_iterable_type but is reported, as it has
    // no order to reverse.
    if (n >= 1 && !is_sequence_type(types[0])) {
      return "argument 'sequence' for function 'reversed' is of type '" + name_of(types[0]) +
             "', expected a sequence (list, tuple, string, etc.).";
    }
    return std::nullopt;
  }
  if (name == "list" || name == "tuple" || name == "set" || name == "frozenset") {
    if (n >= 1 && !is_iterable_type(types[0])) {
      return not_iterable("argument for function '" + std::string(name) + "' is of type '", types[0]);
    }
    return std::nullopt;
  }
  if (name == "enumerate") {
    if (n >= 1 && !is_iterable_type(types[0])) {
      return not_iterable("argument 'iterable' for function 'enumerate' is of type '", types[0]);
    }
    return std::nullopt;
  }
  if (name == "filter") {
    // The iterable is the second argument of filter; the first, the function, has no rule.
    if (n >= 2 && !is_iterable_type(types[1])) {
      return not_iterable("argument 'iterable' for function 'filter' is of type '", types[1]);
    }
    return std::nullopt;
  }
  if (name == "zip") {
    // Each argument must be iterable and the first that is not gets reported; zip() without
    // arguments passes.
    for (std::size_t i = 0; i < n; ++i) {
      if (!is_iterable_type(types[i])) {
        return not_iterable("argument " + position(i) + " for function 'zip' is of type '", types[i]);
      }
    }
  }
  return std::nullopt;
}

}  // namespace vx::formula
