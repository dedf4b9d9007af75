#include "backend/adaptors/csv/text_codec.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "backend/core/errors.hpp"

namespace vx::adaptors::csv {

namespace {

constexpr std::size_t kBlockSize = 1 << 20;
// How much of each block is kept to find again in the file (see tail_).
constexpr std::size_t kTailSize = 4096;
// The most bytes an unfinished character leaves for the next block.
constexpr std::size_t kCarryMax = 4;

// windows-1252 at 0x80..0x9F; 0 marks the five undefined bytes.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at p (1..4), 0 when the bytes
// there are not UTF-8, -1 when they are a valid start cut by `end`.
int utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  int n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int i = 1; i < n; ++i) {
    if (p + i >= end) return -1;
    const unsigned char b = p[i];
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
  }
  return n;
}

// Offset of the first byte that is not UTF-8, or the length; `cut` tells
// whether the text ends inside a sequence (its start is then returned).
std::size_t utf8_valid_prefix(std::string_view s, bool& cut) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  cut = false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* begin = p;
  while (p < end) {
    // Plain ASCII 32 bytes at a time, then the next other byte found
    // within eight.
    while (end - p >= 32) {
      std::uint64_t w[4];
      std::memcpy(w, p, sizeof w);
      if ((w[0] | w[1] | w[2] | w[3]) & kHigh) break;
      p += 32;
    }
    bool found = false;
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      const std::uint64_t high = w & kHigh;
      if (high != 0) {
        if constexpr (std::endian::native == std::endian::little) {
          p += std::countr_zero(high) / 8;
          found = true;
        }
        break;
      }
      p += 8;
    }
    if (!found) {
      while (p < end && *p < 0x80) ++p;
      if (p >= end) break;
    }
    // The common two-byte sequence without the general checks.
    if (p[0] >= 0xC2 && p[0] <= 0xDF && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
      p += 2;
      continue;
    }
    const int n = utf8_sequence(p, end);
    if (n == 0) return static_cast<std::size_t>(p - begin);
    if (n < 0) {
      cut = true;
      return static_cast<std::size_t>(p - begin);
    }
    p += n;
  }
  return s.size();
}

bool decodes_as_cp1252(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80 && c <= 0x9F && kCp1252High[c - 0x80] == 0) return false;
  }
  return true;
}

}  // namespace

TextCodec codec_for(std::string_view encoding) {
  std::string e;
  for (char c : encoding) e += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (e == "utf-8" || e == "utf8") return TextCodec::Utf8;
  if (e == "utf-8-sig" || e == "utf8-sig") return TextCodec::Utf8Sig;
  if (e == "utf-16-le" || e == "utf-16le") return TextCodec::Utf16Le;
  if (e == "utf-16-be" || e == "utf-16be") return TextCodec::Utf16Be;
  if (e == "windows-1252" || e == "cp1252") return TextCodec::Cp1252;
  if (e == "latin-1" || e == "latin1" || e == "iso-8859-1") return TextCodec::Latin1;
  throw LookupError("unknown encoding: " + std::string(encoding));
}

std::string detect_encoding(std::string_view sample, bool sample_is_whole_file) {
  auto starts = [&](std::string_view prefix) { return sample.substr(0, prefix.size()) == prefix; };
  if (starts("\xFF\xFE")) return "utf-16-le";
  if (starts("\xFE\xFF")) return "utf-16-be";
  if (starts("\xEF\xBB\xBF")) return "utf-8-sig";
  bool cut = false;
  const std::size_t valid = utf8_valid_prefix(sample, cut);
  // A sequence cut by the sample's end says nothing against UTF-8; at the
  // true end of the file it is a broken file.
  if (valid == sample.size() || (cut && !sample_is_whole_file)) return "utf-8";
  if (decodes_as_cp1252(sample)) return "windows-1252";
  throw ValueError("Could not determine the encoding of the byte data.");
}

std::string check_encoding(const std::filesystem::path& file_path, std::size_t read_size) {
  std::FILE* f = std::fopen(file_path.c_str(), "rb");
  if (!f) throw OSError("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" + file_path.string() + "'");
  std::string sample(read_size, '\0');
  const std::size_t n = std::fread(sample.data(), 1, read_size, f);
  const bool whole = n < read_size || std::fgetc(f) == EOF;
  if (std::ferror(f)) {
    const int err = errno;
    std::fclose(f);
    throw OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + file_path.string() + "'");
  }
  std::fclose(f);
  sample.resize(n);
  return detect_encoding(sample, whole);
}

