/*
 * Resolves type words to shared field kinds and builds fields from stored field data. A kind is
 * found either by its own type name or by a native type word, which is reduced to a normal form
 * and offered to the kinds in a fixed order. The field loader consults the caller's custom types
 * first, then the native words, and settles on String when neither gives a kind.
 */
#include "backend/data_model/field_types.hpp"

#include <array>

#include "backend/core/errors.hpp"
#include "backend/data_model/unicode_text.hpp"

namespace vx {

namespace {

// Native type words are tried with the date-time and duration kinds before
// the integer kind: "timestamp" and "interval" would otherwise fall to
// Time and Integer through their "time" and "int" substrings.
constexpr std::array<FieldKindId, 13> kMatchOrder{
    FieldKindId::String,  FieldKindId::Boolean, FieldKindId::DateTime,  FieldKindId::Duration, FieldKindId::Integer,
    FieldKindId::Numeric, FieldKindId::Date,    FieldKindId::Time,      FieldKindId::Reference, FieldKindId::List,
    FieldKindId::Choice,  FieldKindId::Currency, FieldKindId::Other,
};

}  // namespace

// The loop relies on FieldKindId running without gaps from 0 to Other; a kind added after Other
// would be left out of name lookups and lists. The vector is built once, on the first call.
const std::vector<const FieldKind*>& FieldTypes::literal_values() {
  static const std::vector<const FieldKind*> kinds = [] {
    std::vector<const FieldKind*> out;
    for (int i = 0; i <= static_cast<int>(FieldKindId::Other); ++i) out.push_back(&field_kind(static_cast<FieldKindId>(i)));
    return out;
  }();
  return kinds;
}

const FieldKind& FieldTypes::kind(FieldKindId id) { return field_kind(id); }

const FieldKind& FieldTypes::fetch_by_name(std::string_view name) {
  const std::string wanted = unicode::lower(name);
  for (const FieldKind* k : literal_values()) {
    if (unicode::lower(k->type_name) == wanted) return *k;
  }
  throw ValueError("Invalid field type name '" + std::string(name) + "'.");
}

std::string FieldTypes::normalise_type_name(std::string_view field_type) { return unicode::alnum_lower(field_type); }

// The first kind to claim the word wins, so moving an entry in kMatchOrder can change the kind of
// existing columns.
const FieldKind& FieldTypes::fetch_by_type(std::string_view field_type) {
  const std::string word = normalise_type_name(field_type);
  for (FieldKindId id : kMatchOrder) {
    const FieldKind& k = field_kind(id);
    if (k.matches_type_name(word)) return k;
  }
  throw ValueError("Invalid field type '" + word + "'.");
}

std::vector<std::string> FieldTypes::names() {
  std::vector<std::string> out;
  for (const FieldKind* k : literal_values()) out.emplace_back(k->type_name);
  return out;
}

// Case matters here: a spelling that differs only in case passes fetch_by_name but gives false.
bool FieldTypes::is_type_name(std::string_view name) {
  for (const FieldKind* k : literal_values()) {
    if (k->type_name == name) return true;
  }
  return false;
}

std::unique_ptr<Field> load_field_from_data(const FieldData& data) {
  const FieldKind* kind = &field_kind(FieldKindId::String);
  // Non-null only when a type name is present too, which lets the lookup below dereference the
  // name unchecked.
  const auto* custom = data.custom_types && !data.custom_types->empty() && data.field_type_name
                           ? &*data.custom_types
                           : nullptr;
  // Custom types are looked up by the name as given, not normalised, and win over native matching:
  // "interval" mapped to String gives a String field.
  if (custom && custom->count(*data.field_type_name)) {
    kind = &field_kind(custom->find(*data.field_type_name)->second);
  } else if (data.field_type_name && !data.field_type_name->empty()) {
    try {
      kind = &FieldTypes::fetch_by_type(*data.field_type_name);
    } catch (const ValueError&) {
      // A native type nobody claims is kept as text.
    }
  }
  auto f = kind->make();
  f->name = data.name;
  f->label = data.label;
  f->description = data.description;
  f->required_on_create = data.required_on_create;
  f->required_on_update = data.required_on_update;
  f->readable = data.readable;
  f->creatable = data.creatable;
  f->updatable = data.updatable;
  f->queryable = data.queryable;
  f->is_primary_key = data.is_primary_key;
  f->is_display_field = data.is_display_field;
  f->allow_conversion_to_choice_field = data.allow_conversion_to_choice_field;
  // An absent or empty context keeps the one the new field already has.
  if (data.context && !data.context->empty()) f->context = *data.context;
  // Runs last, so that it sees the copied attributes and context.
  f->post_init();
  return f;
}

}  // namespace vx
