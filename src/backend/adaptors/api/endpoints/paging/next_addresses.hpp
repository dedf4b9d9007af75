#pragma once
// Paging by the next page's address the service gives, in a Link header or
// in the body: each page after the first is asked for at that address, and
// an address asked for before ends the paging.
#include <optional>
#include <set>
#include <string>

namespace vx::adaptors::api {
class ExtractEndpointResponse;
struct Pagination;
}

namespace vx::adaptors::api::paging {

// A scheme that follows the service's next addresses and has no parameter
// of its own for the position: only the address the service gave says
// where the next page starts, and it says so for the page size it was
// asked for. Such a read starts at the first page and drops the rows
// before its offset as they arrive, and every request asks for the same
// page size, or a page number in the address would point elsewhere.
[[nodiscard]] bool positions_by_next_address_only(const Pagination& scheme);

// Whether `page` gives the address of a page after it.
[[nodiscard]] bool gives_next_address(const ExtractEndpointResponse& page);

// The addresses one read asked for.
class AskedAddresses {
 public:
  void note(const std::optional<std::string>& url);
  [[nodiscard]] bool asked(const std::string& url) const;

 private:
  std::set<std::string> asked_;
};

}  // namespace vx::adaptors::api::paging
