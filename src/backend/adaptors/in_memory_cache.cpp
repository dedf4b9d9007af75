/*
 * Keeps one entry per table, each pointing at an immutable record list, and answers counts, status
 * and filtered pages from it. Storing a table builds a new list and swaps the pointer under the
 * mutex, so a reader that has copied the old pointer finishes on the old list. Filtering holds the
 * mutex just long enough to copy that pointer, then tests and pages the records unlocked. Changes
 * to the cache are logged after the mutex is released.
 */
#include "backend/adaptors/in_memory_cache.hpp"

#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"
#include "backend/filter/prepared_test.hpp"
#include "backend/filter/query.hpp"
#include "backend/logging/csv_logging.hpp"

namespace vx::adaptors {

const model::SchemaBase& InMemoryTableStatus::model_schema() {
  // Built once, on the first call; later calls return the same schema.
  static const auto& schema = model::Schema<InMemoryTableStatus>::define("InMemoryTableStatus")
                                  .field("table_name", &InMemoryTableStatus::table_name).required()
                                  .field("record_count", &InMemoryTableStatus::record_count).required()
                                  .field("fetched_at", &InMemoryTableStatus::fetched_at).required();
  return schema;
}

Value InMemoryTableStatus::to_json() const { return model::to_value(*this); }

// A linear scan that takes no lock itself: the caller must hold mutex_, and may use the returned
// pointer only while holding it, since adding or erasing an entry can move the others.
const InMemoryTableCache::Entry* InMemoryTableCache::find(const std::string& table_name) const {
  for (const auto& e : entries_) {
    if (e.table_name == table_name) return &e;
  }
  return nullptr;
}

InMemoryTableStatus InMemoryTableCache::status_of(const Entry& e) {
  // The list pointer is never null here, because set_records is the one place that makes entries
  // and it always supplies a list.
  return InMemoryTableStatus{e.table_name, static_cast<std::int64_t>(e.records->size()), py_isoformat(e.fetched_at)};
}

std::vector<std::string> InMemoryTableCache::cached_table_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& e : entries_) names.push_back(e.table_name);
  return names;
}

bool InMemoryTableCache::is_cached(const std::string& table_name) const {
  std::lock_guard lock(mutex_);
  return find(table_name) != nullptr;
}

std::int64_t InMemoryTableCache::get_record_count(const std::string& table_name) const {
  std::lock_guard lock(mutex_);
  const Entry* e = find(table_name);
  // Zero means either an unknown table or one stored with no records; is_cached tells them apart.
  return e ? static_cast<std::int64_t>(e->records->size()) : 0;
}

void InMemoryTableCache::set_records(const std::string& table_name, Records records) {
  // The size is taken first because the next line moves the records away.
  const std::size_t n = records.size();
  auto shared = std::make_shared<const Records>(std::move(records));
  {
    std::lock_guard lock(mutex_);
    // find is const, but the entries are not const in this method, so writing through the pointer
    // is allowed.
    Entry* existing = const_cast<Entry*>(find(table_name));
    if (existing) {
      existing->records = std::move(shared);
      existing->fetched_at = model::utc_now();
    } else {
      entries_.push_back(Entry{table_name, std::move(shared), model::utc_now()});
    }
  }
  logger.info("In-memory cache: stored " + std::to_string(n) + " records for table '" + table_name + "'");
}

void InMemoryTableCache::invalidate(const std::string& table_name) {
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    const auto before = entries_.size();
    // Names are unique in entries_, so this removes one entry at most.
    std::erase_if(entries_, [&](const Entry& e) { return e.table_name == table_name; });
    removed = entries_.size() != before;
  }
  if (removed) logger.info("In-memory cache: invalidated table '" + table_name + "'");
}

void InMemoryTableCache::clear() {
  std::size_t n = 0;
  {
    std::lock_guard lock(mutex_);
    n = entries_.size();
    entries_.clear();
  }
  if (n > 0) logger.info("In-memory cache: cleared " + std::to_string(n) + " table(s)");
}

std::vector<InMemoryTableStatus> InMemoryTableCache::get_status() const {
  // One lock covers the whole loop, so the statuses all describe the same moment.
  std::lock_guard lock(mutex_);
  std::vector<InMemoryTableStatus> out;
  for (const auto& e : entries_) out.push_back(status_of(e));
  return out;
}

std::optional<InMemoryTableStatus> InMemoryTableCache::get_table_status(const std::string& table_name) const {
  std::lock_guard lock(mutex_);
  const Entry* e = find(table_name);
  if (!e) return std::nullopt;
  return status_of(*e);
}

InMemoryTableCache::Records InMemoryTableCache::filter_records(const std::string& table_name,
                                                               const std::shared_ptr<filter::Query>& query,
                                                               const Variables& variables,
                                                               std::optional<std::int64_t> offset,
                                                               std::optional<std::int64_t> limit) const {
  std::shared_ptr<const Records> stored;
  {
    std::lock_guard lock(mutex_);
    const Entry* e = find(table_name);
    // An unknown table gives an empty result, the same as a table where nothing passes.
    if (!e) return {};
    stored = e->records;  // the list is replaced whole, never changed in place
  }
  Records kept;
  if (!query) {
    // Copies the pointers, not the records. Records with empty data stay in, so the size agrees
    // with get_record_count.
    kept = *stored;
  } else {
    filter::PreparedTest test(query, variables);
    for (const auto& r : *stored) {
      if (r->data().empty()) continue;
      try {
        if (test.passes(*r)) kept.push_back(r);
      } catch (const KeyError& e) {
        logger.debug(std::string("In-memory filter: skipping record due to query evaluation error: ") + e.what());
      } catch (const TypeError& e) {
        logger.debug(std::string("In-memory filter: skipping record due to query evaluation error: ") + e.what());
      } catch (const ValueError& e) {
        logger.debug(std::string("In-memory filter: skipping record due to query evaluation error: ") + e.what());
      }
    }
  }
  // Paging follows filtering, so offset counts kept records. With 10 kept, offset 8 and limit 5, 8
  // are dropped and the last 2 returned; offset 12 drops all 10. A negative offset is ignored, and
  // testing for it first keeps the unsigned cast from wrapping.
  if (offset && *offset > 0) {
    const auto drop = std::min<std::size_t>(kept.size(), static_cast<std::size_t>(*offset));
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  // A negative limit keeps nothing, like a limit of zero.
  if (limit && static_cast<std::int64_t>(kept.size()) > std::max<std::int64_t>(0, *limit)) {
    kept.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, *limit)));
  }
  return kept;
}

std::int64_t InMemoryTableCache::count_records(const std::string& table_name,
                                               const std::shared_ptr<filter::Query>& query,
                                               const Variables& variables) const {
  // Without a query the stored size is the answer, which spares copying the list.
  if (!query) return get_record_count(table_name);
  return static_cast<std::int64_t>(filter_records(table_name, query, variables).size());
}

}  // namespace vx::adaptors
