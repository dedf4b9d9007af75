#pragma once
// The run options of a Migrate Records step: which source records are read,
// how they are matched against the target and what the keyed write does,
// attachments, the record update procedure, the correlation cache, the
// validation settings, chunk sizes and the per-chunk user scripts. Stored
// options of the older form, with a single script kept directly in the
// options, are upgraded when read.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adaptors/connection.hpp"
#include "backend/core/model.hpp"
#include "backend/core/script_limit.hpp"
#include "backend/projects/steps/migrate_records/custom_validations.hpp"

namespace vx::filter {
class Query;
}  // namespace vx::filter

namespace vx::projects {

// When a per-chunk script runs; stored as its value.
enum class MigrateRecordsScriptType { PER_CHUNK_PRE_INSERT, PER_CHUNK_POST_INSERT };

// "per_chunk_pre_insert", "per_chunk_post_insert".
[[nodiscard]] std::string_view script_type_value(MigrateRecordsScriptType type);

struct MigrateRecordsScript {
  static constexpr std::size_t MAX_SCRIPT_CHARACTERS = vx::MAX_SCRIPT_CHARACTERS;
  static constexpr std::int64_t MIN_TIMEOUT_SECONDS = 1;
  static constexpr std::int64_t MAX_TIMEOUT_SECONDS = 3600;

  std::string id;  // a new identifier unless stored
  MigrateRecordsScriptType script_type = MigrateRecordsScriptType::PER_CHUNK_PRE_INSERT;  // required when read
  std::string script;  // blank: the script is inactive
  std::int64_t timeout_seconds = 60;

  MigrateRecordsScript();
  // Whether the body holds anything but white space.
  [[nodiscard]] bool is_active() const;

  static const model::SchemaBase& model_schema();
};

struct MigrateRecordsOptions {
  std::vector<std::string> key_mapping;  // a set, kept in the order read
  std::shared_ptr<filter::Query> query;
  std::optional<std::int64_t> limit;
  adaptors::RecordExistsAction record_exists_action = adaptors::RecordExistsAction::Update;
  adaptors::RecordDoesNotExistAction record_does_not_exist_action = adaptors::RecordDoesNotExistAction::Create;
  bool migrate_attachments = false;
  std::int64_t max_attachment_size_mb = 32;
  std::optional<std::string> attachment_extract_method;
  std::optional<std::string> attachment_insert_method;
  std::optional<std::string> record_update_procedure_id;
  bool save_correlation = false;
  std::optional<std::string> correlation_id;
  std::optional<ValidationSettings> validation_settings;
  bool override_retrieve_size = false;
  std::optional<std::int64_t> retrieve_size;
  bool override_insert_size = false;
  std::optional<std::int64_t> insert_size;
  bool override_update_size = false;
  std::optional<std::int64_t> update_size;
  bool use_keyset_pagination = false;
  std::vector<MigrateRecordsScript> migrate_records_scripts;

  // The step never updates an existing record: existing ones are skipped
  // or failed, missing ones created.
  [[nodiscard]] bool is_insert_only() const;
  // The step never creates a record.
  [[nodiscard]] bool is_update_only() const;

  static const model::SchemaBase& model_schema();
};

}  // namespace vx::projects
