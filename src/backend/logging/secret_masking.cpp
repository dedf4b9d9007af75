#include "backend/logging/secret_masking.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <memory>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include "backend/core/base64.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/utf8.hpp"
#include "backend/core/value_map.hpp"

namespace vx {

namespace {

constexpr std::size_t npos = std::string_view::npos;

constexpr std::array<std::string_view, 8> kCredentialParts = {
    "password", "secret", "token", "key", "credential", "pass", "pwd", "private"};

// Words that make a name an address: "auth_url" or "oauth_root" says where
// a service is, which every log line and answer has to show.
constexpr std::array<std::string_view, 10> kAddressWords = {"url",    "uri",    "host",   "hostname", "root",
                                                            "server", "domain", "origin", "endpoint", "address"};

// The words of a name: runs of letters and digits, a capital after a small
// letter starting a new one ("basicAuth" is "basic", "auth").
std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  char previous = 0;
  for (const char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      if (!word.empty() && std::isupper(static_cast<unsigned char>(c)) != 0 &&
          std::islower(static_cast<unsigned char>(previous)) != 0) {
        words.push_back(std::move(word));
        word.clear();
      }
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    previous = c;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// "auth" in a lower-cased name, but not as the start of "author" or
// "authority" ("authorization" and "authorise" are authentication again).
bool holds_auth(std::string_view lower) {
  for (std::size_t at = lower.find("auth"); at != npos; at = lower.find("auth", at + 1)) {
    const std::string_view rest = lower.substr(at);
    if (!rest.starts_with("author") || rest.starts_with("authoriz") || rest.starts_with("authoris")) return true;
  }
  return false;
}

bool names_an_address(std::string_view name) {
  const auto words = name_words(name);
  return std::any_of(words.begin(), words.end(), [](const std::string& word) {
    return std::find(kAddressWords.begin(), kAddressWords.end(), word) != kAddressWords.end();
  });
}

bool looks_like_url_or_connection_string(std::string_view text) {
  return text.find("://") != std::string_view::npos || text.find('=') != std::string_view::npos;
}

// A secret found in a connection string: the span of the text it covers,
// and the secret as written and as the driver receives it (unquoted,
// percent-decoded), for masking it wherever else it turns up.
struct Found {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<std::string> values;
};

bool is_key_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '-';
}

// What separates the items of the key-value forms: ";" (ODBC), blanks
// (libpq) and "?", "&" (a URL's query).
bool is_item_separator(char c) { return c == ';' || c == '&' || c == '?' || is_ascii_space(c); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

void add_value(Found& f, std::string value) {
  if (!value.empty() && std::find(f.values.begin(), f.values.end(), value) == f.values.end()) {
    f.values.push_back(std::move(value));
  }
}

std::optional<Found> userinfo_password(std::string_view text);

// The Base64 form of "user:password" that an HTTP client sends in its
// Authorization header for a URL's user information (each part
// percent-decoded first), "user:password" itself: a service echoing that
// header shows it.
std::optional<std::string> userinfo_basic_credentials(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == npos) return std::nullopt;
  const auto found = userinfo_password(url);
  if (!found) return std::nullopt;
  const std::size_t user_begin = scheme + 3;
  const std::string user = percent_decoded(url.substr(user_begin, found->begin - 1 - user_begin));
  return user + ":" + percent_decoded(url.substr(found->begin, found->end - found->begin));
}

// "scheme://user:password@host…", and the same without a scheme
// ("user:password@host/db"). The credentials end at the last "@" before the
// host's end, so a password written with a bare "@" is hidden whole; an "@"
// past a "?" counts only when no path comes before that "?".
std::optional<Found> userinfo_password(std::string_view text) {
  const std::size_t scheme = text.find("://");
  const std::size_t begin = scheme == npos ? 0 : scheme + 3;
  const std::size_t at = text.find('@', begin);
  if (at == npos) return std::nullopt;
  const std::size_t colon = text.find(':', begin);
  if (colon == npos || colon > at) return std::nullopt;
  // A user name holds none of these; a key-value string or a path does.
  if (text.substr(begin, colon - begin).find_first_of("/=;&?#{}'\" \t\r\n") != npos) return std::nullopt;
  const std::size_t query = text.find_first_of("?#", begin);
  if (query < at && text.substr(colon, query - colon).find('/') != npos) return std::nullopt;
  const std::size_t host_end = std::min(text.find_first_of("/?#", at + 1), text.size());
  const std::size_t end = text.rfind('@', host_end - 1);
  if (end <= colon + 1) return std::nullopt;
  Found f{colon + 1, end, {}};
  const std::string_view raw = text.substr(colon + 1, end - colon - 1);
  add_value(f, std::string(raw));
  add_value(f, percent_decoded(raw));
  return f;
}

// Where the value starting at `v` ends: after its closing brace ("}}" is a
// brace inside) or quote (backslash or a doubled quote escapes), else at
// the separator that starts the next "key=" item, or at the end.
std::size_t value_end(std::string_view text, std::size_t v) {
  const std::size_t n = text.size();
  if (v < n && text[v] == '{') {
    for (std::size_t j = v + 1; j < n; ++j) {
      if (text[j] != '}') continue;
      if (j + 1 < n && text[j + 1] == '}') {
        ++j;
        continue;
      }
      return j + 1;
    }
    return n;
  }
  if (v < n && (text[v] == '\'' || text[v] == '"')) {
    const char quote = text[v];
    for (std::size_t j = v + 1; j < n; ++j) {
      if (text[j] == '\\') {
        ++j;
      } else if (text[j] == quote) {
        if (j + 1 < n && text[j + 1] == quote) {
          ++j;
          continue;
        }
        return j + 1;
      }
    }
    return n;
  }
  for (std::size_t j = v; j < n; ++j) {
    if (!is_item_separator(text[j])) continue;
    std::size_t s = j;
    while (s < n && is_item_separator(text[s])) ++s;
    if (s == n) return j;
    std::size_t k = s;
    while (k < n && is_key_char(text[k])) ++k;
    if (k > s) {
      while (k < n && is_blank(text[k])) ++k;
      if (k < n && text[k] == '=') return j;
    }
    j = s - 1;
  }
  return n;
}

// The value as the driver reads it: braces and quotes taken off, their
// escapes undone.
std::string unquoted(std::string_view value) {
  if (value.size() < 2) return std::string(value);
  const char open = value.front();
  const char close = open == '{' ? '}' : open;
  if ((open != '{' && open != '\'' && open != '"') || value.back() != close) return std::string(value);
  std::string out;
  const std::string_view inner = value.substr(1, value.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (open != '{' && inner[i] == '\\' && i + 1 < inner.size()) {
      out.push_back(inner[++i]);
    } else if (inner[i] == close && i + 1 < inner.size() && inner[i + 1] == close) {
      out.push_back(inner[++i]);
    } else {
      out.push_back(inner[i]);
    }
  }
  return out;
}

std::vector<Found> find_secrets(std::string_view text, bool nested);

// Every "key=value" item whose key names a credential: ODBC
// ("PWD={a;b};"), libpq ("host=h password='p w'") and a URL's query
// ("?sslpassword=…"). A percent-encoded value that is itself a connection
// string with a secret (a URL's "odbc_connect") is hidden whole.
void key_value_secrets(std::string_view text, bool nested, std::vector<Found>& out) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if ((i != 0 && !is_item_separator(text[i - 1])) || !is_key_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t k = i;
    while (k < n && is_key_char(text[k])) ++k;
    std::size_t eq = k;
    while (eq < n && is_blank(text[eq])) ++eq;
    if (eq == n || text[eq] != '=') {
      i = k;
      continue;
    }
    const std::string_view key = text.substr(i, k - i);
    std::size_t v = eq + 1;
    while (v < n && is_blank(text[v])) ++v;
    const std::size_t end = value_end(text, v);
    const std::string_view value = text.substr(v, end - v);
    if (!value.empty() && is_credential_key(key)) {
      Found f{v, end, {}};
      add_value(f, std::string(value));
      add_value(f, unquoted(value));
      add_value(f, percent_decoded(value));
      out.push_back(std::move(f));
    } else if (!nested && value.find('%') != npos) {
      const std::string decoded = percent_decoded(value);
      Found f{v, end, {}};
      for (const Found& inner : find_secrets(decoded, true)) {
        for (const auto& s : inner.values) add_value(f, s);
      }
      if (!f.values.empty()) out.push_back(std::move(f));
    }
    i = std::max(end, k);
  }
}

std::vector<Found> find_secrets(std::string_view text, bool nested) {
  std::vector<Found> out;
  if (auto f = userinfo_password(text)) out.push_back(std::move(*f));
  key_value_secrets(text, nested, out);
  return out;
}

// `text` with every span replaced by the masked text; overlapping spans
// are masked once.
std::string mask_spans(std::string_view text, std::vector<Found> found) {
  if (found.empty()) return std::string(text);
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.begin < b.begin; });
  std::string out;
  std::size_t pos = 0;
  for (const Found& f : found) {
    if (f.end <= pos) continue;
    out.append(text.substr(pos, f.begin > pos ? f.begin - pos : 0));
    out += MASKED_SECRET;
    pos = f.end;
  }
  out.append(text.substr(pos));
  return out;
}


