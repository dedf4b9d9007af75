// The small operations that turn pieces of a query into text under a
// language's formats: single values, value lists, and formats made text.
#include <algorithm>
#include <unordered_set>

#include "backend/core/big_int.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/data_model/table.hpp"
#include "backend/filter/language/language_errors.hpp"
#include "backend/filter/language/query_language.hpp"
#include "backend/formula/expression.hpp"
#include "backend/util/utils.hpp"

namespace vx::filter {

namespace {

// The text a placeholder takes for a value: none is empty, text itself,
// anything else Python's str().
std::string plain_text(const Value& v) {
  if (v.is_none()) return {};
  if (v.is_string()) return v.as_string();
  if (v.is_bytes()) return v.as_bytes().data;
  return py_str(v);
}

// The integer a text of (Unicode) decimal digits spells, as Python's int().
Value integer_of(const std::string& text) {
  const std::string ascii = py_numeric_ascii(text);
  BigInt big;
  if (!BigInt::try_parse(ascii, big)) return Value(text);
  return Value::from_big(std::move(big));
}

// The distinct items of a list, tuple or set, first seen first. Python's
// equality decides (1 and 1.0 are one value); unhashable items are compared
// one by one.
std::vector<Value> distinct_values(const Value& values) {
  const auto& items = values.as_list().items;
  std::vector<Value> out;
  out.reserve(items.size());
  std::unordered_set<Value, ValueHash> seen;
  for (const auto& item : items) {
    bool hashable = true;
    try {
      (void)item.hash();
    } catch (const TypeError&) {
      hashable = false;
    }
    if (hashable) {
      if (seen.insert(item).second) out.push_back(item);
      continue;
    }
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
  }
  return out;
}

// An IN compares with a list, tuple or set; a single text or number is never
// cut into characters.
void require_collection(const Value& values) {
  if (!values.is_list()) throw AssertionError("The 'In' connective must compare a value to a list.");
}

}  // namespace

Value QueryLanguage::format_from_value_or_formula(const projects::ValueOrFormula& value_or_formula,
                                                  const ValueMap& variables) {
  if (value_or_formula.assignment && !value_or_formula.assignment->empty()) {
    return formula::Expression(*value_or_formula.assignment).evaluate(nullptr, &variables);
  }
  return replace_variables(value_or_formula.value, variables);
}

Value QueryLanguage::format_value(const Field* field, const Value& value, std::string_view field_name) const {
  if (value.is_list()) {
    if (!list_query_format) throw AssertionError("List query format not specified.");
    return Value(list_query_format->format_list(value, field_name, this));
  }
  if (!data_format_set) {
    throw AssertionError("No data formatting has been specified for the adaptor query language '" + name + "'.");
  }
  if (field == nullptr) throw ValueError("Field '" + std::string(field_name) + "' not found in the query's table.");
  Value mapped = value;
  if (field->type_name() == "Choice") {
    const auto& choice = static_cast<const ChoiceField&>(*field);
    if (mapped.is_string()) mapped = Value(choice.parse_value(mapped.as_string()));
    const bool integer_choices =
        !choice.values.empty() && std::all_of(choice.values.begin(), choice.values.end(), [](const std::string& v) {
          return ChoiceField::is_integer_string(Value(v));
        });
    if (integer_choices && ChoiceField::is_integer_string(mapped)) mapped = integer_of(mapped.as_string());
  }
  return data_format_set->format_value(mapped);
}

std::string ListQueryFormat::format_list(const Value& values, std::string_view field,
                                         const QueryLanguage* language) const {
  require_collection(values);
  // The pieces that give the list its shape. An item holding one of them
  // would change the query sent to the peer, so it is refused instead.
  std::vector<std::string> guards;
  if (language != nullptr) {
    for (const std::string* piece : {&separator, &suffix}) {
      if (!piece->empty()) guards.push_back(*piece);
    }
    for (char quote : {'\'', '"', '`'}) {
      const bool used = prefix.find(quote) != std::string::npos || separator.find(quote) != std::string::npos ||
                        suffix.find(quote) != std::string::npos;
      if (used) guards.emplace_back(1, quote);
    }
  }
  std::string out = prefix;
  bool first = true;
  for (const auto& item : distinct_values(values)) {
    std::string text = plain_text(item);
    for (const auto& guard : guards) {
      if (text.find(guard) == std::string::npos) continue;
      throw ValueError("The value " + py_repr(Value(text)) + " of field '" + std::string(field) +
                       "' cannot be written in a list of the query language '" + language->name +
                       "': it contains " + py_repr(Value(guard)) + ".");
    }
    if (!first) out += separator;
    out += text;
    first = false;
  }
  out += suffix;
  return out;
}

}  // namespace vx::filter
