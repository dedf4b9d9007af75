// The key-mapping upsert: each record of a chunk is matched against the
// target table by its key-mapping fields, decided (create, update, skip,
// warn or fail) by the step's two actions, and written through the kind's
// bulk insert and update.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <unordered_map>

#include "backend/adaptors/connection.hpp"
#include "backend/core/bit_string.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/zero_date.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/data_model/field_reader.hpp"
#include "backend/filter/query.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/stack_trace.hpp"
#include "backend/lookup/lookup.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/steps/migrate_records_report/debug_info.hpp"
#include "backend/projects/variables.hpp"

namespace vx::adaptors {

namespace {

constexpr std::int64_t kKeyMappingMatchLimit = 10;

void no_stop() {}

// The name of the variable that holds a record's value of the key field at
// `index`: a plain word, which a formula reads as that variable and nothing
// else, whatever the field is called.
std::string key_value_name(std::size_t index) { return "key_value_" + std::to_string(index + 1); }

// A text unique to the record object for the life of the call.
std::string identity_key(const RecordPtr& r) {
  char buf[2 + 2 * sizeof(void*) + 1];
  std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(r.get()));
  return buf;
}

// The data type a key variable takes: that of the field's kind, text when
// the kind has none.
projects::VariableTypePtr key_variable_type(const Table& table, const std::string& field) {
  const Field* f = table.fields.find(field);
  if (!f) throw KeyError(py_repr(Value(field)));
  const DataType* type = DataTypes::fetch_by_field_class(f->kind().id, &DataTypes::String());
  return projects::variable_type(type->name());
}

std::string value_text(const Value& v) { return v.is_none() ? std::string("None") : py_str(v); }

// The text of a matched record's key after recomputing it from its data.
std::optional<std::string> match_key_text(const RecordPtr& match) {
  try {
    match->set_primary_key_value();
    const Value& key = match->primary_key_value();
    if (key.is_none()) return std::nullopt;
    return py_str(key);
  } catch (const std::exception&) {
    return std::string("(unknown)");
  }
}

projects::KeyMappingDebugEntry debug_entry(const RecordPtr& record, const RecordList& matches,
                                           const std::vector<std::string>& key_mapping,
                                           const std::optional<RecordAction>& action,
                                           RecordExistsAction exists_action,
                                           RecordDoesNotExistAction does_not_exist_action) {
  projects::KeyMappingDebugEntry entry;
  for (const auto& field : key_mapping) {
    const Value* v = record->data().find(field);
    entry.key_fields.emplace_back(field, v && !v->is_none() ? py_str(*v) : std::string("None"));
  }
  const std::size_t n = matches.size();
  entry.match_count = static_cast<std::int64_t>(n);
  entry.action_taken = action ? action->action : "none";
  if (n == 0) {
    entry.reason = "No matches found; action: " + std::string(LabelledEnum<RecordDoesNotExistAction>::label(does_not_exist_action));
  } else if (n == 1) {
    entry.reason = "1 match found; action: " + std::string(LabelledEnum<RecordExistsAction>::label(exists_action));
    entry.existing_record_id = match_key_text(matches.front());
  } else {
    entry.reason = std::to_string(n) + " matches found; action: " +
                   std::string(LabelledEnum<RecordExistsAction>::label(exists_action));
    std::vector<std::string> ids;
    for (const auto& m : matches) ids.push_back(match_key_text(m).value_or("None"));
    entry.existing_record_id = ids.front();
    entry.multiple_match_ids = std::move(ids);
  }
  return entry;
}

bool is_member(RecordExistsAction a) {
  for (const auto& m : EnumLabels<RecordExistsAction>::members) {
    if (m.member == a) return true;
  }
  return false;
}

bool is_member(RecordDoesNotExistAction a) {
  for (const auto& m : EnumLabels<RecordDoesNotExistAction>::members) {
    if (m.member == a) return true;
  }
  return false;
}

template <class E>
std::string action_text(E a) {
  return is_member(a) ? std::string(LabelledEnum<E>::label(a)) : std::to_string(static_cast<int>(a));
}

// The keys of the records a pass of a keyed write decided to create, so
// that a later record of the pass with the same key (equal on every key
// field, each value read as the key lookup reads it) waits for the next
// pass, where it finds the record the first one made. A missing or empty
// key value, or one the field's type cannot read, is looked up as no value
// (IS NULL), which finds the rows made without one: it is one key value
// like any other. Only in the primary key does no value share no key: the
// target makes the key of such a row, so no later record finds it by it.
class CreatedKeys {
 public:
  CreatedKeys(const Table& table, const std::vector<std::string>& key_mapping) : key_mapping_(key_mapping) {
    for (const auto& field : key_mapping) {
      const Field* f = table.fields.find(field);
      if (f == nullptr) return;  // the matching has named the missing field
      types_.push_back(DataTypes::fetch_by_field_class(f->kind().id, &DataTypes::String()));
      made_by_target_.push_back(table.primary_key_field_name && *table.primary_key_field_name == field);
    }
    usable_ = !key_mapping.empty();
  }

