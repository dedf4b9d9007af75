/*
 * Translates table operations into procedure runs and turns the answers back into records, counts,
 * fields or attachments. The helpers at the top wrap tables, queries and records as values. Each
 * operation gathers these in a map and passes it to execute_with_variable_values, which finds the
 * procedure, holds its lock, runs it as a child and raises if the child failed. What comes back is
 * then checked or converted by the operation itself, since a procedure may return a value of the
 * wrong kind. The per-record operations run the procedure once for each record, the multi forms
 * once for the whole list.
 */
#include "backend/adaptors/api/action_procedure.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/concurrency/stream.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/data_model/attachment.hpp"
#include "backend/data_model/record_value.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/project.hpp"

namespace vx::adaptors::api {

// The member-wise copy would carry the source's action_set along, so it is cleared and the clone
// starts out belonging to none.
ActionPtr ProcedureAction::clone() const {
  auto copy = std::make_shared<ProcedureAction>(*this);
  copy->action_set = nullptr;
  return copy;
}

const model::SchemaBase& ProcedureAction::model_schema() {
  // Built on the first call and shared afterwards; the language makes this first initialisation of
  // a static local happen once even when threads race for it.
  static const auto& schema = model::Schema<ProcedureAction>::define("ProcedureAction")
                                  .constant("action_type", Value("procedure")).describe("The kind of action, `procedure`: it runs a procedure of the adaptor's project.")
                                  .field("procedure_id", &ProcedureAction::procedure_id).describe("The id of the procedure the action runs.")
                                  .required();
  return schema;
}

namespace {

// A system object handed to a procedure as it is, never copied.
template <class T>
class SystemObject final : public ObjectBase {
 public:
  SystemObject(std::shared_ptr<const T> object, std::string type, std::string label)
      : object(std::move(object)), type_(std::move(type)), label_(std::move(label)) {}
  // Held as pointer to const, so whoever unwraps the object can read the table or query but not
  // change it through here. Whether it also keeps the object alive depends on how the pointer was
  // made: table_value passes one without ownership, query_value one that shares it.
  std::shared_ptr<const T> object;
  [[nodiscard]] std::string type_name() const override { return type_; }
  [[nodiscard]] std::string repr() const override { return type_ + "(" + label_ + ")"; }

