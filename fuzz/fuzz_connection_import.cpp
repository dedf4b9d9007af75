// links: vx_api
// Connection imports from archive bytes: any bytes, uploaded as a .zip, are
// imported the way the server imports them, over a data root of the
// target's own that already holds one connection. After every input:
// - nothing was written outside the Connections folder (the upload's spill
//   file included, once the upload is gone);
// - a refusal leaves the Connections folder as it was (no staging folder,
//   no half-written connection) and the registry untouched;
// - a success added exactly one folder, holding a connection.json, under
//   the name it reports, and exactly that connection to the registry.
// What a success added is removed again, so every input meets the same
// state.
//
// VX_FUZZ_WRITE_SEEDS=<folder> writes the seed inputs into <folder> and
// exits: real exports of the fixed connection (with and without credentials
// and cache) and hand-made archives (truncated, "../" member names, a member
// that declares more than the upload limit).
#include <zip.h>

#include "support/zip_builder.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "api/globals.hpp"
#include "api/http/http.hpp"
#include "api/services/adaptors.hpp"
#include "api/services/connection_archive.hpp"
#include "api/services/connections.hpp"
#include "backend/adaptors/connection.hpp"
#include "backend/core/json.hpp"
#include "fuzz_common.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vx::test::make_zip;

struct Fixture {
  fs::path root;         // the whole throw-away data root
  fs::path connections;  // the Connections folder imports go to
  std::string log_file;  // the application log may grow; nothing else may
  std::string existing_id;
  std::unique_ptr<vx::adaptors::ConnectionsRootOverride> root_override;
};

std::string member_of(const std::string& archive, const char* name) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!za) return {};
  std::string out;
  if (zip_file_t* f = zip_fopen(za, name, 0)) {
    char buf[4096];
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    zip_fclose(f);
  }
  zip_discard(za);
  return out;
}

void write_seeds(const fs::path& folder, const std::string& id) {
  fs::create_directories(folder);
  auto put = [&](const std::string& name, const std::string& bytes) { vx::test::write_file(folder / name, bytes); };
  const std::string plain = vx::api::export_connection(id, false, false).zip_bytes;
  const std::string full = vx::api::export_connection(id, true, true).zip_bytes;
  put("export-plain", plain);
  put("export-credentials-cache", full);
  put("truncated", full.substr(0, full.size() / 2));
  // Member names that climb out: never extracted, never a connection.
  const std::string conn = member_of(full, "connection.json");
  put("dotdot-only", make_zip({{"../connection.json", conn}}, false));
  std::string escaping = conn;
  if (const auto at = escaping.find("\"CRM\""); at != std::string::npos) escaping.replace(at, 5, "\"../../outside\"");
  put("dotdot-name", make_zip({{"connection.json", escaping}, {"../cache.json", "{}"}, {"../../x", "x"}}, false));
  // Declared sizes far over the upload limit, in both headers.
  put("oversized-declared", vx::fuzz::declare_oversized(make_zip({{"connection.json", conn}}, true)));
}

Fixture& fixture() {
  static Fixture* f = [] {
    auto* out = new Fixture;
    out->root = vx::test::isolate_process_data_root();
    // The upload's spill file lands under the data root, where it is seen.
    fs::create_directories(out->root / "tmp");
    ::setenv("TMPDIR", (out->root / "tmp").c_str(), 1);
    out->connections = out->root / "work" / "Connections";
    fs::create_directories(out->connections);
    out->root_override = std::make_unique<vx::adaptors::ConnectionsRootOverride>(out->connections);
    fs::create_directories(out->root / "csv");
    out->log_file = vx::settings().log_file();
    (void)vx::api::AdaptorService::all();
    // One connection already there, under the name the exports carry, so an
    // import of them takes the renaming path.
    vx::api::schemas::ConnectionCreate create;
    create.type = "CSVConnection";
    create.adaptor_id = "csv";
    create.name = "CRM";
    create.connection_details = vx::Value::map();
    create.connection_details.as_map().set(vx::Value("path"), vx::Value((out->root / "csv").string()));
    out->existing_id = vx::api::ConnectionService::save(create).id;
    vx::test::write_file(out->connections / "CRM" / "cache.json", "{\"cached\": true}");
    if (const char* seeds = std::getenv("VX_FUZZ_WRITE_SEEDS")) {
      write_seeds(seeds, out->existing_id);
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
  const auto registry_before = vx::api::CONNECTIONS.snapshot();

  std::optional<vx::api::schemas::ImportResult> result;
  {
    vx::api::http::UploadedFile file("file", "connection.zip", "application/zip");
    file.append(reinterpret_cast<const char*>(data), size);
    try {
      result = vx::api::import_connection(file);
    } catch (const std::exception&) {
      // The server answers every failure of an import as a refusal (400).
    }
  }

  auto after = vx::fuzz::tree(fx.root, fx.log_file);
  const auto registry_after = vx::api::CONNECTIONS.snapshot();
  if (!result) {
    VX_FUZZ_CHECK(after == before);
    VX_FUZZ_CHECK(registry_after == registry_before);
    return 0;
  }

  // A success: one new folder directly under Connections, under the name it
  // reports, and nothing else anywhere.
  const fs::path added = fx.connections / result->entity_name;
  VX_FUZZ_CHECK(result->success);
  VX_FUZZ_CHECK(added.parent_path() == fx.connections);
  VX_FUZZ_CHECK(!before.contains(added.string()));
  VX_FUZZ_CHECK(fs::is_regular_file(added / "connection.json"));
  VX_FUZZ_CHECK(registry_after.size() == registry_before.size() + 1);
  const auto& fresh = registry_after.back();
  VX_FUZZ_CHECK(fresh->id == result->entity_id && fresh->name == result->entity_name);
  VX_FUZZ_CHECK(std::equal(registry_before.begin(), registry_before.end(), registry_after.begin()));
  std::erase_if(after, [&](const auto& e) {
    const fs::path p = e.first;
    return p == added || p.parent_path() == added;
  });
  VX_FUZZ_CHECK(after == before);

  // Undo it, so the next input meets the same state.
  vx::api::CONNECTIONS.remove_if([&](const auto& c) { return &c == fresh.get(); });
  std::error_code ec;
  fs::remove_all(added, ec);
  VX_FUZZ_CHECK(!ec);
  return 0;
}