  // The record of the pass that is to create `record`'s key, when one
  // already is; none after taking note of `record` as the one.
  RecordPtr creator_of(const RecordPtr& record) {
    if (!usable_) return nullptr;
    std::optional<Key> key = key_of(*record);
    if (!key) return nullptr;
    const auto [it, added] = creators_.try_emplace(std::move(*key), record);
    return added ? nullptr : it->second;
  }

 private:
  struct Key {
    std::vector<Value> values;
    std::size_t hash = 0;
    bool operator==(const Key& other) const { return values == other.values; }
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept { return k.hash; }
  };

  std::optional<Key> key_of(const Record& record) const {
    Key key;
    key.values.reserve(key_mapping_.size());
    for (std::size_t i = 0; i < key_mapping_.size(); ++i) {
      const Value* v = record.data().find(key_mapping_[i]);
      Value read;
      if (v != nullptr && !v->is_none()) {
        try {
          read = types_[i]->str_decode(*v);
        } catch (const std::exception&) {
          read = Value();  // a value the lookup reads as empty
        }
      }
      if (read.is_none() && made_by_target_[i]) return std::nullopt;
      try {
        key.hash = (key.hash * 1000003u) ^ read.hash();
      } catch (const std::exception&) {
        return std::nullopt;  // a value without a hash
      }
      key.values.push_back(std::move(read));
    }
    return key;
  }

  const std::vector<std::string>& key_mapping_;
  std::vector<const DataType*> types_;
  std::vector<bool> made_by_target_;
  bool usable_ = false;
  std::unordered_map<Key, RecordPtr, KeyHash> creators_;
};

// "email = 'a@example.test'", one part per key field.
std::string key_text(const Record& record, const std::vector<std::string>& key_mapping) {
  std::string text;
  for (const auto& field : key_mapping) {
    if (!text.empty()) text += ", ";
    const Value* v = record.data().find(field);
    text += field + " = '" + (v != nullptr ? py_str(*v) : std::string("None")) + "'";
  }
  return text;
}

// A record that waits for the next pass, and the record of its pass that
// was to create its key.
struct Deferred {
  RecordPtr record;
  RecordPtr creator;
};

// One record's decision from its matches, with its debug entry when the
// run keeps them.
std::optional<RecordAction> decide(const RecordPtr& record, const RecordList& matches,
                                   const std::vector<std::string>& key_mapping,
                                   RecordExistsAction record_exists_action,
                                   RecordDoesNotExistAction record_does_not_exist_action, Logging* logger,
                                   bool capture) {
  auto action = Connection::apply_key_mapping_action(record, matches, record_exists_action,
                                                     record_does_not_exist_action, logger);
  if (capture) {
    auto& slot = record->record_report().debug_info;
    if (!slot) slot = std::make_shared<projects::RecordDebugInfo>();
    slot->key_mapping =
        debug_entry(record, matches, key_mapping, action, record_exists_action, record_does_not_exist_action);
  }
  return action;
}

// A record that get_key_mapping_matches left without an entry, its lookup
// having answered that it could not tell.
bool failed_by_lookup(const Record& record) { return record.record_report().status == RecordStatus::ERROR; }

}  // namespace

// --- matching -------------------------------------------------------------

