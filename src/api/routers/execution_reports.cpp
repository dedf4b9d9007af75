#include "api/routers/execution_reports.hpp"
#include "api/http/route_doc.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/services/execution_paths.hpp"
#include "api/services/execution_reports.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/json_strict.hpp"
#include "backend/core/model.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/steps/migrate_records_report/report.hpp"

namespace vx::api {

namespace fs = std::filesystem;

namespace {

json::WriteOptions compact_json() {
  json::WriteOptions compact;
  compact.ensure_ascii = false;
  compact.item_separator = ",";
  compact.key_separator = ":";
  return compact;
}

// The report as JSON, its rows written one after another while the answer
// is sent, so the text of up to 100,000 rows is never held at once. The
// rows are already read: every failure to read them was answered before.
http::Response report_answer(projects::ExecutionPtr execution, std::shared_ptr<projects::MigrateRecordsReport> report) {
  auto rows = std::move(report->record_reports);
  report->record_reports.reset();
  // Written as every answer is (Response::json): for strict JSON readers.
  const std::string head = json::dump_for_strict_readers(model::to_value(*report), compact_json());
  report->record_reports = std::move(rows);
  // The counters are integers and come first: the first occurrence is the key.
  static constexpr std::string_view kRowsKey = "\"record_reports\":null";
  const std::size_t at = head.find(kRowsKey);
  if (at == std::string::npos || !report->record_reports) return http::Response::json_text(head);
  return http::Response::stream(
      "application/json",
      [execution = std::move(execution), report = std::move(report), head, at](http::StreamWriter& out) {
        const auto options = compact_json();
        std::string buffer = head.substr(0, at + kRowsKey.size() - 4) + "[";
        bool first = true;
        for (const auto& row : *report->record_reports) {
          if (!first) buffer += ',';
          first = false;
          buffer += json::dump_for_strict_readers(model::to_value(row), options);
          if (buffer.size() >= 64 * 1024) {
            if (!out.send(buffer)) return;
            buffer.clear();
          }
        }
        buffer += ']';
        buffer.append(head, at + kRowsKey.size());
        (void)out.send(buffer);
      });
}

// The length of `file` up to the end of its last whole row: a report
// written before its writer cut a torn write off again may end in a row a
// full disk or a kill cut short. A row ends with a line break outside
// quotes (the writer doubles every quote inside a field).
std::uintmax_t whole_rows_length(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw OSError("Could not open the report file '" + file.string() + "'");
  std::uintmax_t at = 0;
  std::uintmax_t whole = 0;
  bool quoted = false;
  char buffer[64 * 1024];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    const auto n = static_cast<std::size_t>(in.gcount());
    for (std::size_t i = 0; i < n; ++i) {
      if (buffer[i] == '"') quoted = !quoted;
      else if (buffer[i] == '\n' && !quoted) whole = at + i + 1;
    }
    at += n;
  }
  return whole;
}

// The report file as it is, or, when it ends in a cut-off row, its whole
// rows only: the cut-off row is no record and is not handed on. The stored
// file is left as it is.
http::Response report_file_answer(const fs::path& file, const std::string& name) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  const std::uintmax_t whole = ec ? 0 : whole_rows_length(file);
  if (ec || whole == size) return http::Response::file(file, "text/csv; charset=utf-8", name);
  logger.warning("The report file '" + file.string() + "' ends in a cut-off row (" + std::to_string(size - whole) +
                 " bytes after its last whole row); it is exported without it.");
  http::Response answer = http::Response::stream("text/csv; charset=utf-8", [file, whole](http::StreamWriter& out) {
    std::ifstream in(file, std::ios::binary);
    char buffer[64 * 1024];
    for (std::uintmax_t left = whole; left > 0 && in;) {
      in.read(buffer, static_cast<std::streamsize>(std::min<std::uintmax_t>(left, sizeof buffer)));
      const auto n = static_cast<std::size_t>(in.gcount());
      if (n == 0 || !out.send(std::string_view(buffer, n))) return;
      left -= n;
    }
  });
  answer.set_header("Content-Disposition", http::content_disposition(name));
  return answer;
}

