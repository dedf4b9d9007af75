#pragma once
// The placeholder and the hover help of one input of a REST adaptor's
// connection form, kept by the adaptor under the input's name and handed to
// the frontend unchanged.
#include <string>

#include "backend/core/model.hpp"

namespace vx::adaptors::api {

struct ConnectionFieldHelp {
  std::string placeholder;
  std::string help_text;

  friend bool operator==(const ConnectionFieldHelp&, const ConnectionFieldHelp&) = default;
  static const model::SchemaBase& model_schema();
};

}  // namespace vx::adaptors::api
