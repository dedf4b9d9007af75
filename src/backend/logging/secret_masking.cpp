#include "backend/logging/secret_masking.hpp"

#include <algorithm>
#include <array>

#include "backend/core/helpers.hpp"
#include "backend/core/value_map.hpp"

namespace vx {

namespace {

constexpr std::array<std::string_view, 9> kCredentialParts = {
    "password", "secret", "token", "key", "authorization", "credential", "pass", "pwd", "private"};

bool looks_like_url_or_connection_string(std::string_view text) {
  return text.find("://") != std::string_view::npos || text.find('=') != std::string_view::npos;
}

}  // namespace

bool is_credential_key(std::string_view key) {
  const std::string lower = lower_ascii(key);
  if (lower == "code" || lower == "connection_string") return true;
  return std::any_of(kCredentialParts.begin(), kCredentialParts.end(),
                     [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

std::string mask_url_password(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority_begin = scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority_begin);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const std::string_view authority = url.substr(authority_begin, authority_end - authority_begin);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, authority_begin + colon + 1));
  out += MASKED_SECRET;
  out += url.substr(authority_begin + at);
  return out;
}

std::string mask_connection_string(std::string_view text) {
  std::string url_masked = mask_url_password(text);
  if (url_masked.find('=') == std::string::npos) return url_masked;
  // "Key=Value;Key=Value": mask values under credential keys, keep the rest.
  std::string out;
  std::size_t pos = 0;
  const std::string_view s = url_masked;
  while (pos <= s.size()) {
    std::size_t end = s.find(';', pos);
    if (end == std::string_view::npos) end = s.size();
    std::string_view part = s.substr(pos, end - pos);
    const std::size_t eq = part.find('=');
    if (eq != std::string_view::npos && eq > 0 && part.find("://") == std::string_view::npos) {
      std::string_view key = part.substr(0, eq);
      const std::size_t first = key.find_first_not_of(" \t");
      key = first == std::string_view::npos ? std::string_view{} : key.substr(first);
      if (is_credential_key(key) && eq + 1 < part.size()) {
        out.append(part.substr(0, eq + 1));
        out += MASKED_SECRET;
      } else {
        out.append(part);
      }
    } else {
      out.append(part);
    }
    if (end == s.size()) break;
    out += ';';
    pos = end + 1;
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
      out.as_map().set(key, Value(mask_url_password(item.as_string())));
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

}  // namespace vx
