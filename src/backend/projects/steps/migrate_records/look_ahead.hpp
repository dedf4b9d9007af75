#pragma once
// The chunks of a Migrate Records run, one after another or one ahead.
//
// One ahead: while chunk N is finished (written, checked, its outputs
// filled) a worker thread extracts chunk N+1 and builds its target records.
// The worker sets no step message or result and writes no log line: its
// lines are held in memory and replayed into the run's
// log when its chunk becomes current, so the log, the report and the step's
// messages read as in a run without it. A run stopped between chunks drops
// the chunk built ahead without a trace.
//
// It is used only where the write cannot change what the build reads (see
// look_ahead_allowed).
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/adaptors/connection.hpp"
#include "backend/data_model/record.hpp"
#include "backend/logging/csv_logging.hpp"

namespace vx {
class Table;
}  // namespace vx

namespace vx::projects {

class ConnectionThreads;
class Execution;
class MigrateRecords;
class StepExecution;

// Whether the run may build the next chunk while the current one is
// written: the source table is not the target table, no lookup reads the
// target connection, no mapping reads a table correlation (those read the
// correlations' own connections and logs), no output variable of the step
// is also among its inputs, and the step has neither active scripts nor a
// record update procedure.
[[nodiscard]] bool look_ahead_allowed(const MigrateRecords& step);

// Switches the look-ahead off (or back on) for the whole process, for a
// comparison with the one-at-a-time run.
void set_look_ahead_enabled(bool enabled);
[[nodiscard]] bool look_ahead_enabled();

// Log lines kept back in memory (not on the console, in no file) until
// they are written, in order, into a run's log: a run that ends, or a
// worker that is killed, leaves nothing of them behind, and each line is
// shown once, when its turn comes.
class HeldLog {
 public:
  explicit HeldLog(LogLevel level) : log_(Logging::holding(level)) {}

  [[nodiscard]] Logging& log() { return *log_; }
  // Writes the lines held since the last replay into `target`.
  void replay_into(Logging& target);

 private:
  std::unique_ptr<Logging> log_;
};

struct BuiltAhead;

// One chunk as the run receives it.
struct PreparedChunk {
  std::vector<RecordPtr> source_records;
  std::shared_ptr<BuiltAhead> built;  // none: built when migrated
};

class ChunkFeed {
 public:
  ChunkFeed(MigrateRecords& step, Execution& execution, StepExecution& step_execution, bool look_ahead);
  // Waits for a chunk still being prepared and drops it.
  ~ChunkFeed();
  ChunkFeed(const ChunkFeed&) = delete;
  ChunkFeed& operator=(const ChunkFeed&) = delete;

  void open(const adaptors::ConnectionPtr& source, const std::shared_ptr<Table>& table,
            adaptors::ExtractOptions options);
  // The next chunk, or none once the stream has ended. An error of the
  // stream is thrown here.
  [[nodiscard]] std::optional<PreparedChunk> next();
  // Builds (or takes the build of) and finishes the chunk.
  void migrate(PreparedChunk& chunk, const ConnectionThreads* allocation, std::int64_t chunk_index,
               std::optional<std::int64_t> total_chunks);
  // Drops a chunk being prepared.
  void close();

 private:
  void start_ahead();

  MigrateRecords& step_;
  Execution& execution_;
  StepExecution& step_execution_;
  bool look_ahead_ = false;
  // Before the stream, which logs into it up to its end.
  std::unique_ptr<HeldLog> extract_log_;  // the stream's lines, one ahead
  adaptors::RecordChunks chunks_;
  std::future<std::shared_ptr<BuiltAhead>> ahead_;
};

}  // namespace vx::projects
