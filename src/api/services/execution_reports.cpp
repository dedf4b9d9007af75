/*
 * Finds the report and artifact files a run left for a step and reads previews of them. Report
 * requests go through step_execution_with_report, which loads the run and picks the step; artifact
 * requests start from a path and names alone. Both compare real paths with lies_below before a
 * file is used. preview_artifact makes no such check, so its path must come from
 * resolve_artifact_path.
 */
#include "api/services/execution_reports.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "api/http/http.hpp"
#include "api/services/execution_paths.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/projects/execution.hpp"

namespace vx::api {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err, const fs::path& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + py_repr(Value(path.string()));
}

[[noreturn]] void report_file_not_found(const std::optional<std::string>& path) {
  throw ValueError("Report file not found at: " + path.value_or("None"));
}

// The report's file, when there is something at its path, must resolve to
// a place inside the run folder.
bool report_file_inside_run(const std::string& report_path, const std::string& execution_path) {
  return lies_below(real_path(report_path), real_path(execution_path));
}

}  // namespace

projects::StepExecutionPtr step_execution_with_report(ExecutionService& service, const std::string& step_id) {
  projects::ExecutionPtr execution = service.load(false);
  // The report's file name comes from the step's definition, which only
  // the project snapshot holds.
  (void)execution->load_project();
  const auto& steps = execution->step_executions();
  const auto found = std::find_if(steps.begin(), steps.end(),
                                  [&](const projects::StepExecutionPtr& s) { return s->step_id() == step_id; });
  if (found == steps.end()) throw ValueError("Step execution not found for step: " + step_id);
  // Only the first matching record counts: if it has no report, later records of the same step are
  // not tried.
  if (!(*found)->report()) throw ValueError("No report found for step: " + step_id);
  return *found;
}

std::shared_ptr<projects::MigrateRecordsReport> get_record_report(ExecutionService& service,
                                                                  const std::string& step_id, std::int64_t limit) {
  const auto step = step_execution_with_report(service, step_id);
  auto report = step->report();
  if (const auto path = report->path()) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and is checked
    // too. Only a path with nothing at it skips the check and goes on to the loader.
    const bool present = fs::symlink_status(*path, ec).type() != fs::file_type::not_found;
    if (present && !report_file_inside_run(*path, service.execution_path())) report_file_not_found(path);
  }
  report->load_report_from_csv(limit);
  return report;
}

std::string get_record_report_path(ExecutionService& service, const std::string& step_id) {
  const auto step = step_execution_with_report(service, step_id);
  const auto path = step->report()->path();
  if (!path || path->empty()) report_file_not_found(path);
  std::error_code ec;
  if (!report_file_inside_run(*path, service.execution_path()) || !fs::is_regular_file(real_path(*path), ec)) {
    report_file_not_found(path);
  }
  return *path;
}

fs::path resolve_artifact_path(const std::string& execution_path, const std::string& step_id,
                               const std::string& filename) {
  const fs::path artifacts = fs::path(execution_path) / "artifacts";
  const fs::path step_dir = artifacts / step_id;
  if (filename.empty() || filename.find('\0') != std::string::npos) {
    throw http::HttpError(400, "Invalid artifact filename.");
  }
  if (filename.front() == '/') throw http::HttpError(400, "Artifact filename must be relative.");

  const fs::path real_run = real_path(execution_path);
  const fs::path real_artifacts = real_path(artifacts);
  // The step id is checked like the file name: ".." or "." would resolve to the run folder or to
  // the artifacts folder itself, and neither lies strictly below the latter.
  const fs::path real_step = real_path(step_dir);
  const fs::path real_file = real_path(step_dir / filename);
  // The artifacts folder itself must stay in the run folder: a link there
  // would open every file it points at.
  if (!lies_below(real_artifacts, real_run) || !lies_below(real_step, real_artifacts) ||
      !lies_below(real_file, real_step)) {
    throw http::HttpError(400, "Artifact filename resolves outside the artifact directory.");
  }
  std::error_code ec;
  // Tested after the location, so a name leading outside gets 400 whether or not a file exists
  // there.
  if (!fs::is_regular_file(real_file, ec)) throw http::HttpError(404, "Artifact file not found: " + filename);
  return real_file;
}

schemas::ArtifactPreview preview_artifact(const fs::path& file, const std::string& filename) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    throw http::HttpError(500, "Could not stat artifact: " + errno_text(errno, file));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);

  std::string bytes;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw http::HttpError(500, "Could not read artifact: " + errno_text(errno, file));
  // A file of 2,500,000 bytes gets a buffer of 1,000,000 and is marked truncated, while size_bytes
  // keeps the full size. A file of exactly 1,000,000 bytes is not truncated.
  bytes.resize(static_cast<std::size_t>(std::min(size, kPreviewByteLimit)));
  std::size_t got = 0;
  // The file may still be growing or shrinking: read up to the limit, and
  // keep what was there.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      throw http::HttpError(500, "Could not read artifact: " + errno_text(err, file));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // If the file shrank, the rest of the buffer still holds the zeros from resize, and the NUL test
  // below would take the text for binary.
  bytes.resize(got);

  schemas::ArtifactPreview preview;
  preview.name = filename;
  preview.size_bytes = static_cast<std::int64_t>(size);
  preview.truncated = size > kPreviewByteLimit;
  // Judged from the bytes read only; an empty file counts as text. The byte limit can split a
  // multi-byte character, so the decoding has to cope with a broken tail.
  preview.is_text = bytes.find('\0') == std::string::npos;
  if (preview.is_text) preview.content = utf8::decode_replace(bytes);
  return preview;
}

}  // namespace vx::api