std::optional<MatchMap> Connection::match_primary_keys(const std::shared_ptr<Table>& /*table*/,
                                                       const RecordList& /*records*/,
                                                       const std::vector<std::string>& /*key_mapping*/,
                                                       const OperationOptions& /*options*/) {
  return std::nullopt;
}

std::optional<std::vector<bool>> Connection::find_primary_keys(const std::shared_ptr<Table>& /*table*/,
                                                               const RecordList& /*records*/,
                                                               const std::vector<std::string>& /*key_mapping*/,
                                                               const OperationOptions& /*options*/) {
  return std::nullopt;
}

bool Connection::insert_new_keys(const std::shared_ptr<Table>& /*table*/, const RecordList& /*records*/,
                                 const OperationOptions& /*options*/) {
  return false;
}

MatchMap Connection::get_key_mapping_matches(const std::shared_ptr<Table>& table, const RecordList& records,
                                             const std::vector<std::string>& key_mapping,
                                             const OperationOptions& options) {
  const StopCheck stop_check = options.stop_check ? options.stop_check : StopCheck(no_stop);
  MatchMap matches;
  if (records.empty()) return matches;
  if (auto direct = match_primary_keys(table, records, key_mapping, options)) return std::move(*direct);

  // Each key field is compared with a variable of a name of its own, not
  // with a formula made of the field's name: a formula reads a name such as
  // None, 2024, a(b) or [a] as a constant, a call or a list before it reads
  // a variable, and some names do not parse at all.
  std::vector<std::string> value_names;
  value_names.reserve(key_mapping.size());
  std::vector<filter::StandardQueryPtr> conditions;
  for (std::size_t i = 0; i < key_mapping.size(); ++i) {
    value_names.push_back(key_value_name(i));
    filter::AtomicQueryPtr condition = filter::AtomicStandardQuery::create(
        id, table->name, key_mapping[i], filter::Connective::IsEqualTo, filter::QueryExpression(value_names.back()));
    // A NaN key is one key: the databases that hold NaN find its rows by
    // their own equality, in which NaN equals NaN, and the record test
    // keeps them.
    condition->key_equality = true;
    conditions.push_back(std::move(condition));
  }
  filter::QueryPtr query;
  if (conditions.size() == 1) {
    query = conditions.front();
  } else {
    query = filter::CombinedStandardQuery::create(id, table->name, filter::LogicalConnective::AND, conditions);
  }

  lookup::Lookup lookup;
  lookup.id = id_generator();
  lookup.name = "Key Mapping Lookup";
  lookup.connection_id = id;
  lookup.table_name = table->name;
  lookup.query = query;
  lookup.fields = key_mapping;
  lookup.limit = kKeyMappingMatchLimit;
  lookup.null_parameter_action = lookup::NullParameterAction::RUN_QUERY;
  // The lookup reads the table in hand through this connection, and its
  // conditions are written with that table's fields: the loaded
  // connections a worker holds need not have either. The pointer owns
  // nothing; the lookup ends with this call.
  lookup.bind_target(std::shared_ptr<Connection>(std::shared_ptr<Connection>(), this), table);
  lookup.post_init();

  std::vector<projects::VariableTypePtr> types;
  types.reserve(key_mapping.size());
  for (const auto& field : key_mapping) types.push_back(key_variable_type(*table, field));
  std::vector<HeldKeyTest> as_held;
  as_held.reserve(key_mapping.size());
  for (const auto& field : key_mapping) as_held.push_back(keys_compared_as_held(*table, field));

  lookup::VariableLists variable_lists;
  variable_lists.reserve(records.size());
  for (const auto& record : records) {
    lookup::Variables vars;
    vars.reserve(key_mapping.size() + options.variables.size());
    // The step's variables first: where one shares a name with a key
    // value, the key value, later in the list, is the one the condition reads.
    vars.insert(vars.end(), options.variables.begin(), options.variables.end());
    for (std::size_t i = 0; i < key_mapping.size(); ++i) {
      projects::VariableInit init;
      init.name = value_names[i];
      init.data_type = types[i];
      const Value* given = record->data().find(key_mapping[i]);
      // A bit string is compared as the number it is.
      const BitString* bits = given != nullptr ? bit_string_of(*given) : nullptr;
      const Value number = bits != nullptr ? bits->number() : Value();
      const Value* v = bits != nullptr ? &number : given;
      // A key compared as held is not read by the type, which may refuse it.
      // Nor is a zero date, which no date type reads: the connection's own
      // comparison takes it as the server's text, or refuses it.
      const bool held = v != nullptr && ((as_held[i] && as_held[i](*v)) || zero_date_of(*v) != nullptr);
      init.value = v != nullptr && !held ? *v : Value();
      projects::VariablePtr variable = projects::Variable::make(std::move(init));
      if (held) variable->value = *v;
      vars.push_back(std::move(variable));
    }
    variable_lists.emplace_back(identity_key(record), std::move(vars));
  }

  auto results = lookup.fetch(options.logger, variable_lists, stop_check, options.execution);
  if (results.size() != records.size()) throw AssertionError("Mismatch between lookup records and input records.");
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto* result = results.find(variable_lists[i].first);
    // A lookup that could not tell (its read ended early, or its matching
    // failed) does not say the key is absent: the record is not written on
    // a guess, and has no entry.
    if (result != nullptr && result->result_type == lookup::LookupResultType::error) {
      const std::string message =
          "Could not look the record up in target table: " + result->message.value_or("the lookup failed");
      records[i]->record_report().error(message);
      log_of(options.logger).error(message);
      continue;
    }
    RecordList found;
    if (result != nullptr && result->records) found = std::move(*result->records);
    matches[records[i]] = std::move(found);
  }
  return matches;
}

