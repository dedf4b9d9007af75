#include "backend/zendesk/sync/article_files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/utf8.hpp"

namespace fs = std::filesystem;

namespace vx::zendesk::sync {

std::string read_article_text(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) throw OSError("[Errno 21] Is a directory: '" + path.string() + "'");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" + path.string() + "'");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string bytes = buffer.str();
  if (auto bad = utf8::strict_decode_error(bytes)) throw ValueError(*bad);
  std::string out;
  out.reserve(bytes.size());
  // A byte-order mark that an editor put first says how the file is
  // encoded; it is no text, and left in it would hide the header.
  const std::size_t start = bytes.rfind(kByteOrderMark, 0) == 0 ? kByteOrderMark.size() : 0;
  for (std::size_t i = start; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      out += '\n';
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      continue;
    }
    out += bytes[i];
  }
  return out;
}

void write_article_text(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::path target = path;
  if (fs::is_symlink(path, ec)) target = fs::weakly_canonical(path);
  json::write_file_atomic(target, text);
}

}  // namespace vx::zendesk::sync
