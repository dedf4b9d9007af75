// links: vx_backend
// CSV table files as bytes: the encoding is detected from the bytes (the
// whole file or the first part of it), and the file is then read in that
// encoding as the CSV connection reads its tables, header and rows; any
// bytes either give rows or the system's error, never a crash. Text that was
// written in a detected encoding reads back the same.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "backend/adaptors/csv/file_rows.hpp"
#include "backend/adaptors/csv/text_codec.hpp"
#include "backend/core/errors.hpp"
#include "fuzz_common.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vx::adaptors::csv;

const fs::path& scratch() {
  static const fs::path file = [] {
    const fs::path dir = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    return dir / ("vx-fuzz-csv-" + std::to_string(::getpid()) + ".csv");
  }();
  return file;
}

void put(const std::string_view bytes) {
  std::ofstream out(scratch(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::vector<std::string>> read_rows(const std::string& encoding) {
  FileRows rows(scratch(), encoding);
  std::vector<std::vector<std::string>> out;
  if (rows.header()) out.push_back(*rows.header());
  std::vector<std::string> row;
  while (rows.next(row)) out.push_back(row);
  return out;
}

// The same rows read into one FlatRows, as the read ahead of a migration
// reads them, a few rows to a batch.
std::vector<std::vector<std::string>> read_flat_rows(const std::string& encoding) {
  FileRows rows(scratch(), encoding);
  std::vector<std::vector<std::string>> out;
  if (rows.header()) out.push_back(*rows.header());
  FlatRows batch;
  for (;;) {
    batch.clear();
    while (batch.size() < 3 && rows.next(batch)) {
    }
    for (std::size_t r = 0; r < batch.size(); ++r) {
      const FlatRow row(batch, r);
      std::vector<std::string>& cells = out.emplace_back();
      for (std::size_t i = 0; i < row.size(); ++i) cells.emplace_back(row[i]);
    }
    if (batch.size() < 3) return out;
  }
}

// The rows a read gives, or the text of the error it ends with.
template <class Read>
std::pair<std::vector<std::vector<std::string>>, std::string> outcome(Read read) {
  try {
    return {read(), ""};
  } catch (const vx::Error& e) {
    return {{}, e.what()};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    (void)vx::test::isolate_process_data_root();
    return true;
  }();
  (void)ready;
  if (size > 64 * 1024) return 0;
  const std::string_view bytes = vx::fuzz::as_text(data, size);
  // A sample cut short, as when a large file is judged by its beginning.
  try {
    (void)detect_encoding(bytes.substr(0, size / 2), false);
  } catch (const vx::ValueError&) {
  }
  std::string encoding;
  try {
    encoding = detect_encoding(bytes, true);
  } catch (const vx::ValueError&) {
    return 0;
  }
  put(bytes);
  VX_FUZZ_CHECK(check_encoding(scratch(), size + 1) == encoding);
  // Both forms of a read give the same rows, or fail with the same error
  // (a row holding a value past the header among them).
  const auto [rows, failure] = outcome([&] { return read_rows(encoding); });
  VX_FUZZ_CHECK(outcome([&] { return read_flat_rows(encoding); }) == std::make_pair(rows, failure));
  if (!failure.empty()) return 0;
  // The decoded text, written again in the same encoding, gives the same rows.
  std::string text;
  {
    TextFileReader reader(scratch(), encoding);
    while (reader.read(text)) {
    }
  }
  const TextCodec codec = codec_for(encoding);
  put(std::string(byte_order_mark(codec)) + encode_text(text, codec, encoding));
  VX_FUZZ_CHECK(read_rows(encoding) == rows);
  return 0;
}
