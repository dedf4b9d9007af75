/*
 * Describes the answers of the data-volume routes to the model layer, binding JSON keys to struct
 * members and marking which keys are required. The schemas hold no logic and no cross-field
 * checks, so the code that fills a record must keep its related fields in agreement. Each schema
 * is a static local, built on first use and shared from then on.
 */
#include "api/schemas/volume.hpp"

#include "backend/core/model_schema.hpp"

namespace vx::api::schemas {

const model::SchemaBase& VolumeDirectory::model_schema() {
  using C = VolumeDirectory;
  static const auto& schema = model::Schema<C>::define("VolumeDirectory")
                                  .field("path", &C::path).required()
                                  .field("label", &C::label).required()
                                  .field("description", &C::description).required();
  return schema;
}

const model::SchemaBase& VolumeInfo::model_schema() {
  using C = VolumeInfo;
  // The elements are VolumeDirectory records, which have their own schema above.
  static const auto& schema = model::Schema<C>::define("VolumeInfo").field("directories", &C::directories).required();
  return schema;
}

const model::SchemaBase& FileCheckResult::model_schema() {
  using C = FileCheckResult;
  // exists and directory_exists are separate answers, as a file can be missing from a folder that
  // is there. file_size and modified_at are not required and have no value until they are set.
  static const auto& schema = model::Schema<C>::define("FileCheckResult")
                                  .field("exists", &C::exists).required()
                                  .field("file_name", &C::file_name).required()
                                  .field("file_size", &C::file_size)
                                  .field("modified_at", &C::modified_at)
                                  .field("directory_exists", &C::directory_exists).required();
  return schema;
}

const model::SchemaBase& FileUploadResult::model_schema() {
  using C = FileUploadResult;
  // success starts out true in the struct, so code that reports a failure with this record has to
  // set it to false.
  static const auto& schema = model::Schema<C>::define("FileUploadResult")
                                  .field("success", &C::success).required()
                                  .field("file_path", &C::file_path).required()
                                  .field("file_name", &C::file_name).required()
                                  .field("file_size", &C::file_size).required()
                                  .field("overwritten", &C::overwritten).required()
                                  .field("message", &C::message).required();
  return schema;
}

const model::SchemaBase& ZipFileInfo::model_schema() {
  using C = ZipFileInfo;
  // will_overwrite_stripped is the one key not marked required; the struct starts it as false.
  static const auto& schema = model::Schema<C>::define("ZipFileInfo")
                                  .field("path", &C::path).required()
                                  .field("size", &C::size).required()
                                  .field("is_directory", &C::is_directory).required()
                                  .field("will_overwrite", &C::will_overwrite).required()
                                  .field("will_overwrite_stripped", &C::will_overwrite_stripped);
  return schema;
}

const model::SchemaBase& ZipPreviewResult::model_schema() {
  using C = ZipPreviewResult;
  // Nothing here derives has_conflicts from conflicts, or the stripped flag from its list, so each
  // pair must be set together: one path in conflicts goes with has_conflicts true, an empty list
  // with false. The last four keys are not required, and of them only common_root can be null.
  static const auto& schema = model::Schema<C>::define("ZipPreviewResult")
                                  .field("total_files", &C::total_files).required()
                                  .field("total_size", &C::total_size).required()
                                  .field("files", &C::files).required()
                                  .field("conflicts", &C::conflicts).required()
                                  .field("has_conflicts", &C::has_conflicts).required()
                                  .field("common_root", &C::common_root)
                                  .field("root_matches_target", &C::root_matches_target)
                                  .field("stripped_conflicts", &C::stripped_conflicts)
                                  .field("stripped_has_conflicts", &C::stripped_has_conflicts);
  return schema;
}

const model::SchemaBase& ZipExtractResult::model_schema() {
  using C = ZipExtractResult;
  // warnings is the only key not required. The schema has no check on an empty list, so the code
  // that fills the record keeps the rule that no warnings means unset. As with an upload, success
  // starts as true.
  static const auto& schema = model::Schema<C>::define("ZipExtractResult")
                                  .field("success", &C::success).required()
                                  .field("extracted_count", &C::extracted_count).required()
                                  .field("overwritten_count", &C::overwritten_count).required()
                                  .field("total_size", &C::total_size).required()
                                  .field("target_path", &C::target_path).required()
                                  .field("message", &C::message).required()
                                  .field("warnings", &C::warnings);
  return schema;
}

}  // namespace vx::api::schemas
