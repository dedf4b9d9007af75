/*
 * Declares the field models of the small answers, one function for each struct, with no checks
 * beyond the fields themselves. Each form is built on the first call and kept in a function-local
 * static, so later calls return the same reference. Every field here is required, including those
 * whose value may be null, so a client can count on finding each key. A member added to a struct
 * stays unknown to its form until it is also named here.
 */
#include "api/schemas/answers.hpp"

#include "backend/core/model_schema.hpp"

namespace vx::api::schemas {

const model::SchemaBase& Message::model_schema() {
  using C = Message;
  static const auto& schema = model::Schema<C>::define("Message").field("message", &C::message).required();
  return schema;
}

// The three lists hold records with forms of their own: AdaptorLight from the adaptor schemas,
// ConnectionLight and InvalidConnectionLight from the connection schemas. A change to one of those
// also changes this answer.
const model::SchemaBase& ConnectionListing::model_schema() {
  using C = ConnectionListing;
  static const auto& schema = model::Schema<C>::define("ConnectionListing")
                                  .field("adaptors", &C::adaptors).required()
                                  .field("connections", &C::connections).required()
                                  .field("invalid_connections", &C::invalid_connections).required();
  return schema;
}

// The query is required although it is null for text that could not be parsed; a reader tells the
// two cases apart by the value, not by a missing key.
const model::SchemaBase& ParsedQuery::model_schema() {
  using C = ParsedQuery;
  static const auto& schema = model::Schema<C>::define("ParsedQuery")
                                  .field("query", &C::query).required()
                                  .field("query_string", &C::query_string).required()
                                  .field("validation_issues", &C::validation_issues).required();
  return schema;
}

const model::SchemaBase& FormulaValidationResult::model_schema() {
  using C = FormulaValidationResult;
  static const auto& schema = model::Schema<C>::define("FormulaValidationResult")
                                  .field("valid", &C::valid).required()
                                  .field("validation_issues", &C::validation_issues).required();
  return schema;
}

const model::SchemaBase& CreatedScript::model_schema() {
  using C = CreatedScript;
  static const auto& schema = model::Schema<C>::define("CreatedScript")
                                  .field("script_file", &C::script_file).required()
                                  .field("code", &C::code).required();
  return schema;
}

const model::SchemaBase& ScriptText::model_schema() {
  using C = ScriptText;
  static const auto& schema = model::Schema<C>::define("ScriptText")
                                  .field("filename", &C::filename).required()
                                  .field("code", &C::code).required();
  return schema;
}

// Carries no flag of its own: an empty errors list is the sign of a sound script.
const model::SchemaBase& ScriptFindings::model_schema() {
  using C = ScriptFindings;
  static const auto& schema = model::Schema<C>::define("ScriptFindings")
                                  .field("filename", &C::filename).required()
                                  .field("errors", &C::errors).required();
  return schema;
}

// Has the fields of ScriptFindings and adds the verdict as a separate boolean. Nothing in the form
// ties valid to errors, so the code that fills the record has to keep the two in agreement.
const model::SchemaBase& ScriptValidation::model_schema() {
  using C = ScriptValidation;
  static const auto& schema = model::Schema<C>::define("ScriptValidation")
                                  .field("filename", &C::filename).required()
                                  .field("errors", &C::errors).required()
                                  .field("valid", &C::valid).required();
  return schema;
}

const model::SchemaBase& DeletedScript::model_schema() {
  using C = DeletedScript;
  static const auto& schema = model::Schema<C>::define("DeletedScript").field("deleted", &C::deleted).required();
  return schema;
}

// The subject is an optional member but a required key, so a certificate file that names none is
// answered with a null subject.
const model::SchemaBase& CertificateInfo::model_schema() {
  using C = CertificateInfo;
  static const auto& schema = model::Schema<C>::define("CertificateInfo")
                                  .field("filename", &C::filename).required()
                                  .field("size", &C::size).required()
                                  .field("uploaded_at", &C::uploaded_at).required()
                                  .field("subject", &C::subject).required();
  return schema;
}

// The struct starts success as true, so code that fills in the filename alone still writes a
// complete answer.
const model::SchemaBase& DeletedCertificate::model_schema() {
  using C = DeletedCertificate;
  static const auto& schema = model::Schema<C>::define("DeletedCertificate")
                                  .field("success", &C::success).required()
                                  .field("filename", &C::filename).required();
  return schema;
}

// The time of the last view is plain text here, not a DateTime, so this form does not check its
// format.
const model::SchemaBase& RecentProject::model_schema() {
  using C = RecentProject;
  static const auto& schema = model::Schema<C>::define("RecentProject")
                                  .field("id", &C::id).required()
                                  .field("name", &C::name).required()
                                  .field("path", &C::path).required()
                                  .field("last_viewed", &C::last_viewed).required();
  return schema;
}

}  // namespace vx::api::schemas
