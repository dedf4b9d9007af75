#pragma once
// A table correlation: a named, project-wide translation from the
// identifiers of one source table to the records of one target table.
// `query` is a filter on the target table whose formulas read the source
// record as variables "source_<safe field name>".
//
// At run start `initialise_lookups` builds two lookups (source record by
// primary key; target records by `query`) and finds the parent
// correlations that `query` reads through `correlation_cache(...)`. `apply`
// translates a batch of identifiers with at most two batched reads, fills
// the parents first, and keeps every answer of the target lookup in
// `cache` for the rest of the run.
//
// Identifiers are keyed by their plain text (`py_str`), so the integer 5 and
// the text "5" name the same entry everywhere: the cache, `apply` results,
// `keys`, `apply_cache` and `correlation_cache()`.
//
// Concurrency: the cache has a lock of its own (a target query evaluated on
// a reader thread may read a parent's cache); the rest is changed only by
// `initialise_lookups` before the first step runs.
//
// Reading ahead: a caller that knows the identifiers of its next call (and
// of the one after) hands them to `apply`, which starts the two reads for
// those of them neither cached nor read by this call (nor by a read begun
// for a call before theirs) on a thread of their own, beside its own reads,
// their log lines held back: two calls ahead at most, in call order. Each
// call takes the read begun for it only when it is for exactly the
// identifiers it finds uncached (else that one is dropped and the reads run
// as they would have), and replays its lines in place, so the reads, the
// answers and the log read as in calls one after another. Only a correlation without parents, whose
// query reads none of the run's variables, is read ahead, and only where
// both connections can read its tables on sessions beside their data
// sessions; a caller that may write either table meanwhile must not hand
// over the next identifiers.
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/concurrency/async_task.hpp"
#include "backend/core/hash_positions.hpp"
#include "backend/core/value.hpp"
#include "backend/data_model/record.hpp"

namespace vx {
class Logging;
class Table;
}  // namespace vx
namespace vx::adaptors {
class Connection;
}  // namespace vx::adaptors
namespace vx::filter {
class Query;
}  // namespace vx::filter
namespace vx::formula {
class Expression;
}  // namespace vx::formula
namespace vx::lookup {
class Lookup;
}  // namespace vx::lookup

namespace vx::projects {

class Execution;
class Project;
class TableCorrelation;
class Variable;

// The canonical key of an identifier: its plain text; none for a null value
// (a record without a key has no entry anywhere).
[[nodiscard]] std::optional<std::string> correlation_key(const Value& id);

// The target records found for one source identifier: a list (possibly
// empty) or none (the target lookup gave no list).
using CorrelationTargets = std::optional<std::vector<RecordPtr>>;

// The run-time cache, in insertion order; replacing an entry keeps its
// position. Looked up once or twice per identifier and chunk, so its index
// is flat (HashPositions): a miss reads a slot or two, no list nodes.
class CorrelationCache {
 public:
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] bool contains(const std::string& key) const;
  // nullopt when not cached; else the cached targets.
  [[nodiscard]] std::optional<CorrelationTargets> find(const std::string& key) const;
  // The same for each of a chunk's keys, and whether each is cached, in one
  // hold of the lock: the look-ups of one pass overlap their memory reads,
  // where a lock taken per key would keep them one after another.
  [[nodiscard]] std::vector<std::optional<CorrelationTargets>> find_each(const std::vector<std::string>& keys) const;
  [[nodiscard]] std::vector<bool> contains_each(const std::vector<std::string>& keys) const;
  void set(const std::string& key, CorrelationTargets targets);
  // Several entries in one step.
  void set_all(std::vector<std::pair<std::string, CorrelationTargets>> entries);
  [[nodiscard]] std::vector<std::string> keys() const;
  void clear();

