// Translating identifiers: cache first, then one source read and one target
// read for the rest, with the parent correlations filled in between.
#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "backend/adaptors/connection.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/data_model/table.hpp"
#include "backend/filter/query.hpp"
#include "backend/formula/expression.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/lookup/lookup.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/table_correlation/table_correlation.hpp"
#include "backend/projects/variables.hpp"

namespace vx::projects {

namespace {

// The variables of one read, made in blocks: a chunk makes one per
// identifier and one per source record, and a heap block of its own for
// each cost more than the variable. Each is handed out as a pointer of its
// own that keeps its block alive.
class VariableBlocks {
 public:
  explicit VariableBlocks(std::size_t expected) : block_size_(std::clamp<std::size_t>(expected, 1, kMaxBlock)) {}

  VariablePtr make(VariableInit init) {
    if (!block_ || block_->size() == block_->capacity()) {
      block_ = std::make_shared<std::vector<Variable>>();
      block_->reserve(block_size_);  // never grown: the handed-out pointers stay put
    }
    block_->emplace_back(std::move(init));
    return VariablePtr(block_, &block_->back());
  }

 private:
  // Blocks stay well below the size the allocator maps pages for.
  static constexpr std::size_t kMaxBlock = 256;
  std::size_t block_size_;
  std::shared_ptr<std::vector<Variable>> block_;
};

VariablePtr lookup_variable(VariableBlocks& blocks, const std::string& variable_name, const Value& value,
                            bool keep_type = false) {
  VariableInit init;
  init.id = variable_name;  // one per record and field: no random ids
  init.name = variable_name;
  // Looked up once: a chunk makes a variable per record and field.
  static const VariableTypePtr kText = variable_type("string");
  static const VariableTypePtr kKept = variable_type("other");
  init.data_type = keep_type ? kKept : kText;
  init.value = value;
  return blocks.make(std::move(init));
}

std::size_t count_of(const CorrelationTargets& targets) { return targets ? targets->size() : 0; }

// Keys met once each, in a flat index over the caller's own vectors of
// them (a set node per identifier cost more than the rest of its
// bookkeeping): `first` holds positions below its size, `later` the rest.
class SeenKeys {
 public:
  SeenKeys(const std::vector<std::string>& first, const std::vector<std::string>& later, std::size_t expected)
      : first_(first), later_(later) {
    index_.reserve(expected);
    for (std::size_t i = 0; i < first_.size(); ++i) index_.insert(hash_of(first_[i]), i);
  }

  // Whether `key` was met before; files it as met (it is to be the next
  // entry of `later`, which the caller appends).
  bool met(const std::string& key) {
    const std::size_t hash = hash_of(key);
    if (index_.find(hash, [&](std::size_t i) { return at(i) == key; })) return true;
    index_.insert(hash, first_.size() + later_.size());
    return false;
  }

 private:
  static std::size_t hash_of(const std::string& key) { return std::hash<std::string_view>{}(key); }
  const std::string& at(std::size_t i) const { return i < first_.size() ? first_[i] : later_[i - first_.size()]; }

  const std::vector<std::string>& first_;
  const std::vector<std::string>& later_;
  HashPositions index_;
};

Value lookup_debug(const lookup::Lookup& l, std::size_t match_count) {
  Value d = Value::map();
  d.as_map().set(Value("lookup_name"), Value(l.name));
  d.as_map().set(Value("match_count"), Value(static_cast<std::int64_t>(match_count)));
  d.as_map().set(Value("cache_hit"), Value(false));
  d.as_map().set(Value("cache_size"), Value());
  return d;
}

// The identifiers being translated on this thread, per correlation, from
// the outermost apply inward: a parent chain that comes back to an
// identifier already in progress stops there instead of recursing.
struct ChainFrame {
  const TableCorrelation* correlation;
  const std::vector<std::string>* ids;
};
thread_local std::vector<ChainFrame> t_chain;

bool in_progress(const TableCorrelation* correlation, const std::string& id) {
  for (const auto& f : t_chain) {
    if (f.correlation == correlation && std::find(f.ids->begin(), f.ids->end(), id) != f.ids->end()) return true;
  }
  return false;
}

class ChainGuard {
 public:
  ChainGuard(const TableCorrelation* correlation, const std::vector<std::string>* ids) {
    t_chain.push_back({correlation, ids});
  }
  ~ChainGuard() { t_chain.pop_back(); }
  ChainGuard(const ChainGuard&) = delete;
  ChainGuard& operator=(const ChainGuard&) = delete;
};

}  // namespace

// The variable names of source fields, "source_<safe name>", each made
// once per call: the records of a read share their fields, visited in the
// same order, so the entry after the last one found is tried first.
namespace {
class SourceVariableNames {
 public:
  explicit SourceVariableNames(const SafeNameMap& raw_to_safe) : raw_to_safe_(raw_to_safe) {}

