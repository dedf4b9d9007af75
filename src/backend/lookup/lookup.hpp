#pragma once
// The related-record lookup: for every source record of a chunk, the records
// of one related table that one filter selects when that source record's
// values fill the filter's variables.
//
// `fetch` serves a whole chunk with few merged reads: it settles null-like
// parameters by the lookup's policy, answers repeated values from a bounded
// result cache, merges the remaining per-record variants into few filters,
// reads them one after another or in parallel within the connection's
// thread budget, and hands each source record the fetched records that pass
// its own variant. Where merging is impossible, or a merged read may have
// been cut short, it falls back to `fetch_individually`, one read per
// source record.
//
// Lookups belong to Migrate Records steps and are stored with them; the
// key-mapping upsert and table correlations build them at run time.
//
// Concurrency: the lookup's mutex guards `variables_used`, `fields` and the
// result cache. It is held between reads, never across one, so concurrent
// step groups may share a lookup. Set the stored fields before fetching.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/core/hash_positions.hpp"

#include "backend/concurrency/async_task.hpp"
#include "backend/core/model.hpp"
#include "backend/core/value.hpp"
#include "backend/data_model/record.hpp"
#include "backend/util/utils.hpp"

namespace vx {
class Logging;
class Table;
}  // namespace vx
namespace vx::adaptors {
class Connection;
}  // namespace vx::adaptors
namespace vx::filter {
class Query;
class QueryLanguage;
}  // namespace vx::filter
namespace vx::projects {
class Execution;
class Variable;
}  // namespace vx::projects

namespace vx::lookup {

using Variables = std::vector<std::shared_ptr<projects::Variable>>;
// Record key (chosen by the caller, one per source record) to that record's
// variables, in the caller's order. A key given twice counts once: its
// first position, its last variables.
using VariableLists = std::vector<std::pair<std::string, Variables>>;

// What a source record with a null-like query parameter gets.
enum class NullParameterAction { RUN_QUERY, RETURN_NULL, RETURN_NO_MATCH, IGNORE };

}  // namespace vx::lookup

namespace vx {
template <>
struct EnumLabels<lookup::NullParameterAction> {
  static constexpr std::string_view type_name = "NullParameterAction";
  static constexpr std::array members = {
      LabelledMember<lookup::NullParameterAction>{lookup::NullParameterAction::RUN_QUERY, "RUN_QUERY", "Run Query"},
      LabelledMember<lookup::NullParameterAction>{lookup::NullParameterAction::RETURN_NULL, "RETURN_NULL",
                                                  "Return Null"},
      LabelledMember<lookup::NullParameterAction>{lookup::NullParameterAction::RETURN_NO_MATCH, "RETURN_NO_MATCH",
                                                  "Return No Match"},
      LabelledMember<lookup::NullParameterAction>{lookup::NullParameterAction::IGNORE, "IGNORE", "Ignore"}};
};
}  // namespace vx

namespace vx::lookup {

// None, "", an empty list and an empty map; never 0, False or blanks.
[[nodiscard]] bool is_null_like_value(const Value& value);

// The kinds of outcome, stored as their names.
enum class LookupResultType { records, null, ignore, error };
[[nodiscard]] std::string_view result_type_text(LookupResultType type);

// The outcome of a lookup for one source record.
struct LookupResult {
  LookupResultType result_type = LookupResultType::records;
  std::optional<std::string> message;
  std::optional<std::vector<RecordPtr>> records;

  [[nodiscard]] static LookupResult found(std::vector<RecordPtr> records);
  [[nodiscard]] static LookupResult error(std::string message);

  static const model::SchemaBase& model_schema();
};

// One result per input key, in input order.
class LookupResults {
 public:
  using Entry = std::pair<std::string, LookupResult>;

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] auto begin() const noexcept { return entries_.begin(); }
  [[nodiscard]] auto end() const noexcept { return entries_.end(); }
  [[nodiscard]] const std::vector<Entry>& entries() const noexcept { return entries_; }
  // nullptr when the key has no entry.
  [[nodiscard]] const LookupResult* find(std::string_view key) const;
  [[nodiscard]] LookupResult* find(std::string_view key);
  // KeyError naming a key without an entry.
  [[nodiscard]] const LookupResult& at(std::string_view key) const;
  // Sets the key's result; a new key goes to the end.
  void set(const std::string& key, LookupResult result);
  // Room for `count` keys without growing on the way.
  void reserve(std::size_t count);

 private:
  [[nodiscard]] std::optional<std::size_t> position_of(std::string_view key, std::size_t hash) const;

  std::vector<Entry> entries_;
  // The entries' positions by their key's hash: a chunk's thousand keys
  // filed in one flat table, not a node each.
  HashPositions index_;
};

// What a lookup needs of the Migrate Records step that owns it: its
// filter's owner (connection ids resolved through the step's project) and
// the step's source table.
class LookupStep {
 public:
  virtual ~LookupStep() = default;
  // The loaded connection that `connection_id` stands for in the step's
  // project (a project connection slot or a connection id), or nullptr.
  [[nodiscard]] virtual std::shared_ptr<adaptors::Connection> get_connection(
      const std::optional<std::string>& connection_id) const = 0;
  // The table named as the step's source table, or nullptr.
  [[nodiscard]] virtual std::shared_ptr<Table> source_table() const = 0;
};

