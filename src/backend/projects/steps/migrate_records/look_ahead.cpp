#include "backend/projects/steps/migrate_records/look_ahead.hpp"

#include <atomic>
#include <utility>

#include "backend/concurrency/async_gen.hpp"
#include "backend/data_model/table.hpp"
#include "backend/lookup/lookup.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/steps/field_mappings/id.hpp"
#include "backend/projects/steps/migrate_records/chunk_pipeline.hpp"
#include "backend/projects/steps/migrate_records/migrate_records.hpp"
#include "backend/projects/steps/migrate_records/target_records.hpp"
#include "backend/projects/table_correlation/table_correlation.hpp"

namespace vx::projects {

namespace {

std::atomic<bool> g_look_ahead_enabled{true};

bool same_connection(const adaptors::ConnectionPtr& a, const adaptors::ConnectionPtr& b) {
  return a && b && a->id == b->id;
}

// Where a chunk built ahead is matched by key, its matches are read ahead
// too, while the chunk before is written (the target connection makes up
// for that chunk's writes, or reads again when matched). Attachments are
// written by other means, so their runs read when matched.
struct KeyReadAhead {
  adaptors::ConnectionPtr connection;
  std::shared_ptr<Table> table;

  explicit KeyReadAhead(const MigrateRecords& step) {
    const auto& o = step.options;
    if (o.key_mapping.empty() || o.migrate_attachments) return;
    if (o.record_exists_action == adaptors::RecordExistsAction::Skip &&
        o.record_does_not_exist_action == adaptors::RecordDoesNotExistAction::Skip) {
      return;
    }
    table = step.target_table();
    if (!table || !table->supported_actions().extract) return;
    connection = step.target_connection();
  }
  void read(const MigrateRecords& step, Execution& execution, const std::vector<RecordPtr>& records) const {
    if (!connection || records.empty()) return;
    adaptors::OperationOptions options;
    options.stop_check = execution.stop_check_fn();
    options.execution = &execution;
    try {
      connection->read_keys_ahead(table, records, step.options.key_mapping, options);
    } catch (...) {
      // Read when matched.
    }
  }
};

// Where a chunk built ahead is only inserted, its rows for the target are
// prepared too, while the chunk before is written, so that its write can
// begin the moment the one before has committed.
struct InsertAhead {
  adaptors::ConnectionPtr connection;
  std::shared_ptr<Table> table;