// ------------------------------------------------ a secret in its encodings
//
// A service, a client or a log writes a secret in whatever form its text
// needs: as it is, percent-encoded (either case of hex, "+" for a space,
// some characters left as they are), JSON-escaped ("\u00e4", "\/", a
// surrogate pair), or escaped twice over when such a text is quoted again
// ("\\u00e4"). Rather than list every form, the secret is matched one
// character at a time, each character in any of the forms it may take.

// One character of a secret: its bytes, and its code point when the bytes
// are one UTF-8 character (a stray byte stands for itself alone). A run of
// backslashes is one unit, so that an escaped text's doubled run is one
// choice to make, not one per backslash.
struct SecretChar {
  std::string_view bytes;
  char32_t code_point = 0;
  bool character = false;
  std::size_t backslashes = 0;
  // The letter in its other case (UTF-8), for a value matched in either
  // case; empty when it has none or case counts.
  std::string other{};
};

// The same letter in its other case, or 0: the one-to-one pairs of ASCII,
// Latin-1, Latin Extended-A, Greek and Cyrillic. A letter whose other case
// is longer ("ß" as "SS") or depends on its place (a final sigma) has
// none.
char32_t other_case(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 0x20;
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c < 0xC0) return 0;
  if (c <= 0xDE) return c == 0xD7 ? 0 : c + 0x20;
  if (c <= 0xFE) return c == 0xDF || c == 0xF7 ? 0 : c - 0x20;
  if (c == 0xFF) return 0x178;
  if (c == 0x178) return 0xFF;
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c ^ 1;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) != 0 ? c + 1 : c - 1;
  if (c >= 0x391 && c <= 0x3A9) return c == 0x3A2 ? 0 : c + 0x20;
  if (c >= 0x3B1 && c <= 0x3C9) return c == 0x3C2 ? 0 : c - 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return 0;
}

