/*
 * Reads, keeps and writes back a scheme as its stored object, with a few members also typed for
 * the adaptor. `read_json` copies the object into `kept_` and fills the typed fields,
 * `load_endpoint_references` later turns the endpoint ids into pointers, and `to_json` returns the
 * copy. A change to a typed field alone therefore does not reach the written form.
 */
#include "backend/adaptors/api/authentication/scheme.hpp"

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/kept_json.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/util/utils.hpp"

namespace vx::adaptors::api {

namespace {

// Sets the link just while it is null, so repeated calls keep the first endpoint found. The
// pointer does not own the endpoint, which must outlive its use here.
void link_once(const APIAdaptor& adaptor, const std::optional<std::string>& id, const AdaptorEndpoint*& link) {
  if (link == nullptr && id) link = adaptor.find_endpoint(*id).get();
}

}  // namespace

void AuthenticationScheme::load_endpoint_references(const APIAdaptor& adaptor) {
  if (type_name == "JSON Web Token" || type_name == "Token") {
    link_once(adaptor, token_endpoint_id, token_endpoint);
  } else if (type_name == "OAuth 2.0") {
    link_once(adaptor, access_token_endpoint_id, access_token_endpoint);
    link_once(adaptor, refresh_token_endpoint_id, refresh_token_endpoint);
  }
}

bool AuthenticationScheme::read_json(const Value& v, model::ReadContext& ctx) {
  const std::size_t before = ctx.issue_count();
  const ValueMap* obj = kept_object(v, "AuthenticationScheme", ctx);
  if (obj == nullptr) return false;
  // The whole object is copied, so members this class does not type survive a read and write.
  kept_ = v.deep_copy();
  type_name = kept_required_text(*obj, "type_name", ctx);
  if (auto given = kept_text(*obj, "id", ctx)) {
    id = *given;
  } else {
    id = id_generator();
    // The new id goes into the kept object too; otherwise `to_json` would leave it out and the
    // next read would make a different one.
    set_kept_member(kept_, "id", Value(id));
  }
  if (const Value* fields = obj->find("connection_fields"); fields && !fields->is_none()) {
    model::ReadContext::Scope at(ctx, std::string("connection_fields"));
    (void)model::Codec<std::vector<std::string>>::read(*fields, connection_fields, ctx);
  }
  token_endpoint_id = kept_text(*obj, "token_endpoint_id", ctx);
  access_token_endpoint_id = kept_text(*obj, "access_token_endpoint_id", ctx);
  refresh_token_endpoint_id = kept_text(*obj, "refresh_token_endpoint_id", ctx);
  // Compares counts, so issues found earlier in the same read do not fail this scheme.
  return ctx.issue_count() == before;
}

Value AuthenticationScheme::to_json() const { return kept_.deep_copy(); }

std::shared_ptr<AuthenticationApplier> AuthenticationScheme::apply_to_connection(APIConnection&, Logging*,
                                                                                 const ValueMap&) const {
  return nullptr;
}

KindRegistry<AuthenticationScheme>& authentication_kinds() {
  static auto* registry = new KindRegistry<AuthenticationScheme>(
      "AuthenticationScheme", "type_name", std::vector<std::string>(AUTH_KIND_NAMES.begin(), AUTH_KIND_NAMES.end()),
      [](const std::string& tag) { return std::make_shared<AuthenticationScheme>(tag); });
  return *registry;
}

const model::UnionBase<AuthenticationScheme>& AuthenticationScheme::model_union() { return authentication_kinds(); }

}  // namespace vx::adaptors::api
