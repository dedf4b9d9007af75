/*
 * Gives adaptors their status text, their creation defaults and their JSON form, which is written
 * and read through the schema the concrete kind returns.
 */
#include "backend/adaptors/adaptor.hpp"

#include "backend/util/utils.hpp"

namespace vx::adaptors {

std::string_view to_string(AdaptorStatus status) noexcept {
  switch (status) {
    case AdaptorStatus::in_progress: return "in_progress";
    case AdaptorStatus::published: return "published";
    case AdaptorStatus::on_hold: return "on_hold";
  }
  return "in_progress";
}

// Each time default is taken on its own, as the record is built.
Adaptor::Adaptor() : id(id_generator()), created_at(model::utc_now()), updated_at(model::utc_now()) {}

// The cast to void gives the address of the whole object, not of its base part, which the schema
// of the concrete kind works on.
Value Adaptor::to_json() const { return kind_schema().write(dynamic_cast<const void*>(this)); }

void Adaptor::read_json(const Value& v) {
  model::ReadContext ctx;
  kind_schema().read_into(dynamic_cast<void*>(this), v, ctx);
  if (ctx.issue_count() > 0) throw model::ModelValidationError(kind_schema().name(), ctx.issues());
}

}  // namespace vx::adaptors
