/*
 * Carries out table writes and attachment transfers by calling endpoints of the adaptor, and finds
 * the typed endpoint for the reading and metadata operations too. A table write settles its
 * options, calls fetch on the table, then hands records or batches to a worker pool whose callback
 * sends one request and puts the outcome on the record reports. So a failed request marks its own
 * records, while bad arguments and a missing connection throw to the caller. The workers of one
 * call share a progress counter, and batched writes feed each answer's timing back into the
 * endpoint's batch size. Attachment operations send one request and throw when it fails.
 */
#include "backend/adaptors/api/action_endpoint.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoint_response/attachment_responses.hpp"
#include "backend/adaptors/api/endpoints/adaptor_endpoint.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/endpoints/request_options.hpp"
#include "backend/adaptors/api/exceptions.hpp"
#include "backend/adaptors/api/retry.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/concurrency/async_task.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/variables.hpp"

namespace vx::adaptors::api {

// The copy constructor takes the back-link along, so it is cleared here: the copy sits in no slot
// until a set takes it and links it to itself.
ActionPtr EndpointAction::clone() const {
  auto copy = std::make_shared<EndpointAction>(*this);
  copy->action_set = nullptr;
  return copy;
}

// Null when the action has no adaptor, when the endpoint id is absent or empty, or when the
// adaptor knows no such endpoint. endpoint_as turns that null into an error that names the
// operation.
std::shared_ptr<AdaptorEndpoint> EndpointAction::endpoint() const {
  auto owner = adaptor();
  if (!owner || !endpoint_id || endpoint_id->empty()) return nullptr;
  auto found = owner->find_endpoint(*endpoint_id);
  if (!found) return nullptr;
  // Shares the adaptor's ownership: the endpoint's links point into it.
  return {owner, found.get()};
}

const model::SchemaBase& EndpointAction::model_schema() {
  static const auto& schema = model::Schema<EndpointAction>::define("EndpointAction")
                                  .constant("action_type", Value("endpoint")).describe("The kind of action, `endpoint`: it calls an endpoint of the adaptor.")
                                  .field("endpoint_id", &EndpointAction::endpoint_id).describe("The `id` or `identifier` of the endpoint the action calls.")
                                  .field("response_parameter", &EndpointAction::response_parameter).describe("Accepted from older files and never written; it changes nothing.")
                                  .never_written();
  return schema;
}

namespace {

// The settled forms of the optional arguments of the reading and writing
// operations.
struct Settled {
  // Once settled, both callbacks can be called without a test for empty.
  StopCheck stop_check;
  ProgressFn progress_fn;
  int workers = 1;
};

// Empty callbacks become ones that do nothing. A thread count that is absent or 0 falls back to
// the connection's: with a connection of 8, an option of 0 gives 8 workers and an option of 3
// gives 3.
Settled settle(const OperationOptions& options, const APIConnection& connection) {
  Settled out;
  out.stop_check = options.stop_check ? options.stop_check : StopCheck([] {});
  out.progress_fn = options.progress_fn ? options.progress_fn : ProgressFn([](int) {});
  out.workers = options.max_threads && *options.max_threads != 0 ? *options.max_threads
                                                                 : static_cast<int>(connection.max_threads);
  return out;
}

// The run's check signals a stop by throwing, so the wrapper lets that exception pass and
// otherwise answers false. An empty check gives an empty wrapper. The check is captured by value,
// so the wrapper does not depend on the caller's copy.
RetryStopCheck request_stop_check(const StopCheck& check) {
  if (!check) return {};
  return [check] {
    check();
    return false;
  };
}

// A write's request and a stop of the run. A stop seen before the request
// goes out stops it unsent (the run's own error, from the check the caller
// makes first). One that comes while the request is out cannot take it
// back: the service may be writing the record, so the answer is awaited a
// short grace and then recorded as it came. A request still unanswered
// then is ended with WriteOutcomeUnknown, which says the service may hold
// the record, never that it was not written.
constexpr std::chrono::milliseconds kSentWriteGrace{1000};

// It is deliberately no ExecutionCancelled: write_multiple rethrows that one without touching the
// reports, whereas this error reaches the general handler and its text is put on the records of
// the request.
class WriteOutcomeUnknown : public std::runtime_error {
 public:
  // The seconds come from an integer division, 1000 / 1000 = 1; a grace that is not a whole number
  // of seconds would be cut down in the text.
  WriteOutcomeUnknown()
      : std::runtime_error("Stopped while its request was out, with no answer within " +
                           std::to_string(kSentWriteGrace.count() / 1000) +
                           " s of the stop: the service may hold the record.") {}
};

// Each call makes a fresh state, so each request has its own grace period. The state is shared by
// pointer, which lets copies of the returned function agree on when the stop was first seen.
RetryStopCheck sent_write_stop_check(const StopCheck& check) {
  if (!check) return {};
  struct State {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> stop_seen;
  };
  auto state = std::make_shared<State>();
  return [check, state] {
    try {
      check();
    } catch (const ExecutionCancelled&) {
      // The first call that meets the stop records the time and lets the request go on. With a
      // stop seen at 0 ms, a call at 400 ms still returns false and one at 1000 ms or later
      // throws. The grace can only end when the check is called, and exceptions other than
      // ExecutionCancelled pass through at once.
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(state->mutex);
      if (!state->stop_seen) state->stop_seen = now;
      if (now - *state->stop_seen >= kSentWriteGrace) throw WriteOutcomeUnknown();
    }
    return false;
  };
}

// The returned function keeps the bare logger pointer, so the logger must outlive the pool. The
// writes below meet this by waiting for the pool before they return.
PoolLogger pool_logger(Logging* logger) {
  if (logger == nullptr) return {};
  return [logger](const std::string& line) { logger->debug(line); };
}

void info(Logging* logger, const std::string& line) {
  if (logger != nullptr) logger->info(line);
}
void error(Logging* logger, const std::string& line) {
  if (logger != nullptr) logger->error(line);
}

// The declared type comes from the argument, not from the value: nothing here converts the value
// or checks it against the type.
projects::VariablePtr variable(const std::string& name, Value value, std::string_view type = "string") {
  projects::VariableInit init;
  init.name = name;
  init.data_type = projects::variable_type(type);
  init.value = std::move(value);
  return projects::Variable::make(std::move(init));
}

// An absent text becomes a none value, which keeps it distinct from an empty text.
Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// The finished count of one call and its progress line, advanced together
// so the percentages never go back.
class Progress {
 public:
  // The total must be above zero because the percentage divides by it; the writes return on an
  // empty record list before they build a Progress.
  Progress(std::size_t total, ProgressFn fn) : total_(total), fn_(std::move(fn)) {}
  // The callback runs while the mutex is held, which keeps the reported numbers in order across
  // workers. It must not call back into the same Progress, as the mutex is not recursive.
  // Percentages are cut to whole numbers: three records give 33, 66 and 100.
  void add(std::size_t done) {
    std::lock_guard lock(mutex_);
    count_ += done;
    fn_(static_cast<int>(100.0 * static_cast<double>(count_) / static_cast<double>(total_)));
  }
  void report() {
    std::lock_guard lock(mutex_);
    fn_(static_cast<int>(100.0 * static_cast<double>(count_) / static_cast<double>(total_)));
  }

