#pragma once
// Record data from one raw row of a REST reply: only the fields the table
// declares survive (names matched exactly), and every value passes through
// its field's data type, so records of a page and of a single-record call
// have the same shape and value types.
//
// Without dictionary paths the row's own keys are read (a value its data
// type cannot read fails with "Failed to decode value for field '<key>':
// <reason>"); with them, the objects found at the paths are read in turn,
// the first path that supplies a key winning.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/core/string_hash.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"

namespace vx {
class ChoiceField;
class DataType;
class Field;
class FieldLayout;
class RecordData;
class Table;
namespace json {
class Cursor;
class NumberTexts;
}
}  // namespace vx

namespace vx::adaptors::api {

// The decoders of one table's fields, resolved once and used for every row
// of a page. Rows read without dictionary paths can go straight into the
// slots of `layout` (the table's record layout): a row's keys are matched
// to fields by their position first, since the rows of a page mostly share
// one order of keys, and by name only where the key at a position differs.
// One builder serves one page on one thread.
class RecordDictBuilder {
 public:
  RecordDictBuilder(const Table& table, std::vector<std::string> field_dict_paths = {},
                    std::shared_ptr<const FieldLayout> layout = nullptr);

  [[nodiscard]] ValueMap build(const Value& data_row) const;
  // The same as RecordData::from_map(build(row), layout) without the map,
  // for a builder without dictionary paths and with a layout.
  [[nodiscard]] RecordData build_slots(const Value& data_row) const;
  // The same for the row at the cursor (read from it), without building
  // the members no field takes. `text` is the body the cursor reads: a
  // Numeric field takes a number with the digits written there, where a
  // double would keep only the first sixteen or so.
  [[nodiscard]] RecordData build_slots(json::Cursor& row, std::string_view text) const;
  // The texts of the numbers of the rows given as values, kept when the
  // rows were read: a Numeric field takes a float of a row as the digits
  // its text wrote. None: as the float was parsed.
  void take_number_texts(const json::NumberTexts* texts) { numbers_ = texts; }
  // One raw value decoded for one field (by name; the field must exist).
  [[nodiscard]] Value decode(std::string_view field_name, const Value& value) const;

 private:
  struct Decoder {
    const DataType* type = nullptr;
    const ChoiceField* choice = nullptr;  // labels become values
    std::int32_t slot = -1;               // in the layout
    std::string_view name;
    bool plain_text = false;              // text decodes to itself
    bool written_digits = false;          // a number is read from its text
  };
  [[nodiscard]] Value decode_with(const Decoder& decoder, const Value& value) const;
  // The member `key` of `object` as a field of `decoder` takes it: a float
  // for a Numeric field as the Decimal of its text where that is known.
  [[nodiscard]] const Value& written(const Decoder& decoder, const ValueMap& object, std::string_view key,
                                     const Value& raw, Value& scratch) const;
  // Decoded with the message of a row read without dictionary paths.
  [[nodiscard]] Value decode_wrapped(const Decoder& decoder, const Value& value) const;
  void read_object(const ValueMap& object, ValueMap& out, bool wrap_failures) const;
  // The decoder of the row's member at `position` named `key`; none when no
  // field has the name. Rows of a page mostly name their members in the
  // same order, so the guess by place is checked first, here, and the
  // lookup by name is the exception.
  [[nodiscard]] const Decoder* resolve(std::string_view key, std::size_t position) const {
    if (position < by_position_.size()) {
      const auto& [name, decoder] = by_position_[position];
      if (name.size() == key.size() && std::memcmp(name.data(), key.data(), key.size()) == 0) return decoder;
    }
    return resolve_by_name(key, position);
  }
  [[nodiscard]] const Decoder* resolve_by_name(std::string_view key, std::size_t position) const;
  // The decoder of the row's next member a field takes (the cursor at its
  // value), the members no field takes passed over; none after the last.
  [[nodiscard]] const Decoder* next_field(json::Cursor& row, std::size_t& position) const;
  // The value at the cursor for `decoder`: a number as the Decimal of its
  // text in `text` when the field is Numeric, anything else as parsed.
  [[nodiscard]] static Value read_raw(json::Cursor& row, const Decoder& decoder, std::string_view text);
  [[nodiscard]] RecordData slots_of(std::vector<std::pair<const Decoder*, Value>>& entries) const;
  // The row at the cursor straight into the layout's slots, while it names
  // each field once and every value decodes; otherwise none, the cursor
  // left inside the row.
  [[nodiscard]] std::optional<RecordData> read_directly(json::Cursor& row, std::string_view text) const;

  StringMap<Decoder> decoders_;
  std::vector<std::string> paths_;
  std::shared_ptr<const FieldLayout> layout_;
  const json::NumberTexts* numbers_ = nullptr;
  // The key last seen at each position of a row, and its decoder.
  mutable std::vector<std::pair<std::string, const Decoder*>> by_position_;
  // One row's fields, reused from row to row.
  mutable std::vector<std::pair<const Decoder*, Value>> entries_;
};

// The same for one row.
[[nodiscard]] ValueMap build_record_dict(const Value& data_row, const Table& table,
                                         const std::vector<std::string>* field_dict_paths = nullptr);

}  // namespace vx::adaptors::api