  struct Name {
    std::string raw;
    std::string variable;
    std::optional<bool> wanted;  // whether the target query uses it, once known
  };

  Name& of(const std::string& raw) {
    if (next_ < names_.size() && names_[next_].raw == raw) return names_[next_++];
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i].raw == raw) {
        next_ = i + 1;
        return names_[i];
      }
    }
    std::string safe = raw;
    for (const auto& [r, s] : raw_to_safe_) {
      if (r == raw) {
        safe = s;
        break;
      }
    }
    names_.push_back(Name{raw, "source_" + safe, std::nullopt});
    next_ = names_.size();
    return names_.back();
  }

 private:
  const SafeNameMap& raw_to_safe_;
  std::vector<Name> names_;
  std::size_t next_ = 0;
};
}  // namespace

// The record's variables for the target query: "source_<safe name>" per
// field (only those named in `wanted` when given), then the run's own
// variables.
static lookup::Variables target_variables(const Record& record, SourceVariableNames& names, VariableBlocks& blocks,
                                          const std::vector<VariablePtr>& run_variables,
                                          const std::unordered_set<std::string>* wanted = nullptr) {
  lookup::Variables out;
  out.reserve(record.data().size() + run_variables.size());
  record.data().for_each([&](const std::string& raw, const Value& value) {
    auto& name = names.of(raw);
    if (wanted != nullptr) {
      if (!name.wanted) name.wanted = wanted->count(name.variable) > 0;
      if (!*name.wanted) return;
    }
    out.push_back(lookup_variable(blocks, name.variable, value));
  });
  out.insert(out.end(), run_variables.begin(), run_variables.end());
  return out;
}

// What the reads for one call's uncached identifiers give: the failed
// translations of the source read, the debug entries and the target read's
// lists and answers.
struct TableCorrelation::Reads {
  std::vector<TableCorrelationResult> failed;  // no single source record
  std::unordered_map<std::string, Value> source_debug;
  Value parent_debug;
  lookup::VariableLists target_lists;
  lookup::LookupResults target_results;
  // The source read's answers, held until the answer is taken: a read
  // ahead then leaves the release of its source rows to the caller's
  // thread, off the chain of reads.
  lookup::LookupResults source_results;
};

// The reads for a call to come, running on a thread of their own into a
// held log; none where that call will read nothing.
struct TableCorrelation::ReadAhead {
  std::shared_ptr<Execution> execution;  // kept alive until the read is joined
  bool capture_debug = false;
  std::vector<std::string> ids;  // the uncached identifiers read for
  std::unique_ptr<Logging> log;
  std::atomic<bool> cancelled{false};
  std::future<Reads> reads;

  ReadAhead() = default;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() { drop(); }
  void drop() noexcept {
    cancelled = true;
    if (!reads.valid()) return;
    try {
      (void)reads.get();
    } catch (...) {
      // A read dropped is a read never made: its failure is no one's.
    }
  }
};

