#include "backend/adaptors/api/action_script.hpp"

#include <Python.h>

#include <cmath>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/script_context.hpp"
#include "backend/adaptors/api/script_errors.hpp"
#include "backend/adaptors/api/script_loader.hpp"
#include "backend/adaptors/api/script_python.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/concurrency/stream.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/data_model/python_models.hpp"
#include "backend/filter/query.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/steps/script_runner.hpp"
#include "backend/python/gil.hpp"

namespace vx::adaptors::api {

namespace py = pybind11;
using python::object_of;
using python::PyRef;
using python::ref_of;

ActionPtr ScriptAction::clone() const {
  auto copy = std::make_shared<ScriptAction>(*this);
  copy->action_set = nullptr;
  return copy;
}

const model::SchemaBase& ScriptAction::model_schema() {
  static const auto& schema = model::Schema<ScriptAction>::define("ScriptAction")
                                  .constant("action_type", Value("script")).describe("The kind of action, `script`: it runs a script of the adaptor.")
                                  .field("script_file", &ScriptAction::script_file).describe("The script's file, in the adaptor's folder.")
                                  .required();
  return schema;
}

std::string ScriptAction::script_filepath() const {
  if (auto owner = adaptor()) {
    const auto folder = owner->directory();
    if (!folder.empty()) return (folder / script_file).string();
  }
  return script_file;
}

namespace {

// `text` as an error of `e`'s kind (the kinds callers tell apart, nearest
// first) that gives the same kind() name; what else `e` carried (the
// exception object and traceback a Python error keeps) is left behind with
// the text it quoted.
template <class Base>
class Remasked final : public Base {
 public:
  Remasked(const std::string& text, std::string kind) : Base(text), kind_(std::move(kind)) {}
  [[nodiscard]] const char* kind() const noexcept override { return kind_.c_str(); }

 private:
  std::string kind_;
};

template <class Kind, class... Others>
std::exception_ptr same_kind_among(const Error& e, const std::string& text) {
  if (dynamic_cast<const Kind*>(&e) != nullptr) return std::make_exception_ptr(Remasked<Kind>(text, e.kind()));
  if constexpr (sizeof...(Others) > 0) {
    return same_kind_among<Others...>(e, text);
  } else {
    return std::make_exception_ptr(Remasked<Error>(text, e.kind()));
  }
}

std::exception_ptr same_kind(const Error& e, const std::string& text) {
  return same_kind_among<ScriptReturnTypeError, ScriptExecutionError, ScriptLoadError, PathNotFoundError, KeyError,
                         IndexError, LookupError, ZeroDivisionError, OverflowError, ArithmeticError,
                         NotImplementedError, RecursionError, RuntimeError, FileNotFound, FileExists, PermissionError,
                         TimeoutError, OSError, ValueError, TypeError, AttributeError, AssertionError, NameError,
                         NotFound>(e, text);
}

// One operation call: the inputs every run of it shares (the connection,
// log, stop check and execution as Python objects, the table), and for
// each run the records handed in, written back once the script is done.
class Call {
 public:
  Call(const ScriptAction& action, APIConnection* connection, const OperationOptions& options,
       bool with_stop_check = true)
      : action_(action), options_(options), with_stop_check_(with_stop_check) {
    // The user name comes from the connection, so nothing runs without one.
    if (connection == nullptr) throw AttributeError("'NoneType' object has no attribute 'variable_dictionary'");
    target_ = connection;
    if (auto owner = action.adaptor()) adaptor_directory_ = owner->directory().string();
    path_ = action.script_filepath();
  }

  ~Call() {
    // A context kept past its call must not reach what the call held.
    if (shared_) shared_->in_flight->close();
    // Python references are dropped under the GIL.
    python::Gil gil;
    known_.clear();
    run_inputs_.clear();
    made_tables_.clear();
    py_table_.reset();
    shared_.reset();
  }

  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The table of the operation; `writable` when its fields are written back.
  void set_table(const Table& table, Table* writable = nullptr) {
    table_ = &table;
    writable_table_ = writable;
  }

