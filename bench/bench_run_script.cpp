// Cost of one user-script run through the script runner (control file,
// python3 child, captured output, result file), against python3's own
// subprocess.run of the same worker and control file, timed in the same
// program through the embedded interpreter.
//
//   build/release/bin/bench_run_script [runs]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <pybind11/eval.h>

#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "backend/projects/steps/script_runner.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/interpreter.hpp"
#include "backend/python/pybind.hpp"
#include "bench_check.hpp"

namespace {

namespace fs = std::filesystem;
namespace py = pybind11;
using vx::projects::steps::ScriptRunArgs;

const int kWarmUp = vx::bench::smoke_or(5, 1);
// The runs are split into this many rounds, the two sides taking turns, so
// that the load of a shared machine weighs on both alike.
const int kRounds = vx::bench::smoke_or(10, 2);

double ours_ms(const ScriptRunArgs& args, int runs) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    const auto r = vx::projects::steps::run_script_subprocess(args);
    if (!r.ok) vx::bench::fail("script failed: " + r.error_message.value_or(""));
    const vx::Value* next = r.outputs.as_map().find("next");
    vx::bench::require(next != nullptr && *next == vx::Value(42) && r.log.find("done") != std::string::npos,
                       "the runner's script gave outputs " + vx::json::dump(r.outputs) + " and log " + r.log);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / runs;
}

// Also checks that the last run's worker wrote the script's output.
double python_ms(const fs::path& artifact_dir, int runs) {
  vx::python::Gil gil;
  py::dict ns;
  ns["argv"] = py::make_tuple(vx::python::executable(), "-I", "-S", vx::projects::steps::worker_path().string(),
                              (artifact_dir / "control.json").string());
  ns["cwd"] = artifact_dir.string();
  ns["runs"] = runs;
  py::exec(R"PY(
import json, os, subprocess, time
result = os.path.join(cwd, 'result.json')
if os.path.exists(result): os.remove(result)
start = time.perf_counter()
for _ in range(runs):
    subprocess.run(argv, cwd=cwd, capture_output=True, timeout=60, check=True)
ms = (time.perf_counter() - start) / runs * 1000
with open(result, encoding='utf-8') as f:
    next_value = json.load(f).get('outputs', {}).get('next')
)PY",
           ns);
  vx::bench::require(!ns["next_value"].is_none() && ns["next_value"].cast<long>() == 42,
                     "python3's runs of the worker did not leave the script's output");
  return ns["ms"].cast<double>();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = std::max(kRounds, vx::bench::size_arg(argc, argv, 1, 200, 4));
  std::string pattern = (fs::temp_directory_path() / "vx-bench-run-script-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  vx::bench::remove_at_exit(dir);

  ScriptRunArgs args;
  args.script = "vx.set_output('next', vx.inputs['n'] + 1)\nvx.log('done')";
  args.inputs.as_map().set("n", 41);
  args.declared_outputs = {"next"};
  args.artifact_dir = dir;
  args.timeout_seconds = 60;
  args.step_id = "bench";
  args.step_identifier = "Bench";

  (void)ours_ms(args, kWarmUp);
  (void)python_ms(dir, kWarmUp);
  double ours = 0, theirs = 0;
  for (int round = 0; round < kRounds; ++round) {
    ours += ours_ms(args, runs / kRounds);
    theirs += python_ms(dir, runs / kRounds);
  }
  ours /= kRounds;
  theirs /= kRounds;
  fs::remove_all(dir);

  std::printf("%d runs of a trivial script: runner %.2f ms/run, python3 subprocess.run %.2f ms/run\n", runs, ours,
              theirs);
  std::printf("RESULT run_script %.2f ms vs python_subprocess %.2f ms ratio %.2f\n", ours, theirs, theirs / ours);
  return 0;
}
