#pragma once
// The Create Tables step: copies the definitions of chosen tables, with
// their fields, from a source connection to a target connection that can
// create tables, after applying the step's per-table field overrides and
// string-length rules to copies. Tables the target already holds are left
// as they are; on request the target's attachment table is made sure of.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/core/value_map.hpp"
#include "backend/projects/steps/step.hpp"

namespace vx {
class Logging;
class Table;
}  // namespace vx

namespace vx::projects {

class CreateTables final : public Step {
 public:
  static constexpr std::string_view TYPE_NAME = "Create Tables";

  // --- stored fields, after the base's ---
  std::optional<std::string> source_connection_id;
  std::optional<std::string> target_connection_id;
  std::vector<std::string> table_names;  // matched exactly
  bool create_attachment_table = false;
  // Per source table name, a table whose fields replace or extend that
  // table's fields (only its fields are used).
  std::vector<std::pair<std::string, std::shared_ptr<Table>>> table_overrides;
  std::optional<std::int64_t> default_string_max_length;
  std::optional<std::int64_t> convert_to_text_threshold = 1000;
  bool preserve_source_primary_key = true;

  [[nodiscard]] std::string_view type_name() const override { return TYPE_NAME; }
  [[nodiscard]] std::string_view class_name() const override { return "CreateTables"; }
  [[nodiscard]] std::string_view type_description() const override;

  // The project's connections for the two ids; nullptr when the id is
  // empty or none or the project lacks it.
  [[nodiscard]] ConnectionPtr source_connection() const;
  [[nodiscard]] ConnectionPtr target_connection() const;

  // Never heavy use: only with `heavy_only` false, the source and target.
  [[nodiscard]] ConnectionSet connection_usage(bool heavy_only = true,
                                               ProcedureIdSet* visited = nullptr) const override;
  // A target that is missing or cannot create tables.
  bool validate() override;
  // Copies of `tables` (in order) with the overrides, the default string
  // length and the conversion of long strings to text applied, each change
  // logged. Neither the given tables nor the stored overrides change.
  [[nodiscard]] std::vector<std::shared_ptr<Table>> apply_schema_modifications(
      const std::vector<std::shared_ptr<Table>>& tables, Logging& logger) const;
  // Always an empty map. After the base part, every ordinary error (a stop
  // included) becomes the record's error message "Error creating tables:
  // <text>".
  ValueMap execute(Execution& execution, const ConnectionThreads* allocation) override;
  [[nodiscard]] VariableSet uses_variables() const override { return {}; }
  [[nodiscard]] Value to_value() const override;

  static const model::SchemaBase& model_schema();
};

}  // namespace vx::projects
