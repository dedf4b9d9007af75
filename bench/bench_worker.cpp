// Time from submitting a run to its worker process's RUNNING and COMPLETED
// states (as "execution.json" shows them) for a one-step procedure (a Run
// Script step doing nothing), alone and eight at once, with real worker
// processes of the built program. Goal: under 300 ms to RUNNING.
//
//   build/relwithdebinfo/bin/bench_worker [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/core/json.hpp"
#include "backend/execution_engine/native_engine.hpp"
#include "bench_check.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/project.hpp"
#include "settings/settings.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vx::projects::ExecutionStatus;

std::string status_of(const fs::path& run) {
  std::ifstream in(run / "execution.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  // A cheap look: the status key is written near the top.
  const auto at = s.find("\"status\": \"");
  if (at == std::string::npos) return {};
  const auto begin = at + 11;
  return s.substr(begin, s.find('"', begin) - begin);
}

struct Timing {
  double to_running_ms = -1;
  double to_completed_ms = -1;
};

// Follows the runs until each has completed, noting when each was first
// seen RUNNING (or already past it) and COMPLETED.
std::vector<Timing> follow(const std::vector<fs::path>& runs, Clock::time_point submitted) {
  std::vector<Timing> timings(runs.size());
  std::size_t done = 0;
  const auto deadline = submitted + std::chrono::seconds(120);
  while (done < runs.size() && Clock::now() < deadline) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (timings[i].to_completed_ms >= 0) continue;
      const std::string s = status_of(runs[i]);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - submitted).count();
      if (s != "PENDING" && !s.empty() && timings[i].to_running_ms < 0) timings[i].to_running_ms = ms;
      if (s == "COMPLETED") {
        timings[i].to_completed_ms = ms;
        ++done;
      } else if (s == "FAILED" || s == "CANCELLED") {
        std::fprintf(stderr, "run %s ended %s\n", runs[i].c_str(), s.c_str());
        std::exit(1);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  if (done < runs.size()) {
    std::fprintf(stderr, "runs did not complete within 120 s\n");
    std::exit(1);
  }
  return timings;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::max(1, vx::bench::size_arg(argc, argv, 1, 5, 1));
  // A throw-away data root, inherited by the workers.
  std::string root_pattern = (fs::temp_directory_path() / "vx-bench-worker-XXXXXX").string();
  if (::mkdtemp(root_pattern.data()) == nullptr) return 1;
  const fs::path root = root_pattern;
  vx::bench::remove_at_exit(root);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("VX_CONTAINER_MARKER", (root / "no-container-marker").c_str(), 1);
  ::setenv("VX_ENCRYPTION_KEY", "5f3c1a0e9d8b7a6948372615f4e3d2c1", 1);
  ::unsetenv("LOCALAPPDATA");
  vx::execution_engine::set_worker_executable(fs::path(VX_BIN_DIR) / "VexilonNative");

  const fs::path folder = vx::settings().PROJECTS / "Bench";
  fs::create_directories(folder);
  const std::string procedures =
      R"([{"id": "main", "name": "Main", "steps": [{"type_name": "Run Script", "id": "s1", "identifier": "s1",)"
      R"( "script": "pass", "timeout_seconds": 60, "output_variables": []}]}])";
  auto project = vx::projects::Project::from_json(
      R"({"path": )" + vx::json::dump(vx::Value(folder.string())) + R"(, "procedures": )" + procedures + "}", {});
  vx::json::write_file_atomic(folder / "project.json", project->to_json());
  int counter = 0;
  auto prepare = [&] {
    auto e = vx::projects::Execution::create({.project = project,
                                              .procedure_id = "main",
                                              .execution_name = "Run " + std::to_string(++counter),
                                              .status = ExecutionStatus::PENDING});
    fs::create_directories(*e->execution_path());
    e->save_json();
    e->save_project_json();
    return fs::path(*e->execution_path());
  };
  auto submit = [&](const fs::path& run) {
    vx::execution_engine::submit_native_execution(run.string(), "main", project->id, folder.string());
  };

  // One warm-up run (page cache, python3's first start).
  {
    const fs::path run = prepare();
    const auto t = Clock::now();
    submit(run);
    (void)follow({run}, t);
  }

  std::vector<double> alone_running, alone_completed, eight_running, eight_completed;
  for (int r = 0; r < rounds; ++r) {
    const fs::path run = prepare();
    const auto t = Clock::now();
    submit(run);
    const auto timing = follow({run}, t);
    alone_running.push_back(timing[0].to_running_ms);
    alone_completed.push_back(timing[0].to_completed_ms);

    std::vector<fs::path> runs;
    for (int i = 0; i < 8; ++i) runs.push_back(prepare());
    const auto t8 = Clock::now();
    for (const auto& each : runs) submit(each);
    double worst_running = 0, worst_completed = 0;
    for (const auto& each : follow(runs, t8)) {
      worst_running = std::max(worst_running, each.to_running_ms);
      worst_completed = std::max(worst_completed, each.to_completed_ms);
    }
    eight_running.push_back(worst_running);
    eight_completed.push_back(worst_completed);
    (void)vx::execution_engine::has_active_native_runs();
  }
  vx::execution_engine::shutdown_native_engine();

  std::printf("one-step procedure (Run Script 'pass'), median of %d rounds:\n", rounds);
  std::printf("  alone:        submit -> RUNNING %.1f ms, -> COMPLETED %.1f ms\n", median(alone_running),
              median(alone_completed));
  std::printf("  eight at once (slowest of the eight): -> RUNNING %.1f ms, -> COMPLETED %.1f ms\n",
              median(eight_running), median(eight_completed));
  std::error_code ec;
  fs::remove_all(root, ec);
  std::printf("RESULT worker %.1f ms\n", median(alone_running));
  return 0;
}
