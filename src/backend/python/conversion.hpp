#pragma once
// Exact conversion between vx::Value and Python objects.
//
//   None <-> None            bool <-> bool           int64 / BigInt <-> int
//   double <-> float         Decimal <-> decimal.Decimal (sign, exponent,
//   string <-> str                   NaN, sNaN, Infinity kept)
//   Bytes <-> bytes          Date <-> datetime.date
//   Time <-> datetime.time   DateTime <-> datetime.datetime
//   Duration <-> datetime.timedelta
//   List (SeqKind List, Tuple, Set, FrozenSet) <-> list, tuple, set, frozenset
//   Map <-> dict (insertion order kept)
//
// Aware times and date-times keep their UTC offset; a tzinfo that is not a
// fixed offset (a ZoneInfo, a dateutil zone) gives the offset in force at
// that instant, and comes back as datetime.timezone of that offset. A
// date-time's `fold` is not kept (the offset says which of two wall times is
// meant).
//
// Only objects of exactly these Python types convert to plain values. Any
// other object, subclasses included (an IntEnum member, an OrderedDict, a
// str subclass, a bytearray), and a str that is not valid Unicode (lone
// surrogates), becomes a PythonObject reference inside the Value, and
// converting that back yields the very same object.
//
// A system object offering a view of itself (PythonView) converts to that
// view; one listing its attributes (PythonAttributes: records, attachments)
// converts to a read-only object of its class, and that object converts back
// to the same value. Values that have no Python form (NormalisedPrice, other
// references to system objects) throw vx::TypeError. A container that contains itself throws
// vx::ValueError("Circular reference detected"); nesting deeper than
// kMaxConversionDepth throws vx::RecursionError.
//
// Each call takes the GIL itself; convert a chunk in one call.
#include <cstddef>
#include <span>
#include <vector>

#include "backend/core/value.hpp"
#include "backend/python/py_ref.hpp"

namespace vx::python {

inline constexpr std::size_t kMaxConversionDepth = 500;

[[nodiscard]] PyRef to_python(const Value& value);
[[nodiscard]] Value from_python(const PyRef& object);

// A chunk at once, under one take of the GIL.
[[nodiscard]] std::vector<PyRef> to_python(std::span<const Value> values);
[[nodiscard]] std::vector<Value> from_python(std::span<const PyRef> objects);

}  // namespace vx::python