std::vector<SecretChar> secret_chars(std::string_view secret, bool either_case = false) {
  std::vector<SecretChar> out;
  const char* p = secret.data();
  const char* end = p + secret.size();
  while (p < end) {
    if (*p == '\\') {
      const char* q = p;
      while (q < end && *q == '\\') ++q;
      out.push_back(SecretChar{std::string_view(p, static_cast<std::size_t>(q - p)), U'\\', true,
                               static_cast<std::size_t>(q - p)});
      p = q;
      continue;
    }
    const utf8::Step step = utf8::strict_step(p, end);
    SecretChar c;
    c.bytes = std::string_view(p, step.valid ? step.length : 1);
    if (step.valid) {
      const char* q = p;
      c.code_point = utf8::decode(q, end);
      c.character = true;
      if (const char32_t other = either_case ? other_case(c.code_point) : 0; other != 0) utf8::append(c.other, other);
    }
    out.push_back(std::move(c));
    p += c.bytes.size();
  }
  return out;
}

int hex_value(std::string_view text, std::size_t at, std::size_t digits) {
  if (at + digits > text.size()) return -1;
  int value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int d = hex_digit(text[at + i]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

// The character a JSON or Python escape letter stands for, or 0.
char32_t escaped_char(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\'': return '\'';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

// A run of backslashes before an escape letter: one, or more where a text
// was escaped again and again (a JSON text quoted in JSON doubles them). A
// longer run is no escape of ours, and is not scanned further: a hostile
// answer of backslashes costs one look at each of them.
constexpr std::size_t kMaxEscapeRun = 8;

std::size_t backslash_run(std::string_view text, std::size_t at) {
  std::size_t e = at;
  while (e < text.size() && text[e] == '\\' && e - at <= kMaxEscapeRun) ++e;
  return e - at;
}

std::size_t reference_end(std::string_view text, std::size_t at, char32_t cp);
std::size_t single_byte_end(std::string_view text, std::size_t at, unsigned char b, bool other_layers = false);

// Where the backslash that starts an escape ends: a run of backslashes as
// it is, or, when `other_layers`, one backslash percent-encoded ("%5C", a
// JSON text put in a URL) or markup-escaped ("&#92;").
std::size_t backslashes_end(std::string_view text, std::size_t at, bool other_layers) {
  if (at >= text.size()) return npos;
  const std::size_t run = backslash_run(text, at);
  if (run > kMaxEscapeRun) return npos;
  if (run > 0) return at + run;
  if (!other_layers) return npos;
  if (text[at] == '%') return single_byte_end(text, at, '\\');
  if (text[at] == '&') return reference_end(text, at, '\\');
  return npos;
}

// Where one backslash-escape of `c` that starts at `at` ends, or npos.
// With `other_layers` the backslash and the escape letter may stand in a
// percent or markup form of their own ("%5Cu0026", "\&quot;", "%5C%22").
std::size_t escape_end(std::string_view text, std::size_t at, const SecretChar& c, bool other_layers) {
  const std::size_t e = backslashes_end(text, at, other_layers);
  if (e == npos || e == text.size()) return npos;
  const char32_t cp = c.code_point;
  if (text[e] == 'u') {
    const int unit = hex_value(text, e + 1, 4);
    if (unit < 0) return npos;
    if (cp <= 0xFFFF) return static_cast<char32_t>(unit) == cp ? e + 5 : npos;
    // Beyond the first plane: a surrogate pair, each half escaped alike.
    if (static_cast<char32_t>(unit) != 0xD800 + ((cp - 0x10000) >> 10)) return npos;
    const std::size_t low = backslashes_end(text, e + 5, other_layers);
    if (low == npos || low >= text.size() || text[low] != 'u') return npos;
    const int second = hex_value(text, low + 1, 4);
    return second >= 0 && static_cast<char32_t>(second) == 0xDC00 + ((cp - 0x10000) & 0x3FF) ? low + 5 : npos;
  }
  if (text[e] == 'x') {
    const int value = hex_value(text, e + 1, 2);
    return value >= 0 && static_cast<char32_t>(value) == cp ? e + 3 : npos;
  }
  const char32_t plain = escaped_char(text[e]);
  if (plain != 0 && plain == cp) return e + 1;
  // A quote or slash escaped as itself, that letter written in another form.
  if (other_layers && (cp == '"' || cp == '\'' || cp == '/')) {
    if (text[e] == '%') return single_byte_end(text, e, static_cast<unsigned char>(cp));
    if (text[e] == '&') return reference_end(text, e, cp);
  }
  return npos;
}

// Percent-encoding applied again turns each "%" into "%25": a byte is read
// through at most this many layers ("%26", "%2526", "%252526"), as a
// backslash of the secret is read doubled once or twice over. A deeper run
// of "%25" is no form of ours and costs one look at each of its layers.
constexpr std::size_t kMaxPercentLayers = 3;

// Where byte `b` can end when it starts at `at`: as it is, or
// percent-encoded (hex in either case) through up to kMaxPercentLayers
// layers, and with `other_layers` its "%" markup-escaped ("&#37;26"). Only
// a "%" of the secret reads more than one way.
template <typename Add>
void byte_ends(std::string_view text, std::size_t at, unsigned char b, Add&& add, bool other_layers = false) {
  if (at >= text.size()) return;
  if (static_cast<unsigned char>(text[at]) == b) add(at + 1);
  if (other_layers && text[at] == '&') {
    const std::size_t p = reference_end(text, at, '%');
    if (p != npos && hex_value(text, p, 2) == b) add(p + 2);
  }
  if (text[at] != '%') return;
  std::size_t p = at + 1;
  for (std::size_t layer = 0; layer < kMaxPercentLayers; ++layer) {
    if (hex_value(text, p, 2) == b) add(p + 2);
    if (text.compare(p, 2, "25") != 0) return;
    p += 2;
  }
}

// Where byte `b` ends when it can end in one place only (any byte but
// "%"), or npos.
std::size_t single_byte_end(std::string_view text, std::size_t at, unsigned char b, bool other_layers) {
  std::size_t end = npos;
  byte_ends(text, at, b, [&end](std::size_t e) { end = e; }, other_layers);
  return end;
}

// Where the ASCII letters of `word` end when they start at `at`, matched
// in either case, or npos.
std::size_t word_end(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return npos;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return npos;
  }
  return at + word.size();
}

// A numeric character reference carries at most this many digits after
// its leading zeros: a longer number is no character, and is not read
// further. Leading zeros are skipped however many, one look at each.
constexpr std::size_t kMaxReferenceDigits = 10;

// Where the "&" of a reference ends: as it is or percent-encoded, and with
// `other_layers` JSON-escaped too ("\u0026amp;", an escaped page put in
// JSON).
std::size_t ampersand_end(std::string_view text, std::size_t at, bool other_layers) {
  const std::size_t p = single_byte_end(text, at, '&');
  if (p != npos || !other_layers || at >= text.size() || text[at] != '\\') return p;
  return escape_end(text, at, SecretChar{"&", U'&', true, 0}, false);
}

// Where a markup escape of code point `cp` that starts at `at` can end:
// "&amp;" "&lt;" "&gt;" "&quot;" "&apos;", "&#38;" or "&#x26;" (any case,
// any number of leading zeros), its "&", "#" and ";" percent-encoded too
// when the escaped text went into a URL. As browsers read them, the four
// names but "apos" and every numeric reference may go without their ";".
template <typename Add>
void reference_ends(std::string_view text, std::size_t at, char32_t cp, bool other_layers, Add&& add) {
  std::size_t p = ampersand_end(text, at, other_layers);
  if (p == npos || p >= text.size()) return;
  auto close = [&](std::size_t q, bool optional) {
    if (q == npos) return;
    if (const std::size_t semicolon = single_byte_end(text, q, ';'); semicolon != npos) add(semicolon);
    if (optional) add(q);
  };
  const std::size_t hash = single_byte_end(text, p, '#');
  if (hash == npos) {
    std::string_view name;
    switch (cp) {
      case '&': name = "amp"; break;
      case '<': name = "lt"; break;
      case '>': name = "gt"; break;
      case '"': name = "quot"; break;
      case '\'': name = "apos"; break;
      default: return;
    }
    close(word_end(text, p, name), cp != '\'');
    return;
  }
  p = hash;
  const bool hex = p < text.size() && (text[p] == 'x' || text[p] == 'X');
  if (hex) ++p;
  auto digit = [hex](char d) { return hex ? hex_digit(d) : (d >= '0' && d <= '9' ? d - '0' : -1); };
  const std::size_t first = p;
  while (p < text.size() && text[p] == '0') ++p;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  while (p < text.size() && digits < kMaxReferenceDigits) {
    const int d = digit(text[p]);
    if (d < 0) break;
    value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
    ++digits;
    ++p;
  }
  // No digit, a longer number, or another character.
  if (p == first || (p < text.size() && digit(text[p]) >= 0) || value != cp) return;
  close(p, true);
}

// The longest ending of a markup escape of `cp` at `at`, or npos.
std::size_t reference_end(std::string_view text, std::size_t at, char32_t cp) {
  std::size_t end = npos;
  reference_ends(text, at, cp, false, [&end](std::size_t e) {
    if (end == npos || e > end) end = e;
  });
  return end;
}

// Where `c` can end when it starts at `at`: each byte as it is or
// percent-encoded (layered), a space as "+", a character in a
// backslash-escape or a markup escape, a backslash doubled; an escape's
// own introducer may stand in another escape's form ("%5Cu0026",
// "\u0026amp;", "\&quot;", "&#37;26").
template <typename Add>
void one_char_ends(std::string_view text, std::size_t at, const SecretChar& c, Add&& add) {
  if (c.backslashes > 0) {
    // The run doubled once or twice over by escaping.
    const std::size_t k = c.backslashes;
    std::size_t run = 0;
    while (at + run < text.size() && text[at + run] == '\\' && run < 4 * k) ++run;
    for (const std::size_t times : {4, 2}) {
      if (k * times <= run) add(at + k * times);
    }
  }
  const bool introduced = text[at] == '\\' || text[at] == '&' || text[at] == '%';
  if (c.character && c.backslashes <= 1 && introduced && (c.code_point < 0xD800 || c.code_point > 0xDFFF)) {
    add(escape_end(text, at, c, true));
  }
  if (c.character && c.backslashes <= 1 && introduced) reference_ends(text, at, c.code_point, true, add);
  if (c.bytes.size() == 1) {
    byte_ends(text, at, static_cast<unsigned char>(c.bytes.front()), add, true);
  } else {
    // A character of several bytes holds no "%": each byte reads one way.
    std::size_t q = at;
    for (const char b : c.bytes) {
      q = q == npos ? npos : single_byte_end(text, q, static_cast<unsigned char>(b), true);
    }
    add(q);
  }
  // A space as "+", that "+" perhaps percent-encoded again.
  if (c.character && c.code_point == ' ') byte_ends(text, at, '+', add);
}

// Where `c` can end when it starts at `at`, in each of its forms and, for
// a value matched in either case, its other case's; the longer endings
// first.
void char_ends(std::string_view text, std::size_t at, const SecretChar& c, std::vector<std::size_t>& ends) {
  ends.clear();
  auto add = [&ends](std::size_t end) {
    if (end != npos && std::find(ends.begin(), ends.end(), end) == ends.end()) ends.push_back(end);
  };
  if (at >= text.size()) return;
  one_char_ends(text, at, c, add);
  if (!c.other.empty()) {
    const char* p = c.other.data();
    const char32_t cp = utf8::decode(p, c.other.data() + c.other.size());
    one_char_ends(text, at, SecretChar{c.other, cp, true, 0, {}}, add);
  }
  std::sort(ends.begin(), ends.end(), std::greater<>());
}

// Where the line break at `at` ends, or `at` when none starts there.
std::size_t after_line_break(std::string_view text, std::size_t at) {
  for (const std::string_view line_break : {"\r\n", "\n", "\\r\\n", "\\n"}) {
    if (text.compare(at, line_break.size(), line_break) == 0) return at + line_break.size();
  }
  return at;
}

// Where the secret ends when it starts at `at`, or npos. Where a character
// reads more than one way each way is tried; `dead` keeps the (character,
// position) pairs from which no way led to the end, for the whole pass, so
// no pair is tried twice; a secret with one such character at most needs
// none.
//
// With `lines`, a Base64 text's line break ("\n" or "\r\n", as it is or
// JSON-escaped) may stand before any character but the first: Base64 is
// wrapped at 76 columns in mail and PEM-like texts.
//
// `ends` is room for the endings of one character, kept by the caller so a
// pass over a long text allocates none at each place it tries.
std::size_t secret_end(std::string_view text, std::size_t at, const std::vector<SecretChar>& chars, std::size_t from,
                       std::unordered_set<std::uint64_t>* dead, bool lines, std::vector<std::size_t>& ends) {
  for (std::size_t i = from; i < chars.size(); ++i) {
    if (lines && i > 0) at = after_line_break(text, at);
    char_ends(text, at, chars[i], ends);
    if (ends.empty()) return npos;
    if (ends.size() == 1) {
      at = ends.front();
      continue;
    }
    const std::vector<std::size_t> choices = ends;
    for (const std::size_t choice : choices) {
      if (dead != nullptr && dead->contains((i + 1) * (text.size() + 1) + choice)) continue;
      if (const std::size_t end = secret_end(text, choice, chars, i + 1, dead, lines, ends); end != npos) return end;
      if (dead != nullptr) dead->insert((i + 1) * (text.size() + 1) + choice);
    }
    return npos;
  }
  return at;
}

// Whether a form of the secret's first character can start with `c`.
bool may_start(char c, const SecretChar& first) {
  return c == first.bytes.front() || c == '%' || c == '\\' || c == '&' || (c == '+' && first.code_point == ' ') ||
         (!first.other.empty() && c == first.other.front());
}

// Whether `c` starts `first` as the one byte it is, or its other case is,
// which no escape introduces: that form of it ends at the byte after.
bool as_its_own_byte(char c, const SecretChar& first) {
  if (first.bytes.size() != 1 || first.backslashes > 0 || c == '%' || c == '\\' || c == '&' || c == '+') return false;
  return c == first.bytes.front() || (first.other.size() == 1 && c == first.other.front());
}

// Whether `c` can start `next` after the character before it; in wrapped
// Base64 a line break may come first.
bool may_follow(char c, const SecretChar& next, bool lines) {
  return may_start(c, next) || (lines && (c == '\n' || c == '\r'));
}
}  // namespace

std::vector<std::string> base64_forms_of(std::string_view secret, bool with_secret) {
  std::vector<std::string> out;
  if (with_secret) out.emplace_back(secret);
  auto add = [&out](std::string form) {
    if (std::find(out.begin(), out.end(), form) == out.end()) out.push_back(std::move(form));
  };
  const std::string standard = base64_encode(secret);
  std::string url_safe = standard;
  std::replace(url_safe.begin(), url_safe.end(), '+', '-');
  std::replace(url_safe.begin(), url_safe.end(), '/', '_');
  for (const std::string& padded : {standard, url_safe}) {
    add(padded);
    add(padded.substr(0, padded.find_last_not_of('=') + 1));
  }
  return out;
}

namespace {
using Span = std::pair<std::size_t, std::size_t>;

// One text a secret is sought as, and how.
struct Form {
  std::string text;
  bool either_case = false;  // the value itself and its hex: letters in either case
  bool lines = false;        // Base64: wrapped lines
  // A run of the Base64 of a longer text that holds the secret: the
  // characters that carry only the secret's bits. The character before the
  // run carries the secret's first `lead_bits` bits as its last ones, the
  // one after its last `trail_bits` bits as its first ones; the run counts
  // only when they do, and is masked with them.
  unsigned lead_bits = 0;
  unsigned lead_value = 0;
  unsigned trail_bits = 0;
  unsigned trail_value = 0;
};

// A shorter run of a longer text's Base64 is a word any text may hold.
constexpr std::size_t kMinBase64Run = 6;

// The runs of the Base64 of any text that holds `secret`, at each of the
// three places its first byte can take in a group of three, in both
// alphabets: a whole header line ("Authorization: Bearer <token>") or a
// document encoded whole.
void add_base64_runs(std::string_view secret, std::vector<Form>& forms) {
  const std::size_t n = secret.size();
  if (n == 0) return;
  for (std::size_t k = 0; k < 3; ++k) {
    std::string stream(k, '\0');
    stream += secret;
    const std::string encoded = base64_encode(stream);
    // The characters whose six bits all lie in the secret's.
    const std::size_t first = (8 * k + 5) / 6;
    const std::size_t end = 8 * (k + n) / 6;
    if (end < first + kMinBase64Run) continue;
    Form f;
    f.text = encoded.substr(first, end - first);
    f.lines = true;
    f.lead_bits = static_cast<unsigned>(6 * first - 8 * k);
    if (f.lead_bits > 0) f.lead_value = static_cast<unsigned char>(secret.front()) >> (8 - f.lead_bits);
    f.trail_bits = static_cast<unsigned>(8 * (k + n) - 6 * end);
    if (f.trail_bits > 0) f.trail_value = static_cast<unsigned char>(secret.back()) & ((1U << f.trail_bits) - 1);
    Form url_safe = f;
    std::replace(url_safe.text.begin(), url_safe.text.end(), '+', '-');
    std::replace(url_safe.text.begin(), url_safe.text.end(), '/', '_');
    const bool differs = url_safe.text != f.text;
    forms.push_back(std::move(f));
    if (differs) forms.push_back(std::move(url_safe));
  }
}

// The six bits of a Base64 character of either alphabet, or -1.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// The Base64 character that starts at `at` (after a line break, perhaps):
// its bits and where it ends; "+" and "/" may be percent-encoded, "/"
// JSON-escaped.
std::optional<std::pair<int, std::size_t>> base64_char_at(std::string_view text, std::size_t at) {
  at = after_line_break(text, at);
  if (at >= text.size()) return std::nullopt;
  if (const int v = base64_value(text[at]); v >= 0) return std::pair{v, at + 1};
  if (text[at] == '%') {
    const int byte = hex_value(text, at + 1, 2);
    if (byte == '+' || byte == '/') return std::pair{base64_value(static_cast<char>(byte)), at + 3};
  }
  if (text[at] == '\\' && at + 1 < text.size() && text[at + 1] == '/') return std::pair{63, at + 2};
  return std::nullopt;
}

// The Base64 character that ends at `end` (before a line break, perhaps):
// its bits and where it starts.
std::optional<std::pair<int, std::size_t>> base64_char_before(std::string_view text, std::size_t end) {
  for (const std::string_view line_break : {"\r\n", "\n", "\\r\\n", "\\n"}) {
    if (end >= line_break.size() && text.substr(end - line_break.size(), line_break.size()) == line_break) {
      end -= line_break.size();
      break;
    }
  }
  if (end == 0) return std::nullopt;
  if (end >= 3 && text[end - 3] == '%') {
    const int byte = hex_value(text, end - 2, 2);
    if (byte == '+' || byte == '/') return std::pair{base64_value(static_cast<char>(byte)), end - 3};
  }
  const int v = base64_value(text[end - 1]);
  if (v < 0) return std::nullopt;
  return std::pair{v, end >= 2 && v == 63 && text[end - 2] == '\\' ? end - 2 : end - 1};
}

// Whether the characters around a run found for `form` carry the secret's
// bits it leaves out; `span` then takes them in.
bool edges_hold(std::string_view text, const Form& form, Span& span) {
  Span wider = span;
  if (form.lead_bits > 0) {
    const auto before = base64_char_before(text, span.first);
    if (!before || (static_cast<unsigned>(before->first) & ((1U << form.lead_bits) - 1)) != form.lead_value) {
      return false;
    }
    wider.first = before->second;
  }
  if (form.trail_bits > 0) {
    const auto after = base64_char_at(text, span.second);
    if (!after || (static_cast<unsigned>(after->first) >> (6 - form.trail_bits)) != form.trail_value) return false;
    wider.second = after->second;
  }
  span = wider;
  return true;
}

// The forms of a list of secrets made ready to seek: each form's
// characters, and for each byte the forms whose first character may start
// there. Messages are masked one after another with the same secrets, so
// the last list's is kept for the next text.
struct Prepared {
  std::vector<std::string> secrets;
  std::size_t min_length = 0;
  std::vector<Form> forms;
  std::vector<std::vector<SecretChar>> chars;  // their views point into `forms`, which stays as it is
  std::array<std::vector<std::uint32_t>, 256> starting;
  std::array<bool, 256> starts{};  // whether starting[b] holds any form
  // Bit `n` of follows[b]: some form may start at byte `b` followed by
  // byte `n`. Most places of a long text are passed over by this alone.
  std::array<std::array<std::uint64_t, 4>, 256> follows{};

  [[nodiscard]] bool may_begin(unsigned char b, unsigned char n) const {
    return (follows[b][n >> 6] >> (n & 63)) & 1U;
  }
};

void add_forms(const std::string& secret, std::vector<Form>& forms);

const Prepared& prepared_for(const std::vector<std::string>& secrets, std::size_t min_length) {
  thread_local std::unique_ptr<Prepared> last;
  if (last && last->min_length == min_length && last->secrets == secrets) return *last;
  auto p = std::make_unique<Prepared>();
  p->secrets = secrets;
  p->min_length = min_length;
  for (const auto& s : secrets) {
    if (s.size() >= min_length) add_forms(s, p->forms);
  }
  p->chars.reserve(p->forms.size());
  for (const Form& form : p->forms) {
    p->chars.push_back(secret_chars(form.text, form.either_case));
    if (p->chars.back().empty()) continue;
    const std::vector<SecretChar>& chars = p->chars.back();
    for (int b = 0; b < 256; ++b) {
      if (!may_start(static_cast<char>(b), chars.front())) continue;
      p->starting[b].push_back(static_cast<std::uint32_t>(p->chars.size() - 1));
      p->starts[b] = true;
      // As form_spans passes over a place: a first character standing as
      // its own byte must be followed by a start of the second.
      const bool own_byte = chars.size() > 1 && as_its_own_byte(static_cast<char>(b), chars.front());
      for (int n = 0; n < 256; ++n) {
        if (!own_byte || may_follow(static_cast<char>(n), chars[1], form.lines)) {
          p->follows[b][n >> 6] |= std::uint64_t{1} << (n & 63);
        }
      }
    }
  }
  last = std::move(p);
  return *last;
}

// The spans of `text` that hold one of the prepared forms, all sought in
// one pass: at each byte only the forms whose first character may start
// there.
void form_spans(std::string_view text, const Prepared& prepared, std::vector<Span>& spans) {
  struct Seeking {
    std::unordered_set<std::uint64_t> dead;
    std::size_t resume = 0;  // a form found is sought again after its end
  };
  if (prepared.forms.empty()) return;
  // Made at the first place a form may start: most texts have none.
  std::vector<Seeking> seeking;
  std::vector<std::size_t> ends;
  const std::size_t size = text.size();
  for (std::size_t at = 0; at < size; ++at) {
    // The places no form can start at, passed over in a tight loop: a long
    // text is nearly all such places.
    while (at < size && !prepared.starts[static_cast<unsigned char>(text[at])]) ++at;
    if (at == size) break;
    const char byte = text[at];
    const std::vector<std::uint32_t>& starting = prepared.starting[static_cast<unsigned char>(byte)];
    if (at + 1 < text.size() &&
        !prepared.may_begin(static_cast<unsigned char>(byte), static_cast<unsigned char>(text[at + 1]))) {
      continue;
    }
    for (const std::uint32_t index : starting) {
      const Form& form = prepared.forms[index];
      const std::vector<SecretChar>& chars = prepared.chars[index];
      // A first character that stands as its own byte ends at the next
      // one, where the second must then start in one of its forms.
      if (chars.size() > 1 && at + 1 < text.size() && as_its_own_byte(byte, chars.front()) &&
          !may_follow(text[at + 1], chars[1], form.lines)) {
        continue;
      }
      if (seeking.empty()) {
        seeking.resize(prepared.forms.size());
        ends.reserve(16);
      }
      Seeking& s = seeking[index];
      if (at < s.resume) continue;
      const std::size_t end = secret_end(text, at, prepared.chars[index], 0, &s.dead, form.lines, ends);
      if (end == npos) continue;
      Span span{at, end};
      if (!edges_hold(text, form, span)) continue;
      spans.push_back(span);
      s.resume = end;
    }
  }
}

// Each form `secret` is sought as: itself and its hex in either case, its
// Base64 whole (padded or not, either alphabet) and the runs of the Base64
// of a longer text that holds it. A secret shorter than
// kMinMaskedSecretLength only as it is.
void add_forms(const std::string& secret, std::vector<Form>& forms) {
  auto add = [&forms](Form f) {
    const bool known = std::any_of(forms.begin(), forms.end(), [&f](const Form& g) {
      return g.text == f.text && g.either_case == f.either_case && g.lead_bits == f.lead_bits &&
             g.trail_bits == f.trail_bits;
    });
    if (!known) forms.push_back(std::move(f));
  };
  if (secret.size() < kMinMaskedSecretLength) {
    add(Form{secret});
    return;
  }
  add(Form{secret, true});
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const char c : secret) {
    hex.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
    hex.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
  }
  add(Form{std::move(hex), true});
  for (auto& text : base64_forms_of(secret)) add(Form{std::move(text), false, true});
  std::vector<Form> runs;
  add_base64_runs(secret, runs);
  for (auto& run : runs) add(std::move(run));
}
}  // namespace