// --- the primary-key conflict check ---------------------------------------

RecordList Connection::check_primary_key_conflicts(const std::shared_ptr<Table>& table, const RecordList& records,
                                                   const OperationOptions& options) {
  const auto& pk = table->primary_key_field_name;
  if (!pk || pk->empty()) return records;
  OperationOptions opts = options;
  if (!opts.stop_check) opts.stop_check = no_stop;
  if (!opts.max_threads) opts.max_threads = static_cast<int>(max_threads);
  opts.progress_fn = nullptr;
  RecordList with_pk;
  for (const auto& r : records) {
    const Value* v = r->data().find(*pk);
    if (v && !v->is_none()) with_pk.push_back(r);
  }
  if (with_pk.empty()) return records;
  Logging& log = log_of(options.logger);
  log.debug("Checking primary key conflicts for " + std::to_string(with_pk.size()) + " records...");
  const MatchMap matches = get_key_mapping_matches(table, with_pk, {*pk}, opts);
  opts.stop_check();
  RecordList kept;
  for (const auto& r : records) {
    const Value* v = r->data().find(*pk);
    if (!v || v->is_none()) {
      kept.push_back(r);
      continue;
    }
    auto it = matches.find(r);
    // Left out where its lookup could not tell: its report says why.
    if (it == matches.end() && failed_by_lookup(*r)) continue;
    if (it == matches.end() || it->second.empty()) {
      kept.push_back(r);
      continue;
    }
    const std::string message = "Primary key '" + py_str(*v) + "' already exists on target table '" + table->name + "'";
    r->record_report().error(message);
    log.error(message);
  }
  log.debug(std::to_string(kept.size()) + " records passed primary key conflict check, " +
            std::to_string(records.size() - kept.size()) + " records had conflicts.");
  return kept;
}

// --- decisions ------------------------------------------------------------

