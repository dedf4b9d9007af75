// Cost of calling a trivial Python function from C++ with its arguments and
// result converted (vx::Value -> Python -> vx::Value), against the same call
// made from Python itself (timeit inside the embedded interpreter).
//
//   build/release/bin/bench_python_call [calls]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "backend/core/value.hpp"
#include "backend/python/call.hpp"
#include "backend/python/conversion.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/lookup.hpp"
#include "backend/python/restricted_exec.hpp"
#include "bench_check.hpp"

namespace {

using vx::Value;
using namespace vx::python;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class Body>
double calls_per_second(long calls, Body&& body) {
  for (long i = 0; i < calls / 10; ++i) body();  // warm up
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < calls; ++i) body();
  return static_cast<double>(calls) / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = vx::bench::size_arg(argc, argv, 1, 1'000'000L, 1'000L);
  RestrictedScope scope;
  scope.builtins = {{"len", builtin("len")}};
  const PyRef ns = exec_restricted(
      "def f(number, text, ratio):\n"
      "    return text\n",
      "bench.py", scope);
  const PyRef f = get_item(ns, "f");
  const std::vector<Value> args{Value(42), Value("some text"), Value(1.5)};

  // Each call on its own: takes the GIL, converts three arguments, calls,
  // converts the result back, gives the GIL up.
  long checked = 0;
  const double ours = calls_per_second(calls, [&] { checked += call(f, args).as_string().size(); });

  // The same calls inside one GIL block, as a chunk of records would run.
  double in_block = 0;
  {
    Gil gil;
    in_block = calls_per_second(calls, [&] { checked += call(f, args).as_string().size(); });
  }

  // From a thread that did not start Python: each outermost GIL take makes
  // and drops that thread's Python thread state.
  double other_thread = 0;
  std::thread([&] { other_thread = calls_per_second(calls, [&] { checked += call(f, args).as_string().size(); }); })
      .join();

  // Python calling it: timeit, in the same interpreter.
  RestrictedScope timing;
  timing.builtins = {{"min", builtin("min")}};
  timing.globals = {{"f", f}};
  const PyRef timed = exec_restricted(
      "import timeit\n"
      "number = " + std::to_string(calls) + "\n"
      "timer = timeit.Timer(\"f(42, 'some text', 1.5)\", globals={'f': f})\n"
      "timer.timeit(number=number // 10)\n"
      "seconds = min(timer.repeat(repeat=3, number=number))\n"
      "result = f(42, 'some text', 1.5)\n",
      "timing.py", timing);
  const double python_seconds = from_python(get_item(timed, "seconds")).as_float();
  const double theirs = static_cast<double>(calls) / python_seconds;
  // Every call of ours returned the text; python3's call of the same
  // function returns what ours does.
  const long per_call = static_cast<long>(args[1].as_string().size());
  vx::bench::expect("checksum", checked, 3 * (calls + calls / 10) * per_call);
  vx::bench::agree("result", call(f, args).as_string(), from_python(get_item(timed, "result")).as_string());

  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("calls: %ld (checksum %ld)\n", calls, checked);
  std::printf("C++ call, GIL per call:      %12.0f calls/s  %8.1f ns/call\n", ours, 1e9 / ours);
  std::printf("C++ call, GIL held by caller: %11.0f calls/s  %8.1f ns/call\n", in_block, 1e9 / in_block);
  std::printf("C++ call, another thread:     %11.0f calls/s  %8.1f ns/call\n", other_thread, 1e9 / other_thread);
  std::printf("Python call (timeit):         %11.0f calls/s  %8.1f ns/call\n", theirs, 1e9 / theirs);
  std::printf("peak memory: %ld KiB\n", usage.ru_maxrss);
  std::printf("RESULT python_call %.0f calls/s vs python_timeit %.0f calls/s ratio %.3f\n", ours, theirs,
              ours / theirs);
  return 0;
}