 private:
  std::string type_;
  std::string label_;
};

// Uses the aliasing constructor of shared_ptr with an empty owner: the pointer reaches the table
// but counts no references and deletes nothing. The value must therefore not be used after the
// operation has ended.
Value table_value(const Table& table) {
  // The table outlives the run: the caller holds it for the whole operation.
  std::shared_ptr<const Table> view(std::shared_ptr<const Table>(), &table);
  return Value(std::static_pointer_cast<ObjectBase>(
      std::make_shared<SystemObject<Table>>(std::move(view), "APITable", table.name)));
}

// A null query becomes no value, so the procedure can tell an unfiltered request from a filtered
// one.
Value query_value(const QueryPtr& query) {
  if (!query) return Value();
  return Value(std::static_pointer_cast<ObjectBase>(std::make_shared<SystemObject<filter::Query>>(query, "Query", "")));
}

// Tests presence, not the number: a limit of 0 reaches the procedure as 0, and just a missing
// limit becomes no value.
Value optional_int(const std::optional<std::int64_t>& v) { return v ? Value(*v) : Value(); }

Value record_list_value(const RecordList& records) {
  std::vector<Value> items;
  items.reserve(records.size());
  for (const auto& r : records) items.push_back(record_value(r));
  return Value::list(std::move(items));
}

// The starting map for a run on a table; callers add their own inputs to the returned copy.
ValueMap table_values(const Table& table) {
  ValueMap values;
  values.set(Value("table"), table_value(table));
  values.set(Value("table_name"), Value(table.name));
  return values;
}

// Variables for a run about one record, as the attachment operations use them. The record must not
// be null. One without a table still gets record and record_id, but neither table nor table_name.
ValueMap record_values(const RecordPtr& record) {
  const auto& table = record->table();
  ValueMap values = table ? table_values(*table) : ValueMap();
  values.set(Value("record"), record_value(record));
  values.set(Value("record_id"), record->primary_key_value());
  return values;
}

// Why a child run that returned did not succeed.
std::string child_failure(const projects::Execution& child, const std::string& procedure) {
  // The child's own message wins, then the first step with a non-empty one, then a general
  // sentence. With no message on the child and steps holding nothing, an empty text and "timeout",
  // the answer is "timeout".
  if (auto message = child.error_message(); message && !message->empty()) return *message;
  for (const auto& step : child.step_executions()) {
    if (auto message = step->error_message(); message && !message->empty()) return *message;
  }
  return "Procedure '" + procedure + "' failed.";
}

// One lock per procedure: its variables hold the values of one run at a
// time.
std::mutex& run_lock(const projects::Procedure& procedure) {
  static std::mutex registry_mutex;
  static std::map<const projects::Procedure*, std::unique_ptr<std::mutex>> locks;
  // Guards just the lookup in the map and is released on return, so a long run of one procedure
  // does not hold up the search for another's lock.
  std::lock_guard guard(registry_mutex);
  // The key is the object's address, not its id, so equal procedures in two project copies have
  // separate locks. Entries are never removed and each mutex sits in its own allocation, which
  // keeps the returned reference valid after the registry lock is gone.
  auto& slot = locks[&procedure];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

// Takes the map by value, so the variables added here stay out of the caller's map. Both null
// checks come before anything is looked up or run.
Value ProcedureAction::execute_with_variable_values(const projects::Execution* execution, APIConnection* connection,
                                                    ValueMap variable_values) {
  if (execution == nullptr) {
    throw ValueError("The procedure action '" + procedure_id + "' needs a run to execute in.");
  }
  if (connection == nullptr) throw ValueError("The procedure action '" + procedure_id + "' needs a connection.");
  auto& parent = const_cast<projects::Execution&>(*execution);
  const auto owner = connection->api_adaptor();
  // The connection's own copy of the adaptor's project: its one connection
  // slot is this connection, so the procedure's steps reach the service
  // through the connection in use, never through the adaptor's sample one.
  const auto project = connection->adaptor_project();
  const auto procedure = project ? project->get_procedure(procedure_id) : nullptr;
  // A missing project and a missing procedure end the same way, and the operations read the empty
  // answer differently: extract gives one empty chunk, extract_field_metadata no fields, while
  // source_count raises a TypeError. The error goes to the parent's log because no child exists
  // yet.
  if (!procedure) {
    parent.get_logger().error("Cannot run procedure action - no procedure with ID '" + procedure_id +
                              "' found on the adaptor project.");
    return Value();
  }
  // Read under the connection's lock: appliers add token values to it while
  // other requests run.
  const ValueMap variables = connection->request_state().variable_dictionary;
  // Points into the local copy of the dictionary, so that copy has to stay alive until the
  // username has been set.
  const Value* username = variables.find(std::string_view("username"));
  variable_values.set(Value("username"), username != nullptr && !username->is_none() ? *username : Value(""));
  variable_values.set(Value("adaptor_directory"), Value(owner->directory().string()));

  projects::ExecutionInit init;
  init.project = project;
  // Takes the id from the procedure found, because procedure_id may hold its name instead.
  init.procedure_id = procedure->id;
  init.settings = parent.settings();
  init.parent = &parent;
  // Taken before the child is created and held until the function returns, so it covers the run
  // and the reading of its status and messages. Being declared before the child, it is released
  // after the local child pointer has gone.
  std::lock_guard guard(run_lock(*procedure));
  const auto child = projects::Execution::create(std::move(init));
  Value result = procedure->execute(*child, &variable_values);
  // A run can fail without execute throwing, so the status has to be checked before the result is
  // used; otherwise the value of a failed run would pass as a good answer.
  if (child->status() == projects::ExecutionStatus::FAILED) throw RuntimeError(child_failure(*child, procedure->name));
  return result;
}

RecordPtr ProcedureAction::extract_single_record(const APITable& api_table, const std::string& record_id,
                                                 APIConnection* connection, const OperationOptions& options) {
  ValueMap values = table_values(api_table);
  // The id goes in as the text the caller gave, whereas the runs that start from a record pass its
  // primary key value.
  values.set(Value("record_id"), Value(record_id));
  return value_record(execute_with_variable_values(options.execution, connection, std::move(values)));
}

RecordChunks ProcedureAction::extract(const APITable& api_table, APIConnection* connection,
                                      const ExtractOptions& options) {
  ValueMap values = table_values(api_table);
  values.set(Value("query"), query_value(options.query));
  // An absent field list is passed as no value and an empty one as an empty list, so the procedure
  // can tell the two apart.
  if (options.fields) {
    std::vector<Value> names;
    for (const auto& f : *options.fields) names.emplace_back(f);
    values.set(Value("fields"), Value::list(std::move(names)));
  } else {
    values.set(Value("fields"), Value());
  }
  values.set(Value("limit"), optional_int(options.limit));
  values.set(Value("offset"), optional_int(options.offset));
  const Value result = execute_with_variable_values(options.execution, connection, std::move(values));
  // Always one chunk, the procedure's whole answer: no value gives an
  // empty one.
  RecordList chunk;
  if (result.is_list()) {
    for (const auto& item : result.as_list().items) {
      // One item that is not a record fails the whole extraction: the exception leaves before the
      // chunk is handed out, so the caller never gets a partial list.
      auto record = value_record(item);
      if (!record) {
        throw TypeError("The procedure '" + procedure_id + "' returned " + item.type_name() +
                        " where a list of records was expected.");
      }
      chunk.push_back(std::move(record));
    }
  } else if (!result.is_none()) {
    // Anything but a list or no value is refused, including a single record that is not wrapped in
    // a list.
    throw TypeError("The procedure '" + procedure_id + "' returned " + result.type_name() +
                    " where a list of records was expected.");
  }
  std::vector<RecordList> chunks;
  chunks.push_back(std::move(chunk));
  return from_vector<RecordList>(std::move(chunks));
}

std::int64_t ProcedureAction::source_count(const APITable& api_table, APIConnection* connection,
                                           const QueryPtr& query, const OperationOptions& options) {
  ValueMap values = table_values(api_table);
  values.set(Value("query"), query_value(query));
  const Value result = execute_with_variable_values(options.execution, connection, std::move(values));
  // No value does not count as zero: a procedure that finds nothing has to return the integer 0.
  if (!result.is_int()) {
    throw TypeError("The procedure '" + procedure_id + "' returned " + result.type_name() +
                    " where a record count was expected.");
  }
  return result.as_int();
}

// Runs go one after another in input order, and a failed one stops the loop. If the second of
// three records fails, the first has already been run, the third is never started, and the
// exception replaces the list of results.
Value ProcedureAction::insert_returning(const APITable& api_table, const RecordList& records,
                                        APIConnection* connection, const OperationOptions& options) {
  Value results = Value::list();
  for (const auto& record : records) {
    // Built anew for each record, because the map is moved into the run.
    ValueMap values = table_values(api_table);
    values.set(Value("record"), record_value(record));
    results.as_list().items.push_back(execute_with_variable_values(options.execution, connection, std::move(values)));
  }
  return results;
}

void ProcedureAction::insert(const APITable& api_table, const RecordList& records, APIConnection* connection,
                             const OperationOptions& options) {
  (void)insert_returning(api_table, records, connection, options);
}

// The batch size is not used: 500 records with a batch size of 100 make one run that receives all
// 500. An empty list still makes one run, while insert with no records makes none.
void ProcedureAction::insert_multi(const APITable& api_table, const RecordList& records, APIConnection* connection,
                                   std::optional<std::int64_t>, const OperationOptions& options) {
  ValueMap values = table_values(api_table);
  values.set(Value("records"), record_list_value(records));
  (void)execute_with_variable_values(options.execution, connection, std::move(values));
}

// Works like insert_returning, including the stop at the first failure, but also passes the
// primary key as record_id so the procedure can address the row to change.
Value ProcedureAction::update_returning(const APITable& api_table, const RecordList& records,
                                        APIConnection* connection, const OperationOptions& options) {
  Value results = Value::list();
  for (const auto& record : records) {
    ValueMap values = table_values(api_table);
    values.set(Value("record"), record_value(record));
    values.set(Value("record_id"), record->primary_key_value());
    results.as_list().items.push_back(execute_with_variable_values(options.execution, connection, std::move(values)));
  }
  return results;
}

// The existing records are not passed on; a procedure that needs them gets them through
// update_multi.
void ProcedureAction::update(const APITable& api_table, const RecordList& records, const RecordList&,
                             APIConnection* connection, const OperationOptions& options) {
  (void)update_returning(api_table, records, connection, options);
}

// Both lists arrive whole and in the order given. Nothing here pairs them or compares their
// lengths, and the batch size is not used.
void ProcedureAction::update_multi(const APITable& api_table, const RecordList& records,
                                   const RecordList& existing_records, APIConnection* connection,
                                   std::optional<std::int64_t>, const OperationOptions& options) {
  ValueMap values = table_values(api_table);
  values.set(Value("records"), record_list_value(records));
  values.set(Value("existing_records"), record_list_value(existing_records));
  (void)execute_with_variable_values(options.execution, connection, std::move(values));
}

FieldMap ProcedureAction::extract_field_metadata(APITable& api_table, APIConnection* connection,
                                                 const OperationOptions& options) {
  const Value result = execute_with_variable_values(options.execution, connection, table_values(api_table));
  FieldMap fields;
  if (result.is_none()) return fields;
  // The procedure answers with plain values: each field in its stored form,
  // under the name the table keeps it by.
  if (!result.is_map()) {
    throw TypeError("The procedure '" + procedure_id + "' returned " + result.type_name() +
                    " where a dictionary of fields was expected.");
  }
  model::ReadContext ctx;
  // Problems are gathered in the context while reading, so the fields may be used only after the
  // check that follows, which raises one error carrying the issues found.
  model::Codec<FieldMap, void>::read(result, fields, ctx);
  if (ctx.issue_count() > 0) throw model::ModelValidationError("Field metadata", ctx.issues());
  return fields;
}

// The return value is dropped, so the procedure's effect lies in what its steps do; a failed run
// still raises.
void ProcedureAction::apply_choice_field_metadata(APITable& api_table, APIConnection* connection,
                                                  const OperationOptions& options) {
  (void)execute_with_variable_values(options.execution, connection, table_values(api_table));
}

Value ProcedureAction::extract_attachment_metadata_returning(const RecordList& records, APIConnection* connection,
                                                             const OperationOptions& options) {
  // Must come before front(), which is undefined on an empty list.
  if (records.empty()) return Value();
  // Every record's run names the first record's table.
  const auto& table = records.front()->table();
  Value results = Value::list();
  for (const auto& record : records) {
    // The table is taken from the first record rather than through record_values, which would look
    // at each record's own table.
    ValueMap values = table ? table_values(*table) : ValueMap();
    values.set(Value("record"), record_value(record));
    values.set(Value("record_id"), record->primary_key_value());
    results.as_list().items.push_back(execute_with_variable_values(options.execution, connection, std::move(values)));
  }
  return results;
}

void ProcedureAction::extract_attachment_metadata(const RecordList& records, APIConnection* connection,
                                                  const OperationOptions& options) {
  (void)extract_attachment_metadata_returning(records, connection, options);
}

std::optional<Attachment> ProcedureAction::extract_attachment(const RecordPtr& record,
                                                              const AttachmentMetadata& attachment_meta,
                                                              APIConnection* connection,
                                                              const OperationOptions& options) {
  ValueMap values = record_values(record);
  // The metadata is passed in its JSON form, so steps read it as plain data.
  values.set(Value("attachment_metadata"), attachment_meta.to_json());
  const Value result = execute_with_variable_values(options.execution, connection, std::move(values));
  // No value, a plain value or an object of another type all give an empty optional; unlike
  // extract, a wrong type raises nothing here. The cast works on a raw pointer, so a mismatch
  // yields null, and a match is returned as a copy that does not depend on the result.
  if (result.is_object()) {
    if (const auto* attachment = dynamic_cast<const Attachment*>(result.as_object().get())) return *attachment;
  }
  return std::nullopt;
}

void ProcedureAction::insert_attachment(const RecordPtr& record, const Attachment& attachment,
                                        APIConnection* connection, const OperationOptions& options) {
  ValueMap values = record_values(record);
  // Copied into a shared object, unlike the table, so the value stays valid however long the
  // procedure's variables hold it.
  values.set(Value("attachment"), Value(std::static_pointer_cast<ObjectBase>(std::make_shared<Attachment>(attachment))));
  (void)execute_with_variable_values(options.execution, connection, std::move(values));
}

}  // namespace vx::adaptors::api
