// The data-volume export and ZIP extraction: a data root of many files
// (CSV-like text and some incompressible bytes) exported as one archive,
// and that archive extracted into a fresh folder, against python3's
// zipfile doing the same (deflate level 6, then extractall) in the same
// run. Both archives must hold the same members with the same data, and
// both extracted trees the same files, before a figure is printed.
//
//   build/relwithdebinfo/bin/bench_volume [MB] [files]
#include <zip.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/http/http.hpp"
#include "api/services/volume.hpp"
#include "bench_check.hpp"
#include "settings/settings.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Deterministic content: mostly text rows (deflate shrinks them about
// fourfold), every eighth file random bytes.
std::string file_content(std::size_t index, std::size_t size) {
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (index + 1);
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::string out;
  out.reserve(size + 64);
  if (index % 8 == 7) {
    while (out.size() < size) out.push_back(static_cast<char>(next() & 0xFF));
  } else {
    static const char* kWords[] = {"alpha", "Zürich", "beta", "delta", "order", "invoice", "paid", "open", "gamma"};
    while (out.size() < size) {
      const std::uint64_t r = next();
      out += std::to_string(r % 1000000) + "," + kWords[(r >> 20) % 9] + "," + std::to_string((r >> 32) % 10000) +
             "." + std::to_string((r >> 48) % 100) + "," + kWords[(r >> 40) % 9] + "\n";
    }
  }
  out.resize(size);
  return out;
}

// The members of an archive (name, size, CRC), the volatile log aside.
std::string archive_tally(const fs::path& path, std::size_t* members) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  vx::bench::require(za != nullptr, "cannot open " + path.string());
  std::vector<std::string> rows;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    const std::string name = st.name;
    if (name.starts_with("config/Logs/")) continue;
    rows.push_back(name + " " + std::to_string(st.size) + " " + std::to_string(st.crc));
  }
  zip_discard(za);
  std::sort(rows.begin(), rows.end());
  vx::bench::Tally t;
  for (const auto& r : rows) t.add(r);
  *members = rows.size();
  return t.str();
}

// The files of a tree with their contents, in name order.
std::string tree_tally(const fs::path& root, std::size_t* files) {
  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && !e.path().lexically_relative(root).generic_string().starts_with("config/Logs/")) {
      paths.push_back(e.path());
    }
  }
  std::sort(paths.begin(), paths.end());
  vx::bench::Tally t;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    t.add(p.lexically_relative(root).generic_string());
    t.add(data);
  }
  *files = paths.size();
  return t.str();
}

constexpr const char* kReference = R"PY(
import os, sys, time, zipfile
root, archive, extract_to = sys.argv[1], sys.argv[2], sys.argv[3]
start = time.perf_counter()
with zipfile.ZipFile(archive, 'w', compression=zipfile.ZIP_DEFLATED, compresslevel=6) as zf:
    for folder, dirs, files in os.walk(root):
        for f in files:
            p = os.path.join(folder, f)
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            zf.write(p, os.path.relpath(p, root))
print('export', time.perf_counter() - start)
start = time.perf_counter()
with zipfile.ZipFile(archive) as zf:
    zf.extractall(extract_to)