// Finds the query language of a table's extract (REST tables whose extract
// action calls an extract endpoint); nullptr for every other table. The
// REST layer installs it; without one every lookup has no language.
using ExtractLanguageFinder = std::shared_ptr<const filter::QueryLanguage> (*)(const Table& table);
void install_extract_language_finder(ExtractLanguageFinder finder);

class LookupCache;

class Lookup {
 public:
  static constexpr std::int64_t kMaxCacheSize = 10000;

  Lookup();
  ~Lookup();
  Lookup(Lookup&&) noexcept;
  Lookup& operator=(Lookup&&) noexcept;
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  // --- stored fields (declared order) ------------------------------------
  // The owning step; never written, not owned. Set it with
  // set_migrate_records_step.
  const LookupStep* migrate_records_step = nullptr;
  std::string id;  // a new identifier unless given
  std::string name;
  std::optional<std::string> connection_id;
  std::optional<std::string> table_name;
  std::shared_ptr<filter::Query> query;
  std::int64_t limit = 1;
  NullParameterAction null_parameter_action = NullParameterAction::RETURN_NULL;
  bool cache_enabled = true;
  std::int64_t max_cache_size = kMaxCacheSize;  // always 10000 once built
  // Names of the variables the query uses; none or empty: not yet known
  // (the batched fetch works them out).
  std::optional<std::vector<std::string>> variables_used;
  // The related table's fields to read; none: every field. The batched
  // fetch adds the fields the query tests and the primary key.
  std::optional<std::vector<std::string>> fields;
  std::string notes;
  bool use_keyset_pagination = false;

  // Completes construction (after the fields are set or read): resolves
  // `connection_id` to the connection's own id, hands it to the query,
  // finds the extract's query language and starts an empty cache of 10000
  // entries. Reading through the model kit runs it.
  void post_init();

  // Reads `table` through `connection`, whatever the loaded connections
  // hold: for a connection that looks up records of a table it has in hand
  // (the key-mapping match of its own writes), in a worker as in the
  // server. Sets `connection_id` and `table_name` from them, and hands the
  // query (and so every query merged from it) that table to be rendered
  // with. Call once the query is set, before post_init; `connection` must
  // outlive every fetch.
  void bind_target(std::shared_ptr<adaptors::Connection> connection, std::shared_ptr<Table> table);

  // --- derived -------------------------------------------------------------
  // The bound connection; else through the owning step's project when set,
  // else the first loaded connection with `connection_id`; nullptr when
  // none.
  [[nodiscard]] std::shared_ptr<adaptors::Connection> connection() const;
  // The bound table; else the entry under `table_name` in the connection's
  // loaded tables, or nullptr.
  [[nodiscard]] std::shared_ptr<Table> table() const;
  // The query language found when the lookup was built, or nullptr.
  [[nodiscard]] const filter::QueryLanguage* query_language() const noexcept { return query_language_.get(); }
  void set_migrate_records_step(const LookupStep* step) { migrate_records_step = step; }

  // --- operations ------------------------------------------------------------
  // Related records for a chunk of source records, with few merged reads:
  // one result per key, in input order. Errors of the connected system, of
  // the query machinery and the stop request end the call. `read_beside`
  // marks every read `read_in_parallel` (a caller reading ahead of its turn
  // keeps off the connection's data session where it can).
  [[nodiscard]] LookupResults fetch(Logging* logger, const VariableLists& variable_lists,
                                    const StopCheck& stop_check = {},
                                    const projects::Execution* execution = nullptr, bool read_beside = false);
  // One read per source record, in order; every result of type "records".
  [[nodiscard]] LookupResults fetch_individually(Logging* logger, const VariableLists& variable_lists,
                                                 const StopCheck& stop_check = {},
                                                 const projects::Execution* execution = nullptr,
                                                 bool read_beside = false);

  [[nodiscard]] bool variable_is_used(const std::string& variable_name) const;
  // Raw names of the step's source fields that the query reads through
  // "source_<safe name>" variables; empty without a query or a source table.
  [[nodiscard]] std::vector<std::string> uses_source_fields(const LookupStep& step) const;
  void clear_cache();
  // Entries in the result cache (for observation).
  [[nodiscard]] std::size_t cache_size() const;

  [[nodiscard]] Value to_value() const;
  [[nodiscard]] static std::shared_ptr<Lookup> from_value(const Value& stored);
  static const model::SchemaBase& model_schema();

 private:
  struct Guarded;
  class BoundTarget;
  // The connection and table of a read, or the error that names what is
  // missing.
  [[nodiscard]] std::pair<std::shared_ptr<adaptors::Connection>, std::shared_ptr<Table>> resolve_target() const;

  std::unique_ptr<Guarded> guarded_;
  // Set by bind_target; the query's owner while bound.
  std::unique_ptr<BoundTarget> bound_;
  std::shared_ptr<const filter::QueryLanguage> query_language_;
};

using LookupPtr = std::shared_ptr<Lookup>;

}  // namespace vx::lookup
