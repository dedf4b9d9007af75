// The lookup's two fetches: the batched one, which serves a chunk of source
// records with few merged reads, and the per-record one it falls back to.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "backend/adaptors/connection.hpp"
#include "backend/concurrency/async_gen.hpp"
#include "backend/filter/query.hpp"
#include "backend/filter/query_language.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/lookup/lookup_internal.hpp"
#include "backend/lookup/related_matcher.hpp"
#include "backend/projects/variables.hpp"

namespace vx::lookup {

namespace {

using Chunk = adaptors::RecordList;

// A read opened on its first pull, so that the slots of `merge` bound how
// many reads run at once, not just how many are drained.
class DeferredExtract final : public Stream<Chunk> {
 public:
  DeferredExtract(std::shared_ptr<adaptors::Connection> connection, std::shared_ptr<Table> table,
                  adaptors::ExtractOptions options)
      : connection_(std::move(connection)), table_(std::move(table)), options_(std::move(options)) {}

  std::optional<Chunk> next() override {
    if (!opened_) {
      {
        std::lock_guard lock(mutex_);
        if (cancelled_) return std::nullopt;
      }
      StreamPtr<Chunk> opened = connection_->extract(table_, options_);
      std::lock_guard lock(mutex_);
      inner_ = std::move(opened);
      opened_ = true;
      if (cancelled_) {
        inner_->cancel();
        return std::nullopt;
      }
    }
    return inner_->next();
  }

  void cancel() noexcept override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (inner_) inner_->cancel();
  }

 private:
  std::shared_ptr<adaptors::Connection> connection_;
  std::shared_ptr<Table> table_;
  adaptors::ExtractOptions options_;
  std::mutex mutex_;
  StreamPtr<Chunk> inner_;  // set once, by the pulling thread
  bool opened_ = false;     // read only by the pulling thread
  bool cancelled_ = false;
};

// What a read said of its early end, its lines joined into one.
std::string one_line(std::string said) {
  std::replace(said.begin(), said.end(), '\n', ' ');
  return said;
}

// 10 x limit x records, held within int64.
std::int64_t combined_limit(std::int64_t limit, std::size_t records) {
  const long double exact = 10.0L * static_cast<long double>(limit) * static_cast<long double>(records);
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  if (exact >= static_cast<long double>(hi)) return hi;
  if (exact <= static_cast<long double>(lo)) return lo;
  return 10 * limit * static_cast<std::int64_t>(records);
}

// [3, 2]
std::string shares_text(const std::vector<int>& shares) {
  std::string out = "[";
  for (std::size_t i = 0; i < shares.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shares[i]);
  }
  return out + "]";
}

// Merged reads overlap whenever source records repeat a value across
// merged groups; a row they both return is one related record, not two.
std::vector<RecordPtr> once_per_key(std::vector<RecordPtr> fetched) {
  std::unordered_set<CacheKey, CacheKeyHash> seen;
  std::vector<RecordPtr> out;
  out.reserve(fetched.size());
  for (auto& r : fetched) {
    const Value& key = r->primary_key_value();
    if (key.is_none() || seen.insert(CacheKey{key}).second) out.push_back(std::move(r));
  }
  return out;
}

bool is_native(const filter::Query& query) { return query.type_name() == filter::NativeQuery::kTypeName; }

// Threads kept for the parts of merged list reads. Each chunk's read cut
// into parts used to start a thread per part and join it again; the start,
// the stack and its release (a page-table flush on every core the process
// runs on) cost about what a part's rows do. A reader waits for the next
// part and leaves half a second after its last one, so an ended or stopped
// run keeps no thread for long.
class PartReaders {
 public:
  static PartReaders& shared() {
    // Never destroyed: a reader may still be waiting for work at exit.
    static auto* readers = new PartReaders();
    return *readers;
  }

  // Runs `job` on an idle reader, or on a new one where none is idle. The
  // job must not throw.
  void run(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // Every waiting reader takes one job when it wakes.
    if (idle_ >= jobs_.size()) {
      wake_.notify_one();
      return;
    }
    try {
      std::thread([this] { serve(); }).detach();
    } catch (...) {
      jobs_.pop_back();
      throw;
    }
  }

 private:
  static constexpr std::chrono::milliseconds kIdle{500};

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool work = wake_.wait_for(lock, kIdle, [this] { return !jobs_.empty(); });
      --idle_;
      if (!work) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;  // readers waiting for a job
};

