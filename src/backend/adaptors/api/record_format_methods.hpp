#pragma once
// The shape in which a write endpoint sends one record: the record data
// itself, a list of per-field JSON values, one JSON document from a
// template, or one XML element per field. Every insert and update endpoint
// holds one under `record_format_method`; its `apply` turns the record data
// that the endpoint prepared (an ordered mapping from field name to value)
// into the formatted record. A format holds only its configuration, so one
// object serves concurrent requests.
//
// Templates are filled by their own `<name>` placeholders only: a value that
// itself holds `<other>` is inserted as it is and never filled in turn.
//
//   auto format = model::from_value_union<RecordFormatMethod>(stored);
//   Value payload = format->apply(record_data);
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"

namespace vx::adaptors::api {

class RecordFormatMethod {
 public:
  RecordFormatMethod() = default;
  virtual ~RecordFormatMethod() = default;
  RecordFormatMethod(const RecordFormatMethod&) = default;
  RecordFormatMethod& operator=(const RecordFormatMethod&) = default;

  // The stored `type` of the kind.
  [[nodiscard]] virtual std::string_view type() const noexcept = 0;
  // The kind's display name and help text.
  [[nodiscard]] virtual std::string_view name() const noexcept = 0;
  [[nodiscard]] virtual std::string_view description() const noexcept = 0;

  // The formatted record; `record_data` (a mapping) is not changed.
  [[nodiscard]] virtual Value apply(const Value& record_data) const = 0;
  [[nodiscard]] Value apply(const ValueMap& record_data) const;

  [[nodiscard]] virtual std::shared_ptr<RecordFormatMethod> clone() const = 0;

  // The four kinds, told apart by `type`.
  static const model::UnionBase<RecordFormatMethod>& model_union();
};
using RecordFormatMethodPtr = std::shared_ptr<RecordFormatMethod>;

// The record data itself.
class FieldValueDictFormat final : public RecordFormatMethod {
 public:
  static constexpr std::string_view kType = "Field-Value Dictionary";
  [[nodiscard]] std::string_view type() const noexcept override { return kType; }
  [[nodiscard]] std::string_view name() const noexcept override { return kType; }
  [[nodiscard]] std::string_view description() const noexcept override;
  [[nodiscard]] Value apply(const Value& record_data) const override;
  [[nodiscard]] std::shared_ptr<RecordFormatMethod> clone() const override {
    return std::make_shared<FieldValueDictFormat>(*this);
  }
  static const model::SchemaBase& model_schema();
};

// One JSON value per field, from `field_json_string` filled with the
// field's `<name>` and `<value>`.
class ListOfFieldDictionariesFormat final : public RecordFormatMethod {
 public:
  static constexpr std::string_view kType = "List of Field Dictionaries";
  std::string field_json_string;

  [[nodiscard]] std::string_view type() const noexcept override { return kType; }
  [[nodiscard]] std::string_view name() const noexcept override { return kType; }
  [[nodiscard]] std::string_view description() const noexcept override;
  [[nodiscard]] Value apply(const Value& record_data) const override;
  [[nodiscard]] std::shared_ptr<RecordFormatMethod> clone() const override {
    return std::make_shared<ListOfFieldDictionariesFormat>(*this);
  }
  static const model::SchemaBase& model_schema();
};

// One JSON document from `json_string`, a template with a `<field>`
// placeholder per field.
class CustomJSONFormat final : public RecordFormatMethod {
 public:
  static constexpr std::string_view kType = "Custom JSON";
  std::string json_string;

  [[nodiscard]] std::string_view type() const noexcept override { return kType; }
  [[nodiscard]] std::string_view name() const noexcept override { return kType; }
  [[nodiscard]] std::string_view description() const noexcept override;
  [[nodiscard]] Value apply(const Value& record_data) const override;
  // The template indented by 4 spaces for display; the template itself when
  // it is not JSON (placeholders outside quotes).
  [[nodiscard]] std::string pretty_json_string() const;
  [[nodiscard]] std::shared_ptr<RecordFormatMethod> clone() const override {
    return std::make_shared<CustomJSONFormat>(*this);
  }
  static const model::SchemaBase& model_schema();
};

// `<outer><field>text</field>...</outer>`, one element per field.
class XMLFormat final : public RecordFormatMethod {
 public:
  static constexpr std::string_view kType = "XML";
  std::string outer_element_name;

  [[nodiscard]] std::string_view type() const noexcept override { return kType; }
  [[nodiscard]] std::string_view name() const noexcept override;
  [[nodiscard]] std::string_view description() const noexcept override;
  // A text; ValueError for an element name XML does not allow or a value
  // whose text form holds characters XML cannot carry.
  [[nodiscard]] Value apply(const Value& record_data) const override;
  [[nodiscard]] std::shared_ptr<RecordFormatMethod> clone() const override {
    return std::make_shared<XMLFormat>(*this);
  }
  static const model::SchemaBase& model_schema();
};

// The registry of the kinds, for editors that offer them.
struct RecordFormatMethods {
  struct Kind {
    std::string_view type;
    std::string_view name;
    std::string_view description;
  };
  // Field-Value Dictionary, List of Field Dictionaries, Custom JSON, XML.
  [[nodiscard]] static std::vector<Kind> list();
};

// The text of a value as a template or an XML element receives it: texts
// unchanged, None/True/False, numbers, dates and containers in Python's
// str() form.
[[nodiscard]] std::string record_value_text(const Value& v);

}  // namespace vx::adaptors::api