TableCorrelation::Reads TableCorrelation::read(const std::vector<std::string>& remaining, Logging* logger,
                                               const StopCheck& stop_check, Execution& execution, bool capture_debug,
                                               bool beside, const std::vector<VariablePtr>& run_variables) {
  Reads out;
  // Identifiers travel as text; each is handed to the source read in the
  // key field's own type where that type can read it, so the text "5"
  // finds the integer key 5 in every kind of system. The type is found
  // once per call; a table without the key field reads every id as text.
  const auto key_table = source_table();
  const std::optional<std::string> key_field = key_table ? key_table->primary_key_field_name : std::nullopt;
  const DataType* key_type = nullptr;
  if (key_field) {
    try {
      key_type = &filter::Query::field_value_type(*key_table, *key_field);
    } catch (const std::exception&) {
      key_type = nullptr;
    }
  }
  VariableBlocks source_variables(remaining.size());
  lookup::VariableLists source_lists;
  source_lists.reserve(remaining.size());
  for (const auto& id : remaining) {
    Value typed(id);
    if (key_type != nullptr && !id.empty()) {
      try {
        typed = key_type->str_decode(typed);
        if (typed.is_none()) typed = Value(id);
      } catch (const std::exception&) {
        typed = Value(id);
      }
    }
    const bool keep_type = !typed.is_string();
    source_lists.emplace_back(id, lookup::Variables{lookup_variable(source_variables, "id", typed, keep_type)});
  }
  lookup::LookupResults source_results =
      source_lookup->fetch(logger, source_lists, stop_check, &execution, beside);
  if (logger) logger->debug("Processing " + std::to_string(remaining.size()) + " source ids to find source records.");

  std::vector<RecordPtr> source_records;
  for (const auto& [id, result] : source_results) {
    const std::size_t record_count = result.records ? result.records->size() : 0;
    if (capture_debug) out.source_debug[id] = lookup_debug(*source_lookup, record_count);
    if (record_count == 0 || record_count > 1) {
      TableCorrelationResult r;
      r.source_id = id;
      r.success = false;
      r.message = record_count == 0 ? "No source record found matching id '" + id + "'."
                                    : "Multiple source records found matching id '" + id + "'.";
      if (capture_debug) r.source_lookup_debug = out.source_debug[id];
      out.failed.push_back(std::move(r));
    } else {
      source_records.push_back(result.records->front());
    }
  }
  if (logger) {
    if (source_records.size() == remaining.size()) {
      logger->debug("All " + std::to_string(source_records.size()) + " source records were found.");
    } else {
      logger->warning("Expected to find " + std::to_string(remaining.size()) + " unique source records, but only found " +
                      std::to_string(source_records.size()) +
                      ". Other source ids resulted in no match or multiple matches.");
    }
  }

  std::vector<std::size_t> sizes_before;
  if (capture_debug) {
    for (const auto& p : parents) {
      const auto parent = p.parent.lock();
      sizes_before.push_back(parent ? parent->cache.size() : 0);
    }
  }
  populate_parent_correlations(source_records, logger, stop_check, execution);
  if (capture_debug && !parents.empty()) {
    out.parent_debug = Value::list();
    for (std::size_t i = 0; i < parents.size(); ++i) {
      const auto p = parents[i].parent.lock();
      const std::size_t after = p ? p->cache.size() : 0;
      const std::size_t before = sizes_before[i];
      Value d = Value::map();
      d.as_map().set(Value("correlation_name"), Value(p ? p->name : std::string()));
      d.as_map().set(Value("cache_hit"), Value(after == before));
      d.as_map().set(Value("cache_size"), Value(static_cast<std::int64_t>(after)));
      d.as_map().set(Value("match_count"), Value(static_cast<std::int64_t>(after - before)));
      out.parent_debug.as_list().items.push_back(std::move(d));
    }
  }

  // A record without a key value has nowhere to be cached or reported.
  const auto table = source_table();
  const SafeNameMap raw_to_safe = table ? table->raw_to_safe_field_map() : SafeNameMap{};
  SourceVariableNames names(raw_to_safe);
  VariableBlocks record_variables(source_records.size());
  // The first list holds a variable for every source field: from it the
  // lookup learns which of them its query uses, and it keeps only those
  // (and names beginning with "_", never a source field's). The other
  // lists are built with the used ones alone: a Variable per field and
  // record would cost more than the rest of the list.
  lookup::VariableLists& target_lists = out.target_lists;
  target_lists.reserve(source_records.size());
  std::optional<std::unordered_set<std::string>> wanted;
  for (const auto& record : source_records) {
    auto key = correlation_key(record->primary_key_value());
    if (!key) continue;
    target_lists.emplace_back(std::move(*key),
                              target_variables(*record, names, record_variables, run_variables,
                                               wanted ? &*wanted : nullptr));
    if (!wanted && target_lookup && target_lookup->query) {
      wanted.emplace();
      for (const auto& v : target_lookup->query->uses_variables(target_lists.back().second)) wanted->insert(v->name);
    }
  }
  if (logger && target_lookup) {
    logger->debug("self.target_lookup.table_name=" + py_repr(target_lookup->table_name ? Value(*target_lookup->table_name) : Value()) +
                  " self.target_lookup.query=" + (target_lookup->query ? target_lookup->query->repr() : "None"));
  }
  if (!target_lookup) throw ValueError("Target lookup is not defined");
  out.target_results = target_lookup->fetch(logger, target_lists, stop_check, &execution, beside);
  source_records.clear();
  out.source_results = std::move(source_results);
  return out;
}

