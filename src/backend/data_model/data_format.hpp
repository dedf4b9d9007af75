#pragma once
// How single values are written into text another system reads (query
// texts, request bodies): four option enumerations, three strftime formats,
// three formula formats, and the named data format set that picks one of
// them by the kind of each value.
#include <optional>
#include <string>
#include <string_view>

#include "backend/core/errors.hpp"
#include "backend/core/value.hpp"

namespace vx::model {
class JsonSchemaBuilder;
}

namespace vx {

enum class NullFormatOption : std::uint8_t { Literal, EmptyString };
enum class BooleanFormatOption : std::uint8_t { Literal, LowerCase, UpperCase, TitleCase };
enum class StringFormatOption : std::uint8_t { InSingleQuotes, InDoubleQuotes, Unquoted };
enum class NumericFormatOption : std::uint8_t { Literal, UnquotedString, InSingleQuotes, InDoubleQuotes };

// Member names ("EmptyString") are the older stored form, value texts
// ("Empty string") the current one.
template <class Option>
[[nodiscard]] std::string_view option_name(Option option) noexcept;
template <class Option>
[[nodiscard]] std::string_view option_value(Option option) noexcept;
template <class Option>
[[nodiscard]] std::optional<Option> option_by_name(std::string_view name) noexcept;
template <class Option>
[[nodiscard]] std::optional<Option> option_by_value(std::string_view value) noexcept;

// None or "".
[[nodiscard]] Value format(NullFormatOption option);
// The boolean itself, or "true"/"TRUE"/"True".
[[nodiscard]] Value format(BooleanFormatOption option, const Value& value);
// Quoted: backslashes doubled, then the quote character escaped, so no text
// can end a quoted literal early.
[[nodiscard]] Value format(StringFormatOption option, const Value& value);
// Literal: a decimal becomes a float; others the number's text form, quoted
// or not.
[[nodiscard]] Value format(NumericFormatOption option, const Value& value);

// A format text of strftime directives. The three kinds differ only in the
// values they are meant for.
struct StrftimeFormat {
  std::string format_string;
  std::int64_t schema_version = 1;

  // strftime over a date-time, date or time of day (%f, %z and %Z as Python
  // writes them).
  [[nodiscard]] std::string format(const Value& value) const;
  [[nodiscard]] Value to_json() const;
};
struct DatetimeFormat : StrftimeFormat {};
struct DateFormat : StrftimeFormat {};
struct TimeFormat : StrftimeFormat {};

// A format's formula as stored: its text, checked only when evaluated, and
// the issues a validation last found. Evaluating it makes a
// projects::Expression of the text with the installed formula engine, like
// every other formula (vx::RuntimeError when none is installed).
struct FormatFormula {
  std::string expression_string;
  Value validation_issues = Value::list();

  // `variables` is read, never changed; no source record is passed.
  [[nodiscard]] Value evaluate(const ValueMap& variables) const;

  [[nodiscard]] Value to_json() const;
  // A map with "expression_string" (required) and optional
  // "validation_issues"; throws vx::ValueError otherwise.
  [[nodiscard]] static FormatFormula from_json(const Value& v);
};

struct DurationFormat {
  FormatFormula format_formula{"seconds"};
  // Variables: value, milliseconds, seconds, minutes, hours, days.
  [[nodiscard]] Value format(const Value& duration) const;
  [[nodiscard]] Value to_json() const;
};

struct ListFormat {
  FormatFormula format_formula{"','.join(value)"};
  [[nodiscard]] Value format(const Value& list) const;
  [[nodiscard]] Value to_json() const;
};

struct CurrencyFormat {
  FormatFormula format_formula{"currency_code + ' ' + amount"};
  // Variables: currency_code, currency_symbol, amount, whole_part,
  // decimal_part. A price without amount gives its currency or "".
  [[nodiscard]] Value format(const Value& price) const;
  [[nodiscard]] Value to_json() const;
};

// A set that failed validation; the message lists every failing field.
class FormatSetValidationError : public ValueError {
 public:
  using ValueError::ValueError;
  [[nodiscard]] const char* kind() const noexcept override { return "ValidationError"; }
};

class DataFormatSet {
 public:
  std::string id;
  std::string name;
  NullFormatOption null_format = NullFormatOption::Literal;
  BooleanFormatOption boolean_format = BooleanFormatOption::Literal;
  StringFormatOption string_format = StringFormatOption::InDoubleQuotes;
  NumericFormatOption numeric_format = NumericFormatOption::Literal;
  DatetimeFormat datetime_format{{"%Y-%m-%d %H:%M:%S"}};
  DateFormat date_format{{"%Y-%m-%d"}};
  TimeFormat time_format{{"%H:%M:%S"}};
  DurationFormat duration_format;
  ListFormat list_format;
  CurrencyFormat currency_format;
  std::int64_t schema_version = 1;

  // Builds a set from its stored map. A map without "schema_version" is
  // first upgraded in place from the older form. Throws
  // FormatSetValidationError.
  [[nodiscard]] static DataFormatSet from_map(ValueMap& map);
  // Upgrades an older stored map in place: option names become value
  // texts (None for no member), bare format texts become format maps.
  static ValueMap& load_deprecated_version_0(ValueMap& map);
  // from_map, falling back to deprecated_load when validation fails.
  [[nodiscard]] static DataFormatSet load(const Value& json_data);
  // Reads only id, name, the four options by member name and the three
  // format texts; the rest takes its defaults.
  [[nodiscard]] static DataFormatSet deprecated_load(const Value& json_data);

  // The value written by the format for its kind; a value of no known kind
  // comes back unchanged.
  [[nodiscard]] Value format_value(const Value& value) const;

  [[nodiscard]] Value to_json() const;
  [[nodiscard]] const std::string& str() const noexcept { return name; }
};

// A reference to the component that describes a stored set as
// DataFormatSet::load and from_map take it, older forms included.
[[nodiscard]] Value data_format_set_schema_ref(model::JsonSchemaBuilder& b);

// 12 lower-case hexadecimal digits of a random version-4 UUID.
[[nodiscard]] std::string new_identifier();

}  // namespace vx
