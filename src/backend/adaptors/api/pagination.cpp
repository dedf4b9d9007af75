#include "backend/adaptors/api/pagination.hpp"

#include "backend/adaptors/api/kept_json.hpp"
#include "backend/core/model.hpp"
#include "backend/util/utils.hpp"

namespace vx::adaptors::api {

bool Pagination::read_json(const Value& v, model::ReadContext& ctx) {
  const std::size_t before = ctx.issue_count();
  const ValueMap* obj = kept_object(v, "Pagination", ctx);
  if (obj == nullptr) return false;
  kept = v.deep_copy();
  if (auto given = kept_text(*obj, "id", ctx)) {
    id = *given;
  } else {
    id = id_generator();
    set_kept_member(kept, "id", Value(id));
  }
  name = kept_required_text(*obj, "name", ctx);
  total_entries_path = kept_text(*obj, "total_entries_path", ctx);
  total_entries_header = kept_text(*obj, "total_entries_header", ctx);
  return ctx.issue_count() == before;
}

Value Pagination::to_json() const { return kept.deep_copy(); }

}  // namespace vx::adaptors::api