 private:
  // The entry's position, or none; the caller holds the lock.
  [[nodiscard]] std::optional<std::size_t> position_of(const std::string& key, std::size_t hash) const;
  void put(const std::string& key, std::size_t hash, CorrelationTargets targets);

  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, CorrelationTargets>> entries_;
  HashPositions index_;  // of entries_, by the key's hash
};

// The outcome of translating one source identifier.
struct TableCorrelationResult {
  std::string source_id;
  CorrelationTargets target_records;
  bool success = false;
  std::optional<std::string> message;
  Value source_lookup_debug;       // none unless debug was asked for
  Value target_lookup_debug;       // none unless debug was asked for
  Value parent_correlation_debug;  // none unless debug was asked for
};

// The outcomes of one call by source identifier, in the order they were
// first set. A chunk sets a thousand and its mapping looks each up, so they
// sit in one vector beside a flat index of their keys' hashes rather than
// in a node per entry.
class TableCorrelationResults {
 public:
  using Entry = std::pair<std::string, TableCorrelationResult>;
  using const_iterator = std::vector<Entry>::const_iterator;

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] const_iterator begin() const noexcept { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return entries_.end(); }
  // end() when the key has no entry.
  [[nodiscard]] const_iterator find(std::string_view key) const;
  // KeyError naming a key without an entry.
  [[nodiscard]] const TableCorrelationResult& at(std::string_view key) const;
  // The key's entry, a new empty one at the end when it has none.
  TableCorrelationResult& operator[](const std::string& key);
  // Room for `count` entries without growing on the way.
  void reserve(std::size_t count);

 private:
  [[nodiscard]] std::optional<std::size_t> position_of(std::string_view key, std::size_t hash) const;

  std::vector<Entry> entries_;
  HashPositions index_;
};

// One parent correlation that this correlation's query reads; `parent` is
// that very correlation of the project (not a copy), held weakly: the
// project owns its correlations, and a correlation may be its own parent
// (employee -> manager) or its parent's.
struct TableCorrelationParent {
  std::weak_ptr<TableCorrelation> parent;
  std::shared_ptr<const formula::Expression> expression;
};

class TableCorrelation {
 public:
  // Deeper parent chains than this fail: only a cycle in the data or in the
  // correlations' references reaches it.
  static constexpr std::size_t kMaxParentDepth = 32;
  // Calls read ahead at most: what a stop or a failure leaves to drop.
  static constexpr std::size_t kMaxReadsAhead = 2;

  TableCorrelation();
  ~TableCorrelation();
  TableCorrelation(const TableCorrelation&) = delete;
  TableCorrelation& operator=(const TableCorrelation&) = delete;

  // --- stored fields, in their JSON order ----------------------------------
  std::string id;  // a new identifier unless given
  std::string name;
  std::optional<std::string> source_connection_id;
  std::optional<std::string> source_table_name;
  std::optional<std::string> target_connection_id;
  std::optional<std::string> target_table_name;
  std::shared_ptr<filter::Query> query;
  bool use_simple_mapping = false;

  // --- never written ----------------------------------------------------------
  Project* project = nullptr;  // the owner
  std::shared_ptr<lookup::Lookup> source_lookup;
  std::shared_ptr<lookup::Lookup> target_lookup;
  CorrelationCache cache;
  std::vector<TableCorrelationParent> parents;

  // Reads the stored object (ModelValidationError naming each bad field);
  // a missing key takes its default, unknown keys are ignored.
  [[nodiscard]] static std::shared_ptr<TableCorrelation> from_value(const Value& v);
  // The eight stored keys in order, null for absent values.
  [[nodiscard]] Value to_value() const;
  // Puts the stored filter (and the lookups' filters) on the target (and
  // source) connection.
  void model_post_init();

  // --- resolution: none wherever something is missing ----------------------------
  [[nodiscard]] std::shared_ptr<adaptors::Connection> source_connection() const;
  [[nodiscard]] std::shared_ptr<Table> source_table() const;
  [[nodiscard]] std::shared_ptr<adaptors::Connection> target_connection() const;
  [[nodiscard]] std::shared_ptr<Table> target_table() const;

