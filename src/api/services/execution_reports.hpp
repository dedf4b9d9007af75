#pragma once
// What a run left behind for one of its steps: the per-record report of a
// Migrate Records step (its rows for display, its CSV file for download)
// and the artifact files a step wrote below "<run folder>/artifacts".
// Every file served lies inside the run folder, compared on real paths by
// whole components, so neither a name from a request nor a link planted in
// the folder leads anywhere else. The run folder itself is one that
// `resolve_execution_path` accepted.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "api/schemas/artifacts.hpp"
#include "api/services/executions.hpp"

namespace vx::api {

// The first step record of `step_id` in the run (the run loaded first when
// the service holds none, then its project snapshot). ValueError "Step
// execution not found for step: <id>" or "No report found for step: <id>".
projects::StepExecutionPtr step_execution_with_report(ExecutionService& service, const std::string& step_id);

// The step's report with at most `limit` rows read from its file; the
// counters stay those of "execution.json". A report file that is not inside
// the run folder is not read: ValueError "Report file not found at: <path>".
std::shared_ptr<projects::MigrateRecordsReport> get_record_report(ExecutionService& service,
                                                                  const std::string& step_id,
                                                                  std::int64_t limit = 100000);

// The path of the step's report file, which must be a regular file inside
// the run folder; else ValueError "Report file not found at: <path>"
// ("None" when the report has no path).
std::string get_record_report_path(ExecutionService& service, const std::string& step_id);

// The real path of the artifact `filename` of the step `step_id` ("_shared"
// for the run's shared artifacts). Refusals are HttpErrors: 400 "Invalid
// artifact filename." (empty, NUL), 400 "Artifact filename must be
// relative.", 400 "Artifact filename resolves outside the artifact
// directory.", 404 "Artifact file not found: <filename>" (missing, or not a
// regular file).
std::filesystem::path resolve_artifact_path(const std::string& execution_path, const std::string& step_id,
                                            const std::string& filename);

// At most this many bytes of an artifact are read for its preview.
inline constexpr std::uint64_t kPreviewByteLimit = 1000000;

// The preview of the artifact at `file` (already resolved), answered under
// the name `filename`. HttpError 500 "Could not stat artifact: <e>" or
// "Could not read artifact: <e>".
schemas::ArtifactPreview preview_artifact(const std::filesystem::path& file, const std::string& filename);

}  // namespace vx::api
