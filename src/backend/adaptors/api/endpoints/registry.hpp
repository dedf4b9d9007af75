#pragma once
// Which kinds of endpoint an adaptor may hold, and how a stored endpoint
// finds its kind: its "name", matched exactly. An object without "name",
// with a name of no kind, or one its kind refuses, is invalid; no other
// kind is tried.
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "backend/adaptors/api/endpoints/kinds.hpp"

namespace vx::adaptors::api {

struct EndpointType {
  std::string_view name;
  std::function<std::shared_ptr<Endpoint>()> make;  // a new endpoint of the kind, with its defaults
};

// The twenty kinds, in their fixed order (Basic first, Token Auth last).
[[nodiscard]] const std::vector<EndpointType>& endpoint_types();
[[nodiscard]] const EndpointType* find_endpoint_type(std::string_view name);

// One stored endpoint as its kind: the older forms turned into the current
// ones, every field read, then the kind's steps after reading. Null when
// invalid; the issues go to `ctx` at its current location.
[[nodiscard]] std::shared_ptr<Endpoint> read_endpoint(const Value& stored, model::ReadContext& ctx);
// The same, throwing ModelValidationError with every issue.
[[nodiscard]] std::shared_ptr<Endpoint> endpoint_from_json(const Value& stored);

}  // namespace vx::adaptors::api
