#include "backend/adaptors/api/endpoint_response/record_builder.hpp"

#include <algorithm>
#include <cmath>

#include "backend/core/errors.hpp"
#include "backend/core/epoch_seconds.hpp"
#include "backend/core/json.hpp"
#include "backend/core/json_number_texts.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/data_model/surrogate_text.hpp"
#include "backend/data_model/source_dates.hpp"
#include "backend/data_model/record_data.hpp"
#include "backend/data_model/table.hpp"
#include "backend/util/json_path_lookup.hpp"

namespace vx::adaptors::api {

RecordDictBuilder::RecordDictBuilder(const Table& table, std::vector<std::string> field_dict_paths,
                                     std::shared_ptr<const FieldLayout> layout)
    : paths_(std::move(field_dict_paths)), layout_(std::move(layout)) {
  decoders_.reserve(table.fields.size());
  for (const auto& [name, field] : table.fields) {
    Decoder d;
    // Choice and Reference fields have no data type of their own: text.
    d.type = DataTypes::fetch_by_field_class(field->kind().id, &DataTypes::String());
    d.choice = dynamic_cast<const ChoiceField*>(field.get());
    if (layout_) d.slot = layout_->slot_of(name);
    d.plain_text = d.type == &DataTypes::String() && d.choice == nullptr;
    d.written_digits = d.type == &DataTypes::Numeric();
    auto [it, added] = decoders_.emplace(name, d);
    if (added) it->second.name = it->first;
  }
}

namespace {

// A date-time field's value that is neither text nor a date-time, as a
// service sends an instant as a JSON number: seconds since 1970 UTC, the
// same instant a number written into a date-time column names. Anything
// else (a boolean, an object, a number beyond the years 1 to 9999) is no
// date-time and fails naming the value.
Value instant_of_number(const Value& value) {
  if (value.is_int() || value.is_float()) {
    const double seconds = value.is_int() ? static_cast<double>(value.as_int()) : value.as_float();
    if (auto dt = utc_from_epoch(seconds, true)) return Value(*dt);
  }
  throw ValueError("Could not parse datetime from string '" + py_str(value) + "'.");
}

}  // namespace

Value RecordDictBuilder::decode_with(const Decoder& decoder, const Value& value) const {
  const bool date_time_text = value.is_none() || value.is_string() || value.is_datetime() || value.is_date();
  if (decoder.type == &DataTypes::DateTime() && !date_time_text) return instant_of_number(value);
  refuse_partial_date(*decoder.type, value);
  // A list or mapping holding a lone surrogate is held by no target as it
  // is: a text field would take it as its text, with the characters of the
  // escape, and a field of no type passes it on to be written so. It fails,
  // naming the text, as a text holding one does where it must leave as text.
  if (value.is_list() || value.is_map()) {
    if (std::optional<std::string> failure = surrogate_failure(decoder.name, value)) throw ValueError(*failure);
  }
  Value decoded = decoder.type->str_decode(value);
  // Some services send a choice's label instead of its value.
  if (decoder.choice && decoded.is_string()) return Value(decoder.choice->parse_value(decoded.as_string()));
  return decoded;
}

const Value& RecordDictBuilder::written(const Decoder& decoder, const ValueMap& object, std::string_view key,
                                        const Value& raw, Value& scratch) const {
  if (!decoder.written_digits || numbers_ == nullptr || !raw.is_float()) return raw;
  const std::string_view text = numbers_->find(object, key);
  if (text.empty()) return raw;
  scratch = Value(Decimal::parse(text));
  return scratch;
}

Value RecordDictBuilder::decode(std::string_view field_name, const Value& value) const {
  auto it = decoders_.find(field_name);
  if (it == decoders_.end()) throw KeyError(py_repr(Value(field_name)));
  return decode_with(it->second, value);
}

Value RecordDictBuilder::decode_wrapped(const Decoder& decoder, const Value& value) const {
  try {
    return decode_with(decoder, value);
  } catch (const ValueError& e) {
    throw ValueError("Failed to decode value for field '" + std::string(decoder.name) + "': " + e.what());
  }
}

const RecordDictBuilder::Decoder* RecordDictBuilder::resolve_by_name(std::string_view key, std::size_t position) const {
  auto it = decoders_.find(key);
  const Decoder* d = it == decoders_.end() ? nullptr : &it->second;
  if (position >= by_position_.size()) by_position_.resize(position + 1);
  by_position_[position] = {std::string(key), d};
  return d;
}

// The row's fields in the order the row first names them, each with the
// last value it was given (as a dictionary of the row holds them), decoded
// in that order and put into their slots in that order.
RecordData RecordDictBuilder::slots_of(std::vector<std::pair<const Decoder*, Value>>& entries) const {
  RecordData out(layout_);
  for (auto& [decoder, raw] : entries) {
    // Text for a text field is taken as it is: no copy of it is made.
    Value decoded = decoder->plain_text && raw.is_string() ? std::move(raw) : decode_wrapped(*decoder, raw);
    if (decoder->slot >= 0) {
      out.set_slot(static_cast<std::size_t>(decoder->slot), std::move(decoded));
    } else {
      out.set(decoder->name, std::move(decoded));
    }
  }
  return out;
}

RecordData RecordDictBuilder::build_slots(const Value& data_row) const {
  if (!data_row.is_map()) throw TypeError("A record row must be an object, not " + py_repr(data_row) + ".");
  std::vector<std::pair<const Decoder*, Value>>& entries = entries_;
  entries.clear();
  std::size_t position = 0;
  const ValueMap& row = data_row.as_map();
  Value scratch;
  for (const auto& [key, raw] : row) {
    const std::size_t at = position++;
    if (!key.is_string()) continue;
    if (const Decoder* d = resolve(key.as_string(), at)) {
      entries.emplace_back(d, written(*d, row, key.as_string(), raw, scratch));
    }
  }
  RecordData out = slots_of(entries);
  entries.clear();
  return out;
}

const RecordDictBuilder::Decoder* RecordDictBuilder::next_field(json::Cursor& row, std::size_t& position) const {
  std::string_view key;
  while (row.next_member(key)) {
    if (const Decoder* d = resolve(key, position++)) return d;
    row.skip_value();
  }
  return nullptr;
}

Value RecordDictBuilder::read_raw(json::Cursor& row, const Decoder& decoder, std::string_view text) {
  if (!decoder.written_digits || text.empty()) return row.read_value();
  const char first = row.peek();
  if (first != '-' && (first < '0' || first > '9')) return row.read_value();
  const std::size_t begin = row.offset();
  Value parsed = row.read_value();
  // -Infinity stays the float it was read as; every other number is the
  // decimal its digits write, which a double holds only in part.
  if (parsed.is_float() && !std::isfinite(parsed.as_float())) return parsed;
  return Value(Decimal::parse(text.substr(begin, row.offset() - begin)));
}

RecordData RecordDictBuilder::build_slots(json::Cursor& row, std::string_view text) const {
  if (row.peek() != '{') {
    const Value value = row.read_value();
    throw TypeError("A record row must be an object, not " + py_repr(value) + ".");
  }
  if (layout_) {
    // Most rows name each field once with a value that decodes: those go
    // straight into their slots. Any other row is read again from its
    // start the way below, which gives a repeated key's last value and a
    // failure's message as a dictionary of the row would.
    const json::Cursor::Mark start = row.mark();
    if (auto direct = read_directly(row, text)) return std::move(*direct);
    row.reset(start);
  }
  (void)row.enter('{');
  std::vector<std::pair<const Decoder*, Value>>& entries = entries_;
  entries.clear();
  std::size_t position = 0;
  while (const Decoder* d = next_field(row, position)) {
    Value raw = read_raw(row, *d, text);
    // A repeated key keeps its first place and takes the later value.
    auto same = std::find_if(entries.begin(), entries.end(), [d](const auto& e) { return e.first == d; });
    if (same != entries.end()) {
      same->second = std::move(raw);
    } else {
      entries.emplace_back(d, std::move(raw));
    }
  }
  RecordData out = slots_of(entries);
  entries.clear();
  return out;
}

std::optional<RecordData> RecordDictBuilder::read_directly(json::Cursor& row, std::string_view text) const {
  (void)row.enter('{');
  RecordData out(layout_);
  std::size_t position = 0;
  while (const Decoder* d = next_field(row, position)) {
    if (d->slot < 0 || out.slot(static_cast<std::size_t>(d->slot)) != nullptr) return std::nullopt;
    Value raw = read_raw(row, *d, text);
    if (d->plain_text && raw.is_string()) {
      out.set_slot(static_cast<std::size_t>(d->slot), std::move(raw));
      continue;
    }
    try {
      out.set_slot(static_cast<std::size_t>(d->slot), decode_with(*d, raw));
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return out;
}

void RecordDictBuilder::read_object(const ValueMap& object, ValueMap& out, bool wrap_failures) const {
  for (const auto& [key, raw] : object) {
    if (!key.is_string()) continue;
    const std::string& name = key.as_string();
    auto it = decoders_.find(name);
    if (it == decoders_.end()) continue;
    Value scratch;
    const Value& given = written(it->second, object, name, raw, scratch);
    if (!wrap_failures) {
      if (out.find(name)) continue;  // the first path that supplies a key wins
      out.set(key, decode_with(it->second, given));
      continue;
    }
    try {
      out.set(key, decode_with(it->second, given));
    } catch (const ValueError& e) {
      throw ValueError("Failed to decode value for field '" + name + "': " + e.what());
    }
  }
}

ValueMap RecordDictBuilder::build(const Value& data_row) const {
  ValueMap out;
  out.reserve(decoders_.size());
  if (paths_.empty()) {
    if (!data_row.is_map()) throw TypeError("A record row must be an object, not " + py_repr(data_row) + ".");
    read_object(data_row.as_map(), out, true);
    return out;
  }
  for (const std::string& path : paths_) {
    Value found;
    try {
      found = find_by_json_path(data_row, path);
    } catch (const Error&) {
      continue;  // a path that leads nowhere supplies nothing
    }
    if (found.is_map()) read_object(found.as_map(), out, false);
  }
  return out;
}

ValueMap build_record_dict(const Value& data_row, const Table& table, const std::vector<std::string>* field_dict_paths) {
  return RecordDictBuilder(table, field_dict_paths ? *field_dict_paths : std::vector<std::string>{}).build(data_row);
}

}  // namespace vx::adaptors::api
