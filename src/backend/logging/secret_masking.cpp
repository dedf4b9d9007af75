#include "backend/logging/secret_masking.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "backend/core/helpers.hpp"
#include "backend/core/value_map.hpp"

namespace vx {

namespace {

constexpr std::array<std::string_view, 9> kCredentialParts = {
    "password", "secret", "token", "key", "auth", "credential", "pass", "pwd", "private"};

bool looks_like_url_or_connection_string(std::string_view text) {
  return text.find("://") != std::string_view::npos || text.find('=') != std::string_view::npos;
}

constexpr std::size_t npos = std::string_view::npos;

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

}  // namespace

bool is_credential_key(std::string_view key) {
  const std::string lower = lower_ascii(key);
  if (lower == "code" || lower == "connection_string") return true;
  return std::any_of(kCredentialParts.begin(), kCredentialParts.end(),
                     [&](std::string_view part) { return lower.find(part) != std::string::npos; });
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
  if (!own || url.substr(own->begin, own->end - own->begin) != MASKED_SECRET) return std::nullopt;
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
  std::size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), MASKED_SECRET);
    pos += MASKED_SECRET.size();
  }
  return text;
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
  }
  return out;
}

std::string mask_secrets(std::string text, std::vector<std::string> secrets, std::string_view mask) {
  // The longest first, so a secret holding another is masked whole.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& s : secrets) {
    if (s.size() < kMinMaskedSecretLength) continue;
    for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + mask.size())) {
      text.replace(at, s.size(), mask);
    }
  }
  return text;
}

}  // namespace vx
