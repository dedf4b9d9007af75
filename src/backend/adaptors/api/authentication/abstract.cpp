#include "backend/adaptors/api/authentication/abstract.hpp"

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/endpoints.hpp"
#include "backend/core/model.hpp"
#include "backend/util/utils.hpp"

namespace vx::adaptors::api {

void EndpointLink::resolve(const APIAdaptor& adaptor, const std::optional<std::string>& id) const {
  std::lock_guard lock(mutex_);
  if (endpoint_ != nullptr || !id) return;
  endpoint_ = adaptor.find_endpoint(*id).get();
}

const Endpoint* EndpointLink::get() const {
  std::lock_guard lock(mutex_);
  return endpoint_;
}

AuthenticationScheme::AuthenticationScheme() : id(id_generator()) {}

AuthenticationScheme::~AuthenticationScheme() = default;

std::shared_ptr<AuthenticationApplier> AuthenticationScheme::apply_to_connection(APIConnection&, Logging*,
                                                                                 const ValueMap&) const {
  return nullptr;
}

void AuthenticationScheme::load_endpoint_references(const APIAdaptor&) const {}

bool AuthenticationScheme::read_stored(const model::SchemaBase& schema, void* self, const Value& stored,
                                       model::ReadContext& ctx) {
  if (!schema.read_into(self, stored, ctx)) return false;
  from_file_ = true;
  stored_keys_.clear();
  for (const auto& [key, value] : stored.as_map()) {
    if (key.is_string()) stored_keys_.insert(key.as_string());
  }
  // A scheme stored without an id keeps the one it was given on reading.
  stored_keys_.insert("id");
  return true;
}

Value AuthenticationScheme::written(const model::SchemaBase& schema, const void* self) const {
  Value out = schema.write(self);
  if (!from_file_) return out;
  Value kept = Value::map();
  for (const auto& [key, value] : out.as_map()) {
    if (stored_keys_.contains(key.as_string())) kept.as_map().set(key, value);
  }
  return kept;
}

}  // namespace vx::adaptors::api
