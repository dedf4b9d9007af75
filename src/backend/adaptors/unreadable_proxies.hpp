#pragma once
// Stored proxies that the last fill of PROXIES could not read (a file written
// under another installation's key, broken JSON, values out of range): what
// each is known by, and why. The proxies service keeps the list with each
// fill; the listing shows the entries as invalid, and a connection that names
// one fails with its reason instead of a bare "not found".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::adaptors {

struct UnreadableProxy {
  std::optional<std::string> id;
  std::string name;
  std::string error;
  std::string source_file;
};

void set_unreadable_proxies(std::vector<UnreadableProxy> entries);
[[nodiscard]] std::vector<UnreadableProxy> unreadable_proxies();
// The last fill's reason why the proxy `id` could not be read, or nothing.
[[nodiscard]] std::optional<std::string> unreadable_proxy_error(std::string_view id);

}  // namespace vx::adaptors
