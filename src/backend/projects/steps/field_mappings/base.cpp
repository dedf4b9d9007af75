#include "backend/projects/steps/field_mappings/base.hpp"

#include <cmath>
#include <functional>

#include "backend/core/bit_string.hpp"
#include "backend/core/free_date_parser.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/data_model/json_form.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table.hpp"
#include "backend/projects/steps/field_mappings/data_type_codec.hpp"

namespace vx::projects {

namespace {

// The class a value is exactly (no subclass matching: a Boolean is not an
// Integer here); none for kinds no data type claims.
std::optional<ValueClass> exact_class(const Value& v) {
  switch (v.kind()) {
    case ValueKind::None: return ValueClass::NoneType;
    case ValueKind::Bool: return ValueClass::Boolean;
    case ValueKind::Int:
    case ValueKind::BigInt: return ValueClass::Integer;
    case ValueKind::Float: return ValueClass::Float;
    case ValueKind::Decimal: return ValueClass::Decimal;
    case ValueKind::String: return ValueClass::String;
    case ValueKind::Bytes: return ValueClass::Bytes;
    case ValueKind::Date: return ValueClass::Date;
    case ValueKind::Time: return ValueClass::Time;
    case ValueKind::DateTime: return ValueClass::DateTime;
    case ValueKind::Duration: return ValueClass::Duration;
    case ValueKind::List:
      if (v.as_list().kind == SeqKind::List) return ValueClass::List;
      if (v.as_list().kind == SeqKind::Tuple) return ValueClass::Tuple;
      return std::nullopt;
    case ValueKind::Map: return ValueClass::Map;
    case ValueKind::Price: return ValueClass::Price;
    case ValueKind::Object:
      if (is_instance(v, ValueClass::Attachment)) return ValueClass::Attachment;
      return std::nullopt;
  }
  return std::nullopt;
}

// The data type that writes a value of this exact class as text; String
// when none claims it.
const DataType& encoder_for(const Value& v) {
  const auto cls = exact_class(v);
  if (!cls) return DataTypes::String();
  return *DataTypes::fetch_by_class(cls, &DataTypes::String());
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

std::string encode_by_value_class(const Value& value) {
  if (value.is_none()) return {};
  return encoder_for(value).str_encode(value).value_or("");
}

// ---- response ----------------------------------------------------------------

const model::SchemaBase& FieldMappingResponse::model_schema() {
  static const auto& schema = model::Schema<FieldMappingResponse>::define("FieldMappingResponse")
                                  .field("value", &FieldMappingResponse::value)
                                  .field("ignore", &FieldMappingResponse::ignore)
                                  .field("skip", &FieldMappingResponse::skip)
                                  .field("error", &FieldMappingResponse::error)
                                  .field("message", &FieldMappingResponse::message)
                                  .field("debug_details", &FieldMappingResponse::debug_details);
  return schema;
}

// ---- base ----------------------------------------------------------------------

const model::SchemaBase& FieldMapping::base_schema() {
  static const auto& schema =
      model::Schema<FieldMapping>::define("FieldMapping")
          .field("target_field", &FieldMapping::target_field).describe("The target table's field the mapping fills.")
          .required()
          .field("target_field_label", &FieldMapping::target_field_label).describe("The target field's display label.")
          .field("target_data_type", &FieldMapping::target_data_type).describe("The data type the target field takes; the default value is read and written as this type.")
          .field("on_error", &FieldMapping::on_error).describe("What is done when the mapping fails for a record: `Log the error for this record` (the record fails), `Set null value`, `Set default`, `Don't assign any value` or `Skip this record`.")
          .accessor<Value>(
              "default_value", [](const FieldMapping& m) { return json_ready(m.serialize_default_value(m.default_value)); },
              [](FieldMapping& m, Value v) { m.default_value = std::move(v); }).describe("The value the \"Set default\" actions give the field.")
          .field("variables_used", &FieldMapping::variables_used).describe("The names of the variables the mapping refers to, kept with it.")
          .field("error", &FieldMapping::error).describe("An error text kept with the mapping.")
          .field("warning", &FieldMapping::warning).describe("A warning text kept with the mapping.")
          .field("invalid_target", &FieldMapping::invalid_target).describe("A mark kept with the mapping.")
          .field("notes", &FieldMapping::notes).describe("The user's notes.")
          .field("validation_issues", &FieldMapping::validation_issues).describe("Findings about the mapping.")
          .field("exclude_from_sampling", &FieldMapping::exclude_from_sampling).describe("Whether the sampling check, which reads a sample of the written records back, leaves this field out.");
  return schema;
}

void FieldMapping::model_post_init() {
  if (target_data_type == nullptr || default_value.is_none()) return;
  default_value = target_data_type->str_decode(default_value);
}

Value FieldMapping::serialize_default_value(const Value& value) const {
  if (value.is_none() || target_data_type == nullptr) return value;
  return target_data_type->to_json(value);
}

Value FieldMapping::coerce_to_target(const Value& value) const {
  if (value.is_none() || target_data_type == nullptr) return value;
  const auto target_class = target_data_type->py_class();
  // The other type has no value class of its own: it keeps any value as it
  // is, so there is nothing to convert towards.
  if (!target_class) return value;
  if (exact_class(value) == target_class) return value;
  // A bit string is the number it is to every field kind, and its bits to
  // a column of bit strings, which only the target's writer knows: it goes
  // there as it is.
  if (bit_string_of(value) != nullptr) return value;
  // A date is made only of a text that names the whole date: the free-form
  // reading would take a missing year, month or day from the day of the
  // run ("January", "10:30", a time of day, the number 5). Such values are
  // kept as they are, as values no conversion takes are.
  const bool to_date = target_class == ValueClass::Date || target_class == ValueClass::DateTime;
  if (to_date && value.is_string() && borrows_date_parts(value.as_string(), free_date_options_today())) return value;
  // A number with a fraction is no integer: cut to one it would be written
  // changed, so it goes on as it is, for the target to refuse.
  if (target_class == ValueClass::Integer &&
      ((value.is_float() && std::trunc(value.as_float()) != value.as_float()) ||
       (value.is_decimal() && value.as_decimal().is_finite() && !value.as_decimal().is_integral()))) {
    return value;
  }
  // Conversion failures are the four kinds a data type raises for a value it
  // cannot take; anything else reaches the caller.
  try {
    Value direct = target_data_type->str_decode(value);
    if (direct.is_none() || exact_class(direct) == target_class) return direct;
  } catch (const ValueError&) {
  } catch (const TypeError&) {
  } catch (const AttributeError&) {
  } catch (const OverflowError&) {
  }
  try {
    std::string text = value.is_string() ? value.as_string() : encoder_for(value).str_encode(value).value_or("");
    if (to_date && borrows_date_parts(text, free_date_options_today())) return value;
    return target_data_type->str_decode(Value(std::move(text)));
  } catch (const ValueError&) {
  } catch (const TypeError&) {
  } catch (const AttributeError&) {
  } catch (const OverflowError&) {
  }
  return value;
}

FieldMappingResponsePtr FieldMapping::handle_error(Record& source_record, const std::string& error_message,
                                                   Logging* /*logger*/) const {
  auto response = std::make_shared<FieldMappingResponse>();
  response->message = error_message;
  switch (on_error) {
    case OnErrorAction::SET_NONE: break;
    case OnErrorAction::IGNORE: response->ignore = true; break;
    case OnErrorAction::SKIP:
      source_record.record_report().skipped(error_message);
      response->skip = true;
      break;
    case OnErrorAction::ERROR:
      source_record.record_report().error(error_message);
      response->error = true;
      break;
    case OnErrorAction::SET_DEFAULT: response->value = default_value; break;
  }
  return response;
}

// ---- formula analysis -------------------------------------------------------------

std::optional<std::string> field_reference_in(const std::string& expression_string, const std::string& raw_name,
                                              const std::string& safe_name) {
  std::string ref = "[" + raw_name + "]";
  if (contains(expression_string, ref)) return ref;
  ref = "[" + safe_name + "]";
  if (contains(expression_string, ref)) return ref;
  ref = "source[\"" + raw_name + "\"]";
  if (contains(expression_string, ref)) return ref;
  ref = "source['" + raw_name + "']";
  if (contains(expression_string, ref)) return ref;
  return std::nullopt;
}

namespace {

const std::string& safe_name_of(const std::string& raw, const SafeFieldNames* safe) {
  if (safe != nullptr) {
    for (const auto& [r, s] : safe->raw_to_safe)
      if (r == raw) return s;
  }
  return raw;
}

}  // namespace

SourceFieldSet expression_uses_source_fields(const std::string& expression_string, const MappingOwner& step) {
  SourceFieldSet used;
  const std::shared_ptr<Table> table = step.source_table();
  if (!table) return used;
  const auto safe = table->safe_field_names();
  for (const std::string& raw : table->field_names()) {
    if (field_reference_in(expression_string, raw, safe_name_of(raw, safe.get()))) used.insert(raw);
  }
  return used;
}

Value build_expression_debug(const std::string& expression_string, const Record& source_record,
                             const ValueMap& variable_dict) {
  ExpressionDebugBuilder builder(expression_string);
  return builder.build(source_record, variable_dict);
}

struct ExpressionDebugBuilder::LayoutRefs {
  std::shared_ptr<const FieldLayout> layout;
  std::shared_ptr<const SafeFieldNames> safe;
  std::vector<std::optional<std::string>> by_slot;
};

ExpressionDebugBuilder::ExpressionDebugBuilder(const std::string& expression_string) : text_(expression_string) {}
ExpressionDebugBuilder::~ExpressionDebugBuilder() = default;

std::optional<std::string> ExpressionDebugBuilder::reference_for(const std::string& raw,
                                                                 const SafeFieldNames* safe) const {
  return field_reference_in(text_, raw, safe_name_of(raw, safe));
}

const ExpressionDebugBuilder::LayoutRefs& ExpressionDebugBuilder::refs_for(
    const std::shared_ptr<const FieldLayout>& layout, const std::shared_ptr<const SafeFieldNames>& safe) {
  for (const auto& r : layouts_)
    if (r->layout == layout && r->safe == safe) return *r;
  auto refs = std::make_unique<LayoutRefs>();
  refs->layout = layout;
  refs->safe = safe;
  std::unordered_map<std::string_view, const std::string*> safe_by_raw;
  if (safe) {
    for (const auto& [r, s] : safe->raw_to_safe) safe_by_raw[r] = &s;
  }
  refs->by_slot.reserve(layout->size());
  for (const std::string& raw : layout->names()) {
    auto it = safe_by_raw.find(raw);
    refs->by_slot.push_back(field_reference_in(text_, raw, it == safe_by_raw.end() ? raw : *it->second));
  }
  layouts_.push_back(std::move(refs));
  return *layouts_.back();
}

bool ExpressionDebugBuilder::variable_occurs(const std::string& name) {
  auto it = variable_hits_.find(name);
  if (it != variable_hits_.end()) return it->second;
  const bool hit = contains(text_, name);
  variable_hits_.emplace(name, hit);
  return hit;
}

Value ExpressionDebugBuilder::build(const Record& source_record, const ValueMap& variable_dict) {
  Value out = Value::map();
  ValueMap& debug = out.as_map();
  debug.reserve(4);  // expression, source_fields, variables and one entry the kind adds
  debug.set(Value("expression"), Value(text_));

  const Table* table = source_record.table().get();
  if (table != last_table_ || (table != nullptr && !last_safe_)) {
    last_table_ = table;
    last_safe_ = table != nullptr ? table->safe_field_names() : nullptr;
  }
  const RecordData& data = source_record.data();
  const auto& layout = data.layout();
  const LayoutRefs* refs = layout ? &refs_for(layout, last_safe_) : nullptr;
  const std::string* first = layout && layout->size() > 0 ? layout->names().data() : nullptr;
  const std::string* last = first != nullptr ? first + layout->size() : nullptr;

  Value fields;
  data.for_each([&](const std::string& name, const Value& value) {
    // A name inside the layout is found by its slot; a key outside it (a
    // field added to this record alone) is looked at on its own.
    std::optional<std::string> own;
    const std::optional<std::string>* ref = nullptr;
    if (first != nullptr && std::less_equal<const std::string*>{}(first, &name) &&
        std::less<const std::string*>{}(&name, last)) {
      ref = &refs->by_slot[static_cast<std::size_t>(&name - first)];
    } else {
      own = reference_for(name, last_safe_.get());
      ref = &own;
    }
    if (!*ref) return;
    if (fields.is_none()) fields = Value::map();
    fields.as_map().set(Value(**ref), value);
  });
  if (!fields.is_none()) debug.set(Value("source_fields"), std::move(fields));

  Value variables;
  for (const auto& [name, value] : variable_dict) {
    if (!name.is_string() || !variable_occurs(name.as_string())) continue;
    if (variables.is_none()) variables = Value::map();
    variables.as_map().set(name, value);
  }
  if (!variables.is_none()) debug.set(Value("variables"), std::move(variables));
  return out;
}

}  // namespace vx::projects
