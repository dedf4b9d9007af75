/*
 * Turns the rows of a field-listing reply into a sorted list of fields. The base constructor reads
 * the reply first; on success get_fields() settles the primary key name once and passes it to
 * build_field() for each entry. build_field() looks up each configured setting against that entry,
 * loads a field from the collected data, then refines it with length, choices and reference table.
 * Some settings fall back to a default when their lookup fails; a failure in the others reaches
 * the constructor, which drops the whole list and marks the page unsuccessful. Cancellation passes
 * through the handlers that catch std::exception.
 */
#include "backend/adaptors/api/endpoint_response/field_metadata_response.hpp"

#include <utility>

#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/model.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"
#include "backend/projects/variables.hpp"
#include "backend/util/json_path_lookup.hpp"

namespace vx::adaptors::api {
namespace {

using projects::ValueOrFormula;

bool configured(const std::optional<std::string>& path) { return path && !path->empty(); }

// Set: a constant that is not falsy, or a formula with text.
bool is_set(const ValueOrFormula& v) {
  // A formula decides alone: an empty one counts as unset even if a constant is also present.
  if (v.assignment) return !v.assignment->empty();
  return !v.value.is_none() && v.value.truthy();
}

// A flag as the field record reads one: a truth value or its usual text
// and number forms; anything else (none included) is refused.
bool flag(const Value& v, const char* name) {
  bool out = false;
  model::ReadContext ctx;
  {
    // The scope puts the flag's name on issues raised while reading and must close before they are
    // collected below.
    model::ReadContext::Scope at(ctx, std::string(name));
    model::Codec<bool>::read(v, out, ctx);
  }
  if (ctx.issue_count() > 0) throw model::ModelValidationError("Field", ctx.issues());
  return out;
}

// Reads a number leniently, giving none instead of raising: true gives 1, 80.9 is cut to 80, and
// text is trimmed before parsing.
std::optional<std::int64_t> whole_number(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_int()) return v.as_int();
  if (v.is_float()) {
    const double d = v.as_float();
    // NaN is the one value that differs from itself. The limits sit just inside the 64-bit range
    // (about 9.223e18), because casting a double outside it is undefined; infinities fail the same
    // comparisons.
    if (d != d || d > 9.2e18 || d < -9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) return model::detail::parse_int_text(trim(v.as_string()));
  return std::nullopt;
}

}  // namespace

std::string metadata_text(const Value& v) { return v.is_string() ? v.as_string() : py_str(v); }

FieldMetadataEndpointResponse::FieldMetadataEndpointResponse(
    const FieldsEndpoint& endpoint_in, Connection* connection_in, std::shared_ptr<const HTTPResponse> http_response_in,
    std::optional<std::int64_t> pagination_offset_value_in, std::optional<CustomFieldTypes> custom_field_types_in,
    const std::vector<std::shared_ptr<projects::Variable>>* variables)
    : ExtractEndpointResponse(endpoint_in, connection_in, std::move(http_response_in), pagination_offset_value_in,
                              variables),
      fields_endpoint(&endpoint_in),
      custom_field_types(std::move(custom_field_types_in)) {
  // The base class has already judged the reply and read its rows; an unsuccessful page gets no
  // fields.
  if (!is_success) return;
  try {
    field_list = get_fields();
  } catch (const ExecutionCancelled&) {
    // Must come before the general handler, or a cancelled run would be recorded as a failed page.
    throw;
  } catch (const std::exception& e) {
    field_list.clear();
    fail_with(e);
  }
}

// The setting may be a path into the reply or the key's name itself. A lookup that finds a value
// wins; one that finds none falls back to the constant, so a constant "id" that matches nothing in
// the reply names the field "id". A lookup that raises gives no key at all, without trying the
// constant.
std::optional<std::string> FieldMetadataEndpointResponse::primary_key_name() const {
  const ValueOrFormula& setting = fields_endpoint->primary_key;
  try {
    const Value found = get_value_by_path(setting);
    if (!found.is_none()) return metadata_text(found);
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;  // no field of the page is the key
  }
  if (!setting.value.is_none() && setting.value.truthy()) return metadata_text(setting.value);
  return std::nullopt;
}

// Accepts a list of metadata objects, whose names come from the name path, or a map from field
// name to metadata, whose keys are the names. No rows, or an empty list, map or text, give no
// fields; any other shape raises.
std::vector<std::shared_ptr<Field>> FieldMetadataEndpointResponse::get_fields() const {
  std::vector<std::shared_ptr<Field>> fields;
  const Value& data_list = this->data_list.value();
  if (data_list.is_none()) return fields;
  if ((data_list.is_list() && data_list.as_list().items.empty()) || (data_list.is_map() && data_list.as_map().empty()) ||
      (data_list.is_string() && data_list.as_string().empty())) {
    return fields;
  }
  const auto primary_key = primary_key_name();
  if (data_list.is_list()) {
    const auto& items = data_list.as_list().items;
    // The emptiness check above makes front() valid. Just the first item is tested here; later
    // ones go to build_field() as they are.
    if (!items.front().is_map()) throw ValueError("Expected to find a field metadata dictionary");
    for (const Value& item : items) fields.push_back(build_field(item, std::nullopt, primary_key));
  } else if (data_list.is_map()) {
    for (const auto& [key, value] : data_list.as_map()) fields.push_back(build_field(value, metadata_text(key), primary_key));
  } else {
    throw ValueError("Expected to find a dictionary of fields.");
  }
  metadata::sort_by_lower_name(fields, [](const std::shared_ptr<Field>& f) -> const std::string& { return f->name; });
  return fields;
}

// `name` is the map key when the fields came as a map, and none when the name has to be looked up
// in `obj`.
std::shared_ptr<Field> FieldMetadataEndpointResponse::build_field(const Value& obj, const std::optional<std::string>& name,
                                                                  const std::optional<std::string>& primary_key) const {
  const FieldsEndpoint& e = *fields_endpoint;
  // Lookups are rooted at the value passed in, not the whole reply, so the same helper serves the
  // field's metadata and its single choices.
  auto eval = [&](const ValueOrFormula& setting, const Value& root) { return get_value_by_path(setting, false, root); };

  FieldData data;
  if (configured(e.field_type_path)) {
    try {
      data.field_type_name = metadata_text(find_by_json_path(obj, *e.field_type_path));
    } catch (const Error&) {
      // No type name: the kind falls back.
    }
  }
  // Not guarded, unlike the type and the label: an entry whose name lookup raises fails the page.
  data.name = name ? *name : metadata_text(find_by_json_path(obj, e.field_name_path));
  if (configured(e.field_label_path)) {
    Value label(data.name);  // a label that cannot be found: the name serves
    try {
      label = find_by_json_path(obj, *e.field_label_path);
    } catch (const Error&) {
    }
    data.label = metadata::optional_text(label, "label");
  }
  bool display = false;
  if (is_set(e.display_field)) {
    try {
      display = eval(e.display_field, obj).truthy();
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception&) {
      display = false;
    }
  }
  bool conversion = true;
  const ValueOrFormula& allow = e.allow_conversion_to_choice_field;
  // is_set() would not do here: it treats a constant false as unset, which would leave conversion
  // at its default of true.
  if (allow.assignment ? !allow.assignment->empty() : !allow.value.is_none()) {
    try {
      const Value found = eval(allow, obj);
      if (!found.is_none()) conversion = found.truthy();
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception&) {
      conversion = true;
    }
  }
  if (configured(e.field_description_path)) {
    data.description = metadata::optional_text(find_by_json_path(obj, *e.field_description_path), "description");
  }
  // These flags have no fallback: a value that flag() refuses, none included, raises out of this
  // method.
  data.required_on_create = flag(eval(e.required_on_create, obj), "required_on_create");
  data.required_on_update = flag(eval(e.required_on_update, obj), "required_on_update");
  data.readable = flag(eval(e.readable, obj), "readable");
  data.creatable = flag(eval(e.creatable, obj), "creatable");
  data.updatable = flag(eval(e.updatable, obj), "updatable");
  data.queryable = flag(eval(e.queryable, obj), "queryable");
  // The comparison is exact and case-sensitive, though the list is sorted by lower-cased name.
  // Without a key name no field is marked.
  data.is_primary_key = primary_key && data.name == *primary_key;
  data.is_display_field = display;
  data.custom_types = custom_field_types;
  data.allow_conversion_to_choice_field = conversion;
  ValueMap context;
  context.set(Value("api_object"), obj);
  data.context = std::move(context);
  std::shared_ptr<Field> field = load_field_from_data(data);

  if (auto* text = dynamic_cast<StringField*>(field.get()); text && is_set(e.max_length_path)) {
    const Value found = eval(e.max_length_path, obj);
    if (!found.is_none()) {
      // A length that is not a whole number in any accepted form leaves the field's own limit as
      // it was.
      if (auto n = whole_number(found)) text->set_max_length(*n);
    }
  }

  // List fields keep their type, and the loaded field's own conversion flag can veto the change.
  if (is_set(e.choice_path) && !dynamic_cast<ListField*>(field.get()) && field->allow_conversion_to_choice_field) {
    Value choices = get_value_by_path(e.choice_path, true, obj);
    // A path can yield its match wrapped in a list, so [[a, b]] becomes [a, b]. One level is
    // removed, and a single choice that is not a list stays wrapped. The inner list is copied into
    // a temporary first because it lives inside the value being overwritten.
    if (choices.is_list() && choices.as_list().items.size() == 1 && choices.as_list().items.front().is_list()) {
      choices = Value(choices.as_list().items.front());
    }
    const bool none_or_empty = choices.is_none() || !choices.truthy();
    if (!none_or_empty) {
      std::vector<Value> items;
      if (choices.is_list()) items = choices.as_list().items;
      else items.push_back(choices);
      std::vector<std::string> values;
      std::vector<std::string> labels;
      for (const Value& choice : items) values.push_back(metadata_text(eval(e.choice_value_path, choice)));
      for (std::size_t i = 0; i < items.size(); ++i) {
        const Value label = eval(e.choice_label_path, items[i]);
        const std::string text = label.is_none() ? std::string() : metadata_text(label);
        // Labels stay parallel to values: a none or empty label takes the value at its index, so
        // values "1", "2" with labels "Open", "" give "Open", "2". That is why all values are
        // gathered first.
        labels.push_back(text.empty() ? values[i] : text);
      }
      auto* choice_field = dynamic_cast<ChoiceField*>(field.get());
      // A field loaded as another type is rebuilt as a choice field, carrying over the members
      // listed here; a member added to the common field type needs a line here too, or it is lost
      // in the conversion.
      if (!choice_field) {
        auto replacement = std::make_shared<ChoiceField>();
        // This refers to the object `field` owns, so every copy must be finished before `field` is
        // reassigned below.
        const Field& old = *field;
        replacement->name = old.name;
        replacement->label = old.label;
        replacement->description = old.description;
        replacement->default_value = old.default_value;
        replacement->required_on_create = old.required_on_create;
        replacement->required_on_update = old.required_on_update;
        replacement->readable = old.readable;
        replacement->creatable = old.creatable;
        replacement->updatable = old.updatable;
        replacement->queryable = old.queryable;
        replacement->calculated = old.calculated;
        replacement->is_primary_key = old.is_primary_key;
        replacement->is_display_field = old.is_display_field;
        replacement->allow_conversion_to_choice_field = old.allow_conversion_to_choice_field;
        replacement->context = old.context;
        if (const auto* text = dynamic_cast<const StringField*>(&old)) replacement->max_length = text->max_length;
        // Runs after the copies so that it sees the settled members; values and labels are filled
        // in afterwards.
        replacement->post_init();
        field = replacement;
        choice_field = replacement.get();
      }
      choice_field->values = std::move(values);
      choice_field->labels = std::move(labels);
      choice_field->suggested_choices = eval(e.suggested_choices, obj).truthy();
    }
  }

  if (is_set(e.reference_table_name_path)) {
    // Points into the field when it is a reference or a list; for other types it stays null and
    // the setting is ignored. Looking after the choice step means the final object is the one
    // updated.
    std::optional<std::string>* reference_to = nullptr;
    if (auto* r = dynamic_cast<ReferenceField*>(field.get())) reference_to = &r->reference_to;
    if (auto* l = dynamic_cast<ListField*>(field.get())) reference_to = &l->reference_to;
    if (reference_to) {
      const Value found = eval(e.reference_table_name_path, obj);
      // An empty result keeps whatever reference the loaded field already had.
      if (!found.is_none() && found.truthy()) *reference_to = metadata_text(found);
    }
  }
  return field;
}

}  // namespace vx::adaptors::api
