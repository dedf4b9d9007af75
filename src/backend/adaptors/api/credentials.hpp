#pragma once
// The credentials a REST connection currently holds, and the two rules
// built on them: a log line never shows one, and a request leaves for a
// host of the connection's own or goes without them.
//
// The connection seeds the set from its credential details; an
// authentication scheme adds each token it fetches (and removes a token
// it drops). Every log line of a request passes through `mask`; a request
// to a URL outside the connection's own origins passes through `strip`
// (APIConnection::withhold_credentials decides and warns).
//
//   connection.credentials().add(access_token);
//   logger.debug(connection.credentials().mask(line));
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/value.hpp"

namespace vx::adaptors::api {

// "scheme://host:port" of an absolute http or https URL (scheme and host
// lower-cased, the default port filled in, user information dropped), or
// nothing for any other text.
[[nodiscard]] std::optional<std::string> url_origin(std::string_view url);

// An Authorization value as a log shows it: "Bearer ", "Basic " or
// "Digest " kept before the mask, the mask alone otherwise.
[[nodiscard]] std::string masked_authorization(const Value& value, std::string_view mask);

class CurrentCredentials {
 public:
  CurrentCredentials() = default;
  CurrentCredentials(const CurrentCredentials& other);
  CurrentCredentials& operator=(const CurrentCredentials& other);

  // An empty value is ignored; a value added twice is held once.
  void add(std::string value);
  void remove(std::string_view value);
  [[nodiscard]] std::vector<std::string> values() const;
  // Whether `text` holds one of the values.
  [[nodiscard]] bool appears_in(std::string_view text) const;

  // `text` with every value (of at least four bytes, the longest first)
  // replaced by `mask`.
  [[nodiscard]] std::string mask(std::string text, std::string_view mask = kMask) const;
  // A copy of a request part for the log: every value under a credential
  // name (is_credential_key; an Authorization value keeps its scheme word)
  // masked, and every held value masked inside texts, at any depth.
  [[nodiscard]] Value mask_part(const Value& part) const;

  // Removes the Authorization and Cookie headers and every header, query
  // parameter (in `params` and in the URL's own query) and top-level body
  // field holding a current credential; true when anything was removed.
  // For requests that leave the connection's own hosts.
  bool strip(std::string& url, Value& headers, Value& params, Value& data) const;

  static constexpr std::string_view kMask = "***REDACTED FOR LOGGING***";

 private:
  [[nodiscard]] bool holds_credential(const Value& v) const;

  mutable std::mutex mutex_;
  std::vector<std::string> values_;
};

}  // namespace vx::adaptors::api
