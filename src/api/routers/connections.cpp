/*
 * Registers the HTTP routes under "/connections" and turns each request into calls on
 * ConnectionService, which does the actual work. A handler first reads path, query and body, and
 * only then enters http::guard or split_failures, so a malformed request is refused in its own way
 * while a failure of the work gets the status and text of that route's failure row. Inside, it
 * constructs a service for the connection id, calls it and converts the result to JSON. Handlers
 * share no state of their own in this code: the service is a local of the request. Error texts
 * built by the rows pass through ConnectionService::scrub before they are logged or answered.
 */
#include "api/routers/connections.hpp"
#include "api/http/route_doc.hpp"
#include "api/schemas/answers.hpp"

#include "api/globals.hpp"
#include "api/http/model_body.hpp"
#include "api/schemas/connection.hpp"
#include "api/schemas/export_import.hpp"
#include "api/schemas/queries.hpp"
#include "api/schemas/relationships.hpp"
#include "api/schemas/tables.hpp"
#include "api/services/adaptors.hpp"
#include "api/services/connection_archive.hpp"
#include "api/services/connections.hpp"
#include "backend/adaptors/api/endpoints.hpp"
#include "backend/adaptors/in_memory_cache.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/model.hpp"
#include "backend/data_model/table_union.hpp"
#include "backend/filter/query.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/stack_trace.hpp"

namespace vx::api {
namespace {

using schemas::ConnectionCreate;
using schemas::ConnectionUpdate;

// A JSON body read as its model; a refusal answers 422 with locations under
// "body", before the handler's guard.
template <class T>
T read_body(const http::Request& req) {
  // The model is chosen at compile time, so the callback has one return type per T. A table
  // arrives as a shared_ptr and needs its own reader; the other bodies go through the generic
  // model codec. Callers run this outside their guard, since a row made by row() would turn the
  // 422 into its own status.
  return http::read_body_with(req, [](const Value& body) {
    if constexpr (std::is_same_v<T, std::shared_ptr<Table>>) {
      return read_table_annotated(body);
    } else {
      return model::from_value<T>(body);
    }
  });
}

// An explorer body read by its schema's own reader, refused as request
// validation refuses a model.
template <class F>
auto read_explorer_body(const http::Request& req, F&& read) {
  // Parsing stands outside the try: text that is not JSON is refused by req.json() itself, and
  // only a BodyRefusal from the schema's reader is translated below.
  const Value body = req.json();
  try {
    return read(body);
  } catch (const schemas::BodyRefusal& e) {
    // The reader reports places relative to the body, so "body" is put in front: a refusal at
    // {"fields", "2"} leaves as {"body", "fields", "2"}. The reader stops at its first refusal, so
    // the answer carries a single issue.
    std::vector<std::string> loc = {"body"};
    loc.insert(loc.end(), e.loc.begin(), e.loc.end());
    throw http::ValidationError({http::ValidationIssue{std::move(loc), e.what(), e.type}});
  }
}

// For schema types that bring their own to_value() member, such as the table list. Types that are
// described to the model codec instead go through models_to_value; the two differ only in that
// call. An empty vector gives an empty JSON array, not null.
template <class T>
Value to_values(const std::vector<T>& items) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(item.to_value());
  return http::array(std::move(out));
}

// Counterpart of to_values for types converted by the free function model::to_value, such as the
// CSV file records.
template <class T>
Value models_to_value(const std::vector<T>& items) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(model::to_value(item));
  return http::array(std::move(out));
}

// The failure row of a connections route: every exception (HTTP errors
// included) logged and answered with `status`; the detail the error line
// unless `message_detail`; secrets masked throughout.
http::GuardOptions row(int status, bool message_detail, const ValueMap* extra_secrets = nullptr) {
  // Starts from the options that catch every failure, then narrows them. A route that wants its
  // HTTP errors to keep their own status must switch catch_http_errors off afterwards, as export
  // and import do.
  http::GuardOptions o = http::every_failure_as(status);
  // The detail callback gets the full error line and the bare message; this one keeps the message.
  // Without it the default stands, and the client reads the same line the log has, such as "Error
  // deleting connection c1: ...".
  if (message_detail) o.detail = [](const std::string&, const std::string& message) { return message; };
  // The lambda keeps the bare pointer, not a copy of the map. Whatever extra_secrets points into
  // must therefore live until the guard has returned; the handlers hold the parsed body in a local
  // declared before the guard call for that reason.
  o.scrub = [extra_secrets](std::string text) { return ConnectionService::scrub(std::move(text), extra_secrets); };
  return o;
}

