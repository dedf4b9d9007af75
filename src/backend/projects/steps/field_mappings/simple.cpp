/*
 * Produces a target field's values by copying from one configured place, chosen by
 * simple_mapping_type. After loading, model_post_init prepares the compiled path and the decoded
 * constant, and apply relies on both. apply then turns a chunk of records into responses, passing
 * values through coerce_to_target on the way. Source fields also have a path without responses,
 * source_field_values, which shares its FieldReader lookup with apply. The remaining methods
 * report what the mapping depends on, check type compatibility ahead of a run and describe the
 * mapping as text.
 */
#include "backend/projects/steps/field_mappings/simple.hpp"

#include "backend/core/jsonpath.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/data_model/json_form.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table.hpp"
#include "backend/projects/steps/field_mappings/mapping_support.hpp"
#include "backend/projects/steps/migrate_records_report/debug_info.hpp"
#include "backend/projects/steps/step.hpp"

namespace vx::model {
// Ties each enumerator to its name and its display label. The specialization has to stand before
// the schema code below, which needs it for the simple_mapping_type field. A new enumerator needs
// an entry here, or simple_mapping_type_label returns an empty view for it.
template <>
struct EnumTraits<projects::SimpleMappingType> {
  static constexpr EnumEntry<projects::SimpleMappingType> entries[] = {
      {projects::SimpleMappingType::SOURCE_FIELD, "SOURCE_FIELD", "Source Field"},
      {projects::SimpleMappingType::VARIABLE, "VARIABLE", "Variable"},
      {projects::SimpleMappingType::PROCEDURE_VARIABLE, "PROCEDURE_VARIABLE", "Procedure Variable"},
      {projects::SimpleMappingType::JSON_PATH, "JSON_PATH", "JSON Path"},
      {projects::SimpleMappingType::CONSTANT_VALUE, "CONSTANT_VALUE", "Constant Value"},
  };
  static constexpr bool literal = true;
};
}  // namespace vx::model

namespace vx::projects {

// Returns a view of the label in the static table, so the result stays valid for the whole run.
std::string_view simple_mapping_type_label(SimpleMappingType type) {
  for (const auto& e : model::EnumTraits<SimpleMappingType>::entries)
    if (e.value == type) return e.label;
  return {};
}

// Built once, on the first call, and then shared. constant_value goes through an accessor because
// its stored and written forms differ: writing encodes it through the target type, while reading
// stores the raw value and leaves the decoding to model_post_init.
const model::SchemaBase& SimpleMapping::model_schema() {
  static const auto& schema =
      model::Schema<SimpleMapping>::define("SimpleMapping")
          .constant("type_name", Value(std::string(kTypeName))).describe("The kind of mapping.")
          .inherit<FieldMapping>(FieldMapping::base_schema())
          .field("source_field", &SimpleMapping::source_field).describe("With `Source Field`: the source field whose value is copied.")
          .field("variable", &SimpleMapping::variable).describe("With `Variable`: the variable whose value is copied.")
          .field("procedure_variable", &SimpleMapping::procedure_variable).describe("With `Procedure Variable`: the procedure's variable whose value is copied.")
          .field("json_path", &SimpleMapping::json_path).describe("With `JSON Path`: the path of the part of the source record to copy.")
          .accessor<Value>(
              "constant_value", [](const SimpleMapping& m) { return json_ready(m.serialize_constant_value(m.constant_value)); },
              [](SimpleMapping& m, Value v) { m.constant_value = std::move(v); }).describe("With `Constant Value`: the value every record gets.")
          .field("simple_mapping_type", &SimpleMapping::simple_mapping_type).describe("Where the value comes from: `Source Field`, `Variable`, `Procedure Variable`, `JSON Path` or `Constant Value`.");
  return schema;
}

// Has to run again after json_path changes, since apply searches with the compiled path and not
// with the text. The constant is expected in its read form: a second call would pass the already
// decoded value through str_decode again.
void SimpleMapping::model_post_init() {
  cached_parsed_path = json_path ? jsonpath::compile(*json_path) : nullptr;
  if (target_data_type != nullptr && !constant_value.is_none())
    constant_value = target_data_type->str_decode(constant_value);
}

// Counterpart of the decoding in model_post_init. None, or a mapping without a target type, passes
// through unchanged, just as it was left undecoded there.
Value SimpleMapping::serialize_constant_value(const Value& value) const {
  if (value.is_none() || target_data_type == nullptr) return value;
  return target_data_type->to_json(value);
}

namespace {

Value one_entry_map(const char* key, Value value) {
  Value m = Value::map();
  m.as_map().set(Value(key), std::move(value));
  return m;
}

// A field's value found by slot while records share the layout seen last;
// by name otherwise.
class FieldReader {
 public:
  // Keeps a reference to the name, not a copy, so the string must outlive the reader. The callers
  // here pass the mapping's own source_field.
  explicit FieldReader(const std::string& name) : name_(name) {}
  const Value* find(const RecordData& data) {
    // Layouts are compared by address, so a run of records sharing one layout costs a single
    // slot_of call; records with layouts A, A, B, A cost three. A record without a layout resets
    // the slot to -1 and is searched by name.
    if (data.layout().get() != layout_) {
      layout_ = data.layout().get();
      slot_ = layout_ != nullptr ? layout_->slot_of(name_) : -1;
    }
    if (slot_ >= 0) {
      // A slot that yields nothing does not settle the matter; the search by name below has the
      // last word. A null result from find therefore means that both ways failed.
      if (const Value* v = data.slot(static_cast<std::size_t>(slot_))) return v;
    }
    return data.find(name_);
  }

