#pragma once
// The outbound proxy as the process-wide registry sees it. Deliberately
// minimal; the full proxy model replaces this struct.
#include <string>

namespace vx::adaptors {

struct Proxy {
  std::string id;
  std::string name;
};

}  // namespace vx::adaptors
