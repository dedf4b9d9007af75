// The small operations that turn pieces of a query into text under a
// language's formats: single values, value lists, and formats made text.
#include <algorithm>
#include <unordered_set>

#include "backend/adaptors/api/request_templating.hpp"
#include "backend/core/big_int.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/data_model/table.hpp"
#include "backend/core/errors.hpp"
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

// A value as the URL text writes it: its text percent-encoded, so that the
// URL's query, read back as form text, gives the service exactly that text.
// A value whose text needs no escape stays itself, so a formula format sees
// the same value in both texts.
Value written_for(const Value& written, ValueText value_text) {
  if (value_text == ValueText::plain || written.is_none()) return written;
  const std::string text = plain_text(written);
  std::string encoded = adaptors::api::encode_url_value(text);
  if (encoded == text) return written;
  return Value(std::move(encoded));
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

Value QueryLanguage::format_value(const Field* field, const Value& value, std::string_view field_name,
                                  ValueText value_text) const {
  if (value.is_list()) {
    if (!list_query_format) throw AssertionError("List query format not specified.");
    return Value(list_query_format->format_list(value, field_name, this, value_text));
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
  return written_for(data_format_set->format_value(mapped), value_text);
}

std::string ListQueryFormat::format_list(const Value& values, std::string_view field,
                                         const QueryLanguage* language, ValueText value_text) const {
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
    out += value_text == ValueText::url ? adaptors::api::encode_url_value(text) : text;
    first = false;
  }
  out += suffix;
  return out;
}

}  // namespace vx::filter