  // Raw source fields the query reads through "source_" variables; none
  // without a query or a source table.
  [[nodiscard]] std::optional<std::vector<std::string>> source_lookup_fields() const;
  // Target fields that the project's ID mappings of this correlation take;
  // none without a query or a target table.
  [[nodiscard]] std::optional<std::vector<std::string>> target_lookup_fields(const Project& project) const;

  // The cached identifiers in the order they entered the cache.
  [[nodiscard]] std::vector<std::string> keys() const { return cache.keys(); }

  // Builds the lookups and finds the parents, once per procedure run.
  void initialise_lookups(Execution& execution);
  // The parents that `query` names through correlation_cache(...).
  [[nodiscard]] std::vector<TableCorrelationParent> parent_correlations(Execution& execution) const;

  // Translates identifiers (duplicates allowed; keyed by correlation_key).
  // `next_ids`: those of the call to follow, to be read ahead (see above);
  // `after_next_ids`: those of the call after that one, read ahead likewise
  // (only with `next_ids`).
  [[nodiscard]] TableCorrelationResults apply(const std::vector<Value>& source_ids, Logging* logger,
                                              const StopCheck& stop_check, Execution& execution,
                                              bool capture_debug = false,
                                              const std::vector<Value>* next_ids = nullptr,
                                              const std::vector<Value>* after_next_ids = nullptr);
  // Drops the reads begun for calls to come, waiting for them to end: at
  // the end of a run's use of the correlation, so that nothing reads on.
  void drop_read_ahead() noexcept;
  // Whether a read begun ahead is pending, and how many calls took one
  // (for observation).
  [[nodiscard]] bool reading_ahead() const;
  [[nodiscard]] std::size_t read_ahead_taken() const { return read_ahead_taken_; }
  // From the cache alone.
  [[nodiscard]] TableCorrelationResult apply_cache(const std::string& source_id) const;
  void populate_parent_correlations(const std::vector<RecordPtr>& source_lookup_records, Logging* logger,
                                    const StopCheck& stop_check, Execution& execution);

  // TableCorrelation(name='<name>', source='<source>', target='<target>')
  [[nodiscard]] std::string to_string() const;

 private:
  struct Reads;
  struct ReadAhead;

  [[nodiscard]] std::shared_ptr<adaptors::Connection> resolve_connection(const std::optional<std::string>& id) const;
  // The source read, the parents and the target read for `remaining`;
  // `run_variables` are the run's own, handed to every target list.
  [[nodiscard]] Reads read(const std::vector<std::string>& remaining, Logging* logger, const StopCheck& stop_check,
                           Execution& execution, bool capture_debug, bool beside,
                           const std::vector<std::shared_ptr<Variable>>& run_variables);
  [[nodiscard]] bool may_read_ahead(Execution& execution) const;
  // Begins the reads for the calls to come that none is begun for yet;
  // `calls` holds their identifiers in call order.
  void start_reads_ahead(const std::vector<const std::vector<Value>*>& calls,
                         const std::vector<std::string>& being_read, Logging* logger, const StopCheck& stop_check,
                         Execution& execution, bool capture_debug);

  mutable std::mutex read_ahead_mutex_;
  std::atomic<std::size_t> read_ahead_taken_{0};
  // The reads begun for the calls to come, the next call's first (one
  // with no identifiers holds the place of a call that reads nothing).
  // Last: dropped (and joined) before the lookups they read through.
  std::deque<std::shared_ptr<ReadAhead>> reads_ahead_;
};

using TableCorrelationPtr = std::shared_ptr<TableCorrelation>;

// The arguments of a correlation_cache(...) call: split at top-level
// commas, outside brackets and quotes. ValueError "Unmatched closing
// bracket".
[[nodiscard]] std::vector<std::string> split_correlation_arguments(std::string_view text);

}  // namespace vx::projects
