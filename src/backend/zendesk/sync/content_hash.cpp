/*
 * Reduces article text to a canonical form and hashes it, under two rules that share only the
 * final SHA-256 step. The current rule touches line ends and outer white space; the earlier one
 * chains several rewrites whose exact output is part of the stored hashes, so changing a pattern
 * or a replacement makes unchanged articles stop matching them.
 */
#include "backend/zendesk/sync/content_hash.hpp"

#include <openssl/evp.h>

#include <vector>

#include "backend/core/utf8.hpp"
#include "backend/zendesk/sync/markdown.hpp"
#include "backend/zendesk/sync/regex.hpp"
#include "backend/zendesk/sync/text.hpp"

namespace vx::zendesk::sync {

namespace {

const std::string kS(text::kSpaceClass);

// DotAll lets the code span lines, and the lazy group stops at the next fence. The info string is
// matched outside the group and so dropped.
const Regex& fenced_code_re() {
  static const Regex re("```[^\\n]*\\n(.*?)```", Regex::DotAll);
  return re;
}
const Regex& backslash_escape_re() {
  static const Regex re("\\\\([_*\\[\\](){}#+\\-.!|])");
  return re;
}
// Needs at least two columns: "|---|---|" matches, "|---|" does not.
const Regex& table_sep_re() {
  static const Regex re("^\\|?(" + kS + "*:?-{3,}:?" + kS + "*\\|)+" + kS + "*:?-{3,}:?" + kS + "*\\|?" + kS + "*$",
                        Regex::MultiLine);
  return re;
}

// Pieces of `s` between runs of white space, empty ones dropped.
std::vector<std::string_view> split_space(std::string_view s) {
  std::vector<std::string_view> out;
  const char* p = s.data();
  const char* e = p + s.size();
  const char* start = p;
  while (p < e) {
    const char* q = p;
    char32_t c = utf8::decode(q, e);
    if (text::is_space(c)) {
      if (p > start) out.emplace_back(start, static_cast<std::size_t>(p - start));
      start = q;
    }
    p = q;
  }
  if (p > start) out.emplace_back(start, static_cast<std::size_t>(p - start));
  return out;
}

std::string join_space(std::string_view s) {
  std::string out;
  for (auto piece : split_space(s)) {
    if (!out.empty()) out += ' ';
    out.append(piece);
  }
  return out;
}

}  // namespace

std::string normalise_fenced_code(std::string_view text) {
  return fenced_code_re().replace_all(text, [](const Regex::Match& m) { return "`" + join_space(m.group(1)) + "`"; });
}

std::string normalise_backslash_escapes(std::string_view text) {
  return backslash_escape_re().replace_all(text, [](const Regex::Match& m) { return std::string(m.group(1)); });
}

std::string normalise_table_separators(std::string_view text) {
  return table_sep_re().replace_all(text, [](const Regex::Match& m) {
    std::string out = "| ";
    bool first = true;
    std::string_view whole = m.group(0);
    std::size_t start = 0;
    for (;;) {
      std::size_t bar = whole.find('|', start);
      std::string_view piece = text::strip(whole.substr(start, bar == std::string_view::npos ? bar : bar - start));
      // The outer bars leave empty pieces, skipped here. "|:--- | -----:|" becomes "| :--- | ---:
      // |": colons stay because they carry alignment, dash counts do not.
      if (!piece.empty()) {
        if (!first) out += " | ";
        first = false;
        if (piece.front() == ':') out += ':';
        out += "---";
        if (piece.back() == ':') out += ':';
      }
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
    return out + " |";
  });
}

namespace {

std::string sha256_hex(std::string_view t) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(t.data(), t.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string content_hash(std::string_view text) {
  // Line ends as LF, as Markdown reads all three alike.
  std::string t;
  t.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      t += '\n';
      // CRLF counts as one line end, so "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      t += text[i];
    }
  }
  t = std::string(text::strip(t));
  // A body of white space only therefore hashes like an empty one.
  if (!t.empty()) t += '\n';
  return sha256_hex(t);
}

std::string earlier_content_hash(std::string_view text) {
  // The order matters: the fence and table patterns need line breaks, so white space is collapsed
  // last. Escapes go before tables, so a row written with "\|" is recognised too.
  std::string t = normalise_typography(text);
  t = normalise_fenced_code(t);
  t = normalise_backslash_escapes(t);
  t = normalise_table_separators(t);
  t = join_space(t);
  return sha256_hex(t);
}

}  // namespace vx::zendesk::sync
