#pragma once
// The records the projects API exchanges besides the project itself: the
// list view of a project and one folder of the project or template tree.
#include <optional>
#include <string>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/temporal.hpp"

namespace vx::api::schemas {

// One project as the project list shows it.
struct ProjectLight {
  std::string id;
  std::string name;
  std::string path;
  bool is_template = false;
  std::string description;
  DateTime created;
  DateTime modified;
  std::string vxn_version;

  static const model::SchemaBase& model_schema();
};

// Represents a directory in the file system with optional children: null
// children for a project folder (a leaf), an empty list for a plain folder
// whose own children are listed by a further call.
struct DirectoryItem {
  std::string name;
  std::string path;  // relative to the tree's base folder, "/"-separated
  std::optional<std::vector<DirectoryItem>> children;

  static const model::SchemaBase& model_schema();
};

}  // namespace vx::api::schemas
