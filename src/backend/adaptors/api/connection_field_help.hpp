#pragma once
// The placeholder and help text an adaptor gives one field of its
// connection form. The adaptor keeps them by form field name in its
// `connection_field_help` map and the adaptor list hands that map to the
// frontend unchanged; matching the texts to fields is the frontend's work.
//
// Stored form: {"placeholder": "...", "help_text": "..."}; a missing key
// reads as the empty text, other keys are ignored.
#include <string>

#include "backend/core/model.hpp"

namespace vx::adaptors::api {

struct ConnectionFieldHelp {
  std::string placeholder;  // shown inside the input while it is empty
  std::string help_text;    // shown in a tooltip beside the field's label

  static const model::SchemaBase& model_schema();
  friend bool operator==(const ConnectionFieldHelp&, const ConnectionFieldHelp&) = default;
};

}  // namespace vx::adaptors::api