  // GIL held. The Python form of the operation's table, made once.
  py::object py_table() {
    if (!py_table_) py_table_ = ref_of(pymodels::table_to_python(*table_));
    return object_of(py_table_);
  }
  // GIL held. A Python record of the operation's table, written back into
  // `record` after the run.
  py::object py_record(const RecordPtr& record) {
    py::object made = pymodels::record_to_python(*record, py_table());
    PyRef kept = ref_of(made);
    known_.emplace(made.ptr(), record);
    run_inputs_.emplace_back(kept, record);
    return made;
  }
  py::list py_records(const RecordList& records) {
    py::list out;
    for (const auto& r : records) out.append(py_record(r));
    return out;
  }
  // GIL held. A copy the script may read but that is never written back.
  py::list py_records_read_only(const RecordList& records) {
    py::list out;
    for (const auto& r : records) {
      py::object made = pymodels::record_to_python(*r, py_table());
      known_.emplace(made.ptr(), r);
      kept_.push_back(ref_of(made));
      out.append(made);
    }
    return out;
  }

  // GIL held. A returned record: an input record is itself, anything else
  // a new C++ record.
  RecordPtr record_out(py::handle object) {
    if (!pymodels::is_record(object)) {
      throw TypeError("Script '" + action_.script_file + "' returned a " + std::string(Py_TYPE(object.ptr())->tp_name) +
                      " where a Record was expected.");
    }
    if (auto it = known_.find(object.ptr()); it != known_.end()) return it->second;
    return pymodels::new_record_from_python(object, [this](py::handle t) { return table_of(t); });
  }
  RecordList records_out(py::handle list) {
    RecordList out;
    for (py::handle item : list) out.push_back(record_out(item));
    return out;
  }

  // Runs the script once; `fill` adds the operation's own inputs (GIL held).
  PyRef run(const std::function<void(py::dict&)>& fill) {
    PyRef context;
    {
      python::Gil gil;
      python::translate_errors([&] {
        py::dict inputs = common_inputs();
        fill(inputs);
        py::object cls = script_python::runtime_item("ScriptContext");
        py::object connection = inputs["connection"];
        PyDict_DelItemString(inputs.ptr(), "connection");
        context = ref_of(cls(connection, **inputs));
      });
    }
    PyRef result;
    std::exception_ptr failure;
    try {
      result = run_script(path_, context, std::nullopt, with_stop_check_ ? options_.stop_check : StopCheck{},
                          [this] { return target_->credential_values(); });
    } catch (...) {
      failure = masked(std::current_exception());
    }
    // Requests the script no longer waits for end before anything they
    // might reach goes away.
    shared_->in_flight->abandon_and_wait();
    std::vector<std::string> artifacts;
    {
      python::Gil gil;
      try {
        python::translate_errors([&] {
          write_back();
          for (py::handle p : object_of(context).attr("_shared_artifact_paths")) {
            artifacts.push_back(python::utf8_of(py::str(p)));
          }
        });
      } catch (...) {
        if (!failure) failure = masked(std::current_exception());
      }
      run_inputs_.clear();
    }
    if (options_.execution != nullptr && !artifacts.empty()) {
      // The execution's artifact list is guarded by the execution's own lock.
      auto& execution = const_cast<projects::Execution&>(*options_.execution);
      projects::steps::merge_shared_artifacts(execution, execution.shared_artifact_dir(), artifacts);
    }
    if (failure) std::rethrow_exception(failure);
    return result;
  }

  [[nodiscard]] const std::string& script_file() const { return action_.script_file; }

  // GIL held. `work` over what the script returned, failing as the run
  // fails: what it refuses may quote what the script made (the name of a
  // class it returned, what its objects raise while they are read).
  template <class Work>
  auto taking(Work&& work) {
    try {
      return python::translate_errors(std::forward<Work>(work));
    } catch (...) {
      std::rethrow_exception(masked(std::current_exception()));
    }
  }

 private:
  // The script's failure quotes what it raised, with the traceback, or
  // what it made: the connection's credentials are masked in it, as in the
  // connection's own lines, before any answer or log shows it. The error
  // keeps its kind.
  [[nodiscard]] std::exception_ptr masked(std::exception_ptr failure) const {
    try {
      std::rethrow_exception(failure);
    } catch (const Error& e) {
      std::string text = target_->mask_credentials(e.what());
      if (text != e.what()) return same_kind(e, text);
    } catch (...) {
    }
    return failure;
  }

  struct Shared {
    std::shared_ptr<script_python::RequestsInFlight> in_flight = std::make_shared<script_python::RequestsInFlight>();
    PyRef connection, logger, stop_check, execution, username;
  };

