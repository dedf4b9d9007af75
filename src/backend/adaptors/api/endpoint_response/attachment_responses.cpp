/*
 * Turns an HTTP response into the result of four endpoint kinds, with all the work done in the
 * constructors. The base constructor runs first, and a constructor with more to read returns at
 * once when is_success is false after it. If reading then fails, the two attachment kinds record
 * the error on the response, whereas the batch insert throws and no response object comes into
 * being. Cancellation is caught ahead of other exceptions and rethrown, so it is never recorded as
 * a failed response.
 */
#include "backend/adaptors/api/endpoint_response/attachment_responses.hpp"

#include <exception>
#include <string>
#include <utility>

#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/core/base64.hpp"
#include "backend/core/errors.hpp"
#include "backend/projects/steps/failure_trace.hpp"
#include "backend/projects/variables.hpp"

namespace vx::adaptors::api {

// The base class does everything here; this type only fixes the endpoint kind.
ExtractHTMLEndpointResponse::ExtractHTMLEndpointResponse(const ExtractHTMLEndpoint& endpoint_in, Connection* connection_in,
                                                         std::shared_ptr<const HTTPResponse> http_response_in,
                                                         const std::vector<std::shared_ptr<projects::Variable>>* variables)
    : EndpointResponse(endpoint_in, connection_in, std::move(http_response_in), variables) {}

ExtractAttachmentResponse::ExtractAttachmentResponse(const ExtractAttachmentEndpoint& endpoint_in, Connection* connection_in,
                                                     std::shared_ptr<const HTTPResponse> http_response_in,
                                                     const AttachmentMetadata& attachment_data,
                                                     const std::vector<std::shared_ptr<projects::Variable>>* variables)
    : EndpointResponse(endpoint_in, connection_in, std::move(http_response_in), variables) {
  if (!is_success) return;
  try {
    // The initializer list has moved http_response_in away, so the body has to be read through the
    // http_response member.
    const std::string& body = http_response->content;
    // A body declared as Base64 is taken over unchanged, since encoding it again would corrupt the
    // file. Any other body is encoded here: the bytes "Man" become "TWFu".
    std::string base64_data =
        endpoint_in.attachment_response_format == AttachmentResponseFormat::Base64 ? body : base64_encode(body);
    // Name, type, size and record come from the metadata passed in, not from this response, which
    // supplies only the content.
    attachment.emplace(attachment_data.file_name, attachment_data.url, std::move(base64_data), attachment_data.file_type,
                       attachment_data.file_size, attachment_data.record_id);
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    // Clearing it keeps the rule that a response marked as failed carries no attachment.
    attachment.reset();
    is_success = false;
    errors.push_back(projects::failure_trace(e));
  }
}

ExtractAttachmentMetadataResponse::ExtractAttachmentMetadataResponse(
    const AttachmentMetadataEndpoint& endpoint_in, Connection* connection_in,
    std::shared_ptr<const HTTPResponse> http_response_in, std::optional<std::int64_t> pagination_offset_value_in,
    const std::vector<std::shared_ptr<projects::Variable>>* variables)
    : ExtractEndpointResponse(endpoint_in, connection_in, std::move(http_response_in), pagination_offset_value_in,
                              variables) {
  if (!is_success) return;
  // An answer without entries is no failure: the response stays successful and nothing is built.
  if (!data_list.is_list() || data_list.as_list().items.empty()) return;
  try {
    auto member = [&](const projects::ValueOrFormula& path, const Value& entry) {
      // A path that was not configured gives null, and AttachmentMetadata::from_json decides
      // whether that field may be null. Other paths are looked up within the single entry, not
      // from the top of the answer.
      return path.is_empty() ? Value() : get_value_by_path(path, false, entry);
    };
    std::vector<AttachmentMetadata> built;
    built.reserve(data_list.as_list().items.size());
    for (const Value& entry : data_list.as_list().items) {
      ValueMap fields;
      fields.set(Value("record_id"), member(endpoint_in.attachment_record_id_path, entry));
      fields.set(Value("url"), member(endpoint_in.attachment_url_path, entry));
      fields.set(Value("file_name"), member(endpoint_in.attachment_file_name_path, entry));
      fields.set(Value("file_size"), member(endpoint_in.attachment_file_size_path, entry));
      fields.set(Value("file_type"), member(endpoint_in.attachment_file_type_path, entry));
      built.push_back(AttachmentMetadata::from_json(Value(std::make_shared<ValueMap>(std::move(fields)))));
    }
    // The list is set only after every entry has been converted. If the third of five fails, the
    // two already built are discarded and the error is recorded.
    attachment_metadata_list = std::move(built);
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    fail_with(e);
  }
}

// The address of `endpoint_in` is kept in multiple_endpoint, so the endpoint has to outlive this
// response wherever that pointer is used.
InsertMultipleEndpointResponse::InsertMultipleEndpointResponse(const InsertMultipleEndpoint& endpoint_in,
                                                               Connection* connection_in,
                                                               std::shared_ptr<const HTTPResponse> http_response_in,
                                                               const std::vector<std::shared_ptr<projects::Variable>>* variables)
    : EndpointResponse(endpoint_in, connection_in, std::move(http_response_in), variables), multiple_endpoint(&endpoint_in) {
  if (!is_success) return;
  auto list_at = [&](const projects::ValueOrFormula& path) {
    // A path that was not configured gives an empty list, not null, so the five results can be
    // told apart from a failed read, which throws.
    return path.is_empty() ? Value::list() : get_value_by_path(path, true);
  };
  // One unreadable list fails the whole construction, even when the ids were already read. With
  // status 200 the caller gets "The service answered 200 but its answer could not be read",
  // followed by the cause.
  try {
    target_ids = list_at(endpoint_in.ids_path);
    error_messages = list_at(endpoint_in.error_messages_path);
    warning_messages = list_at(endpoint_in.warning_messages_path);
    success_flags = list_at(endpoint_in.success_flags_path);
    skipped_flags = list_at(endpoint_in.skipped_flags_path);
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    // The batch was answered as a success: what the answer cannot tell
    // leaves its records possibly written, never unwritten.
    throw ValueError("The service answered " + std::to_string(status_code) + " but its answer could not be read (" +
                     e.what() + "), so the service may hold the records.");
  }
}

}  // namespace vx::adaptors::api