// Overwrites any detail callback already set, so the message_detail flag given to row() no longer
// matters once this has run. With the prefix "Connection c1 not found: " and the message "no file"
// the client reads "Connection c1 not found: no file". The prefix is moved into the callback,
// which so owns its text.
http::GuardOptions with_detail(http::GuardOptions o, std::string prefix) {
  o.detail = [prefix = std::move(prefix)](const std::string&, const std::string& message) { return prefix + message; };
  return o;
}

// The CSV file routes answer a refused value with its own text, unlogged.
http::GuardOptions csv_row(std::string prefix) {
  http::GuardOptions o = with_detail(row(400, true), std::move(prefix));
  // Set apart from the general status of the row: both are 400, but a value error takes the
  // guard's separate path and is answered without the prefix.
  o.value_error_status = 400;
  return o;
}

// The failure rows of the explorer routes that tell value errors apart:
// "Validation error <doing>: <e>" answered `value_status` with the message,
// a table the connection does not have "Error <doing>: <e>" answered 404
// with the message (the caller named it, nothing failed), anything else
// "Error <doing>: <e>" answered `other_status` with `other_prefix` and the
// message; each line followed by the stack trace at debug level, every text
// masked.
template <class Body>
http::Response split_failures(const std::string& doing, int value_status, int other_status,
                              const std::string& other_prefix, Body&& body) {
  // The clauses are tried from top to bottom, so the order is part of the behaviour: the general
  // std::exception clause must stay last, or it would take the failures that the clauses above
  // answer with 404 or value_status. The callable must return an http::Response, and the service
  // should be constructed inside it so that its failures are sorted here too.
  try {
    return body();
  } catch (const http::ClientGone&) {
    // Nobody is left to read an answer, so this is passed on instead of being logged and reported
    // as a failed request.
    throw;
  } catch (const NotFound& e) {
    // The text is masked once and the masked copy serves both the log line and the answer, so the
    // raw message reaches neither.
    const std::string message = ConnectionService::scrub(e.what());
    logger.error("Error " + doing + ": " + message);
    logger.debug(stack_trace());
    return http::Response::detail(404, message);
  } catch (const ValueError& e) {
    // What status this gets differs by route: query-data passes 400, while the relationship cache
    // and attachment routes pass 404, so there a value error reads as something not found. The
    // message goes out without other_prefix.
    const std::string message = ConnectionService::scrub(e.what());
    logger.error("Validation error " + doing + ": " + message);
    logger.debug(stack_trace());
    return http::Response::detail(value_status, message);
  } catch (const std::exception& e) {
    const std::string message = ConnectionService::scrub(e.what());
    logger.error("Error " + doing + ": " + message);
    logger.debug(stack_trace());
    // Only this branch adds the prefix. For query-data a failure "timeout" is logged as "Error
    // querying data for connection c1: timeout" and answered 500 with "Error querying data:
    // timeout".
    return http::Response::detail(other_status, other_prefix + message);
  }
}

// The service of connection `id` for a request whose work stops once its
// client has gone: tests, counts and reads stop at their next check.
ConnectionService watched_service(const std::string& id) {
  // The stop check is set after construction, so it covers the calls made on the returned service,
  // not the loading of the connection itself. Handlers that construct ConnectionService directly
  // set no such check.
  ConnectionService service(id);
  service.stop_check = http::client_stop_check();
  return service;
}

// Builds one JSON object keyed by table name, each value being that table's relationships. An
// empty cache gives an empty object, not null.
Value relationships_value(const adaptors::RelationshipMap& map) {
  Value out = Value::map();
  for (const auto& [table_name, relationships] : map) out.as_map().set(Value(table_name), relationships.to_json());
  return out;
}

// A media type fit for a header: the stored one unless it holds a control
// character.
std::string header_media_type(const std::string& file_type) {
  // The type comes from the data source, and a carriage return or line feed in it could end the
  // header line early. One such character discards the whole type rather than being cut out of it.
  for (const char ch : file_type) {
    // The cast matters where char is signed: the byte 0xC3 would be -61 there and count as below
    // 0x20, whereas as unsigned it is 195 and passes. 0x7F, the delete character, lies above the
    // range and is tested by itself. A tab (0x09) is refused as well.
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) return "application/octet-stream";
  }
  // An empty type passes the loop untouched, so it needs its own fallback to the generic binary
  // type.
  return file_type.empty() ? "application/octet-stream" : file_type;
}

}  // namespace