namespace {

// The decision for a record with `n` matches, the first keyed `match_key`;
// the update's existing record is `existing`.
std::optional<RecordAction> key_mapping_action(const RecordPtr& record, std::size_t n, const Value* match_key,
                                               const RecordPtr& existing, RecordExistsAction record_exists_action,
                                               RecordDoesNotExistAction record_does_not_exist_action,
                                               Logging& log) {
  if (n > 0) {
    record->set_primary_key_value(*match_key);
  } else {
    // A record to create keeps only the fields the step gave it: a key field
    // the step does not map is the target's to make, so no empty one is
    // added to what the insert sends.
    const auto& pk_field = record->table()->primary_key_field_name;
    const bool mapped = pk_field && record->data().contains(*pk_field);
    record->set_primary_key_value();
    if (pk_field && !mapped && record->primary_key_value().is_none()) record->data().erase(*pk_field);
  }
  // The key as text, made only for a message that names it.
  const auto pk = [&record] { return value_text(record->primary_key_value()); };
  auto& report = record->record_report();
  if (n > 0) {
    switch (record_exists_action) {
      case RecordExistsAction::Error:
        report.error("Record exists in target table");
        log.error("Record '" + pk() + "' exists in target table.");
        return std::nullopt;
      case RecordExistsAction::Skip:
        report.skipped("Record exists in target table and record exists action is set to skip.");
        return std::nullopt;
      case RecordExistsAction::Update:
      case RecordExistsAction::Warning:
        if (n > 1) {
          report.error("Multiple record match on key mapping.");
          log.error("Multiple record match on key mapping for target record: '" + pk() + "'.");
          return std::nullopt;
        }
        if (record_exists_action == RecordExistsAction::Warning) {
          report.warning("Record exists in target table and record exists action is set to warning.");
          log.warning("Record '" + pk() + "' exists in target table and record exists action is set to warning.");
        }
        return RecordAction{"update", existing};
    }
    throw ValueError("Invalid record exists action: '" + action_text(record_exists_action) + "'.");
  }
  switch (record_does_not_exist_action) {
    case RecordDoesNotExistAction::Error:
      report.error("Record does not exist in target table");
      log.error("Record '" + pk() +
                "' does not exist in target table and record does not exist action is set to error.");
      return std::nullopt;
    case RecordDoesNotExistAction::Skip:
      report.skipped("Record does not exist in target table and record does not exist action is set to skip.");
      return std::nullopt;
    case RecordDoesNotExistAction::Create:
    case RecordDoesNotExistAction::Warning:
      if (record_does_not_exist_action == RecordDoesNotExistAction::Warning) {
        report.warning("Record does not exist in target table and record does not exist action is set to warning.");
        log.warning("Record '" + pk() +
                    "' does not exist in target table and record does not exist action is set to warning.");
      }
      return RecordAction{"create", nullptr};
  }
  throw ValueError("Invalid record does not exist action: '" + action_text(record_does_not_exist_action) + "'.");
}

// A decision that failed: said on the record and in the log.
void key_mapping_action_failed(Record& record, const Error& e, Logging& log) {
  const std::string failure =
      dynamic_cast<const KeyError*>(&e) ? "'" + std::string(e.what()) + "'" : std::string(e.what());
  const std::string message = "Failed to apply key mapping action to record " + record.to_string() + ": " + failure;
  record.record_report().error(message);
  log.error(message);
  log.info(stack_trace());
}

}  // namespace

std::optional<RecordAction> Connection::apply_key_mapping_action(const RecordPtr& record, const RecordList& match_records,
                                                                 RecordExistsAction record_exists_action,
                                                                 RecordDoesNotExistAction record_does_not_exist_action,
                                                                 Logging* logger) {
  const std::size_t n = match_records.size();
  static const RecordPtr none;
  return key_mapping_action(record, n, n > 0 ? &match_records.front()->primary_key_value() : nullptr,
                            n > 0 ? match_records.front() : none, record_exists_action, record_does_not_exist_action,
                            log_of(logger));
}

RecordActionMap Connection::process_record_upserts(const std::shared_ptr<Table>& table, const RecordList& records,
                                                   const std::vector<std::string>& key_mapping,
                                                   RecordExistsAction record_exists_action,
                                                   RecordDoesNotExistAction record_does_not_exist_action,
                                                   const OperationOptions& options) {
  OperationOptions opts = options;
  if (!opts.stop_check) opts.stop_check = no_stop;
  if (!opts.progress_fn) opts.progress_fn = [](int) {};
  if (!opts.max_threads) opts.max_threads = static_cast<int>(max_threads);
  const MatchMap matches = get_key_mapping_matches(table, records, key_mapping, opts);
  opts.stop_check();
  const bool capture = opts.execution && opts.execution->log_level() == LogLevel::DEBUG;
  Logging& log = log_of(opts.logger);
  RecordActionMap actions;
  actions.reserve(records.size());
  for (const auto& record : records) {
    try {
      auto it = matches.find(record);
      if (it == matches.end() && failed_by_lookup(*record)) {
        actions[record] = std::nullopt;
        continue;
      }
      if (it == matches.end()) throw KeyError("Failed to return key mapping matches.");
      actions[record] = decide(record, it->second, key_mapping, record_exists_action, record_does_not_exist_action,
                               opts.logger, capture);
    } catch (const Error& e) {
      key_mapping_action_failed(*record, e, log);
      throw;
    }
  }
  return actions;
}

