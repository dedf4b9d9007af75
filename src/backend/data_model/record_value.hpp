#pragma once
// A record as a value: steps hand lists of extracted records to variables,
// whose values are plain `Value`s. The value refers to the record itself
// (no copy); two such values are equal when they refer to the same record.
#include <memory>
#include <string>

#include "backend/core/value.hpp"
#include "backend/data_model/record.hpp"

namespace vx {

class RecordValue final : public ObjectBase {
 public:
  explicit RecordValue(RecordPtr r) : record(std::move(r)) {}
  RecordPtr record;

  [[nodiscard]] std::string type_name() const override { return "Record"; }
  [[nodiscard]] std::string repr() const override;
  [[nodiscard]] bool equals(const ObjectBase& other) const override;
  [[nodiscard]] std::size_t hash() const override;
};

[[nodiscard]] Value record_value(RecordPtr record);
// The record a value refers to; nullptr for any other value.
[[nodiscard]] RecordPtr value_record(const Value& v);

}  // namespace vx
