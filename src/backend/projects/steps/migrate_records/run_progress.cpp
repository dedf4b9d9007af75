#include "backend/projects/steps/migrate_records/run_progress.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/projects/execution.hpp"

namespace vx::projects {

namespace {

constexpr std::int64_t kFloor = 5;

std::int64_t running(std::int64_t percent) { return std::min(std::max(kFloor, percent), kRunningProgressCap); }

bool known(std::optional<std::int64_t> total_chunks) { return total_chunks && *total_chunks != 0; }

}  // namespace

std::int64_t execution_progress(std::int64_t chunks_processed, std::optional<std::int64_t> total_chunks) {
  const std::int64_t n = chunks_processed;
  if (known(total_chunks)) {
    if (n <= 0) return kFloor;
    const double share = 100.0 * static_cast<double>(n) / static_cast<double>(*total_chunks);
    return running(static_cast<std::int64_t>(std::trunc(share)));
  }
  // Without a count the bar moves quickly at first and then ever slower,
  // stopping at 85 however many chunks follow.
  if (n < 5) return running(5 + 10 * n);
  if (n <= 11) return 45 + 5 * (n - 5);
  if (n <= 20) return 75 + (n - 10);
  return 85;
}

ChunkProgress::ChunkProgress(std::int64_t chunk_index, std::optional<std::int64_t> total_chunks) {
  if (!known(total_chunks)) return;
  active_ = true;
  chunk_percentage_ = 1.0 / static_cast<double>(*total_chunks);
  percentage_complete_ = static_cast<double>(chunk_index) * chunk_percentage_;
}

std::optional<std::int64_t> ChunkProgress::at(std::int64_t x) const {
  if (!active_) return std::nullopt;
  // The order of the operations decides the truncation (a third plus a
  // sixth is just under a half), and so the number shown.
  const double fraction = percentage_complete_ + (chunk_percentage_ * static_cast<double>(x)) / 200.0;
  return running(static_cast<std::int64_t>(std::trunc(fraction * 100.0)));
}

void ChunkProgress::report(StepExecution& step_execution, std::int64_t x) const {
  if (const auto percent = at(x)) step_execution.set_progress(*percent);
}

std::string shorten_value(const Value& value, std::size_t max_length) {
  // A tuple is not a list here: it is cut like any other text.
  if (value.is_list() && value.as_list().kind == SeqKind::List) {
    const auto& items = value.as_list().items;
    const std::size_t n = std::min<std::size_t>(items.size(), 10);
    const std::string text = py_str(Value::list(std::vector<Value>(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n))));
    if (utf8::count_code_points(text.data(), text.data() + text.size()) > 100) return "[" + text + "]...";
    return text;
  }
  return utf8::shortened(py_str(value), max_length);
}

}  // namespace vx::projects
