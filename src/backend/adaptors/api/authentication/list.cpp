/*
 * Builds the registry through which a stored scheme becomes an object of its own class.
 * `make_scheme` maps a `type_name` to a new, default-built scheme, and `authentication_kinds`
 * installs it for each entry of `AUTH_CLASSES`.
 */
#include "backend/adaptors/api/authentication/list.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vx::adaptors::api {

namespace {

std::shared_ptr<AuthenticationScheme> make_scheme(std::string_view type_name) {
  if (type_name == BasicScheme::kTypeName) return std::make_shared<BasicScheme>();
  if (type_name == BearerScheme::kTypeName) return std::make_shared<BearerScheme>();
  if (type_name == JWTScheme::kTypeName) return std::make_shared<JWTScheme>();
  if (type_name == OAuth2Scheme::kTypeName) return std::make_shared<OAuth2Scheme>();
  if (type_name == TokenAuthScheme::kTypeName) return std::make_shared<TokenAuthScheme>();
  // "None" has no test of its own and is answered here, as is a name that matches no kind above.
  return std::make_shared<NoAuthScheme>();
}

}  // namespace

KindRegistry<AuthenticationScheme>& authentication_kinds() {
  // Built once, on the first call, and not deleted, so the reference stays valid even while other
  // statics are being destroyed.
  static auto* registry = [] {
    auto* r = new KindRegistry<AuthenticationScheme>(
        "AuthenticationScheme", "type_name", std::vector<std::string>(AUTH_CLASSES.begin(), AUTH_CLASSES.end()),
        [](const std::string& tag) { return make_scheme(tag); });
    for (const auto tag : AUTH_CLASSES) {
      (void)r->register_kind(tag, [tag] { return make_scheme(tag); });
    }
    return r;
  }();
  return *registry;
}

const model::UnionBase<AuthenticationScheme>& AuthenticationScheme::model_union() { return authentication_kinds(); }

}  // namespace vx::adaptors::api
