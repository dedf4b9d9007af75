#pragma once
// The one record both preferences routes exchange: the stored preferences,
// with the fixed data folders and the container flag reported beside them.
#include <cstdint>
#include <optional>
#include <string>

#include "backend/core/model.hpp"

namespace vx::api::schemas {

struct Preferences {
  std::string project_directory;
  std::string template_directory;
  std::string log_directory;
  std::string adaptors_directory;
  std::string connections_directory;
  std::int64_t csv_chunk_size = 0;
  std::int64_t csv_row_load_limit = 0;
  std::int64_t database_chunk_size = 0;
  bool debug_mode = false;
  std::int64_t local_port = 0;
  bool multiple_executions = false;
  bool allow_execute_with_validation_errors = false;
  std::optional<std::string> background_style;
  std::optional<std::string> sidebar_style;
  std::optional<std::string> header_style;
  std::string display_timezone = "UTC";
  bool is_docker = false;

  static const model::SchemaBase& model_schema();
};

}  // namespace vx::api::schemas
