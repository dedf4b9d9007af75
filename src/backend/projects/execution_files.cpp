// The run folder of an execution record: its log, execution file, project
// snapshot and artifact folders, and the default name of a run.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <date/date.h>
#include <date/tz.h>

#include "backend/core/json.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/projects/execution.hpp"
#include "backend/util/execution_file.hpp"
#include "backend/util/utils.hpp"
#include "settings/settings.hpp"

namespace vx::projects {

namespace fs = std::filesystem;

ExecutionProjectPtr load_project_text(const std::string& text);  // execution.cpp

namespace {

// Whether `name` names exactly one entry inside its folder: not empty, not
// "." or "..", no separator. Step ids come from project files, which may be
// imported from anywhere.
bool is_plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

// --- paths and log ------------------------------------------------------------------

std::optional<std::string> Execution::log_path() const {
  if (parent_ != nullptr) return parent_->log_path();
  if (!execution_path_) return std::nullopt;
  return (fs::path(*execution_path_) / "execution.log").string();
}

namespace {
std::string top_file(const std::optional<std::string>& execution_path, const std::string& execution_name,
                     const char* file) {
  if (!execution_path) throw ValueError("Execution '" + execution_name + "' has no execution path.");
  return (fs::path(*execution_path) / file).string();
}
}  // namespace

std::string Execution::json_path() const {
  if (parent_ != nullptr) return parent_->json_path();
  return top_file(execution_path_, execution_name_, "execution.json");
}

std::string Execution::project_json_path() const {
  if (parent_ != nullptr) return parent_->project_json_path();
  return top_file(execution_path_, execution_name_, "project.json");
}

std::string Execution::prefix() const {
  if (parent_ == nullptr) return "";
  std::string p = parent_->prefix() + "__" + procedure_name_.value_or("");
  if (p.starts_with("__")) p.erase(0, 2);
  return p;
}

Logging& Execution::get_logger() {
  if (parent_ != nullptr) {
    Logging& shared = parent_->get_logger();
    auto l = lock();
    logger_ = parent_->logger_if_made();
    return shared;
  }
  auto l = lock();
  if (logger_) return *logger_;
  const std::string path = log_path().value_or("");
  if (!fs::path(path).is_absolute()) {
    throw ValueError("Cannot create logger for execution '" + execution_name_ +
                     "' - log path is not absolute: " + (log_path() ? path : std::string("None")));
  }
  // The level is taken now: a later change of the settings does not reach
  // a writer already made.
  logger_ = std::make_shared<Logging>(path, log_level(), std::nullopt, Logging::DEFAULT_MAX_LOG_CHARS, 10.0);
  return *logger_;
}

std::shared_ptr<Logging> Execution::logger_if_made() const {
  auto l = lock();
  return logger_;
}

StepExecutionPtr Execution::find_step_execution(std::string_view step_id, std::string_view type_name) const {
  for (const auto& record : step_executions_) {
    if (record->step_id() != step_id) continue;
    auto step = record->step();
    if (step && step->id == step_id && step->type_name == type_name) return record;
  }
  throw ValueError("No step execution found for step '" + std::string(step_id) + "'.");
}

// --- artifacts ----------------------------------------------------------------------

fs::path Execution::artifact_base(const char* missing_message) const {
  if (execution_path_ && !execution_path_->empty()) return *execution_path_;
  if (project_) return fs::path(project_->executions_folder_path()) / execution_name_;
  throw ValueError(missing_message);
}

std::string Execution::artifact_dir_for_step(std::string_view step_id) const {
  if (!is_plain_component(step_id)) {
    throw ValueError("A step id must be a plain folder name to hold artifacts: '" + std::string(step_id) + "'.");
  }
  const fs::path dir =
      artifact_base("Cannot resolve an artifact directory without an execution path.") / "artifacts" / step_id;
  fs::create_directories(dir);
  return dir.string();
}

std::string Execution::shared_artifact_dir() const {
  const fs::path dir =
      artifact_base("Cannot resolve a shared artifact directory without an execution path.") / "artifacts" / "_shared";
  fs::create_directories(dir);
  return dir.string();
}

// --- execution file and snapshot -------------------------------------------------------

void Execution::save_json(double lock_timeout_seconds) const {
  const std::string path = json_path();
  // The file lock first, then the snapshot: two saves can never write in
  // the opposite order of their snapshots. The record's lock is held only
  // while the snapshot is built, never while waiting for the file.
  execution_json_lock(path, [&] {
    write_execution_json(path, to_json(), end_time().has_value());
  }, lock_timeout_seconds);
}

ExecutionPtr Execution::load(const fs::path& json_path) {
  // Looked for first: taking the lock would make the folder of a missing run.
  std::error_code ec;
  if (!fs::is_regular_file(json_path, ec)) throw FileNotFound("Execution file not found: " + json_path.string());
  std::string text = execution_json_lock(json_path, [&] {
    std::ifstream in(json_path, std::ios::binary);
    if (!in) throw FileNotFound("Execution file not found: " + json_path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  });
  return from_json(text);
}

void Execution::save_project_json() const {
  if (!project_ || parent_ != nullptr) return;
  const fs::path path = project_json_path();
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) return;
  fs::create_directories(*execution_path_);
  json::write_file_atomic(path, project_->snapshot_json());
}

void Execution::claim_run_folder() {
  std::optional<std::string> wanted;
  std::string name;
  std::string base;
  {
    auto l = lock();
    if (parent_ != nullptr || !execution_path_ || execution_path_->empty()) return;
    wanted = execution_path_;
    name = execution_name_;
    base = folder_base_name_.empty() ? execution_name_ : folder_base_name_;
  }
  const fs::path folder = fs::path(*wanted).parent_path();
  fs::create_directories(folder);
  // A folder made here is ours alone: making it fails when anything of that
  // name exists, so two runs never share one.
  fs::path path = *wanted;
  for (int n = 2;; ++n) {
    std::error_code ec;
    if (fs::create_directory(path, ec)) break;
    if (ec && ec != std::errc::file_exists) throw fs::filesystem_error("Cannot create execution folder", path, ec);
    name = base + " (" + std::to_string(n) + ")";
    path = folder / name;
  }
  auto l = lock();
  execution_name_ = std::move(name);
  execution_path_ = path.string();
}

ExecutionProjectPtr Execution::load_project() {
  {
    auto l = lock();
    if (project_) return project_;
  }
  const fs::path path = project_json_path();
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileNotFound("Project file not found: " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  ExecutionProjectPtr project = load_project_text(text.str());
  auto l = lock();
  if (!project_) project_ = std::move(project);
  return project_;
}

// --- default name -------------------------------------------------------------------------

std::string execution_name_at(std::chrono::system_clock::time_point now, std::string_view zone_name) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(now);
  std::string text;
  try {
    if (zone_name.empty()) throw std::runtime_error("no zone");
    const date::time_zone* zone = date::locate_zone(zone_name);
    text = date::format("%Y-%m-%d %H-%M-%S", date::make_zoned(zone, secs));
  } catch (const std::exception&) {
    text = date::format("%Y-%m-%d %H-%M-%S", secs);
  }
  return "Execution " + text;
}

std::string execution_name_generator() {
  const auto zone = settings().preferences().DISPLAY_TIMEZONE.value_or("");
  return execution_name_at(std::chrono::system_clock::now(), zone);
}

}  // namespace vx::projects
