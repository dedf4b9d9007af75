// links: vx_api
// Project imports from archive bytes: an input starting with "PK" is the
// uploaded .zip as it is; any other input becomes the project.json of an
// archive made here, so the fuzzer reaches the member's decoding and the
// project's loading without having to write deflate streams. Either way the
// archive goes through the server's own import into the Projects folder of
// a data root of the target's own that already holds one saved project.
// After every input:
// - nothing was written outside the Projects folder (the upload's spill
//   file included, once the upload is gone), but for a success's entry in
//   the recent projects;
// - a refusal leaves the whole tree as it was (no staging folder, no
//   half-written project) and the registry untouched;
// - a success added exactly one folder directly under Projects, under the
//   name it reports, holding its project.json, and exactly that project to
//   the registry.
// What a success added is removed again (folder, registry entry, recent
// entry), and the tree must then be as before, so every input meets the
// same state.
//
// VX_FUZZ_WRITE_SEEDS=<folder> writes the seed inputs into <folder> and
// exits: a real export of the saved project, the project fixtures (zipped,
// and as bare JSON for the wrapping path), a UTF-16 member, and hand-made
// archives (truncated, "../" member names and project names, a nested
// member, a member that declares more than the upload limit).
#include "support/zip_builder.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "api/globals.hpp"
#include "api/http/http.hpp"
#include "api/services/adaptors.hpp"
#include "api/services/projects.hpp"
#include "api/services/projects_archive.hpp"
#include "backend/util/recent_projects.hpp"
#include "fuzz_common.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vx::test::make_zip;

struct Fixture {
  fs::path root;          // the whole throw-away data root
  fs::path projects;      // the Projects folder imports go to
  std::string log_file;   // the application log may grow; nothing else may
  std::string recent;     // a success records itself there until undone
  std::string saved_path;
};

std::string fixture_text(const char* relative) { return vx::test::read_file(fs::path(VX_FIXTURES_DIR) / relative); }

// A project around a fixture's list of steps.
std::string project_with_steps(const std::string& name, const std::string& steps) {
  return R"({"name": ")" + name + R"(", "procedures": [{"id": "p1", "name": "Load", "steps": )" + steps + "}]}";
}

void write_seeds(const fs::path& folder, const std::string& saved_path) {
  fs::create_directories(folder);
  auto put = [&](const std::string& name, const std::string& bytes) { vx::test::write_file(folder / name, bytes); };
  const std::string exported = vx::api::export_project(saved_path).zip_bytes;
  put("export-saved", exported);
  put("truncated", exported.substr(0, exported.size() / 2));
  put("fixture-stored", make_zip({{"project.json", fixture_text("projects/project_file/stored.json")}}));
  put("fixture-written", make_zip({{"project.json", fixture_text("projects/project_file/written.json")}}, true));
  put("json-control-steps", project_with_steps("Control", fixture_text("projects/steps/control_steps.json")));
  put("json-migrate-records",
      project_with_steps("Migrate", fixture_text("projects/steps/migrate_records/stored.json")));
  put("json-path-only", R"({"path": "D:\\Old\\Billing", "procedures": []})");
  put("json-name-dotdot", R"({"name": "../outside"})");
  std::string utf16 = "\xFF\xFE";
  for (const char ch : std::string(R"({"name": "Sales"})")) {
    utf16 += ch;
    utf16 += '\0';
  }
  put("utf16-member", make_zip({{"project.json", utf16}}));
  const std::string small = R"({"name": "Small"})";
  put("dotdot-members", make_zip({{"../project.json", small}, {"project.json", small}, {"../../x", "x"}}, true));
  put("nested-member", make_zip({{"export/project.json", small}}));
  put("oversized-declared", vx::fuzz::declare_oversized(make_zip({{"project.json", small}}, true)));
}

Fixture& fixture() {
  static Fixture* f = [] {
    auto* out = new Fixture;
    out->root = vx::test::isolate_process_data_root();
    // The upload's spill file lands under the data root, where it is seen.
    fs::create_directories(out->root / "tmp");
    ::setenv("TMPDIR", (out->root / "tmp").c_str(), 1);
    out->projects = vx::settings().PROJECTS;
    fs::create_directories(out->projects);
    out->log_file = vx::settings().log_file();
    out->recent = vx::settings().RECENT_PROJECTS.string();
    (void)vx::api::AdaptorService::all();
    // One saved project, under the name the export carries, so an import
    // of it takes the renaming path.
    out->saved_path = vx::api::ProjectService::new_project("Sales", out->projects.string())->path;
    if (const char* seeds = std::getenv("VX_FUZZ_WRITE_SEEDS")) {
      write_seeds(seeds, out->saved_path);
      std::exit(0);
    }
    return out;
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256 * 1024) return 0;
  Fixture& fx = fixture();
  const auto before = vx::fuzz::tree(fx.root, fx.log_file);
  const auto registry_before = vx::api::PROJECTS.snapshot();

  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (!bytes.starts_with("PK")) bytes = make_zip({{"project.json", bytes}});
  std::optional<vx::api::schemas::ImportResult> result;
  {
    vx::api::http::UploadedFile file("file", "project.zip", "application/zip");
    file.append(bytes.data(), bytes.size());
    try {
      result = vx::api::import_project(file, "");
    } catch (const std::exception&) {
      // The server answers every failure of an import as a refusal (400).
    }
  }

  auto after = vx::fuzz::tree(fx.root, fx.log_file);
  const auto registry_after = vx::api::PROJECTS.snapshot();
  if (!result) {
    VX_FUZZ_CHECK(after == before);
    VX_FUZZ_CHECK(registry_after == registry_before);
    return 0;
  }

  // A success: one new folder directly under Projects, under the name it
  // reports, and nothing else anywhere but the recent projects.
  const fs::path added = fx.projects / result->entity_name;
  VX_FUZZ_CHECK(result->success);
  VX_FUZZ_CHECK(added.parent_path() == fx.projects);
  VX_FUZZ_CHECK(!before.contains(added.string()));
  VX_FUZZ_CHECK(fs::is_regular_file(added / "project.json"));
  VX_FUZZ_CHECK(registry_after.size() == registry_before.size() + 1);
  const auto& fresh = registry_after.back();
  VX_FUZZ_CHECK(fresh->id == result->entity_id && fresh->path == added.string());
  VX_FUZZ_CHECK(std::equal(registry_before.begin(), registry_before.end(), registry_after.begin()));
  auto before_but_recent = before;
  before_but_recent.erase(fx.recent);
  after.erase(fx.recent);
  std::erase_if(after, [&](const auto& e) {
    const fs::path p = e.first;
    return p == added || p.parent_path() == added;
  });
  VX_FUZZ_CHECK(after == before_but_recent);

  // Undo it, so the next input meets the same state.
  vx::api::PROJECTS.remove_if([&](const auto& p) { return &p == fresh.get(); });
  vx::recent_projects().remove(result->entity_id);
  std::error_code ec;
  fs::remove_all(added, ec);
  VX_FUZZ_CHECK(!ec);
  VX_FUZZ_CHECK(vx::fuzz::tree(fx.root, fx.log_file) == before);
  return 0;
}
