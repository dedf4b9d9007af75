// Records as the write kinds send them, and the batch size the multiple
// kinds learn from the service's response times.
#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/field_format_scheme.hpp"
#include "backend/adaptors/api/record_format_methods.hpp"
#include "backend/core/bit_string.hpp"
#include "backend/core/era.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utc_time_of_day.hpp"
#include "backend/core/utf8.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/surrogate_text.hpp"
#include "backend/data_model/table.hpp"
#include "backend/data_model/value_set_to_none.hpp"
#include "backend/core/zero_date.hpp"
#include "backend/logging/csv_logging.hpp"

namespace vx::adaptors::api {

namespace {

Logging& log_to(Logging* given) { return given != nullptr ? *given : logger.get(); }

// A decimal written into a text field goes as its text form (1234.50 as
// "1234.50"), which the set then writes as it writes texts: the nearest
// double of the literal numeric format would drop its scale and digits.
// Integers and floats keep the form they have always been sent in.
bool decimal_into_text(const Field* field, const Value& value) {
  return field != nullptr && field->kind().id == FieldKindId::String && value.is_decimal();
}

// A zero date is the server's text in a text field; no other field holds
// it, so it goes as null, which the log and the record's report row say.
Value zero_date_for_field(const ZeroDate& zero, const Field* field, std::string_view name, const Table& table,
                          const Record& record, Logging* log) {
  if (field == nullptr || field->kind().id == FieldKindId::String) return Value(zero.text());
  const std::string message = "Could not cast value '" + zero.text() + "' to type " + std::string(field->type_name()) +
                              " for field '" + std::string(name) + "' in table '" + table.name + "'" +
                              std::string(kValueSetToNoneEnd);
  log_to(log).warning(message);
  std::vector<std::string>& warnings = const_cast<Record&>(record).record_report().warnings;
  if (std::find(warnings.begin(), warnings.end(), message) == warnings.end()) warnings.push_back(message);
  return Value();
}

// Whether a time format writes the offset of a time (%z, %Z): a format
// that writes none is given the time's UTC time of day, the offset applied
// rather than dropped.
bool writes_offset(const std::string& format) {
  for (std::size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (format[i + 1] == 'z' || format[i + 1] == 'Z') return true;
    ++i;
  }
  return false;
}

}  // namespace

void AbstractInsertEndpoint::no_data_format_set() const {
  throw ValueError("Invalid endpoint - no data format set has been specified for the insert endpoint '" + identifier +
                   "'.");
}

Value AbstractInsertEndpoint::format_values(const Value& mapping) const {
  if (data_format_set == nullptr) no_data_format_set();
  Value out = Value::map();
  out.as_map().reserve(mapping.as_map().size());
  for (const auto& [key, value] : mapping.as_map()) out.as_map().set(key, data_format_set->format_value(value));
  return out;
}

Value AbstractInsertEndpoint::format_record(const Record& record, Logging* log) const {
  if (data_format_set == nullptr) no_data_format_set();
  // Each step builds a mapping of its own: the record's data is never
  // touched.
  const Table& table = *record.table();
  ValueMap formatted;
  formatted.reserve(record.data().size() + table.fields.size());
  const bool literal_numbers = data_format_set->numeric_format == NumericFormatOption::Literal;
  record.data().for_each([&](std::string_view name, const Value& given) {
    const Field* field = table.fields.find(name);
    // JSON has no bit strings: a String field takes the bit string's own
    // text, any other field the number the bits are.
    const BitString* bits = bit_string_of(given);
    Value number;
    if (bits != nullptr) {
      number = field != nullptr && field->kind().id == FieldKindId::String ? bits->plain() : bits->number();
    }
    // A list or mapping goes as JSON, where bytes that are not UTF-8 would
    // go as their display text; those that are go as their text.
    if (std::optional<std::string> failure = bytes_text_failure(name, bits != nullptr ? number : given)) {
      throw ValueError(*failure);
    }
    const bool container = bits == nullptr && (given.is_list() || given.is_map());
    const Value texts = container ? bytes_as_text(given) : Value();
    const Value& value = bits != nullptr ? number : container ? texts : given;
    if (value.is_bytes()) {
      // JSON has no bytes: a text field takes them as the UTF-8 text they
      // are, and nothing else takes them (their display text would go in
      // their place).
      const std::string& data = value.as_bytes().data;
      if (field == nullptr || field->kind().id != FieldKindId::String || !utf8::is_strict(data)) {
        throw ValueError("Cannot send value " + utf8::backslash_replaced(py_repr(value).substr(0, 100)) +
                         " in field '" + std::string(name) +
                         (field != nullptr && field->kind().id == FieldKindId::String
                              ? "': it is not UTF-8 text."
                              : "': bytes have no JSON form; only a String field takes them, as UTF-8 text."));
      }
      formatted.set(Value(std::string(name)), data_format_set->format_value(Value(data)));
      return;
    }
    if (const ZeroDate* zero = zero_date_of(value)) {
      formatted.set(Value(std::string(name)), data_format_set->format_value(zero_date_for_field(*zero, field, name, table, record, log)));
      return;
    }
    if (decimal_into_text(field, value)) {
      formatted.set(Value(std::string(name)), data_format_set->format_value(Value(py_str(value))));
      return;
    }
    // A literal decimal goes out with its own digits and scale (1234.50),
    // which the nearest double would not keep, unless a row of the field
    // format scheme rewrites the field: its formula sees the number as it
    // always has.
    if (literal_numbers && value.is_decimal() && value.as_decimal().is_finite() &&
        (field_format_scheme == nullptr || field == nullptr || !field_format_scheme->formats_field(*field))) {
      formatted.set(Value(std::string(name)), value);
      return;
    }
    if (field != nullptr && value.is_string() && names_era_before_year_one(value.as_string()) &&
        (field->kind().id == FieldKindId::Date || field->kind().id == FieldKindId::DateTime)) {
      // The text of a date before the year 1 is no date the set's format
      // writes, and a service reading the field by that format would take
      // it for another date or refuse it.
      throw ValueError("Cannot send value '" + value.as_string().substr(0, 100) + "' in field '" + std::string(name) +
                       "': it is a date before the year 1, which no " + std::string(field->type_name()) +
                       " field holds.");
    }
    if (value.is_time() && value.as_time().offset && !writes_offset(data_format_set->time_format.format_string)) {
      formatted.set(Value(std::string(name)), data_format_set->format_value(Value(utc_time_of_day(value.as_time()))));
      return;
    }
    formatted.set(Value(std::string(name)), data_format_set->format_value(value));
  });

  if (unmapped_field_action != UnmappedFieldActions::Ignore) {
    const Value filler = unmapped_field_action == UnmappedFieldActions::SetNone ? Value() : Value("");
    for (const auto& [field_name, field] : table.fields) {
      const Value* present = formatted.find(field_name);
      if (present == nullptr || present->is_none()) formatted.set(Value(field_name), filler);
    }
  }

  if (field_format_scheme != nullptr) formatted = field_format_scheme->apply(table, formatted);

  ValueMap kept;
  kept.reserve(formatted.size());
  for (const auto& [key, value] : formatted) {
    if (remove_null_fields && value.is_none()) continue;
    if (key.is_string() && std::find(exclude_fields.begin(), exclude_fields.end(), key.as_string()) != exclude_fields.end()) {
      continue;
    }
    kept.set(key, value);
  }

  try {
    return record_format_method->apply(kept);
  } catch (const std::exception& e) {
    log_to(log).error(std::string("Error formatting record data: ") + e.what());
    throw;
  }
}

void InsertMultipleEndpoint::update_adaptive_batch_size(const std::string& table_name, std::int64_t response_time_ms,
                                                        std::int64_t current_batch_size, double timeout_ms,
                                                        Logging* log) {
  const double threshold = timeout_ms * 0.5;
  const auto rt = static_cast<double>(response_time_ms);
  const std::int64_t increase_step = max_page_size / 10;
  const std::int64_t decrease_step = max_page_size / 5;
  if (rt < threshold && current_batch_size < max_page_size) {
    const std::int64_t recommended = std::min(current_batch_size + increase_step, max_page_size);
    const std::int64_t actual = get_current_batch_size(table_name);
    if (actual == current_batch_size) {
      set_batch_size(table_name, recommended);
      log_to(log).info("Increased batch size to " + std::to_string(recommended) + " (response time " +
                       std::to_string(response_time_ms) + "ms)");
    } else {
      log_to(log).debug("Skipped increase due to concurrent update (actual=" + std::to_string(actual) +
                        ", expected=" + std::to_string(current_batch_size) + ")");
    }
    return;
  }
  if (rt > threshold) {
    const std::int64_t recommended = std::max<std::int64_t>(current_batch_size - decrease_step, 1);
    const std::int64_t size = std::min(get_current_batch_size(table_name), recommended);
    set_batch_size(table_name, size);
    log_to(log).info("Decreased batch size to " + std::to_string(size) + " (response time " +
                     std::to_string(response_time_ms) + "ms)");
  }
}

}  // namespace vx::adaptors::api
