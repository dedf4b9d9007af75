#pragma once
// A database connection URL in its structured form: the dialect and driver
// pair, credentials, host, port, database and ordered query options. Parts
// stay separate and unescaped; only reading URL text decodes them.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::adaptors::database {

struct DbUrl {
  std::string drivername;  // "postgresql+asyncpg", or the dialect alone
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> host;
  std::optional<int> port;
  std::optional<std::string> database;
  std::vector<std::pair<std::string, std::string>> query;

  // The part before "+" ("postgresql"), and after it ("" without one).
  [[nodiscard]] std::string dialect() const;
  [[nodiscard]] std::string driver() const;
  [[nodiscard]] const std::string* query_value(std::string_view key) const;
  void set_query(std::string key, std::string value);  // replaces or appends

  // URL text with every part percent-encoded where needed; the password is
  // written as "***" unless `hide_password` is false.
  [[nodiscard]] std::string render(bool hide_password = true) const;

  // Reads "dialect[+driver]://[user[:password]@][host][:port][/database][?k=v&...]".
  // Credentials, host and query entries are percent-decoded; so is the
  // database, except SQLite's file path, which is taken as written.
  // Throws vx::ValueError naming the text when it is no such URL.
  [[nodiscard]] static DbUrl parse(std::string_view text);

  friend bool operator==(const DbUrl&, const DbUrl&) = default;
};

[[nodiscard]] std::string percent_decode(std::string_view text);
[[nodiscard]] std::string percent_encode(std::string_view text, std::string_view keep = "");

}  // namespace vx::adaptors::database
