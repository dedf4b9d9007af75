// Cost of evaluating typical formulas over many records, against python3
// evaluating the same expressions, compiled once, over the same values in a
// child process.
//
//   build/release/bin/bench_formula [records]
//
// Both sides build their records with the same Python code, so the values
// are the same. Our figure is Expression::evaluate per record, with the GIL
// taken once for the whole run of a formula, as a chunk of records runs.
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <pybind11/eval.h>

#include "backend/core/pytext.hpp"
#include "backend/formula/expression.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"
#include "bench_check.hpp"

namespace {

namespace py = pybind11;
using vx::formula::Expression;
using vx::formula::PlainRecord;

constexpr const char* kMakeRecords = R"PY(
from decimal import Decimal
def make(i):
    return {'Price': Decimal(i % 1000) / 10 + Decimal('0.99'), 'Quantity': i % 7, 'Shipping': Decimal('4.50'),
            'First': 'Ann%d' % (i % 100), 'Last': 'Lee', 'Age': i % 90, 'Code': 'ABC'[i % 3]}
)PY";

// Each side's figure is the best of this many runs over all records, so that
// other work on the machine disturbs both sides alike.
constexpr int kRepeats = 5;

struct Formula {
  const char* name;
  const char* ours;
  const char* python;
};

// Method calls come with the function library; the string formula joins
// texts instead of calling a method.
constexpr std::array<Formula, 5> kFormulas = {{
    {"decimal arithmetic", "[Price] * [Quantity] + [Shipping]", "Price * Quantity + Shipping"},
    {"text concatenation", "[First] + ' ' + [Last]", "First + ' ' + Last"},
    {"conditional", "'adult' if [Age] >= 18 else 'minor'", "'adult' if Age >= 18 else 'minor'"},
    {"comparison", "[Quantity] >= 3", "Quantity >= 3"},
    {"literal index", "{'A': 1, 'B': 2, 'C': 3}[[Code]]", "{'A': 1, 'B': 2, 'C': 3}[Code]"},
}};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Per formula, a line "formula<i> <microseconds per evaluation> <tally of
// the results' repr>" from python3 (the tally made after the timing).
vx::bench::Reference python_figures(long records) {
  std::string script = std::string(vx::bench::kPythonTally) + kMakeRecords +
                       "import sys, time\n"
                       "records = [make(i) for i in range(" + std::to_string(records) + ")]\n"
                       "for i, text in enumerate(sys.argv[1:]):\n"
                       "    code = compile(text, '<formula>', 'eval')\n"
                       "    for r in records[:1000]: eval(code, {}, r)\n"
                       "    best = None\n"
                       "    for _ in range(" + std::to_string(kRepeats) + "):\n"
                       "        start = time.perf_counter()\n"
                       "        for r in records: eval(code, {}, r)\n"
                       "        took = time.perf_counter() - start\n"
                       "        best = took if best is None else min(best, took)\n"
                       "    tally = Tally()\n"
                       "    for r in records: tally.add(repr(eval(code, {}, r)))\n"
                       "    print('formula%d' % i, best / len(records) * 1e6, tally)\n";
  std::string command = "/usr/bin/python3 -I -c \"$VX_BENCH_SCRIPT\"";
  for (const auto& f : kFormulas) command += std::string(" \"") + f.python + "\"";
  setenv("VX_BENCH_SCRIPT", script.c_str(), 1);
  return vx::bench::run_reference(command);
}

}  // namespace

int main(int argc, char** argv) {
  const long records = vx::bench::size_arg(argc, argv, 1, 100'000L, 1'000L);

  std::vector<PlainRecord> data;
  {
    vx::python::Gil gil;
    py::dict ns;
    py::exec(kMakeRecords, ns);
    py::object make = ns["make"];
    data.reserve(static_cast<std::size_t>(records));
    for (long i = 0; i < records; ++i) data.emplace_back(vx::python::from_py(make(i)).as_map());
  }

  std::vector<double> ours;
  std::vector<std::string> tallies;  // of each formula's results, as Python writes them
  long checked = 0;
  for (const auto& f : kFormulas) {
    Expression e(f.ours);
    vx::python::Gil gil;
    for (long i = 0; i < std::min(records, 1000L); ++i) checked += e.evaluate(&data[static_cast<std::size_t>(i)]).truthy();
    double best = 0;
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
      const auto start = std::chrono::steady_clock::now();
      for (const auto& r : data) checked += e.evaluate(&r).truthy();
      const double took = seconds_since(start);
      best = repeat == 0 ? took : std::min(best, took);
    }
    ours.push_back(best / static_cast<double>(records) * 1e6);
    vx::bench::Tally tally;
    for (const auto& r : data) tally.add(vx::py_repr(e.evaluate(&r)));
    tallies.push_back(tally.str());
  }
  // What the first formula pays at the boundary alone: its three fields
  // converted to Python and a Decimal result converted back.
  double boundary = 0;
  {
    vx::python::Gil gil;
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
      const auto start = std::chrono::steady_clock::now();
      for (const auto& r : data) {
        py::object price = vx::python::to_py(*r.field_value("Price"));
        py::object quantity = vx::python::to_py(*r.field_value("Quantity"));
        py::object shipping = vx::python::to_py(*r.field_value("Shipping"));
        checked += vx::python::from_py(price).truthy() + quantity.is_none() + shipping.is_none();
      }
      const double took = seconds_since(start);
      boundary = repeat == 0 ? took : std::min(boundary, took);
    }
  }
  const vx::bench::Reference python = python_figures(records);
  std::vector<double> theirs;
  for (std::size_t i = 0; i < kFormulas.size(); ++i) {
    const std::string key = "formula" + std::to_string(i);
    const std::string& line = python[key];
    const auto space = line.find(' ');
    char* end = nullptr;
    theirs.push_back(std::strtod(line.c_str(), &end));
    vx::bench::require(space != std::string::npos && theirs.back() > 0, "the reference's " + key + ": " + line);
    vx::bench::agree(std::string(kFormulas[i].name) + " results (count, digest)", tallies[i], line.substr(space + 1));
  }

  double our_total = 0;
  double their_total = 0;
  std::printf("records: %ld (checksum %ld)\n", records, checked);
  for (std::size_t i = 0; i < kFormulas.size(); ++i) {
    const double t = theirs[i];
    our_total += ours[i];
    their_total += t;
    std::printf("%-20s %-40s ours %7.3f us/eval  python3 %7.3f us/eval  (%.2fx python3's time)\n", kFormulas[i].name,
                kFormulas[i].ours, ours[i], t, ours[i] / t);
  }
  std::printf("of which value conversion for the first formula: %.3f us/eval\n",
              boundary / static_cast<double>(records) * 1e6);
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory: %ld KiB\n", usage.ru_maxrss);
  const double ours_avg = our_total / static_cast<double>(kFormulas.size());
  const double theirs_avg = their_total / static_cast<double>(kFormulas.size());
  std::printf("RESULT formula %.3f us/eval vs python3_compiled_eval %.3f us/eval ratio %.3f\n", ours_avg, theirs_avg,
              theirs_avg / ours_avg);
  return 0;
}
