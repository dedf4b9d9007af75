// A formula that calls a user function file, evaluated over 100,000
// records (the GIL held for the whole chunk, as a mapping step runs it),
// against python3 calling the same function directly on each record's value.
//
//   build/release/bin/bench_formula_functions [records]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/core/pytext.hpp"
#include "backend/formula/calls.hpp"
#include "backend/formula/expression.hpp"
#include "backend/formula/formula_record.hpp"
#include "backend/formula/function_files_library.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/py_ref.hpp"
#include "bench_check.hpp"

namespace {

// Both sides load this text from the same file. The calls pass only the amount, so the default
// rate applies: 1.5 gives 1.8.
constexpr const char* kFunction =
    "def add_vat(amount, rate=0.2):\n"
    "    \"\"\"Adds value-added tax to a net amount.\"\"\"\n"
    "    return round(amount * (1 + rate), 2)\n";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Microseconds per call of the function by python3 itself, over the same
// values in dicts shaped like records ("us"), and a tally of the results'
// repr made after the timing ("results").
vx::bench::Reference python_reference(const std::filesystem::path& file, long records) {
  // The tally class goes first because the script's last lines use it. A tenth of the records is
  // run as a warm-up, then the best of three passes counts, the same scheme as in main.
  const std::string script = std::string(vx::bench::kPythonTally) +
      "import sys, time\n"
      "ns = {}\n"
      "exec(open(sys.argv[1]).read(), ns)\n"
      "f = ns['add_vat']\n"
      "records = [{'Amount': i * 0.5} for i in range(int(sys.argv[2]))]\n"
      "for r in records[:len(records) // 10]: f(r['Amount'])\n"
      "best = None\n"
      "for _ in range(3):\n"
      "    t = time.perf_counter()\n"
      "    for r in records: f(r['Amount'])\n"
      "    t = time.perf_counter() - t\n"
      "    best = t if best is None or t < best else best\n"
      "print('us', best * 1e6 / len(records))\n"
      "tally = Tally()\n"
      "for r in records: tally.add(repr(f(r['Amount'])))\n"
      "print('results', tally)\n";
  const std::filesystem::path script_file = file.parent_path() / "reference.py";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before python3 opens it.
  std::ofstream(script_file) << script;
  const std::string command =
      "/usr/bin/python3 -I " + script_file.string() + " " + file.string() + " " + std::to_string(records);
  // The script reads the function file as argv[1] and the record count as argv[2], so the order in
  // the command matters.
  return vx::bench::run_reference(command);
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const long count = vx::bench::size_arg(argc, argv, 1, 100'000L, 1'000L);
  // The process id keeps runs going on at the same time out of each other's folders.
  const fs::path root = fs::temp_directory_path() / ("vx-bench-functions-" + std::to_string(::getpid()));
  vx::bench::remove_at_exit(root);
  // This folder stays empty; add_vat exists only in the custom one.
  fs::create_directories(root / "otb");
  fs::create_directories(root / "custom");
  std::ofstream(root / "custom" / "add_vat.py") << kFunction;

  // The folders are set before the functions are installed, and both steps come before the formula
  // that names add_vat is built.
  vx::formula::configure_function_folders(root / "otb", root / "custom");
  vx::formula::install_formula_functions();

  std::vector<vx::formula::PlainRecord> records;
  records.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) {
    // Multiples of 0.5 are exact in a double, so the child's i * 0.5 yields identical inputs;
    // record 3 holds 1.5 on both sides.
    vx::ValueMap data;
    data.set("Amount", vx::Value(static_cast<double>(i) * 0.5));
    records.emplace_back(std::move(data), std::vector<std::string>{"Amount"});
  }
  // Built once, outside every timed loop, so the figures cover evaluation and not the building of
  // the expression.
  const vx::formula::Expression formula("add_vat([Amount])");
  const vx::ValueMap variables;

  double best = 0;
  double checksum = 0;
  {
    // Held across the warm-up and all rounds, so taking it is not charged to each record, and
    // every result v is also let go while it is still held.
    vx::python::Gil gil;
    // Warm-up over the first tenth, 10,000 evaluations at the default size, matching the one in
    // the reference script.
    for (long i = 0; i < count / 10; ++i) (void)formula.evaluate_python(&records[static_cast<std::size_t>(i)], &variables);
    for (int round = 0; round < 3; ++round) {
      const auto start = std::chrono::steady_clock::now();
      for (const auto& record : records) {
        vx::python::PyRef v = formula.evaluate_python(&record, &variables);
        // Counts results that are not null, which also gives each evaluation a visible use.
        checksum += v ? 1 : 0;
      }
      const double us = seconds_since(start) * 1e6 / static_cast<double>(count);
      // Round 0 always sets best, since the initial 0 is not a measurement.
      best = round == 0 || us < best ? us : best;
    }
  }
  // The same values converted at the boundary, as callers that want vx::Value do.
  double with_conversion = 0;
  {
    // Timed in a single pass, unlike the best of three above, so this figure is more exposed to
    // other work on the machine.
    vx::python::Gil gil;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& record : records) checksum += formula.evaluate(&record, &variables).is_none() ? 0 : 1;
    with_conversion = seconds_since(start) * 1e6 / static_cast<double>(count);
  }
  vx::bench::Tally results;
  {
    vx::python::Gil gil;
    // A separate untimed pass. The results are written as Python's repr would write them, because
    // the child tallies repr of its own results.
    for (const auto& record : records) results.add(vx::py_repr(formula.evaluate(&record, &variables)));
  }
  const vx::bench::Reference python = python_reference(root / "custom" / "add_vat.py", count);
  std::error_code ec;
  // Has to wait until the child has finished, as it reads its script and the function from here.
  // The error_code form reports a failure without throwing, and the result is ignored.
  fs::remove_all(root, ec);
  vx::bench::agree("results (count, digest)", results.str(), python["results"]);
  const double reference = python.positive("us");

  std::printf("records: %ld (checksum %.0f)\n", count, checksum);
  std::printf("formula add_vat([Amount]), Python result:  %8.2f us/evaluation\n", best);
  std::printf("formula add_vat([Amount]), vx::Value result: %6.2f us/evaluation\n", with_conversion);
  std::printf("python3 calling add_vat(r['Amount']):     %8.2f us/call\n", reference);
  // Direct-call time divided by formula time: 0.5 us against 1.0 us prints 0.500, so a value below
  // 1 shows what the formula adds to the bare call.
  std::printf("RESULT formula_functions %.2f us/evaluation vs python3_direct_call %.2f us/call ratio %.3f\n", best,
              reference, reference / best);
  return 0;
}
