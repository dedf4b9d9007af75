#include "backend/adaptors/api/field_format_scheme.hpp"

#include "backend/adaptors/api/kept_json.hpp"
#include "backend/core/model.hpp"
#include "backend/util/utils.hpp"

namespace vx::adaptors::api {

bool FieldFormatScheme::read_json(const Value& v, model::ReadContext& ctx) {
  const std::size_t before = ctx.issue_count();
  const ValueMap* obj = kept_object(v, "FieldFormatScheme", ctx);
  if (obj == nullptr) return false;
  kept_ = v.deep_copy();
  if (auto given = kept_text(*obj, "id", ctx)) {
    id = *given;
  } else {
    id = id_generator();
    set_kept_member(kept_, "id", Value(id));
  }
  name = kept_required_text(*obj, "name", ctx);
  return ctx.issue_count() == before;
}

Value FieldFormatScheme::to_json() const { return kept_.deep_copy(); }

}  // namespace vx::adaptors::api
