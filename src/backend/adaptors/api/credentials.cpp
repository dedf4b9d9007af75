/*
 * Keeps the secret values one connection holds and uses them in two ways: masking copies meant for
 * the log, and dropping the parts of a request that carry one. The value list is the only changing
 * state and is guarded by a mutex; readers either scan it under the lock or work on the copy that
 * values() returns. The walks over nested values, mask_part and holds_credential, lock afresh at
 * each text, because the mutex is not recursive and no method may hold it while calling another
 * that locks. A value protects only what is masked or stripped after it was added.
 */
#include "backend/adaptors/api/credentials.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "backend/adaptors/api/request_url.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"
#include "backend/logging/console_relay.hpp"
#include "backend/logging/secret_masking.hpp"

namespace vx::adaptors::api {

// The console masks a script's credentials as the logs do.
static_assert(CurrentCredentials::kMask == CONSOLE_MASK);

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for a negative argument, which a byte above 127 can be as a plain
  // char, hence the cast to unsigned char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The whole name has to match: "COOKIE" does, while "Set-Cookie" is left to the check of its
// value.
bool is_withheld_header(std::string_view name) {
  const std::string lower = lower_ascii(name);
  return lower == "authorization" || lower == "cookie";
}

}  // namespace

// The scheme must match in case and with its space: "Bearer abc" gives "Bearer " and the mask,
// while "bearer abc" gives the mask alone.
std::string masked_authorization(const Value& value, std::string_view mask) {
  if (value.is_string()) {
    for (std::string_view scheme : {"Bearer ", "Basic ", "Digest "}) {
      if (value.as_string().starts_with(scheme)) return std::string(scheme) + std::string(mask);
    }
  }
  return std::string(mask);
}

std::optional<std::string> url_origin(std::string_view url) {
  const UrlParts parts = split_url(url);
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  std::string_view host = parts.netloc;
  // The last "@" ends the user information, so "user:p@ss@host" leaves "host".
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.empty()) return std::nullopt;
  std::string port;
  // A port follows the last ":" unless that ":" is inside an IPv6 literal.
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    // In "[::1]:8080" no "]" follows the last ":", so the port is 8080; in "[::1]" one does, and
    // the whole text stays the host.
    port = std::string(host.substr(colon + 1));
    host = host.substr(0, colon);
  }
  if (port.empty()) port = parts.scheme == "https" ? "443" : "80";
  return parts.scheme + "://" + lower_ascii(host) + ":" + port;
}

// A mutex cannot be copied, so the new object gets its own and locks only the source while reading
// it.
CurrentCredentials::CurrentCredentials(const CurrentCredentials& other) {
  std::lock_guard lock(other.mutex_);
  values_ = other.values_;
}

CurrentCredentials& CurrentCredentials::operator=(const CurrentCredentials& other) {
  if (this == &other) return *this;
  // The copy is taken and the other lock released before this one is locked. Two objects assigned
  // to each other on two threads therefore cannot deadlock.
  std::vector<std::string> values = other.values();
  std::lock_guard lock(mutex_);
  values_ = std::move(values);
  return *this;
}

void CurrentCredentials::add(std::string value) {
  // An empty text is found in every text, so holding one would make appears_in true for everything
  // and strip would drop every field.
  if (value.empty()) return;
  {
    // The block ends before refresh_console_secrets is called, so the mutex is free should that
    // call read the values again.
    std::lock_guard lock(mutex_);
    if (std::find(values_.begin(), values_.end(), value) != values_.end()) return;
    values_.push_back(std::move(value));
  }
  // A token fetched while a script runs is masked on the console from now
  // on, in what the script writes past its streams too.
  refresh_console_secrets();
}

void CurrentCredentials::remove(std::string_view value) {
  std::lock_guard lock(mutex_);
  std::erase_if(values_, [&](const std::string& v) { return v == value; });
}

std::vector<std::string> CurrentCredentials::values() const {
  std::lock_guard lock(mutex_);
  return values_;
}

// A case-sensitive byte search without a minimum length: a held "ab" is found in "cable".
bool CurrentCredentials::appears_in(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return std::any_of(values_.begin(), values_.end(),
                     [&](const std::string& v) { return text.find(v) != std::string_view::npos; });
}

std::string CurrentCredentials::mask(std::string text, std::string_view mask_text) const {
  return mask_secrets(std::move(text), values(), mask_text);
}

Value CurrentCredentials::mask_part(const Value& part) const {
  if (part.is_string()) return Value(mask(part.as_string()));
  if (part.is_bytes()) return Value(Bytes{mask(part.as_bytes().data)});
  if (part.is_list()) {
    std::vector<Value> items;
    for (const auto& item : part.as_list().items) items.push_back(mask_part(item));
    return Value::list(std::move(items), part.as_list().kind);
  }
  if (!part.is_map()) return part;
  Value out = Value::map();
  for (const auto& [key, value] : part.as_map()) {
    const std::string name = key.is_string() ? key.as_string() : py_str(key);
    const bool credential_name = is_credential_key(name);
    // A null or an empty text under a credential name is not masked, so the log still shows that
    // nothing was set. A number or a list there is replaced whole by the mask.
    if (credential_name && !value.is_none() && !(value.is_string() && value.as_string().empty())) {
      out.as_map().set(key, Value(lower_ascii(name) == "authorization" ? masked_authorization(value, kMask)
                                                                       : std::string(kMask)));
    } else {
      out.as_map().set(key, mask_part(value));
    }
  }
  return out;
}

bool CurrentCredentials::holds_credential(const Value& v) const {
  if (v.is_string()) return appears_in(v.as_string());
  if (v.is_bytes()) return appears_in(v.as_bytes().data);
  if (v.is_list()) {
    return std::any_of(v.as_list().items.begin(), v.as_list().items.end(),
                       [this](const Value& item) { return holds_credential(item); });
  }
  if (v.is_map()) {
    for (const auto& [key, value] : v.as_map()) {
      if (holds_credential(value)) return true;
    }
    return false;
  }
  // Other kinds are compared in their text form, so the number 12345 counts when "12345" is held.
  return !v.is_none() && appears_in(py_str(v));
}

bool CurrentCredentials::strip(std::string& url, Value& headers, Value& params, Value& data) const {
  bool removed = false;
  auto strip = [this, &removed](Value& part, bool named_headers) {
    if (!part.is_map()) return;
    Value kept = Value::map();
    for (const auto& [key, value] : part.as_map()) {
      // Only headers are also judged by name; parameters and body fields go by their values alone.
      const bool named = named_headers && key.is_string() && is_withheld_header(key.as_string());
      if (!named && !holds_credential(value)) {
        kept.as_map().set(key, value);
      } else {
        removed = true;
      }
    }
    part = std::move(kept);
  };
  strip(headers, true);
  strip(params, false);
  strip(data, false);
  UrlParts parts = split_url(url);
  if (!parts.query.empty()) {
    std::string query;
    std::string_view rest = parts.query;
    while (true) {
      const std::size_t amp = rest.find('&');
      const std::string_view piece = rest.substr(0, amp);
      // Each piece, its name included, is tested decoded and as written: with "a/b" held,
      // "x=1&key=a%2Fb&y=2" becomes "x=1&y=2", and a value held in escaped form is found too.
      if (!holds_credential(Value(form_unquote(piece))) && !appears_in(piece)) {
        if (!query.empty()) query += '&';
        query += piece;
      } else {
        removed = true;
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    parts.query = std::move(query);
    url = join_url(parts);
  }
  return removed;
}

}  // namespace vx::adaptors::api
