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

// Path of the expected texts, one file per action named after it, as "extract.py" for "extract".
// VX_FIXTURES_DIR is a macro the build has to define, and the files are compared byte for byte, so
// a change of wording in a template needs its golden file changed with it.
const fs::path kGolden = fs::path(VX_FIXTURES_DIR) / "script_templates";

// What each template's body returns at once, given a context whose inputs
// are the texts R, RS and A.
struct Stub {
  const char* action;
  // Compared with Python's repr of what the script returned, so a text carries its quotes: "'R'"
  // is the string R, while "None" and "0" are the object None and the integer 0.
  const char* result;
};
// The insert and update stubs hand back what the context gave them, which proves that they read
// the right attribute: the single forms return record, the multiple forms records, the upload
// attachment. The two bodies that are only "pass" yield None. The last entry, sync_orders, is no
// built-in action and stands for the names that get the generic template.
constexpr Stub kStubs[] = {
    {"extract", "[]"},          {"extract_single", "None"},   {"source_count", "0"},
    {"insert", "'R'"},          {"insert_multiple", "'RS'"},  {"update", "'R'"},
    {"update_multiple", "'RS'"}, {"field_metadata", "{}"},    {"choice_field_metadata", "None"},
    {"extract_attachment_metadata", "[]"}, {"extract_attachment", "None"}, {"insert_attachment", "'A'"},
    {"sync_orders", "None"},
};

TEST(ScriptTemplates, GeneratedScriptsMatchTheGoldenFilesAndWork) {
  test::TempDir dir;
  // Declared outside the block below so that it outlives the lock taken there, as each run in the
  // loop is given the same context object.
  python::PyRef context;
  {
    python::Gil gil;
    // A SimpleNamespace is enough of a context because the stubs only read attributes from it,
    // such as context.record.
    context = python::ref_of(py::module_::import("types").attr("SimpleNamespace")(
        py::arg("record") = "R", py::arg("records") = "RS", py::arg("attachment") = "A"));
  }
  Texts order;
  // The order of the templates is kept as well as their names, since the descriptions further down
  // must list the same actions in the same order.
  for (const auto& [name, text] : action_templates()) order.push_back(name);
  for (const auto& stub : kStubs) {
    SCOPED_TRACE(stub.action);
    // No authentication scheme is passed, so the golden files hold the fixed form of the
    // connection block.
    const std::string text = generate_script(stub.action, "Demo");
    EXPECT_EQ(text, test::read_file(kGolden / (std::string(stub.action) + ".py")));
    // The validator reports problems as its result, and an empty one means that the source was
    // accepted.
    EXPECT_TRUE(validate_script_source(text).empty());
    // The way back from text to action: the script states a label such as "Extract Single Record",
    // and parsing must yield the identifier "extract_single" again. For sync_orders the label is
    // the identifier itself.
    EXPECT_EQ(parse_action_type(text), stub.action);
    const fs::path file = dir / (std::string(stub.action) + ".py");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // run_script opens the file by its path. Binary mode keeps the line ends as generated on every
    // platform.
    std::ofstream(file, std::ios::binary) << text;
    // Called without the lock held by this test; the lock is taken on the next line, just for
    // reading the result through pybind11.
    python::PyRef result = run_script(file.string(), context);
    python::Gil gil;
    EXPECT_EQ(py::repr(python::object_of(result)).cast<std::string>(), stub.result);
  }
  Texts described;
  for (const auto& [name, text] : action_descriptions()) described.push_back(name);
  EXPECT_EQ(described, order);
  // Twelve built-in actions against thirteen stubs above, the odd one being sync_orders. A new
  // built-in action has to raise this number and gain an entry in both tables of this file and a
  // golden file.
  EXPECT_EQ(order.size(), 12u);
}

