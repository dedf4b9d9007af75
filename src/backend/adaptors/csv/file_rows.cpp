#include "backend/adaptors/csv/file_rows.hpp"

#include <istream>
#include <streambuf>

#include "backend/adaptors/csv/text_codec.hpp"
#include "backend/core/csv_reader.hpp"
#include "backend/core/errors.hpp"

namespace vx::adaptors::csv {

namespace {

// Decoded text block by block, for the core CSV reader.
class DecodedBuffer : public std::streambuf {
 public:
  DecodedBuffer(const std::filesystem::path& path, std::string_view encoding) : reader_(path, encoding) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    block_.clear();
    while (block_.empty()) {
      if (!reader_.read(block_)) return traits_type::eof();
    }
    setg(block_.data(), block_.data(), block_.data() + block_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  TextFileReader reader_;
  std::string block_;
};

}  // namespace

struct FileRows::Impl {
  Impl(const std::filesystem::path& path, std::string_view encoding)
      : buffer(path, encoding), in(&buffer), reader(in) {}
  DecodedBuffer buffer;
  std::istream in;
  vx::csv::Reader reader;
};

FileRows::FileRows(const std::filesystem::path& path, std::string_view encoding)
    : impl_(std::make_unique<Impl>(path, encoding)) {
  std::vector<std::string> row;
  if (next_record(row)) header_ = std::move(row);
}

FileRows::~FileRows() = default;

bool FileRows::next_record(std::vector<std::string>& row) {
  if (!impl_->reader.next(row)) return false;
  for (const auto& f : row) {
    if (f.size() > field_size_limit) {
      throw Error("field larger than field limit (" + std::to_string(field_size_limit) + ")");
    }
  }
  return true;
}

bool FileRows::next(std::vector<std::string>& row) {
  if (!header_) return false;
  while (next_record(row)) {
    if (!row.empty()) return true;
  }
  return false;
}

}  // namespace vx::adaptors::csv