  py::dict common_inputs() {
    if (!shared_) {
      shared_ = std::make_unique<Shared>();
      shared_->connection = ref_of(script_python::make_connection(
          *target_, shared_->in_flight, with_stop_check_ ? options_.stop_check : StopCheck{}));
      const auto& uses = shared_->in_flight;
      shared_->logger = ref_of(script_python::make_logger(options_.logger, *target_, uses));
      shared_->stop_check = ref_of(with_stop_check_ ? script_python::make_stop_check(options_.stop_check, uses)
                                                    : py::object(py::none()));
      shared_->execution = ref_of(script_python::make_execution(options_.execution, uses));
      const ValueMap variables = target_->script_variable_dictionary();
      const Value* username = variables.find(std::string_view("username"));
      shared_->username = ref_of(username ? python::to_py(*username) : py::object(py::str("")));
    }
    py::dict inputs;
    inputs["connection"] = object_of(shared_->connection);
    inputs["logger"] = object_of(shared_->logger);
    inputs["stop_check"] = object_of(shared_->stop_check);
    inputs["username"] = object_of(shared_->username);
    inputs["adaptor_directory"] = python::text_of(adaptor_directory_);
    inputs["execution"] = object_of(shared_->execution);
    return inputs;
  }

  void write_back() {
    for (auto& [object, record] : run_inputs_) pymodels::record_from_python(object_of(object), *record);
    if (writable_table_ != nullptr && py_table_) pymodels::fields_from_python(object_of(py_table_), *writable_table_);
  }

  // The C++ table of a returned record's table.
  std::shared_ptr<Table> table_of(py::handle py_table) {
    if (py_table.is_none()) return nullptr;
    if (py_table_ && py_table.ptr() == py_table_.get()) {
      if (!table_copy_) table_copy_ = table_->clone();
      return table_copy_;
    }
    if (auto it = made_tables_.find(py_table.ptr()); it != made_tables_.end()) return it->second.second;
    auto made = std::make_shared<APITable>(python::utf8_of(py::str(py_table.attr("name"))));
    if (py::hasattr(py_table, "fields")) pymodels::fields_from_python(py_table, *made);
    py::object key = py::reinterpret_borrow<py::object>(py_table);
    made_tables_.emplace(py_table.ptr(), std::make_pair(ref_of(key), made));
    return made;
  }

