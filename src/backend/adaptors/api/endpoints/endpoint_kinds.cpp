/*
 * Answers kind tests from the ENDPOINT_KINDS table and builds the registry that makes endpoints by
 * stored name. A test turns the name into its class, then climbs from base to base until it meets
 * the class asked for or runs out.
 */
#include "backend/adaptors/api/endpoints/endpoint_kinds.hpp"

#include <string>
#include <vector>

#include "backend/adaptors/api/endpoints/adaptor_endpoint.hpp"
#include "backend/adaptors/api/endpoints/registry.hpp"

namespace vx::adaptors::api {

namespace {

std::string_view class_of(std::string_view kind_name) noexcept {
  for (const auto& k : ENDPOINT_KINDS) {
    if (k.name == kind_name) return k.class_name;
  }
  return {};
}

std::string_view base_of(std::string_view class_name) noexcept {
  // This class has no row in the table; without this line the climb from "Insert" would end before
  // "Endpoint".
  if (class_name == "AbstractInsertEndpoint") return "Endpoint";
  for (const auto& k : ENDPOINT_KINDS) {
    if (k.class_name == class_name) return k.base;
  }
  return {};
}

}  // namespace

bool endpoint_kind_is_a(std::string_view kind_name, std::string_view class_name) noexcept {
  // "Update" climbs UpdateEndpoint, InsertEndpoint, AbstractInsertEndpoint, Endpoint, then the
  // empty base ends the loop. An unknown name starts empty and matches nothing.
  for (std::string_view c = class_of(kind_name); !c.empty(); c = base_of(c)) {
    if (c == class_name) return true;
  }
  return false;
}

KindRegistry<AdaptorEndpoint>& endpoint_kinds() {
  // Built once, on the first call, and never deleted, so references to it stay valid until the
  // process ends.
  static auto* registry = [] {
    std::vector<std::string> names;
    for (const auto& k : endpoint_types()) names.emplace_back(k.name);
    // Every kind reads itself; a reader taken away reads as the base kind
    // with the stored name refused.
    auto* r = new KindRegistry<AdaptorEndpoint>("EndpointUnion", "name", std::move(names),
                                                [](const std::string&) { return std::make_shared<Endpoint>(); });
    for (const auto& k : endpoint_types()) (void)r->register_kind(k.name, k.make);
    return r;
  }();
  return *registry;
}

bool Endpoint::is_a(std::string_view class_name) const noexcept { return endpoint_kind_is_a(name(), class_name); }

const model::UnionBase<Endpoint>& Endpoint::model_union() { return endpoint_kinds(); }

}  // namespace vx::adaptors::api