print('extract', time.perf_counter() - start)
)PY";

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = vx::bench::size_arg<std::size_t>(argc, argv, 1, 250, 2);
  const std::size_t count = vx::bench::size_arg<std::size_t>(argc, argv, 2, 2000, 40);
  const vx::bench::WorkDir work_dir("volume");
  const fs::path& work = work_dir.path();
  fs::create_directories(work / "tmp");
  // The data root follows HOME; set before the settings are first touched.
  ::setenv("HOME", work.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  ::unsetenv("LOCALAPPDATA");
  ::setenv("VX_CONTAINER_MARKER", (work / "no-container").c_str(), 1);
  ::setenv("TMPDIR", (work / "tmp").c_str(), 1);
  const fs::path root = vx::settings().ROOT;

  // The data: files spread over projects, connections and CSV folders.
  const std::size_t average = megabytes * 1000 * 1000 / std::max<std::size_t>(count, 1);
  std::size_t input_bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    static const char* kFolders[] = {"Projects/Sales", "Projects/Ops/executions/run", "CSV Data/orders", "Connections/db"};
    const fs::path dir = root / kFolders[i % 4] / ("part" + std::to_string(i % 37));
    fs::create_directories(dir);
    const std::size_t size = average / 2 + (i * 7919) % average;  // half to one and a half times the mean
    std::ofstream(dir / ("file" + std::to_string(i) + ".csv"), std::ios::binary) << file_content(i, size);
    input_bytes += size;
  }
  const double mb = static_cast<double>(input_bytes) / 1e6;
  std::printf("data root: %zu files, %.1f MB\n", count, mb);

  const fs::path script = work / "reference.py";
  std::ofstream(script) << kReference;
  double ours_export = 1e9, ours_extract = 1e9, theirs_export = 1e9, theirs_extract = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    // Ours: the export route's work, then the extraction route's into a
    // fresh folder of the data root.
    auto start = Clock::now();
    const vx::api::VolumeExport out = vx::api::export_volume();
    const double export_seconds = seconds_since(start);
    std::size_t our_members = 0, their_members = 0, our_files = 0, their_files = 0;
    const std::string our_archive_tally = archive_tally(out.archive, &our_members);

    vx::api::http::UploadedFile upload("file", "backup.zip", "application/zip");
    {
      std::ifstream in(out.archive, std::ios::binary);
      std::vector<char> buf(1 << 20);
      while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        upload.append(buf.data(), static_cast<std::size_t>(in.gcount()));
      }
    }
    fs::remove(out.archive);
    const std::string ours_target = "extract-ours-" + std::to_string(round);
    start = Clock::now();
    const auto result = vx::api::extract_zip(upload, ours_target, false, false);
    const double extract_seconds = seconds_since(start);
    const std::string our_tree_tally = tree_tally(root / ours_target, &our_files);
    fs::remove_all(root / ours_target);
    vx::bench::require(result.extracted_count >= static_cast<std::int64_t>(our_files), "extraction count");

    // Theirs, on the same root (our extraction folder removed again).
    const fs::path archive = work / "reference.zip";
    const fs::path extract_to = work / ("extract-theirs-" + std::to_string(round));
    const auto ref = vx::bench::run_reference("/usr/bin/python3 " + vx::bench::shell_quote(script.string()) + " " +
                                              vx::bench::shell_quote(root.string()) + " " +
                                              vx::bench::shell_quote(archive.string()) + " " +
                                              vx::bench::shell_quote(extract_to.string()));
    const std::string their_archive_tally = archive_tally(archive, &their_members);
    const std::string their_tree_tally = tree_tally(extract_to, &their_files);
    fs::remove(archive);
    fs::remove_all(extract_to);

    // A round counts only when both sides made the same archive and the
    // same tree in it.
    const std::string r = "round " + std::to_string(round + 1) + ": ";
    vx::bench::agree(r + "archive members", our_members, their_members);
    vx::bench::agree(r + "archive tally", our_archive_tally, their_archive_tally);
    vx::bench::agree(r + "extracted files", our_files, their_files);
    vx::bench::agree(r + "extracted tally", our_tree_tally, their_tree_tally);
    ours_export = std::min(ours_export, export_seconds);
    ours_extract = std::min(ours_extract, extract_seconds);
    theirs_export = std::min(theirs_export, ref.positive("export"));
    theirs_extract = std::min(theirs_extract, ref.positive("extract"));
  }

  const double ours_export_mbs = mb / ours_export, theirs_export_mbs = mb / theirs_export;
  const double ours_extract_mbs = mb / ours_extract, theirs_extract_mbs = mb / theirs_extract;
  std::printf("export, best of %d: ours %.2f s (%.1f MB/s) vs python_zipfile %.2f s (%.1f MB/s), ratio %.2f\n", kRounds,
              ours_export, ours_export_mbs, theirs_export, theirs_export_mbs, theirs_export / ours_export);
  std::printf("extract, best of %d: ours %.2f s (%.1f MB/s) vs python_zipfile extractall %.2f s (%.1f MB/s), ratio %.2f\n",
              kRounds, ours_extract, ours_extract_mbs, theirs_extract, theirs_extract_mbs, theirs_extract / ours_extract);
  std::printf("RESULT volume %.1f MB/s vs python_zipfile %.1f MB/s ratio %.2f\n", ours_export_mbs, theirs_export_mbs,
              theirs_export / ours_export);
  return 0;
}
