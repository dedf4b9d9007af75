#pragma once
// The progress a Migrate Records run shows: the step's percentage after each
// chunk, its movement while one chunk is written, and the short text of an
// output variable's value in the run log.
//
// A run's progress stays at or below 99 until the step has ended: the final
// 100 is set only by the procedure engine once the step is done, so a run
// that receives more chunks than it counted never shows "complete" early.
#include <cstdint>
#include <optional>
#include <string>

#include "backend/core/value.hpp"

namespace vx::projects {

class StepExecution;

// The highest progress a run shows before its step has ended.
inline constexpr std::int64_t kRunningProgressCap = 99;

// The progress after `chunks_processed` chunks of `total_chunks` (absent or
// 0: not known, and a fixed curve that never passes 85 is followed). Never
// below 5.
[[nodiscard]] std::int64_t execution_progress(std::int64_t chunks_processed, std::optional<std::int64_t> total_chunks);

// The progress of one chunk while it is written: from the start of the
// chunk's share of the run to its middle as the write goes from 0 to 100.
class ChunkProgress {
 public:
  ChunkProgress(std::int64_t chunk_index, std::optional<std::int64_t> total_chunks);

  // Whether the write gets a progress function at all (a known total).
  [[nodiscard]] bool active() const noexcept { return active_; }
  [[nodiscard]] double chunk_percentage() const noexcept { return chunk_percentage_; }
  [[nodiscard]] double percentage_complete() const noexcept { return percentage_complete_; }
  // The step's progress at the write's own progress `x` (0 to 100); none
  // without a known total.
  [[nodiscard]] std::optional<std::int64_t> at(std::int64_t x) const;
  // Writes `at(x)` to the step's progress; nothing without a known total.
  void report(StepExecution& step_execution, std::int64_t x) const;

 private:
  bool active_ = false;
  double chunk_percentage_ = 0.0;
  double percentage_complete_ = 0.0;
};

// A short text of an output variable's value for the log: a list shows its
// first ten items (and is marked as "[<items>]..." when even those run past
// 100 characters); anything else is cut to `max_length` characters followed
// by "...". Lengths count code points.
[[nodiscard]] std::string shorten_value(const Value& value, std::size_t max_length = 100);

}  // namespace vx::projects