 private:
  const std::string& name_;
  // A bare pointer that does not keep the layout alive. The readers here last for one pass over a
  // vector that holds its records.
  const FieldLayout* layout_ = nullptr;
  std::int32_t slot_ = -1;
};

}  // namespace

// On false the output is not usable. A wrong mapping type leaves it untouched, while a missing
// field leaves it cut short: if the second of three records lacks the field, values holds one
// entry.
bool SimpleMapping::source_field_values(const std::vector<RecordPtr>& source_records, std::vector<Value>& values) const {
  if (simple_mapping_type != SimpleMappingType::SOURCE_FIELD || !source_field) return false;
  values.clear();
  values.reserve(source_records.size());
  FieldReader reader(*source_field);
  for (const auto& record : source_records) {
    const Value* value = reader.find(record->data());
    if (value == nullptr) return false;
    values.push_back(coerce_to_target(*value));
  }
  return true;
}

// An empty record list gives true for a source-field mapping. Values are not coerced here, so a
// true result says nothing about whether they fit the target type.
bool SimpleMapping::source_field_everywhere(const std::vector<RecordPtr>& source_records) const {
  if (simple_mapping_type != SimpleMappingType::SOURCE_FIELD || !source_field) return false;
  FieldReader reader(*source_field);
  for (const auto& record : source_records) {
    if (reader.find(record->data()) == nullptr) return false;
  }
  return true;
}

// Failures come in two kinds. A missing source field or mapping variable becomes an error response
// for the record concerned, and the others go on. A missing mapping type, procedure variable or
// JSON path, or a path without a hit, throws and ends the call for the whole chunk.
FieldMappingResponses SimpleMapping::apply(const std::vector<RecordPtr>& source_records,
                                           const ApplyContext& context) const {
  FieldMappingResponses responses;
  if (!simple_mapping_type) {
    const std::string message = "No simple mapping details provided for field: " + target_field;
    log_line(context.logger, LogLevel::ERROR, message);
    throw ValueError(message);
  }
  // Responses of one chunk share their debug map, which is the same for
  // every record of the branch; consumers read it and never change it.
  switch (*simple_mapping_type) {
    case SimpleMappingType::SOURCE_FIELD: {
      responses.reserve(source_records.size());
      if (!source_field) {
        const std::string message =
            "Simple mapping type is 'Source Field' but no source field provided for target field: " + target_field;
        log_line(context.logger, LogLevel::ERROR, message);
        // The setting is missing for the whole mapping, yet each record gets its own error
        // response, so the result still lines up with source_records.
        for (const auto& record : source_records) responses.push_back(handle_error(*record, message, context.logger));
        return responses;
      }
      // The debug map is read only when the run keeps debug details.
      const bool with_debug = context.execution == nullptr || captures_debug_info(context.execution);
      const Value debug = one_entry_map("source_field", Value(*source_field));
      FieldReader reader(*source_field);
      for (const auto& record : source_records) {
        const Value* value = reader.find(record->data());
        if (value == nullptr) {
          responses.push_back(handle_error(
              *record, "Could not find source field '" + *source_field + "' in record: " + record->to_string() + ".",
              context.logger));
          continue;
        }
        auto response = std::make_shared<FieldMappingResponse>();
        response->value = coerce_to_target(*value);
        if (with_debug) response->debug_details = debug;
        responses.push_back(std::move(response));
      }
      return responses;
    }
    case SimpleMappingType::VARIABLE: {
      // paired_count sets the loop's bound, since the loop indexes source_records and the variable
      // lists with the same i.
      const std::size_t count = paired_count(source_records, context);
      responses.reserve(count);
      const Value debug = one_entry_map("variable", variable ? Value(*variable) : Value());
      for (std::size_t i = 0; i < count; ++i) {
        const VariablePtr* found = nullptr;
        if (variable) {
          // Entry i holds the variables that belong to record i. The first one with the name wins
          // and null entries are passed over. found points into that list, which is not changed
          // during the loop.
          for (const auto& v : (*context.variables)[i]) {
            if (v && v->name == *variable) {
              found = &v;
              break;
            }
          }
        }
        if (found == nullptr) {
          responses.push_back(handle_error(*source_records[i],
                                           "Could not find variable '" + variable.value_or("None") + "'.",
                                           context.logger));
          continue;
        }
        auto response = std::make_shared<FieldMappingResponse>();
        response->value = coerce_to_target((*found)->value);
        response->debug_details = debug;
        responses.push_back(std::move(response));
      }
      return responses;
    }
    case SimpleMappingType::PROCEDURE_VARIABLE: {
      VariablePtr found;
      if (procedure_variable) {
        for (const auto& v : procedure_variables_of(context)) {
          // Matched by id, so the value and the debug name come from the run's variable, not from
          // the copy stored in the mapping. A variable renamed since the mapping was saved is
          // still found.
          if (v && v->id == procedure_variable->id) {
            found = v;
            break;
          }
        }
      }
      if (!found) {
        throw ValueError("Procedure variable " +
                         (procedure_variable ? py_repr_string(procedure_variable->name) : std::string("None")) +
                         " of the simple mapping for field '" + target_field + "' is not among the run's variables.");
      }
      auto response = std::make_shared<FieldMappingResponse>();
      response->value = coerce_to_target(found->value);
      response->debug_details = one_entry_map("procedure_variable", Value(found->name));
      // The value does not depend on the record, so all positions point to one response object. A
      // change made through one of them would show for every record of the chunk.
      return FieldMappingResponses(source_records.size(), response);
    }
    case SimpleMappingType::JSON_PATH: {
      if (!cached_parsed_path)
        throw ValueError("Simple mapping type is 'JSON Path' but no JSON path provided for target field: " +
                         target_field);
      responses.reserve(source_records.size());
      const Value debug = one_entry_map("json_path", Value(*json_path));
      for (const auto& record : source_records) {
        Value data = Value::map();
        // The path engine searches a Value, so the record's data is first laid out as a map.
        data.as_map() = record->data().to_map();
        std::vector<Value> found = cached_parsed_path->find(data);
        if (found.empty()) {
          throw ValueError("JSON path '" + *json_path + "' of the simple mapping for field '" + target_field +
                           "' found no value in record: " + record->to_string() + ".");
        }
        auto response = std::make_shared<FieldMappingResponse>();
        // A path may hit several places, but just the first hit is used: hits 3 and 5 give 3.
        response->value = coerce_to_target(found.front());
        response->debug_details = debug;
        responses.push_back(std::move(response));
      }
      return responses;
    }
    case SimpleMappingType::CONSTANT_VALUE: {
      auto response = std::make_shared<FieldMappingResponse>();
      // The constant was already decoded by model_post_init and still takes the same coercion as
      // the other sources. The debug entry shows it as it was before this step. As with a
      // procedure variable, one response serves all records.
      response->value = coerce_to_target(constant_value);
      response->debug_details = one_entry_map("constant", constant_value);
      return FieldMappingResponses(source_records.size(), response);
    }
  }
  return responses;
}

// Reports procedure variables alone; use of a record's mapping variable is answered by
// mapping_variable_is_used. The type is checked as well, so a procedure variable left over from an
// earlier choice does not count.
VariableSet SimpleMapping::uses_variables(const MappingOwner& /*step*/) const {
  VariableSet used;
  if (simple_mapping_type == SimpleMappingType::PROCEDURE_VARIABLE && procedure_variable)
    used.insert(procedure_variable);
  return used;
}

// Names the field just for the Source Field type; fields reached through a JSON path are not
// listed.
SourceFieldSet SimpleMapping::uses_source_fields(const MappingOwner& /*step*/) const {
  SourceFieldSet used;
  if (simple_mapping_type == SimpleMappingType::SOURCE_FIELD && source_field) used.insert(*source_field);
  return used;
}

// Can be called repeatedly: it first drops the issues it added before, recognised by their key,
// and keeps the others in order. This happens ahead of the early returns, so a mapping that no
// longer copies a source field also loses its old issue.
void SimpleMapping::populate_type_compatibility_issues() {
  static const std::string kKey = "type_compatibility";
  std::vector<ValidationIssue> kept;
  for (auto& issue : validation_issues)
    if (issue.key != kKey) kept.push_back(std::move(issue));
  validation_issues = std::move(kept);

  if (simple_mapping_type != SimpleMappingType::SOURCE_FIELD || !source_field || source_field->empty()) return;
  if (target_data_type == nullptr || migrate_records == nullptr) return;
  std::shared_ptr<Table> table;
  try {
    table = migrate_records->source_table();
  } catch (const Error&) {
    return;  // the step cannot reach its source connection
  }
  if (!table) return;
  const Field* field = table->fields.find(*source_field);
  if (field == nullptr) return;
  const DataType* source_type = nullptr;
  // Translates the field's kind into a data type by taking the first literal type with the same
  // kind id. Without one, no judgement is made.
  for (const DataType* t : DataTypes::literal_values()) {
    if (t->field() == field->kind().id) {
      source_type = t;
      break;
    }
  }
  if (source_type == nullptr) return;
  const std::string source_name(source_type->name());
  const std::string target_name(target_data_type->name());
  if (source_name == target_name) return;
  // Types with equal names have already returned, so what remains is either castable, which gives
  // a warning, or not, which gives an error.
  if (data_types_compatible(source_name, target_name)) {
    validation_issues.push_back(ValidationIssue::make(
        Severity::Warning,
        "Source field '" + *source_field + "' is " + source_name + " but target '" + target_field + "' expects " +
            target_name + ". Values will be cast automatically at runtime.",
        kKey));
  } else {
    validation_issues.push_back(ValidationIssue::make(Severity::Error,
                                                      "Source field '" + *source_field + "' (" + source_name +
                                                          ") cannot be cast to target '" + target_field + "' (" +
                                                          target_name + ").",
                                                      kKey));
  }
}

// Goes by the first filled member in this order and does not look at simple_mapping_type: with
// source_field "city" and a constant of 5, the text is "Field: city".
std::string SimpleMapping::to_string() const {
  if (source_field) return "Field: " + *source_field;
  if (variable) return "Variable: " + *variable;
  if (procedure_variable) return "Procedure Variable: " + procedure_variable->name;
  if (json_path) return "JSON Path: " + *json_path;
  if (!constant_value.is_none()) return "Constant: " + py_str(constant_value);
  return "Unmapped";
}

}  // namespace vx::projects
