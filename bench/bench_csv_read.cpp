// Reading a CSV table through the CSV connection's extract into typed
// records, chunk by chunk, beside python3's csv.DictReader reading the same
// file into dicts (timed inside python3). Also the peak memory of reading a
// 100,000-row and the 1,000,000-row file, each in a fresh child process.
//
//   build/release/bin/bench_csv_read [rows]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "backend/adaptors/csv/adaptor.hpp"
#include "backend/adaptors/csv/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/pytext.hpp"
#include "bench_check.hpp"

namespace fs = std::filesystem;
using namespace vx;

namespace {

void write_file(const fs::path& path, long rows) {
  std::ofstream out(path, std::ios::binary);
  out << "id,first,last,city,qty,price,active,day,stamp,code,ratio,notes\r\n";
  std::string line;
  for (long i = 1; i <= rows; ++i) {
    line.clear();
    line += std::to_string(i) + ",Name" + std::to_string(i % 977) + ",Surname" + std::to_string(i % 613) + ",City" +
            std::to_string(i % 101) + "," + std::to_string(i % 1000) + "," + std::to_string(i % 500) + "." +
            std::to_string(10 + i % 90) + "," + (i % 2 ? "true" : "false") + ",2024-" +
            std::to_string(10 + i % 3) + "-" + std::to_string(10 + i % 18) + ",2024-05-" +
            std::to_string(10 + i % 18) + " 12:" + std::to_string(10 + i % 50) + ":00,C" + std::to_string(i % 7919) +
            "," + std::to_string(i % 97) + ".25,\"note, with \"\"quotes\"\" " + std::to_string(i) + "\"\r\n";
    out << line;
  }
}

const char* const kColumns[] = {"id", "first", "last", "city", "qty", "price", "active", "day", "stamp", "code", "ratio", "notes"};
// Every kSample-th row (counting from 0) is compared field by field, as text.
constexpr long kSample = 997;

struct Read {
  long records = 0;
  double seconds = 0;
  std::string sampled;  // tally of the sampled rows' fields
};

// Records read through extract, and the seconds it took.
Read read_ours(const fs::path& folder) {
  auto adaptor = std::make_shared<adaptors::csv::CSVAdaptor>();
  adaptors::ADAPTORS.append(adaptor);
  ValueMap params;
  params.set(Value("name"), Value("bench"));
  params.set(Value("metadata_cache_enabled"), Value(false));
  params.set(Value("path"), Value(folder.string()));
  auto c = std::dynamic_pointer_cast<adaptors::csv::CSVConnection>(adaptor->make_connection(params));
  c->fetch_tables(true);
  auto table = c->get_table_by_name("data");
  const auto start = std::chrono::steady_clock::now();
  long n = 0;
  std::vector<RecordPtr> sampled;
  auto chunks = c->extract(table);
  while (auto chunk = chunks->next()) {
    const long size = static_cast<long>(chunk->size());
    for (long at = (kSample - n % kSample) % kSample; at < size; at += kSample)
      sampled.push_back((*chunk)[static_cast<std::size_t>(at)]);
    n += size;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  bench::Tally tally;
  for (const auto& r : sampled) {
    for (const char* column : kColumns) {
      const Value* v = r->data().find(column);
      tally.add(v ? py_str(*v) : "<missing>");
    }
  }
  return {n, secs, tally.str()};
}

// python3's csv.DictReader over the same file: the rows it read, the
// seconds, and the same tally of the sampled rows (booleans written as
// Python writes them).
bench::Reference read_python(const fs::path& file) {
  const std::string script = std::string(bench::kPythonTally) +
                             "import csv,sys,time\nt=time.perf_counter()\nn=0\nkept=[]\n"
                             "with open(sys.argv[1],newline='',encoding='utf-8') as f:\n"
                             " for r in csv.DictReader(f):\n"
                             "  if n%" + std::to_string(kSample) + "==0: kept.append(r)\n"
                             "  n+=1\n"
                             "print('seconds',time.perf_counter()-t)\nprint('rows',n)\ntally=Tally()\n"
                             "for r in kept:\n"
                             " for k,v in r.items(): tally.add(v.capitalize() if k=='active' else v)\n"
                             "print('sampled',tally)\n";
  const fs::path py = file.parent_path() / "read.py";
  std::ofstream(py) << script;
  return bench::run_reference(std::string(bench::kInterpreter) + " " + bench::shell_quote(py.string()) + " " + bench::shell_quote(file.string()));
}

// The child's last line is its figure; lines the program prints at start
// (a note on its version, for one) come before it.
long child_peak_kb(const fs::path& folder) {
  const std::string cmd = "/proc/" + std::to_string(::getpid()) + "/exe --rss '" + folder.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  long kb = 0;
  char line[512];
  while (p && std::fgets(line, sizeof line, p)) {
    long value = 0;
    char rest = 0;
    kb = std::sscanf(line, "%ld%c", &value, &rest) == 2 && rest == '\n' ? value : 0;
  }
  if (p) ::pclose(p);
  return kb;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--rss") {
    (void)read_ours(argv[2]);
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    std::printf("%ld\n", u.ru_maxrss);
    return 0;
  }
  const long rows = bench::size_arg(argc, argv, 1, 1'000'000L, 2'000L);
  const long small_rows = std::min(100'000L, std::max(1L, rows / 10));
  bench::WorkDir small("csv-small"), big("csv-big");
  write_file(small.path() / "data.csv", small_rows);
  write_file(big.path() / "data.csv", rows);
  const Read ours = read_ours(big.path());
  const bench::Reference python = read_python(big.path() / "data.csv");
  const double theirs = python.positive("seconds");
  bench::agree("rows read", std::to_string(ours.records), python["rows"]);
  bench::agree("sampled rows (count, digest)", ours.sampled, python["sampled"]);
  bench::require(ours.records == rows, "read " + std::to_string(ours.records) + " rows of " + std::to_string(rows));
  const double ours_rate = static_cast<double>(ours.records) / ours.seconds;
  const double theirs_rate = static_cast<double>(ours.records) / theirs;
  std::printf("%ld records of 12 fields: ours %.2f s (%.0f rec/s), python csv.DictReader %.2f s (%.0f rec/s)\n",
              ours.records, ours.seconds, ours_rate, theirs, theirs_rate);
  const long small_kb = child_peak_kb(small.path()), big_kb = child_peak_kb(big.path());
  bench::require(small_kb > 0 && big_kb > 0, "a child reading the file for its peak memory failed");
  std::printf("peak RSS reading %ld rows: %ld kB; %ld rows: %ld kB\n", small_rows, small_kb, rows, big_kb);
  std::printf("RESULT csv_read %.0f rec/s vs python_csv %.0f rec/s ratio %.2f\n", ours_rate, theirs_rate,
              theirs / ours.seconds);
  return 0;
}
