#pragma once
// A throw-away adaptors folder with the REST kinds installed, and helpers
// that read the adaptor fixtures (tests/fixtures/adaptors) with their
// places substituted.
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/install.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

class RestAdaptorTest : public testing::Test {
 protected:
  void SetUp() override {
    formula::install_formula_expressions();
    adaptors::api::install_rest_kinds();
    adaptors::ADAPTORS.clear();
  }
  void TearDown() override { adaptors::ADAPTORS.clear(); }

  [[nodiscard]] std::filesystem::path root() const { return dir.path() / "Adaptors"; }

  // A fixture's text with "<adaptors>" standing for the adaptors folder.
  [[nodiscard]] std::string fixture(const std::string& file) const {
    std::string text = read_text(std::filesystem::path(VX_FIXTURES_DIR) / "adaptors" / file);
    replace_all(text, "<adaptors>", root().string());
    return text;
  }

  // The adaptor's file form, without touching `updated_at`.
  [[nodiscard]] static std::string file_form(const adaptors::api::APIAdaptor& adaptor) {
    json::WriteOptions options;
    options.indent = 4;
    options.ensure_ascii = false;
    return json::dump(adaptor.to_json(), options);
  }

  // Builds and registers an adaptor from JSON text.
  std::shared_ptr<adaptors::api::APIAdaptor> load(const std::string& text) {
    auto adaptor = adaptors::api::APIAdaptor::from_value(json::parse(text));
    adaptors::ADAPTORS.append(adaptor);
    return adaptor;
  }

  TempDir dir;
  adaptors::api::AdaptorsRootOverride root_override{dir.path() / "Adaptors"};
};

}  // namespace vx::test