// The golden files hold what the generator wrote once; these are the lines
// each template is documented to carry, written out here independently of
// the generator: its label, purpose, summary, returns text, the stub's TODO
// line and its last line, each a whole line of the generated text.
struct DocumentedLines {
  const char* action;
  // Position matters at both ends: the first entry must be the second line of the script and the
  // last entry its final line. Those in between may stand anywhere in the text.
  Texts lines;
};
// Indentation is part of each entry because whole lines are compared. Some actions list more than
// the usual set: the two that carry file content also need "import base64", and
// choice_field_metadata spells out a returns text of three lines.
const DocumentedLines kDocumented[] = {
    {"extract",
     {"Script action for: Extract", "This script is called to extract (list) records from the target system.",
      "It should return a list of Record objects.", "    \"\"\"Extract records from the target system.",
      "        list[Record] - A list of Record objects extracted from the system.",
      "    # TODO: Implement extraction logic", "    return records"}},
    {"extract_single",
     {"Script action for: Extract Single Record", "This script is called to extract a single record by its ID.",
      "It should return a single Record object.", "    \"\"\"Extract a single record by ID from the target system.",
      "        Record - A single Record object.", "    # TODO: Implement single record extraction",
      "    return None"}},
    {"source_count",
     {"Script action for: Source Count", "This script is called to count the number of records matching a query.",
      "It should return an integer.", "    \"\"\"Count records matching the given query.",
      "        int - The number of records matching the query.", "    # TODO: Implement count logic",
      "    return 0"}},
    {"insert",
     {"Script action for: Insert", "This script is called once per record to insert it into the target system.",
      "It should return a Record with the result (e.g., the created record with its new ID).",
      "    \"\"\"Insert a single record into the target system.",
      "        Record - The inserted record (typically with the new ID set).", "    # TODO: Implement insert logic",
      "    return context.record"}},
    {"insert_multiple",
     {"Script action for: Insert Multiple", "This script is called once with a batch of records to insert.",
      "It should return a list of Records with results.",
      "    \"\"\"Insert multiple records into the target system in a single batch.",
      "        list[Record] - The inserted records (typically with new IDs set).",
      "    # TODO: Implement bulk insert logic", "    return context.records"}},
    {"update",
     {"Script action for: Update", "This script is called once per record to update it in the target system.",
      "It should return a Record with the result.", "    \"\"\"Update a single record in the target system.",
      "        Record - The updated record.", "    # TODO: Implement update logic", "    return context.record"}},
    {"update_multiple",
     {"Script action for: Update Multiple", "This script is called once with a batch of records to update.",
      "It should return a list of Records with results.",
      "    \"\"\"Update multiple records in the target system in a single batch.",
      "        list[Record] - The updated records.", "    # TODO: Implement bulk update logic",
      "    return context.records"}},
    {"field_metadata",
     {"Script action for: Field Metadata", "This script is called to discover the fields available on a table.",
      "It should return a dict mapping field names to Field objects.",
      "    \"\"\"Extract field metadata for the given table.",
      "        dict[str, Field] - A dictionary of field name to Field object.",
      "    # TODO: Implement field metadata extraction", "    return {}"}},
    {"choice_field_metadata",
     {"Script action for: Choice Field Metadata",
      "This script is called to discover the choice values for choice/select fields on a table.",
      "It should modify the table's fields in-place to apply choice metadata.",
      "    \"\"\"Extract choice field metadata for the given table.",
      "        None - Choice metadata is applied directly to the table's fields.",
      "               For each field that has choice values, replace it in",
      "               context.table.fields with a new ChoiceField-typed Field.",
      "    # TODO: Implement choice field metadata extraction", "    pass"}},
    {"extract_attachment_metadata",
     {"Script action for: Extract Attachment Metadata",
      "This script is called once per record to discover its attachments.",
      "It should return a list of AttachmentMetadata objects.",
      "    \"\"\"Extract attachment metadata for a single record.",
      "        list[AttachmentMetadata] - Metadata for each attachment on the record.",
      "    # TODO: Implement attachment metadata extraction", "    return []"}},
    {"extract_attachment",
     {"Script action for: Extract Attachment", "This script is called to download a single attachment.",
      "It should return an Attachment object with the file data.", "import base64",
      "    \"\"\"Extract (download) a single attachment.",
      "        Attachment - An Attachment object with file_name, base64_data, and url.",
      "    # TODO: Implement attachment download", "    return None"}},
    {"insert_attachment",
     {"Script action for: Insert Attachment", "This script is called to upload an attachment to a record.",
      "It should return the Attachment object with any server-assigned metadata.", "import base64",
      "    \"\"\"Insert (upload) an attachment to a record.",
      "        Attachment - The attachment with any server-assigned metadata updated.",
      "    Attachment properties available on context.attachment:", "    # TODO: Implement attachment upload",
      "    return context.attachment"}},
    {"sync_orders",
     {"Script action for: sync_orders", "This script is called when the 'sync_orders' action is triggered.",
      "    \"\"\"Execute the sync_orders action.", "        The expected return value depends on the action type.",
      "    # TODO: Implement action logic", "    pass"}},
};

