// Builds 1,000,000 records of a 12-field table from values (the chunk path:
// one shared layout, values by slot) and reads every field back by name.
// Prints records per second and the peak memory each record costs.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "backend/data_model/field_types.hpp"
#include "backend/data_model/record.hpp"
#include "bench_check.hpp"

namespace {

// Reads the kernel's high-water mark of resident memory. It gives 0 if the file can't be read or
// has no such line.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 tests for a prefix. The six characters of the label are cut off; stol
    // then skips the blanks and stops before the unit, so "VmHWM:  20480 kB" gives 20480.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

int main() {
  using namespace vx;
  const std::size_t kRecords = vx::bench::smoke_or<std::size_t>(1'000'000, 1'000);
  constexpr std::size_t kFields = 12;

  auto table = std::make_shared<Table>("bench");
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kFields; ++i) {
    names.push_back("field_" + std::to_string(i));
    auto f = FieldTypes::kind(i % 3 == 0 ? FieldKindId::Integer : FieldKindId::String).make();
    f->name = names.back();
    table->fields.add(std::move(f));
  }
  table->primary_key_field_name = names[0];

  std::vector<RecordPtr> records;
  records.reserve(kRecords);
  // Taken once the table exists but before any record, so the difference is what the records add.
  // A peak never falls, so it can't be negative.
  const long rss_before = peak_rss_kib();
  const auto start = std::chrono::steady_clock::now();

  // Depends on r and i alone, so the check at the end can compute the expected value again. Record
  // 2, field 3 gives 2 * 12 + 3 = 27; record 1234, field 1 gives "v234".
  auto value = [](std::size_t r, std::size_t i) {
    if (i % 3 == 0) return Value(static_cast<long long>(r * kFields + i));
    if (i % 3 == 1) return Value("v" + std::to_string(r % 1000));
    return Value(static_cast<double>(r) * 0.5);
  };
  // Fetched once, after all fields are added, and shared by every record. Values are pushed in
  // field order because they are matched to fields by position.
  auto layout = table->record_layout();
  for (std::size_t r = 0; r < kRecords; ++r) {
    std::vector<Value> values;
    values.reserve(kFields);
    for (std::size_t i = 0; i < kFields; ++i) values.push_back(value(r, i));
    records.push_back(Record::make(table, layout, std::move(values)));
  }
  const auto built = std::chrono::steady_clock::now();

  // No value is None, so a full run must count kRecords * 12 cells.
  std::size_t seen = 0;
  for (const auto& rec : records) {
    for (const auto& n : names) {
      const Value* v = rec->data().find(n);
      seen += (v != nullptr && !v->is_none()) ? 1 : 0;
    }
  }
  const auto read = std::chrono::steady_clock::now();
  const long rss_after = peak_rss_kib();

  const double build_s = std::chrono::duration<double>(built - start).count();
  const double read_s = std::chrono::duration<double>(read - built).count();
  const double total_s = build_s + read_s;
  const double per_second = static_cast<double>(kRecords) / total_s;
  // KiB to bytes, then per record: a growth of 500,000 KiB over 1,000,000 records gives 512.
  const double bytes_per_record = static_cast<double>(rss_after - rss_before) * 1024.0 / kRecords;

  vx::bench::expect("cells read", seen, kRecords * kFields);
  // Samples the first, middle and last record, outside the timed part.
  for (const std::size_t r : {std::size_t{0}, kRecords / 2, kRecords - 1}) {
    for (std::size_t i = 0; i < kFields; ++i) {
      const Value* v = records[r]->data().find(names[i]);
      vx::bench::require(v != nullptr && *v == value(r, i), "record " + std::to_string(r) + " reads back " + names[i] +
                                                                " other than it was built");
    }
  }
  std::printf("records: %zu x %zu fields, cells read: %zu\n", kRecords, kFields, seen);
  std::printf("build: %.3f s (%.0f records/s)\n", build_s, kRecords / build_s);
  std::printf("read back by name: %.3f s (%.0f records/s)\n", read_s, kRecords / read_s);
  std::printf("peak memory per record: %.0f bytes\n", bytes_per_record);
  std::printf("RESULT records %.0f records/s\n", per_second);
  return 0;
}
