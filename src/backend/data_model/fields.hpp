#pragma once
// The field of a table and its thirteen kinds. A kind fixes the field's
// `type_name`, the database column it is created with, the native type words
// it claims, its sample value and, for some kinds, the text form of the
// default value. The kinds are told apart by `type_name` in JSON.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"

namespace vx {

// A generic database column type.
struct DbColumnType {
  enum class Kind : std::uint8_t { String, Text, Integer, Boolean, Numeric, Date, DateTime, Time, Interval };
  Kind kind = Kind::Text;
  std::optional<std::int64_t> length;  // String only; none for a String without a length
  friend bool operator==(const DbColumnType&, const DbColumnType&) = default;
  [[nodiscard]] std::string to_string() const;  // "VARCHAR(64)"-free generic names: "String(64)", "Text"
};

struct DbColumn {
  std::string name;
  DbColumnType type;
  bool primary_key = false;
  friend bool operator==(const DbColumn&, const DbColumn&) = default;
};

// The thirteen kinds in registry order.
enum class FieldKindId : std::uint8_t {
  String,
  Boolean,
  Integer,
  Numeric,
  Date,
  Time,
  DateTime,
  Duration,
  Reference,
  List,
  Choice,
  Currency,
  Other,
};

class Field;

// What the registry knows of one kind.
struct FieldKind {
  FieldKindId id;
  std::string_view type_name;
  // Takes a normalised word (lower-case letters and digits).
  bool (*matches_type_name)(std::string_view field_type_name);
  std::unique_ptr<Field> (*make)();
  // The kind's reading of a default written as text (class-level).
  Value (*decoded_default_value)(const Value& value);
  // A typical value of the kind, for sample records.
  const Value& (*sample)();
};

class Field {
 public:
  virtual ~Field() = default;
  Field(const Field&) = default;
  Field& operator=(const Field&) = default;

  [[nodiscard]] virtual const FieldKind& kind() const noexcept = 0;
  [[nodiscard]] std::string_view type_name() const noexcept { return kind().type_name; }

  std::string name;
  std::optional<std::string> label;
  std::optional<std::string> description;
  Value default_value;  // JSON key "default"
  bool required_on_create = false;
  bool required_on_update = false;
  bool readable = true;
  bool creatable = true;
  bool updatable = true;
  bool queryable = true;
  bool calculated = false;
  bool is_primary_key = false;
  bool is_display_field = false;
  bool allow_conversion_to_choice_field = true;
  ValueMap context;

  // The default as text; the JSON text of the default unless the kind writes
  // its own form.
  [[nodiscard]] virtual std::string encoded_default_value() const;
  [[nodiscard]] Value decoded_default_value(const Value& value) const { return kind().decoded_default_value(value); }
  [[nodiscard]] virtual DbColumn create_db_field() const;
  // The column type the field holds (set on construction; the String kind
  // derives it from its maximum length).
  [[nodiscard]] const std::optional<DbColumnType>& held_column() const noexcept { return column_; }

  // Runs the kind's construction hook: every construction path calls it once
  // the members are set (copies do not).
  virtual void post_init() {}

  [[nodiscard]] virtual std::unique_ptr<Field> clone() const = 0;
  [[nodiscard]] Value to_json() const;
  // Chooses the kind by `type_name` and runs its construction hook; throws
  // ModelValidationError (or the hook's own failure).
  [[nodiscard]] static std::unique_ptr<Field> from_json(const Value& v);
  // The thirteen kinds, told apart by `type_name`.
  static const model::UnionBase<Field>& model_union();

 protected:
  Field() = default;

