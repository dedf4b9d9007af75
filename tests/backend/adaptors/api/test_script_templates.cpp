// Generated adaptor scripts: the templates as golden files, each a working
// script mapped back to its action, the connection block by authentication
// scheme, and writing a new script file.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include "backend/adaptors/api/script_loader.hpp"
#include "backend/adaptors/api/script_templates.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"
#include "support/temp_dir.hpp"

namespace vx::adaptors::api {
namespace {

namespace fs = std::filesystem;
namespace py = pybind11;
using Texts = std::vector<std::string>;

const fs::path kGolden = fs::path(VX_FIXTURES_DIR) / "script_templates";

// What each template's body returns at once, given a context whose inputs
// are the texts R, RS and A.
struct Stub {
  const char* action;
  const char* result;
};
constexpr Stub kStubs[] = {
    {"extract", "[]"},          {"extract_single", "None"},   {"source_count", "0"},
    {"insert", "'R'"},          {"insert_multiple", "'RS'"},  {"update", "'R'"},
    {"update_multiple", "'RS'"}, {"field_metadata", "{}"},    {"choice_field_metadata", "None"},
    {"extract_attachment_metadata", "[]"}, {"extract_attachment", "None"}, {"insert_attachment", "'A'"},
    {"sync_orders", "None"},
};

TEST(ScriptTemplates, GeneratedScriptsMatchTheGoldenFilesAndWork) {
  test::TempDir dir;
  python::PyRef context;
  {
    python::Gil gil;
    context = python::ref_of(py::module_::import("types").attr("SimpleNamespace")(
        py::arg("record") = "R", py::arg("records") = "RS", py::arg("attachment") = "A"));
  }
  Texts order;
  for (const auto& [name, text] : action_templates()) order.push_back(name);
  for (const auto& stub : kStubs) {
    SCOPED_TRACE(stub.action);
    const std::string text = generate_script(stub.action, "Demo");
    EXPECT_EQ(text, test::read_file(kGolden / (std::string(stub.action) + ".py")));
    EXPECT_TRUE(validate_script_source(text).empty());
    EXPECT_EQ(parse_action_type(text), stub.action);
    const fs::path file = dir / (std::string(stub.action) + ".py");
    std::ofstream(file, std::ios::binary) << text;
    python::PyRef result = run_script(file.string(), context);
    python::Gil gil;
    EXPECT_EQ(py::repr(python::object_of(result)).cast<std::string>(), stub.result);
  }
  Texts described;
  for (const auto& [name, text] : action_descriptions()) described.push_back(name);
  EXPECT_EQ(described, order);
  EXPECT_EQ(order.size(), 12u);
}

TEST(ScriptTemplates, ConnectionBlockFollowsTheScheme) {
  const std::string opening =
      "\n    Connection & authentication:\n"
      "        # Auth is applied automatically to context.connection.request() calls.\n"
      "        # You do NOT need to add Authorization headers manually.\n\n";
  const std::string example_root = "        api_root = context.connection.connection_details[\"api_root\"]\n";
  EXPECT_EQ(build_connection_auth_ref("Basic", Texts{"username", "password"}, Texts{"instance"}),
            opening +
                "        context.connection.connection_details     # (dict) connection settings\n"
                "            Keys: \"api_root\", \"username\", \"password\", \"instance\"\n"
                "\n"
                "        context.connection.variable_dictionary    # (dict) auth & runtime variables\n"
                "            Keys: \"instance\", \"username\", \"password\"\n"
                "            (Populated at runtime by Basic authentication)\n"
                "\n"
                "        # Example:\n" +
                example_root + "        username = context.connection.variable_dictionary[\"username\"]\n\n");
  EXPECT_EQ(build_connection_auth_ref("None"),
            opening +
                "        context.connection.connection_details     # (dict) connection settings\n"
                "            Keys: \"api_root\"\n"
                "\n"
                "        context.connection.variable_dictionary    # (dict) auth & runtime variables\n"
                "\n"
                "        # Example:\n" +
                example_root + "\n");
  // Without a scheme the fixed form, whatever else is given.
  EXPECT_EQ(build_connection_auth_ref(std::nullopt, Texts{"x"}, Texts{"y"}), build_connection_auth_ref());
  EXPECT_NE(build_connection_auth_ref().find("Common keys: \"token\", \"username\", \"access_token\""),
            std::string::npos);

  struct Case {
    std::string type;
    Texts fields, variables;
    std::string contains;
    std::string lacks;
  };
  const Case cases[] = {
      {"None", {}, {"tenant"}, "            Keys: \"tenant\"\n\n        # Example:\n" + example_root +
                                   "        tenant = context.connection.variable_dictionary[\"tenant\"]\n",
       "Populated at runtime"},
      {"Token", {"username", "password"}, {"tenant"},
       "(Populated at runtime by Token authentication)\n\n        # Example:\n" + example_root +
           "        tenant = context.connection.variable_dictionary[\"tenant\"]\n",
       ""},
      {"OAuth 2.0", {"api_root", "scope", "scope"}, {},
       "            Keys: \"api_root\", \"scope\"\n", ""},
      {"OAuth 2.0", {}, {}, "            Keys: \"access_token\", \"refresh_token\"\n", ""},
      {"", {}, {"v"}, "        v = context.connection.variable_dictionary[\"v\"]\n", "Populated at runtime"},
  };
  for (const auto& c : cases) {
    const std::string block = build_connection_auth_ref(c.type, c.fields, c.variables);
    EXPECT_NE(block.find(c.contains), std::string::npos) << c.type << "\n" << block;
    if (!c.lacks.empty()) {
      EXPECT_EQ(block.find(c.lacks), std::string::npos) << c.type << "\n" << block;
    }
  }
}

TEST(ScriptTemplates, GenericTemplateAndBraces) {
  const std::string text = generate_script("sync_orders", "", "Basic", Texts{"username"}, Texts{});
  std::istringstream lines(text);
  Texts first(3);
  for (auto& line : first) std::getline(lines, line);
  EXPECT_EQ(first, (Texts{"\"\"\"", "Script action for: sync_orders", "Adaptor: "}));
  EXPECT_NE(text.find("This script is called when the 'sync_orders' action is triggered."), std::string::npos);
  EXPECT_NE(text.find("    \"\"\"Execute the sync_orders action."), std::string::npos);
  EXPECT_EQ(text.find("    Example:\n"), std::string::npos);
  // Values go in as they stand, braces included.
  EXPECT_NE(generate_script("extract", "{odd}").find("Adaptor: {odd}\n"), std::string::npos);
  EXPECT_NE(generate_script("extract").find("data={})"), std::string::npos);
}

TEST(ScriptTemplates, CreateScriptFile) {
  test::TempDir dir;
  const std::string adaptor = (dir / "Demo").string();
  // A name that climbs out is refused before anything is made.
  for (const char* bad : {"../escape", "sub/../../escape", "/etc/cron.d/x", ""}) {
    try {
      (void)create_script_file(adaptor, bad, "extract", "Demo");
      ADD_FAILURE() << bad << " was accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Invalid script filename");
    }
  }
  EXPECT_FALSE(fs::exists(dir / "Demo"));