// --- the driver -----------------------------------------------------------

void Connection::upsert_with_key_mapping_actions(const std::shared_ptr<Table>& table, const RecordList& input,
                                                 const std::vector<std::string>& key_mapping,
                                                 RecordExistsAction record_exists_action,
                                                 RecordDoesNotExistAction record_does_not_exist_action,
                                                 const OperationOptions& options, bool check_primary_key_exists) {
  OperationOptions opts = options;
  if (!opts.stop_check) opts.stop_check = no_stop;
  if (!opts.progress_fn) opts.progress_fn = [](int) {};
  if (!opts.max_threads) opts.max_threads = static_cast<int>(max_threads);
  if (input.empty()) return;
  // Read in place: a copy would touch every record's count once more on
  // the thread that writes, between one chunk's commit and the next write.
  const RecordList& records = input;

  if (record_exists_action == RecordExistsAction::Skip && record_does_not_exist_action == RecordDoesNotExistAction::Skip) {
    for (const auto& r : records) r->record_report().skipped("Key mapping actions set to skip for both create and update.");
    return;
  }
  const bool table_supports_extract = table->supported_actions().extract;
  const auto& pk_field = table->primary_key_field_name;
  const bool has_pk = pk_field && !pk_field->empty();

  // Every record follows the "does not exist" action; `prefix` names why.
  auto act_without_matching = [&](const RecordList& list, const std::string& prefix, bool error_line_needs_logger) {
    switch (record_does_not_exist_action) {
      case RecordDoesNotExistAction::Skip:
        for (const auto& r : list) r->record_report().skipped(prefix + " record does not exist action set to skip.");
        return;
      case RecordDoesNotExistAction::Warning:
        for (const auto& r : list) r->record_report().warning(prefix + " record does not exist action set to warning.");
        [[fallthrough]];
      case RecordDoesNotExistAction::Create:
        insert(table, list, std::nullopt, opts);
        return;
      case RecordDoesNotExistAction::Error: {
        const std::string message = prefix + " record does not exist action set to error.";
        for (const auto& r : list) r->record_report().error(message);
        if (!error_line_needs_logger || options.logger) log_of(options.logger).error(message);
        return;
      }
    }
    throw ValueError("Invalid record does not exist action: '" + action_text(record_does_not_exist_action) + "'.");
  };

  if (key_mapping.empty()) {
    if (check_primary_key_exists && has_pk && table_supports_extract) {
      if (record_does_not_exist_action == RecordDoesNotExistAction::Create && insert_new_keys(table, records, opts)) {
        return;
      }
      const RecordList unconflicted = check_primary_key_conflicts(table, records, opts);
      if (unconflicted.empty()) return;
      act_without_matching(unconflicted, "No key mapping and", false);
      return;
    }
    act_without_matching(records, "No key mapping and", false);
    return;
  }
  if (!table_supports_extract) {
    if (options.logger) {
      options.logger->warning("Key mapping is configured but the target table '" + table->name +
                              "' does not support extraction. The key mapping will be ignored and all records will be "
                              "processed as inserts (following the 'record does not exist' action).");
    }
    act_without_matching(records, "Key mapping ignored (table does not support extraction) and", true);
    return;
  }

  write_by_key(table, records, key_mapping, record_exists_action, record_does_not_exist_action, opts,
               check_primary_key_exists);
}