bool TableCorrelation::may_read_ahead(Execution& execution) const {
  if (use_simple_mapping || !source_lookup || !target_lookup || !query || !target_lookup->query) return false;
  if (!parents.empty()) return false;
  // A native condition may name any table; run variables may change
  // between the calls.
  if (target_lookup->query->type_name() == filter::NativeQuery::kTypeName) return false;
  if (!target_lookup->query->uses_variables(execution.execution_variables()).empty()) return false;
  const auto source = source_connection();
  const auto target = target_connection();
  const auto source_tab = source_table();
  const auto target_tab = target_table();
  if (!source || !target || !source_tab || !target_tab) return false;
  return source->parallel_reads(*source_tab) > 1 && target->parallel_reads(*target_tab) > 1;
}

void TableCorrelation::start_reads_ahead(const std::vector<const std::vector<Value>*>& calls,
                                         const std::vector<std::string>& being_read, Logging* logger,
                                         const StopCheck& stop_check, Execution& execution, bool capture_debug) {
  if (logger == nullptr || calls.empty() || !may_read_ahead(execution)) return;
  // What a call to come will find uncached once the calls before it have
  // stored what they read: its identifiers neither cached nor read now nor
  // by a read begun for a call before it. Should the cache come to hold
  // other ones by then (an identifier read and not found, an entry stored
  // by someone else), that call asks for other identifiers than these and
  // reads itself.
  const std::size_t wanted = std::min(calls.size(), kMaxReadsAhead);
  std::size_t begun = 0;
  std::vector<std::string> before;
  {
    std::lock_guard lock(read_ahead_mutex_);
    begun = reads_ahead_.size();
    if (begun >= wanted) return;  // every call to come has its read already
    before = being_read;
    for (const auto& ahead : reads_ahead_) before.insert(before.end(), ahead->ids.begin(), ahead->ids.end());
  }
  for (std::size_t c = begun; c < wanted; ++c) {
    const std::vector<Value>& ids = *calls[c];
    auto ahead = std::make_shared<ReadAhead>();
    {
      std::vector<std::string> keys;  // the call's identifiers not read before it, cached or not
      keys.reserve(ids.size());
      SeenKeys seen(before, keys, before.size() + ids.size());
      for (const auto& v : ids) {
        auto key = correlation_key(v);
        if (key && !seen.met(*key)) keys.push_back(std::move(*key));
      }
      const std::vector<bool> cached = cache.contains_each(keys);
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!cached[i]) ahead->ids.push_back(std::move(keys[i]));
      }
    }
    // A call that will read nothing keeps its place with no read.
    if (!ahead->ids.empty()) {
      before.insert(before.end(), ahead->ids.begin(), ahead->ids.end());
      ahead->execution = execution.shared_from_this();
      ahead->capture_debug = capture_debug;
      ahead->log = Logging::holding(logger->log_level());
      ReadAhead* raw = ahead.get();
      const StopCheck check = [raw, stop_check] {
        if (raw->cancelled) throw ExecutionCancelled();
        if (stop_check) stop_check();
      };
      // The run's variables are made here, on the caller's thread: a thread
      // made for the read would pay for setting up its random source.
      ahead->reads = std::async(std::launch::async,
                                [this, raw, check, capture_debug, run_variables = execution.execution_variables()] {
                                  return read(raw->ids, raw->log.get(), check, *raw->execution, capture_debug, true,
                                              run_variables);
                                });
    }
    std::lock_guard lock(read_ahead_mutex_);
    reads_ahead_.push_back(std::move(ahead));
  }
}

void TableCorrelation::drop_read_ahead() noexcept {
  std::deque<std::shared_ptr<ReadAhead>> dropped;
  {
    std::lock_guard lock(read_ahead_mutex_);
    dropped.swap(reads_ahead_);
  }
  // All are told first, so that they end side by side.
  for (const auto& ahead : dropped) ahead->cancelled = true;
  for (const auto& ahead : dropped) ahead->drop();
}

