#pragma once
// Typed variables of projects, procedures and steps; inputs that are either
// a constant or a formula; and the collection of variables from nested
// values.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"
#include "backend/data_model/invalid_value.hpp"

namespace vx::projects {

// What a variable needs of its data type ("boolean", "integer", ...).
class VariableType {
 public:
  virtual ~VariableType() = default;
  [[nodiscard]] virtual std::string_view name() const = 0;
  // Whether the value already has the type's native form.
  [[nodiscard]] virtual bool validate(const Value& value) const = 0;
  // The native value of a text (or of a native value); throws the type's
  // parse failure for text it cannot decode.
  [[nodiscard]] virtual Value str_decode(const Value& value) const = 0;
  // The same for a value that came with record data (a mapping variable's,
  // worked out from its record): a file type reads no local path from it.
  [[nodiscard]] virtual Value str_decode_record_data(const Value& value) const { return str_decode(value); }
  [[nodiscard]] virtual std::string str_encode(const Value& value) const = 0;
  [[nodiscard]] virtual Value to_json(const Value& value) const = 0;
  // Whether `e` is the parse failure of the type's decoder.
  [[nodiscard]] virtual bool is_parse_failure(const std::exception& e) const = 0;
  // The type's text form: name='integer'.
  [[nodiscard]] std::string repr() const { return "name='" + std::string(name()) + "'"; }
};

using VariableTypePtr = std::shared_ptr<const VariableType>;
// Finds a data type by its name; throws for a name outside the twelve.
using VariableTypeResolver = std::function<VariableTypePtr(std::string_view name)>;

// The system's data types, by name (ValueError for an unknown name).
[[nodiscard]] VariableTypePtr variable_type(std::string_view name);

class Variable;
using VariablePtr = std::shared_ptr<Variable>;

// References to the components that describe a data type ({"name": one of
// the twelve names}) and a variable, as their readers take them.
[[nodiscard]] Value data_type_schema_ref(model::JsonSchemaBuilder& b);
[[nodiscard]] Value variable_schema_ref(model::JsonSchemaBuilder& b);
// A variable's keys, for records that add to them.
[[nodiscard]] Value variable_schema(model::JsonSchemaBuilder& b);

// Variables as set members: one per `id`, the first one met kept, in the
// order they were added.
class VariableSet {
 public:
  bool insert(const VariablePtr& v);
  void merge(const VariableSet& other);
  [[nodiscard]] bool contains(std::string_view id) const;
  [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }
  [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
  [[nodiscard]] auto begin() const noexcept { return items_.begin(); }
  [[nodiscard]] auto end() const noexcept { return items_.end(); }
  [[nodiscard]] const std::vector<VariablePtr>& items() const noexcept { return items_; }

 private:
  std::vector<VariablePtr> items_;
};

struct VariableInit {
  std::optional<std::string> id;  // a new identifier when absent
  std::string name;
  VariableTypePtr data_type;
  std::optional<std::string> calculation;
  Value default_value;
  Value value;
  bool is_system = false;
  bool override_enabled = false;
};

// A named, typed value. Its value is decoded and checked through its data
// type whenever it is set. Equal to another variable, and hashed, by `id`
// alone. Variables travel inside Values as objects.
class Variable final : public ObjectBase {
 public:
  // Sets the default, then the given value; a value or default that cannot
  // be decoded leaves the variable without a value.
  explicit Variable(VariableInit init);
  [[nodiscard]] static VariablePtr make(VariableInit init) { return std::make_shared<Variable>(std::move(init)); }

  std::string id;
  std::string name;
  VariableTypePtr data_type;
  std::optional<std::string> calculation;
  Value default_value;  // as given, never decoded
  Value value;          // none or in the data type's native form
  bool is_system = false;
  bool override_enabled = false;

  // Throws InvalidValueError("Invalid value given for <type> - '<value>'.")
  // or the type's parse failure; the value is then unchanged. A value from
  // record data is decoded as such (str_decode_record_data).
  void set(const Value& new_value, bool from_record_data = false);
  // Why the variable took no `given` value, naming both: "Invalid value
  // given for <type> - '<value>' of variable '<name>'", then ": " and
  // `cause`, or "." when there is none.
  [[nodiscard]] std::string refusal(const Value& given, std::string_view cause = {}) const;
  [[nodiscard]] std::string str_value() const;
  void reset();

  [[nodiscard]] Value to_json() const;
  [[nodiscard]] static VariablePtr from_json(const Value& v, const VariableTypeResolver& resolve = variable_type);

  // Variable(name='N', data_type='list', id='...', calculation='None', value='3 items')
  [[nodiscard]] std::string to_string() const;

  [[nodiscard]] std::string type_name() const override { return "Variable"; }
  [[nodiscard]] std::string repr() const override { return to_string(); }
  [[nodiscard]] bool equals(const ObjectBase& other) const override;
  [[nodiscard]] std::size_t hash() const override { return std::hash<std::string>{}(id); }

  friend bool operator==(const Variable& a, const Variable& b) { return a.id == b.id; }
};

// A new identifier: 12 lower-case hexadecimal characters of a random UUID.
[[nodiscard]] std::string new_variable_id();

class ValueOrFormula {
 public:
  ValueOrFormula() = default;
  [[nodiscard]] static ValueOrFormula constant(Value value);
  [[nodiscard]] static ValueOrFormula formula(std::string text);

  Value value;
  std::optional<std::string> assignment;  // present: a formula, whatever `value` holds
  std::int64_t schema_version = 1;

  [[nodiscard]] std::string_view type() const noexcept { return assignment ? "assignment" : "value"; }
  [[nodiscard]] bool is_formula() const noexcept { return assignment.has_value(); }

  // The constant; the value of the variable the formula names; or the
  // formula's result over the variables in scope (the later of two
  // variables sharing a name wins).
  [[nodiscard]] Value fetch(const std::vector<VariablePtr>& variables) const;
  // The same over variable values already gathered by name.
  [[nodiscard]] Value fetch_in(const ValueMap& scope) const;

  // {"assignment": ...}, {"variable": ...} (older), {"value": ...}, or the
  // oldest {"type": ..., "str_value": ...}; the first key decides.
  [[nodiscard]] static ValueOrFormula load_from_dict(const ValueMap& d);
  // A one-entry mapping of "assignment" or "value", JSON text of anything,
  // or a constant.
  [[nodiscard]] static ValueOrFormula load_from_dict_or_constant(const Value& source);

  [[nodiscard]] bool is_empty() const;
  [[nodiscard]] ValueMap to_dictionary() const;
  [[nodiscard]] VariableSet uses_variables(const std::vector<VariablePtr>& possible_variables) const;
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] bool truthy() const;
  explicit operator bool() const { return truthy(); }

  [[nodiscard]] Value to_json() const;
  [[nodiscard]] static ValueOrFormula from_json(const Value& v);
  static const model::SchemaBase& model_schema();
};

// Every Variable found in nested lists, tuples, sets and mapping values of
// `obj` (keys are not looked at), first occurrence per id kept.
[[nodiscard]] VariableSet collect_variables(const Value& obj);

}  // namespace vx::projects
