#include "backend/lookup/lookup.hpp"

#include <set>
#include <unordered_set>

#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/filter/equality_probe.hpp"
#include "backend/filter/prepared_test.hpp"
#include "backend/filter/query.hpp"
#include "backend/logging/csv_logging.hpp"

namespace vx::lookup {

namespace {

adaptors::RecordList read_all(adaptors::Connection& connection, const std::shared_ptr<Table>& table,
                              const adaptors::ExtractOptions& options, const StopCheck& stop_check) {
  adaptors::RecordList out;
  auto chunks = connection.extract(table, options);
  while (auto chunk = chunks->next()) {
    out.insert(out.end(), chunk->begin(), chunk->end());
  }
  if (stop_check) stop_check();
  return out;
}

// Records read by several merged filters count once (by primary key when
// the table has one).
adaptors::RecordList without_repeats(adaptors::RecordList pool, const Table& table) {
  if (!table.primary_key_field_name || table.primary_key_field_name->empty()) return pool;
  std::unordered_set<Value, ValueHash> seen;
  adaptors::RecordList out;
  out.reserve(pool.size());
  for (auto& r : pool) {
    const Value& key = r->primary_key_value();
    bool fresh = true;
    try {
      fresh = key.is_none() || seen.insert(key).second;
    } catch (const TypeError&) {
    }
    if (fresh) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::unordered_map<std::string, LookupResult> Lookup::fetch(
    Logging* logger, const std::vector<std::pair<std::string, Variables>>& variable_lists, const StopCheck& stop_check,
    const projects::Execution* execution) {
  Logging& log = logger ? *logger : vx::logger.get();
  std::unordered_map<std::string, LookupResult> results;
  if (variable_lists.empty()) return results;
  auto connection = connection_id ? adaptors::find_loaded_connection(*connection_id) : nullptr;
  if (!connection) {
    throw ValueError("Lookup '" + name + "': no loaded connection with id '" + connection_id.value_or("None") + "'.");
  }
  if (!query) throw ValueError("Lookup '" + name + "' has no query.");
  std::shared_ptr<Table> table = connection->get_table_by_name(table_name.value_or(""));

  std::vector<std::string> read_fields = fields;
  auto add_field = [&](const std::string& f) {
    if (std::find(read_fields.begin(), read_fields.end(), f) == read_fields.end()) read_fields.push_back(f);
  };
  for (const auto& f : query->get_referenced_fields()) add_field(f);
  if (table->primary_key_field_name && !table->primary_key_field_name->empty()) add_field(*table->primary_key_field_name);

  adaptors::ExtractOptions base;
  base.fields = read_fields;
  base.logger = &log;
  base.stop_check = stop_check;
  base.execution = execution;

  std::vector<Variables> lists;
  lists.reserve(variable_lists.size());
  for (const auto& [key, vars] : variable_lists) lists.push_back(vars);
  const auto merged = query->combine_on_variables(lists);

  if (!merged) {
    // Nothing merges: one read per source record.
    for (const auto& [key, vars] : variable_lists) {
      if (results.count(key)) continue;
      adaptors::ExtractOptions options = base;
      options.query = query;
      options.variables = vars;
      options.limit = limit;
      results[key] = LookupResult{"records", std::nullopt, read_all(*connection, table, options, stop_check)};
    }
    return results;
  }

  adaptors::RecordList pool;
  for (const auto& filter : *merged) {
    adaptors::ExtractOptions options = base;
    options.query = filter;
    auto part = read_all(*connection, table, options, stop_check);
    pool.insert(pool.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  pool = without_repeats(std::move(pool), *table);

  // Candidates by hash where the filter is an AND of equalities, each
  // confirmed by the exact test; the pooled order is kept.
  std::optional<filter::EqualityIndex> index;
  for (const auto& [key, vars] : variable_lists) {
    if (results.count(key)) continue;
    std::vector<std::size_t> candidates;
    auto probe = filter::equality_probe(*query, vars);
    if (probe) {
      if (!index || index->field() != probe->field || index->text_forms() != probe->text_forms) {
        index.emplace(probe->field, probe->text_forms);
        for (std::size_t i = 0; i < pool.size(); ++i) index->add(i, *pool[i]);
      }
      candidates = index->candidates(*probe);
    } else {
      candidates.resize(pool.size());
      for (std::size_t i = 0; i < pool.size(); ++i) candidates[i] = i;
    }
    filter::PreparedTest test(query, vars);
    LookupResult result{"records", std::nullopt, adaptors::RecordList{}};
    try {
      for (std::size_t i : candidates) {
        if (limit >= 0 && static_cast<std::int64_t>(result.records->size()) >= limit) break;
        if (test.passes(*pool[i])) result.records->push_back(pool[i]);
      }
    } catch (const KeyError& e) {
      log.error("Lookup '" + name + "' could not filter the related records: " + e.what());
      result = LookupResult{"error", std::string(e.what()), std::nullopt};
    }
    results[key] = std::move(result);
  }
  return results;
}

}  // namespace vx::lookup
