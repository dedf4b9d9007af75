#pragma once
// A stored outbound proxy: its kind, address and optional credentials, kept
// in "config/Proxies/<name>/proxy.json" with the credentials only in
// encrypted form. Connections name a proxy by `id` and find it among the
// loaded proxies.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "backend/core/model.hpp"
#include "backend/core/temporal.hpp"
#include "backend/core/value.hpp"

namespace vx {
class Logging;
}

namespace vx::adaptors {

// The value is both the URL scheme and the stored form.
enum class ProxyType { HTTP, HTTPS, SOCKS4, SOCKS5 };

[[nodiscard]] std::string_view to_string(ProxyType type) noexcept;

class Proxy {
 public:
  std::string id;  // a new identifier unless given
  std::string name;
  std::string host;
  std::int64_t port = 0;
  ProxyType type = ProxyType::HTTP;
  std::optional<std::string> username;  // never written in clear
  std::optional<std::string> password;  // never written in clear
  std::optional<std::string> description;
  bool is_active = true;
  DateTime created_at;
  DateTime updated_at;

  Proxy();

  // Both user name and password are non-empty.
  [[nodiscard]] bool has_auth() const;
  // "scheme://user:password@host:port" with the credentials percent-encoded
  // when has_auth(), else "scheme://host:port"; an IPv6 host in brackets.
  // Holds the password: hand it only to an HTTP client, never to a log.
  [[nodiscard]] std::string url() const;
  // The URL without credentials, as the stored form and logs carry it.
  [[nodiscard]] std::string public_url() const;
  // "nonce,tag,ciphertext" (lower-case hex) of {"username": ..., "password":
  // ...} under the installation key, fresh on every call; nothing unless
  // has_auth().
  [[nodiscard]] std::optional<std::string> encrypted_credentials() const;
  // The proxies folder joined with `name`; throws ValueError for a name that
  // is not one plain folder name.
  [[nodiscard]] std::filesystem::path directory() const;
  [[nodiscard]] std::filesystem::path json_filepath() const;

  // Sets updated_at and writes proxy.json (temporary file, then rename).
  void save();
  // Removes the folder with everything in it, ignoring every error.
  void remove() const;
  // Opens and closes a plain TCP connection to host:port (10 s per address).
  // Failures are logged (to `log`, else the application log) and give false.
  [[nodiscard]] bool test_connection(Logging* log = nullptr) const;

  // The stored form: every field but username and password, then url
  // (without credentials), encrypted_credentials, directory, json_filepath
  // and has_auth.
  [[nodiscard]] Value to_json() const;
  // The form a connection's JSON carries: to_json() without
  // encrypted_credentials.
  [[nodiscard]] Value public_json() const;

  // Builds from named fields; a non-empty `encrypted_credentials` is
  // decrypted and replaces any plain username and password. Throws the
  // validation or decryption error.
  [[nodiscard]] static std::shared_ptr<Proxy> load_from_json(const Value& json_data);
  // Nothing when the file is missing or cannot be read, parsed, validated
  // or decrypted; logs nothing.
  [[nodiscard]] static std::shared_ptr<Proxy> load_from_file(const std::filesystem::path& filepath);

  // "<name> (<url>)" with the password as "***".
  [[nodiscard]] std::string to_string() const;
  // "Proxy(id=..., name=..., type=..., host=..., port=...)".
  [[nodiscard]] std::string repr() const;

  static const model::SchemaBase& model_schema();
};

using ProxyPtr = std::shared_ptr<Proxy>;

}  // namespace vx::adaptors