// The parts read side by side on the kept readers, each part's rows in a
// list of its own. Every part runs to its end (a failing part does not stop
// the others); then the stop request, and then the first failing part in
// part order, end the call.
std::vector<std::vector<RecordPtr>> read_parts(std::vector<std::unique_ptr<DeferredExtract>>& parts,
                                               const StopCheck& stop_check) {
  std::vector<std::vector<RecordPtr>> got(parts.size());
  std::vector<std::exception_ptr> errors(parts.size());
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;
  const auto wait_all = [&] {
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return running == 0; });
  };
  try {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      {
        std::lock_guard lock(mutex);
        ++running;
      }
      try {
        PartReaders::shared().run([&, i] {
          try {
            while (auto chunk = parts[i]->next()) {
              got[i].insert(got[i].end(), std::make_move_iterator(chunk->begin()),
                            std::make_move_iterator(chunk->end()));
              if (stop_check) stop_check();
            }
          } catch (...) {
            errors[i] = std::current_exception();
          }
          // Notified under the lock: once the caller sees the count at
          // zero, no reader touches its state again.
          std::lock_guard lock(mutex);
          if (--running == 0) ended.notify_all();
        });
      } catch (...) {
        std::lock_guard lock(mutex);
        --running;
        throw;
      }
    }
  } catch (...) {
    for (auto& part : parts) part->cancel();
    wait_all();
    throw;
  }
  wait_all();
  if (stop_check) stop_check();
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  return got;
}

// Fewer values than this to a part, and a part's round trip costs more than
// its share of the server's work saves.
constexpr std::size_t kValuesPerPart = 128;

// How many parts a merged list read may be cut into: values of one kind
// (whole numbers or texts) and a related table whose key is a whole number,
// so that the parts' rows, put back in key order, are the one read's rows in
// the one read's order; 1 where it may not or need not be cut.
std::size_t list_parts(const filter::Query& merged, const Table& related, int threads, int sessions) {
  const auto* list = dynamic_cast<const filter::ListQuery*>(&merged);
  if (list == nullptr || list->expression || threads < 2 || sessions < 2) return 1;
  const filter::ValueSetPtr values = list->values();
  if (!values || values->size() < 2 * kValuesPerPart) return 1;
  const Field* key = related.primary_key_field();
  if (key == nullptr || key->type_name() != "Integer") return 1;
  const bool texts = values->items().front().is_string();
  for (const Value& v : values->items()) {
    if (texts ? !v.is_string() : !v.is_int()) return 1;
  }
  return std::min({static_cast<std::size_t>(threads), static_cast<std::size_t>(sessions),
                   values->size() / kValuesPerPart});
}

// The list read cut into `parts` reads of consecutive values.
std::vector<std::shared_ptr<filter::Query>> cut_list(const filter::ListQuery& list, std::size_t parts) {
  const auto& items = list.values()->items();
  std::vector<std::shared_ptr<filter::Query>> out;
  out.reserve(parts);
  for (std::size_t i = 0; i < parts; ++i) {
    auto part = std::make_shared<filter::ValueSet>();
    part->reserve(items.size() * (i + 1) / parts - items.size() * i / parts);
    for (std::size_t j = items.size() * i / parts; j < items.size() * (i + 1) / parts; ++j) part->insert(items[j]);
    auto q = filter::ListQuery::create(list.connection_id, list.table_name, list.field, std::nullopt, std::move(part));
    q->set_step(list.step);
    out.push_back(std::move(q));
  }
  return out;
}

// The parts' rows in key order, each row once (parts of distinct values
// meet only where the server takes two values for one); false where some
// key is not a whole number after all.
bool in_key_order(std::vector<std::vector<RecordPtr>>& parts, std::vector<RecordPtr>& out) {
  std::vector<RecordPtr> all;
  for (auto& part : parts) {
    for (auto& r : part) {
      if (!r->primary_key_value().is_int()) return false;
      all.push_back(std::move(r));
    }
  }
  std::stable_sort(all.begin(), all.end(), [](const RecordPtr& a, const RecordPtr& b) {
    return a->primary_key_value().as_int() < b->primary_key_value().as_int();
  });
  out.clear();
  out.reserve(all.size());
  for (auto& r : all) {
    if (out.empty() || out.back()->primary_key_value().as_int() != r->primary_key_value().as_int()) {
      out.push_back(std::move(r));
    }
  }
  return true;
}

}  // namespace

