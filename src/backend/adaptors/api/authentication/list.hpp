#pragma once
// Which kinds of authentication scheme an adaptor may hold, and how a
// stored scheme finds its kind: its `type_name`, matched exactly. An
// unknown `type_name` ("Bearer", "Token Auth") makes the scheme, and the
// adaptor file that holds it, invalid at the scheme's dotted location.
#include <array>
#include <string_view>

#include "backend/adaptors/api/authentication/basic.hpp"
#include "backend/adaptors/api/authentication/bearer.hpp"
#include "backend/adaptors/api/authentication/json_web_token.hpp"
#include "backend/adaptors/api/authentication/none.hpp"
#include "backend/adaptors/api/authentication/oauth2.hpp"
#include "backend/adaptors/api/authentication/token_auth.hpp"
#include "backend/adaptors/api/kind_registry.hpp"

namespace vx::adaptors::api {

// The `type_name`s of the six kinds, in registry order.
inline constexpr std::array<std::string_view, 6> AUTH_CLASSES = {
    NoAuthScheme::kTypeName, BasicScheme::kTypeName,     BearerScheme::kTypeName,
    JWTScheme::kTypeName,    OAuth2Scheme::kTypeName,    TokenAuthScheme::kTypeName};

// The reader of the family (tag "type_name"); every kind is installed.
[[nodiscard]] KindRegistry<AuthenticationScheme>& authentication_kinds();

}  // namespace vx::adaptors::api
