#pragma once
// What the artifact preview answers: a plain-text look at a file a step
// wrote, for the in-product preview page.
#include <cstdint>
#include <string>

#include "backend/core/model.hpp"

namespace vx::api::schemas {

struct ArtifactPreview {
  std::string name;  // the artifact name exactly as requested
  std::int64_t size_bytes = 0;
  // The bytes read, decoded as UTF-8 with U+FFFD for invalid sequences;
  // empty when the bytes are not text.
  std::string content;
  bool truncated = false;  // the file is larger than what was read
  bool is_text = true;     // no NUL byte among the bytes read

  static const model::SchemaBase& model_schema();
};

}  // namespace vx::api::schemas
