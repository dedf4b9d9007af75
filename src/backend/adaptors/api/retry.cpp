#include "backend/adaptors/api/retry.hpp"

#include "backend/adaptors/api/kept_json.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/util/utils.hpp"

namespace vx::adaptors::api {

std::shared_ptr<RetryStrategy> RetryStrategy::make(std::string id, std::string name, std::int64_t timeout) {
  auto s = std::make_shared<RetryStrategy>();
  s->id = std::move(id);
  s->name = std::move(name);
  s->timeout = timeout;
  s->kept_ = Value::map();
  set_kept_member(s->kept_, "id", Value(s->id));
  set_kept_member(s->kept_, "name", Value(s->name));
  set_kept_member(s->kept_, "timeout", Value(timeout));
  return s;
}

bool RetryStrategy::read_json(const Value& v, model::ReadContext& ctx) {
  const std::size_t before = ctx.issue_count();
  const ValueMap* obj = kept_object(v, "RetryStrategy", ctx);
  if (obj == nullptr) return false;
  kept_ = v.deep_copy();
  if (auto given = kept_text(*obj, "id", ctx)) {
    id = *given;
  } else {
    id = id_generator();
    set_kept_member(kept_, "id", Value(id));
  }
  name = kept_text(*obj, "name", ctx).value_or("");
  if (const Value* t = obj->find("timeout"); t && !t->is_none()) {
    model::ReadContext::Scope at(ctx, std::string("timeout"));
    (void)model::Codec<std::int64_t>::read(*t, timeout, ctx);
  }
  return ctx.issue_count() == before;
}

Value RetryStrategy::to_json() const { return kept_.deep_copy(); }

KindRegistry<RetryStrategy>& retry_strategy_kinds() {
  static auto* registry = new KindRegistry<RetryStrategy>(
      "RetryStrategy", "", {"RetryStrategy"}, [](const std::string&) { return std::make_shared<RetryStrategy>(); });
  return *registry;
}

const model::UnionBase<RetryStrategy>& RetryStrategy::model_union() { return retry_strategy_kinds(); }

}  // namespace vx::adaptors::api
