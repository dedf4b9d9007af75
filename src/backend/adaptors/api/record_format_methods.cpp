#include "backend/adaptors/api/record_format_methods.hpp"

#include "backend/adaptors/api/kept_json.hpp"
#include "backend/core/model.hpp"

namespace vx::adaptors::api {

bool RecordFormatMethod::read_json(const Value& v, model::ReadContext& ctx) {
  const std::size_t before = ctx.issue_count();
  const ValueMap* obj = kept_object(v, "RecordFormatMethod", ctx);
  if (obj == nullptr) return false;
  kept_ = v.deep_copy();
  type = kept_required_text(*obj, "type", ctx);
  return ctx.issue_count() == before;
}

}  // namespace vx::adaptors::api
