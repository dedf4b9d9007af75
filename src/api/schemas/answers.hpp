#pragma once
// Small answers of the API routes that return a few values rather than a
// record of their own: confirmations, listings and script texts. Each answer
// is written through its model, so the API description states its shape.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/schemas/adaptor.hpp"
#include "api/schemas/connection.hpp"
#include "backend/core/model.hpp"
#include "backend/core/value.hpp"
#include "backend/projects/validation.hpp"

namespace vx::api::schemas {

// A confirmation: "Proxy p1 deleted successfully".
struct Message {
  std::string message;

  static const model::SchemaBase& model_schema();
};

// Every loaded adaptor, with the connections that loaded and those that did
// not.
struct ConnectionListing {
  std::vector<AdaptorLight> adaptors;
  std::vector<ConnectionLight> connections;
  std::vector<InvalidConnectionLight> invalid_connections;

  static const model::SchemaBase& model_schema();
};

// Query text parsed for one table: the parsed query, or null with the
// reason among the issues.
struct ParsedQuery {
  Value query;
  std::string query_string;
  std::vector<projects::ValidationIssue> validation_issues;

  static const model::SchemaBase& model_schema();
};

struct FormulaValidationResult {
  bool valid = false;
  std::vector<projects::ValidationIssue> validation_issues;

  static const model::SchemaBase& model_schema();
};

// A script made from its action's template, by its path in the adaptor.
struct CreatedScript {
  std::string script_file;
  std::string code;

  static const model::SchemaBase& model_schema();
};

struct ScriptText {
  std::string filename;
  std::string code;

  static const model::SchemaBase& model_schema();
};

// What checking a script's text found, by message; empty when it is sound.
struct ScriptFindings {
  std::string filename;
  std::vector<std::string> errors;

  static const model::SchemaBase& model_schema();
};

struct ScriptValidation {
  std::string filename;
  std::vector<std::string> errors;
  bool valid = false;

  static const model::SchemaBase& model_schema();
};

struct DeletedScript {
  std::string deleted;

  static const model::SchemaBase& model_schema();
};

// A custom CA certificate in the certificate folder.
struct CertificateInfo {
  std::string filename;
  std::int64_t size = 0;
  std::string uploaded_at;             // ISO 8601 UTC
  std::optional<std::string> subject;  // null when the file names none

  static const model::SchemaBase& model_schema();
};

struct DeletedCertificate {
  bool success = true;
  std::string filename;

  static const model::SchemaBase& model_schema();
};

// A recently opened project.
struct RecentProject {
  std::string id;
  std::string name;
  std::string path;
  std::string last_viewed;

  static const model::SchemaBase& model_schema();
};

}  // namespace vx::api::schemas