LookupResults Lookup::fetch_individually(Logging* logger, const VariableLists& variable_lists,
                                         const StopCheck& stop_check, const projects::Execution* execution,
                                         bool read_beside) {
  LookupResults results;
  for (const auto& [key, variables] : detail::distinct_keys(variable_lists)) {
    if (stop_check) stop_check();
    auto [connection, related] = resolve_target();
    adaptors::ExtractOptions options;
    options.variables = variables;
    options.query = query;
    {
      std::lock_guard lock(guarded_->mutex);
      options.fields = fields;
    }
    options.limit = limit;
    options.logger = logger;
    options.stop_check = stop_check;
    options.execution = execution;
    options.use_keyset_pagination = use_keyset_pagination;
    options.read_in_parallel = read_beside;
    std::string cut_short;
    options.short_read = &cut_short;
    std::vector<RecordPtr> records;
    bool found = false;
    {
      // Only the first chunk counts; the stream is released at once.
      auto chunks = connection->extract(related, options);
      if (auto first = chunks->next()) {
        records = std::move(*first);
        found = true;
      }
    }
    // A read that ended early and found nothing does not show that there
    // is nothing to find.
    if (!found && !cut_short.empty()) {
      results.set(key, LookupResult::error("Lookup '" + name +
                                           "' ended before it could find the related records, so whether they exist "
                                           "is not known: " + one_line(cut_short)));
      continue;
    }
    if (cache_enabled) {
      std::lock_guard lock(guarded_->mutex);
      guarded_->cache.put(detail::cache_key(variables), records);
    }
    results.set(key, LookupResult::found(std::move(records)));
  }
  return results;
}

