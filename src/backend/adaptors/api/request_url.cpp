/*
 * Cuts a URL into raw parts and joins them again, and separately decodes, encodes and lists
 * form-style query text. Splitting and joining neither check nor decode anything, so escapes pass
 * through them untouched. A caller that edits a query takes it from the split, lists its pairs,
 * quotes the names and values it writes back, and joins the parts. No state is kept between calls.
 */
#include "backend/adaptors/api/request_url.hpp"

#include <cctype>

namespace vx::adaptors::api {

namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// Gives -1 for a character that is no hex digit, which form_unquote uses to tell an escape from a
// plain "%".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

UrlParts split_url(std::string_view url) {
  UrlParts out;
  std::string_view rest = url;
  // A colon marks a scheme only when a letter opens the text and scheme characters alone precede
  // it: "a/b:c" stays a path because of its slash, while "host:80/x" without "//" gives scheme
  // "host" and path "80/x".
  if (const std::size_t colon = rest.find(':');
      colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0])) != 0) {
    bool valid = true;
    for (std::size_t i = 0; i < colon; ++i) valid = valid && is_scheme_char(rest[i]);
    if (valid) {
      for (std::size_t i = 0; i < colon; ++i) out.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(rest[i])));
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?#");
    out.netloc = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // The fragment is cut off before the query is looked for, so in "/p#a?b" the "?" belongs to the
  // fragment "a?b" and the query stays empty.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    out.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  out.path = std::string(rest);
  return out;
}

std::string join_url(const UrlParts& parts) {
  std::string out;
  if (!parts.scheme.empty()) out += parts.scheme + ":";
  if (!parts.netloc.empty()) out += "//" + parts.netloc;
  out += parts.path;
  if (!parts.query.empty()) out += "?" + parts.query;
  if (!parts.fragment.empty()) out += "#" + parts.fragment;
  return out;
}

std::string form_unquote(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string form_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The byte must be unsigned before the shift below: a negative char would index outside kHex.
    // Byte 0xC3 gives "%C3".
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) != 0 || c == '_' || c == '.' || c == '-' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query, bool keep_blank) {
  std::vector<std::pair<std::string, std::string>> out;
  if (query.empty()) return out;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      // Pieces are cut at "&" and the first "=" before decoding, so an escaped "%26" stays inside
      // its value and "a=b=c" gives the value "b=c". Of "a=1&&b=&c" only a is kept without
      // `keep_blank`; with it b and c follow with empty values, and the empty piece is dropped
      // either way.
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        if (keep_blank) out.emplace_back(form_unquote(piece), "");
      } else if (eq + 1 < piece.size() || keep_blank) {
        out.emplace_back(form_unquote(piece.substr(0, eq)), form_unquote(piece.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace vx::adaptors::api