namespace {
std::string mask_all_forms(std::string text, const std::vector<std::string>& secrets, std::string_view mask,
                           std::size_t min_length);
}  // namespace

bool is_credential_key(std::string_view key) {
  const std::string lower = lower_ascii(key);
  if (lower == "code" || lower == "connection_string") return true;
  if (std::any_of(kCredentialParts.begin(), kCredentialParts.end(),
                  [&](std::string_view part) { return lower.find(part) != std::string::npos; })) {
    return true;
  }
  return holds_auth(lower) && !names_an_address(key);
}

std::string mask_url_password(std::string_view url) {
  if (url.find("://") == npos) return std::string(url);
  std::vector<Found> found;
  if (auto f = userinfo_password(url)) found.push_back(std::move(*f));
  return mask_spans(url, std::move(found));
}

std::optional<std::string> restore_url_password(std::string_view url, std::string_view stored) {
  if (url.find("://") == npos || stored.find("://") == npos) return std::nullopt;
  const auto own = userinfo_password(url);
  // The masked password may come back percent-encoded ("%2A%2A%2A"), as a
  // URL-building client writes it.
  if (!own || percent_decoded(url.substr(own->begin, own->end - own->begin)) != MASKED_SECRET) return std::nullopt;
  const auto kept = userinfo_password(stored);
  if (!kept) return std::nullopt;
  std::string out(url.substr(0, own->begin));
  out += stored.substr(kept->begin, kept->end - kept->begin);
  out += url.substr(own->end);
  return out;
}

