// JSON read and write throughput against Python's json module on the same
// ~50 MB file of records, measured in the same run.
//
//   build/<type>/bin/bench_json [megabytes] [parse|dump]
//
// With a direction given, only that one runs, ten times and without the
// reference: a loop to hold a profiler on.
//
// Best of nine runs each way, for us and for /usr/bin/python3 (run as a
// child), in three alternating rounds. Also checks that our output is
// byte-identical to json.dumps.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "bench_check.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Builds one record whose fields each exercise a different part of the JSON writer and reader:
// non-ASCII text, escapes, whole and fractional numbers, a nested map, a list, null and an
// oversized integer. The values come from the caller's generator, so adding, removing or
// reordering a draw changes every record after it.
vx::Value make_record(std::mt19937_64& rng, std::int64_t id) {
  static const char* const kNames[] = {"Ada", "Grace", "Linus", "Zoë", "José", "O'Neil", "Ming 明", "Ådne", "Bob \"B\""};
  static const char* const kCities[] = {"Zürich", "Paris", "New York", "São Paulo", "東京", "Oslo"};
  std::uniform_real_distribution<double> price(0, 10000);
  std::uniform_int_distribution<int> small(0, 1000);
  auto rec = std::make_shared<vx::ValueMap>();
  rec->set("id", id);
  // The modulus has to equal the length of kNames, as the 6 for kCities below does; a larger one
  // would read past the array.
  rec->set("name", std::string(kNames[rng() % 9]) + " " + std::to_string(rng() % 100000));
  rec->set("email", "user" + std::to_string(id) + "@example.com");
  rec->set("price", price(rng));
  rec->set("quantity", small(rng));
  rec->set("active", rng() % 2 == 0);
  // Sevenths rarely have a short decimal form, so they test shortest round-trip printing: 1/7 is
  // 0.14285714285714285. Multiples of seven give whole doubles, and 14/7 must come out as 2.0, not
  // 2, to match Python.
  rec->set("ratio", static_cast<double>(rng() % 1000) / 7.0);
  std::vector<vx::Value> tags;
  // Draws the length once, from 0 to 3, so empty lists occur too.
  for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) tags.emplace_back("tag" + std::to_string(rng() % 50));
  rec->set("tags", vx::Value::list(std::move(tags)));
  auto addr = std::make_shared<vx::ValueMap>();
  addr->set("street", std::to_string(small(rng)) + " Main Street\tApt " + std::to_string(small(rng)));
  addr->set("city", kCities[rng() % 6]);
  addr->set("zip", std::to_string(10000 + rng() % 89999));
  rec->set("address", vx::Value(addr));
  // Months run from 01 to 09 and days from 10 to 19, so the digits pasted together always form a
  // real date.
  rec->set("created", "2024-0" + std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 10) + "T12:34:56Z");
  rec->set("note", rng() % 3 == 0 ? vx::Value() : vx::Value("Line one\nline two with \\ backslash"));
  // About one record in ten holds a 30-digit integer, beyond 64 bits, which must keep every digit
  // because Python's integers are unbounded.
  rec->set("big", rng() % 10 == 0 ? vx::json::parse("123456789012345678901234567890") : vx::Value(-42));
  return vx::Value(rec);
}

// python3's best parse and dump seconds ("parse", "dump"); its dump of the
// parsed file goes to `output`.
vx::bench::Reference run_python(const std::filesystem::path& input, const std::filesystem::path& output) {
  // The file is read and decoded before the clock starts. Clearing o and s at the top of each pass
  // frees the previous results outside the timed stretches; otherwise the assignment would free
  // them while the clock runs.
  const std::string script =
      "import json,sys,time\n"
      "t=open(sys.argv[1],encoding='utf-8').read()\n"
      "best_l=best_d=1e9\n"
      "o=s=None\n"
      "for _ in range(3):\n"
      "  o=s=None\n"
      "  a=time.perf_counter(); o=json.loads(t); best_l=min(best_l,time.perf_counter()-a)\n"
      "  a=time.perf_counter(); s=json.dumps(o); best_d=min(best_d,time.perf_counter()-a)\n"
      "open(sys.argv[2],'w',encoding='utf-8').write(s)\n"
      "print('parse', best_l)\n"
      "print('dump', best_d)\n";
  const std::filesystem::path script_path = input.parent_path() / "bench_json_ref.py";
  // The temporary stream closes at the end of this statement, so the script is completely written
  // before python3 starts.
  std::ofstream(script_path) << script;
  const std::string cmd = "/usr/bin/python3 " + script_path.string() + " " + input.string() + " " + output.string();
  return vx::bench::run_reference(cmd);
}

