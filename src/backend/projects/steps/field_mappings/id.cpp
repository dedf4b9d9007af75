/*
 * Turns a chunk of source records into responses by evaluating a formula to a source id,
 * translating the distinct ids through a table correlation in one call, and reading one field of
 * the target record found. apply works in passes over states shared by records with the same key:
 * evaluation gives a state its response or a source value, the correlation answers for the
 * collected ids, and a last pass settles the states still open. The responses are then spread back
 * over the records by position. No match and several matches go through two handlers that word the
 * messages and leave the outcome to shared helpers. model_post_init must have built the expression
 * before apply evaluates it.
 */
#include "backend/projects/steps/field_mappings/id.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

#include "backend/core/errors.hpp"
#include "backend/core/hash_positions.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/record.hpp"
#include "backend/filter/query.hpp"
#include "backend/formula/record_view.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/project.hpp"
#include "backend/projects/steps/field_mappings/mapping_support.hpp"
#include "backend/projects/steps/field_mappings/reference_actions.hpp"
#include "backend/projects/steps/migrate_records/look_ahead.hpp"
#include "backend/projects/steps/migrate_records_report/debug_info.hpp"
#include "backend/projects/table_correlation/table_correlation.hpp"
#include "backend/python/gil.hpp"
#include "backend/util/utils.hpp"