std::string mask_connection_string(std::string_view text) { return mask_spans(text, find_secrets(text, false)); }

std::vector<std::string> connection_string_secrets(std::string_view text) {
  std::vector<std::string> out;
  for (const Found& f : find_secrets(text, false)) {
    for (const auto& s : f.values) {
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
  }
  return out;
}

Value mask_details(const Value& details) {
  if (!details.is_map()) return details;
  Value out = Value::map();
  for (const auto& [key, item] : details.as_map()) {
    const bool secret = key.is_string() && is_credential_key(key.as_string());
    if (item.is_map()) {
      out.as_map().set(key, mask_details(item));
    } else if (secret && item.is_string() && !item.as_string().empty()) {
      const std::string& text = item.as_string();
      // A connection string or URL keeps what locates the system.
      std::string masked = looks_like_url_or_connection_string(text) ? mask_connection_string(text) : text;
      out.as_map().set(key, masked == text ? Value(MASKED_SECRET) : Value(std::move(masked)));
    } else if (secret && !item.is_none() && item.truthy()) {
      out.as_map().set(key, Value(MASKED_SECRET));
    } else if (item.is_string() && item.as_string().find("://") != std::string::npos) {
      out.as_map().set(key, Value(mask_connection_string(item.as_string())));
    } else {
      out.as_map().set(key, item);
    }
  }
  return out;
}

std::string mask_known_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  return mask_all_forms(std::move(text), {std::string(secret)}, MASKED_SECRET, 1);
}

