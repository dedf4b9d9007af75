// What a REST connection finds out about its service: whether it answers
// (the Test endpoint), its tables (Metadata Tables endpoints with the
// adaptor's own tables laid over them) and the incoming references of a
// table (Metadata Relationships endpoints).
#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoint_response/choice_relationship_responses.hpp"
#include "backend/adaptors/api/endpoint_response/table_metadata_response.hpp"
#include "backend/adaptors/api/endpoints/adaptor_endpoint.hpp"
#include "backend/adaptors/api/endpoints/extract_paging.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/stack_trace.hpp"
#include "backend/projects/variables.hpp"

namespace vx::adaptors::api {

namespace {

// Asks the service about itself through the adaptor's endpoints and keeps the answers on the
// connection. The test records validity and errors. A table fetch gathers tables page by page,
// lays the adaptor's own over them, resolves parent names and saves the cache; a failure brings
// the earlier map back. Relationship discovery either searches through endpoints, which needs the
// tables loaded to walk up the parents, or scans fields. Both kinds of metadata endpoint are read
// through metadata_pages and a callback, and fetch_mutex_ with the fetching_tables flag admits one
// table fetch at a time.
std::string response_kind(const EndpointResponse& response) {
  int status = 0;
  // With a null buffer the call allocates the text itself, so it has to be freed here once it is
  // copied. Freeing null after a failed call does nothing.
  char* demangled = abi::__cxa_demangle(typeid(response).name(), nullptr, nullptr, &status);
  std::string text = status == 0 && demangled != nullptr ? demangled : typeid(response).name();
  std::free(demangled);
  // Keeps what follows the last "::", so "a::b::Page" becomes "Page".
  if (const auto colon = text.rfind("::"); colon != std::string::npos) text.erase(0, colon + 2);
  return text;
}

}  // namespace

// ---------------------------------------------------------------- the test

bool APIConnection::test_connection(const StopCheck& stop_check) {
  // Cleared first, so messages from an earlier test do not mix with this one's.
  errors = std::vector<std::string>{};
  warnings = std::vector<std::string>{};
  Logging& log = logger.get();
  log.info("Testing connection to " + server().value_or("") + "...");
  const auto owner = api_adaptor();
  const auto endpoint = owner ? owner->test_endpoint() : nullptr;
  if (!endpoint) {
    log.error("Cannot test connection - no test endpoint has been configured for this adaptor.");
    valid = false;
    errors = std::vector<std::string>{"No test endpoint has been configured for this adaptor."};
    return false;
  }
  try {
    Entry entry(*this);
    RequestOptions options;
    options.logger = &log;
    if (stop_check) {
      // The caller's check signals a stop by throwing, while the request expects a bool. The
      // wrapper returns false whenever the check comes back normally.
      options.stop_check = [check = stop_check] {
        check();
        return false;
      };
    }
    // A refused answer is not an exception: it sets valid to false here and picks up its message
    // further down.
    valid = endpoint->request(*this, options)->is_success;
  } catch (const Error& e) {
    log.info(stack_trace());
    // Masked before use, because the message goes both to the log and into the stored errors.
    std::string message = mask_credentials(e.what());
    if (const auto p = proxy()) message += " (using proxy " + p->name + ")";
    log.error("Connection test failed: " + message);
    valid = false;
    errors = std::vector<std::string>{message};
  }
  // Gives a failed test at least one message; errors already recorded are kept.
  if (valid == false && (!errors || errors->empty())) errors = std::vector<std::string>{"Connection test failed."};
  return valid.value_or(false);
}

// False means the installed adaptor is older than the one recorded on the connection. With 5
// recorded, an adaptor at 3 warns and returns false, while one at 7 raises the record to 7, saves
// the connection and returns true. A connection without an adaptor passes.
bool APIConnection::test_adaptor_version() {
  const auto owner = api_adaptor();
  if (!owner) return true;
  if (owner->version < adaptor_version) {
    logger.warning("The connection '" + name + "' on adaptor '" + owner->name +
                   "' uses a newer version of the adaptor than the current version installed. Upgrading to the "
                   "latest version is recommended.");
    return false;
  }
  if (owner->version > adaptor_version) {
    adaptor_version = owner->version;
    save();
  }
  return true;
}

// ---------------------------------------------------------------- pages

void APIConnection::metadata_pages(const Endpoint& endpoint, const std::vector<projects::VariablePtr>& variables,
                                   const std::function<void(const EndpointResponse&)>& on_page) {
  // The metadata kinds are extract endpoints: they page as an extract
  // does, by their own pagination scheme.
  const auto* paged = dynamic_cast<const ExtractEndpoint*>(&endpoint);
  // Null here means the endpoint is not an extract endpoint, so there is no pagination scheme to
  // follow.
  if (paged == nullptr) {
    throw TypeError("Endpoint type '" + std::string(endpoint.name()) + "' cannot be read page by page.");
  }
  PagedReadOptions options;
  options.logger = &logger.get();
  options.variables = variables;
  auto pages = paginated_requests(page_reader(*paged, *this), std::move(options));
  while (auto page = pages->next()) on_page(**page);
}

// ---------------------------------------------------------------- tables

void APIConnection::apply_hardcoded_tables() {
  // Rebuilt from the adaptor on each call, so tables the adaptor no longer has drop out of this
  // list.
  hardcoded_tables.clear();
  if (const auto owner = api_adaptor()) {
    for (const auto& [key, table] : owner->tables) {
      // A copy, because the connection and adaptor ids set next must not end up in the adaptor's
      // own table.
      auto copy = std::make_shared<APITable>(*table);
      copy->connection_id = id;
      copy->adaptor_id = adaptor_id;
      auto same = std::find_if(hardcoded_tables.begin(), hardcoded_tables.end(),
                               [&](const auto& entry) { return entry.first == copy->name; });
      // Entries are matched by table name, not by the adaptor's key. When two share a name, the
      // later one wins and keeps the earlier one's place.
      if (same != hardcoded_tables.end()) {
        same->second = std::move(copy);
      } else {
        hardcoded_tables.emplace_back(copy->name, std::move(copy));
      }
    }
  }
  // The map is a copy but its entries are pointers: adding or replacing an entry shows only after
  // set_tables, whereas updating a fetched table changes the shared object at once.
  TableMap current = tables().value_or(TableMap{});
  for (const auto& [table_name, copy] : hardcoded_tables) {
    const std::string& wanted = table_name;  // clang 14 refuses a lambda that captures a structured binding
    auto found = std::find_if(current.begin(), current.end(), [&](const auto& entry) { return entry.first == wanted; });
    if (found == current.end()) {
      current.emplace_back(table_name, copy);
    } else if (auto* fetched = dynamic_cast<APITable*>(found->second.get())) {
      // A fetched table is updated in place, so its object stays the same for whoever already
      // holds it.
      fetched->update(*copy);
    } else {
      found->second = copy;
    }
  }
  set_tables(std::move(current));
}

// Unless a refresh is forced, tables in memory are used first, then the saved cache, and the
// service is asked last. A caller that waited for another thread's fetch returns without starting
// its own, and the other thread's exception does not reach it.
void APIConnection::fetch_tables(bool force_refresh) {
  Logging& log = logger.get();
  {
    std::unique_lock lock(fetch_mutex_);
    if (fetching_tables) {
      // One fetch at a time: a second caller gets the first one's result.
      log.debug("Tables are already being fetched for connection '" + name + "'...");
      // The condition is tested again after each wake-up, so a spurious one does not let the
      // caller through early.
      fetch_done_.wait(lock, [this] { return !fetching_tables; });
      return;
    }
    // The adaptor's own tables were laid over the map when it was filled,
    // from the adaptor this connection was made with. Laying them over
    // again would change nothing but the identity of the fields and action
    // sets of tables that other threads may be reading (a run's source and
    // target tables on one connection).
    if (!force_refresh && tables_loaded()) return;
    if (!force_refresh) {
      fetch_tables_base(false);
      if (tables_loaded()) {
        log.debug("Loaded tables from cache for connection '" + name + "'...");
        apply_hardcoded_tables();
        return;
      }
    }
    // Set while the mutex is still held, so no second caller can slip in between the checks and
    // the flag. The mutex is then released and the requests run without it.
    fetching_tables = true;
  }
  // Has to run on success and on failure alike; if the flag stayed set, waiting callers would
  // never wake.
  auto finish = [this] {
    std::lock_guard lock(fetch_mutex_);
    fetching_tables = false;
    fetch_done_.notify_all();
  };
  // Kept for the handler below, since the map is emptied now and refilled while pages arrive.
  const auto previous = tables();
  set_tables(TableMap{});
  log.debug("Fetching tables for connection '" + name + "'...");
  try {
    TableMap fetched;
    {
      Entry entry(*this);
      const auto owner = api_adaptor();
      // Without an adaptor the loop runs over an empty list. The decltype only names the list's
      // type and does not evaluate owner.
      for (const auto& endpoint : owner ? owner->metadata_tables_endpoints() : decltype(owner->metadata_tables_endpoints()){}) {
        metadata_pages(*endpoint, {}, [&](const EndpointResponse& response) {
          const auto* page = dynamic_cast<const TableMetadataEndpointResponse*>(&response);
          if (page == nullptr) {
            throw RuntimeError("Expected a TableMetadataEndpointResponse, got " + response_kind(response));
          }
          if (!page->is_success) {
            // A refused page is a failed fetch, not a service without
            // tables: the tables and cache from before stay.
            std::string reasons;
            for (const auto& e : page->errors) reasons += (reasons.empty() ? "" : "; ") + e;
            throw Error(mask_credentials("Error making endpoint request: " + reasons));
          }
          for (const auto& table : page->get_tables()) {
            // A table repeated on a later page or by another endpoint replaces the earlier one but
            // keeps its position.
            auto same = std::find_if(fetched.begin(), fetched.end(),
                                     [&](const auto& entry) { return entry.first == table->name; });
            if (same != fetched.end()) {
              same->second = table;
            } else {
              fetched.emplace_back(table->name, table);
            }
          }
          // Published after each page, so the tables read so far can already be seen while the
          // fetch goes on.
          set_tables(fetched);
        });
      }
    }
    set_tables(fetched);
    // Done before parents are resolved, so the adaptor's own tables can take part as child or as
    // parent.
    apply_hardcoded_tables();
    TableMap all = tables().value_or(TableMap{});
    for (const auto& [key, table] : all) {
      // Turns a parent id into a name where only the id is known. A table with parent id 7 gets
      // the name of the first table whose id is 7; if none has it, the name stays unset.
      if (table->parent_table_name || !table->parent_table_id) continue;
      for (const auto& [other_key, other] : all) {
        if (other->id == *table->parent_table_id) {
          table->parent_table_name = other->name;
          break;
        }
      }
    }
  } catch (...) {
    // A fetch that fails part-way must not leave its partial map behind as
    // if it were complete: the tables from before come back.
    set_tables(previous);
    // Comes after the map is restored, so waiting callers wake to the earlier tables and not to a
    // partial map.
    finish();
    throw;
  }
  finish();
  // Reached only when the whole fetch succeeded, and after waiting callers are released, so they
  // are not held up by the save.
  save_cache();
}

// ---------------------------------------------------------------- relationships

TableRelationships APIConnection::discover_relationships(const std::string& table_name, bool force_refresh) {
  Logging& log = logger.get();
  // A cached entry for this table is returned even if it lists no relationships. A cache without
  // the table falls through to discovery.
  if (!force_refresh) {
    if (auto cached = load_relationships_from_cache(); cached && !cached->empty()) {
      for (const auto& [key, relationships] : *cached) {
        if (key == table_name) {
          log.debug("Loaded relationships for table '" + table_name + "' from cache");
          return relationships;
        }
      }
    }
  }
  log.info("Discovering relationships for table '" + table_name + "' in connection '" + name + "'...");
  const auto owner = api_adaptor();
  const auto endpoints = owner ? owner->metadata_relationship_endpoints() : decltype(owner->metadata_relationship_endpoints()){};
  TableRelationships discovered;
  // Search endpoints take precedence; the field scan is used when the adaptor offers none or there
  // is no adaptor.
  if (!endpoints.empty()) {
    discovered = discover_single_table_via_relationship_search(table_name);
  } else {
    log.debug("No relationship search endpoints available for '" + name + "', using field scan");
    discovered = discover_via_field_scan(table_name);
  }
  store_discovered_relationships(table_name, discovered);
  log.info("Discovered relationships for table '" + table_name + "' in connection '" + name + "'");
  return discovered;
}

// The list starts with the table itself, followed by its parents from nearest to farthest. If A
// has parent B and B has parent C, A gives A, B, C. An unknown table gives just its own name.
std::vector<std::string> APIConnection::ancestor_names(const std::string& table_name) {
  std::vector<std::string> names{table_name};
  const TableMap current = tables().value_or(TableMap{});
  while (true) {
    auto found = std::find_if(current.begin(), current.end(), [&](const auto& e) { return e.first == names.back(); });
    if (found == current.end() || !found->second->parent_table_name || found->second->parent_table_name->empty()) break;
    const std::string& parent = *found->second->parent_table_name;
    // Parent names that lead back to a table already walked end the walk.
    if (std::find(names.begin(), names.end(), parent) != names.end()) break;
    names.push_back(parent);
  }
  return names;
}

// Searches under the table's own name and each ancestor's, and adds what is found to this one
// table as incoming references. Needs an adaptor: discover_relationships comes here only after
// getting search endpoints from one.
TableRelationships APIConnection::discover_single_table_via_relationship_search(const std::string& table_name) {
  TableRelationships result(table_name);
  {
    Entry entry(*this);
    // Must come before ancestor_names, which reads parent names from the loaded map; with no
    // tables the walk would end at the table itself.
    fetch_tables(false);
    const auto owner = api_adaptor();
    const auto endpoints = owner->metadata_relationship_endpoints();
    for (const auto& searched : ancestor_names(table_name)) {
      projects::VariableInit init;
      init.name = "table_name";
      init.data_type = projects::variable_type("string");
      init.value = Value(searched);
      const std::vector<projects::VariablePtr> variables{projects::Variable::make(std::move(init))};
      for (const auto& endpoint : endpoints) {
        metadata_pages(*endpoint, variables, [&](const EndpointResponse& response) {
          const auto* page = dynamic_cast<const RelationshipSearchResponse*>(&response);
          // A page of another type is skipped, unlike in fetch_tables, where it is an error.
          if (page == nullptr) return;
          for (const auto& row : page->get_relationships()) result.add_incoming(row.source_table, row.field, row.cardinality);
        });
      }
    }
  }
  // The search above yields incoming references alone, so the outgoing ones are added from the
  // fields.
  add_outgoing_relationships_from_fields(table_name, result);
  return result;
}

}  // namespace vx::adaptors::api