void Connection::write_by_key(const std::shared_ptr<Table>& table, const RecordList& records,
                              const std::vector<std::string>& key_mapping, RecordExistsAction record_exists_action,
                              RecordDoesNotExistAction record_does_not_exist_action, const OperationOptions& options,
                              bool check_primary_key_exists) {
  std::vector<bool> failed_before(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    failed_before[i] = records[i]->record_report().status == RecordStatus::ERROR;
  }
  hold_keys_as_stored(table, records, key_mapping, options);
  // Records whose key the target cannot hold have failed, and go no further.
  RecordList held;
  held.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (failed_before[i] || records[i]->record_report().status != RecordStatus::ERROR) held.push_back(records[i]);
  }
  if (held.empty()) return;
  const auto& pk_field = table->primary_key_field_name;
  const bool has_pk = pk_field && !pk_field->empty();
  // Only records decided "create" can make a key twice.
  const bool creates = record_does_not_exist_action == RecordDoesNotExistAction::Create ||
                       record_does_not_exist_action == RecordDoesNotExistAction::Warning;

  // One pass: matching, decisions, the conflict check, one insert and one
  // update. A record whose key an earlier record of the pass is to create
  // is left to the next pass (in `deferred`), where it finds that record.
  const auto pass = [&](const RecordList& list, const OperationOptions& opts, std::vector<Deferred>& deferred) {
    Logging& log = log_of(opts.logger);
    const ProgressFn progress = opts.progress_fn;
    OperationOptions matching = opts;
    matching.progress_fn = [progress](int x) { progress(x / 2); };
    RecordList to_create;
    RecordList to_update;
    RecordList existing;
    CreatedKeys created_keys(*table, key_mapping);
    // The record of the pass that is to create `record`'s key, if another.
    const auto repeats = [&](const RecordPtr& record) {
      if (!creates) return false;
      RecordPtr creator = created_keys.creator_of(record);
      if (!creator) return false;
      deferred.push_back({record, std::move(creator)});
      return true;
    };
    // Without debug details to keep, a kind that tells whether each key is in
    // the table spares a record per row found and the maps between them: the
    // decisions are the same, taken in the same order.
    const bool capture = opts.execution && opts.execution->log_level() == LogLevel::DEBUG;
    std::optional<std::vector<bool>> found;
    if (!capture) found = find_primary_keys(table, list, key_mapping, matching);
    if (found) {
      opts.stop_check();
      static const RecordPtr none;
      FieldReader key_field(key_mapping.front());
      for (std::size_t i = 0; i < list.size(); ++i) {
        const RecordPtr& record = list[i];
        try {
          const bool in_table = (*found)[i];
          if (!in_table && repeats(record)) continue;
          // The row found holds the record's own key.
          const Value key = in_table ? *key_field.find(record->data()) : Value();
          const auto action = key_mapping_action(record, in_table ? 1 : 0, &key, none, record_exists_action,
                                                 record_does_not_exist_action, log_of(matching.logger));
          if (!action) continue;
          (action->action == "create" ? to_create : to_update).push_back(record);
        } catch (const Error& e) {
          key_mapping_action_failed(*record, e, log_of(matching.logger));
          throw;
        }
      }
    } else {
      // process_record_upserts, with the repeats of a key left out.
      const MatchMap matches = get_key_mapping_matches(table, list, key_mapping, matching);
      matching.stop_check();
      for (const auto& record : list) {
        try {
          auto it = matches.find(record);
          if (it == matches.end() && failed_by_lookup(*record)) continue;
          if (it == matches.end()) throw KeyError("Failed to return key mapping matches.");
          if (it->second.empty() && repeats(record)) continue;
          const auto action = decide(record, it->second, key_mapping, record_exists_action,
                                     record_does_not_exist_action, matching.logger, capture);
          if (!action) continue;
          if (action->action == "create") {
            to_create.push_back(record);
          } else if (action->action == "update") {
            to_update.push_back(record);
            existing.push_back(action->existing_record);
          }
        } catch (const Error& e) {
          key_mapping_action_failed(*record, e, log);
          throw;
        }
      }
    }
    log.debug("Processed record upserts for " + std::to_string(list.size()) + " records");
    const double total = static_cast<double>(list.size());
    double insert_weight = static_cast<double>(to_create.size()) / total;
    const double update_weight = static_cast<double>(to_update.size()) / total;
    log.info("Identified " + std::to_string(to_create.size()) + " records to be created and " +
             std::to_string(to_update.size()) + " to be updated");
    if (!deferred.empty()) {
      log.debug(std::to_string(deferred.size()) +
                " records repeat the key of a record to be created before them; they are written after it.");
    }
    const bool pk_is_sole_key = has_pk && key_mapping.size() == 1 && key_mapping.front() == *pk_field;
    if (!to_create.empty() && check_primary_key_exists && has_pk && !pk_is_sole_key) {
      to_create = check_primary_key_conflicts(table, to_create, opts);
      insert_weight = static_cast<double>(to_create.size()) / total;
    }
    if (!to_create.empty() && !to_update.empty()) prepare_update_beside(table, to_update);
    if (!to_create.empty()) {
      log.info("Inserting " + std::to_string(to_create.size()) + " records...");
      OperationOptions inserting = opts;
      inserting.progress_fn = [progress, insert_weight](int x) {
        progress(50 + static_cast<int>(x * insert_weight / 2));
      };
      insert(table, to_create, std::nullopt, inserting);
    }
    if (!to_update.empty()) {
      log.info("Updating " + std::to_string(to_update.size()) + " records...");
      OperationOptions updating = opts;
      updating.progress_fn = [progress, insert_weight, update_weight](int x) {
        progress(50 + static_cast<int>(100 * insert_weight / 2) + static_cast<int>(x * update_weight / 2));
      };
      update(table, to_update, existing, std::nullopt, updating);
    }
  };

  std::vector<Deferred> deferred;
  pass(held, options, deferred);
  // Records that repeated a key wait for their own pass, each taking the
  // next record of its key; the progress stays where the first pass left it.
  OperationOptions later = options;
  later.progress_fn = [](int) {};
  while (!deferred.empty()) {
    RecordList list;
    list.reserve(deferred.size());
    for (const Deferred& d : deferred) {
      list.push_back(d.record);
      // Its key is on the target now, made by this write.
      if (options.key_repeats && d.creator->record_report().status == RecordStatus::CREATED) {
        ++options.key_repeats->records;
        if (!options.key_repeats->first_key) options.key_repeats->first_key = key_text(*d.record, key_mapping);
      }
    }
    deferred.clear();
    pass(list, later, deferred);
  }
}