std::vector<std::string> connection_secrets(const ValueMap& details) {
  std::vector<std::string> out;
  auto add = [&](std::string s) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  for (const auto& [key, value] : details) {
    std::string text;
    if (value.is_string()) {
      text = value.as_string();
    } else if (value.is_int()) {
      text = std::to_string(value.as_int());
    } else {
      continue;
    }
    const bool credential = key.is_string() && is_credential_key(key.as_string());
    if (credential && key.as_string() != "connection_string" && !text.empty()) add(text);
    for (auto& s : connection_string_secrets(text)) add(std::move(s));
    // The header as sent and in the other forms of its Base64 a service
    // may echo it in (unpadded, URL-safe).
    if (auto basic = userinfo_basic_credentials(text)) {
      for (auto& form : base64_forms_of(*basic)) add(std::move(form));
    }
  }
  return out;
}

namespace {
// Where every secret of at least `min_length` bytes, with its hex and
// Base64 forms, stands in `text` in any form: each form is sought in the text as
// it came, and spans that overlap (two secrets sharing characters, a
// secret holding another) are joined, so no part of either shows.
std::vector<Span> secret_spans(std::string_view text, const std::vector<std::string>& secrets,
                               std::size_t min_length) {
  std::vector<Span> spans;
  if (secrets.empty() || text.empty()) return spans;
  form_spans(text, prepared_for(secrets, min_length), spans);
  std::sort(spans.begin(), spans.end());
  std::vector<Span> joined;
  for (const Span& span : spans) {
    if (!joined.empty() && span.first < joined.back().second) {
      joined.back().second = std::max(joined.back().second, span.second);
    } else {
      joined.push_back(span);
    }
  }
  return joined;
}

// `text` up to byte `keep` with each span masked; a span that starts
// before `keep` is masked whole, and nothing after `keep` is kept.
std::string masked_head(std::string text, const std::vector<Span>& spans, std::string_view mask, std::size_t keep) {
  if (spans.empty() && keep >= text.size()) return text;
  std::string out;
  std::size_t copied = 0;
  for (const Span& span : spans) {
    if (span.first >= keep) break;
    out.append(text, copied, span.first - copied);
    out += mask;
    copied = span.second;
  }
  if (copied < keep) out.append(text, copied, std::min(keep, text.size()) - copied);
  return out;
}

std::string mask_all_forms(std::string text, const std::vector<std::string>& secrets, std::string_view mask,
                           std::size_t min_length) {
  const auto spans = secret_spans(text, secrets, min_length);
  return masked_head(std::move(text), spans, mask, npos);
}
}  // namespace

