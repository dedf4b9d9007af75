#include "backend/util/report_rows.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <streambuf>

#include "backend/core/csv_reader.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/utf8.hpp"

namespace vx {
namespace {

// Reads a file with every "\r\n" and every lone "\r" turned into "\n", as a
// text-mode reader sees it (also inside quoted fields).
class NewlineTranslatingBuffer : public std::streambuf {
 public:
  explicit NewlineTranslatingBuffer(std::streambuf* source) : source_(source) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    std::size_t n = 0;
    while (n == 0) {
      const std::streamsize got = source_->sgetn(raw_.data(), static_cast<std::streamsize>(raw_.size()));
      if (got <= 0) return traits_type::eof();
      for (std::streamsize i = 0; i < got; ++i) {
        const char c = raw_[static_cast<std::size_t>(i)];
        if (after_cr_ && c == '\n') {
          after_cr_ = false;
          continue;
        }
        after_cr_ = c == '\r';
        out_[n++] = after_cr_ ? '\n' : c;
      }
    }
    setg(out_.data(), out_.data(), out_.data() + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::streambuf* source_;
  std::array<char, 1 << 16> raw_{};
  std::array<char, 1 << 16> out_{};
  bool after_cr_ = false;
};

void check_utf8(const std::vector<std::string>& row) {
  for (const auto& field : row) {
    if (auto error = utf8::strict_decode_error(field)) throw ValueError(*error);
  }
}

}  // namespace

void for_each_report_row(
    const std::filesystem::path& file,
    const std::function<bool(const std::vector<std::string>& header, std::vector<std::string>& fields)>& row) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw OSError("Could not open the report file '" + file.string() + "': " + std::strerror(errno));
  NewlineTranslatingBuffer translated(in.rdbuf());
  std::istream text(&translated);
  csv::Reader reader(text);
  std::vector<std::string> header;
  if (!reader.next(header) || !reader.last_record_terminated()) return;
  check_utf8(header);
  std::vector<std::string> fields;
  while (reader.next(fields)) {
    if (!reader.last_record_terminated()) return;
    if (fields.empty()) continue;
    check_utf8(fields);
    if (!row(header, fields)) return;
  }
}

}  // namespace vx