// Reads in binary so the comparison sees the exact bytes. A file that can't be opened gives an
// empty string, which then fails the comparison with our text.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  const double target_mb = vx::bench::size_arg(argc, argv, 1, 50.0, 0.5);
  const std::string only = argc > 2 ? argv[2] : "";
  std::mt19937_64 rng(12345);
  std::vector<vx::Value> records;
  // About 360 bytes per record.
  const auto count = static_cast<std::int64_t>(target_mb * 1e6 / 360);
  records.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) records.push_back(make_record(rng, i));
  const vx::Value doc = vx::Value::list(std::move(records));

  // Any second argument other than "parse" runs the dump loop.
  if (!only.empty()) {
    const std::string once = vx::json::dump(doc);
    for (int i = 0; i < 10; ++i) {
      if (only == "parse") {
        vx::Value parsed = vx::json::parse(once);
      } else {
        std::string again = vx::json::dump(doc);
      }
    }
    return 0;
  }

  // Rounds alternate between us and the reference, so a change in the
  // machine's load during the run touches both sides alike.
  const std::string text = vx::json::dump(doc);
  // Rates use the size of the text really produced, since the record count only approximates the
  // requested megabytes.
  const double mb = static_cast<double>(text.size()) / 1e6;
  const auto dir = std::filesystem::temp_directory_path() / ("vx_bench_json_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Registered early because the return on lost records skips the remove_all further down.
  vx::bench::remove_at_exit(dir);
  vx::json::write_file_atomic(dir / "records.json", text);
  double best_dump = 1e9, best_parse = 1e9, py_parse = 1e9, py_dump = 1e9;
  bool identical = true;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) {
      auto t0 = Clock::now();
      const std::string again = vx::json::dump(doc);
      best_dump = std::min(best_dump, seconds_since(t0));
      // Compared after the time is taken, so the check costs the measurement nothing.
      identical = identical && again == text;
    }
    for (int i = 0; i < 3; ++i) {
      auto t0 = Clock::now();
      vx::Value parsed = vx::json::parse(text);
      // The clock is read while the parsed tree is still alive, so freeing it isn't counted, just
      // as in the Python script.
      best_parse = std::min(best_parse, seconds_since(t0));
      if (parsed.as_list().items.size() != static_cast<std::size_t>(count)) {
        std::cerr << "parse lost records\n";
        return 1;
      }
    }
    const vx::bench::Reference ref = run_python(dir / "records.json", dir / "python_dump.json");
    py_parse = std::min(py_parse, ref.positive("parse"));
    py_dump = std::min(py_dump, ref.positive("dump"));
    // Python parsed our text and dumped it again, so equality means our separators, escapes and
    // number forms are the ones json.dumps writes.
    identical = identical && read_file(dir / "python_dump.json") == text;
  }
  std::filesystem::remove_all(dir);

  const double our_parse_mbs = mb / best_parse, our_dump_mbs = mb / best_dump;
  const double py_parse_mbs = mb / py_parse, py_dump_mbs = mb / py_dump;
  // Both sides handle the same text, so the inverse ratio of times is the ratio of speeds: 0.9 s
  // against our 0.3 s gives 3.
  const double parse_ratio = py_parse / best_parse, dump_ratio = py_dump / best_dump;
  // Has to precede the report, whose "yes" is fixed text.
  vx::bench::require(identical, "our output differs from json.dumps of the same file");
  std::printf("file: %.1f MB, %lld records; output identical to json.dumps: yes\n", mb, static_cast<long long>(count));
  std::printf("parse: ours %.1f MB/s, python3 %.1f MB/s, ratio %.2f\n", our_parse_mbs, py_parse_mbs, parse_ratio);
  std::printf("write: ours %.1f MB/s, python3 %.1f MB/s, ratio %.2f\n", our_dump_mbs, py_dump_mbs, dump_ratio);
  // RESULT carries the direction with the smaller lead: with parse at 4.0 and dump at 2.5, the
  // write figures are reported. A tie also goes to writing.
  const bool parse_slower = parse_ratio < dump_ratio;
  std::printf("RESULT json %.1f MB/s vs python3 %.1f MB/s ratio %.2f\n", parse_slower ? our_parse_mbs : our_dump_mbs,
              parse_slower ? py_parse_mbs : py_dump_mbs, parse_slower ? parse_ratio : dump_ratio);
  return 0;
}
