#pragma once
// The project as the registry and the recent-projects list see it.
// Deliberately minimal: its identifier and its home folder (the folder that
// holds "project.json"). The full project model replaces this struct; keep
// the fields.
#include <string>

namespace vx::projects {

struct Project {
  std::string id;
  std::string path;
};

}  // namespace vx::projects