// Builds the whole route table and returns it by value. Each registration pairs a handler with a
// record that documents it: summary, query, body, answer and refusals.
http::Router connections_router() {
  // The one-word paths "/test-temporary", "/save" and "/import" have no bare "/{connection_id}"
  // route to compete with here. Adding one for POST would make the order of registration matter,
  // as it does for the adaptor routes.
  http::Router router("/connections", "connections");

  router.get("", [](http::Request& req) {
    // Read before the guard, like the parameters of the other routes: the row below catches HTTP
    // errors too, so a refused flag inside it would come out as a 400 of the fetch.
    const bool force_fetch = req.query_bool("force_fetch", false);
    return http::guard("fetching all adaptors and connections", [&] {
      // Adaptors come before connections because a connection needs its adaptor to load. With
      // force_fetch set, the connections are thus read after the adaptors have been refreshed.
      std::vector<schemas::AdaptorLight> adaptors = AdaptorService::all(force_fetch);
      // A pair: first the connections that loaded, second the stored ones that did not. Both
      // halves are moved into the answer, so the pair must not be used after that.
      auto listing = ConnectionService::all(force_fetch);
      return http::Response::json(model::to_value(schemas::ConnectionListing{
          std::move(adaptors), std::move(listing.first), std::move(listing.second)}));
    }, row(400, false));
  }, {.summary = "List adaptors and connections.",
.description = "Every loaded adaptor and every saved connection, credentials masked, with the stored connections that could not be loaded (their adaptor missing, say) listed apart under `invalid_connections`.",
.query = {{.name = "force_fetch", .type = http::QueryParam::Type::Boolean, .default_value = Value(false), .description = "Read the adaptors and the stored connections from their files again instead of answering the ones already loaded."}},
.answer = http::model_of<schemas::ConnectionListing>,
.refusals = {400}});

  router.post("/test-temporary", [](http::Request& req) {
    const ConnectionCreate data = read_body<ConnectionCreate>(req);
    // Points into `data`, which outlives the guard call. These details are not stored anywhere
    // yet, so they are handed to the scrubber explicitly for masking in error texts. Details that
    // are not a JSON object give null, meaning no extra secrets.
    const ValueMap* secrets = data.connection_details.is_map() ? &data.connection_details.as_map() : nullptr;
    return http::guard("testing temporary connection", [&] {
      // There is no saved id to build a service from, so the test is a static call and takes the
      // stop check as an argument instead of through watched_service.
      return http::Response::json(model::to_value(ConnectionService::test_temporary(data, http::client_stop_check())));
    }, row(400, true, secrets));
  }, {.summary = "Test a connection that is not saved.",
.body = http::codec_of<ConnectionCreate>,
.answer = http::model_of<schemas::ConnectionTestResponse>,
.refusals = {400}});

  router.post("/{connection_id}/load-table-cache", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    return http::guard("getting connection " + id, [&] {
      ConnectionService service(id);
      // Every failure in this guard is answered 404, whether the connection or its cache file was
      // the cause; the message after the prefix tells them apart.
      return http::Response::json(model::to_value(service.load_table_cache()));
    }, with_detail(row(404, true), "Connection " + id + " not found: "));
  }, {.summary = "Load the connection's table metadata from its cache file.",
.answer = http::model_of<schemas::ConnectionLight>});

  router.post("/{connection_id}/test", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    const bool force_fetch = req.query_bool("force_fetch", false);
    return http::guard("testing connection " + id, [&] {
      // A test may wait long on a remote source, so it runs on a watched service and can end at
      // its next check once the client has left.
      ConnectionService service = watched_service(id);
      return http::Response::json(model::to_value(service.test(force_fetch)));
    }, row(400, true));
  }, {.summary = "Test a saved connection.",
.query = {{.name = "force_fetch", .type = http::QueryParam::Type::Boolean, .default_value = Value(false), .description = "Test the connection again even when it has been tested already; without it the last result is answered."}},
.answer = http::model_of<schemas::ConnectionLight>,
.refusals = {400}});

  router.post("/{connection_id}/clear-cache", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    return http::guard("clearing cache for connection " + id, [&] {
      ConnectionService service(id);
      service.clear_cache();
      // A default Value is JSON null, the body with which the routes that have nothing to tell
      // report success.
      return http::Response::json(Value());
    }, row(400, false));
  }, {.summary = "Clear the connection's table metadata and relationship caches.",
.description = "Forgets what the connection remembers of its tables, fields and relationships, so that the next request reads them from the data source again: after a file of a CSV connection or a table of a database changed, for instance.",
.answer = http::nothing,
.refusals = {400}});

  router.get("/{connection_id}/in-memory-cache", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    http::GuardOptions o = row(400, true);
    // A failure is still logged as an error line, but without a stack trace, here and in the clear
    // route below.
    o.stack_trace = false;
    return http::guard("getting in-memory cache status for " + id, [&] {
      ConnectionService service(id);
      return http::Response::json(service.get_in_memory_cache_status());
    }, o);
  }, {.summary = "Status of the connection's in-memory tables.",
.answer = http::list_of<adaptors::InMemoryTableStatus>,
.refusals = {400}});

  router.post("/{connection_id}/in-memory-cache/clear", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    // Left unset when the parameter is absent, and the optional is passed on as it is: no name
    // means that all in-memory tables are cleared, a name means just that one.
    const std::optional<std::string> table_name = req.query("table_name");
    http::GuardOptions o = row(400, true);
    o.stack_trace = false;
    return http::guard("clearing in-memory cache for " + id, [&] {
      ConnectionService service(id);
      service.clear_in_memory_cache(table_name);
      return http::Response::json(Value());
    }, o);
  }, {.summary = "Clear one in-memory table, or all of them.",
.query = {{.name = "table_name"}},
.answer = http::nothing,
.refusals = {400}});

  router.post("/{connection_id}/in-memory-cache/fetch/{table_name}", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    const std::string table_name = req.path_param("table_name");
    return http::guard("fetching in-memory table '" + table_name + "' for " + id, [&] {
      // This route sets no stop check, unlike the reads of the explorer, so it does not ask for
      // the load to end when the client leaves.
      ConnectionService service(id);
      return http::Response::json(service.fetch_in_memory_table(table_name));
    }, row(400, true));
  }, {.summary = "Fetch a small table of a REST connection into memory.",
.answer = http::model_of<adaptors::InMemoryTableStatus>,
.refusals = {400}});

  router.post("/save", [](http::Request& req) {
    const ConnectionCreate data = read_body<ConnectionCreate>(req);
    // Same arrangement as for the temporary test: the new credentials exist only in the body until
    // the save succeeds, so a failing save needs them for masking.
    const ValueMap* secrets = data.connection_details.is_map() ? &data.connection_details.as_map() : nullptr;
    return http::guard("saving connection", [&] {
      return http::Response::json(model::to_value(ConnectionService::save(data)));
    }, row(400, true, secrets));
  }, {.summary = "Save a new connection.",
.description = "Creates and stores a new connection from its kind, adaptor, name and connection details; its credentials are stored encrypted. Answers the saved connection, with a new id and its credentials masked.",
.body = http::codec_of<ConnectionCreate>,
.answer = http::model_of<schemas::ConnectionLight>,
.refusals = {400}});

  router.put("/{connection_id}/update", [](http::Request& req) {
    // The body's id names the connection; the path segment is not read.
    const ConnectionUpdate data = read_body<ConnectionUpdate>(req);
    // The sent details may hold a credential newer than the stored one, so they are given to the
    // scrubber besides what it masks by itself.
    const ValueMap* secrets = data.connection_details.is_map() ? &data.connection_details.as_map() : nullptr;
    return http::guard("updating connection " + data.id, [&] {
      // The service is opened by the id in the body, the same id that the log line above names. A
      // request whose path says c1 and whose body says c2 changes c2.
      ConnectionService service(data.id);
      Value out = service.update(data)->to_json();
      // The update returns the full connection record, details included. They are erased here,
      // before the answer is serialised, so that no credential travels back; a new route that
      // answers to_json() of a connection has to do the same.
      out.as_map().erase(Value("connection_details"));
      return http::Response::json(out);
    }, row(400, true, secrets));
  }, {.summary = "Change a saved connection.",
.description = "Replaces the stored settings of a saved connection with those sent. A credential sent back as the mask the connection was answered with keeps its stored value; a detail left out is dropped.",
.body = http::codec_of<ConnectionUpdate>,
.answer = schemas::connection_record_schema,
.refusals = {400}});

  router.del("/{connection_id}/delete", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    return http::guard("deleting connection " + id, [&] {
      // Tried first, by id alone and without constructing a service, because a stored connection
      // that cannot be loaded could not be removed through one. True means the deletion is done;
      // false falls through to the ordinary path, where an unknown id fails under the guard.
      if (ConnectionService::remove_unreadable(id)) return http::Response::json(Value());
      ConnectionService service(id);
      service.remove();
      return http::Response::json(Value());
    }, row(400, false));
  }, {.summary = "Delete a connection.",
.answer = http::nothing,
.refusals = {400}});

  // --- the explorer -------------------------------------------------------
  router.get("/{connection_id}/tables", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    const bool force_test = req.query_bool("force_test", false);
    return http::guard("getting tables for connection " + id, [&] {
      logger.debug("Getting tables for connection " + id);
      // Listing may first test the connection and then read its tables, both of which can be slow,
      // hence the watched service.
      ConnectionService service = watched_service(id);
      auto tables = service.tables(force_test);
      logger.debug("Returning " + std::to_string(tables.size()) + " tables for connection " + id);
      // An array, not a map by name, so the order in which the service returns the tables is the
      // order the client sees.
      return http::Response::json(to_values(tables));
    }, row(400, true));
  }, {.summary = "The connection's tables, by name.",
.description = "The connection's tables in name order, read from its data source when it has not read them yet and remembered from then on (`POST .../clear-cache` forgets them).",
.query = {{.name = "force_test", .type = http::QueryParam::Type::Boolean, .default_value = Value(false), .description = "When the tables are still to be read: test the connection first even when a test has passed already (one that has not passed is always tested again)."}},
.answer = http::list_of<schemas::TableLight>,
.refusals = {400}});

  router.get("/{connection_id}/tables/{table_name}", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    const std::string table_name = req.path_param("table_name");
    return http::guard("getting table " + table_name + " for connection " + id, [&] {
      logger.debug("Getting table " + table_name + " for connection " + id);
      ConnectionService service = watched_service(id);
      // The result is a pointer to the table, and the answer is its full JSON form, the same model
      // that save-table reads back.
      auto table = service.table(table_name);
      logger.debug("Returning table " + table_name + " for connection " + id);
      return http::Response::json(table->to_json());
    }, row(400, false));
  }, {.summary = "One table with its fields.",
.answer = http::codec_of<std::shared_ptr<Table>>,
.refusals = {400}});

  router.get("/{connection_id}/tables/{table_name}/fields", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    const std::string table_name = req.path_param("table_name");
    return http::guard("getting fields for table " + table_name, [&] {
      logger.debug("Getting fields for table " + table_name);
      ConnectionService service = watched_service(id);
      // Carries two things the client needs together, the fields and the table's query options,
      // which is why the answer is an object and not a bare list of fields.
      const schemas::FieldData data = service.fields(table_name);
      logger.debug("Returning " + std::to_string(data.fields.size()) + " fields for table " + table_name);
      return http::Response::json(data.to_value());
    }, row(400, false));
  }, {.summary = "A table's fields and the query options it allows.",
.description = "The fields of one table of the connection (name, type and what a query may do with each) and the query options the table allows.",
.answer = http::model_of<schemas::FieldData>,
.refusals = {400}});

  router.post("/{connection_id}/save-table", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    // Goes through the table branch of read_body. Being outside the guard, a body that is no valid
    // table is answered 422, while a failure to store a valid one is answered 400.
    const auto table = read_body<std::shared_ptr<Table>>(req);
    return http::guard("saving table for connection " + id, [&] {
      ConnectionService service(id);
      service.save_table(table);
      return http::Response::json(Value());
    }, row(400, false));
  }, {.summary = "Store edited table metadata on the connection.",
.body = http::codec_of<std::shared_ptr<Table>>,
.answer = http::nothing,
.refusals = {400}});

  router.get("/{connection_id}/endpoints", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    return http::guard("getting endpoints for connection " + id, [&] {
      ConnectionService service(id);
      return http::Response::json(service.endpoints());
    }, row(400, false));
  }, {.summary = "The endpoints of a REST connection's adaptor.",
.answer = http::codec_of<std::vector<std::shared_ptr<adaptors::api::Endpoint>>>,
.refusals = {400}});

  router.post("/{connection_id}/source-count", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    // The reader is InputQuery's own, shared with parse-query. Both routes therefore accept the
    // same body, and a refusal in it is located under "body" as for the model-based routes.
    const auto input = read_explorer_body(req, schemas::InputQuery::read);
    return http::guard("getting source count for connection " + id, [&] {
      // Counting may have to walk many records, so it runs on a watched service and stops at a
      // check once the client is gone.
      ConnectionService service = watched_service(id);
      return http::Response::json(
          service.source_count(input.table_name, input.query, input.variables, input.disable_retries).to_value());
    }, row(400, false));
  }, {.summary = "Count the records a filter selects.",
.body = http::model_of<schemas::InputQuery>,
.answer = http::model_of<schemas::SourceCountResult>,
.refusals = {400}});

  router.post("/{connection_id}/parse-query", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    const auto input = read_explorer_body(req, schemas::InputQuery::read);
    return http::guard("parsing query for connection " + id, [&] {
      ConnectionService service = watched_service(id);
      // Parsing works against the connection's tables, so they are loaded if they are not yet.
      // This stands outside the inner try on purpose of the result: a source that cannot be read
      // fails the request with 400 and is not reported as a mistake in the query text. The list
      // itself is not needed.
      if (!service.connection->tables_loaded()) (void)service.tables();
      // Whatever kind the body's query is, its text is parsed.
      const std::string text = input.query ? input.query->query_string() : "";
      // Stays null if parsing throws. The answer then holds a null query, the text as given and
      // one issue; after a success it holds the parsed query, the text and an empty issue list.
      Value parsed;
      std::vector<projects::ValidationIssue> issues;
      // Query text that cannot be parsed is an expected outcome, so it is caught here and answered
      // as a normal result instead of reaching the guard, which would make it a 400.
      try {
        parsed = service.parse_query(input.table_name, schemas::NewStandardQuery{text}, input.variables)->to_value();
      } catch (const std::exception& e) {
        // The guard masks only what it catches itself, so this message has to be scrubbed by hand
        // before it goes into the answer.
        issues.push_back(projects::ValidationIssue::make(projects::Severity::Error, ConnectionService::scrub(e.what()),
                                                         "query-parse-error"));
      }
      return http::Response::json(model::to_value(schemas::ParsedQuery{parsed, text, std::move(issues)}));
    }, row(400, false));
  }, {.summary = "Parse query text for one table.",
.description = "Reads a filter written as text (`[field] > 5 AND ...`) for one table of the connection and answers the query it makes, or why the text cannot be read.",
.body = http::model_of<schemas::InputQuery>,
.answer = http::model_of<schemas::ParsedQuery>,
.refusals = {400}});

  router.get("/{connection_id}/validate-formula", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    const std::string formula = req.query_required("formula");
    const std::optional<std::string> table_name = req.query("table_name");
    // The variable names travel as the body: a JSON array of texts.
    std::optional<std::vector<std::string>> variable_names;
    // An absent body and a JSON null both leave variable_names unset, whereas "[]" sets it to an
    // empty list. The difference is kept and passed on to validate_formula, which receives the
    // optional itself.
    if (!req.body().empty()) {
      const Value body = req.json();
      if (!body.is_none()) {
        // Any other JSON kind is refused at {"body"}: the object {"a": 1} gets "list_type". This
        // and the check of the elements run before the guard, so they answer as request validation
        // does.
        if (!body.is_list()) {
          throw http::ValidationError({http::ValidationIssue{{"body"}, "Input should be a valid list", "list_type"}});
        }
        // Engages the optional before the loop, so that an empty array still counts as a given
        // list.
        variable_names.emplace();
        // The index becomes part of the location. For ["rate", 5] the first name is taken, then i
        // = 1 is no string and the refusal points at {"body", "1"}. Checking ends at the first bad
        // element.
        for (std::size_t i = 0; i < body.as_list().items.size(); ++i) {
          const Value& name = body.as_list().items[i];
          if (!name.is_string()) {
            throw http::ValidationError({http::ValidationIssue{
                {"body", std::to_string(i)}, "Input should be a valid string", "string_type"}});
          }
          variable_names->push_back(name.as_string());
        }
      }
    }
    return http::guard("validating formula for connection " + id, [&] {
      ConnectionService service = watched_service(id);
      return http::Response::json(model::to_value(service.validate_formula(formula, table_name, variable_names)));
    }, row(400, false));
  }, {.summary = "Validate a formula on a sample record of one of the connection's tables.",
.query = {{.name = "formula", .required = true}, {.name = "table_name"}},
.body = http::codec_of<std::vector<std::string>>,
.body_optional = true,
.answer = http::model_of<schemas::FormulaValidationResult>,
.refusals = {400}});

  router.post("/{connection_id}/query-data", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    const auto input = read_explorer_body(req, schemas::QueryDataRequest::read);
    // The two statuses separate what the caller got wrong (400, a value error) from what failed
    // while reading (500, with the prefix). A table that does not exist is neither and gets 404
    // inside split_failures.
    return split_failures("querying data for connection " + id, 400, 500, "Error querying data: ", [&] {
      ConnectionService service = watched_service(id);
      // The page is cut by the service from offset and limit, which are handed over as the body's
      // reader delivered them; nothing is clamped here.
      return http::Response::json(service
                                      .query_data(input.table_name, input.query, input.fields, input.variables,
                                                  input.offset, input.limit, input.truncate_values)
                                      .to_value());
    });
  }, {.summary = "A page of a table's records.",
.description = "Reads one page of a table's records from the connection, optionally filtered: `limit` records from `offset` on, with the number of records that match where the table can count them. Nothing is written to the data source.",
.body = http::model_of<schemas::QueryDataRequest>,
.answer = http::model_of<schemas::QueryDataResponse>,
.refusals = {400, 500}});

  router.post("/{connection_id}/discover-relationships", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    const auto input = read_explorer_body(req, schemas::DiscoverRelationshipsRequest::read);
    // Value errors are answered 404 on this route and the next two, not 400 as for query-data. The
    // table name is part of the log line because discovery concerns one table at a time.
    return split_failures("discovering relationships for table '" + input.table_name + "' in connection " + id, 404,
                          500, "Error discovering relationships: ", [&] {
      ConnectionService service(id);
      // force_refresh comes from the body and is passed on unchanged. The answer describes the one
      // table asked for, while the service keeps the result in the connection's relationship
      // cache.
      return http::Response::json(service.discover_relationships(input.table_name, input.force_refresh).to_json());
    });
  }, {.summary = "Discover and cache relationship metadata for a specific table in a connection.\n\n"
     "Finds which fields of the table refer to other tables and which tables refer to it; the result is merged "
     "with the existing relationship cache.",
.body = http::model_of<schemas::DiscoverRelationshipsRequest>,
.answer = http::model_of<TableRelationships>,
.refusals = {500}});

  router.get("/{connection_id}/relationships", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    return split_failures("getting relationships for connection " + id, 404, 500, "Error getting relationships: ",
                          [&] {
      ConnectionService service(id);
      // Asks for the cached relationships and starts no discovery; tables that have not been
      // discovered are simply not among the keys.
      return http::Response::json(relationships_value(service.get_cached_relationships()));
    });
  }, {.summary = "Get all cached table relationships for a connection.\n\n"
     "Returns relationships if they have been previously discovered and cached.",
.answer = http::codec_of<adaptors::RelationshipMap>,
.refusals = {500}});

  router.del("/{connection_id}/relationships", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    return split_failures("deleting relationships cache for connection " + id, 404, 500,
                          "Error deleting relationships cache: ", [&] {
      ConnectionService service(id);
      service.delete_relationships_cache();
      // Reached only when the deletion has not thrown, so the message can state it as done.
      return http::Response::json(model::to_value(schemas::Message{"Relationship cache deleted for connection " + id}));
    });
  }, {.summary = "Delete the relationship cache for a connection.",
.answer = http::model_of<schemas::Message>,
.refusals = {500}});

  router.post("/{connection_id}/relationships/{table_name}/{record_id}/query", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    const std::string table_name = req.path_param("table_name");
    const std::string record_id = req.path_param("record_id");
    const auto input = read_explorer_body(req, schemas::RelationshipQueryRequest::read);
    return split_failures("querying relationship records", 400, 500, "Error querying relationship records: ", [&] {
      // The record is named by the path, the relationship by the body: the field, the kind of
      // relationship and the source table select it, and offset and limit page through the related
      // records. The answer has the same shape as query-data.
      ConnectionService service = watched_service(id);
      return http::Response::json(service
                                      .query_relationship_records(table_name, record_id, input.field_name,
                                                                  input.relationship_type, input.source_table,
                                                                  input.offset, input.limit)
                                      .to_value());
    });
  }, {.summary = "Query the records related to one record through a relationship.",
.body = http::model_of<schemas::RelationshipQueryRequest>,
.answer = http::model_of<schemas::QueryDataResponse>,
.refusals = {400, 500}});

  router.get("/{connection_id}/records/{table_name}/{record_id}/attachments", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    const std::string table_name = req.path_param("table_name");
    const std::string record_id = req.path_param("record_id");
    return split_failures("getting attachments for record " + record_id, 404, 500, "Error getting attachments: ",
                          [&] {
      ConnectionService service(id);
      std::vector<Value> out;
      // The metadata type is converted by its own to_json(), so neither list helper fits and the
      // array is built here. A record without attachments gives an empty array.
      for (const auto& meta : service.get_record_attachments(table_name, record_id)) out.push_back(meta.to_json());
      return http::Response::json(http::array(std::move(out)));
    });
  }, {.summary = "Get attachment metadata for a specific record.",
.answer = http::list_of<AttachmentMetadata>,
.refusals = {500}});

  router.get("/{connection_id}/records/{table_name}/{record_id}/attachments/{file_name}/download",
             [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    const std::string table_name = req.path_param("table_name");
    const std::string record_id = req.path_param("record_id");
    const std::string file_name = req.path_param("file_name");
    return split_failures("downloading attachment '" + file_name + "'", 404, 500, "Error downloading attachment: ",
                          [&] {
      ConnectionService service(id);
      // Brings the whole file into memory as one string; the answer is not streamed from the
      // source.
      auto file = service.download_attachment(table_name, record_id, file_name);
      // The name the connection returned, not the one asked for.
      http::Response r = http::Response::text(std::move(file.content), header_media_type(file.file_type));
      // Only the content was moved out of `file` above, so its name is still intact here. The name
      // comes from the data source, and download_disposition builds the header value from it
      // rather than the text being pasted in.
      r.set_header("Content-Disposition", http::download_disposition(file.file_name));
      return r;
    });
  }, {.summary = "Download a specific attachment for a record.",
.answer_type = "application/octet-stream",
.refusals = {500}});

  router.get("/{connection_id}/export", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    const bool include_credentials = req.query_bool("include_credentials", false);
    const bool include_cache = req.query_bool("include_cache", false);
    // Combines two behaviours: an HTTP error raised by the export keeps its own status and text,
    // and any other failure becomes 400 with the full error line.
    http::GuardOptions o = row(400, false);
    o.catch_http_errors = false;  // its own refusals pass as they are
    return http::guard("exporting connection " + id, [&] {
      ConnectionExport out = export_connection(id, include_credentials, include_cache);
      // The archive's bytes are moved into the answer to spare a copy of the whole ZIP;
      // download_name is a separate member and is still valid on the next line.
      http::Response r = http::Response::text(std::move(out.zip_bytes), "application/zip");
      r.set_header("Content-Disposition", http::download_disposition(out.download_name));
      return r;
    }, o);
  }, {.summary = "Export a connection as a ZIP file.",
.description = "A ZIP file of the connection's stored settings, to import into another data folder with `POST /api/connections/import`. Its credentials are left out unless `include_credentials` is true, and then go as stored, encrypted with this program's key.",
.query = {{.name = "include_credentials", .type = http::QueryParam::Type::Boolean, .default_value = Value(false),
           .description = "Whether the file holds the connection's credentials, encrypted as they are stored."},
          {.name = "include_cache", .type = http::QueryParam::Type::Boolean, .default_value = Value(false),
           .description = "Whether the file holds the connection's cache of table metadata."}},
.answer_type = "application/zip",
.refusals = {400}});

  router.post("/import", [](http::Request& req) {
    // A reference to the part held by the request, which outlives the guard call. A request
    // without this part is refused here, before any import work starts.
    http::UploadedFile& file = req.file_required("file");
    http::GuardOptions o = row(400, false);
    // Lets a refusal that the import raises as an HTTP error reach the client as it is, instead of
    // being rewritten as a general 400 with the error line.
    o.catch_http_errors = false;
    return http::guard("importing connection", [&] {
      return http::Response::json(model::to_value(import_connection(file)));
    }, o);
  }, {.summary = "Import a connection from a .zip or .json file.",
.description = "Stores a connection from a file that `GET /api/connections/{connection_id}/export` wrote (or its `connection.json`), under a new id. Its adaptor must be installed first; otherwise the import is refused.",
.form = {{.name = "file", .description = "The connection: a `.zip` file an export wrote, or the `.json` connection file in it."}},
.answer = http::model_of<schemas::ImportResult>,
.refusals = {400}});

  router.get("/{connection_id}/csv-files", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    // The CSV routes share csv_row: a refused value is answered with just its text, another
    // failure with the prefix, so the client reads "Error listing CSV files: " and the cause.
    return http::guard("listing CSV files for connection " + id, [&] {
      ConnectionService service(id);
      return http::Response::json(models_to_value(service.list_csv_files()));
    }, csv_row("Error listing CSV files: "));
  }, {.summary = "List the CSV files of a CSV connection.",
.answer = http::list_of<schemas::CSVFileInfo>,
.refusals = {400}});

  router.post("/{connection_id}/csv-files/upload", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    (void)req.file_required("files");
    // The check above only establishes that a "files" part exists; the field may be repeated, so
    // all parts of that name are gathered here. Parts named files, note, files give two pointers.
    // They do not own the parts: req.files does, so they are valid only while the request lives.
    std::vector<http::UploadedFile*> parts;
    for (const auto& f : req.files) {
      // Parts sent under another field name are left out without an error.
      if (f->field() == "files") parts.push_back(f.get());
    }
    return http::guard("uploading CSV files for connection " + id, [&] {
      ConnectionService service(id);
      return http::Response::json(models_to_value(service.upload_csv_files(parts)));
    }, csv_row("Error uploading CSV files: "));
  }, {.summary = "Upload CSV files into a CSV connection's folder.",
.form = {{.name = "files", .repeated = true}},
.answer = http::list_of<schemas::CSVFileInfo>,
.refusals = {400}});

  router.del("/{connection_id}/csv-files/{file_name}", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    const std::string file_name = req.path_param("file_name");
    return http::guard("deleting CSV file for connection " + id, [&]() -> http::Response {
      // The inner try covers the construction of the service as well as the deletion. It must stay
      // inside the guard's callable: csv_row catches every failure, so a missing file that got
      // past this point would be answered 400.
      try {
        ConnectionService service(id);
        service.delete_csv_file(file_name);
      } catch (const FileNotFound& e) {
        // Returned as an ordinary answer, so the guard sees no failure and adds no prefix to the
        // text.
        return http::Response::detail(404, e.what());
      }
      return http::Response::json(model::to_value(schemas::Message{"File '" + file_name + "' deleted successfully"}));
    }, csv_row("Error deleting CSV file: "));
  }, {.summary = "Delete a file of a CSV connection.",
.answer = http::model_of<schemas::Message>,
.refusals = {400}});

  return router;
}

}  // namespace vx::api
