// Adaptor imports from archive bytes: any bytes, uploaded as a .zip, are
// installed the way the server installs an upload (the file alone in a
// fresh folder of its own), over a data root of the target's own whose
// adaptors folder already holds one adaptor with a script. After every
// input:
// - nothing was written outside the adaptors folder, and the upload's
//   folder is gone once the import ends;
// - a refusal leaves the adaptors folder as it was (no staging folder, no
//   half-installed adaptor) and the registry untouched;
// - a success changed the adaptors folder only below the folder of the
//   adaptor it reports, and that adaptor is the registry's last entry, in
//   place of any adaptor of its id.
// What a success changed is put back, so every input meets the same state.
//
// VX_FUZZ_WRITE_SEEDS=<folder> writes the seed inputs into <folder> and
// exits: archives of the three layouts an import reads, and hand-made
// hostile ones ("../" and absolute names, a link, an encrypted member, a
// bad CRC, a truncated archive).
#include <stdlib.h>

#include "support/zip_builder.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "api/globals.hpp"
#include "api/services/adaptors.hpp"
#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/install.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "fuzz_common.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vx::test::make_zip;
using vx::test::make_zip_members;

constexpr const char* kDefinition = R"({"name": "Sales", "id": "sales-1", "version": 2})";

struct Fixture {
  fs::path root;      // the whole throw-away data root
  fs::path adaptors;  // the adaptors folder imports go to
  fs::path uploads;   // where each input's own upload folder is made
  std::string log_file;
  std::unique_ptr<vx::adaptors::api::AdaptorsRootOverride> root_override;
};

void install_fixture_adaptor(const Fixture& fx) {
  std::error_code ec;
  fs::remove_all(fx.adaptors, ec);
  vx::test::write_file(fx.adaptors / "Sales" / "Sales.json", kDefinition);
  vx::test::write_file(fx.adaptors / "Sales" / "scripts" / "extract.py", "def execute(context):\n    return []\n");
  vx::api::ADAPTORS.clear();
  (void)vx::api::AdaptorService::all();
}

void write_seeds(const fs::path& folder) {
  fs::create_directories(folder);
  auto put = [&](const std::string& name, const std::string& bytes) { vx::test::write_file(folder / name, bytes); };
  const std::string script = "def execute(context):\n    return []\n";
  const std::string own = make_zip({{"Sales/Sales.json", kDefinition}, {"Sales/scripts/extract.py", script}});
  put("own-folder", own);
  put("root-json", make_zip({{"Sales.json", kDefinition}, {"notes.txt", "notes"}}));
  put("other-folder", make_zip({{"Export/Sales.json", kDefinition}, {"Export/scripts/extract.py", script}}));
  put("new-adaptor", make_zip({{"Orders/Orders.json", R"({"name": "Orders", "id": "orders-1"})"}}));
  put("dotdot", make_zip({{"Sales/Sales.json", kDefinition}, {"../outside.txt", "x"}}));
  put("absolute", make_zip({{"Sales/Sales.json", kDefinition}, {"/tmp/outside.txt", "x"}}));
  put("link", make_zip_members({{"Sales/Sales.json", kDefinition}, {"Sales/scripts/extract.py", "/etc", 0120777}}));
  put("encrypted", make_zip_members({{"Sales/Sales.json", kDefinition, 0, false, "pw"}}));
  std::string bad_crc = make_zip_members({{"Sales/Sales.json", kDefinition, 0, true}});
  bad_crc[bad_crc.find("sales-1")] = 'S';
  put("bad-crc", bad_crc);
  put("truncated", own.substr(0, own.size() / 2));
}

Fixture& fixture() {
  static Fixture* f = [] {
    auto* out = new Fixture;
    out->root = vx::test::isolate_process_data_root();
    vx::formula::install_formula_expressions();
    vx::adaptors::api::install_rest_kinds();
    out->adaptors = out->root / "work" / "Adaptors";
    out->uploads = out->root / "uploads";
    fs::create_directories(out->uploads);
    vx::test::write_file(out->root / "outside" / "keep.txt", "outside the adaptors folder");
    out->root_override = std::make_unique<vx::adaptors::api::AdaptorsRootOverride>(out->adaptors);
    out->log_file = vx::settings().log_file();
    install_fixture_adaptor(*out);
    if (const char* seeds = std::getenv("VX_FUZZ_WRITE_SEEDS")) {
      write_seeds(seeds);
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
  const auto registry_before = vx::api::ADAPTORS.snapshot();

  std::shared_ptr<vx::adaptors::api::APIAdaptor> result;
  {
    std::string pattern = (fx.uploads / "upload-XXXXXX").string();
    VX_FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    const fs::path upload = fs::path(pattern) / "adaptor.zip";
    vx::test::write_file(upload, std::string(reinterpret_cast<const char*>(data), size));
    try {
      result = vx::api::AdaptorService::load(upload.string());
    } catch (const std::exception&) {
      // The server answers every failure of an import as a refusal (400).
    }
    std::error_code ec;
    fs::remove_all(pattern, ec);
  }

  auto after = vx::fuzz::tree(fx.root, fx.log_file);
  const auto registry_after = vx::api::ADAPTORS.snapshot();
  if (!result) {
    VX_FUZZ_CHECK(after == before);
    VX_FUZZ_CHECK(registry_after == registry_before);
    return 0;
  }

  // A success: changes only below the adaptor's own folder, directly in
  // the adaptors folder, and the adaptor last in the registry.
  const fs::path installed = result->directory();
  VX_FUZZ_CHECK(installed.parent_path() == fx.adaptors);
  VX_FUZZ_CHECK(fs::is_regular_file(result->filepath()));
  VX_FUZZ_CHECK(!registry_after.empty() && registry_after.back().get() == result.get());
  std::vector<std::shared_ptr<vx::adaptors::Adaptor>> kept;
  for (const auto& a : registry_before) {
    if (a->id != result->id) kept.push_back(a);
  }
  VX_FUZZ_CHECK(std::vector(registry_after.begin(), registry_after.end() - 1) == kept);
  auto outside_of_installed = [&](auto& entries) {
    std::erase_if(entries, [&](const auto& e) {
      const std::string p = e.first;
      return p == installed.string() || p.starts_with(installed.string() + "/");
    });
  };
  auto before_rest = before;
  outside_of_installed(before_rest);
  outside_of_installed(after);
  VX_FUZZ_CHECK(after == before_rest);

  install_fixture_adaptor(fx);
  return 0;
}