LookupResults Lookup::fetch(Logging* logger, const VariableLists& input, const StopCheck& stop_check,
                            const projects::Execution* execution, bool read_beside) {
  Logging& log = logger ? *logger : vx::logger.get();
  // Callers mostly pass distinct keys already; only a repeated key costs a
  // copy of the lists.
  VariableLists deduplicated;
  const bool repeated = detail::has_repeated_keys(input);
  if (repeated) deduplicated = detail::distinct_keys(input);
  const VariableLists& lists = repeated ? deduplicated : input;
  const std::size_t count = lists.size();

  // The variables the query uses and the fields matching needs; both stay
  // on the lookup for later calls.
  const auto related_table = table();
  std::unordered_set<std::string> used;
  std::optional<std::vector<std::string>> read_fields;
  {
    std::lock_guard lock(guarded_->mutex);
    if ((!variables_used || variables_used->empty()) && count > 0) {
      std::vector<std::string> names;
      if (query) {
        for (const auto& v : query->uses_variables(lists.front().second)) {
          if (std::find(names.begin(), names.end(), v->name) == names.end()) names.push_back(v->name);
        }
      }
      variables_used = std::move(names);
    }
    if (query && fields) {
      for (const auto& f : query->get_referenced_fields()) {
        if (std::find(fields->begin(), fields->end(), f) == fields->end()) fields->push_back(f);
      }
    }
    if (related_table && fields) {
      const auto& pk = related_table->primary_key_field_name;
      if (pk && !pk->empty() && std::find(fields->begin(), fields->end(), *pk) == fields->end()) {
        fields->push_back(*pk);
      }
    }
    if (variables_used) used.insert(variables_used->begin(), variables_used->end());
    read_fields = fields;
  }

  if (!query) {
    log.debug("Lookup '" + name + "' has no query defined, returning empty results.");
    LookupResults errors;
    for (const auto& [key, variables] : lists) errors.set(key, LookupResult::error("Lookup '" + name + "' has no query defined."));
    return errors;
  }

  // Matching, the null check and the cache see only the variables the
  // query uses, and those whose names begin with "_".
  std::vector<Variables> retained(count);
  for (std::size_t i = 0; i < count; ++i) {
    for (const auto& v : lists[i].second) {
      if (v && (used.count(v->name) > 0 || v->name.rfind('_', 0) == 0)) retained[i].push_back(v);
    }
  }

  std::vector<std::optional<LookupResult>> results(count);
  std::size_t settled = 0;
  const auto assemble = [&] {
    LookupResults out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      out.set(lists[i].first, results[i] ? std::move(*results[i]) : LookupResult::found({}));
    }
    return out;
  };

  if (null_parameter_action != NullParameterAction::RUN_QUERY) {
    for (std::size_t i = 0; i < count; ++i) {
      const bool has_null = std::any_of(retained[i].begin(), retained[i].end(),
                                        [](const auto& v) { return is_null_like_value(v->value); });
      if (!has_null) continue;
      switch (null_parameter_action) {
        case NullParameterAction::RETURN_NULL:
          results[i] = LookupResult{LookupResultType::null, std::nullopt, std::nullopt};
          break;
        case NullParameterAction::RETURN_NO_MATCH:
          results[i] = LookupResult{LookupResultType::records, std::nullopt, std::nullopt};
          break;
        case NullParameterAction::IGNORE:
          results[i] = LookupResult{LookupResultType::ignore, std::nullopt, std::nullopt};
          break;
        case NullParameterAction::RUN_QUERY:
          break;
      }
      ++settled;
    }
  }
  if (settled == count) {
    log.debug("Lookup not executed due to Null Parameter Action for '" + name + "'.");
    return assemble();
  }

  std::vector<CacheKey> keys;
  if (cache_enabled) {
    keys.reserve(count);
    for (const auto& variables : retained) keys.push_back(detail::cache_key(variables));
    std::lock_guard lock(guarded_->mutex);
    for (std::size_t i = 0; i < count; ++i) {
      // Every record consults the cache, settled or not: each look counts
      // as a use of the entry.
      const CachedRecords* hit = guarded_->cache.get(keys[i]);
      if (hit == nullptr || !*hit || results[i]) continue;
      results[i] = LookupResult::found(**hit);
      ++settled;
    }
    if (settled == count) return assemble();
  }

  std::vector<std::size_t> pending;
  pending.reserve(count - settled);
  for (std::size_t i = 0; i < count; ++i) {
    if (!results[i]) pending.push_back(i);
  }
  const auto fall_back = [&] {
    VariableLists requested;
    requested.reserve(pending.size());
    for (std::size_t i : pending) requested.emplace_back(lists[i].first, retained[i]);
    LookupResults individual = fetch_individually(logger, requested, stop_check, execution, read_beside);
    for (std::size_t i : pending) {
      if (LookupResult* found = individual.find(lists[i].first)) results[i] = std::move(*found);
    }
    return assemble();
  };

  if (is_native(*query)) {
    log.debug("Lookup '" + name + "' uses a native query - fetching records individually.");
    return fall_back();
  }

  // Mostly every record is still to be read: its lists are merged as they
  // are, without a second copy.
  std::vector<Variables> pending_variables;
  if (pending.size() < count) {
    pending_variables.reserve(pending.size());
    for (std::size_t i : pending) pending_variables.push_back(retained[i]);
  }
  const std::vector<Variables>& to_merge = pending.size() < count ? pending_variables : retained;
  std::optional<std::vector<std::shared_ptr<filter::Query>>> combined;
  try {
    combined = query->combine_on_variables(to_merge, query_language());
  } catch (const TypeError&) {
    // A list or map among the values cannot be gathered into one merged
    // condition; each record's own read can still test it.
    combined.reset();
  }
  if (!combined || combined->empty()) {
    log.debug("Found no combined queries for '" + name + "'.");
    log.warning("The related record query for '" + name +
                "' could not be optimised for multiple records. Fetching related records individually.");
    return fall_back();
  }
  if (const filter::QueryLanguage* language = query_language()) {
    // A value the language's list syntax cannot carry refuses the merged
    // query; each record's own query may still be written.
    for (const auto& merged : *combined) {
      try {
        static_cast<void>(language->build_query_instances(*merged, {}));
      } catch (const ValueError& e) {
        log.warning("The merged related record query for '" + name + "' cannot be written in the query language '" +
                    language->name + "': " + e.what() + " Fetching related records individually.");
        return fall_back();
      }
    }
  }
  log.debug("Found " + std::to_string(combined->size()) + " combined queries for '" + name + "'.");
  const std::int64_t record_limit = combined_limit(limit, pending.size());

  auto [connection, related] = resolve_target();
  const int m = static_cast<int>(std::max<std::int64_t>(1, connection->max_threads));
  const int n = static_cast<int>(combined->size());
  // What each merged read said of an early end, one string a read, each
  // written only by its own read.
  std::deque<std::string> cut_short;
  const auto options_for = [&](const std::shared_ptr<filter::Query>& merged, int threads, bool with_execution) {
    adaptors::ExtractOptions options;
    options.short_read = &cut_short.emplace_back();
    options.query = merged;
    options.fields = read_fields;
    options.limit = record_limit;
    options.logger = logger;
    options.stop_check = stop_check;
    options.max_threads = threads;
    options.use_keyset_pagination = use_keyset_pagination;
    options.gathers_whole_answer = true;  // every chunk goes into `fetched`
    options.read_in_parallel = read_beside;
    if (with_execution) options.execution = execution;
    return options;
  };

  std::vector<RecordPtr> fetched;
  const auto take = [&](Chunk&& chunk) {
    fetched.insert(fetched.end(), std::make_move_iterator(chunk.begin()), std::make_move_iterator(chunk.end()));
    if (stop_check) stop_check();
  };
  if (n == 1 || m == 1) {
    log.debug("Fetching lookups for '" + name + "' serially, as there are " + std::to_string(n) +
              " combined queries and " + std::to_string(m) + " threads available.");
    // One merged list read may still be cut into parts read side by side,
    // each on a session of its own, where the connection has them.
    const std::size_t parts =
        n == 1 ? list_parts(*combined->front(), *related, m, connection->parallel_reads(*related)) : 1;
    bool read = false;
    if (parts > 1) {
      std::vector<std::unique_ptr<DeferredExtract>> streams;
      streams.reserve(parts);
      for (const auto& part : cut_list(static_cast<const filter::ListQuery&>(*combined->front()), parts)) {
        auto options = options_for(part, 1, false);
        options.read_in_parallel = true;
        streams.push_back(std::make_unique<DeferredExtract>(connection, related, options));
      }
      std::vector<std::vector<RecordPtr>> got = read_parts(streams, stop_check);
      read = in_key_order(got, fetched);
    }
    if (!read) {
      fetched.clear();
      for (const auto& merged : *combined) {
        auto chunks = connection->extract(related, options_for(merged, m, false));
        while (auto chunk = chunks->next()) take(std::move(*chunk));
      }
    }
  } else {
    std::vector<int> shares(static_cast<std::size_t>(n), 1);
    if (n > m) {
      log.debug("Running " + std::to_string(n) + " lookups in parallel, with 1 thread each, throttled by the " +
                "connection's max threads of " + std::to_string(m) + ".");
    } else {
      const int each = m / n;
      const int extra = m - n * each;
      for (int i = 0; i < n; ++i) shares[static_cast<std::size_t>(i)] = each + (i < extra ? 1 : 0);
      log.debug("Fetching related records for '" + name + "' with " + std::to_string(m) + " threads, allocated as " +
                shares_text(shares) + " threads per query.");
    }
    std::vector<StreamPtr<Chunk>> streams;
    streams.reserve(combined->size());
    for (std::size_t i = 0; i < combined->size(); ++i) {
      auto options = options_for((*combined)[i], shares[i], true);
      options.read_in_parallel = true;
      streams.push_back(std::make_unique<DeferredExtract>(connection, related, options));
    }
    // Leaving early (a stop, a failure) closes the merged stream, which
    // cancels and joins the reads still running.
    auto merged = merge(std::move(streams), m);
    while (auto chunk = merged->next()) take(std::move(*chunk));
  }

  // A merged read that ended before it read every related record may lack
  // the matches of any of its records: each is read on its own instead.
  if (const auto cut = std::find_if(cut_short.begin(), cut_short.end(), [](const auto& said) { return !said.empty(); });
      cut != cut_short.end()) {
    log.warning("Lookup query for '" + name + "' ended before it read every related record (" + one_line(*cut) +
                ") Reverting to fetch related records individually.");
    fetched.clear();
    return fall_back();
  }
  if (static_cast<std::int64_t>(fetched.size()) >= record_limit) {
    log.warning("Lookup query for '" + name +
                "' reached the combined record limit when batching the queries. Reverting to fetch related records "
                "individually.");
    fetched.clear();
    return fall_back();
  }
  log.debug("Found " + std::to_string(fetched.size()) + " related records for lookup '" + name + "'.");
  // One read returns each row once, so rows sharing a key there are rows of
  // their own (a table without a unique key); only several merged reads can
  // return one row twice.
  if (combined->size() > 1 && related->primary_key_field_name && !related->primary_key_field_name->empty()) {
    fetched = once_per_key(std::move(fetched));
  }

  std::vector<const Variables*> to_match;
  to_match.reserve(pending.size());
  for (std::size_t i : pending) to_match.push_back(&retained[i]);
  std::vector<LookupResult> matched = match_related_records(query, fetched, to_match, name, log, fetch_match_strategy());

  if (cache_enabled) {
    std::lock_guard lock(guarded_->mutex);
    for (std::size_t j = 0; j < pending.size(); ++j) guarded_->cache.put(keys[pending[j]], matched[j].records);
  }
  for (std::size_t j = 0; j < pending.size(); ++j) results[pending[j]] = std::move(matched[j]);
  return assemble();
}

}  // namespace vx::lookup
