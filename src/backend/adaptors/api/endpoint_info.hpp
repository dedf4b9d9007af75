#pragma once
// The variable parts of one HTTP request of a REST connection: query
// parameters, body fields and headers as ordered (key, value) pairs, and
// optionally a whole body given in one piece. Keys and values are constants
// or formulas, evaluated against the run's variables when the request is
// built. Endpoints carry one as their request template; Call API Endpoint
// steps and API wait checks keep their own.
//
// Stored form: {"params": [[k, v], ...], "data": [...], "headers": [...],
// "custom_data": null | {...}}, each k and v a value-or-formula object.
// A copy is independent of its source (the pairs are held by value).
#include <optional>
#include <utility>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/value.hpp"
#include "backend/projects/variables.hpp"

namespace vx::adaptors::api {

using EndpointInfoItem = std::pair<projects::ValueOrFormula, projects::ValueOrFormula>;

struct EndpointInfo {
  std::vector<EndpointInfoItem> params;
  std::vector<EndpointInfoItem> data;
  std::vector<EndpointInfoItem> headers;
  std::optional<projects::ValueOrFormula> custom_data;

  // The variables among `possible_variables` that the keys and values of the
  // pairs and the custom data read: formulas, and `<name>` placeholders in
  // constant texts (the request replaces those with the variables' values).
  [[nodiscard]] projects::VariableSet uses_variables(const std::vector<projects::VariablePtr>& possible_variables) const;
  // No pairs and no custom data.
  [[nodiscard]] bool empty() const noexcept {
    return params.empty() && data.empty() && headers.empty() && !custom_data;
  }

  [[nodiscard]] Value to_json() const;
  // ModelValidationError for a malformed form (a pair that is not a list of
  // two value-or-formula objects, a list that is not a list, ...).
  [[nodiscard]] static EndpointInfo from_json(const Value& v);
  static const model::SchemaBase& model_schema();
};

}  // namespace vx::adaptors::api

namespace vx::model {

template <class X, class Enable>
struct Codec;

// One (key, value) pair of an EndpointInfo list, stored as a two-item array.
template <>
struct Codec<adaptors::api::EndpointInfoItem, void> {
  static bool read(const Value& v, adaptors::api::EndpointInfoItem& out, ReadContext& ctx);
  static Value write(const adaptors::api::EndpointInfoItem& item);
};

}  // namespace vx::model
