// Running a procedure as the program runs it: a run folder prepared as the
// executions API prepares it, handed to a fresh worker process of the
// benchmark itself (its main answers the worker switch with the engine's
// worker routine), and the run's outcome read back from its folder.
//
//   if (auto rc = bench::worker_role(argc, argv)) return *rc;   // first in main
//   const fs::path run = bench::prepare_run(project, "Run 1");
//   const bench::Ran ran = bench::run_process({self, bench::worker_arg(run)}, log);
//   const std::string summary = bench::check_run(run);
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/shell/worker.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/execution_engine/native_engine.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/project.hpp"

extern char** environ;

namespace vx::bench {

// The worker role: the engine's own routine on a prepared run folder; none
// when this process is the benchmark itself.
inline std::optional<int> worker_role(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]).starts_with(execution_engine::WORKER_SWITCH)) {
    return shell::run_native_worker(std::string(std::string_view(argv[1]).substr(execution_engine::WORKER_SWITCH.size())));
  }
  return std::nullopt;
}

inline std::string worker_arg(const std::filesystem::path& run) {
  return std::string(execution_engine::WORKER_SWITCH) + run.string();
}

struct Ran {
  double seconds = 0;
  double peak_mib = 0;
};

// Runs `argv` as a fresh process, its output into `log`; exits the
// benchmark when it fails.
inline Ran run_process(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "could not start %s: %s\n", args[0], std::strerror(rc));
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) {
    std::fprintf(stderr, "wait4 failed for %s\n", args[0]);
    std::exit(1);
  }
  Ran ran;
  ran.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ran.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d); its output, %s:\n", argv[0].c_str(), status, log.c_str());
    std::ifstream in(log);
    std::string line;
    int shown = 0;
    while (std::getline(in, line) && shown++ < 40) std::fprintf(stderr, "  %s\n", line.c_str());
    std::exit(1);
  }
  return ran;
}

// Simple mappings that copy each of `columns` from the source field of the
// same name.
template <typename Columns>
inline Value source_field_mappings(const Columns& columns) {
  Value fields = Value::map();
  for (const auto& column : columns) {
    Value m = Value::map();
    m.as_map().set(Value("type_name"), Value("Simple"));
    m.as_map().set(Value("target_field"), Value(column));
    m.as_map().set(Value("source_field"), Value(column));
    m.as_map().set(Value("simple_mapping_type"), Value("Source Field"));
    fields.as_map().set(Value(column), m);
  }
  return fields;
}

// A project whose one procedure "main" holds `step` alone, saved in
// `folder` where the worker reads it; `execution_settings`, when given,
// are the procedure's run settings.
inline projects::ProjectPtr save_one_step_project(const std::filesystem::path& folder, Value step,
                                                  const Value& execution_settings = Value()) {
  Value procedure = Value::map();
  procedure.as_map().set(Value("id"), Value("main"));
  procedure.as_map().set(Value("name"), Value("Main"));
  if (!execution_settings.is_none()) procedure.as_map().set(Value("execution_settings"), execution_settings);
  procedure.as_map().set(Value("steps"), Value::list({std::move(step)}));
  std::filesystem::create_directories(folder);
  Value project = Value::map();
  project.as_map().set(Value("path"), Value(folder.string()));
  project.as_map().set(Value("procedures"), Value::list({procedure}));
  auto made = projects::Project::from_json(json::dump(project), {});
  json::write_file_atomic(folder / "project.json", made->to_json());
  return made;
}

// A run folder of `project`'s procedure "main" as the executions API
// prepares it for a worker.
inline std::filesystem::path prepare_run(const projects::ProjectPtr& project, const std::string& name) {
  auto e = projects::Execution::create({.project = project,
                                        .procedure_id = "main",
                                        .execution_name = name,
                                        .status = projects::ExecutionStatus::PENDING});
  std::filesystem::create_directories(*e->execution_path());
  e->save_json();
  e->save_project_json();
  return *e->execution_path();
}

// The run's final status and its first step's summary; exits unless COMPLETED.
inline std::string check_run(const std::filesystem::path& run) {
  const Value saved = json::parse_file(run / "execution.json");
  const Value* status = saved.as_map().find("status");
  std::string summary;
  if (const Value* steps = saved.as_map().find("step_executions"); steps && steps->is_list() && !steps->as_list().items.empty()) {
    const Value& step = steps->as_list().items.front();
    for (const char* key : {"progress_message", "error_message"}) {
      if (const Value* v = step.as_map().find(key); v && v->is_string() && !v->as_string().empty()) {
        summary += (summary.empty() ? "" : " | ") + v->as_string();
      }
    }
  }
  if (!status || !status->is_string() || status->as_string() != "COMPLETED") {
    const Value* message = saved.as_map().find("error_message");
    std::fprintf(stderr, "run %s ended %s: %s %s\n", run.c_str(), status ? py_str(*status).c_str() : "?",
                 message ? py_str(*message).c_str() : "", summary.c_str());
    std::exit(1);
  }
  for (char& ch : summary) {
    if (ch == '\n') ch = ' ';
  }
  return summary;
}

// The first error lines of a run's log and report, to show why a run went wrong.
inline void show_errors(const std::filesystem::path& run) {
  for (const auto& entry : std::filesystem::directory_iterator(run)) {
    if (entry.path().extension() != ".log" && entry.path().extension() != ".csv") continue;
    std::ifstream in(entry.path());
    std::string line;
    int shown = 0;
    while (std::getline(in, line) && shown < 5) {
      if (line.find("ERROR") == std::string::npos) continue;
      std::fprintf(stderr, "  %s\n", line.substr(0, 400).c_str());
      ++shown;
    }
  }
}

}  // namespace vx::bench