 private:
  std::mutex mutex_;
  std::size_t total_;
  std::size_t count_ = 0;
  ProgressFn fn_;
};

// An entry counts as set when present and not none, empty, false or zero.
bool is_set(const Value& entry) { return entry.truthy(); }

// A per-record list of a batch reply, or null when it cannot be paired
// with the batch record by record.
const std::vector<Value>* usable(const Value& list, std::size_t size) {
  // Entries are paired with records by position alone, so a list of another length is ignored as a
  // whole: two messages for a batch of three cannot be told apart by record. The pointer leads
  // into the response and lives no longer than it.
  if (!list.is_list() || list.as_list().items.size() != size) return nullptr;
  return &list.as_list().items;
}

std::string entry_text(const Value& entry) { return py_str(entry); }

// The id the service gave a new record becomes the record's key. One that
// the key field's type cannot read (a text such as "X-1" for an Integer
// key) is still the record's id on the service, so it is kept as given,
// and the report says so, naming the field: the table declares another
// kind of value there.
void take_created_id(Record& record, const Value& id) {
  // The key is set before its type is looked at; what follows only decides whether a warning is
  // added and never takes the id back.
  record.set_primary_key_value(id);
  const Field* key = record.table()->primary_key_field();
  if (key == nullptr) return;
  const DataType* type = DataTypes::fetch_by_field_class(key->kind().id, &DataTypes::String());
  bool read = false;
  try {
    // A decoder may refuse by throwing or by giving none, and both count as not readable.
    read = !type->str_decode(id).is_none();
  } catch (const std::exception&) {
    read = false;
  }
  if (read) return;
  record.record_report().warning("The id '" + py_str(id) + "' the service gave the new record is not a value of its "
                                 "key field '" + key->name + "' (" + std::string(key->type_name()) +
                                 "); it is kept as the service gave it.");
}

}  // namespace

// A missing endpoint and one of the wrong kind get separate messages. The kind is tested with a
// dynamic cast, so an endpoint of a class derived from the requested kind passes as well. The
// result shares ownership with the adaptor, which keeps the endpoint valid while a write is
// running.
template <class Kind>
std::shared_ptr<const Kind> EndpointAction::endpoint_as(std::string_view operation) const {
  auto found = endpoint();
  if (!found) {
    throw ValueError("Could not find endpoint '" + endpoint_id.value_or("") + "' for the '" + std::string(operation) +
                     "' action.");
  }
  auto typed = std::dynamic_pointer_cast<const Kind>(std::shared_ptr<const Endpoint>(found));
  if (!typed) {
    throw ValueError("Endpoint '" + found->identifier + "' is a '" + std::string(found->name()) +
                     "' endpoint; the '" + std::string(operation) + "' action needs a '" + std::string(Kind::kName) +
                     "' endpoint.");
  }
  return typed;
}

// The kinds the reading operations ask for (action_endpoint_extract.cpp).
template std::shared_ptr<const ExtractEndpoint> EndpointAction::endpoint_as<ExtractEndpoint>(std::string_view) const;
// The template's body is in this source file, so a kind that only other source files ask for needs
// an explicit instantiation here, or the program will not link. Kinds used below are instantiated
// by their use.
template std::shared_ptr<const ExtractSingleEndpoint> EndpointAction::endpoint_as<ExtractSingleEndpoint>(
    std::string_view) const;
// The metadata operations live in action_endpoint_metadata.cpp.
template std::shared_ptr<const FieldsEndpoint> EndpointAction::endpoint_as<FieldsEndpoint>(std::string_view) const;
template std::shared_ptr<const ChoiceFieldEndpoint> EndpointAction::endpoint_as<ChoiceFieldEndpoint>(
    std::string_view) const;
template std::shared_ptr<const AttachmentMetadataEndpoint> EndpointAction::endpoint_as<AttachmentMetadataEndpoint>(
    std::string_view) const;

// ---- per-record writes ---------------------------------------------------------

void EndpointAction::insert(const APITable& api_table, const RecordList& records, APIConnection* connection,
                            const OperationOptions& options) {
  if (connection == nullptr) throw ValueError("The 'insert' action needs a connection.");
  const Settled settled = settle(options, *connection);
  if (records.empty()) return;
  // The table arrives as const but fetch is not a const operation, so the caller's object must
  // really be modifiable. The key name is read after this call, so that it reflects the table as
  // fetch leaves it.
  const_cast<APITable&>(api_table).fetch(*connection, true);
  const auto primary_key = api_table.primary_key_field_name;
  // Looked up once, before any worker starts, so a wrong endpoint throws to the caller and no
  // record is touched.
  const auto endpoint = endpoint_as<InsertEndpoint>("insert");
  Progress progress(records.size(), settled.progress_fn);

  // Runs on the pool's workers and refers to locals of this method, which is why the method waits
  // for the pool before it returns. A failed record is reported and still counted, so one failure
  // neither holds back the others nor stalls the progress.
  auto insert_record = [&](const RecordPtr& record) -> std::optional<AsyncResponse<int>> {
    try {
      RequestOptions request;
      request.record = record;
      request.variables = options.variables;
      request.logger = options.logger;
      request.stop_check = request_stop_check(settled.stop_check);
      request.sent_stop_check = sent_write_stop_check(settled.stop_check);
      settled.stop_check();
      const auto response = endpoint->request(*connection, request);
      // Reported as created before the id is looked for, since the successful answer alone settles
      // that. Trouble with the id adds an error to the report afterwards.
      record->record_report().created();
      try {
        // An id path, when the endpoint has one, is the only source used: if it leads to none, the
        // record keeps its key and the response parameters are not tried. Without a path, the
        // parameter named like the table's primary key is taken if there is one.
        if (!endpoint->id_path.is_empty()) {
          Value id = response->get_value_by_path(endpoint->id_path);
          if (!id.is_none()) take_created_id(*record, id);
        } else if (primary_key) {
          if (const Value* id = response->parameter_data.find(std::string_view(*primary_key))) {
            take_created_id(*record, *id);
          }
        }
      } catch (const ExecutionCancelled&) {
        // Keeps a stop of the run from being reworded as an answer that could not be read.
        throw;
      } catch (const std::exception& e) {
        // The write was answered as a success: an answer that cannot be
        // read does not make the record unwritten.
        throw RuntimeError("The service answered " + std::to_string(response->status_code) +
                           " but its answer could not be read (" + e.what() +
                           "), so the service may hold the record.");
      }
    } catch (const std::exception& e) {
      record->record_report().error(e.what());
    }
    progress.add(1);
    return AsyncResponse<int>{};
  };
  AsyncTask<RecordPtr, int> pool(insert_record, records, settled.workers,
                                 {.stop_check = settled.stop_check,
                                  .logger = pool_logger(options.logger),
                                  .target_name = "insert_record"});
  (void)pool.all();
}

void EndpointAction::update(const APITable& api_table, const RecordList& records, const RecordList& existing_records,
                            APIConnection* connection, const OperationOptions& options) {
  if (connection == nullptr) throw ValueError("The 'update' action needs a connection.");
  const Settled settled = settle(options, *connection);
  // Records are paired with their existing records by index, so both lists must have one length.
  // This comes before the test for an empty list, so no records with one existing record is an
  // error too.
  if (records.size() != existing_records.size()) {
    throw ValueError("The number of records and existing records must be the same.");
  }
  if (records.empty()) return;
  const_cast<APITable&>(api_table).fetch(*connection, true);
  // A copy of the caller's variables, extended once with the values all records share. Workers
  // only read it and add the record's id to a copy of their own.
  VariableList variables = options.variables;
  variables.push_back(variable("table_name", Value(api_table.name)));
  variables.push_back(variable("table_id", optional_text(api_table.id)));
  const auto* key_field = api_table.primary_key_field();
  variables.push_back(variable("primary_key_field_name", key_field ? Value(key_field->name) : Value()));
  const auto primary_key = api_table.primary_key_field_name;
  // Tested after fetch, so a key name that fetch fills in counts. Without one no existing record
  // could yield the id to update.
  if (!primary_key || primary_key->empty()) {
    throw AssertionError("Primary key must be specified for table '" + api_table.name +
                         "' in order to update records.");
  }
  Progress progress(records.size(), settled.progress_fn);

  // Takes an index and not a record, because it needs the same position in both lists.
  auto update_record = [&](std::size_t index) -> std::optional<AsyncResponse<int>> {
    const RecordPtr& record = records[index];
    try {
      // An existing record without its key fails this record only.
      const Value* id = existing_records[index]->data().find(*primary_key);
      if (id == nullptr) {
        throw KeyError("The existing record has no value for the primary key '" + *primary_key + "'.");
      }
      VariableList own = variables;
      // The id comes from the existing record, so a record whose key value has changed still
      // addresses the one the service holds.
      own.push_back(variable("id", *id));
      // Looked up inside the guarded part, unlike in insert: a missing or wrong endpoint becomes
      // an error on each record instead of an exception to the caller.
      const auto endpoint = endpoint_as<UpdateEndpoint>("update");
      RequestOptions request;
      request.record = record;
      request.existing_record = existing_records[index];
      request.variables = std::move(own);
      request.logger = options.logger;
      request.stop_check = request_stop_check(settled.stop_check);
      request.sent_stop_check = sent_write_stop_check(settled.stop_check);
      settled.stop_check();
      (void)endpoint->request(*connection, request);
      record->record_report().updated();
    } catch (const std::exception& e) {
      record->record_report().error(e.what());
    }
    progress.add(1);
    return AsyncResponse<int>{};
  };
  // Drawn lazily, so at most three records are under way at a time.
  AsyncTask<std::size_t, int> pool(update_record, from_generator<std::size_t>([next = std::size_t{0}, size = records.size()]() mutable -> std::optional<std::size_t> {
                                     // For three records this yields 0, 1 and 2, and then nothing,
                                     // which ends the pool's input.
                                     if (next == size) return std::nullopt;
                                     return next++;
                                   }), settled.workers,
                                   {.stop_check = settled.stop_check,
                                    .logger = pool_logger(options.logger),
                                    .target_name = "update_record"});
  (void)pool.all();
}

// ---- batched writes --------------------------------------------------------------

void EndpointAction::insert_multi(const APITable& api_table, const RecordList& records, APIConnection* connection,
                                  std::optional<std::int64_t> batch_size, const OperationOptions& options) {
  write_multiple(api_table, records, connection, batch_size, options, false);
}

// As the existing records go unused, neither their number nor a primary key is checked, in
// contrast to update.
void EndpointAction::update_multi(const APITable& api_table, const RecordList& records, const RecordList&,
                                  APIConnection* connection, std::optional<std::int64_t> batch_size,
                                  const OperationOptions& options) {
  // The existing records are not sent: the batch carries the records alone.
  write_multiple(api_table, records, connection, batch_size, options, true);
}

// The shared body of both batched writes; `updating` selects the endpoint kind, the wording, and
// whether returned ids are used. Outcomes go to the record reports, and batches fail independently
// of one another.
void EndpointAction::write_multiple(const APITable& api_table, const RecordList& records, APIConnection* connection,
                                    std::optional<std::int64_t> batch_size, const OperationOptions& options,
                                    bool updating) {
  const std::string operation = updating ? "update_multiple" : "insert_multiple";
  if (connection == nullptr) throw ValueError("The '" + operation + "' action needs a connection.");
  const Settled settled = settle(options, *connection);
  // The explicit conversion gives both branches one type. The lookup comes before the test for
  // empty records, so a wrong endpoint throws even when there is nothing to write.
  const auto endpoint = updating ? std::shared_ptr<const InsertMultipleEndpoint>(endpoint_as<UpdateMultipleEndpoint>(operation))
                                 : endpoint_as<InsertMultipleEndpoint>(operation);
  if (records.empty()) return;
  const_cast<APITable&>(api_table).fetch(*connection, true);
  // A size of 0 would leave the offset where it is, and the generator below would hand out empty
  // batches without end.
  if (batch_size && *batch_size <= 0) {
    throw AssertionError(std::string("Batch size for ") + (updating ? "update" : "insert") +
                         " multiple actions must be greater than 0");
  }
  const std::string& table = api_table.name;
  const std::string verb = updating ? "updating" : "inserting";
  const std::string noun = updating ? "update" : "insert";
  Logging* logger = options.logger;
  Progress progress(records.size(), settled.progress_fn);
  auto* mutable_endpoint = const_cast<InsertMultipleEndpoint*>(endpoint.get());

  // Cut lazily: a batch takes the size in force when the pool draws it.
  std::size_t offset = 0;
  // A size given by the caller is used for every batch; otherwise the endpoint is asked again for
  // each one. With 250 records and a fixed size of 100 the batches are 0 to 99, 100 to 199 and 200
  // to 249, the last cut short by the minimum.
  auto batches = from_generator<RecordList>([&, fixed = batch_size]() -> std::optional<RecordList> {
    if (offset >= records.size()) return std::nullopt;
    const auto size = static_cast<std::size_t>(fixed ? *fixed : endpoint->get_current_batch_size(table));
    const std::size_t end = std::min(records.size(), offset + size);
    // Copies record pointers, not records, so reports written for the batch appear on the caller's
    // records.
    RecordList batch(records.begin() + static_cast<std::ptrdiff_t>(offset), records.begin() + static_cast<std::ptrdiff_t>(end));
    offset = end;
    return batch;
  });

  auto write_record_list = [&](const RecordList& batch) -> std::optional<AsyncResponse<int>> {
    const std::size_t n = batch.size();
    info(logger, std::string(updating ? "Updating " : "Inserting ") + std::to_string(n) + " records in '" + table +
                     "'...");
    auto fail_all = [&](const std::string& text) {
      for (const auto& record : batch) record->record_report().error(text);
    };
    // Stays 0 until outcomes have been given record by record, so a refused or failed batch does
    // not raise the percentage.
    std::size_t counted = 0;
    try {
      RequestOptions request;
      request.record_list = batch;
      request.variables = options.variables;
      request.logger = logger;
      request.stop_check = request_stop_check(settled.stop_check);
      request.sent_stop_check = sent_write_stop_check(settled.stop_check);
      settled.stop_check();
      const auto answer = endpoint->request(*connection, request);
      const auto* response = dynamic_cast<const InsertMultipleEndpointResponse*>(answer.get());
      if (response == nullptr) throw TypeError("The batch endpoint gave no batch response.");
      const std::int64_t response_time_ms = response->http_response ? response->http_response->response_time_ms : 0;
      // The endpoint's own retry strategy goes before the connection's default. With neither, 60
      // seconds are assumed, passed on as 60000 ms to be compared with the response time.
      const RetryStrategy* strategy =
          endpoint->retry_strategy != nullptr ? endpoint->retry_strategy : connection->default_retry_strategy.get();
      const double timeout_ms = static_cast<double>(strategy != nullptr ? strategy->timeout : 60) * 1000.0;
      if (!response->is_success) {
        error(logger, "Error " + verb + " multiple records: " + response->text);
        fail_all(response->text);
      } else {
        // Ids matter for inserts only, and an empty or none value means the service sent none, in
        // which case the other lists decide.
        const bool by_ids = !updating && is_set(response->target_ids);
        const std::vector<Value>* ids = nullptr;
        if (by_ids) {
          const std::size_t m = response->target_ids.is_list() ? response->target_ids.as_list().items.size() : 1;
          if (m != n || !response->target_ids.is_list()) {
            // The service took the batch: which of its records it holds,
            // and under which id, the answer does not say. The guard below
            // puts the text on every record, once.
            throw ValueError("Number of ids returned (" + std::to_string(m) +
                             ") does not match number of records sent (" + std::to_string(n) +
                             ") for insert multiple endpoint: the service may hold the records.");
          }
          ids = &response->target_ids.as_list().items;
        }
        // Each list is optional and judged by itself: one that is missing or of the wrong length
        // is skipped while the others still count.
        const auto* errors = usable(response->error_messages, n);
        const auto* skipped = usable(response->skipped_flags, n);
        const auto* successes = usable(response->success_flags, n);
        const auto* warnings = usable(response->warning_messages, n);
        // The first source that speaks for a record settles its outcome: error text, then skipped
        // flag, then success flag, then returned id, and last the success of the batch. A record
        // with both an error text and a true success flag is therefore reported as an error only.
        for (std::size_t i = 0; i < n; ++i) {
          RecordReport& report = batch[i]->record_report();
          bool outcome = false;
          if (errors != nullptr && is_set((*errors)[i])) {
            report.error(entry_text((*errors)[i]));
            outcome = true;
          }
          if (!outcome && skipped != nullptr && is_set((*skipped)[i])) {
            report.skipped();
            outcome = true;
          }
          // When this list is usable it settles every record still open, so ids and the success of
          // the batch no longer affect the outcome.
          if (!outcome && successes != nullptr) {
            if (is_set((*successes)[i])) {
              updating ? report.updated(std::nullopt, true) : report.created(std::nullopt, true);
            } else {
              std::string text = std::string("Record was not ") + (updating ? "updated" : "created");
              text += errors != nullptr && is_set((*errors)[i]) ? ": " + entry_text((*errors)[i]) : ".";
              report.error(text);
            }
            outcome = true;
          }
          if (ids != nullptr) {
            // An id is stored whatever the outcome so far. A none id is an error only if nothing
            // else has settled the record, since then there is no sign that it was created.
            const Value& id = (*ids)[i];
            if (!id.is_none()) {
              take_created_id(*batch[i], id);
              if (!outcome) report.created();
            } else if (!outcome) {
              report.error("No id was returned for record " + batch[i]->to_string() + ".");
            }
          } else if (!outcome) {
            // Accepted without per-record lists: the batch as a whole went in.
            updating ? report.updated() : report.created();
          }
          // Warnings stand beside the outcome and never replace it.
          if (warnings != nullptr && is_set((*warnings)[i])) report.warning(entry_text((*warnings)[i]));
        }
        counted = n;
      }
      {
        // Several workers may finish at once and adjust the same endpoint's size for the table, so
        // the update is made under the endpoint's lock. Refused batches reach this point too and
        // count with their response time.
        const auto lock = endpoint->get_batch_size_lock();
        std::lock_guard guard(*lock);
        mutable_endpoint->update_adaptive_batch_size(table, response_time_ms, static_cast<std::int64_t>(n), timeout_ms,
                                                     logger);
      }
    } catch (const HttpTimeoutError&) {
      // The timeout handlers must precede the general one, which would otherwise take these errors
      // and lose the wording that the write may have succeeded.
      counted = 0;
      if (updating) {
        const std::string text = "Timeout error updating multiple records. The update may or may not have succeeded.";
        error(logger, text);
        fail_all(text);
      } else {
        error(logger, "Connection timeout while attempting to insert multiple records.");
        fail_all("Connection timeout while attempting to insert multiple records. The insert may or may not have succeeded.");
      }
    } catch (const ServerTimeoutException&) {
      counted = 0;
      error(logger, "Server timeout while attempting to " + noun + " multiple records.");
      fail_all("Server timeout while attempting to " + noun + " multiple records. The " + noun +
               " may or may not have succeeded.");
    } catch (const ExecutionCancelled&) {
      // A stop of the run leaves the callback here, with no error put on the batch's records and
      // no progress added.
      throw;
    } catch (const std::exception& e) {
      // Also receives the mismatch of ids thrown above and WriteOutcomeUnknown, so their texts
      // land on every record of the batch.
      counted = 0;
      error(logger, "Error " + verb + " multiple records: " + e.what());
      fail_all(e.what());
    }
    progress.add(counted);
    return AsyncResponse<int>{};
  };
  // The generator and the callback hold references to locals such as the offset, so the pool has
  // to be drained before this method returns.
  AsyncTask<RecordList, int> pool(write_record_list, std::move(batches), settled.workers,
                                  {.stop_check = settled.stop_check,
                                   .logger = pool_logger(logger),
                                   .target_name = updating ? "update_record_list" : "insert_record_list"});
  (void)pool.all();
  // Logged once the pool is drained, whether or not batches failed; the outcomes are on the record
  // reports.
  info(logger, "Completed record " + noun + " into '" + table + "'.");
}


// ---- attachments -----------------------------------------------------------------------

namespace {

// A reply's errors in their printed list form: ['a', 'b'].
std::string printed_errors(const std::vector<std::string>& errors) {
  std::vector<Value> items;
  items.reserve(errors.size());
  for (const auto& e : errors) items.emplace_back(e);
  return py_repr(Value::list(std::move(items)));
}

}  // namespace

// The record gains the attachment only after the response is known to be a success and to hold
// one, so a failure leaves its list as it was. Errors throw to the caller and are not put on the
// record's report.
std::optional<Attachment> EndpointAction::extract_attachment(const RecordPtr& record,
                                                             const AttachmentMetadata& attachment_meta,
                                                             APIConnection* connection,
                                                             const OperationOptions& options) {
  if (connection == nullptr) throw ValueError("The 'extract_attachment' action needs a connection.");
  const auto endpoint = endpoint_as<ExtractAttachmentEndpoint>("extract_attachment");
  RequestOptions request;
  request.attachment_details = attachment_meta;
  request.variables = options.variables;
  request.logger = options.logger;
  // A download may take long: a stop of the run ends it while its bytes
  // come in, and one asked for already keeps it from being sent.
  request.stop_check = request_stop_check(options.stop_check);
  // The options are not settled here, so the check may be empty and has to be tested first.
  if (options.stop_check) options.stop_check();
  const auto answer = endpoint->request(*connection, request);
  const auto* response = dynamic_cast<const ExtractAttachmentResponse*>(answer.get());
  if (response == nullptr) throw TypeError("The attachment endpoint gave no attachment response.");
  if (!response->is_success) throw RuntimeError(printed_errors(response->errors));
  if (!response->attachment) throw RuntimeError("Attachment extraction failed: no attachment data returned");
  record->attachments().push_back(*response->attachment);
  return response->attachment;
}

void EndpointAction::insert_attachment(const RecordPtr& record, const Attachment& attachment, APIConnection* connection,
                                       const OperationOptions& options) {
  if (connection == nullptr) throw ValueError("The 'insert_attachment' action needs a connection.");
  const auto endpoint = endpoint_as<InsertAttachmentEndpoint>("insert_attachment");
  RequestOptions request;
  request.record = record;
  // The request gets a shared copy of its own and so does not depend on how long the caller's
  // attachment lives.
  request.attachment = std::make_shared<const Attachment>(attachment);
  // An attachment without its content is read from its file: within a run
  // that may be any folder the run's connections hand files over from.
  if (options.execution != nullptr) request.attachment_folders = options.execution->attachment_folders();
  request.variables = options.variables;
  request.logger = options.logger;
  // As the download: a stop ends the upload before it is sent or while it
  // waits for its answer.
  request.stop_check = request_stop_check(options.stop_check);
  // A refused upload throws with the service's errors, so the record lists the attachment only
  // once the service has accepted it.
  const auto response = endpoint->request(*connection, request);
  if (!response->is_success) throw RuntimeError(printed_errors(response->errors));
  record->attachments().push_back(attachment);
}

}  // namespace vx::adaptors::api
