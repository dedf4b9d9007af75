// The validation rules of built-in calls, over argument types alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/formula/argument_checks.hpp"
#include "backend/python/gil.hpp"

namespace vx::formula {
namespace {

// Types by name: builtins, "Decimal", "datetime", "NoneType", or "?" for no type.
py::object type_named(const std::string& name) {
  // An empty object means that the type is unknown. That differs from "NoneType", which is the
  // known type of None.
  if (name == "?") return py::object();
  // Taken from the None object itself, because the builtins module has no attribute of that name.
  if (name == "NoneType") return py::type::of(py::none());
  if (name == "Decimal") return py::module_::import("decimal").attr("Decimal");
  if (name == "datetime") return py::module_::import("datetime").attr("datetime");
  if (name == "map") return py::module_::import("builtins").attr("map");
  // A misspelt name in a case raises a Python error here instead of slipping through as an unknown
  // type.
  return py::module_::import("builtins").attr(name.c_str());
}

// Holds types and no values, because the rules under test judge a call by its argument types
// alone.
struct Case {
  const char* function;
  std::vector<std::string> types;
  const char* expected;  // "" when the call passes
};

TEST(ArgumentChecks, BuiltinRules) {
  // In Python bool is a subclass of int, yet range, slice and the ndigits of round refuse it by
  // name. One argument to min must be iterable, while two may be plain numbers. Checks name the
  // position that failed first: zip with list, int, int reports argument 2, not 3. For filter the
  // iterable is the second argument, so NoneType in front of it passes. An unknown type silences
  // the whole call: range refuses a lone bool, but bool followed by "?" passes.
  const std::vector<Case> cases = {
      {"range", {"bool"}, "argument 1 for function 'range' is of type 'bool', expected 'int'. Note: bool is not a valid argument for range()."},
      {"range", {"int", "str"}, "argument 2 for function 'range' is of type 'str', expected 'int'."},
      {"range", {"Decimal"}, "argument 1 for function 'range' is of type 'Decimal', expected 'int'."},
      {"range", {"float"}, "argument 1 for function 'range' is of type 'float', expected 'int'."},
      {"range", {"int", "NoneType", "int", "int"}, ""},
      {"round", {"Decimal", "bool"}, "argument 'ndigits' for function 'round' is of type 'bool', expected 'int'. Note: bool is not a valid argument for ndigits."},
      {"round", {"bool"}, ""},
      {"slice", {"int", "bool"}, "argument 2 for function 'slice' is of type 'bool', expected 'int' or None."},
      {"slice", {"str"}, ""},
      {"min", {"int"}, "argument for function 'min' is of type 'int', expected an iterable (list, tuple, etc.) or multiple arguments."},
      {"max", {"int", "int"}, ""},
      {"min", {"list"}, ""},
      {"sum", {"str"}, "argument 'iterable' for function 'sum' is of type 'str'. sum() cannot be used with strings - use ''.join() instead."},
      {"sum", {"int"}, "argument 'iterable' for function 'sum' is of type 'int', expected an iterable (list, tuple, etc.)."},
      {"sum", {"list", "str"}, ""},
      {"sorted", {"datetime"}, "argument 'iterable' for function 'sorted' is of type 'datetime', expected an iterable (list, tuple, etc.)."},
      {"sorted", {}, ""},
      {"reversed", {"set"}, "argument 'sequence' for function 'reversed' is of type 'set', expected a sequence (list, tuple, string, etc.)."},
      {"reversed", {"dict"}, "argument 'sequence' for function 'reversed' is of type 'dict', expected a sequence (list, tuple, string, etc.)."},
      {"reversed", {"str"}, ""},
      {"list", {"int"}, "argument for function 'list' is of type 'int', expected an iterable (list, tuple, etc.)."},
      {"frozenset", {"bool"}, "argument for function 'frozenset' is of type 'bool', expected an iterable (list, tuple, etc.)."},
      {"list", {}, ""},
      {"list", {"map"}, ""},
      {"enumerate", {"float"}, "argument 'iterable' for function 'enumerate' is of type 'float', expected an iterable (list, tuple, etc.)."},
      {"filter", {"NoneType", "int"}, "argument 'iterable' for function 'filter' is of type 'int', expected an iterable (list, tuple, etc.)."},
      {"zip", {"list", "int", "int"}, "argument 2 for function 'zip' is of type 'int', expected an iterable (list, tuple, etc.)."},
      {"zip", {"bytes", "range", "bytearray"}, ""},
      {"range", {"bool", "?"}, ""},
      {"sum", {"?"}, ""},
      {"len", {"int"}, ""},
  };
  // Taken before the first Python object is made and declared outside the loop, so it is still
  // held when each row's types are destroyed.
  python::Gil gil;
  for (const auto& c : cases) {
    std::vector<py::object> types;
    for (const auto& t : c.types) types.push_back(type_named(t));
    // The check returns no value for an accepted call, which value_or turns into the empty string
    // used in the table.
    EXPECT_EQ(validate_builtin_function_args(c.function, types).value_or(""), c.expected) << c.function;
  }
}

TEST(ArgumentChecks, IterableAndSequenceKinds) {
  python::Gil gil;
  for (const char* t : {"list", "tuple", "set", "frozenset", "dict", "str", "range", "bytes", "bytearray", "map"}) {
    EXPECT_TRUE(is_iterable_type(type_named(t))) << t;
  }
  for (const char* t : {"int", "float", "bool", "NoneType", "Decimal", "datetime"}) {
    EXPECT_FALSE(is_iterable_type(type_named(t))) << t;
  }
  // Sequences are the narrower group: set, frozenset, dict and map can be iterated and pass the
  // test above, but are not sequences. This split is what makes reversed refuse a set that
  // sorted's kind of check would let through.
  for (const char* t : {"list", "tuple", "str", "range", "bytes", "bytearray"}) EXPECT_TRUE(is_sequence_type(type_named(t))) << t;
  for (const char* t : {"set", "frozenset", "dict", "map"}) EXPECT_FALSE(is_sequence_type(type_named(t))) << t;
}

}  // namespace
}  // namespace vx::formula