namespace vx::filter {

namespace {

// The text a format gave; anything else cannot be joined or trimmed.
const std::string& text_result(const Value& v, std::string_view what) {
  if (!v.is_string()) {
    throw TypeError("The " + std::string(what) + " must give text. Got " + v.type_name() + " instead.");
  }
  return v.as_string();
}

}  // namespace

std::string QueryLanguage::format_atomic_query(const Table* table, const std::string& field, Connective connective,
                                               const Value& value, bool format_expression_values,
                                               ValueText value_text) const {
  Connective used = connective;
  if (value.is_none()) {
    const auto switched = [&](Connective to) {
      const auto* text = connective_entry(to);
      return text != nullptr && text->has_value();
    };
    if (connective == Connective::IsEqualTo && switched(Connective::IsNull)) {
      used = Connective::IsNull;
    } else if (connective == Connective::IsNotEqualTo && switched(Connective::IsNotNull)) {
      used = Connective::IsNotNull;
    }
  }
  Value written = value;
  if (format_expression_values && !value.is_none()) {
    const Field* field_record = table != nullptr ? table->fields.find(field) : nullptr;
    // A single value needs the language's data formats before its field:
    // format_value reports a language without them first.
    if (field_record == nullptr && !value.is_list() && data_format_set) {
      if (table == nullptr) {
        throw ValueError("Cannot write the value of field '" + field + "': the query's table is not available.");
      }
      throw ValueError("Field '" + field + "' not found in table '" + table->name + "'.");
    }
    written = format_value(field_record, value, field, value_text);
  } else {
    written = written_for(value, value_text);
  }
  const auto* text = connective_entry(used);
  if (text == nullptr) {
    throw KeyError("The query language '" + name + "' cannot write the connective '" +
                   std::string(Connectives::label(used)) + "'.");
  }
  ValueMap variables;
  variables.set(Value("field"), Value(field));
  variables.set(Value("connective"), *text ? Value(**text) : Value());
  variables.set(Value("value"), written);
  return std::string(py_strip(text_result(format_from_value_or_formula(atomic_query_format, variables), "atomic query format")));
}

std::string QueryLanguage::format_combined_query(std::optional<LogicalConnective> logical_connective,
                                                 const std::vector<std::string>& query_strings, bool skip_brackets,
                                                 bool top_level) const {
  if (!logical_connective) return {};
  const std::string label(LogicalConnectives::label(*logical_connective));
  const auto as_list = [&] {
    std::vector<Value> items;
    items.reserve(query_strings.size());
    for (const auto& s : query_strings) items.emplace_back(s);
    return Value::list(std::move(items));
  };
  if (logical_connective == LogicalConnective::NOT) {
    if (query_strings.size() != 1) throw AssertionError("NOT queries must have exactly one sub-query.");
    ValueMap variables;
    variables.set(Value("A"), Value(query_strings.front()));
    variables.set(Value("sub_query"), Value(query_strings.front()));
    return text_result(format_from_value_or_formula(not_format, variables), "NOT format");
  }
  const bool is_and = logical_connective == LogicalConnective::AND;
  const projects::ValueOrFormula& format = is_and ? and_format : or_format;
  const bool has_brackets = is_and ? and_format_has_brackets : or_format_has_brackets;
  if (query_strings.empty()) {
    throw IndexError("Cannot join an empty list of " + label + " sub-queries.");
  }
  if (query_strings.size() == 1) return query_strings.front();
  std::string joined;
  if (query_strings.size() == 2 || (format.assignment && !format.assignment->empty())) {
    ValueMap variables;
    variables.set(Value("A"), Value(query_strings[0]));
    variables.set(Value("B"), Value(query_strings[1]));
    variables.set(Value("sub_queries"), as_list());
    variables.set(Value("outermost"), Value(top_level));
    joined = text_result(format_from_value_or_formula(format, variables), label + " format");
  } else {
    // A constant joins two at a time, nesting to the left.
    joined = query_strings[0];
    for (std::size_t i = 1; i < query_strings.size(); ++i) {
      ValueMap variables;
      variables.set(Value("A"), Value(joined));
      variables.set(Value("B"), Value(query_strings[i]));
      joined = text_result(replace_variables(format.value, variables), label + " format");
    }
  }
  if (skip_brackets && has_brackets && joined.size() >= 2 && joined.front() == '(' && joined.back() == ')') {
    joined = joined.substr(1, joined.size() - 2);
  }
  return joined;
}

std::vector<std::string> ListQueryFormat::format(const Table* table, const Value& values,
                                                 const QueryLanguage& language, const std::string& field,
                                                 ValueText value_text) const {
  if (field.empty()) throw ValueError("Field name must be provided.");
  if (!format_type) throw ValueError("No list query format type is specified.");
  require_collection(values);
  const std::vector<Value> distinct = distinct_values(values);
  std::vector<std::string> out;
  if (*format_type == FormatType::InList) {
    if (distinct.empty()) {
      out.push_back(language.format_atomic_query(table, field, Connective::In, Value::list(), true, value_text));
      return out;
    }
    const auto chunk = static_cast<std::size_t>(list_max);
    for (std::size_t at = 0; at < distinct.size(); at += chunk) {
      const auto end = std::min(distinct.size(), at + chunk);
      Value part = Value::list(std::vector<Value>(distinct.begin() + static_cast<std::ptrdiff_t>(at),
                                                  distinct.begin() + static_cast<std::ptrdiff_t>(end)));
      out.push_back(language.format_atomic_query(table, field, Connective::In, part, true, value_text));
    }
    return out;
  }
  // Grouped ORs: one equality per value, grouped_or_max of them to an OR.
  const auto chunk = static_cast<std::size_t>(grouped_or_max);
  for (std::size_t at = 0; at < distinct.size(); at += chunk) {
    const auto end = std::min(distinct.size(), at + chunk);
    std::vector<std::string> equalities;
    for (std::size_t i = at; i < end; ++i) {
      equalities.push_back(
          language.format_atomic_query(table, field, Connective::IsEqualTo, distinct[i], true, value_text));
    }
    if (equalities.size() == 1) {
      out.push_back(std::move(equalities.front()));
    } else {
      out.push_back(language.format_combined_query(LogicalConnective::OR, equalities, true, true));
    }
  }
  return out;
}

}  // namespace vx::filter