  EXPECT_EQ(create_script_file(adaptor, "extract_users", "extract", "Demo"), "scripts/extract_users.py");
  const std::string written = test::read_file(dir / "Demo" / "scripts" / "extract_users.py");
  EXPECT_EQ(written, generate_script("extract", "Demo"));
  EXPECT_EQ(written.substr(0, 50), "\"\"\"\nScript action for: Extract\nAdaptor: Demo\n\nThis");
  EXPECT_EQ(create_script_file(adaptor, "users.py", "insert"), "scripts/users.py");
  EXPECT_EQ(create_script_file(adaptor, "users.PY", "insert"), "scripts/users.PY.py");

  fs::create_directory(dir / "Demo" / "scripts" / "taken.py");
  for (const char* again : {"extract_users", "taken"}) {
    try {
      (void)create_script_file(adaptor, again, "update", "Other");
      ADD_FAILURE() << again << " was written again";
    } catch (const FileExists& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Script file already exists: scripts/") + again + ".py");
    }
  }
  EXPECT_EQ(test::read_file(dir / "Demo" / "scripts" / "extract_users.py"), written);
  Texts left;
  for (const auto& entry : fs::directory_iterator(dir / "Demo" / "scripts")) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (Texts{"extract_users.py", "taken.py", "users.PY.py", "users.py"}));
}

}  // namespace
}  // namespace vx::adaptors::api
