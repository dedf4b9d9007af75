#pragma once
// The /api router served in-process, over throw-away Connections and
// Adaptors folders and a shipped-adaptors folder of the test's own, with
// the registries emptied before each test; helpers that write adaptor
// folders and read whole trees back.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api/connections_fixture.hpp"
#include "api/services/adaptors.hpp"
#include "backend/adaptors/api/adaptor.hpp"

namespace vx::test {

class AdaptorsApi : public ConnectionsApi {
 protected:
  void SetUp() override {
    ConnectionsApi::SetUp();
    std::filesystem::create_directories(adaptors());
  }

  [[nodiscard]] std::filesystem::path adaptors() const { return dir.path() / "Adaptors"; }
  [[nodiscard]] std::filesystem::path bundled() const { return dir.path() / "Bundled"; }

  // A REST adaptor definition as its file holds it.
  static Json definition(const std::string& name, const std::string& id, int version = 1) {
    return Json{{"name", name}, {"id", id}, {"version", version}};
  }
  // "<root>/<name>/<name>.json" and the given files beside it.
  static void put_adaptor(const std::filesystem::path& root, const Json& def,
                          const std::map<std::string, std::string>& files = {}) {
    const std::string name = def["name"].get<std::string>();
    write_file(root / name / (name + ".json"), def.dump(4));
    for (const auto& [rel, text] : files) write_file(root / name / rel, text);
  }


 public:
  // Every entry below `root`: files by content, folders as "<dir>", links
  // as "-> <target>".
  static std::map<std::string, std::string> tree(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(root)) return out;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
         ++it) {
      const std::string rel = it->path().lexically_relative(root).generic_string();
      if (it->is_symlink()) {
        out[rel] = "-> " + std::filesystem::read_symlink(it->path()).string();
      } else if (it->is_directory()) {
        out[rel] = "<dir>";
      } else {
        out[rel] = read_file(it->path());
      }
    }
    return out;
  }


 protected:
  // The ids of the loaded adaptors, in registry order.
  static std::vector<std::string> registry_ids() {
    std::vector<std::string> ids;
    for (const auto& a : api::ADAPTORS.snapshot()) ids.push_back(a->id);
    return ids;
  }
  static std::vector<std::string> listed_names(const Answer& a) {
    std::vector<std::string> names;
    for (const auto& e : a.json()) names.push_back(e["name"].get<std::string>());
    return names;
  }

  adaptors::api::AdaptorsRootOverride adaptors_override{dir.path() / "Adaptors"};
  api::BundledAdaptorsOverride bundled_override{dir.path() / "Bundled"};
};

}  // namespace vx::test