std::string mask_secrets_head(std::string text, std::size_t keep, const std::vector<std::string>& secrets,
                              std::string_view mask) {
  const auto spans = secret_spans(text, secrets, kMinMaskedSecretLength);
  return masked_head(std::move(text), spans, mask, keep);
}

std::pair<std::string, std::size_t> mask_secrets_prefix(std::string_view text, std::size_t keep,
                                                        const std::vector<std::string>& secrets, std::string_view mask) {
  const auto inside_character = [&](std::size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  std::size_t end = std::min(keep, text.size());
  while (inside_character(end)) ++end;
  const auto spans = secret_spans(text, secrets, kMinMaskedSecretLength);
  for (const Span& span : spans) {
    if (span.first >= end) break;
    end = std::max(end, span.second);
  }
  while (inside_character(end)) ++end;
  return {masked_head(std::string(text), spans, mask, end), end};
}

std::optional<std::string> mask_secrets_if_held(std::string_view text, const std::vector<std::string>& secrets,
                                                std::string_view mask) {
  const auto spans = secret_spans(text, secrets, kMinMaskedSecretLength);
  if (spans.empty()) return std::nullopt;
  return masked_head(std::string(text), spans, mask, npos);
}

std::string mask_secrets(std::string text, std::vector<std::string> secrets, std::string_view mask) {
  return mask_all_forms(std::move(text), secrets, mask, kMinMaskedSecretLength);
}

}  // namespace vx
