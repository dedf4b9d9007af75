// The in-memory table cache: 200 tables of 5,000 records of 12 fields stored
// whole, then a two-condition filter over one table. Prints the memory each
// stored record costs beside what python3 needs for the same records as
// dicts (measured in a child python3 the same way: resident memory before
// and after), and the filter's speed.
//
//   build/release/bin/bench_memory_cache [tables] [records per table]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "backend/adaptors/in_memory_cache.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/field_types.hpp"
#include "backend/filter/query.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "bench_check.hpp"
#include "support/temp_dir.hpp"

namespace {

// Returns the resident memory in KiB, or 0 when the status file cannot be read or has no such
// line.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 tests for a prefix only. After the six characters of the label, stol
    // skips the blanks and stops before the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Field i of record r of table t: whole numbers in every third field, short
// texts elsewhere, as a small REST table holds them.
std::string text_value(std::size_t t, std::size_t r, std::size_t i) {
  // Record 1 of table 0 has "v14" in field 1, from 13 + 1. The Python script repeats this formula,
  // so the two must change together or the sampled values differ.
  return "v" + std::to_string((t * 7 + r * 13 + i) % 10007);
}

// Tally is not defined here: main puts kPythonTally in front of this text. The first reading is
// taken once the names exist, so the difference covers the rows and the dictionary holding them,
// as on our side.
constexpr const char* kPython = R"PY(
import sys
def rss():
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
tables, per_table, fields = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
names = ['field_%d' % i for i in range(fields)]
before = rss()
cache = {}
for t in range(tables):
    rows = []
    for r in range(per_table):
        row = {}
        for i, name in enumerate(names):
            row[name] = (r * 31 + i) % 1000 if i % 3 == 0 else 'v%d' % ((t * 7 + r * 13 + i) % 10007)
        rows.append(row)
    cache['table_%d' % t] = rows
after = rss()
print('bytes', (after - before) * 1024 / (tables * per_table))
print('records', sum(len(rows) for rows in cache.values()))
tally = Tally()
for t in (0, tables - 1):
    for row in cache['table_%d' % t]:
        for name in names: tally.add(repr(row[name]))
print('sampled', tally)
)PY";

}  // namespace

