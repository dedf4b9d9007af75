/*
 * Describes the debug records to the model layer, which turns them into JSON and back, and gives
 * the field-mapping entry its copying and comparing. An entry's lookup and correlation parts live
 * behind a pointer but are written beside its own fields, so the JSON does not show the split.
 * Sorting is a separate step from writing: debug_info_to_json keeps the order in which it finds
 * the entries.
 */
#include "backend/projects/steps/migrate_records_report/debug_info.hpp"

#include <algorithm>

#include "backend/core/json.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/data_model/unicode_text.hpp"
#include "backend/projects/execution.hpp"

namespace vx::projects {

// A function-local static is initialised once even when threads race for the first call, and later
// calls return the same schema. The other schemas here follow this pattern. A member added to a
// struct also needs its field call, or it stays out of the JSON.
const model::SchemaBase& DebugStep::model_schema() {
  static const auto& schema = model::Schema<DebugStep>::define("DebugStep").field("description", &DebugStep::description).required();
  return schema;
}

const model::SchemaBase& LookupDebugInfo::model_schema() {
  using L = LookupDebugInfo;
  static const auto& schema = model::Schema<L>::define("LookupDebugInfo")
                                  .field("lookup_name", &L::lookup_name)
                                  .required()
                                  .field("lookup_type", &L::lookup_type)
                                  .field("query_params", &L::query_params)
                                  .field("match_count", &L::match_count)
                                  .field("cache_hit", &L::cache_hit)
                                  .field("cache_size", &L::cache_size);
  return schema;
}

const model::SchemaBase& ParentCorrelationDebugInfo::model_schema() {
  using P = ParentCorrelationDebugInfo;
  static const auto& schema = model::Schema<P>::define("ParentCorrelationDebugInfo")
                                  .field("correlation_name", &P::correlation_name)
                                  .required()
                                  .field("parent_source_id", &P::parent_source_id)
                                  .field("cache_hit", &P::cache_hit)
                                  .field("cache_size", &P::cache_size)
                                  .field("match_count", &P::match_count);
  return schema;
}

// The unique_ptr rules out a default copy, so the relations are cloned and the copy can change
// without touching the original. A member added to the struct must be listed here and in
// operator==, or copies lose it and comparisons ignore it.
FieldMappingDebugEntry::FieldMappingDebugEntry(const FieldMappingDebugEntry& other)
    : field_name(other.field_name),
      mapping_type(other.mapping_type),
      group_index(other.group_index),
      result_value(other.result_value),
      steps(other.steps),
      formula(other.formula),
      relations_(other.relations_ ? std::make_unique<FieldMappingRelations>(*other.relations_) : nullptr) {}

FieldMappingDebugEntry& FieldMappingDebugEntry::operator=(const FieldMappingDebugEntry& other) {
  // The copy is built in a temporary and then moved in, so an exception while copying leaves this
  // entry as it was. The temporary selects the move assignment, so the operator does not call
  // itself.
  if (this != &other) *this = FieldMappingDebugEntry(other);
  return *this;
}

// Later calls return the same object, so the parts can be filled one by one. Assigning to the
// entry replaces that object, and a reference taken before then must not be used again.
FieldMappingRelations& FieldMappingDebugEntry::relations_to_fill() {
  if (!relations_) relations_ = std::make_unique<FieldMappingRelations>();
  return *relations_;
}

bool operator==(const FieldMappingDebugEntry& a, const FieldMappingDebugEntry& b) {
  // An entry without relations equals one whose relations are all empty. Reading back drops empty
  // parts, so comparing the pointers would make such an entry differ from its own JSON copy.
  static const FieldMappingRelations none;
  const FieldMappingRelations& ra = a.relations_ ? *a.relations_ : none;
  const FieldMappingRelations& rb = b.relations_ ? *b.relations_ : none;
  return a.field_name == b.field_name && a.mapping_type == b.mapping_type && a.group_index == b.group_index &&
         a.result_value == b.result_value && a.steps == b.steps && a.formula == b.formula && ra == rb;
}

namespace {

// A key of the entry's relations: written as its empty value where the
// entry has none, and read into them only when it holds something, so an
// entry read back keeps no empty parts.
template <class X>
void relation_key(model::Schema<FieldMappingDebugEntry>& schema, const char* key, X FieldMappingRelations::*member) {
  using F = FieldMappingDebugEntry;
  // The member pointer is captured by value because the lambdas stay in the schema after this call
  // returns.
  schema.accessor<X>(
      key,
      [member](const F& entry) {
        const FieldMappingRelations* r = entry.relations();
        // X{} is an empty optional or an empty vector, so without relations lookup_debug is
        // written as null and parent_correlations as [].
        return model::Codec<X>::write(r != nullptr ? r->*member : X{});
      },
      [member](F& entry, X value) {
        // The test comes first because relations_to_fill would allocate the relations even for an
        // entry with nothing to keep in them.
        if (value != X{}) entry.relations_to_fill().*member = std::move(value);
      });
}

}  // namespace

const model::SchemaBase& FieldMappingDebugEntry::model_schema() {
  using F = FieldMappingDebugEntry;
  using R = FieldMappingRelations;
  // The relation keys need accessors, not member pointers of the entry, so a lambda adds them
  // after the plain fields. As the static's initialiser it runs once, so the keys are not
  // registered again on later calls.
  static const auto& schema = [] () -> const model::Schema<F>& {
    auto& s = model::Schema<F>::define("FieldMappingDebugEntry")
                  .field("field_name", &F::field_name)
                  .required()
                  .field("mapping_type", &F::mapping_type)
                  .required()
                  .field("group_index", &F::group_index)
                  .required()
                  .field("result_value", &F::result_value)
                  .field("steps", &F::steps)
                  .field("formula", &F::formula);
    relation_key(s, "lookup_name", &R::lookup_name);
    relation_key(s, "lookup_field", &R::lookup_field);
    relation_key(s, "correlation_name", &R::correlation_name);
    relation_key(s, "correlation_source_expression", &R::correlation_source_expression);
    relation_key(s, "lookup_debug", &R::lookup_debug);
    relation_key(s, "correlation_source_lookup", &R::correlation_source_lookup);
    relation_key(s, "correlation_target_lookup", &R::correlation_target_lookup);
    relation_key(s, "parent_correlations", &R::parent_correlations);
    return s;
  }();
  return schema;
}

const model::SchemaBase& KeyMappingDebugEntry::model_schema() {
  using K = KeyMappingDebugEntry;
  static const auto& schema = model::Schema<K>::define("KeyMappingDebugEntry")
                                  .field("key_fields", &K::key_fields)
                                  .field("match_count", &K::match_count)
                                  .field("action_taken", &K::action_taken)
                                  .field("reason", &K::reason)
                                  .field("existing_record_id", &K::existing_record_id)
                                  .field("multiple_match_ids", &K::multiple_match_ids);
  return schema;
}

const model::SchemaBase& AttachmentDebugEntry::model_schema() {
  using A = AttachmentDebugEntry;
  static const auto& schema = model::Schema<A>::define("AttachmentDebugEntry")
                                  .field("file_name", &A::file_name)
                                  .required()
                                  .field("file_size", &A::file_size)
                                  .field("file_type", &A::file_type)
                                  .field("status", &A::status)
                                  .required()
                                  .field("reason", &A::reason)
                                  .field("matched_target_attachment", &A::matched_target_attachment);
  return schema;
}

const model::SchemaBase& OutputVariableDebugEntry::model_schema() {
  using O = OutputVariableDebugEntry;
  static const auto& schema = model::Schema<O>::define("OutputVariableDebugEntry")
                                  .field("variable_name", &O::variable_name)
                                  .required()
                                  .field("calculation", &O::calculation)
                                  .required()
                                  .field("contributed_value", &O::contributed_value);
  return schema;
}

// Nothing is required: a source record's info may hold only mapping entries and a target record's
// only output variables.
const model::SchemaBase& RecordDebugInfo::model_schema() {
  using R = RecordDebugInfo;
  static const auto& schema = model::Schema<R>::define("RecordDebugInfo")
                                  .field("field_mappings", &R::field_mappings)
                                  .field("key_mapping", &R::key_mapping)
                                  .field("attachments", &R::attachments)
                                  .field("output_variables", &R::output_variables);
  return schema;
}

// The tests run left to right, so a null execution or null settings ends the check before it is
// dereferenced.
bool captures_debug_info(const Execution* execution) {
  return execution != nullptr && execution->settings() != nullptr && execution->settings()->log_level == LogLevel::DEBUG;
}

std::string debug_info_to_json(const RecordDebugInfo& info) {
  json::WriteOptions options;
  options.item_separator = ",";
  options.key_separator = ":";
  options.ensure_ascii = false;
  return json::dump(model::to_value(info), options);
}

RecordDebugInfo debug_info_from_json(std::string_view text) { return model::from_json<RecordDebugInfo>(text); }

void sort_field_mapping_entries(std::vector<FieldMappingDebugEntry>& entries) {
  // Lower-case each name once, not once per comparison.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(unicode::lower(entries[i].field_name), i);
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Positions are sorted, not entries, so keys[a] stays matched to entries[a] throughout. Entries
  // (1, "b"), (0, "Z"), (0, "a") give the order 2, 1, 0: group 0 goes first, and "a" precedes the
  // lower-cased "z". A plain std::sort could swap entries that tie on both.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].group_index != entries[b].group_index) return entries[a].group_index < entries[b].group_index;
    return keys[a].first < keys[b].first;
  });
  std::vector<FieldMappingDebugEntry> sorted;
  sorted.reserve(entries.size());
  // The order holds each position once, so no entry is moved from twice.
  for (const std::size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

}  // namespace vx::projects