  std::optional<DbColumnType> column_;
};

// One class per kind; every kind derives directly from Field.
#define VX_FIELD_KIND_COMMON(Class)                                                     \
 public:                                                                                \
  Class();                                                                              \
  [[nodiscard]] const FieldKind& kind() const noexcept override;                        \
  [[nodiscard]] std::unique_ptr<Field> clone() const override {                         \
    return std::make_unique<Class>(*this);                                              \
  }                                                                                     \
  [[nodiscard]] static bool matches_type_name(std::string_view field_type_name); \
  static const model::SchemaBase& model_schema();

class StringField final : public Field {
  VX_FIELD_KIND_COMMON(StringField)
  std::optional<std::int64_t> max_length;
  // Stores the length, then derives the column type at once.
  void set_max_length(std::optional<std::int64_t> length);
  void post_init() override { set_column(); }
  [[nodiscard]] DbColumn create_db_field() const override;


 private:
  void set_column();
};

class BooleanField final : public Field {
  VX_FIELD_KIND_COMMON(BooleanField)
};

class IntegerField final : public Field {
  VX_FIELD_KIND_COMMON(IntegerField)
};

class NumericField final : public Field {
  VX_FIELD_KIND_COMMON(NumericField)
  [[nodiscard]] std::string encoded_default_value() const override;
};

class DateField final : public Field {
  VX_FIELD_KIND_COMMON(DateField)
  [[nodiscard]] std::string encoded_default_value() const override;
};

class TimeField final : public Field {
  VX_FIELD_KIND_COMMON(TimeField)
  [[nodiscard]] std::string encoded_default_value() const override;
};

class DateTimeField final : public Field {
  VX_FIELD_KIND_COMMON(DateTimeField)
  [[nodiscard]] std::string encoded_default_value() const override;
};

class DurationField final : public Field {
  VX_FIELD_KIND_COMMON(DurationField)
  [[nodiscard]] std::string encoded_default_value() const override;
};

class ReferenceField final : public Field {
  VX_FIELD_KIND_COMMON(ReferenceField)
  std::optional<std::string> reference_to;
  [[nodiscard]] DbColumn create_db_field() const override;

};

class ListField final : public Field {
  VX_FIELD_KIND_COMMON(ListField)
  std::optional<std::string> reference_to;
  [[nodiscard]] DbColumn create_db_field() const override;

};

class ChoiceField final : public Field {
  VX_FIELD_KIND_COMMON(ChoiceField)
  std::vector<std::string> values;
  std::optional<std::vector<std::string>> labels = std::vector<std::string>{};
  bool suggested_choices = false;
  std::optional<std::int64_t> max_length;

  // Refuses a default that is not one of `values` (InvalidValueError).
  void post_init() override;
  [[nodiscard]] DbColumn create_db_field() const override;
  // The stored value for a value or a display label; other text unchanged.
  [[nodiscard]] std::string parse_value(const std::string& value) const;
  // Text of one or more Unicode digits, optionally after one "-".
  [[nodiscard]] static bool is_integer_string(const Value& value);

};

class CurrencyField final : public Field {
  VX_FIELD_KIND_COMMON(CurrencyField)
  [[nodiscard]] DbColumn create_db_field() const override;
};

class OtherField final : public Field {
  VX_FIELD_KIND_COMMON(OtherField)
  // Always throws NotImplementedError: such a field has no column.
  [[nodiscard]] DbColumn create_db_field() const override;
};

#undef VX_FIELD_KIND_COMMON

// What a connected system reports about a field; the kind is chosen from
// `field_type_name`, a custom map first, the registry next, String last.
struct FieldData {
  std::string name;
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::optional<std::string> field_type_name;
  bool required_on_create = false;
  bool required_on_update = false;
  bool readable = true;
  bool creatable = true;
  bool updatable = true;
  bool queryable = true;
  bool is_primary_key = false;
  bool is_display_field = false;
  std::optional<std::map<std::string, FieldKindId, std::less<>>> custom_types;
  bool allow_conversion_to_choice_field = true;
  std::optional<ValueMap> context;
};

[[nodiscard]] std::unique_ptr<Field> load_field_from_data(const FieldData& data);

}  // namespace vx

namespace vx {

// The descriptor of a kind by its id.
[[nodiscard]] const FieldKind& field_kind(FieldKindId id);

}  // namespace vx
