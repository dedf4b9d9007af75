/*
 * Makes random identifiers, converts names, searches for whole words, reads files and guards a
 * JSON file with an advisory lock. The free functions share no state and report failure by
 * throwing. The lock is an object that owns an open descriptor: construction waits for the lock, a
 * move hands it on and destruction releases it. It holds off only code that takes the same lock; a
 * plain open of the JSON file still succeeds.
 */
#include "backend/util/utils.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Must precede pcre2.h: it makes the unsuffixed pcre2 names mean the 8-bit library, which takes
// UTF-8 bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <openssl/rand.h>
#include <pcre2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "backend/core/pytext.hpp"
#include "backend/logging/csv_logging.hpp"

namespace vx {
namespace fs = std::filesystem;
namespace {

// Plain ranges, so the locale has no say and no byte of a multi-byte UTF-8 character counts as a
// letter or digit.
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "pattern error " + std::to_string(code);
  return reinterpret_cast<const char*>(buf);
}

}  // namespace

std::string id_generator() {
  unsigned char bytes[6];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw RuntimeError("The system's random source failed");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(12);
  for (const unsigned char b : bytes) {
    // High half first: byte 0xA3 becomes "a3", and six bytes give twelve digits.
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

std::string random_uuid4() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw RuntimeError("The system's random source failed");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Only the top two bits are fixed: 0xFF becomes 0xBF, so the fourth group starts with 8, 9, a or
  // b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0xF];
  }
  return out;
}

std::string camel_to_snake(std::string_view name) {
  // 1. Any character but a line break, followed by a capital and a run of
  //    lower-case letters, gets an underscore before the capital.
  std::string step1;
  step1.reserve(name.size() + 8);
  for (std::size_t i = 0; i < name.size();) {
    if (name[i] != '\n' && i + 2 < name.size() && is_ascii_upper(name[i + 1]) && is_ascii_lower(name[i + 2])) {
      std::size_t end = i + 2;
      while (end < name.size() && is_ascii_lower(name[end])) ++end;
      step1 += name[i];
      step1 += '_';
      step1.append(name.substr(i + 1, end - i - 1));
      // The copied run is not looked at again. getXMLResponseCode leaves this step as
      // getXML_ResponseCode, and step 2 splits "tX" and "eC" to give get_XML_Response_Code.
      i = end;
      continue;
    }
    step1 += name[i];
    ++i;
  }
  // 2. A lower-case letter or digit followed by a capital gets one too.
  std::string step2;
  step2.reserve(step1.size() + 8);
  for (std::size_t i = 0; i < step1.size();) {
    const char c = step1[i];
    if ((is_ascii_lower(c) || is_ascii_digit(c)) && i + 1 < step1.size() && is_ascii_upper(step1[i + 1])) {
      step2 += c;
      step2 += '_';
      step2 += step1[i + 1];
      i += 2;
      continue;
    }
    step2 += c;
    ++i;
  }
  // 3. Full Unicode lower-casing, as str.lower().
  std::string out;
  icu::UnicodeString::fromUTF8(step2).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

bool word_in_string(std::string_view word, std::string_view text) {
  // \b<word>\b with every character of the word taken literally. With UCP,
  // \b uses Unicode letters and digits, as Python's re does for str.
  std::string pattern = "\\b";
  for (const char c : word) {
    const auto u = static_cast<unsigned char>(c);
    // A backslash makes punctuation literal but would give letters such as d a special meaning,
    // and before a byte from 0x80 up it could split a UTF-8 character.
    if (u < 0x80 && !std::isalnum(u)) pattern += '\\';
    pattern += c;
  }
  // A boundary needs a word character on exactly one side, so the word "+a" is found in "b+a" but
  // not in " +a".
  pattern += "\\b";

  auto fail = [&](const std::string& reason) -> bool {
    logger.error("Error trying to find word `" + std::string(word) + "` in string `" + std::string(text) +
                 "`: " + reason);
    throw ValueError(reason);
  };
  int err = 0;
  PCRE2_SIZE err_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &err, &err_offset, nullptr);
  if (code == nullptr) return fail(pcre2_message(err));
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr);
  // Both are freed before rc is examined, because fail throws.
  pcre2_match_data_free(md);
  pcre2_code_free(code);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  return fail(pcre2_message(rc));
}

// --- the execution-file lock ----------------------------------------------------

fs::path ExecutionJsonLock::lock_path_for(const fs::path& json_file_path) {
  return fs::path(json_file_path.string() + ".lock");
}

FileLockTimeout ExecutionJsonLock::timeout_error(const fs::path& json_file_path, double timeout) {
  logger.error("Could not acquire lock on " + lock_path_for(json_file_path).string() + " within " +
               py_float_repr(timeout) + " seconds");
  return FileLockTimeout("File is locked by another process: " + json_file_path.string());
}

ExecutionJsonLock::ExecutionJsonLock(const fs::path& json_file_path, double timeout)
    : lock_path_(lock_path_for(json_file_path)) {
  // A bare file name has an empty parent path, which needs no directory.
  if (lock_path_.has_parent_path()) fs::create_directories(lock_path_.parent_path());
  // O_CLOEXEC keeps the descriptor out of programs this process starts, which could otherwise hold
  // the lock after it dies.
  fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    throw OSError("Could not open lock file '" + lock_path_.string() + "': " + std::strerror(errno));
  }
  // flock locks belong to the open file, so this also excludes other threads
  // of this process (each opens its own), and the kernel drops the lock of a
  // process that dies.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int err = errno;
      ::close(fd_);
      throw OSError("Could not lock '" + lock_path_.string() + "': " + std::strerror(err));
    }
    // Checked only after a failed attempt, so a timeout of 0 still tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd_);
      fd_ = -1;
      throw timeout_error(json_file_path, timeout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

// The source is left with -1, so its destructor does not release the lock it gave away.
ExecutionJsonLock::ExecutionJsonLock(ExecutionJsonLock&& other) noexcept
    : lock_path_(std::move(other.lock_path_)), fd_(std::exchange(other.fd_, -1)) {}

// The lock file stays on disk: if it were deleted, a waiter on the old file and a newcomer
// creating a new one could both hold a lock.
ExecutionJsonLock::~ExecutionJsonLock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError("Could not read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();  // an empty file sets failbit on ss; that is not an error
  if (in.bad()) throw OSError("Could not read " + path.string());
  return ss.str();
}

}  // namespace vx
