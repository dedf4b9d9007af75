#include "backend/filter/connectives.hpp"

#include <string>

#include "backend/core/errors.hpp"
#include "backend/core/value_map.hpp"

namespace vx::filter {

namespace {

bool is_python_list(const Value& v) { return v.is_list() && v.as_list().kind == SeqKind::List; }

bool contains_text(Connective connective, const Value& container, const Value& part) {
  if (!container.is_string() || !part.is_string()) {
    throw AssertionError(connective == Connective::Contains
                             ? "The 'Contains' connective must compare a string to another string."
                             : "The 'Does Not Contain' connective must compare a string to another string.");
  }
  return container.as_string().find(part.as_string()) != std::string::npos;
}

// Python's `a <op> b`, computed through `less`: an ordering refused for the
// two values themselves names the operator and the operands as Python does.
template <class F>
bool ordering(const char* op, const Value& a, const Value& b, bool reversed, F&& less) {
  try {
    return less();
  } catch (const TypeError& e) {
    const Value& left = reversed ? b : a;
    const Value& right = reversed ? a : b;
    const std::string own = "'<' not supported between instances of '" + left.type_name() + "' and '" +
                            right.type_name() + "'";
    if (e.what() != own) throw;
    throw TypeError(std::string("'") + op + "' not supported between instances of '" + a.type_name() + "' and '" +
                    b.type_name() + "'");
  }
}

}  // namespace

bool apply_connective(Connective connective, const Value& value_1, const Value& value_2) {
  switch (connective) {
    case Connective::IsNull:
      return value_1.is_none();
    case Connective::IsNotNull:
      return !value_1.is_none();
    case Connective::IsEqualTo:
      return value_1 == value_2;
    case Connective::IsNotEqualTo:
      return !(value_1 == value_2);
    case Connective::GreaterThan:
      return ordering(">", value_1, value_2, true, [&] { return value_2 < value_1; });
    case Connective::GreaterThanOrEqualTo:
      // Python's a >= b. The ordering runs first, so kinds without an order
      // raise even when equal; for sets (ordered by inclusion) it is not
      // "not a < b".
      return ordering(">=", value_1, value_2, true, [&] { return value_2 < value_1; }) || value_1 == value_2;
    case Connective::LessThan:
      return ordering("<", value_1, value_2, false, [&] { return value_1 < value_2; });
    case Connective::LessThanOrEqualTo:
      return ordering("<=", value_1, value_2, false, [&] { return value_1 < value_2; }) || value_1 == value_2;
    case Connective::In: {
      if (!is_python_list(value_2)) throw AssertionError("The 'In' connective must compare a value to a list.");
      for (const auto& item : value_2.as_list().items) {
        if (item == value_1) return true;
      }
      return false;
    }
    case Connective::Contains:
      return contains_text(connective, value_1, value_2);
    case Connective::DoesNotContain:
      return !contains_text(connective, value_1, value_2);
  }
  throw ValueError("Unrecognised connective.");
}

bool apply_connective(std::string_view connective_text, [[maybe_unused]] const Value& value_1,
                      [[maybe_unused]] const Value& value_2) {
  std::string labels;
  for (const auto& m : Connectives::members()) {
    if (!labels.empty()) labels += ", ";
    labels += m.label;
  }
  throw ValueError("Unrecognised connective '" + std::string(connective_text) + "'. Valid connectives: " + labels +
                   ".");
}

}  // namespace vx::filter