  const ScriptAction& action_;
  const OperationOptions& options_;
  bool with_stop_check_;
  ScriptConnection* target_ = nullptr;
  std::string adaptor_directory_;
  std::string path_;
  const Table* table_ = nullptr;
  Table* writable_table_ = nullptr;
  std::shared_ptr<Table> table_copy_;
  std::unique_ptr<Shared> shared_;
  PyRef py_table_;
  std::unordered_map<PyObject*, RecordPtr> known_;
  std::vector<PyRef> kept_;
  std::vector<std::pair<PyRef, RecordPtr>> run_inputs_;
  std::unordered_map<PyObject*, std::pair<PyRef, std::shared_ptr<Table>>> made_tables_;
};

py::object builtin_type(const char* name) { return py::module_::import("builtins").attr(name); }

void check(const PyRef& result, py::handle expected, const char* action_name, const std::string& script_file) {
  validate_return_type(result, ref_of(py::reinterpret_borrow<py::object>(expected)), action_name, script_file);
}

}  // namespace

RecordPtr ScriptAction::extract_single_record(const APITable& api_table, const std::string& record_id,
                                              APIConnection* connection, const OperationOptions& options) {
  Call call(*this, connection, options);
  call.set_table(api_table);
  PyRef result = call.run([&](py::dict& in) {
    in["table"] = call.py_table();
    in["record_id"] = python::text_of(record_id);
  });
  python::Gil gil;
  return call.taking([&] {
    check(result, pymodels::model_class("Record"), "extract_single", script_file);
    return call.record_out(object_of(result));
  });
}

RecordChunks ScriptAction::extract(const APITable& api_table, APIConnection* connection,
                                   const ExtractOptions& options) {
  Call call(*this, connection, options);
  call.set_table(api_table);
  PyRef result = call.run([&](py::dict& in) {
    in["table"] = call.py_table();
    in["query"] = script_python::make_query(options.query.get());
    if (options.fields) {
      py::list names;
      for (const auto& f : *options.fields) names.append(python::text_of(f));
      in["fields"] = names;
    }
    if (options.limit) in["limit"] = *options.limit;
    if (options.offset) in["offset"] = *options.offset;
  });
  python::Gil gil;
  RecordList batch = call.taking([&] {
    check(result, builtin_type("list"), "extract", script_file);
    return call.records_out(object_of(result));
  });
  std::vector<RecordList> batches;
  batches.push_back(std::move(batch));
  return from_vector(std::move(batches));
}

std::int64_t ScriptAction::source_count(const APITable& api_table, APIConnection* connection, const QueryPtr& query,
                                        const OperationOptions& options) {
  Call call(*this, connection, options);
  call.set_table(api_table);
  PyRef result = call.run([&](py::dict& in) {
    in["table"] = call.py_table();
    in["query"] = script_python::make_query(query.get());
  });
  python::Gil gil;
  return call.taking([&] {
    check(result, builtin_type("int"), "source_count", script_file);
    // int() drops the fraction towards zero and refuses what is not finite.
    return builtin_type("int")(object_of(result)).cast<std::int64_t>();
  });
}

namespace {

// The caller's record as written by its script: created or updated, an
// error it already carries kept.
void mark_written(Record& record, bool updated) {
  if (updated) {
    record.record_report().updated();
  } else {
    record.record_report().created();
  }
}

RecordList write_each(const ScriptAction& action, const char* action_name, bool with_record_id, const APITable& api_table,
                                    const RecordList& records, APIConnection* connection,
                                    const OperationOptions& options) {
  Call call(action, connection, options);
  call.set_table(api_table);
  RecordList out;
  out.reserve(records.size());
  for (const auto& record : records) {
    PyRef result = call.run([&](py::dict& in) {
      in["table"] = call.py_table();
      in["record"] = call.py_record(record);
      if (with_record_id) in["record_id"] = python::to_py(record->primary_key_value());
    });
    python::Gil gil;
    out.push_back(call.taking([&] {
      check(result, pymodels::model_class("Record"), action_name, action.script_file);
      return call.record_out(object_of(result));
    }));
    // A script cannot mark its record, so a run that returned a record
    // wrote it: a run's report counts it, even when a later record fails.
    mark_written(*record, with_record_id);
  }
  return out;
}

RecordList write_all(const ScriptAction& action, const char* action_name, const APITable& api_table, const RecordList& records,
                                   const RecordList* existing_records, APIConnection* connection,
                                   const OperationOptions& options) {
  Call call(action, connection, options);
  call.set_table(api_table);
  PyRef result = call.run([&](py::dict& in) {
    in["table"] = call.py_table();
    in["records"] = call.py_records(records);
    if (existing_records) in["existing_records"] = call.py_records_read_only(*existing_records);
  });
  python::Gil gil;
  RecordList out = call.taking([&] {
    check(result, builtin_type("list"), action_name, action.script_file);
    return call.records_out(object_of(result));
  });
  for (const auto& record : records) mark_written(*record, existing_records != nullptr);
  return out;
}

}  // namespace

RecordList ScriptAction::insert_records(const APITable& api_table, const RecordList& records,
                                        APIConnection* connection, const OperationOptions& options) {
  return write_each(*this, "insert", false, api_table, records, connection, options);
}

RecordList ScriptAction::update_records(const APITable& api_table, const RecordList& records,
                                        APIConnection* connection, const OperationOptions& options) {
  return write_each(*this, "update", true, api_table, records, connection, options);
}

RecordList ScriptAction::insert_multi_records(const APITable& api_table, const RecordList& records,
                                              APIConnection* connection, const OperationOptions& options) {
  return write_all(*this, "insert_multiple", api_table, records, nullptr, connection, options);
}

RecordList ScriptAction::update_multi_records(const APITable& api_table, const RecordList& records,
                                              const RecordList& existing_records, APIConnection* connection,
                                              const OperationOptions& options) {
  return write_all(*this, "update_multiple", api_table, records, &existing_records, connection, options);
}

void ScriptAction::insert(const APITable& api_table, const RecordList& records, APIConnection* connection,
                          const OperationOptions& options) {
  (void)insert_records(api_table, records, connection, options);
}

void ScriptAction::insert_multi(const APITable& api_table, const RecordList& records, APIConnection* connection,
                                std::optional<std::int64_t>, const OperationOptions& options) {
  (void)insert_multi_records(api_table, records, connection, options);
}

void ScriptAction::update(const APITable& api_table, const RecordList& records, const RecordList&,
                          APIConnection* connection, const OperationOptions& options) {
  (void)update_records(api_table, records, connection, options);
}

void ScriptAction::update_multi(const APITable& api_table, const RecordList& records,
                                const RecordList& existing_records, APIConnection* connection,
                                std::optional<std::int64_t>, const OperationOptions& options) {
  (void)update_multi_records(api_table, records, existing_records, connection, options);
}

FieldMap ScriptAction::extract_field_metadata(APITable& api_table, APIConnection* connection,
                                              const OperationOptions& options) {
  Call call(*this, connection, options);
  call.set_table(api_table, &api_table);
  PyRef result = call.run([&](py::dict& in) { in["table"] = call.py_table(); });
  python::Gil gil;
  return call.taking([&] {
    check(result, builtin_type("dict"), "field_metadata", script_file);
    FieldMap fields;
    for (auto [key, field] : object_of(result).cast<py::dict>()) {
      fields.set(python::utf8_of(py::str(key)), pymodels::field_from_python(field));
    }
    return fields;
  });
}

void ScriptAction::apply_choice_field_metadata(APITable& api_table, APIConnection* connection,
                                               const OperationOptions& options) {
  Call call(*this, connection, options);
  call.set_table(api_table, &api_table);
  // The script changes the table's fields in place; its value is not used.
  PyRef result = call.run([&](py::dict& in) { in["table"] = call.py_table(); });
  python::Gil gil;
  result.reset();
}

std::vector<std::vector<AttachmentMetadata>> ScriptAction::attachment_metadata_lists(
    const RecordList& records, APIConnection* connection, const OperationOptions& options) {
  std::vector<std::vector<AttachmentMetadata>> out;
  if (records.empty()) return out;
  Call call(*this, connection, options);
  // One table for every record: the first record's.
  call.set_table(*records.front()->table());
  for (const auto& record : records) {
    PyRef result = call.run([&](py::dict& in) {
      in["table"] = call.py_table();
      in["record"] = call.py_record(record);
      in["record_id"] = python::to_py(record->primary_key_value());
    });
    python::Gil gil;
    out.push_back(call.taking([&] {
      check(result, builtin_type("list"), "extract_attachment_metadata", script_file);
      std::vector<AttachmentMetadata> items;
      for (py::handle item : object_of(result)) items.push_back(pymodels::metadata_from_python(item));
      return items;
    }));
  }
  return out;
}

void ScriptAction::extract_attachment_metadata(const RecordList& records, APIConnection* connection,
                                               const OperationOptions& options) {
  auto lists = attachment_metadata_lists(records, connection, options);
  for (std::size_t i = 0; i < records.size() && i < lists.size(); ++i) {
    records[i]->attachment_metadata() = std::move(lists[i]);
  }
}

std::optional<Attachment> ScriptAction::extract_attachment(const RecordPtr& record,
                                                           const AttachmentMetadata& attachment_meta,
                                                           APIConnection* connection,
                                                           const OperationOptions& options) {
  Call call(*this, connection, options, false);
  call.set_table(*record->table());
  PyRef result = call.run([&](py::dict& in) {
    in["table"] = call.py_table();
    in["record"] = call.py_record(record);
    in["record_id"] = python::to_py(record->primary_key_value());
    in["attachment_metadata"] = pymodels::metadata_to_python(attachment_meta);
  });
  python::Gil gil;
  return call.taking([&]() -> std::optional<Attachment> {
    py::object value = object_of(result);
    if (value.is_none()) return std::nullopt;
    return pymodels::attachment_from_python(value);
  });
}

void ScriptAction::insert_attachment(const RecordPtr& record, const Attachment& attachment, APIConnection* connection,
                                     const OperationOptions& options) {
  Call call(*this, connection, options, false);
  call.set_table(*record->table());
  PyRef result = call.run([&](py::dict& in) {
    in["table"] = call.py_table();
    in["record"] = call.py_record(record);
    in["record_id"] = python::to_py(record->primary_key_value());
    in["attachment"] = pymodels::attachment_to_python(attachment);
  });
  python::Gil gil;
  result.reset();
}

}  // namespace vx::adaptors::api
