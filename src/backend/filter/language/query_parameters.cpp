// GCC 12 reports the list index of a read location (a std::variant of text
// and index) as maybe-uninitialized once the list reader is inlined here; it
// is always set. The report is tied to the standard headers, so it is
// silenced for this file before they are read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "backend/filter/language/query_parameters.hpp"

#include <algorithm>

#include "backend/core/model_schema.hpp"
#include "backend/core/value_map.hpp"
#include "backend/data_model/table.hpp"

namespace vx::filter {

namespace {

// The sort in generate reads "name" back as a string, so the entry must keep that key with a
// string value.
Value parameter_entry(std::string_view type, const std::string& name, bool required, std::string_view type_name) {
  Value entry = Value::map();
  ValueMap& m = entry.as_map();
  m.set(Value("type"), Value(type));
  m.set(Value("name"), Value(name));
  m.set(Value("required"), Value(required));
  m.set(Value("type_name"), Value(type_name));
  return entry;
}

// The reference points into the entry's own map, so it lasts only as long as the entry stays
// unchanged. The result of find is dereferenced unchecked, which relies on the entry coming from
// parameter_entry.
const std::string& entry_name(const Value& entry) {
  return entry.as_map().find(std::string_view("name"))->as_string();
}

}  // namespace

// With a custom parameter "b" and table fields "a" and "b", the entries are collected as custom b,
// field a, field b (taking the fields in that order) and returned as field a, custom b, field b.
// Both "b" entries stay, since duplicates are not merged.
std::vector<Value> QueryParameters::generate(const Table& table) const {
  std::vector<Value> out;
  // Reserves the exact final count, so the pushes below never reallocate.
  out.reserve(custom_parameters.size() + (include_table_fields ? table.fields.size() : 0));
  for (const auto& p : custom_parameters) out.push_back(parameter_entry("custom", p.name, p.required, p.data_type));
  if (include_table_fields) {
    // The key in the table's map serves as the name, and a table field is never reported as
    // required.
    for (const auto& [key, field] : table.fields) out.push_back(parameter_entry("field", key, false, field->type_name()));
  }
  // UTF-8 byte order is code point order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Value& a, const Value& b) { return entry_name(a) < entry_name(b); });
  return out;
}

// The static reference makes define run on the first call only; later calls return the same
// schema. The required() calls in the chain mark name, data_type and required itself, leaving
// schema_version unmarked.
const model::SchemaBase& CustomParameter::model_schema() {
  using P = CustomParameter;
  static const auto& schema = model::Schema<P>::define("CustomParameter")
                                  .field("name", &P::name).describe("The parameter's name as a filter names it.")
                                  .required()
                                  .field("data_type", &P::data_type).describe("The parameter's type.")
                                  .required()
                                  .field("required", &P::required).describe("Whether a filter must give this parameter.")
                                  .required()
                                  .field("schema_version", &P::schema_version).describe("The form the parameter is stored in.");
  return schema;
}

// Unlike CustomParameter, no field is marked required here: each has a usable default in the
// struct, so a default-constructed object offers the table's fields and no custom parameters.
const model::SchemaBase& QueryParameters::model_schema() {
  using P = QueryParameters;
  static const auto& schema = model::Schema<P>::define("QueryParameters")
                                  .field("include_table_fields", &P::include_table_fields).describe("Whether a filter may name the table's fields too.")
                                  .field("custom_parameters", &P::custom_parameters).describe("Names the service takes in a query that are not fields of the table, in the order given.")
                                  .field("send_in_request_params", &P::send_in_request_params).describe("Kept and written back as it is; nothing reads it.")
                                  .field("schema_version", &P::schema_version).describe("The form the parameters are stored in.");
  return schema;
}

}  // namespace vx::filter
