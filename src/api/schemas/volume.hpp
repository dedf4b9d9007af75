#pragma once
// The answers of the data-volume routes: the standard upload folders, the
// check and upload of one file, and the preview and extraction of a ZIP.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/temporal.hpp"

namespace vx::api::schemas {

// Information about a directory within the volume.
struct VolumeDirectory {
  std::string path;
  std::string label;
  std::string description;
  static const model::SchemaBase& model_schema();
};

// Information about the volume structure.
struct VolumeInfo {
  std::vector<VolumeDirectory> directories;
  static const model::SchemaBase& model_schema();
};

// Result of checking if a file exists at a target path.
struct FileCheckResult {
  bool exists = false;
  std::string file_name;
  std::optional<std::int64_t> file_size;
  std::optional<DateTime> modified_at;  // local time, no offset
  bool directory_exists = false;
  static const model::SchemaBase& model_schema();
};

// Result of a single file upload operation.
struct FileUploadResult {
  bool success = true;
  std::string file_path;
  std::string file_name;
  std::int64_t file_size = 0;
  bool overwritten = false;
  std::string message;
  static const model::SchemaBase& model_schema();
};

// Information about a file within a ZIP archive.
struct ZipFileInfo {
  std::string path;
  std::int64_t size = 0;
  bool is_directory = false;
  bool will_overwrite = false;
  bool will_overwrite_stripped = false;
  static const model::SchemaBase& model_schema();
};

// Preview of ZIP extraction showing files and potential conflicts.
struct ZipPreviewResult {
  std::int64_t total_files = 0;
  std::int64_t total_size = 0;
  std::vector<ZipFileInfo> files;
  std::vector<std::string> conflicts;
  bool has_conflicts = false;
  std::optional<std::string> common_root;
  bool root_matches_target = false;
  std::vector<std::string> stripped_conflicts;
  bool stripped_has_conflicts = false;
  static const model::SchemaBase& model_schema();
};

// Result of ZIP extraction operation.
struct ZipExtractResult {
  bool success = true;
  std::int64_t extracted_count = 0;
  std::int64_t overwritten_count = 0;
  std::int64_t total_size = 0;
  std::string target_path;
  std::string message;
  std::optional<std::vector<std::string>> warnings;  // null, never empty
  static const model::SchemaBase& model_schema();
};

}  // namespace vx::api::schemas