TEST(ScriptTemplates, EachTemplateCarriesItsDocumentedLines) {
  for (const auto& documented : kDocumented) {
    SCOPED_TRACE(documented.action);
    const std::string text = generate_script(documented.action, "Demo");
    Texts lines;
    std::istringstream in(text);
    // getline strips the line feed and gives no extra empty line for a final one, so the last
    // element is the stub's last statement. Whether the text ends in a line feed has to be checked
    // on the text itself, as is done at the end of the loop.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Guards the fixed indexes 0 to 3 used below; a shorter text ends the test here instead of
    // reading past the vector.
    ASSERT_GE(lines.size(), 4u);
    // The layout every template shares: the docstring's opening, the label,
    // the adaptor, and the coroutine the script action calls.
    EXPECT_EQ(lines[0], "\"\"\"");
    EXPECT_EQ(lines[2], "Adaptor: Demo");
    EXPECT_EQ(lines[3], "");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "import json"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "async def execute(context):"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "    Available context variables:"), lines.end());
    EXPECT_EQ(lines[1], documented.lines.front());
    for (const auto& line : documented.lines) {
      // Searching the split lines and not the text means that a documented line which only appears
      // inside a longer one counts as missing.
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << "missing line: " << line;
    }
    // The stub's last line closes the file.
    EXPECT_EQ(lines.back(), documented.lines.back());
    EXPECT_EQ(text.back(), '\n');
  }
}

TEST(ScriptTemplates, ConnectionBlockFollowsTheScheme) {
  // Shared by every block built for a named scheme, so the cases below differ only in their keys
  // and their example.
  const std::string opening =
      "\n    Connection & authentication:\n"
      "        # Auth is applied automatically to context.connection.request() calls.\n"
      "        # You do NOT need to add Authorization headers manually.\n\n";
  const std::string example_root = "        api_root = context.connection.connection_details[\"api_root\"]\n";
  // The two key lists are ordered differently. Connection settings start with "api_root", then the
  // scheme's fields, then the variables; the runtime dictionary puts the variables first and the
  // credentials after them. The example still picks "username" and not "instance", although
  // "instance" leads that dictionary's list.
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
  // With the scheme "None" and no variables the runtime dictionary has neither a "Keys" line nor a
  // "Populated at runtime" line, and the example stops after api_root.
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
  // The fixed form cannot know the keys of the connection, so it names common ones.
  EXPECT_NE(build_connection_auth_ref().find("Common keys: \"token\", \"username\", \"access_token\""),
            std::string::npos);

  struct Case {
    std::string type;
    Texts fields, variables;
    std::string contains;
    // A text that must not occur in the block; left empty when the case has nothing to exclude.
    std::string lacks;
  };
  // In order: "None" lists a variable without claiming that authentication fills it; for "Token"
  // the example uses the variable tenant although username and password are given as fields; a
  // field called api_root and a repeated scope are each listed once; OAuth 2.0 brings its two
  // token keys with no variables given; an empty scheme name still uses the variable, unlike an
  // absent scheme, which ignores it.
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
    // An empty string is found at position 0 of any text, so without this test each case with
    // nothing to exclude would fail.
    if (!c.lacks.empty()) {
      EXPECT_EQ(block.find(c.lacks), std::string::npos) << c.type << "\n" << block;
    }
  }
}