  explicit InsertAhead(const MigrateRecords& step) {
    const auto& o = step.options;
    if (!o.key_mapping.empty() || o.record_does_not_exist_action != adaptors::RecordDoesNotExistAction::Create) {
      return;
    }
    table = step.target_table();
    if (table) connection = step.target_connection();
  }
  void prepare(const std::vector<RecordPtr>& records) const {
    if (!connection || records.empty()) return;
    try {
      connection->prepare_insert_beside(table, records);
    } catch (...) {
      // Prepared when written.
    }
  }
};

// The rules both ways of reading ahead share: the source is not the
// target table, and no active script or record update procedure can see
// (or change) what a chunk read early would read.
bool source_and_scripts_allow(const MigrateRecords& step, const adaptors::ConnectionPtr& target_connection) {
  if (same_connection(step.source_connection(), target_connection) &&
      step.source_table_name == step.target_table_name) {
    return false;
  }
  for (const auto& script : step.options.migrate_records_scripts) {
    if (script.is_active()) return false;
  }
  return !(step.options.record_update_procedure_id && step.record_update_procedure());
}

}  // namespace

void set_look_ahead_enabled(bool enabled) { g_look_ahead_enabled = enabled; }
bool look_ahead_enabled() { return g_look_ahead_enabled; }

bool look_ahead_allowed(const MigrateRecords& step) {
  if (!look_ahead_enabled()) return false;
  const auto target_connection = step.target_connection();
  if (!source_and_scripts_allow(step, target_connection)) return false;
  for (const auto& lookup : step.step_lookups) {
    if (!lookup) continue;
    const auto read = lookup->connection();
    // A lookup whose connection cannot be resolved might be the target.
    if (!read || same_connection(read, target_connection)) return false;
  }
  for (const auto& mapping : step.combined_field_mappings()) {
    if (dynamic_cast<const IDMapping*>(mapping.get()) != nullptr) return false;
  }
  // The finish adds to the output variables while the next chunk is built,
  // and the build copies the value of every variable it is handed: an output
  // variable among the step's inputs (one that also stands for a procedure
  // variable) must not be read meanwhile.
  for (const auto& output : step.output_variables) {
    for (const auto& input : step.input_variables()) {
      if (input == output || input->id == output->id) return false;
    }
  }
  return true;
}

bool next_chunk_known_allowed(const MigrateRecords& step) {
  if (!look_ahead_enabled()) return false;
  const auto target_connection = step.target_connection();
  if (!target_connection) return false;
  if (!source_and_scripts_allow(step, target_connection)) return false;
  bool correlated = false;
  for (const auto& mapping : step.combined_field_mappings()) {
    const auto* id = dynamic_cast<const IDMapping*>(mapping.get());
    if (id == nullptr) continue;
    const auto correlation = id->table_correlation();
    if (!correlation) continue;
    correlated = true;
    const std::pair<adaptors::ConnectionPtr, const std::optional<std::string>*> reads[] = {
        {correlation->source_connection(), &correlation->source_table_name},
        {correlation->target_connection(), &correlation->target_table_name}};
    for (const auto& [connection, table_name] : reads) {
      // A connection that cannot be resolved might be the target.
      if (!connection) return false;
      if (same_connection(connection, target_connection) && *table_name == step.target_table_name) return false;
    }
  }
  return correlated;
}

// ---- HeldLog ------------------------------------------------------------------------------

void HeldLog::replay_into(Logging& target) {
  std::vector<Logging::HeldLine> lines = take();
  replay(lines, target);
}

void HeldLog::replay(std::vector<Logging::HeldLine>& lines, Logging& target) {
  for (auto& line : lines) target.log(line.message, line.level, line.thread_name, line.no_repeat);
  lines.clear();
}

// ---- ChunkFeed ----------------------------------------------------------------------------

// A chunk prepared on the worker: extracted, and built unless it is empty.
struct BuiltAhead {
  std::optional<adaptors::RecordList> source_records;  // none: the stream has ended
  std::exception_ptr extract_failure;
  std::vector<Logging::HeldLine> extract_lines;  // what taking it from the stream logged
  std::unique_ptr<HeldLog> build_log;
  StepExecutionPtr scratch;  // takes the build's validation results
  std::vector<RecordPtr> target_records;
  std::exception_ptr build_failure;
};

ChunkFeed::ChunkFeed(MigrateRecords& step, Execution& execution, StepExecution& step_execution, bool look_ahead)
    : step_(step),
      execution_(execution),
      step_execution_(step_execution),
      look_ahead_(look_ahead),
      next_known_(!look_ahead && next_chunk_known_allowed(step)) {}

ChunkFeed::~ChunkFeed() { close(); }

void ChunkFeed::open(const adaptors::ConnectionPtr& source, const std::shared_ptr<Table>& table,
                     adaptors::ExtractOptions options) {
  if (look_ahead_ || next_known_) {
    extract_log_ = std::make_unique<HeldLog>(execution_.log_level());
    options.logger = &extract_log_->log();
  }
  chunks_ = source->extract(table, options);
  // What opening the read said is said now, before any chunk is taken.
  if (next_known_) extract_log_->replay_into(execution_.get_logger());
  // Parsing and decoding the chunk after next beside the build of the next
  // one: one producer keeps the chunks in order, its one-entry queue bounds
  // what is read ahead.
  if (look_ahead_ && source->extract_reads_ahead()) {
    std::vector<adaptors::RecordChunks> sources;
    sources.push_back(std::move(chunks_));
    chunks_ = merge(std::move(sources), 1);
  }
}

void ChunkFeed::start_ahead() {
  auto built = std::make_shared<std::promise<bool>>();
  std::shared_future<bool> before = std::exchange(last_started_, built->get_future().share());
  const std::size_t position = started_++;
  ahead_.push_back(std::async(std::launch::async, [this, before, built, position, keys = KeyReadAhead(step_),
                                                   inserts = InsertAhead(step_)] {
    // Tells the chunk after it whether the stream goes on, whichever way
    // this ends, so that it never waits for nothing.
    struct Answer {
      std::promise<bool>& promise;
      bool given = false;
      void give(bool goes_on) {
        if (given) return;
        given = true;
        promise.set_value(goes_on);
      }
      ~Answer() { give(false); }
    } answer{*built};
    auto out = std::make_shared<BuiltAhead>();
    // One chunk taken and built at a time, in stream order; none past the
    // stream's end or a failed read.
    if (before.valid() && !before.get()) return out;
    try {
      out->source_records = chunks_->next();
    } catch (...) {
      out->extract_failure = std::current_exception();
    }
    out->extract_lines = extract_log_->take();
    if (out->extract_failure || !out->source_records) return out;
    if (out->source_records->empty()) {
      answer.give(true);
      return out;
    }
    out->scratch = StepExecution::make(step_execution_.step_id());
    try {
      out->build_log = std::make_unique<HeldLog>(execution_.log_level());
      TargetBuildContext context = target_build_context(step_, execution_, *out->scratch);
      context.logger = &out->build_log->log();
      out->target_records = build_chunk(step_, *out->source_records, context);
    } catch (...) {
      out->build_failure = std::current_exception();
    }
    answer.give(true);
    if (out->build_failure) return out;
    // Its keys are read and its rows prepared while the chunk before it is
    // written, as when built one ahead: the target connection follows one
    // write ahead of what it has committed.
    if (!wait_until_current_before(position)) return out;
    keys.read(step_, execution_, out->target_records);
    inserts.prepare(out->target_records);
    return out;
  }));
}

bool ChunkFeed::wait_until_current_before(std::size_t position) {
  std::unique_lock lock(handed_mutex_);
  handed_changed_.wait(lock, [&] { return closing_ || handed_ >= position; });
  return !closing_;
}

ChunkFeed::Taken ChunkFeed::take() {
  Taken out;
  try {
    if (auto chunk = chunks_->next()) out.records = std::make_shared<std::vector<RecordPtr>>(std::move(*chunk));
  } catch (...) {
    out.failure = std::current_exception();
  }
  // Its lines wait for its turn, apart from those of the chunks around it.
  out.lines = extract_log_->take();
  return out;
}

std::optional<PreparedChunk> ChunkFeed::next() {
  if (!chunks_) return std::nullopt;
  if (next_known_) {
    Taken current;
    if (taken_.empty()) {
      current = take();
    } else {
      current = std::move(taken_.front());
      taken_.pop_front();
    }
    HeldLog::replay(current.lines, execution_.get_logger());
    if (current.failure) std::rethrow_exception(current.failure);
    if (!current.records) return std::nullopt;
    PreparedChunk chunk{std::move(*current.records), nullptr, nullptr, nullptr};
    if (chunk.source_records.empty()) return chunk;
    // Nothing is taken past the stream's end, an empty chunk or a failure.
    const auto more = [](const Taken& t) { return !t.failure && t.records && !t.records->empty(); };
    while (taken_.size() < kChunksKnownAhead && (taken_.empty() || more(taken_.back()))) taken_.push_back(take());
    chunk.next_source_records = taken_.front().records;
    if (taken_.size() > 1) chunk.after_next_source_records = taken_[1].records;
    return chunk;
  }
  if (!look_ahead_) {
    auto chunk = chunks_->next();
    if (!chunk) return std::nullopt;
    return PreparedChunk{std::move(*chunk), nullptr, nullptr, nullptr};
  }
  // The chunks after this one are being built while it is finished.
  while (ahead_.size() < kChunksBuiltAhead + 1) start_ahead();
  std::future<std::shared_ptr<BuiltAhead>> front = std::move(ahead_.front());
  ahead_.pop_front();
  std::shared_ptr<BuiltAhead> built = front.get();
  HeldLog::replay(built->extract_lines, execution_.get_logger());
  if (built->extract_failure) std::rethrow_exception(built->extract_failure);
  if (!built->source_records) {
    extract_log_->replay_into(execution_.get_logger());
    return std::nullopt;
  }
  PreparedChunk chunk{std::move(*built->source_records), nullptr, nullptr, nullptr};
  if (!chunk.source_records.empty()) chunk.built = std::move(built);
  {
    std::lock_guard lock(handed_mutex_);
    ++handed_;
  }
  handed_changed_.notify_all();
  return chunk;
}

std::vector<RecordPtr> ChunkFeed::migrate(PreparedChunk& chunk, const ConnectionThreads* allocation,
                                          std::int64_t chunk_index, std::optional<std::int64_t> total_chunks) {
  if (!chunk.built && chunk.next_source_records) {
    TargetBuildContext context = target_build_context(step_, execution_, step_execution_);
    context.next_source_records = chunk.next_source_records.get();
    context.after_next_source_records = chunk.after_next_source_records.get();
    std::vector<RecordPtr> target_records = build_chunk(step_, chunk.source_records, context);
    finish_chunk(step_, target_records, execution_, step_execution_, allocation, chunk_index, total_chunks);
    return target_records;
  }
  if (!chunk.built) {
    step_.migrate_chunk(chunk.source_records, execution_, step_execution_, allocation, chunk_index, total_chunks);
    return {};
  }
  BuiltAhead& built = *chunk.built;
  if (built.build_log) built.build_log->replay_into(execution_.get_logger());
  for (const auto& result : built.scratch->validation_results()) step_execution_.merge_validation_result(result);
  if (built.build_failure) std::rethrow_exception(built.build_failure);
  std::vector<RecordPtr> target_records = std::move(built.target_records);
  chunk.built.reset();
  finish_chunk(step_, target_records, execution_, step_execution_, allocation, chunk_index, total_chunks);
  return target_records;
}

void ChunkFeed::close() {
  {
    std::lock_guard lock(handed_mutex_);
    closing_ = true;
  }
  handed_changed_.notify_all();
  // In stream order: each waits for the one before it.
  while (!ahead_.empty()) {
    try {
      (void)ahead_.front().get();
    } catch (...) {
    }
    ahead_.pop_front();
  }
  if (!next_known_) return;
  taken_.clear();
  for (const auto& mapping : step_.combined_field_mappings()) {
    const auto* id = dynamic_cast<const IDMapping*>(mapping.get());
    if (id == nullptr) continue;
    if (const auto correlation = id->table_correlation()) correlation->drop_read_ahead();
  }
}

}  // namespace vx::projects