namespace vx::projects {

// The schema is defined on the first call and the same reference is returned from then on. The
// field names given here are the keys a stored mapping is read by, so renaming one changes the
// stored format even if the member keeps its name.
const model::SchemaBase& IDMapping::model_schema() {
  static const auto& schema = model::Schema<IDMapping>::define("IDMapping")
                                  .constant("type_name", Value(std::string(kTypeName))).describe("The kind of mapping.")
                                  .inherit<FieldMapping>(FieldMapping::base_schema())
                                  .field("table_correlation_id", &IDMapping::table_correlation_id).describe("The id of the project's table correlation that finds the target record for a source id.")
                                  .field("source_expression", &IDMapping::source_expression).describe("The formula that gives the source id to look up.")
                                  .field("target_field_name", &IDMapping::target_field_name).describe("The field of the target record found whose value fills the target field.")
                                  .field("no_match_action", &IDMapping::no_match_action).describe("What is done when no target record is found.")
                                  .field("multi_match_action", &IDMapping::multi_match_action).describe("What is done when several target records are found.")
                                  .field("no_match_warning", &IDMapping::no_match_warning).describe("Whether finding no record also puts a warning on the record's report.")
                                  .field("multi_match_warning", &IDMapping::multi_match_warning).describe("Whether finding several records also puts a warning on the record's report.");
  return schema;
}

// Builds the expression once the members are filled, so that apply can evaluate it for record
// after record. A later change to source_expression does not reach the instance until this runs
// again.
void IDMapping::model_post_init() {
  FieldMapping::model_post_init();
  source_expression_instance = std::make_shared<formula::Expression>(source_expression.expression_string);
}

// Searches the project's list in order, so the first of several correlations with the same id wins
// and null entries are passed over. Callers have to test the result, as null is the normal answer
// for a mapping that is not fully set up.
std::shared_ptr<TableCorrelation> IDMapping::table_correlation() const {
  if (!table_correlation_id || table_correlation_id->empty()) return nullptr;
  if (migrate_records == nullptr) return nullptr;
  Project* project = migrate_records->project();
  if (project == nullptr) return nullptr;
  for (const auto& c : project->table_correlations)
    if (c && c->id == *table_correlation_id) return c;
  return nullptr;
}

bool IDMapping::mapping_variable_is_used(std::string_view variable_name) const {
  // The formula text is tested first, so a hit there needs no search for the correlation.
  if (word_in_string(variable_name, source_expression.expression_string)) return true;
  auto correlation = table_correlation();
  if (!correlation || !correlation->query) return false;
  // Only a name is known here, while the query wants variables, so a stand-alone variable of type
  // string carries the name into the question.
  VariableInit init;
  init.name = std::string(variable_name);
  init.data_type = variable_type("string");
  return !correlation->query->uses_variables({Variable::make(std::move(init))}).empty();
}

// Only the step's own input variables are candidates: a name in the formula that the step does not
// offer is not reported. The formula is matched by whole words, whereas the correlation's query is
// asked for its own answer over the same candidates.
VariableSet IDMapping::uses_variables(const MappingOwner& step) const {
  VariableSet used;
  const auto candidates = step.input_variables();
  for (const auto& v : candidates)
    if (v && word_in_string(v->name, source_expression.expression_string)) used.insert(v);
  if (auto correlation = table_correlation(); correlation && correlation->query) {
    for (const auto& v : correlation->query->uses_variables(candidates)) used.insert(v);
  }
  return used;
}

SourceFieldSet IDMapping::uses_source_fields(const MappingOwner& step) const {
  // Only the formula counts here. Unlike uses_variables, this does not ask the correlation's
  // query.
  return expression_uses_source_fields(source_expression.expression_string, step);
}

std::string IDMapping::to_string() const {
  auto correlation = table_correlation();
  if (!correlation) return "ID Mapping: (no correlation selected)";
  // A table name that is not set shows as None, so a correlation from "Orders" without a target
  // gives "ID Mapping: Orders -> None".
  return "ID Mapping: " + correlation->source_table_name.value_or("None") + " -> " +
         correlation->target_table_name.value_or("None");
}

namespace {

// Gives the message texts a name for the correlation even when it cannot be resolved, in which
// case they say 'None'.
std::string correlation_text(const IDMapping& m) {
  auto c = m.table_correlation();
  return c ? c->to_string() : "None";
}

}  // namespace

FieldMappingResponsePtr IDMapping::handle_no_match(Record& source_record, Logging* logger, const Value& source_value,
                                                   Value& debug_details) const {
  // One tail serves the three wordings, so they name the same field and correlation and differ
  // only in how they begin.
  const std::string tail = "ID mapping on '" + target_field + "' using correlation '" + correlation_text(*this) + "'.";
  const ReferenceTexts texts{"No matches found for " + tail, "No matches found for " + tail,
                             "Error: no matches found for " + tail};
  // The response is made by reference_no_match from the configured action and warning flag. The
  // debug details go along as a changeable reference, so entries added there land in the caller's
  // debug record.
  return reference_no_match(*this, no_match_action, no_match_warning, true, source_record, logger, source_value,
                            debug_details, texts);
}

FieldMappingResponsePtr IDMapping::handle_multi_match(Record& source_record,
                                                      const std::vector<RecordPtr>& match_records, Logging* logger,
                                                      Value& debug_details) const {
  const std::string tail = "ID mapping on '" + target_field + "' using correlation '" + correlation_text(*this) + "'.";
  // Only the first text carries the number of records: with three matches it begins "Multiple
  // matches (3) found for ID mapping on".
  const ReferenceTexts texts{"Multiple matches (" + std::to_string(match_records.size()) + ") found for " + tail,
                             "Multiple matches found for " + tail, "Error: multiple matches found for " + tail};
  // The records go along with the name of the field to read from them. An unset field name is
  // passed as empty text.
  return reference_multi_match(*this, multi_match_action, multi_match_warning, false, source_record, match_records,
                               target_field_name.value_or(""), logger, debug_details, texts);
}

namespace {

// null: falsy and not an empty list (None, "", 0, False, an empty map).
bool is_null_source(const Value& v) {
  // A list is never null here, not even an empty one: apply answers an empty list with an empty
  // list instead of none.
  if (v.is_list()) return false;
  if (v.is_none()) return true;
  if (v.is_bool()) return !v.as_bool();
  if (v.is_string()) return v.as_string().empty();
  // An id of 0 counts as null, so a record whose formula gives 0 is never looked up, even if the
  // source table has a row with that key.
  if (v.is_int()) return v.as_int() == 0;
  if (v.is_float()) return v.as_float() == 0.0;
  if (v.is_map()) return v.as_map().empty();
  // Kinds of value not tested above count as ids.
  return false;
}

// An unset field name and a field the record lacks both give a default value, so callers see no
// difference between the two.
Value field_of(const Record& record, const std::optional<std::string>& field) {
  if (!field) return Value();
  const Value* v = record.data().find(*field);
  return v ? *v : Value();
}

// Working tables are keyed by the record's key value; a record without one
// (none, or the empty text a file's empty cell gives) gets a key of its own
// (its position), so keyless records never share an answer.
std::string record_slot(const Record& record, std::size_t position) {
  // The prefixes keep the two sorts of key apart: a record whose key text is "3" gets "k:3", while
  // a keyless record at position 3 gets "p:3".
  if (auto key = correlation_key(record.primary_key_value()); key && !key->empty()) return "k:" + *key;
  return "p:" + std::to_string(position);
}

// What the records sharing one working-table key have in common: the
// response once known, the last source value they gave, the last debug
// record, and the first of them (whose record the result handling names).
struct SlotState {
  // A position in apply's source_records, not in the states.
  std::size_t first = 0;
  // Once set, the state is settled and the later passes skip it. After evaluation each state holds
  // a response, a source value or both. It holds both when records sharing the key gave a null and
  // a real value, and then the response stands.
  FieldMappingResponsePtr response;
  std::optional<Value> source;
  Value debug;
};

// The field a source expression names when it is nothing but a reference
// in square brackets, "[name]": the evaluator reads such a formula as that
// field of the record, whatever the name holds.
std::optional<std::string_view> bare_field_reference(std::string_view text) {
  // The length test comes first because front and back need a text that is not empty, and it also
  // keeps a lone "[" out. A formula such as "[a] + [b]" passes too, with the name "a] + [b"; a
  // record without a field of that name is then left to the evaluator.
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  return text.substr(1, text.size() - 2);
}

bool is_ascii(const std::string& text) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass as
  // ASCII.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A bare field reference read straight from the record's slot: the slot is
// found once per layout. Only values the evaluator would give back as they
// are (none, Booleans, integers, floats, ASCII texts) are read here; for any
// other value, and a record without the field, the evaluator answers, with
// its own values and errors.
class FieldSlot {
 public:
  // The returned pointer refers to the record's own data, so it is good only while that record
  // stays unchanged. Null means "ask the evaluator", not "the value is none": a field holding none
  // comes back as a pointer to it.
  const Value* plain_value(const Record& record, std::string_view name) {
    const RecordData& data = record.data();
    const Value* v = nullptr;
    if (const auto& layout = data.layout(); layout && layout.get() == layout_) {
      // A slot of -1 says the layout does not know the name. The record is then searched by name,
      // as it is when a new layout is met.
      v = slot_ >= 0 ? data.slot(static_cast<std::size_t>(slot_)) : data.find(name);
    } else {
      layout_ = layout.get();
      slot_ = layout ? layout->slot_of(name) : -1;
      v = data.find(name);
    }
    if (v == nullptr) return nullptr;
    if (v->is_none() || v->is_bool() || v->is_int() || v->is_float()) return v;
    if (v->is_string() && is_ascii(v->as_string())) return v;
    return nullptr;
  }