TEST(ScriptTemplates, GenericTemplateAndBraces) {
  // The empty adaptor name and the scheme "Basic" go through the generic template here, which the
  // golden files cover only with a name and no scheme.
  const std::string text = generate_script("sync_orders", "", "Basic", Texts{"username"}, Texts{});
  std::istringstream lines(text);
  Texts first(3);
  for (auto& line : first) std::getline(lines, line);
  // The empty adaptor name leaves the label with its trailing space; the line is not dropped.
  EXPECT_EQ(first, (Texts{"\"\"\"", "Script action for: sync_orders", "Adaptor: "}));
  EXPECT_NE(text.find("This script is called when the 'sync_orders' action is triggered."), std::string::npos);
  EXPECT_NE(text.find("    \"\"\"Execute the sync_orders action."), std::string::npos);
  // The generic text has no example section of its own. The connection block's "# Example:" does
  // not match, as a hash sign stands between the indent and the word.
  EXPECT_EQ(text.find("    Example:\n"), std::string::npos);
  // Values go in as they stand, braces included.
  EXPECT_NE(generate_script("extract", "{odd}").find("Adaptor: {odd}\n"), std::string::npos);
  // Literal braces in a template body must come out single and unfilled, which a formatting step
  // that treats them as placeholders would spoil. The call also covers leaving out the adaptor
  // name.
  EXPECT_NE(generate_script("extract").find("data={})"), std::string::npos);
}

TEST(ScriptTemplates, CreateScriptFile) {
  test::TempDir dir;
  // Only the path is formed; the directory does not exist yet, and that is what lets the check
  // after the loop tell whether a refused name created anything.
  const std::string adaptor = (dir / "Demo").string();
  // A name that climbs out is refused before anything is made.
  for (const char* bad : {"../escape", "sub/../../escape", "/etc/cron.d/x", ""}) {
    // Caught by hand so that the message can be compared as well as the type; any other exception
    // type escapes and fails the test.
    try {
      (void)create_script_file(adaptor, bad, "extract", "Demo");
      ADD_FAILURE() << bad << " was accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Invalid script filename");
    }
  }
  EXPECT_FALSE(fs::exists(dir / "Demo"));

  // The result is relative to the adaptor's directory, with ".py" added. This first accepted call
  // also has to create both Demo and its scripts directory.
  EXPECT_EQ(create_script_file(adaptor, "extract_users", "extract", "Demo"), "scripts/extract_users.py");
  const std::string written = test::read_file(dir / "Demo" / "scripts" / "extract_users.py");
  EXPECT_EQ(written, generate_script("extract", "Demo"));
  // Fifty characters are exactly the opening quotes (4 with the line feed), the label line (27),
  // the adaptor line (14), the blank line (1) and the word "This" (4).
  EXPECT_EQ(written.substr(0, 50), "\"\"\"\nScript action for: Extract\nAdaptor: Demo\n\nThis");
  // A name that already ends in ".py" is not given a second suffix.
  EXPECT_EQ(create_script_file(adaptor, "users.py", "insert"), "scripts/users.py");
  // The suffix test is case-sensitive: ".PY" does not count as the extension, so ".py" is added
  // after it.
  EXPECT_EQ(create_script_file(adaptor, "users.PY", "insert"), "scripts/users.PY.py");

  // A directory occupies the name as much as a file does, so "taken" must be refused too.
  fs::create_directory(dir / "Demo" / "scripts" / "taken.py");
  // Given without the suffix, so the clash shows only once ".py" has been added; the message
  // reports that completed relative path.
  for (const char* again : {"extract_users", "taken"}) {
    try {
      (void)create_script_file(adaptor, again, "update", "Other");
      ADD_FAILURE() << again << " was written again";
    } catch (const FileExists& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Script file already exists: scripts/") + again + ".py");
    }
  }
  // The refused call asked for another action and adaptor, so an overwrite would have changed this
  // text.
  EXPECT_EQ(test::read_file(dir / "Demo" / "scripts" / "extract_users.py"), written);
  Texts left;
  for (const auto& entry : fs::directory_iterator(dir / "Demo" / "scripts")) left.push_back(entry.path().filename());
  // directory_iterator promises no order. Sorting by character value puts "users.PY.py" before
  // "users.py", since capitals come before small letters. The exact list also proves that no
  // temporary file stays behind.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (Texts{"extract_users.py", "taken.py", "users.PY.py", "users.py"}));
}

}  // namespace
}  // namespace vx::adaptors::api
