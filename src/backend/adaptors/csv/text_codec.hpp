#pragma once
// The text encodings of CSV table files: detection from a file's first
// bytes, strict decoding to UTF-8 in blocks (universal newlines applied, so
// the CSV parser only ever sees "\n"), and strict encoding for writes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vx::adaptors::csv {

enum class TextCodec { Utf8, Utf8Sig, Utf16Le, Utf16Be, Cp1252, Latin1 };

// The codec of an encoding name ("utf-8-sig", "windows-1252", ...); throws
// LookupError("unknown encoding: <name>").
[[nodiscard]] TextCodec codec_for(std::string_view encoding);

// "utf-16-le", "utf-16-be", "utf-8-sig", "utf-8" or "windows-1252" for the
// first `read_size` bytes of the file; throws ValueError("Could not
// determine the encoding of the byte data.") for anything else.
[[nodiscard]] std::string check_encoding(const std::filesystem::path& file_path, std::size_t read_size = 1000000);
// The same decision for bytes already read. A multi-byte UTF-8 sequence cut
// by the end of the sample is judged without that tail.
[[nodiscard]] std::string detect_encoding(std::string_view sample, bool sample_is_whole_file);

// Reads a file as text in one encoding, block by block.
class TextFileReader {
 public:
  TextFileReader(const std::filesystem::path& path, std::string_view encoding);
  ~TextFileReader();
  TextFileReader(const TextFileReader&) = delete;
  TextFileReader& operator=(const TextFileReader&) = delete;

  // Appends the next block of decoded UTF-8 text; false once the file is
  // done. Bytes that do not decode throw ValueError naming file and encoding.
  // A file found changed under the read ends it early: see change().
  bool read(std::string& out);

  // What made the file unlike the one the read began on, when a read
  // ended because of it: the open handle's file shrank (cut short,
  // emptied), kept its size with a new modification time, or no
  // longer holds the bytes last read where they were read (written over in
  // place, longer, shorter or with its times put back). A file that grows
  // and still holds them is being appended to, and its rows read so far
  // stay what they were; a file moved over the path or removed leaves the
  // handle on the file being read.
  [[nodiscard]] const std::optional<std::string>& change() const noexcept { return change_; }
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

 private:
  // Decodes what it can of `bytes` into `out`; answers how many bytes it
  // used (the rest start a character the next block finishes).
  std::size_t decode(std::string_view bytes, bool last, std::string& out);
  void append_lines(std::string_view text, std::string& out);
  [[noreturn]] void fail(unsigned char byte, std::size_t offset, const char* reason) const;
  // The file's state on the handle now against the one the read holds to;
  // sets change_ when it is not the same file any more.
  void check_unchanged();

  // The size and modification time the read holds the file to: those at
  // the start, moved on by appends.
  std::int64_t size_ = 0;
  std::int64_t mtime_ns_ = 0;
  std::int64_t bytes_read_ = 0;
  std::optional<std::string> change_;
  std::optional<std::int64_t> cut_at_;  // where the file ends since it was cut short
  // The last bytes of the last block read, which end at tail_end_: a file
  // written over holds other bytes there, however its size and times were
  // left.
  std::string tail_;
  std::int64_t tail_end_ = 0;

  std::FILE* file_ = nullptr;
  std::string path_;
  std::string encoding_;
  TextCodec codec_;
  // One block of the file's bytes, read into again for every block (a
  // fresh block each time costs its page faults again); it starts with the
  // `carried_` bytes of a character the block before left unfinished.
  std::unique_ptr<char[]> block_;
  std::size_t carried_ = 0;
  std::string converted_;     // the UTF-8 of a block in another encoding
  std::size_t consumed_ = 0;  // bytes decoded so far
  bool started_ = false;
  bool pending_cr_ = false;
  bool done_ = false;
};

// `utf8` in the codec's bytes (no byte-order mark); a character the encoding
// cannot hold throws ValueError.
[[nodiscard]] std::string encode_text(std::string_view utf8, TextCodec codec, std::string_view encoding);
// The bytes a newly written file starts with ("\xEF\xBB\xBF" for utf-8-sig).
[[nodiscard]] std::string_view byte_order_mark(TextCodec codec);

}  // namespace vx::adaptors::csv