bool TableCorrelation::reading_ahead() const {
  std::lock_guard lock(read_ahead_mutex_);
  return std::any_of(reads_ahead_.begin(), reads_ahead_.end(), [](const auto& ahead) { return ahead->reads.valid(); });
}

TableCorrelationResults TableCorrelation::apply(const std::vector<Value>& source_ids, Logging* logger,
                                                const StopCheck& stop_check, Execution& execution,
                                                bool capture_debug, const std::vector<Value>* next_ids,
                                                const std::vector<Value>* after_next_ids) {
  // The first read begun ahead is for this call or for none.
  std::shared_ptr<ReadAhead> ahead;
  {
    std::lock_guard lock(read_ahead_mutex_);
    if (!reads_ahead_.empty()) {
      ahead = std::move(reads_ahead_.front());
      reads_ahead_.pop_front();
    }
  }
  std::vector<std::string> distinct;
  {
    distinct.reserve(source_ids.size());
    const std::vector<std::string> none;
    SeenKeys seen(none, distinct, source_ids.size());
    for (const auto& v : source_ids) {
      auto key = correlation_key(v);
      if (key && !seen.met(*key)) distinct.push_back(std::move(*key));
    }
  }
  if (use_simple_mapping) {
    throw NotImplementedError(
        "apply() should not be called for correlations using simple mapping mode, the source_ids should be used "
        "directly as target IDs.");
  }
  TableCorrelationResults results;
  results.reserve(distinct.size());
  std::vector<std::string> remaining;
  {
    std::vector<std::optional<CorrelationTargets>> cached = cache.find_each(distinct);
    for (std::size_t i = 0; i < distinct.size(); ++i) {
      const std::string& id = distinct[i];
      if (cached[i]) {
        TableCorrelationResult& r = results[id];
        r.source_id = id;
        r.target_records = std::move(*cached[i]);
        r.success = true;
      } else {
        remaining.push_back(id);
      }
    }
  }
  const bool ahead_fits = ahead && ahead->reads.valid() && ahead->ids == remaining &&
                          ahead->execution.get() == &execution && ahead->capture_debug == capture_debug &&
                          logger != nullptr;
  if (ahead && !ahead_fits) {
    ahead->drop();
    ahead.reset();
  }
  // The next calls' reads run beside this call's (its answer is matched
  // meanwhile), beside each other's and beside whatever its caller does
  // before the next call.
  if (next_ids) {
    std::vector<const std::vector<Value>*> calls{next_ids};
    if (after_next_ids) calls.push_back(after_next_ids);
    start_reads_ahead(calls, remaining, logger, stop_check, execution, capture_debug);
  }
  if (remaining.empty()) return results;
  if (!source_lookup) throw ValueError("Source lookup is not defined");
  if (!query) {
    for (const auto& id : remaining) {
      TableCorrelationResult& r = results[id];
      r.source_id = id;
      r.target_records = std::vector<RecordPtr>{};
      r.success = true;
      r.message = "No query is defined for correlation '" + name + "' and source id '" + id +
                  "' was not found in the cache.";
    }
    return results;
  }
  if (t_chain.size() >= kMaxParentDepth) {
    throw RuntimeError("Correlation '" + name + "': parent correlations nest deeper than " +
                       std::to_string(kMaxParentDepth) +
                       " levels; check the correlation_cache() references and the source data for a cycle.");
  }
  ChainGuard guard(this, &remaining);

  // The answer read ahead, with its lines in their place; a read ahead that
  // failed (or was stopped) is made again here, where it fails or stops as
  // it would have.
  std::optional<Reads> reads;
  if (ahead) {
    try {
      reads = ahead->reads.get();
    } catch (...) {
      reads.reset();
    }
    if (reads) {
      ++read_ahead_taken_;
      for (auto& line : ahead->log->take_held()) logger->log(line.message, line.level, line.thread_name, line.no_repeat);
      if (stop_check) stop_check();
    }
    ahead.reset();
  }
  if (!reads) {
    reads = read(remaining, logger, stop_check, execution, capture_debug, false, execution.execution_variables());
  }
  for (auto& failed : reads->failed) {
    const std::string id = failed.source_id;
    results[id] = std::move(failed);
  }
  lookup::LookupResults& target_results = reads->target_results;

  // Only answers cache: an error of the target lookup is a failed
  // translation, asked again by the next call.
  std::vector<std::pair<std::string, CorrelationTargets>> to_cache;
  to_cache.reserve(target_results.size());
  for (const auto& [key, result] : target_results) {
    if (result.result_type == lookup::LookupResultType::error) continue;
    to_cache.emplace_back(key, result.records);
  }
  cache.set_all(std::move(to_cache));

  // The target lists by key, for the debug entries' query parameters alone.
  std::unordered_map<std::string, const lookup::Variables*> lists_by_key;
  if (capture_debug) {
    for (const auto& [key, vars] : reads->target_lists) lists_by_key[key] = &vars;
  }
  for (const auto& [key, answer] : target_results.entries()) {
    TableCorrelationResult r;
    r.source_id = key;
    const std::size_t match_count = count_of(answer.records);
    if (answer.result_type == lookup::LookupResultType::error) {
      r.success = false;
      r.message = answer.message;
    } else {
      // The answer is this call's own: its records move to the result
      // (the cache holds its copy).
      r.target_records = std::move(target_results.find(key)->records);
      r.success = true;
    }
    if (capture_debug) {
      Value query_params;
      auto it = lists_by_key.find(key);
      if (it != lists_by_key.end() && !it->second->empty() && target_lookup->variables_used &&
          !target_lookup->variables_used->empty()) {
        query_params = Value::map();
        const auto& used = *target_lookup->variables_used;
        for (const auto& v : *it->second) {
          if (v && std::find(used.begin(), used.end(), v->name) != used.end())
            query_params.as_map().set(Value(v->name), Value(v->str_value()));
        }
      }
      Value d = lookup_debug(*target_lookup, match_count);
      d.as_map().set(Value("query_params"), std::move(query_params));
      r.target_lookup_debug = std::move(d);
      if (auto s = reads->source_debug.find(key); s != reads->source_debug.end()) r.source_lookup_debug = s->second;
      r.parent_correlation_debug = reads->parent_debug;
    }
    results[key] = std::move(r);
  }
  return results;
}

