/*
 * Ties the JSON keys of the script check and the test run to struct members and attaches the
 * limits on them. Each model_schema keeps its schema in a function-local static, built on the
 * first call, once even if threads race for it, and handed out by reference afterwards. Both
 * request schemas put the same length limit and text check on the script.
 */
#include "api/schemas/run_script.hpp"

#include "api/validation.hpp"
#include "backend/core/model_schema.hpp"

namespace vx::api::schemas {

namespace {

// A script is text: one with bytes that are not UTF-8, a lone surrogate
// (a JSON "\ud800") or a NUL can be neither parsed nor handed to the
// runner, so the body is refused before either is tried.
std::optional<std::string> script_problem(const Value& v) {
  // Returning nullopt means no problem was found; a value that is not a string passes, as this
  // check judges text only.
  if (!v.is_string()) return std::nullopt;
  return script_text_problem(v.as_string());
}

}  // namespace

const model::SchemaBase& ValidateScriptRequest::model_schema() {
  using C = ValidateScriptRequest;
  static const auto& schema = model::Schema<C>::define("ValidateScriptRequest")
                                  .field("script", &C::script)
                                  .check(model::max_length(MAX_SCRIPT_CHARACTERS))
                                  .check(script_problem);
  return schema;
}

const model::SchemaBase& ValidateScriptIssue::model_schema() {
  using C = ValidateScriptIssue;
  // Only message is marked required; line and col are optional members, so an issue can be given
  // without a position.
  static const auto& schema = model::Schema<C>::define("ValidateScriptIssue")
                                  .field("line", &C::line)
                                  .field("col", &C::col)
                                  .field("message", &C::message).required();
  return schema;
}

const model::SchemaBase& ValidateScriptResponse::model_schema() {
  using C = ValidateScriptResponse;
  static const auto& schema = model::Schema<C>::define("ValidateScriptResponse").field("errors", &C::errors).required();
  return schema;
}

const model::SchemaBase& TestScriptRequest::model_schema() {
  using C = TestScriptRequest;
  // A check applies to the field named just before it, so the order of this chain matters: moved
  // past the next field(), it would bind to another member. The timeout may run from 1 to 600 with
  // both ends allowed, so 600 passes and 601 does not.
  static const auto& schema =
      model::Schema<C>::define("TestScriptRequest")
          .field("script", &C::script).check(model::max_length(MAX_SCRIPT_CHARACTERS)).check(script_problem)
          .field("inputs", &C::inputs)
          .field("declared_outputs", &C::declared_outputs)
          .field("timeout_seconds", &C::timeout_seconds).check(model::ge(1)).check(model::le(MAX_TEST_TIMEOUT_SECONDS));
  return schema;
}

const model::SchemaBase& TestScriptArtifact::model_schema() {
  using C = TestScriptArtifact;
  static const auto& schema = model::Schema<C>::define("TestScriptArtifact")
                                  .field("name", &C::name).required()
                                  .field("size_bytes", &C::size_bytes).required();
  return schema;
}

const model::SchemaBase& TestScriptResponse::model_schema() {
  using C = TestScriptResponse;
  // The keys are "stdout" and "stderr", but the members carry a _text suffix because the C library
  // defines stdout and stderr as macros. Only ok is required.
  static const auto& schema = model::Schema<C>::define("TestScriptResponse")
                                  .field("ok", &C::ok).required()
                                  .field("outputs", &C::outputs)
                                  .field("artifacts", &C::artifacts)
                                  .field("log", &C::log)
                                  .field("stdout", &C::stdout_text)
                                  .field("stderr", &C::stderr_text)
                                  .field("timeout", &C::timeout)
                                  .field("error_type", &C::error_type)
                                  .field("error_message", &C::error_message)
                                  .field("traceback", &C::traceback);
  return schema;
}

}  // namespace vx::api::schemas
