/*
 * Declares the field model of the artifact preview, built once and then shared.
 */
#include "api/schemas/artifacts.hpp"

#include "backend/core/model_schema.hpp"

namespace vx::api::schemas {

// The truncated and is_text flags may be left out, since the struct gives them defaults: a whole
// file, and text.
const model::SchemaBase& ArtifactPreview::model_schema() {
  using C = ArtifactPreview;
  static const auto& schema = model::Schema<C>::define("ArtifactPreview")
                                  .field("name", &C::name).required()
                                  .field("size_bytes", &C::size_bytes).required()
                                  .field("content", &C::content).required()
                                  .field("truncated", &C::truncated)
                                  .field("is_text", &C::is_text);
  return schema;
}

}  // namespace vx::api::schemas
