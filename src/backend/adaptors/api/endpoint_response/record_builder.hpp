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
#include <memory>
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
class Table;
}  // namespace vx

namespace vx::adaptors::api {

// The decoders of one table's fields, resolved once and used for every row
// of a page.
class RecordDictBuilder {
 public:
  RecordDictBuilder(const Table& table, std::vector<std::string> field_dict_paths = {});

  [[nodiscard]] ValueMap build(const Value& data_row) const;
  // One raw value decoded for one field (by name; the field must exist).
  [[nodiscard]] Value decode(std::string_view field_name, const Value& value) const;

 private:
  struct Decoder {
    const DataType* type = nullptr;
    const ChoiceField* choice = nullptr;  // labels become values
  };
  [[nodiscard]] Value decode_with(const Decoder& decoder, const Value& value) const;
  void read_object(const ValueMap& object, ValueMap& out, bool wrap_failures) const;

  StringMap<Decoder> decoders_;
  std::vector<std::string> paths_;
};

// The same for one row.
[[nodiscard]] ValueMap build_record_dict(const Value& data_row, const Table& table,
                                         const std::vector<std::string>* field_dict_paths = nullptr);

}  // namespace vx::adaptors::api
