// Relationship discovery by field scan: a reference or list field naming a
// table by `reference_to` is a relationship, outgoing from its own table and
// incoming on the table it names.
#include <atomic>

#include "backend/adaptors/connection.hpp"
#include "backend/concurrency/async_task.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/logging/csv_logging.hpp"

namespace vx::adaptors {

namespace {

// Passed to AsyncTask as its worker count for the field fetches below.
constexpr int kFieldFetchWorkers = 10;
// With 120 tables to fetch, progress is logged at 50, 100 and finally 120.
constexpr std::size_t kProgressEvery = 50;

// The table a reference or list field points at; nothing for other fields.
const std::optional<std::string>* reference_of(const Field& field, bool& is_list) {
  // The returned pointer refers to the field's own member, so it lives no longer than the field. A
  // reference or list field may still name no table, so callers test three things: the pointer,
  // the optional and the string.
  if (const auto* ref = dynamic_cast<const ReferenceField*>(&field)) {
    is_list = false;
    return &ref->reference_to;
  }
  if (const auto* list = dynamic_cast<const ListField*>(&field)) {
    is_list = true;
    return &list->reference_to;
  }
  return nullptr;
}

// Gives null both when no table list is loaded and when no key matches, so callers need one check
// for the two cases.
std::shared_ptr<Table> find_key(const std::optional<TableMap>& tables, const std::string& key) {
  if (!tables) return nullptr;
  for (const auto& [k, t] : *tables) {
    if (k == key) return t;
  }
  return nullptr;
}

}  // namespace

// Answers from the stored relationships unless `force_refresh` is set, else scans and stores the
// result. A forced refresh skips only those stored relationships: tables whose fields are already
// loaded are not fetched again by the scan.
TableRelationships Connection::discover_relationships(const std::string& table_name, bool force_refresh) {
  if (!force_refresh) {
    auto cached = load_relationships_from_cache();
    if (cached && !cached->empty()) {
      for (const auto& [key, rel] : *cached) {
        if (key == table_name) {
          logger.debug("Loaded relationships for table '" + table_name + "' from cache");
          // An entry for the table is returned as stored, even if it holds no relationships. A
          // cache without this table falls through to the scan.
          return rel;
        }
      }
    }
  }
  logger.info("Discovering relationships for table '" + table_name + "' in connection '" + name +
              "' via field scanning...");
  TableRelationships discovered = discover_via_field_scan(table_name);
  // Reached only when the scan did not throw, so a failed scan stores nothing.
  store_discovered_relationships(table_name, discovered);
  logger.info("Discovered relationships for table '" + table_name + "' in connection '" + name + "'");
  return discovered;
}

TableRelationships Connection::discover_via_field_scan(const std::string& table_name) {
  return scoped([&] {
    auto current = tables();
    if (!current || current->empty()) {
      fetch_tables(false);
      // The list is read again because `current` still holds what was there before the fetch.
      current = tables();
    }
    std::shared_ptr<Table> table = find_key(current, table_name);
    if (!table) throw ValueError("Table '" + table_name + "' not found in connection '" + name + "'");
    if (table->fields.empty()) {
      logger.debug("Loading fields for table '" + table_name + "'...");
      // A failure to load the requested table's own fields is not caught here, while failures on
      // the other tables are only logged during the incoming step.
      table->fetch(*this);
    }
    TableRelationships relationships(table_name);
    add_outgoing_relationships_from_fields(table_name, relationships);
    calculate_incoming_relationships_from_fields(table_name, relationships);
    return relationships;
  });
}

// Looks the table up and loads missing fields itself, so it does not depend on the caller having
// done so. A table that still has no fields afterwards simply has no outgoing relationships.
void Connection::add_outgoing_relationships_from_fields(const std::string& table_name,
                                                        TableRelationships& relationships) {
  std::shared_ptr<Table> table = find_key(tables(), table_name);
  if (!table) throw ValueError("Table '" + table_name + "' not found");
  if (table->fields.empty()) {
    table->fetch(*this);
    if (table->fields.empty()) return;
  }
  for (const auto& [key, field] : table->fields) {
    bool is_list = false;
    const auto* target = reference_of(*field, is_list);
    if (!target || !*target || (*target)->empty()) continue;
    // A reference field `customer` naming table `customers` is added as one-to-one; a list field
    // `items` naming `order_items` as one-to-many.
    relationships.add_outgoing(key, **target, is_list ? "one-to-many" : "one-to-one");
  }
}

// Incoming links can only be found by reading the fields of every other table, so this first loads
// the missing ones in parallel and then scans them all. The first call on a large connection is
// therefore the slow one.
void Connection::calculate_incoming_relationships_from_fields(const std::string& target_table_name,
                                                              TableRelationships& relationships) {
  auto current = tables();
  if (!current || current->empty()) {
    fetch_tables(false);
    current = tables();
  }
  if (!current) return;
  std::vector<std::pair<std::string, std::shared_ptr<Table>>> to_fetch;
  for (const auto& [key, table] : *current) {
    // The target is left out here and in the scan below, so a table that references itself shows
    // that link as outgoing only.
    if (key != target_table_name && table->fields.empty()) to_fetch.emplace_back(key, table);
  }
  if (!to_fetch.empty()) {
    const std::size_t total = to_fetch.size();
    logger.info("Fetching field metadata for " + std::to_string(total) +
                " table(s) to discover incoming relationships...");
    // Shared by the workers, hence atomic. The lambda captures it and `total` by reference, so
    // every fetch has to finish before this block ends.
    std::atomic<std::size_t> fetched_count{0};
    using Item = std::pair<std::string, std::shared_ptr<Table>>;
    AsyncTask<Item, bool> fetches(
        [&](Item item) {
          // One table that cannot be read must not end the whole discovery: it is logged, still
          // counted as done, and contributes no incoming links.
          try {
            item.second->fetch(*this, false);
          } catch (const Error& e) {
            logger.warning("Could not load fields for table '" + item.first +
                           "' while calculating incoming relationships: " + e.what());
          } catch (const std::filesystem::filesystem_error& e) {
            logger.warning("Could not load fields for table '" + item.first +
                           "' while calculating incoming relationships: " + e.what());
          }
          // `fetch_add` returns the value before the addition, so each fetch gets its own number
          // from 1 to `total` and exactly one of them logs the final line.
          const std::size_t done = fetched_count.fetch_add(1) + 1;
          if (done % kProgressEvery == 0 || done == total) {
            logger.info("Relationship discovery: fetched fields for " + std::to_string(done) + "/" +
                        std::to_string(total) + " tables");
          }
          return AsyncResponse<bool>{true};
        },
        std::move(to_fetch), kFieldFetchWorkers, {.target_name = "fetch_table_fields"});
    (void)fetches.all();
    // Saved once after the whole batch, and only when there was something to fetch.
    save_cache();
  }
  // `current` shares its Table objects with the fetched items, so the fields loaded above are
  // visible here without reading the list again.
  for (const auto& [source_name, source] : *current) {
    if (source_name == target_table_name || source->fields.empty()) continue;
    for (const auto& [key, field] : source->fields) {
      bool is_list = false;
      const auto* target = reference_of(*field, is_list);
      if (!target || !*target || **target != target_table_name) continue;
      // The cardinality is seen from the target: a list field in `orders` naming `items` is
      // one-to-many for `orders` and is recorded as many-to-one on `items`.
      relationships.add_incoming(source_name, key, is_list ? "many-to-one" : "one-to-one");
    }
  }
}

}  // namespace vx::adaptors
