/*
 * Turns JSON objects into adaptors and connections by looking up a factory under the object's tag.
 * Each union has one fixed table of tags whose factories start out empty and are filled by the
 * register functions. The read functions find the factory through `factory_for`, build an empty
 * object and let it read the whole JSON value. Registration has to come before reading, or a valid
 * tag is reported as not available.
 */
#include "backend/adaptors/union.hpp"

#include <array>
#include <mutex>
#include <string>

#include "backend/core/model_schema.hpp"

namespace vx::adaptors {

namespace {

// A fixed set of tags, each with a replaceable factory. The tags never change after construction;
// the mutex guards the factories.
template <class Factory, std::size_t N>
struct KindRegistry {
  std::mutex mutex;
  std::array<std::pair<std::string_view, Factory>, N> kinds;

  Factory swap(std::string_view tag, Factory factory, std::string_view what) {
    std::lock_guard lock(mutex);
    for (auto& [t, f] : kinds) {
      if (t == tag) {
        // After the swap `factory` holds the previous entry, which is what the caller gets back.
        // Passing that value in again restores the earlier state.
        std::swap(f, factory);
        return factory;
      }
    }
    throw ValueError("Unknown " + std::string(what) + " kind '" + std::string(tag) + "'.");
  }
  // Returns a copy, so the factory runs outside the lock. An unknown tag and a tag without a
  // factory both give an empty one; `factory_for` tells them apart.
  Factory find(std::string_view tag) {
    std::lock_guard lock(mutex);
    for (auto& [t, f] : kinds) {
      if (t == tag) return f;
    }
    return nullptr;
  }
};

// Built on first use, so a kind may register from a static initializer in another source file
// whatever the initialization order.
KindRegistry<AdaptorFactory, 3>& adaptor_kinds() {
  static KindRegistry<AdaptorFactory, 3> r{{}, {{{ADAPTOR_TAGS[0], nullptr}, {ADAPTOR_TAGS[1], nullptr}, {ADAPTOR_TAGS[2], nullptr}}}};
  return r;
}

KindRegistry<ConnectionFactory, 3>& connection_kinds() {
  static KindRegistry<ConnectionFactory, 3> r{
      {}, {{{CONNECTION_TAGS[0], nullptr}, {CONNECTION_TAGS[1], nullptr}, {CONNECTION_TAGS[2], nullptr}}}};
  return r;
}

// The factory the tag of `v` names; issues go to `ctx`.
template <class Registry, std::size_t N>
auto factory_for(Registry& registry, const Value& v, const std::string& union_name, const std::string& tag_key,
                 const std::string_view (&tags)[N], model::ReadContext& ctx) -> decltype(registry.find("")) {
  const Value* tag = model::detail::find_tag(v, union_name, tag_key, ctx);
  if (!tag) return nullptr;
  auto factory = tag->is_string() ? registry.find(tag->as_string()) : nullptr;
  if (factory) return factory;
  // No factory was found, so decide which error fits: "CSV Adaptor" without a factory is not
  // available, while "csv adaptor" matches no tag and is reported along with the full list of
  // allowed ones.
  bool known = false;
  for (auto t : tags) known = known || (tag->is_string() && tag->as_string() == t);
  if (known) {
    model::ReadContext::Scope at(ctx, tag_key);
    ctx.error("Value error, the kind '" + tag->as_string() + "' is not available", "value_error");
    return nullptr;
  }
  std::vector<Value> all;
  for (auto t : tags) all.emplace_back(std::string(t));
  model::detail::report_unknown_tag(*tag, tag_key, all, ctx);
  return nullptr;
}

}  // namespace

AdaptorFactory register_adaptor_kind(std::string_view type_name, AdaptorFactory factory) {
  return adaptor_kinds().swap(type_name, std::move(factory), "adaptor");
}

ConnectionFactory register_connection_kind(std::string_view type, ConnectionFactory factory) {
  return connection_kinds().swap(type, std::move(factory), "connection");
}

std::shared_ptr<Adaptor> read_adaptor_annotated(const Value& v) {
  model::ReadContext ctx;
  auto factory = factory_for(adaptor_kinds(), v, "AdaptorUnion", "type_name", ADAPTOR_TAGS, ctx);
  // An empty factory means the lookup failed, and the issues collected in `ctx` become the error.
  if (!factory) throw model::ModelValidationError("AdaptorUnion", ctx.issues());
  auto adaptor = factory();
  adaptor->read_json(v);
  return adaptor;
}

std::shared_ptr<Connection> read_connection_annotated(const Value& v) {
  model::ReadContext ctx;
  auto factory = factory_for(connection_kinds(), v, "ConnectionUnion", "type", CONNECTION_TAGS, ctx);
  if (!factory) throw model::ModelValidationError("ConnectionUnion", ctx.issues());
  auto connection = factory();
  // Unlike an adaptor, a connection is filled through `init`, which takes the object's map.
  connection->init(v.as_map());
  return connection;
}

}  // namespace vx::adaptors
