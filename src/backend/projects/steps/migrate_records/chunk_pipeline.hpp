#pragma once
// One chunk of a Migrate Records run in two phases.
//
// The build phase extracts nothing itself: it announces the chunk, builds its
// target records and checks for a stop. It touches only the chunk's own
// records and reports, the log and the step record it is handed, so a run
// may build the next chunk on another thread (with a held log and a scratch
// step record) while the current one is finished.
//
// The finish phase runs everything that reaches the target or the step's
// shared state: the scripts, the keyed write, the sampling check,
// attachments, output variables, the correlation cache and the record update
// procedure.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/data_model/record.hpp"

namespace vx::projects {

class ConnectionThreads;
class Execution;
class MigrateRecords;
class StepExecution;
struct TargetBuildContext;

// Logs "Fetched <n> records from '<table>'. Building target records...",
// builds the target records and checks for a stop (ExecutionCancelled).
[[nodiscard]] std::vector<RecordPtr> build_chunk(const MigrateRecords& step,
                                                 const std::vector<RecordPtr>& source_records,
                                                 const TargetBuildContext& context);

// Everything after the build, in order. Errors other than a failed record
// update procedure leave at once; the later stages do not run.
void finish_chunk(MigrateRecords& step, std::vector<RecordPtr>& target_records, Execution& execution,
                  StepExecution& step_execution, const ConnectionThreads* allocation, std::int64_t chunk_index,
                  std::optional<std::int64_t> total_chunks);

// The message a record gets when its chunk failed before it had an outcome.
inline constexpr const char* kCancelledRecordMessage = "Execution cancelled and record not processed.";

// Gives every record of a failed or stopped chunk that has no outcome on its
// source report nor on its target's an ERROR with `message`. Records that
// were written keep their status.
void mark_unprocessed(const std::vector<RecordPtr>& source_records, const std::string& message);

// Commits every database connection the step writes to (its target, and
// those of its record update procedure). A failure turns the chunk's
// CREATED and UPDATED records into ERROR with the failure's text and is
// thrown again.
void commit_chunk(const MigrateRecords& step, const std::vector<RecordPtr>& source_records);

// Rolls back every database connection the step writes to, when the chunk
// cannot be reported: its records are not kept in the target either.
void roll_back_chunk(const MigrateRecords& step);

}  // namespace vx::projects