TableCorrelationResult TableCorrelation::apply_cache(const std::string& source_id) const {
  TableCorrelationResult r;
  r.source_id = source_id;
  if (auto cached = cache.find(source_id)) {
    r.target_records = std::move(*cached);
    r.success = true;
  } else {
    r.success = false;
    r.message = "No target records found for source ID '" + source_id + "' in the '" + name + "' correlation cache.";
  }
  return r;
}

void TableCorrelation::populate_parent_correlations(const std::vector<RecordPtr>& source_lookup_records,
                                                    Logging* logger, const StopCheck& stop_check,
                                                    Execution& execution) {
  if (parents.empty()) {
    if (logger) logger->debug("No parent correlations to populate for correlation '" + name + "'.");
    return;
  }
  const auto table = source_table();
  const SafeNameMap raw_to_safe = table ? table->raw_to_safe_field_map() : SafeNameMap{};
  const std::vector<VariablePtr> run_variables = execution.execution_variables();
  for (const auto& relation : parents) {
    const auto parent = relation.parent.lock();
    if (!parent || !relation.expression) continue;
    if (logger) {
      logger->debug("Populating parent correlation '" + parent->name + "' for correlation '" + name + "'.");
    }
    std::vector<Value> ids;
    std::unordered_set<std::string> seen;
    for (const auto& record : source_lookup_records) {
      ValueMap variables;
      record->data().for_each([&](const std::string& raw, const Value& value) {
        std::string safe = raw;
        for (const auto& [r, s] : raw_to_safe) {
          if (r == raw) {
            safe = s;
            break;
          }
        }
        variables.set(Value("source_" + safe), value);
      });
      for (const auto& v : run_variables) variables.set(Value(v->name), v->value);
      const Value id = relation.expression->evaluate(nullptr, &variables);
      if (id.is_none()) continue;
      if (id.is_list() || id.is_map()) {
        throw TypeError("Correlation '" + name + "': the parent source id for '" + parent->name +
                        "' must be a single value, not " + py_repr(id) + ".");
      }
      const std::string key = py_str(id);
      // An id the chain is already translating for this parent is not asked
      // again: that would only come back here.
      if (in_progress(parent.get(), key)) continue;
      if (seen.insert(key).second) ids.push_back(id);
    }
    (void)parent->apply(ids, logger, stop_check, execution);
  }
}

}  // namespace vx::projects
