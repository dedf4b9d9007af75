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

#include "backend/adaptors/csv/adaptor.hpp"
#include "backend/adaptors/csv/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "support/temp_dir.hpp"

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

// Records read through extract, and the seconds it took.
std::pair<long, double> read_ours(const fs::path& folder) {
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
  auto chunks = c->extract(table);
  while (auto chunk = chunks->next()) n += static_cast<long>(chunk->size());
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {n, secs};
}

double read_python(const fs::path& file) {
  const std::string script = "import csv,time\nt=time.perf_counter()\nn=0\nwith open('" + file.string() +
                             "',newline='',encoding='utf-8') as f:\n for r in csv.DictReader(f): n+=1\n"
                             "print(time.perf_counter()-t)\n";
  const fs::path py = file.parent_path() / "read.py";
  std::ofstream(py) << script;
  FILE* p = ::popen(("python3 " + py.string()).c_str(), "r");
  double secs = 0;
  if (p && std::fscanf(p, "%lf", &secs) != 1) secs = 0;
  if (p) ::pclose(p);
  return secs;
}

long child_peak_kb(const fs::path& folder) {
  const std::string cmd = "/proc/" + std::to_string(::getpid()) + "/exe --rss '" + folder.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  long kb = 0;
  if (p && std::fscanf(p, "%ld", &kb) != 1) kb = 0;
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
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  test::TempDir small, big;
  write_file(small.path() / "data.csv", 100000);
  write_file(big.path() / "data.csv", rows);
  const auto [n, ours] = read_ours(big.path());
  const double theirs = read_python(big.path() / "data.csv");
  const double ours_rate = n / ours, theirs_rate = theirs > 0 ? n / theirs : 0;
  std::printf("%ld records of 12 fields: ours %.2f s (%.0f rec/s), python csv.DictReader %.2f s (%.0f rec/s)\n", n,
              ours, ours_rate, theirs, theirs_rate);
  std::printf("peak RSS reading 100,000 rows: %ld kB; %ld rows: %ld kB\n", child_peak_kb(small.path()), rows,
              child_peak_kb(big.path()));
  std::printf("RESULT csv_read %.0f rec/s vs python_csv %.0f rec/s ratio %.2f\n", ours_rate, theirs_rate,
              ours > 0 ? theirs / ours : 0);
  return 0;
}
