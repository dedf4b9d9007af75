#pragma once
// The chunks of a Migrate Records run, one after another or built ahead.
//
// Built ahead: while chunk N is finished (written, checked, its outputs
// filled) worker threads extract chunks N+1 and N+2 and build their target
// records, one chunk at a time in stream order, so that a chunk slow to
// build is made up for by the one built before it. What a chunk built
// ahead prepares on the target (its keys read, its rows made ready) waits
// until the chunk before it is current, as it would one ahead.
// The worker sets no step message or result and writes no log line: its
// lines are held in memory and replayed into the run's
// log when its chunk becomes current, so the log, the report and the step's
// messages read as in a run without it. A run stopped between chunks drops
// the chunks built ahead without a trace.
//
// It is used only where the write cannot change what the build reads (see
// look_ahead_allowed). Where it is not, a step whose ID mappings' reads may
// run early still takes the chunks from the source two ahead, each one's
// lines held in the same way until its turn, and builds the current chunk
// knowing the next two.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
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

// Whether a run that builds its chunks one at a time may still take the
// next chunks from the source before the current one is built, so that its
// ID mappings' correlations read for it early: the step has an ID mapping,
// the look-ahead's rules on the source, the scripts and the record update
// procedure hold, and no correlation of its ID mappings reads the target
// table (each correlation's own rules are its own, see TableCorrelation).
[[nodiscard]] bool next_chunk_known_allowed(const MigrateRecords& step);

// Switches the look-ahead off (or back on) for the whole process, for a
// comparison with the one-at-a-time run; off, no mapping reads ahead either.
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
  // The lines held since the last replay or take, to be replayed later.
  [[nodiscard]] std::vector<Logging::HeldLine> take() { return log_->take_held(); }
  static void replay(std::vector<Logging::HeldLine>& lines, Logging& target);

 private:
  std::unique_ptr<Logging> log_;
};

struct BuiltAhead;

// One chunk as the run receives it.
struct PreparedChunk {
  std::vector<RecordPtr> source_records;
  std::shared_ptr<BuiltAhead> built;  // none: built when migrated
  // The chunk after it, already taken from the source (see
  // next_chunk_known_allowed); none when not known.
  std::shared_ptr<const std::vector<RecordPtr>> next_source_records;
  // The chunk after that one, taken likewise; none when not known.
  std::shared_ptr<const std::vector<RecordPtr>> after_next_source_records;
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
  // Builds (or takes the build of) and finishes the chunk. Its target
  // records are handed back where the run may let them go with the source
  // records (each source holds its target anyway), empty otherwise.
  [[nodiscard]] std::vector<RecordPtr> migrate(PreparedChunk& chunk, const ConnectionThreads* allocation,
                                               std::int64_t chunk_index, std::optional<std::int64_t> total_chunks);
  // Drops the chunks being prepared, and the reads the step's correlations
  // began for the next chunk.
  void close();

 private:
  // Chunks taken from the source before their turn, at most.
  static constexpr std::size_t kChunksKnownAhead = 2;
  // Chunks built while the current one is finished.
  static constexpr std::size_t kChunksBuiltAhead = 2;

  // A chunk taken from the source before its turn, its lines held.
  struct Taken {
    std::shared_ptr<std::vector<RecordPtr>> records;  // none: the stream has ended
    std::exception_ptr failure;
    std::vector<Logging::HeldLine> lines;  // what taking it logged
  };

  void start_ahead();
  // Waits until the chunk before the one at `position` (counted from 0 in
  // stream order) has been handed to the run; false once the feed closes.
  [[nodiscard]] bool wait_until_current_before(std::size_t position);
  [[nodiscard]] Taken take();

  MigrateRecords& step_;
  Execution& execution_;
  StepExecution& step_execution_;
  bool look_ahead_ = false;
  bool next_known_ = false;  // chunks taken ahead, built in turn
  std::deque<Taken> taken_;  // in stream order
  // Before the stream, which logs into it up to its end.
  std::unique_ptr<HeldLog> extract_log_;  // the stream's lines, ahead of their turn
  adaptors::RecordChunks chunks_;
  // The chunks being built ahead, in stream order.
  std::deque<std::future<std::shared_ptr<BuiltAhead>>> ahead_;
  // Whether the stream goes on after the chunk last started: its build
  // answers once it has taken its chunk and built it, so the next one
  // starts only then.
  std::shared_future<bool> last_started_;
  std::size_t started_ = 0;  // chunks started ahead
  std::mutex handed_mutex_;
  std::condition_variable handed_changed_;
  std::size_t handed_ = 0;  // chunks built ahead and handed to the run
  bool closing_ = false;
};

}  // namespace vx::projects