int main(int argc, char** argv) {
  using namespace vx;
  vx::bench::remove_at_exit(vx::test::isolate_process_data_root());
  formula::install_formula_expressions();
  const std::size_t tables = vx::bench::size_arg<std::size_t>(argc, argv, 1, 200, 4);
  const std::size_t per_table = vx::bench::size_arg<std::size_t>(argc, argv, 2, 5000, 200);
  constexpr std::size_t kFields = 12;

  std::vector<std::string> names;
  for (std::size_t i = 0; i < kFields; ++i) names.push_back("field_" + std::to_string(i));
  adaptors::InMemoryTableCache cache;
  // Taken after the names and the empty cache exist, so the growth measured is that of the tables
  // and their records.
  const long before = rss_kib();
  for (std::size_t t = 0; t < tables; ++t) {
    auto table = std::make_shared<Table>("table_" + std::to_string(t));
    for (std::size_t i = 0; i < kFields; ++i) {
      // Fields 0, 3, 6 and 9 are integers and the other eight are strings. The value loop below
      // uses the same test, so each value suits its field.
      auto f = FieldTypes::kind(i % 3 == 0 ? FieldKindId::Integer : FieldKindId::String).make();
      f->name = names[i];
      table->fields.add(std::move(f));
    }
    // Taken once all the fields have been added, then shared by every record of the table.
    auto layout = table->record_layout();
    std::vector<RecordPtr> records;
    records.reserve(per_table);
    for (std::size_t r = 0; r < per_table; ++r) {
      // Filled in field order, because the values carry no names of their own when they are passed
      // with the layout.
      std::vector<Value> values;
      values.reserve(kFields);
      for (std::size_t i = 0; i < kFields; ++i) {
        if (i % 3 == 0) {
          // Record 17 has 527 in field 0, from 17 * 31; record 33 has 1023 % 1000 = 23.
          values.emplace_back(static_cast<std::int64_t>((r * 31 + i) % 1000));
        } else {
          values.emplace_back(text_value(t, r, i));
        }
      }
      records.push_back(Record::make(table, layout, std::move(values)));
    }
    cache.set_records(table->name, std::move(records));
  }
  // Read before any filtering, so that result lists do not count as storage.
  const long after = rss_kib();
  // The reading is in KiB, hence the 1024. A growth of 1,000,000 KiB over the default 1,000,000
  // records would be 1024 bytes each, with the cost per table spread over its records.
  const double ours = static_cast<double>(after - before) * 1024.0 / static_cast<double>(tables * per_table);

  // Two conditions: a number range and a text equality.
  std::vector<filter::StandardQueryPtr> conditions{
      filter::AtomicStandardQuery::create(std::nullopt, "table_0", "field_0", filter::Connective::GreaterThanOrEqualTo,
                                          std::nullopt, Value(500)),
      filter::AtomicStandardQuery::create(std::nullopt, "table_0", "field_1", filter::Connective::IsNotEqualTo,
                                          std::nullopt, Value("v0"))};
  auto query = filter::CombinedStandardQuery::create(std::nullopt, "table_0", filter::LogicalConnective::AND, conditions);
  const auto start = std::chrono::steady_clock::now();
  std::size_t kept = 0;
  constexpr int kRounds = 20;
  // Each round also builds and frees its result list, so that is part of the time. Only the last
  // round's count is kept for the check.
  for (int i = 0; i < kRounds; ++i) kept = cache.filter_records("table_0", query).size();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::size_t should_keep = 0;
  // Works the answer out from the formulas, without the cache: record 16 has 496 in field 0 and is
  // dropped, record 17 has 527 and passes the number test.
  for (std::size_t r = 0; r < per_table; ++r) should_keep += (r * 31) % 1000 >= 500 && text_value(0, r, 1) != "v0";
  vx::bench::expect("records kept by the filter", kept, should_keep);
  // The rate counts records examined, not records kept: the whole table once for each round.
  std::printf("filter_records, two conditions: %zu of %zu kept, %.0f records/s\n", kept, per_table,
              static_cast<double>(per_table) * kRounds / secs);

  // The shell expands the quoted variable into a single argument, so the script's own quotes need
  // no escaping. The variable must be set before the command runs; the three numbers become
  // sys.argv[1] to sys.argv[3].
  const std::string command = "/usr/bin/python3 -c \"$VX_BENCH_PY\" " + std::to_string(tables) + " " +
                              std::to_string(per_table) + " " + std::to_string(kFields);
  ::setenv("VX_BENCH_PY", (std::string(vx::bench::kPythonTally) + kPython).c_str(), 1);
  const vx::bench::Reference python = vx::bench::run_reference(command);
  const double theirs = python.positive("bytes");
  // Both sides hold the same records: all of them counted, the first and
  // last tables compared value by value.
  std::size_t stored = 0;
  for (std::size_t t = 0; t < tables; ++t) {
    stored += static_cast<std::size_t>(cache.get_record_count("table_" + std::to_string(t)));
  }
  vx::bench::agree("records stored", std::to_string(stored), python["records"]);
  vx::bench::Tally sampled;
  // With a single table both entries are table 0, which is then tallied twice, as the script does
  // too.
  for (const std::size_t t : {std::size_t{0}, tables - 1}) {
    for (const auto& record : cache.filter_records("table_" + std::to_string(t))) {
      // py_repr writes values as Python's repr does, so text carries quotes and a number stored as
      // text would show as a difference. Records and fields are taken in the order of the script's
      // loops.
      for (const auto& name : names) sampled.add(py_repr(*record->data().find(name)));
    }
  }
  vx::bench::agree("first and last tables' values (count, digest)", sampled.str(), python["sampled"]);
  std::printf("stored: %zu records, %.0f bytes/record (python3 dicts: %.0f bytes/record)\n", tables * per_table, ours,
              theirs);
  // Python's bytes over ours, so a ratio above 1 means our records take less memory.
  std::printf("RESULT memory_cache %.0f bytes/record vs python3 %.0f bytes/record ratio %.2f\n", ours, theirs,
              theirs / ours);
  return 0;
}
