#pragma once
// Rules that rewrite single field values of a record just before a write
// endpoint sends it. A scheme is an ordered list of rows, each a condition
// formula and a format formula; the first row whose condition holds for a
// field formats that field's value.
//
// The formulas see the field's `name`, `label`, `description`, `type_name`
// and `api_object` (the remote system's own description of the field, an
// empty mapping when there is none); the format also sees the `value`.
// Since a condition never sees the value, the matching row of a field is
// the same for every record: a batch finds it once per field.
//
//   ValueMap sent = scheme.apply(table, record_data);
//   std::vector<FieldFormatResult> batch = scheme.apply_many(table, records);
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"
#include "backend/formula/expression.hpp"

namespace vx {
class Field;
class Table;
}  // namespace vx

namespace vx::adaptors::api {

// A formula of a row: its stored form (an Expression object, or plain
// formula text on reading) and the compiled formula.
// Made from its text (the empty text by default, which never matches).
struct FieldFormatFormula {
  formula::ExpressionRecord stored;
  std::shared_ptr<const formula::Expression> compiled;  // of stored.expression_string

  FieldFormatFormula() : FieldFormatFormula(std::string()) {}
  explicit FieldFormatFormula(std::string expression_string);
};

struct FieldFormatRow {
  std::string label;
  FieldFormatFormula condition;  // required
  FieldFormatFormula format;     // required
  std::int64_t schema_version = 1;

  static const model::SchemaBase& model_schema();
};

// The outcome for one record of a batch: the formatted data, or the error
// that stopped it.
struct FieldFormatResult {
  ValueMap data;
  std::exception_ptr error;
};

// What a row's condition sees of one field, in this order: "name",
// "label", "description", "type_name", and "api_object" (a new empty
// mapping when the field's context has none). The format also sees
// "value".
[[nodiscard]] ValueMap field_format_variables(const Field& field);

class FieldFormatScheme {
 public:
  FieldFormatScheme();  // a fresh id, no rows

  std::string id;
  std::string name;  // required in the stored form
  std::vector<FieldFormatRow> rows;
  std::int64_t schema_version = 1;

  // A new mapping, keys in `record_data`'s order, every value passed through
  // apply_to_field. ValueError "Field '<name>' not found in table
  // '<table>'." for a key the table has no field for; formula errors pass
  // unchanged.
  [[nodiscard]] ValueMap apply(const Table& table, const ValueMap& record_data) const;
  // The value after the first row whose condition holds; unchanged when none
  // does.
  [[nodiscard]] Value apply_to_field(const Field& field, const Value& value) const;
  // Whether a row's condition holds for `field`, so its values are
  // rewritten (a condition that fails counts as holding: apply reports it).
  [[nodiscard]] bool formats_field(const Field& field) const;
  // apply for each record of a batch of one table, with the interpreter
  // taken once and each field's matching row found once. A failure stops
  // only its own record.
  [[nodiscard]] std::vector<FieldFormatResult> apply_many(const Table& table,
                                                          std::span<const ValueMap> records) const;

  // FieldFormatScheme(<name>)
  [[nodiscard]] std::string to_string() const { return "FieldFormatScheme(" + name + ")"; }

  static const model::SchemaBase& model_schema();
};

}  // namespace vx::adaptors::api

namespace vx::model {

template <class X, class Enable>
struct Codec;

// A row formula: an Expression object or plain formula text.
template <>
struct Codec<adaptors::api::FieldFormatFormula, void> {
  static Value json_schema(JsonSchemaBuilder& b) {
    return detail::json_any_of({detail::json_type("string"), detail::self_read_ref(b, "Expression")});
  }
  static bool read(const Value& v, adaptors::api::FieldFormatFormula& out, ReadContext& ctx);
  static Value write(const adaptors::api::FieldFormatFormula& f);
};

}  // namespace vx::model