// Every failure of a report route is one answer: 400 with `prefix` and the
// message (logged with the run and step), or `value_error_status` with the
// bare message for a value error when set.
http::GuardOptions report_route_options(std::string prefix, int value_error_status) {
  http::GuardOptions options = http::every_failure_as(400);
  options.value_error_status = value_error_status;
  options.detail = [prefix = std::move(prefix)](const std::string&, const std::string& message) {
    return prefix + message;
  };
  return options;
}

// The artifact a request names, as a real path: a run folder outside every
// project is refused before anything is read, then the name is resolved.
struct RequestedArtifact {
  std::string filename;
  fs::path file;
};
RequestedArtifact requested_artifact(const http::Request& req) {
  const std::string execution_path = req.query_required("execution_path");
  const std::string step_id = req.query_required("step_id");
  std::string filename = req.query_required("filename");
  std::string folder;
  try {
    folder = resolve_execution_path(execution_path);
  } catch (const ValueError& e) {
    throw http::HttpError(400, e.what());
  }
  fs::path file = resolve_artifact_path(folder, step_id, filename);
  return {std::move(filename), std::move(file)};
}

// The parameters requested_artifact reads.
std::vector<http::QueryParam> artifact_params() {
  return {{.name = "execution_path", .required = true, .description = "The run's folder, as the run's `execution_path` gives it."}, {.name = "step_id", .required = true, .description = "The id of a Migrate Records step of the run's procedure."},
          {.name = "filename", .required = true}};
}

}  // namespace

void add_execution_report_routes(http::Router& router) {
  router.get("/get_record_report", [](http::Request& req) {
    const std::string execution_path = req.query_required("execution_path");
    const std::string step_id = req.query_required("step_id");
    const auto options = report_route_options("Error getting migrate records report: ", 0);
    return http::guard("getting migrate records report for execution " + execution_path + ", step " + step_id, [&] {
      ExecutionService service(resolve_execution_path(execution_path));
      auto report = get_record_report(service, step_id);
      return report_answer(service.execution(), std::move(report));
    }, options);
  }, {.summary = "The per-record report of a Migrate Records step, with its rows.",
.description = "The report of one Migrate Records step of a run: the counts of records created, updated, skipped and in error, and a row for each record with its status, target id and messages.",
.query = {{.name = "execution_path", .required = true, .description = "The run's folder, as the run's `execution_path` gives it."}, {.name = "step_id", .required = true, .description = "The id of a Migrate Records step of the run's procedure."}},
.answer = http::model_of<projects::MigrateRecordsReport>,
.refusals = {400}});

  router.get("/read_artifact", [](http::Request& req) {
    const RequestedArtifact artifact = requested_artifact(req);
    return http::Response::json(model::to_value(preview_artifact(artifact.file, artifact.filename)));
  }, {.summary = "A plain-text preview of an artifact a step wrote.",
.query = artifact_params(),
.answer = http::model_of<schemas::ArtifactPreview>,
.refusals = {400, 500}});

  router.get("/download_artifact", [](http::Request& req) {
    const RequestedArtifact artifact = requested_artifact(req);
    return http::Response::file(artifact.file, "application/octet-stream",
                                fs::path(artifact.filename).filename().string());
  }, {.summary = "Download an artifact a step wrote.",
.query = artifact_params(),
.answer_type = "application/octet-stream",
.refusals = {400, 500}});

  router.get("/export_record_report", [](http::Request& req) {
    const std::string execution_path = req.query_required("execution_path");
    const std::string step_id = req.query_required("step_id");
    // A step, report or file not found (value errors) is a plain 404.
    const auto options = report_route_options("Error exporting migrate records report: ", 404);
    return http::guard("exporting migrate records report for execution " + execution_path + ", step " + step_id, [&] {
      ExecutionService service(resolve_execution_path(execution_path));
      const std::string path = get_record_report_path(service, step_id);
      // The file sent is the one checked: its real path, under its own name.
      return report_file_answer(real_path(path), fs::path(path).filename().string());
    }, options);
  }, {.summary = "Download the per-record report of a Migrate Records step as CSV.",
.description = "The same report as `GET /api/executions/get_record_report`, every row of it, as a CSV file.",
.query = {{.name = "execution_path", .required = true, .description = "The run's folder, as the run's `execution_path` gives it."}, {.name = "step_id", .required = true, .description = "The id of a Migrate Records step of the run's procedure."}},
.answer_type = "text/csv",
.refusals = {400}});
}

}  // namespace vx::api