 private:
  // Kept only to compare with the next record's layout, and never dereferenced.
  const FieldLayout* layout_ = nullptr;
  std::int32_t slot_ = -1;
};

// Entries a debug record of this mapping gets at most: correlation, the
// expression's three, source_value, cached, correlation_cache_size, the
// three lookups' entries, action, match_count, warnings and a spare.
constexpr std::size_t kDebugEntries = 15;

}  // namespace

// Records that share a state receive the same response pointer, so a change made to one record's
// response shows in the others of its group.
FieldMappingResponses IDMapping::apply(const std::vector<RecordPtr>& source_records,
                                       const ApplyContext& context) const {
  FieldMappingResponses out;
  auto correlation = table_correlation();
  if (!correlation) {
    // Without a correlation nothing is evaluated, and each record gets an error response of its
    // own.
    for (std::size_t i = 0; i < source_records.size(); ++i) {
      auto r = std::make_shared<FieldMappingResponse>();
      r->error = true;
      r->message = "No table correlation set for this ID mapping.";
      out.push_back(std::move(r));
    }
    return out;
  }
  // The instance is null until model_post_init has run, and the lines below dereference it.
  if (!source_expression_instance)
    throw RuntimeError("The source expression of mapping '" + target_field + "' was not built.");
  const Value correlation_name(correlation->name.empty() ? std::string("unnamed") : correlation->name);
  // This count bounds the loops below, which use a record's position for context.variables as
  // well.
  const std::size_t count = paired_count(source_records, context);
  Logging* logger = context.logger;

  // Records sharing a key share one state; `slot_of[i]` is record i's.
  // Debug records are made only where someone reads them: a run that keeps
  // debug details, or a caller outside a run.
  const bool with_debug = context.execution == nullptr || captures_debug_info(context.execution);
  const std::optional<std::string_view> bare_field =
      bare_field_reference(source_expression_instance->expression_string());
  std::vector<std::size_t> slot_of(count);
  std::vector<SlotState> states;
  // There is at most one state per record, so the vector does not have to grow during the loop.
  states.reserve(count);
  {
    // Each state's key, and a flat index of them (a map node per record
    // cost more than the rest of the bookkeeping).
    std::vector<std::string> slot_keys;
    slot_keys.reserve(count);
    HashPositions slot_index;
    const ValueMap procedure_values = variable_values(procedure_variables_of(context));
    std::optional<ExpressionDebugBuilder> debug_builder;
    if (with_debug) debug_builder.emplace(source_expression_instance->expression_string());
    FieldSlot field_slot;
    // Locals are destroyed in reverse order, so record_values, declared further down, goes before
    // the lock is given up. Moving it above this line would release its values without the GIL.
    std::optional<python::Gil> gil;
    // Taken for the first record the evaluator (or its debug record) needs,
    // and held for the rest of the chunk.
    const auto hold_gil = [&] {
      if (!gil) gil.emplace();
    };
    ValueMap record_values;  // released under the GIL, as the values may hold objects
    for (std::size_t i = 0; i < count; ++i) {
      // This stands outside the try below, so an exception that stops the run leaves apply and is
      // not turned into an error of this record.
      if (context.stop_check) context.stop_check();
      Record& record = *source_records[i];
      std::string slot_key = record_slot(record, i);
      const std::size_t hash = std::hash<std::string_view>{}(slot_key);
      // Different keys can have the same hash, so the key texts are compared before a state is
      // reused.
      auto placed = slot_index.find(hash, [&](std::size_t s) { return slot_keys[s] == slot_key; });
      if (!placed) {
        // slot_keys and states grow together, which lets one index serve both. Records with the
        // keys A, B, A give two states, whose first positions are 0 and 1, and slot_of becomes 0,
        // 1, 0.
        placed = states.size();
        slot_index.insert(hash, states.size());
        slot_keys.push_back(std::move(slot_key));
        states.emplace_back();
        states.back().first = i;
      }
      slot_of[i] = *placed;
      SlotState& state = states[*placed];
      // Null when the formula is more than a field reference, or when this record's value has to
      // come from the evaluator.
      const Value* plain = bare_field ? field_slot.plain_value(record, *bare_field) : nullptr;
      // Without variables of its own a record sees the procedure's as they
      // are: no copy.
      const ValueMap* values = &procedure_values;
      if (plain == nullptr || with_debug) {
        hold_gil();
        if (const auto& own = (*context.variables)[i]; !own.empty()) {
          // The copy starts afresh from the procedure's values for each record that has variables
          // of its own. Otherwise the previous record's variables would still be visible. The
          // record's own are set last, so they win over procedure variables of the same name.
          record_values = procedure_values;
          for (const auto& v : own)
            if (v) record_values.set(Value(v->name), v->value);
          values = &record_values;
        }
      }
      Value debug;
      ValueMap* d = nullptr;
      if (with_debug) {
        debug = Value::map();
        d = &debug.as_map();
        d->reserve(kDebugEntries);
        d->set(Value("correlation"), correlation_name);
        // Built before the evaluation, so the expression's entries are in the debug record even if
        // the formula then throws.
        const Value expression_debug = debug_builder->build(record, *values);
        for (const auto& [k, v] : expression_debug.as_map()) d->set(k, v);
      }
      try {
        Value value;
        if (plain != nullptr) {
          value = *plain;
        } else {
          const formula::RecordView view(record);
          value = source_expression_instance->evaluate(&view, values);
        }
        if (d) d->set(Value("source_value"), value);
        // A null id is settled here with a response that has no value. It never reaches the
        // correlation, so the no-match action and its warning do not apply to it.
        if (is_null_source(value)) {
          if (d) d->set(Value("action"), Value("null source value: set none"));
          auto r = std::make_shared<FieldMappingResponse>();
          r->debug_details = debug;
          state.response = std::move(r);
        } else {
          state.source = std::move(value);
        }
      } catch (const ExecutionCancelled&) {
        // This handler has to come before the general one, which would otherwise turn a cancelled
        // run into a record error.
        throw;
      } catch (const std::exception& e) {
        if (d) d->set(Value("error"), Value(std::string(e.what())));
        // A formula that throws affects the state of its own record only, and the text of the
        // exception goes into the response's message.
        auto r = handle_error(record, std::string("Error evaluating source expression: ") + e.what(), logger);
        r->debug_details = debug;
        state.response = std::move(r);
      }
      state.debug = std::move(debug);
    }
  }
  // Spreads the states' responses over the records in their original order: slot_of 0, 1, 0 gives
  // the responses of states 0, 1 and 0. It appends to out, so it may run only once per call.
  const auto finish = [&] {
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(states[slot_of[i]].response);
    return out;
  };

  // With simple mapping the source value itself is the result, lists included. No table is read,
  // target_field_name plays no part and no execution is needed.
  if (correlation->use_simple_mapping) {
    for (auto& state : states) {
      if (state.response) continue;
      if (with_debug) {
        if (!state.debug.is_map()) state.debug = Value::map();
        state.debug.as_map().set(Value("action"), Value("simple mapping (source ID = target ID)"));
      }
      auto r = std::make_shared<FieldMappingResponse>();
      // A state without a response has a source value, as evaluation leaves one or the other.
      r->value = *state.source;
      r->debug_details = state.debug;
      state.response = std::move(r);
    }
    return finish();
  }

  // The chunk's distinct ids in the order the records give them, and
  // whether the cache held each before the call (asked per id: copying the
  // whole cache's keys would cost its size on every chunk).
  // Their keys sit in one vector beside a flat index, as the states' do.
  std::vector<Value> ids;
  std::vector<std::string> id_keys;
  std::vector<bool> cached_before;
  HashPositions id_index;
  // The hash is passed in so that add can use the same one for the search and the insertion.
  const auto position_of = [&](const std::string& key, std::size_t hash) {
    return id_index.find(hash, [&](std::size_t i) { return id_keys[i] == key; });
  };
  {
    ids.reserve(states.size());
    id_keys.reserve(states.size());
    // Takes each distinct key once and skips values that have no key. The three vectors grow
    // together, so one position serves them all. Source values 7 and [7, 9] give the ids 7 and 9.
    auto add = [&](const Value& v) {
      auto key = correlation_key(v);
      if (!key) return;
      const std::size_t hash = std::hash<std::string_view>{}(*key);
      if (position_of(*key, hash)) return;
      id_index.insert(hash, id_keys.size());
      // Only a debug record says whether an id was cached.
      cached_before.push_back(with_debug && correlation->cache.contains(*key));
      id_keys.push_back(std::move(*key));
      ids.push_back(v);
    };
    for (const auto& state : states) {
      if (!state.source) continue;
      if (state.source->is_list()) {
        // The items of a list are looked up one by one, and the last pass puts their answers
        // together again.
        for (const auto& item : state.source->as_list().items) add(item);
      } else {
        add(*state.source);
      }
    }
  }
  const auto was_cached = [&](const std::optional<std::string>& key) {
    if (!key) return false;
    const auto at = position_of(*key, std::hash<std::string_view>{}(*key));
    return at && cached_before[*at];
  };
  // Narrower than with_debug: the lookups' own details are captured only when the run logs at
  // DEBUG level.
  const bool capture_debug = context.execution != nullptr && context.execution->log_level() == LogLevel::DEBUG;
  // This test comes after the answers that need no execution, so a missing correlation or a simple
  // mapping can be handled outside a run. The call below dereferences the pointer.
  if (context.execution == nullptr) throw RuntimeError("An ID mapping needs the running execution.");
  // The next chunks' identifiers, where their records give them without the
  // interpreter (a bare field reference holding plain values): the
  // correlation reads for them while this chunk is matched.
  const auto ids_of = [&](const std::vector<RecordPtr>* records) -> std::optional<std::vector<Value>> {
    if (records == nullptr || !bare_field || !look_ahead_enabled()) return std::nullopt;
    FieldSlot slot;
    std::vector<Value> out;
    out.reserve(records->size());
    for (const auto& record : *records) {
      const Value* plain = record ? slot.plain_value(*record, *bare_field) : nullptr;
      // A single record that needs the evaluator gives up the look-ahead for its whole chunk, so a
      // list that is returned is complete.
      if (plain == nullptr) return std::nullopt;
      // Null ids are left out, as they will not be looked up when that chunk's turn comes.
      if (!is_null_source(*plain)) out.push_back(*plain);
    }
    return out;
  };
  const std::optional<std::vector<Value>> next_ids = ids_of(context.next_source_records);
  // The chunk after the next is considered only if the next one's ids are known.
  const std::optional<std::vector<Value>> after_next_ids =
      next_ids ? ids_of(context.after_next_source_records) : std::nullopt;
  // The results are found by the text of correlation_key, not by the id value. A null pointer for
  // a later chunk means its ids are unknown, whereas an empty list means it has none to look up.
  const TableCorrelationResults results =
      correlation->apply(ids, logger, context.stop_check, *context.execution, capture_debug,
                         next_ids ? &*next_ids : nullptr, after_next_ids ? &*after_next_ids : nullptr);
  // Read once, after the call, so the debug records of this chunk all show the same size.
  const Value cache_size(with_debug ? static_cast<std::int64_t>(correlation->cache.size()) : std::int64_t{0});

  for (auto& state : states) {
    if (state.response) continue;
    // The first record with the key stands for its whole group in the handlers and the log.
    Record& record = *source_records[state.first];
    const Value& source = *state.source;
    const bool is_multi = source.is_list();
    const std::optional<std::string> single_key = is_multi ? std::nullopt : correlation_key(source);
    Value& debug = state.debug;
    if (with_debug && !debug.is_map()) debug = Value::map();
    ValueMap* d = with_debug ? &debug.as_map() : nullptr;
    if (d != nullptr) {
      bool cached = false;
      if (is_multi) {
        const auto& items = source.as_list().items;
        // all_of is true for an empty list, so without the first test an empty list would be
        // reported as cached. For [7, 9] with only 7 in the cache the answer is false.
        cached = !items.empty() && std::all_of(items.begin(), items.end(),
                                               [&](const Value& v) { return was_cached(correlation_key(v)); });
      } else {
        cached = was_cached(single_key);
      }
      d->set(Value("cached"), Value(cached));
      d->set(Value("correlation_cache_size"), cache_size);
    }
    if (capture_debug && d != nullptr) {
      std::optional<std::string> first;
      if (is_multi) {
        // A list shows the lookup details of its first id only.
        if (!source.as_list().items.empty()) first = correlation_key(source.as_list().items.front());
      } else {
        first = single_key;
      }
      if (first) {
        if (auto it = results.find(*first); it != results.end()) {
          if (!it->second.source_lookup_debug.is_none()) d->set(Value("source_lookup"), it->second.source_lookup_debug);
          if (!it->second.target_lookup_debug.is_none()) d->set(Value("target_lookup"), it->second.target_lookup_debug);
          if (!it->second.parent_correlation_debug.is_none())
            d->set(Value("parent_correlations"), it->second.parent_correlation_debug);
        }
      }
    }
    try {
      auto r = std::make_shared<FieldMappingResponse>();
      if (is_multi && source.as_list().items.empty()) {
        if (d) {
          d->set(Value("action"), Value("empty ID list: set []"));
          d->set(Value("match_count"), Value(std::int64_t{0}));
        }
        // An empty list of ids gives an empty list as the value, not none, and does not count as a
        // missing match.
        r->value = Value::list();
      } else if (!is_multi) {
        const std::string& key = *single_key;
        // Three outcomes are kept apart from here on: no result at all and a failed result are
        // errors, while a success without records goes through the no-match action.
        auto it = results.find(key);
        if (it == results.end()) {
          if (d) d->set(Value("action"), Value("error: no correlation result"));
          r->error = true;
          r->message = "No correlation result found for source ID '" + key + "'";
        } else if (!it->second.success) {
          const std::string message = it->second.message.value_or("");
          if (d) d->set(Value("action"), Value("error: " + message));
          r->error = true;
          r->message = message;
        } else if (!it->second.target_records || it->second.target_records->empty()) {
          // A success without a record list is no match as well.
          if (d) d->set(Value("match_count"), Value(std::int64_t{0}));
          // The handler's response replaces the one made above, and so does that of the
          // multi-match handler.
          r = handle_no_match(record, logger, source, debug);
        } else if (it->second.target_records->size() > 1) {
          if (d) d->set(Value("match_count"), Value(static_cast<std::int64_t>(it->second.target_records->size())));
          r = handle_multi_match(record, *it->second.target_records, logger, debug);
        } else {
          if (d) {
            d->set(Value("action"), Value("single match"));
            d->set(Value("match_count"), Value(std::int64_t{1}));
          }
          r->value = field_of(*it->second.target_records->front(), target_field_name);
        }
      } else {
        const auto& items = source.as_list().items;
        bool missing = false;
        // The list is not empty here, so this stays true only if each id was looked up and failed.
        bool all_failed = true;
        for (const auto& item : items) {
          auto it = results.find(correlation_key(item).value_or(""));
          // One id without a result makes the whole list an error, which is why the loop can stop
          // at once and missing is tested before all_failed.
          if (it == results.end()) {
            missing = true;
            break;
          }
          if (it->second.success) all_failed = false;
        }
        if (missing) {
          if (d) d->set(Value("action"), Value("error: missing correlation results"));
          r->error = true;
          r->message = "No correlation result found for source ID '" + py_str(source) + "'";
        } else if (all_failed) {
          if (d) {
            d->set(Value("action"), Value("error: all correlations failed"));
            d->set(Value("match_count"), Value(std::int64_t{0}));
          }
          r->error = true;
          // The loop above found a result for each item, so at does not throw here. The first
          // item's message serves as the example.
          r->message = "All correlation results failed for source IDs '" + py_str(source) + "'. E.g. " +
                       results.at(correlation_key(items.front()).value_or("")).message.value_or("None");
        } else {
          std::vector<Value> values;
          std::vector<Value> failures;
          std::string joined;
          // Ids in a list do not go through the no-match and multi-match actions. An id with
          // several records gives the first one's field, and an id with none adds nothing, so the
          // values need not line up with the ids. If 7 has two matches, 8 has none and 9 failed,
          // the value is a list with one entry and the message is that of 9.
          for (const auto& item : items) {
            const auto& result = results.at(correlation_key(item).value_or(""));
            if (!result.success) {
              const std::string m = result.message.value_or("None");
              if (!joined.empty()) joined += ", ";
              joined += m;
              failures.emplace_back(m);
            } else if (result.target_records && !result.target_records->empty()) {
              values.push_back(field_of(*result.target_records->front(), target_field_name));
            }
          }
          if (d) {
            d->set(Value("action"), Value("ID list mapping"));
            d->set(Value("match_count"), Value(static_cast<std::int64_t>(values.size())));
            if (!failures.empty()) d->set(Value("warnings"), Value::list(std::move(failures)));
          }
          r->value = Value::list(std::move(values));
          // A partly failed list is not marked as an error. The failures are told only by this
          // message, which is empty when there were none.
          r->message = joined;
        }
      }
      // Details a handler has already put on its response are kept.
      if (r->debug_details.is_none()) r->debug_details = debug;
      state.response = std::move(r);
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception& e) {
      // The log gets the source value and whether it was a list, which the response's message
      // leaves out.
      log_line(logger, LogLevel::ERROR,
               "Unexpected error handling correlation result for source record '" +
                   py_str(record.primary_key_value()) + "': " + e.what() + ".\nIs multi: " +
                   (is_multi ? "True" : "False") + "\nCorrelation source: " + py_str(source));
      log_line(logger, LogLevel::INFO, e.what());
      state.response = handle_error(record, std::string("Error handling correlation result: ") + e.what(), logger);
    }
  }
  return finish();
}

std::vector<std::string> id_mapping_target_fields(const std::vector<FieldMappingPtr>& mappings,
                                                  std::string_view correlation_id) {
  std::vector<std::string> out;
  for (const auto& m : mappings) {
    // The cast gives null for mappings of another kind and for null entries alike, so both are
    // skipped.
    const auto* id = dynamic_cast<const IDMapping*>(m.get());
    if (id == nullptr || !id->table_correlation_id || *id->table_correlation_id != correlation_id) continue;
    if (!id->target_field_name || id->target_field_name->empty()) continue;
    // Names keep the order in which the mappings first give them.
    if (std::find(out.begin(), out.end(), *id->target_field_name) == out.end()) out.push_back(*id->target_field_name);
  }
  return out;
}

}  // namespace vx::projects
