/*
 * Defines the schemas for an entry of the project list and for a node of the folder tree. Each is
 * built once, on first use, and shared by later calls.
 */
#include "api/schemas/project.hpp"

#include "backend/core/model_schema.hpp"

namespace vx::api::schemas {

// All eight fields are required, so a new member of ProxyLight's kind of list record needs both a
// declaration and a line here.
const model::SchemaBase& ProjectLight::model_schema() {
  using C = ProjectLight;
  static const auto& schema = model::Schema<C>::define("ProjectLight")
                                  .field("id", &C::id).required()
                                  .field("name", &C::name).required()
                                  .field("path", &C::path).required()
                                  .field("is_template", &C::is_template).required()
                                  .field("description", &C::description).required()
                                  .field("created", &C::created).required()
                                  .field("modified", &C::modified).required()
                                  .field("vxn_version", &C::vxn_version).required();
  return schema;
}

// The type contains itself through children. The initialiser must not call this method again,
// since re-entering the initialisation of a local static is undefined behaviour. children is not
// required, because null is a meaningful value that marks a leaf.
const model::SchemaBase& DirectoryItem::model_schema() {
  using C = DirectoryItem;
  static const auto& schema = model::Schema<C>::define("DirectoryItem")
                                  .field("name", &C::name).required()
                                  .field("path", &C::path).required()
                                  .field("children", &C::children);
  return schema;
}

}  // namespace vx::api::schemas
