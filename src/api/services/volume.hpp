#pragma once
// The data volume (the data root and everything beneath it) as the
// frontend reaches it: the standard folders, the export of the whole volume
// as one ZIP, single files checked and uploaded, and ZIP archives previewed
// and extracted, never outside the volume.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/schemas/volume.hpp"
#include "api/services/zip_archive.hpp"

namespace vx::api {

namespace http {
class UploadedFile;
}

// The caller's path relative to the data root, resolved (links followed);
// HttpError 400 when it lies outside the resolved root or a link is left on
// it.
[[nodiscard]] std::filesystem::path validate_target_path(const std::string& target_path);
// Every character outside [A-Za-z0-9 ._-] replaced by "_".
[[nodiscard]] std::string sanitize_filename(std::string_view filename);

[[nodiscard]] schemas::VolumeInfo volume_info();

struct VolumeExport {
  std::filesystem::path archive;  // a temporary file outside the data root
  std::string download_name;      // "vx-backup-<local date-time>.zip"
  std::size_t file_count = 0;
};
// Every regular file beneath the data root, deflated into `archive` (made
// in the system's temporary folder; the caller removes it).
[[nodiscard]] VolumeExport export_volume();

[[nodiscard]] schemas::FileCheckResult check_file(const std::string& target_path);
[[nodiscard]] schemas::FileUploadResult upload_file(http::UploadedFile& file, const std::string& target_path,
                                                    bool overwrite);

// The archive checks of both ZIP routes: the extraction limits first, then
// per member containment under `extract_to` and no links; answers the
// executable-name warnings.
[[nodiscard]] std::vector<std::string> validate_zip_contents(const std::vector<ZipEntry>& entries,
                                                             const std::filesystem::path& extract_to,
                                                             const ExtractLimits& limits);
[[nodiscard]] bool is_system_file(std::string_view path);
[[nodiscard]] std::optional<std::string> detect_common_root(const std::vector<std::string>& namelist);

[[nodiscard]] schemas::ZipPreviewResult preview_zip(http::UploadedFile& file, const std::string& target_path,
                                                    const ExtractLimits& limits = ExtractLimits::from_settings());
// Files the running server keeps are left out: its log, named among the
// warnings, the lock files beside stored files, and the files in the folder
// of a run in progress, named among the warnings. An object whose id a
// stored object of its kind (or another entry) already has is refused, and
// a preferences file is read before anything is written and taken into the
// running settings after. `written`, when given, receives the destination
// of every file written.
[[nodiscard]] schemas::ZipExtractResult extract_zip(http::UploadedFile& file, const std::string& target_path,
                                                    bool overwrite, bool strip_root,
                                                    const ExtractLimits& limits = ExtractLimits::from_settings(),
                                                    std::vector<std::filesystem::path>* written = nullptr);

}  // namespace vx::api
