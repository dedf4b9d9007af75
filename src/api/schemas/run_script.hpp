/*
 * Holds the plain data structs for checking and test-running a script, with the limits that go
 * with them. A struct gives its members their starting values, while its model_schema, defined in
 * the source file, binds them to JSON keys, so a new field needs a change in both places.
 */
#pragma once
// The bodies and answers of the Run Script editor's two routes: the syntax
// check of a script body and its test run.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/script_limit.hpp"
#include "backend/core/value.hpp"
#include "backend/projects/variables.hpp"

namespace vx::api::schemas {

// In seconds, and itself still allowed: the TestScriptRequest schema uses it as the upper bound of
// timeout_seconds.
inline constexpr int MAX_TEST_TIMEOUT_SECONDS = 600;
inline constexpr std::size_t TEST_ARTIFACT_LIST_LIMIT = 50;
using vx::MAX_SCRIPT_CHARACTERS;

struct ValidateScriptRequest {
  std::string script;
  static const model::SchemaBase& model_schema();
};

struct ValidateScriptIssue {
  std::optional<std::int64_t> line;
  std::optional<std::int64_t> col;
  std::string message;
  static const model::SchemaBase& model_schema();
};

struct ValidateScriptResponse {
  std::vector<ValidateScriptIssue> errors;
  static const model::SchemaBase& model_schema();
};

struct TestScriptRequest {
  std::string script;
  // A vector of pairs keeps the order of the inputs, and the type alone does not rule out a
  // repeated name.
  std::vector<std::pair<std::string, projects::ValueOrFormula>> inputs;
  std::vector<std::string> declared_outputs;
  std::int64_t timeout_seconds = 60;
  static const model::SchemaBase& model_schema();
};

struct TestScriptArtifact {
  std::string name;
  std::int64_t size_bytes = 0;
  static const model::SchemaBase& model_schema();
};

struct TestScriptResponse {
  bool ok = false;
  // Starts as an empty map, so a run without outputs still holds a map.
  Value outputs = Value::map();
  std::vector<TestScriptArtifact> artifacts;
  std::string log;
  std::string stdout_text;
  std::string stderr_text;
  bool timeout = false;
  std::optional<std::string> error_type;
  std::optional<std::string> error_message;
  std::optional<std::string> traceback;
  static const model::SchemaBase& model_schema();
};

}  // namespace vx::api::schemas