void add_key_column_forms(std::vector<KeyColumnForms>& into, const std::vector<KeyColumnForms>& from) {
  for (const KeyColumnForms& f : from) {
    auto it = std::find_if(into.begin(), into.end(), [&](const KeyColumnForms& t) { return t.field == f.field; });
    if (it == into.end()) {
      into.push_back(f);
      continue;
    }
    if (it->changed == 0 && f.changed > 0) {
      it->first_given = f.first_given;
      it->first_stored = f.first_stored;
    }
    if (it->merged == 0 && f.merged > 0) {
      it->merged_given = f.merged_given;
      it->merged_earlier = f.merged_earlier;
      it->merged_stored = f.merged_stored;
    }
    it->changed += f.changed;
    it->merged += f.merged;
  }
}

std::vector<std::string> key_column_forms_warnings(const KeyColumnForms& forms) {
  std::vector<std::string> out;
  const std::string keeps =
      forms.digits == 0 ? std::string("whole seconds") : std::to_string(forms.digits) + " digits of a second";
  if (forms.changed > 0) {
    out.push_back("Key mapping: the column of field '" + forms.field + "' keeps " + keeps + ", so " +
                  std::to_string(forms.changed) + " key values were matched and written as it stores them (" +
                  forms.how + "). First: '" + forms.first_given + "' as '" + forms.first_stored + "'.");
  }
  if (forms.merged > 0) {
    out.push_back("Key mapping: " + std::to_string(forms.merged) + " records had a key in field '" + forms.field +
                  "' that differs from an earlier record's of the same chunk but is the same value as that column "
                  "stores it, so both reached one target record. First: '" + forms.merged_given + "' and '" +
                  forms.merged_earlier + "', both '" + forms.merged_stored + "'.");
  }
  return out;
}

}  // namespace vx::adaptors
