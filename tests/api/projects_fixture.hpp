#pragma once
// The /api router on a loopback port over this process's throw-away data
// root, with the Projects and Templates folders and the project registry
// emptied before each test.
#include <filesystem>
#include <string>

#include "api/globals.hpp"
#include "connections_fixture.hpp"
#include "settings/settings.hpp"
#include "support/url_encode.hpp"

namespace vx::test {

class ProjectsApi : public ConnectionsApi {
 protected:
  void SetUp() override {
    ConnectionsApi::SetUp();
    api::PROJECTS.clear();
    for (const auto& folder : {projects(), templates()}) {
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
    }
  }
  void TearDown() override {
    api::PROJECTS.clear();
    ConnectionsApi::TearDown();
  }

  static std::filesystem::path projects() { return settings().PROJECTS; }
  static std::filesystem::path templates() { return settings().TEMPLATES; }

  // A project folder with a small project.json of its own.
  static std::filesystem::path make_project(const std::filesystem::path& folder, const std::string& id,
                                            bool is_template = false, const Json& extra = Json::object()) {
    std::filesystem::create_directories(folder);
    Json data = {{"id", id},
                 {"path", "/somewhere/else"},
                 {"name", folder.filename().string()},
                 {"description", "about " + id},
                 {"procedures", Json::array({{{"id", "proc-" + id}, {"name", "Load"}}})},
                 {"is_template", is_template}};
    for (const auto& [k, v] : extra.items()) data[k] = v;
    write_file(folder / "project.json", data.dump(4));
    return folder;
  }

  static std::string enc(const std::string& text) { return url_encode(text); }
  // The names of the entries of `folder`, sorted.
  static std::vector<std::string> entries(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace vx::test
