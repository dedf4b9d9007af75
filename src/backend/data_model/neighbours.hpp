#pragma once
// The least this layer needs of its neighbours, until their own modules
// land: the field kinds' identities, record attachments, variables and
// formulas. Each keeps only what the data types and formats read.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/core/value.hpp"

namespace vx::data_model {

// The thirteen field kinds, in registry order; a data type names the kind
// whose columns hold its values.
enum class FieldKind : std::uint8_t {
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
// "StringField", "ReferenceField", ...
[[nodiscard]] std::string_view field_kind_name(FieldKind kind) noexcept;

// A file attached to a record, carried in a Value as an object.
class Attachment final : public ObjectBase {
 public:
  std::string file_name;
  std::optional<std::string> file_type;
  std::optional<std::int64_t> file_size;
  std::optional<std::string> url;
  std::string base64_data;
  Value record_id;

  // Reads the whole file: name, size, guessed MIME type, content in Base64,
  // and the path as url. Throws vx::FileNotFound / vx::OSError.
  [[nodiscard]] static std::shared_ptr<Attachment> load_from_path(const std::filesystem::path& path);

  [[nodiscard]] std::string type_name() const override { return "Attachment"; }
  [[nodiscard]] std::string repr() const override;
};

// A typed variable's current value, as a data format set writes it.
class Variable final : public ObjectBase {
 public:
  std::string name;
  Value value;
  [[nodiscard]] std::string type_name() const override { return "Variable"; }
  [[nodiscard]] std::string repr() const override;
};

// A formula held as its text. Evaluation goes through the installed
// evaluator; until the formula engine installs its own, a small one reads
// the forms the built-in value formats use: a variable name, quoted texts,
// "+" between values and '<sep>'.join(name).
class Expression {
 public:
  std::string expression_string;
  Value validation_issues = Value::list();

  explicit Expression(std::string text = {}) : expression_string(std::move(text)) {}

  // `variables` is read, never changed.
  [[nodiscard]] Value evaluate(const ValueMap& variables) const;

  [[nodiscard]] Value to_json() const;
  // A map with "expression_string" (required) and optional
  // "validation_issues"; throws vx::ValueError otherwise.
  [[nodiscard]] static Expression from_json(const Value& v);

  using Evaluator = std::function<Value(const std::string& text, const ValueMap& variables)>;
  static void install_evaluator(Evaluator evaluator);
};

}  // namespace vx::data_model