TextFileReader::TextFileReader(const std::filesystem::path& path, std::string_view encoding)
    : path_(path.string()), encoding_(encoding), codec_(codec_for(encoding)) {
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) {
    const int err = errno;
    const std::string text = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path_ + "'";
    if (err == ENOENT) throw FileNotFound(text);
    if (err == EACCES) throw PermissionError(text);
    throw OSError(text);
  }
  struct stat st {};
  if (::fstat(::fileno(file_), &st) != 0) {
    const int err = errno;
    std::fclose(file_);
    file_ = nullptr;
    throw OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path_ + "'");
  }
  size_ = static_cast<std::int64_t>(st.st_size);
  mtime_ns_ = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

TextFileReader::~TextFileReader() {
  if (file_) std::fclose(file_);
}

namespace {

struct FileState {
  std::int64_t size;
  std::int64_t mtime_ns;
};

// Whether the file behind `file` still holds `tail` just before `end`.
bool still_holds(std::FILE* file, const std::string& tail, std::int64_t end, const std::string& path) {
  if (tail.empty()) return true;
  std::string now(tail.size(), '\0');
  std::size_t got = 0;
  const auto from = static_cast<off_t>(end - static_cast<std::int64_t>(tail.size()));
  while (got < now.size()) {
    const ssize_t n = ::pread(::fileno(file), now.data() + got, now.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      throw OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'");
    }
    if (n == 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return now == tail;
}

FileState state_of(std::FILE* file, const std::string& path) {
  struct stat st {};
  if (::fstat(::fileno(file), &st) != 0) {
    const int err = errno;
    throw OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'");
  }
  return {static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

void TextFileReader::check_unchanged() {
  FileState now = state_of(file_, path_);
  // A write stamps the file before it extends it: an append under way can
  // show the new time with the old size for a moment. Only a size that
  // stays while the time moved is a file written over in place.
  // (Not its change time: a file moved over the path or removed changes
  // that of the file being read, whose bytes stay.)
  const auto retimed = [&] { return now.mtime_ns != mtime_ns_; };
  for (int look = 0; look < 10 && !change_ && now.size == size_ && retimed(); ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    now = state_of(file_, path_);
  }
  if (!change_ && now.size >= tail_end_ && !still_holds(file_, tail_, tail_end_, path_)) {
    // Cut and written again, or written over in place: the rows read next
    // would be another file's, whatever its size now.
    change_ = "it was written over (the bytes before byte " + std::to_string(tail_end_) +
              ", read already, are not what the file holds there now)";
  } else if (now.size < size_ || now.size < bytes_read_) {
    if (!change_) {
      change_ = "it was cut short from " + std::to_string(std::max(size_, bytes_read_)) + " to " +
                std::to_string(now.size) + " bytes";
    }
    cut_at_ = std::min(cut_at_.value_or(now.size), now.size);
  } else if (change_) {
    // Nothing after a change is taken for the file's rows.
  } else if (now.size == size_ && retimed()) {
    change_ = "it was written over in place (its size stayed " + std::to_string(now.size) +
              " bytes and its modification time changed)";
  } else if (now.size > size_) {
    size_ = now.size;  // appended to: what was there stays
    mtime_ns_ = now.mtime_ns;
  }
}

bool TextFileReader::read(std::string& out) {
  if (done_) return false;
  // Checked on the handle before and after each block. Cutting a file
  // short leaves the bytes before the cut as they were, so those are still
  // read (and no byte past the cut, were the file to grow again); a file
  // written over may hold new bytes anywhere, so nothing more is read.
  check_unchanged();
  if (change_ && !cut_at_) {
    done_ = true;
    return false;
  }
  std::size_t want = kBlockSize;
  if (cut_at_) want = static_cast<std::size_t>(std::clamp<std::int64_t>(*cut_at_ - bytes_read_, 0, kBlockSize));
  if (!block_) block_ = std::make_unique_for_overwrite<char[]>(kCarryMax + kBlockSize);
  char* const data = block_.get();
  std::size_t n = want == 0 ? 0 : std::fread(data + carried_, 1, want, file_);
  if (std::ferror(file_)) {
    const int err = errno;
    throw OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path_ + "'");
  }
  bytes_read_ += static_cast<std::int64_t>(n);
  bool last = n < want;
  check_unchanged();
  if (change_ && !cut_at_) {
    done_ = true;
    return false;
  }
  if (cut_at_) {
    if (bytes_read_ > *cut_at_) {
      // Cut while this block was read: only its bytes before the cut count
      // (those of earlier blocks were read before it).
      const auto over = std::min<std::int64_t>(static_cast<std::int64_t>(n), bytes_read_ - *cut_at_);
      n -= static_cast<std::size_t>(over);
      bytes_read_ -= over;
    }
    if (last || bytes_read_ >= *cut_at_) {
      done_ = true;
      last = false;  // a character split by the cut is no decoding failure: the read fails anyway
    }
  }
  // The block's last bytes, which the next check finds in the file where
  // they were read unless it was written over.
  if (n > 0) {
    const std::size_t kept = std::min<std::size_t>(n, kTailSize);
    tail_.assign(data + carried_ + n - kept, kept);
    tail_end_ = bytes_read_;
  }
  std::string_view bytes(data, carried_ + n);
  if (!started_) {
    started_ = true;
    if (codec_ == TextCodec::Utf8Sig && bytes.starts_with("\xEF\xBB\xBF")) {
      bytes.remove_prefix(3);
      consumed_ = 3;
    }
  }
  const std::size_t used = decode(bytes, last, out);
  // What is left starts a character: at most a few bytes, kept at the
  // block's front for the next read.
  carried_ = bytes.size() - used;
  if (carried_ > 0) std::memmove(data, bytes.data() + used, carried_);
  if (last) {
    if (pending_cr_) out += '\n';
    pending_cr_ = false;
    done_ = true;
  }
  return true;
}

void TextFileReader::fail(unsigned char byte, std::size_t offset, const char* reason) const {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02x", byte);
  throw ValueError("'" + encoding_ + "' codec can't decode byte " + hex + " in position " + std::to_string(offset) +
                   ": " + reason + " (file '" + path_ + "')");
}

std::size_t TextFileReader::decode(std::string_view bytes, bool last, std::string& out) {
  std::size_t used = bytes.size();
  switch (codec_) {
    case TextCodec::Utf8:
    case TextCodec::Utf8Sig: {
      bool cut = false;
      const std::size_t valid = utf8_valid_prefix(bytes, cut);
      if (valid < bytes.size()) {
        if (!cut || last) {
          fail(static_cast<unsigned char>(bytes[valid]), consumed_ + valid,
               cut ? "unexpected end of data" : "invalid start or continuation byte");
        }
        used = valid;
      }
      // Already UTF-8: the bytes go to `out` as they are.
      consumed_ += used;
      append_lines(bytes.substr(0, used), out);
      return used;
    }
    case TextCodec::Cp1252:
    case TextCodec::Latin1:
      converted_.clear();
      converted_.reserve(bytes.size());
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80 || codec_ == TextCodec::Latin1 || c > 0x9F) {
          put_utf8(converted_, c);
        } else if (kCp1252High[c - 0x80] != 0) {
          put_utf8(converted_, kCp1252High[c - 0x80]);
        } else {
          fail(c, consumed_ + i, "character maps to <undefined>");
        }
      }
      break;
    case TextCodec::Utf16Le:
    case TextCodec::Utf16Be: {
      const bool le = codec_ == TextCodec::Utf16Le;
      auto unit = [&](std::size_t i) -> char16_t {
        const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        return le ? static_cast<char16_t>(a | (b << 8)) : static_cast<char16_t>((a << 8) | b);
      };
      std::size_t i = 0;
      converted_.clear();
      converted_.reserve(bytes.size());
      while (i + 1 < bytes.size()) {
        const char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
          if (i + 3 >= bytes.size()) break;  // the pair continues in the next block
          const char16_t v = unit(i + 2);
          if (v < 0xDC00 || v > 0xDFFF) fail(static_cast<unsigned char>(bytes[i]), consumed_ + i, "illegal UTF-16 surrogate");
          put_utf8(converted_, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (v - 0xDC00));
          i += 4;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          fail(static_cast<unsigned char>(bytes[i]), consumed_ + i, "illegal encoding");
        } else {
          put_utf8(converted_, u);
          i += 2;
        }
      }
      if (i < bytes.size() && last) fail(static_cast<unsigned char>(bytes[i]), consumed_ + i, "truncated data");
      used = i;
      break;
    }
  }
  consumed_ += used;
  append_lines(converted_, out);
  return used;
}

// Universal newlines: "\r\n" and "\r" become "\n"; a "\r" at the end of a
// block waits for the next block's first character.
void TextFileReader::append_lines(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  std::size_t start = 0;
  if (pending_cr_ && !text.empty()) {
    out += '\n';
    pending_cr_ = false;
    if (text[0] == '\n') start = 1;
  }
  for (std::size_t i = start; i < text.size();) {
    const auto* cr = static_cast<const char*>(std::memchr(text.data() + i, '\r', text.size() - i));
    if (!cr) {
      out.append(text.data() + i, text.size() - i);
      break;
    }
    const auto at = static_cast<std::size_t>(cr - text.data());
    out.append(text.data() + i, at - i);
    if (at + 1 == text.size()) {
      pending_cr_ = true;
      break;
    }
    out += '\n';
    i = text[at + 1] == '\n' ? at + 2 : at + 1;
  }
}

std::string_view byte_order_mark(TextCodec codec) {
  return codec == TextCodec::Utf8Sig ? std::string_view("\xEF\xBB\xBF") : std::string_view();
}

std::string encode_text(std::string_view utf8, TextCodec codec, std::string_view encoding) {
  if (codec == TextCodec::Utf8 || codec == TextCodec::Utf8Sig) {
    bool cut = false;
    const std::size_t valid = utf8_valid_prefix(utf8, cut);
    if (valid == utf8.size()) return std::string(utf8);
    throw ValueError("'" + std::string(encoding) + "' codec can't encode character in position " +
                     std::to_string(valid) + ": surrogates not allowed");
  }
  std::string out;
  out.reserve(utf8.size() * (codec == TextCodec::Utf16Le || codec == TextCodec::Utf16Be ? 2 : 1));
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = p + utf8.size();
  std::size_t position = 0;
  while (p < end) {
    int n = utf8_sequence(p, end);
    char32_t c;
    if (n <= 0) {
      c = 0xDC00 | *p;  // a lone byte held as a surrogate escape
      n = 1;
    } else if (n == 1) {
      c = *p;
    } else if (n == 2) {
      c = (char32_t{p[0]} & 0x1F) << 6 | (p[1] & 0x3F);
    } else if (n == 3) {
      c = (char32_t{p[0]} & 0x0F) << 12 | (char32_t{p[1]} & 0x3F) << 6 | (p[2] & 0x3F);
    } else {
      c = (char32_t{p[0]} & 0x07) << 18 | (char32_t{p[1]} & 0x3F) << 12 | (char32_t{p[2]} & 0x3F) << 6 | (p[3] & 0x3F);
    }
    p += n;
    auto refuse = [&] {
      char hex[16];
      std::snprintf(hex, sizeof hex, c <= 0xFF ? "\\x%02x" : c <= 0xFFFF ? "\\u%04x" : "\\U%08x",
                    static_cast<unsigned>(c));
      throw ValueError("'" + std::string(encoding) + "' codec can't encode character '" + hex + "' in position " +
                       std::to_string(position) + ": character maps to <undefined>");
    };
    if (codec == TextCodec::Utf16Le || codec == TextCodec::Utf16Be) {
      if (c >= 0xD800 && c <= 0xDFFF) refuse();
      auto put = [&](char16_t u) {
        const char a = static_cast<char>(u & 0xFF), b = static_cast<char>(u >> 8);
        if (codec == TextCodec::Utf16Le) {
          out += a;
          out += b;
        } else {
          out += b;
          out += a;
        }
      };
      if (c >= 0x10000) {
        put(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
        put(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
      } else {
        put(static_cast<char16_t>(c));
      }
    } else if (c < 0x80 || (c <= 0xFF && (codec == TextCodec::Latin1 || c > 0x9F))) {
      out += static_cast<char>(c);
    } else if (codec == TextCodec::Cp1252) {
      std::size_t k = 0;
      while (k < kCp1252High.size() && (kCp1252High[k] == 0 || kCp1252High[k] != c)) ++k;
      if (k == kCp1252High.size()) refuse();
      out += static_cast<char>(0x80 + k);
    } else {
      refuse();
    }
    ++position;
  }
  return out;
}

}  // namespace vx::adaptors::csv
