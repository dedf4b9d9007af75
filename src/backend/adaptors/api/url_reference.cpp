/*
 * Resolves a link found in a reply against the address it came from, following RFC 3986. Both
 * texts are split into parts, the target takes each part from the reference or the base, and the
 * parts are joined again. The next-page lookup trims blanks and then uses this; the check for an
 * absolute web address stands apart and only compares prefixes.
 */
#include "backend/adaptors/api/url_reference.hpp"

#include <cctype>

namespace vx::adaptors::api {
namespace {

// The five parts of a URI reference (RFC 3986, appendix B); an absent part
// is none, an empty one is an empty text.
struct Parts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// A letter, then letters, digits, "+", "-" or "." (RFC 3986, 3.1).
bool is_scheme(std::string_view text) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !letter(text.front())) return false;
  // A slash is refused here, so in "a/b:c" the text before the colon is no scheme and the colon
  // stays in the path.
  for (const char c : text) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

Parts split(std::string_view text) {
  Parts p;
  // The fragment is cut off first because a "?" after "#" belongs to it: "p#a?b" has the fragment
  // "a?b" and no query.
  if (const auto hash = text.find('#'); hash != std::string_view::npos) {
    p.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  if (const auto mark = text.find('?'); mark != std::string_view::npos) {
    p.query = std::string(text.substr(mark + 1));
    text = text.substr(0, mark);
  }
  // A scheme is the text before the first ':' when it is one.
  if (const auto colon = text.find(':'); colon != std::string_view::npos && is_scheme(text.substr(0, colon))) {
    p.scheme = std::string(text.substr(0, colon));
    text = text.substr(colon + 1);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    // Without a slash the whole rest is the authority and the path is empty, as in "//host".
    const auto slash = text.find('/');
    p.authority = std::string(text.substr(0, slash));
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  }
  p.path = std::string(text);
  return p;
}

// RFC 3986, section 5.2.4.
std::string remove_dot_segments(std::string input) {
  std::string output;
  // Each pass shortens the input or moves one segment to the output. For "/a/b/../c", "/a" and
  // "/b" move over, "/../c" becomes "/c" and cuts the output back to "/a", and the result is
  // "/a/c".
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.erase(0, 3);
    } else if (input.starts_with("./")) {
      input.erase(0, 2);
    } else if (input.starts_with("/./")) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      input = input == "/.." ? "/" : input.substr(3);
      const auto last = output.rfind('/');
      // With nothing left to drop, the output stays empty, so surplus ".." segments stop at the
      // root: "/../x" gives "/x".
      output.resize(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      // The search skips a leading slash, so the slash travels with its segment and the next one
      // stays in the input.
      const auto next = input.find('/', input.front() == '/' ? 1 : 0);
      output += input.substr(0, next);
      input.erase(0, next == std::string::npos ? input.size() : next);
    }
  }
  return output;
}

// RFC 3986, section 5.2.3.
std::string merge(const Parts& base, const std::string& reference_path) {
  if (base.authority && base.path.empty()) return "/" + reference_path;
  // The base's last segment is replaced: "/a/b" with "c" gives "/a/c", while "/a/b/" gives
  // "/a/b/c".
  const auto last = base.path.rfind('/');
  return (last == std::string::npos ? std::string() : base.path.substr(0, last + 1)) + reference_path;
}

std::string join(const Parts& t) {
  std::string out;
  if (t.scheme) out += *t.scheme + ":";
  if (t.authority) out += "//" + *t.authority;
  out += t.path;
  // Tests presence, not content, so an empty query keeps its "?" and an absent one adds none.
  if (t.query) out += "?" + *t.query;
  if (t.fragment) out += "#" + *t.fragment;
  return out;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string resolve_reference(std::string_view base_text, std::string_view reference) {
  const Parts r = split(reference);
  // A reference with its own scheme is returned untouched, dot segments included.
  if (r.scheme) return std::string(reference);
  const Parts base = split(base_text);
  Parts t;
  t.scheme = base.scheme;
  // The base's fragment is never carried over.
  t.fragment = r.fragment;
  if (r.authority) {
    t.authority = r.authority;
    t.path = remove_dot_segments(r.path);
    t.query = r.query;
    return join(t);
  }
  t.authority = base.authority;
  if (r.path.empty()) {
    t.path = base.path;
    // On a base of "/list?x=1", "?x=2" gives "/list?x=2", while "#f" keeps x=1. A bare "?" counts
    // as a query and replaces the base's with an empty one.
    t.query = r.query ? r.query : base.query;
  } else {
    t.path = remove_dot_segments(r.path.front() == '/' ? r.path : merge(base, r.path));
    t.query = r.query;
  }
  return join(t);
}

std::optional<std::string> next_page_address(std::string_view base, std::string_view written) {
  while (!written.empty() && blank(written.front())) written.remove_prefix(1);
  while (!written.empty() && blank(written.back())) written.remove_suffix(1);
  if (written.empty()) return std::nullopt;
  if (base.empty()) return std::string(written);
  return resolve_reference(base, written);
}

std::optional<std::string> absolute_web_address(std::string_view text) {
  for (const std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    if (text.size() < scheme.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < scheme.size() && same; ++i) {
      // The cast to unsigned char matters: tolower is undefined for negative values other than
      // EOF, which non-ASCII bytes can be.
      same = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))) == scheme[i];
    }
    if (same) return std::string(scheme) + std::string(text.substr(scheme.size()));
  }
  return std::nullopt;
}

}  // namespace vx::adaptors::api
