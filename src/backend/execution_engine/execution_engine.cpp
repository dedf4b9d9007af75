#include "backend/execution_engine/execution_engine.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>

#include <fcntl.h>
#include <unistd.h>

#include "backend/core/errors.hpp"
#include "backend/execution_engine/native_engine.hpp"
#include "backend/execution_engine/orchestrator.hpp"
#include "backend/logging/csv_logging.hpp"
#include "settings/settings.hpp"

namespace vx::execution_engine {

namespace fs = std::filesystem;

namespace {
fs::path flag_path(const std::string& execution_path) {
  if (execution_path.empty()) throw ValueError("An execution path is required to signal cancellation.");
  return fs::path(execution_path) / CANCEL_FLAG_NAME;
}
// Whether `folder`, resolved, lies inside `root`, resolved, by whole path
// components (so "Projects2" is not inside "Projects").
bool lies_inside(const fs::path& folder, const fs::path& root) {
  std::error_code ec;
  const fs::path f = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  const fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  auto fi = f.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++fi) {
    if (ri->empty() && std::next(ri) == r.end()) break;  // a trailing separator
    if (fi == f.end() || *fi != *ri) return false;
  }
  return fi != f.end();
}

}  // namespace

void shutdown() { shutdown_native_engine(); }

bool check_cancel(const std::string& execution_path, const std::optional<std::string>& flow_run_id) {
  if (!native_mode()) return flow_run_id && !flow_run_id->empty() && flow_run_stop_requested(*flow_run_id);
  const fs::path flag = flag_path(execution_path);
  std::error_code ec;
  const bool found = fs::exists(flag, ec);
  if (ec) throw OSError("Could not look for '" + flag.string() + "': " + ec.message());
  return found;
}

void request_cancel(const std::string& execution_path, const std::optional<std::string>& flow_run_id) {
  if (!native_mode()) {
    if (flow_run_id && !flow_run_id->empty()) cancel_flow_run(*flow_run_id);
    return;
  }
  const fs::path flag = flag_path(execution_path);
  // The path comes with a request: a flag is only ever written into a run
  // folder of a project or template.
  if (!lies_inside(execution_path, settings().PROJECTS) && !lies_inside(execution_path, settings().TEMPLATES)) {
    throw ValueError("Not a run folder of a project: " + execution_path);
  }
  // O_CREAT without O_TRUNC: an existing flag stays as it is.
  const int fd = ::open(flag.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw OSError("Could not write '" + flag.string() + "': " + std::strerror(errno));
  ::close(fd);
  logger.info("Cancel flag written: " + flag.string());
  // A run that does not stop by itself (a query that never returns) is
  // stopped from here after the grace period.
  arm_cancel_deadline(execution_path);
}

}  // namespace vx::execution_engine
