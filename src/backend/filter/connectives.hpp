#pragma once
// The comparisons an atomic condition makes and the logical connectives that
// join conditions, both labelled enumerations whose labels are what stored
// filters write; and the one operation that applies a comparison to values.
#include <array>
#include <cstdint>
#include <string_view>

#include "backend/core/value.hpp"
#include "backend/util/utils.hpp"

namespace vx::filter {

// Enum for the atomic connectives.
enum class Connective : std::uint8_t {
  IsNull,
  IsNotNull,
  IsEqualTo,
  IsNotEqualTo,
  GreaterThan,
  GreaterThanOrEqualTo,
  LessThan,
  LessThanOrEqualTo,
  In,
  Contains,
  DoesNotContain,
};

// Enum for logical connectives.
enum class LogicalConnective : std::uint8_t { AND, OR, NOT };

}  // namespace vx::filter

namespace vx {

template <>
struct EnumLabels<filter::Connective> {
  using C = filter::Connective;
  static constexpr std::string_view type_name = "Connective";
  static constexpr std::array members = {
      LabelledMember<C>{C::IsNull, "IsNull", "Is Null"},
      LabelledMember<C>{C::IsNotNull, "IsNotNull", "Is Not Null"},
      LabelledMember<C>{C::IsEqualTo, "IsEqualTo", "Is Equal To"},
      LabelledMember<C>{C::IsNotEqualTo, "IsNotEqualTo", "Is Not Equal To"},
      LabelledMember<C>{C::GreaterThan, "GreaterThan", "Greater Than"},
      LabelledMember<C>{C::GreaterThanOrEqualTo, "GreaterThanOrEqualTo", "Greater Than or Equal To"},
      LabelledMember<C>{C::LessThan, "LessThan", "Less Than"},
      LabelledMember<C>{C::LessThanOrEqualTo, "LessThanOrEqualTo", "Less Than or Equal To"},
      LabelledMember<C>{C::In, "In", "In"},
      LabelledMember<C>{C::Contains, "Contains", "Contains"},
      LabelledMember<C>{C::DoesNotContain, "DoesNotContain", "Does Not Contain"},
  };
};

template <>
struct EnumLabels<filter::LogicalConnective> {
  using L = filter::LogicalConnective;
  static constexpr std::string_view type_name = "LogicalConnective";
  static constexpr std::array members = {
      LabelledMember<L>{L::AND, "AND", "AND"},
      LabelledMember<L>{L::OR, "OR", "OR"},
      LabelledMember<L>{L::NOT, "NOT", "NOT"},
  };
};

}  // namespace vx

namespace vx::filter {

using Connectives = LabelledEnum<Connective>;
using LogicalConnectives = LabelledEnum<LogicalConnective>;

// Applies `connective` to the record's value `value_1` and the condition's
// value `value_2` (ignored by IsNull and IsNotNull), by Python's equality and
// ordering; nothing is converted. Ordering kinds that have no order raises
// TypeError; In with a second value that is not a list, and Contains or
// DoesNotContain with a value that is not text, raise AssertionError.
[[nodiscard]] bool apply_connective(Connective connective, const Value& value_1, const Value& value_2 = Value());

// The same for a connective given by its text form: anything that is not a
// member raises ValueError "Unrecognised connective '<text>'. Valid
// connectives: <the eleven labels>.".
[[nodiscard]] bool apply_connective(std::string_view connective_text, const Value& value_1,
                                    const Value& value_2 = Value());

}  // namespace vx::filter
