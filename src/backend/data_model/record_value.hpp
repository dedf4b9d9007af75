#pragma once
// A record as a value: steps hand lists of extracted records to variables,
// whose values are plain `Value`s. The value refers to the record itself
// (no copy); two such values are equal when they refer to the same record.
//
// Formulas and function files see it as a read-only `Record` with `data`
// (a dict by field name), `primary_key_value` and `attachments` (a list of
// read-only `Attachment`s); such an object handed back gives this value.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "backend/core/value.hpp"
#include "backend/data_model/record.hpp"
#include "backend/python/python_object.hpp"

namespace vx {

class RecordValue final : public ObjectBase, public python::PythonAttributes {
 public:
  explicit RecordValue(RecordPtr r) : record(std::move(r)) {}
  RecordPtr record;

  [[nodiscard]] std::string type_name() const override { return "Record"; }
  [[nodiscard]] std::string repr() const override;
  [[nodiscard]] bool equals(const ObjectBase& other) const override;
  [[nodiscard]] std::size_t hash() const override;

  [[nodiscard]] std::string_view python_class() const override { return "Record"; }
  [[nodiscard]] std::span<const std::string_view> python_attributes() const override;
  [[nodiscard]] Value python_attribute(std::string_view name) const override;
};

[[nodiscard]] Value record_value(RecordPtr record);
// The record a value refers to; nullptr for any other value.
[[nodiscard]] RecordPtr value_record(const Value& v);

}  // namespace vx
