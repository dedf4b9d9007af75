/*
 * Splits a database connection URL into driver name, credentials, host, port, database and query
 * pairs, and writes those parts back as text. Parsing cuts the raw text at its delimiters first
 * and percent-decodes each piece afterwards, so an encoded delimiter inside a value is not
 * mistaken for a real one; rendering encodes the values again. SQLite takes its own path in both
 * directions, because its database is a file path kept as written. Parse failures throw a
 * ValueError whose text is masked first.
 */
#include "backend/adaptors/database/url.hpp"

#include <cctype>
#include <charconv>

#include "backend/core/errors.hpp"
#include "backend/logging/secret_masking.hpp"

namespace vx::adaptors::database {

// The part before the first "+": "postgresql+psycopg" gives "postgresql", and a name without "+"
// is returned whole.
std::string DbUrl::dialect() const {
  const auto plus = drivername.find('+');
  return plus == std::string::npos ? drivername : drivername.substr(0, plus);
}

std::string DbUrl::driver() const {
  const auto plus = drivername.find('+');
  return plus == std::string::npos ? std::string() : drivername.substr(plus + 1);
}

// The pointer refers to the string held in `query`, so don't keep it across changes to the list.
// nullptr means the key is absent, which differs from a key with an empty value. With duplicate
// keys the first one wins.
const std::string* DbUrl::query_value(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Replaces the first match in place, the same entry query_value reads, so the order of the pairs
// is kept; a new key goes to the end.
void DbUrl::set_query(std::string key, std::string value) {
  for (auto& [k, v] : query) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  query.emplace_back(std::move(key), std::move(value));
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 0 is a valid digit, so callers must test for >= 0.
  return -1;
}

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The URL may carry a password, so it is masked before it enters the message.
[[noreturn]] void bad_url(std::string_view text) {
  throw ValueError("Could not parse database URL from string '" + mask_connection_string(text) + "'");
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it stays as written: "100%" is unchanged, while "%4A"
    // gives 4 * 16 + 10 = 74, "J".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    if (unreserved(c) || keep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      // A plain char may be negative for bytes from 0x80 up, which would index outside `hex`. Byte
      // 0xC3 becomes "%C3".
      const auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    }
  }
  return out;
}

std::string DbUrl::render(bool hide_password) const {
  std::string out = drivername + "://";
  // A password is written only along with a user name.
  if (username) {
    out += percent_encode(*username);
    if (password) out += ":" + (hide_password ? std::string("***") : percent_encode(*password));
    out += "@";
  }
  // A host holding ":" is an IPv6 address and needs brackets, or its colons would read as the port
  // separator.
  if (host) out += host->find(':') != std::string::npos ? "[" + *host + "]" : percent_encode(*host);
  if (port) out += ":" + std::to_string(*port);
  if (database) out += "/" + (dialect() == "sqlite" ? *database : percent_encode(*database, "/"));
  char sep = '?';
  for (const auto& [k, v] : query) {
    out += sep;
    out += percent_encode(k) + "=" + percent_encode(v);
    sep = '&';
  }
  return out;
}

DbUrl DbUrl::parse(std::string_view text) {
  DbUrl url;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) bad_url(text);
  url.drivername = std::string(text.substr(0, scheme_end));
  for (const char c : url.drivername) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '_' || c == '-' || c == '.')) bad_url(text);
  }
  std::string_view rest = text.substr(scheme_end + 3);
  const bool sqlite = url.dialect() == "sqlite";
  if (sqlite) {
    // The file path is everything after the third slash, taken as written.
    const auto slash = rest.find('/');
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    const auto q = path.find('?');
    if (q != std::string_view::npos) {
      std::string_view qs = path.substr(q + 1);
      path = path.substr(0, q);
      rest = std::string_view();
      while (!qs.empty()) {
        const auto amp = qs.find('&');
        const std::string_view item = qs.substr(0, amp);
        const auto eq = item.find('=');
        url.query.emplace_back(percent_decode(item.substr(0, eq)),
                               eq == std::string_view::npos ? std::string() : percent_decode(item.substr(eq + 1)));
        qs = amp == std::string_view::npos ? std::string_view() : qs.substr(amp + 1);
      }
    }
    if (!path.empty()) url.database = std::string(path);
    return url;
  }
  std::string_view query_text;
  // The query is cut off first, so "@", "/" or ":" in its values can't disturb the splits below.
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query_text = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // Credentials end at the first "@" (a password holding "@" is written
  // encoded), as long as the user name holds no "/".
  if (const auto at = rest.find('@'); at != std::string_view::npos) {
    const std::string_view creds = rest.substr(0, at);
    const auto colon = creds.find(':');
    const std::string_view user = creds.substr(0, colon);
    if (user.find('/') == std::string_view::npos) {
      url.username = percent_decode(user);
      // Without a colon the password stays unset; "user:@host" sets it to an empty string.
      if (colon != std::string_view::npos) url.password = percent_decode(creds.substr(colon + 1));
      rest = rest.substr(at + 1);
    }
  }
  std::string_view authority = rest;
  std::string_view path;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) bad_url(text);
    // For "[::1]:5432" this leaves ":5432" as the port and "::1" as the host.
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty()) {
      if (port.front() != ':') bad_url(text);
      port.remove_prefix(1);
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (!host.empty()) url.host = percent_decode(host);
  if (!port.empty()) {
    int p = 0;
    const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // from_chars stops at the first non-digit without an error, so the end pointer is checked too:
    // "54x" is rejected.
    if (ec != std::errc() || ptr != port.data() + port.size()) bad_url(text);
    url.port = p;
  }
  if (!path.empty()) url.database = percent_decode(path);
  while (!query_text.empty()) {
    const auto amp = query_text.find('&');
    const std::string_view item = query_text.substr(0, amp);
    if (!item.empty()) {
      const auto eq = item.find('=');
      // "+" must turn into a space before decoding, so that an encoded plus survives: "a+b%2Bc"
      // gives "a b+c".
      auto decode_plus = [](std::string_view s) {
        std::string t(s);
        for (auto& c : t) {
          if (c == '+') c = ' ';
        }
        return percent_decode(t);
      };
      url.query.emplace_back(decode_plus(item.substr(0, eq)),
                             eq == std::string_view::npos ? std::string() : decode_plus(item.substr(eq + 1)));
    }
    query_text = amp == std::string_view::npos ? std::string_view() : query_text.substr(amp + 1);
  }
  return url;
}

}  // namespace vx::adaptors::database
