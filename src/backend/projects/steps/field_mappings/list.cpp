/*
 * Reads, writes and describes the five kinds of field mapping as one union told apart by
 * "type_name". The table of kinds drives reading, the JSON schema and the list of names, while
 * writing goes by the object's dynamic type, so a new kind has to be added in both places. A value
 * that is read passes from the tag to the kind's schema, then has its variable names made unique,
 * and is finished by model_post_init.
 */
#include "backend/projects/steps/field_mappings/list.hpp"

#include <algorithm>

#include "backend/core/model_schema.hpp"
#include "backend/projects/steps/field_mappings/formula.hpp"
#include "backend/projects/steps/field_mappings/id.hpp"
#include "backend/projects/steps/field_mappings/lookup.hpp"
#include "backend/projects/steps/field_mappings/match.hpp"
#include "backend/projects/steps/field_mappings/simple.hpp"

namespace vx::projects {

namespace {

// If the schema cannot read the value, the partly filled object is dropped and null goes back to
// the caller.
template <class Kind>
FieldMappingPtr read_kind(std::string_view, const Value& v, model::ReadContext& ctx) {
  auto mapping = std::make_shared<Kind>();
  if (!Kind::model_schema().read_into(mapping.get(), v, ctx)) return nullptr;
  return mapping;
}

using MappingReader = FieldMappingPtr (*)(std::string_view type_name, const Value& v, model::ReadContext& ctx);

using MappingDescriber = Value (*)(model::JsonSchemaBuilder& b);

template <class Kind>
Value describe_kind(model::JsonSchemaBuilder& b) {
  return b.ref(Kind::model_schema());
}

struct KindEntry {
  std::string_view type_name;
  MappingReader read;
  MappingDescriber describe;
};

// The order here is also the order of the names in field_mapping_type_names, in the report of an
// unknown tag and in the schema.
constexpr KindEntry kKinds[] = {
    {FormulaMapping::kTypeName, read_kind<FormulaMapping>, describe_kind<FormulaMapping>},
    {IDMapping::kTypeName, read_kind<IDMapping>, describe_kind<IDMapping>},
    {LookupMapping::kTypeName, read_kind<LookupMapping>, describe_kind<LookupMapping>},
    {MatchMapping::kTypeName, read_kind<MatchMapping>, describe_kind<MatchMapping>},
    {SimpleMapping::kTypeName, read_kind<SimpleMapping>, describe_kind<SimpleMapping>},
};

// `variables_used` is a set: a name read twice counts once, where first met.
void dedupe_variables_used(FieldMapping& mapping) {
  std::vector<std::string> unique;
  for (auto& n : mapping.variables_used)
    if (std::find(unique.begin(), unique.end(), n) == unique.end()) unique.push_back(std::move(n));
  mapping.variables_used = std::move(unique);
}

class FieldMappingUnion final : public model::UnionBase<FieldMapping> {
 public:
  [[nodiscard]] const std::string& name() const noexcept override { return name_; }

  [[nodiscard]] FieldMappingPtr read(const Value& v, model::ReadContext& ctx) const override {
    const Value* tag = model::detail::find_tag(v, name_, "type_name", ctx);
    if (tag == nullptr) return nullptr;
    // This stays null for an unknown name and for a tag that is not text, so both are reported in
    // the same way.
    const KindEntry* entry = nullptr;
    if (tag->is_string()) {
      for (const auto& k : kKinds)
        if (k.type_name == tag->as_string()) entry = &k;
    }
    if (entry == nullptr) {
      std::vector<Value> tags;
      for (const auto& k : kKinds) tags.emplace_back(std::string(k.type_name));
      model::detail::report_unknown_tag(*tag, "type_name", tags, ctx);
      return nullptr;
    }
    // The scope lasts until the function returns, so errors from reading and from model_post_init
    // both fall under the kind's name.
    model::ReadContext::Scope at(ctx, std::string(entry->type_name));
    FieldMappingPtr mapping = entry->read(entry->type_name, v, ctx);
    if (!mapping) return nullptr;
    // This comes before model_post_init, so that step already sees the unique names.
    dedupe_variables_used(*mapping);
    try {
      mapping->model_post_init();
    } catch (const Error& e) {
      // An Error thrown while the mapping is finished becomes a validation error of the value.
      // Exceptions of other types pass through.
      ctx.error(std::string("Value error, ") + e.what(), "value_error");
      return nullptr;
    }
    return mapping;
  }

  [[nodiscard]] Value json_schema(model::JsonSchemaBuilder& b) const override {
    std::vector<std::pair<Value, Value>> tag_refs;
    for (const auto& k : kKinds) tag_refs.emplace_back(Value(std::string(k.type_name)), k.describe(b));
    return model::detail::tagged_union_schema(b, "type_name", tag_refs);
  }

  [[nodiscard]] Value write(const FieldMapping& mapping) const override {
    // to_value needs the concrete type, hence the casts. An object of a kind not listed here ends
    // in the TypeError.
    if (const auto* m = dynamic_cast<const FormulaMapping*>(&mapping)) return model::to_value(*m);
    if (const auto* m = dynamic_cast<const MatchMapping*>(&mapping)) return model::to_value(*m);
    if (const auto* m = dynamic_cast<const SimpleMapping*>(&mapping)) return model::to_value(*m);
    if (const auto* m = dynamic_cast<const IDMapping*>(&mapping)) return model::to_value(*m);
    if (const auto* m = dynamic_cast<const LookupMapping*>(&mapping)) return model::to_value(*m);
    throw TypeError("not a registered kind of field mapping: " + std::string(mapping.type_name()));
  }

 private:
  std::string name_ = "FieldMapping";
};

}  // namespace

// Built on first use, and the same object is returned each time.
const model::UnionBase<FieldMapping>& FieldMapping::model_union() {
  static const FieldMappingUnion u;
  return u;
}

const std::vector<std::string_view>& field_mapping_type_names() {
  // The views point to the kinds' constant names, so they stay valid for the whole run.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& k : kKinds) out.push_back(k.type_name);
    return out;
  }();
  return names;
}

FieldMappingPtr read_field_mapping(const Value& v) { return model::from_value_union<FieldMapping>(v); }

Value write_field_mapping(const FieldMapping& mapping) { return model::union_to_value(mapping); }

}  // namespace vx::projects
