/*
 * Checks how ValidationIssue records are read from JSON, written back and refused. The tests pin
 * the exact text written, including key order and explicit nulls, and compare a fixture file byte
 * for byte after a round trip. Invalid input must raise ModelValidationError listing every problem
 * found, not just the first.
 */
#include "backend/projects/validation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/core/json.hpp"

namespace {

using vx::Value;
using vx::projects::Severity;
using vx::projects::ValidationIssue;
namespace model = vx::model;

// Binary mode keeps line endings as they are on disk, which the byte comparison relies on. A file
// that cannot be opened gives an empty string, not an exception.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ValidationIssue, MadeWithSeverityAndMessageWritesAllSixKeys) {
  auto issue = ValidationIssue::make(Severity::Warning, "Check the mapping.");
  EXPECT_EQ(vx::json::dump(model::to_value(issue)),
            R"({"severity": "warning", "message": "Check the mapping.", "suggestion": null, "key": null, )"
            R"("location": null, "external": false})");
}

TEST(ValidationIssue, GoldenListReadsAndWritesBackByteIdentical) {
  const auto path = std::filesystem::path(VX_FIXTURES_DIR) / "projects" / "validation_issues.json";
  const std::string text = read_text(path);
  const Value list = vx::json::parse(text);
  std::vector<Value> written;
  std::vector<ValidationIssue> issues;
  for (const auto& item : list.as_list().items) {
    issues.push_back(model::from_value<ValidationIssue>(item));
    written.push_back(model::to_value(issues.back()));
  }
  // Stops the test on a wrong count, since the checks below index the first three records
  // directly.
  ASSERT_EQ(issues.size(), 3u);
  EXPECT_EQ(issues[0].severity, Severity::Error);
  EXPECT_EQ(issues[0].key, "formula-too-long");
  EXPECT_TRUE(issues[1].external);
  EXPECT_EQ(issues[1].location, "procedures/p1/steps/s2");
  EXPECT_EQ(issues[2].severity, Severity::Message);

  vx::json::WriteOptions options;
  // Must match the fixture's own layout, or the texts would differ in white space alone.
  options.indent = 4;
  EXPECT_EQ(vx::json::dump(Value::list(written), options), text);
  // Read back again: equal records.
  for (std::size_t i = 0; i < issues.size(); ++i) {
    EXPECT_EQ(model::from_value<ValidationIssue>(written[i]), issues[i]);
  }
}

TEST(ValidationIssue, ExtraKeysAreIgnoredAndMissingOptionalsTakeDefaults) {
  // The message comes first in this input, yet severity is written first: output follows the
  // record's order, not the input's. The unknown key is dropped and does not come back.
  auto issue = model::from_json<ValidationIssue>(R"({"message": "m", "severity": "error", "extra": [1]})");
  EXPECT_EQ(issue, ValidationIssue::make(Severity::Error, "m"));
  EXPECT_EQ(vx::json::dump(model::to_value(issue)),
            R"({"severity": "error", "message": "m", "suggestion": null, "key": null, "location": null, )"
            R"("external": false})");
}

struct Refusal {
  const char* input;
  std::vector<std::string> locs_and_types;  // "loc:type" per issue, in order
};

TEST(ValidationIssue, RefusesInvalidRecordsWithEveryIssue) {
  const std::string choices = "Input should be 'error', 'warning' or 'message'";
  // Matching is strict: "Error" fails on its capital letter and the number 5 is not turned into
  // text. A null severity counts as a wrong choice, not as missing. A bare string is refused as a
  // whole, so its location is empty and the entry starts with the colon.
  const Refusal cases[] = {
      {R"({"severity": "info", "message": "m"})", {"severity:literal_error"}},
      {R"({"severity": "Error", "message": "m"})", {"severity:literal_error"}},
      {R"({})", {"severity:missing", "message:missing"}},
      {R"({"severity": "error"})", {"message:missing"}},
      {R"({"severity": "error", "message": 5, "suggestion": 1, "external": "maybe"})",
       {"message:string_type", "suggestion:string_type", "external:bool_parsing"}},
      {R"({"severity": null, "message": "m", "key": [], "location": {}})",
       {"severity:literal_error", "key:string_type", "location:string_type"}},
      {R"("error")", {":model_type"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    try {
      (void)model::from_json<ValidationIssue>(c.input);
      // Reached only if the input was accepted. It returns from the test, so the cases after it
      // are not tried.
      FAIL() << "accepted";
    } catch (const model::ModelValidationError& e) {
      std::vector<std::string> got;
      for (const auto& issue : e.issues()) {
        got.push_back(issue.loc_text() + ":" + issue.type);
        if (issue.type == "literal_error") {
          EXPECT_EQ(issue.msg, choices);
        }
      }
      // Compares the full list in order, so a problem left out, added or moved fails the case.
      EXPECT_EQ(got, c.locs_and_types);
    }
  }
}

}  // namespace
