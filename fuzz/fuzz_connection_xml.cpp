// links: vx_backend
// Legacy XML connection files: any bytes either give a connection, nothing
// (an adaptor that is not installed) or the system's error; no document type,
// entity or network access is ever followed.
#include <cstdint>
#include <vector>

#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/errors.hpp"
#include "fuzz_common.hpp"
#include "support/in_memory_connection.hpp"
#include "support/temp_dir.hpp"

namespace {
const std::vector<vx::adaptors::AdaptorPtr>& installed() {
  static const std::vector<vx::adaptors::AdaptorPtr> adaptors = [] {
    (void)vx::test::isolate_process_data_root();
    std::vector<vx::adaptors::AdaptorPtr> out;
    for (const auto& [id, kind] : {std::pair<const char*, const char*>{"db", "Database Adaptor"},
                                   {"api", "API Adaptor"}, {"csv", "CSV Adaptor"}}) {
      auto a = vx::test::InMemoryAdaptor::make(kind, id);
      a->id = id;
      out.push_back(a);
    }
    vx::adaptors::ADAPTORS.append_all(out);
    return out;
  }();
  return adaptors;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16 * 1024) return 0;
  const auto& adaptors = installed();
  try {
    (void)vx::adaptors::Connection::load_from_xml(adaptors, vx::fuzz::as_text(data, size));
  } catch (const vx::Error&) {
  }
  return 0;
}
