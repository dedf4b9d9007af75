// Client-side filtering: [status] = 'Active' AND [age] >= 18 AND [name]
// CONTAINS 'an', tested with a prepared test on one thread over 1,000,000
// records of 12 fields (about half pass each condition), beside a python3
// child testing the same comparisons joined by `and` over the same records
// as dicts.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/data_model/field_types.hpp"
#include "backend/data_model/record.hpp"
#include "backend/filter/prepared_test.hpp"
#include "backend/filter/query.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "bench_check.hpp"

namespace {

// Taken from VX_REPEATS when it is set, otherwise 3. The value goes into both the loop in main and
// the Python script, so each side keeps the best of the same number of passes.
const int kRepeats = std::getenv("VX_REPEATS") ? std::atoi(std::getenv("VX_REPEATS")) : 3;
// The script in python_figures and its closing id sum spell out this condition by hand, so a
// change here has to be made in both places there, or the two sides count different records.
constexpr const char* kQuery = "[status] = 'Active' AND [age] >= 18 AND [name] CONTAINS 'an'";

// One generator for both sides, so they test the same records.
constexpr const char* kMakeRecords =
    "NAMES = ['Janet', 'Bob', 'Dana', 'Emil', 'Frank', 'Ola']\n"
    "def make(r):\n"
    "    d = {'id': r, 'status': 'Active' if (r * 7) % 10 < 5 else 'Closed', 'age': (r * 13) % 36,\n"
    "         'name': NAMES[(r * 5) % 6]}\n"
    "    for i in range(8): d['f%d' % i] = 'v%d' % ((r + i) % 100) if i % 2 else r * i\n"
    "    return d\n";

// steady_clock never goes backwards, so a clock adjustment during a pass cannot distort the
// figure.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best seconds for one pass ("seconds"), the number passing ("passing") and
// the sum of their ids ("ids", counted after the timing), from python3.
vx::bench::Reference python_figures(long records) {
  // The record count and the repeats are spliced in as literals. The child sets n back to 0 on
  // each pass, so the printed count is that of one pass and not a running total.
  const std::string script = std::string(kMakeRecords) +
                             "import time\n"
                             "records = [make(i) for i in range(" + std::to_string(records) + ")]\n"
                             "best = None\n"
                             "for _ in range(" + std::to_string(kRepeats) + "):\n"
                             "    start = time.perf_counter()\n"
                             "    n = 0\n"
                             "    for r in records:\n"
                             "        if r['status'] == 'Active' and r['age'] >= 18 and 'an' in r['name']: n += 1\n"
                             "    took = time.perf_counter() - start\n"
                             "    best = took if best is None else min(best, took)\n"
                             "ids = sum(r['id'] for r in records\n"
                             "          if r['status'] == 'Active' and r['age'] >= 18 and 'an' in r['name'])\n"
                             "print('seconds', best)\nprint('passing', n)\nprint('ids', ids)\n";
  // The script is full of quotes and newlines. Passed through the environment and expanded inside
  // double quotes, it reaches python3 as one argument without the shell parsing its contents.
  setenv("VX_BENCH_SCRIPT", script.c_str(), 1);
  return vx::bench::run_reference("/usr/bin/python3 -I -c \"$VX_BENCH_SCRIPT\"");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vx;
  const long records = vx::bench::size_arg(argc, argv, 1, 1'000'000L, 2'000L);
  formula::install_formula_expressions();

  auto table = std::make_shared<Table>("people");
  // Must hold the same names in the same order as NAMES in kMakeRecords, because both sides pick
  // by the index (r * 5) % 6. Janet, Dana and Frank contain 'an', which gives the half that
  // passes.
  const char* names[] = {"Janet", "Bob", "Dana", "Emil", "Frank", "Ola"};
  std::vector<std::pair<std::string, FieldKindId>> fields = {{"id", FieldKindId::Integer},
                                                             {"status", FieldKindId::String},
                                                             {"age", FieldKindId::Integer},
                                                             {"name", FieldKindId::String}};
  // Eight filler fields, f0 to f7, bring the record to twelve. Odd ones are strings and even ones
  // integers, the same parity rule that fills the values further down.
  for (int i = 0; i < 8; ++i) {
    fields.emplace_back("f" + std::to_string(i), i % 2 ? FieldKindId::String : FieldKindId::Integer);
  }
  for (const auto& [name, kind] : fields) {
    auto f = FieldTypes::kind(kind).make();
    f->name = name;
    table->fields.add(std::move(f));
  }
  // Taken once all fields have been added, then shared by every record made below.
  const auto layout = table->record_layout();
  std::vector<RecordPtr> data;
  data.reserve(static_cast<std::size_t>(records));
  // Values are pushed in the order in which the fields were added. Record 2 passes: 14 % 10 = 4
  // gives Active, 26 % 36 = 26 is at least 18, and names[10 % 6] is Frank. Record 1 fails at once,
  // since 7 % 10 = 7 gives Closed.
  for (long r = 0; r < records; ++r) {
    std::vector<Value> values;
    values.reserve(12);
    values.emplace_back(r);
    values.emplace_back((r * 7) % 10 < 5 ? "Active" : "Closed");
    values.emplace_back((r * 13) % 36);
    values.emplace_back(names[(r * 5) % 6]);
    // Record 2 gets f0 = 0, f1 = "v3" and f2 = 4, just as make(2) does in Python.
    for (long i = 0; i < 8; ++i) {
      if (i % 2) {
        values.emplace_back("v" + std::to_string((r + i) % 100));
      } else {
        values.emplace_back(r * i);
      }
    }
    data.push_back(Record::make(table, layout, std::move(values)));
  }

  const auto query = filter::StandardQuery::load_from_vxn_query_string(std::nullopt, "people", kQuery, {}, false);
  double best = 0;
  long passing = 0;
  long long ids = 0;
  for (int rep = 0; rep < kRepeats; ++rep) {
    // Built anew for each pass but before the clock starts, so preparing the test is not part of
    // the figure.
    filter::PreparedTest test(query, {});
    auto start = std::chrono::steady_clock::now();
    auto selected = test.select(data);
    double took = seconds_since(start);
    passing = static_cast<long>(selected.size());
    // Reset on each pass, and summed between the two timed stretches so that the field lookups
    // cost nothing in the result.
    ids = 0;
    for (const auto& r : selected) ids += r->data().find("id")->as_int();
    // Letting the selection go is part of the pass, as when it was timed alone.
    start = std::chrono::steady_clock::now();
    selected = {};
    took += seconds_since(start);
    // The first pass seeds best; its initial 0 would otherwise win every comparison.
    best = rep == 0 ? took : std::min(best, took);
  }
  const double ours = static_cast<double>(records) / best;
  std::printf("%ld records, %ld pass\n", records, passing);
  // VX_BENCH_NO_REFERENCE=1 skips python3 (for profiling our side).
  if (std::getenv("VX_BENCH_NO_REFERENCE") != nullptr) {
    // Seconds per pass become nanoseconds per record: 0.05 s over 1,000,000 records is 50 ns each,
    // or 20,000,000 records/s.
    std::printf("ours %.0f records/s (%.1f ns/record)\n", ours, best / static_cast<double>(records) * 1e9);
    std::printf("RESULT filter %.0f records/s\n", ours);
    return 0;
  }
  // Started only after our own passes are over, so the child does not compete with them for the
  // machine.
  const vx::bench::Reference python = python_figures(records);
  const double python_best = python.positive("seconds");
  vx::bench::agree("records passing", std::to_string(passing), python["passing"]);
  // The id sum can tell apart two selections that have the same size but hold different records.
  vx::bench::agree("sum of their ids", std::to_string(ids), python["ids"]);
  const double theirs = static_cast<double>(records) / python_best;
  std::printf("ours %.0f records/s (%.1f ns/record), python3 %.0f records/s (%.1f ns/record)\n", ours,
              best / static_cast<double>(records) * 1e9, theirs, python_best / static_cast<double>(records) * 1e9);
  // The ratio divides Python's time by ours, so a value above 1 means this side is faster: 0.10 s
  // against 0.05 s prints 2.00.
  std::printf("RESULT filter %.0f records/s vs python3 %.0f records/s ratio %.2f\n", ours, theirs, python_best / best);
  return 0;
}
