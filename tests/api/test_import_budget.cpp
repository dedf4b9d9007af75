// Imported archives are held to a budget of JSON values and nesting levels
// (the settings VX_MAX_IMPORT_JSON_ELEMENTS and VX_MAX_IMPORT_JSON_DEPTH):
// a few kilobytes of ZIP can unpack to a document of gigabytes. Over the
// budget an import is refused with 400 and leaves nothing behind; within it
// an import goes through as before. Against a server started with a small
// budget.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/executions_http.hpp"
#include "support/zip_builder.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

class ImportBudget : public ExecutionsServer {
 protected:
  void SetUp() override {
    server.set_env("VX_MAX_IMPORT_JSON_ELEMENTS", "60");
    server.set_env("VX_MAX_IMPORT_JSON_DEPTH", "8");
    start();
  }

  // Every entry below `root`, hidden staging folders included.
  static std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      out.push_back(fs::relative(it->path(), root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// `n` zeros in an array.
OJson zeros(int n) { return OJson(std::vector<int>(static_cast<std::size_t>(n), 0)); }

// Arrays inside one another, `levels` deep.
OJson nested(int levels) {
  OJson v = OJson::array();
  for (int i = 1; i < levels; ++i) v = OJson::array({v});
  return v;
}

TEST_F(ImportBudget, ArchivesOverTheBudgetAreRefusedAndLeaveNothing) {
  const fs::path connections = server.data_root() / "Connections";
  const OJson connection = {{"type", "CSVConnection"},
                            {"adaptor_id", "csv"},
                            {"name", "Files"},
                            {"connection_details", {{"path", server.home().string()}}}};
  OJson wide_project = {{"name", "Wide"}, {"description", "x"}, {"tags", zeros(80)}};
  OJson deep_project = {{"name", "Deep"}, {"extra", nested(9)}};
  OJson wide_connection = connection;
  wide_connection["notes"] = zeros(80);
  struct Case {
    std::string route, filename, content, detail_part;
  };
  for (const auto& c : std::vector<Case>{
           {"/api/projects/import", "wide.zip", make_zip({{"project.json", wide_project.dump()}}),
            "The JSON document holds more than 60 values. Imports are limited by VX_MAX_IMPORT_JSON_ELEMENTS."},
           {"/api/projects/import", "wide.json", wide_project.dump(), "more than 60 values"},
           {"/api/projects/import", "deep.zip", make_zip({{"project.json", deep_project.dump()}}),
            "The JSON document nests arrays and objects deeper than 8 levels. Imports are limited by "
            "VX_MAX_IMPORT_JSON_DEPTH."},
           {"/api/connections/import", "wide.zip", make_zip({{"connection.json", wide_connection.dump()}}),
            "more than 60 values"},
           {"/api/connections/import", "wide.json", wide_connection.dump(), "more than 60 values"},
           {"/api/connections/import", "cache.zip",
            make_zip({{"connection.json", connection.dump()}, {"cache.json", OJson({{"t", zeros(80)}}).dump()}}),
            "more than 60 values"},
       }) {
    const auto projects_before = tree(projects());
    const auto connections_before = tree(connections);
    const HttpAnswer a = upload(c.route, c.filename, c.content);
    EXPECT_EQ(a.status, 400) << c.route << " " << c.filename << ": " << a.text;
    EXPECT_NE(a.text.find(c.detail_part), std::string::npos) << c.route << " " << c.filename << ": " << a.text;
    EXPECT_EQ(tree(projects()), projects_before) << c.filename;
    EXPECT_EQ(tree(connections), connections_before) << c.filename;
  }

  // Within the budget: imported as ever.
  const OJson small = {{"name", "Small"}, {"tags", zeros(20)}};
  const HttpAnswer project = upload("/api/projects/import", "small.zip", make_zip({{"project.json", small.dump()}}));
  ASSERT_EQ(project.status, 200) << project.text;
  EXPECT_TRUE(fs::exists(projects() / "Small" / "project.json"));
  const HttpAnswer conn = upload("/api/connections/import", "files.zip",
                                 make_zip({{"connection.json", connection.dump()}, {"cache.json", "{}"}}));
  ASSERT_EQ(conn.status, 200) << conn.text;
  EXPECT_TRUE(fs::exists(connections / "Files" / "cache.json"));
}

}  // namespace
}  // namespace vx::test
