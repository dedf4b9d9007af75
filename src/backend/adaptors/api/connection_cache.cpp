// The records of a REST connection's small tables held in memory: filled
// once by the table's extract action, then read, filtered and counted
// here without a request.
#include <algorithm>
#include <string>
#include <utility>

#include "backend/adaptors/api/action_base.hpp"
#include "backend/adaptors/api/action_set.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/logging/csv_logging.hpp"

namespace vx::adaptors::api {

bool APIConnection::should_use_in_memory(const APITable& table) const {
  if (!table.fetch_in_memory || small_table_max_records <= 0) return false;
  const auto set = table.action_set();
  return set && set->extract;
}

bool APIConnection::ensure_in_memory_cache(const APITable& table, const OperationOptions& options) {
  Logging& log = options.logger != nullptr ? *options.logger : logger.get();
  std::shared_ptr<InMemoryFill> fill;
  {
    // One fill per table at a time: a caller arriving during a fill waits
    // for its outcome instead of reading the table a second time.
    std::unique_lock lock(fill_mutex_);
    auto running = std::find_if(fills_.begin(), fills_.end(), [&](const auto& f) { return f->table_name == table.name; });
    if (running != fills_.end()) {
      const auto joined = *running;
      fill_done_.wait(lock, [&] { return joined->done; });
      return joined->stored;
    }
    if (in_memory_cache_.is_cached(table.name)) return true;
    fill = std::make_shared<InMemoryFill>();
    fill->table_name = table.name;
    fills_.push_back(fill);
  }
  auto finish = [&](bool stored) {
    std::lock_guard lock(fill_mutex_);
    fill->stored = stored;
    fill->done = true;
    fills_.erase(std::find(fills_.begin(), fills_.end(), fill));
    fill_done_.notify_all();
    return stored;
  };
  const std::string limit = std::to_string(small_table_max_records);
  log.info("Fetching all records for small table '" + table.name + "' into memory (max: " + limit + ")...");
  InMemoryTableCache::Records records;
  try {
    ExtractOptions extract;
    extract.variables = options.variables;
    extract.logger = &log;
    extract.stop_check = options.stop_check;
    extract.execution = options.execution;
    // Held for the read: refreshing the table may replace its action set.
    const auto set = table.action_set();
    auto chunks = set->extract->extract(table, this, extract);
    while (auto chunk = chunks->next()) {
      records.insert(records.end(), chunk->begin(), chunk->end());
      if (static_cast<std::int64_t>(records.size()) > small_table_max_records) {
        chunks->cancel();
        log.warning("Table '" + table.name + "' has more than " + limit + " records (" +
                    std::to_string(records.size()) + "+). Skipping in-memory cache.");
        return finish(false);
      }
    }
  } catch (const ExecutionCancelled& e) {
    log.error("Failed to fetch records for in-memory cache of table '" + table.name + "': " + e.what());
    return finish(false);
  } catch (const std::exception& e) {
    log.error(mask_credentials("Failed to fetch records for in-memory cache of table '" + table.name +
                               "': " + e.what()));
    return finish(false);
  }
  try {
    in_memory_cache_.set_records(table.name, std::move(records));
  } catch (...) {
    finish(false);
    throw;
  }
  return finish(true);
}

void APIConnection::clear_in_memory_cache(const std::optional<std::string>& table_name) {
  if (table_name && !table_name->empty()) {
    in_memory_cache_.invalidate(*table_name);
  } else {
    in_memory_cache_.clear();
  }
}

void APIConnection::clear_in_memory_cache() { clear_in_memory_cache(std::nullopt); }

}  // namespace vx::adaptors::api
