#pragma once
// The replies of the endpoint kinds that fetch an HTML page, download one
// attachment, describe a record's attachments page by page, or write a
// batch of records.
//
//   ExtractAttachmentResponse download(endpoint, &connection, reply, metadata);
//   if (download.attachment) record.attachments().push_back(*download.attachment);
//
//   InsertMultipleEndpointResponse written(endpoint, &connection, reply);
//   // entry i of written.target_ids belongs to the i-th record sent
#include <memory>
#include <optional>
#include <vector>

#include "backend/adaptors/api/endpoint_response/endpoint_response.hpp"
#include "backend/adaptors/api/endpoint_response/extract_response.hpp"
#include "backend/data_model/attachment.hpp"

namespace vx::adaptors::api {

struct AttachmentMetadataEndpoint;
struct ExtractAttachmentEndpoint;
struct ExtractHTMLEndpoint;
struct InsertMultipleEndpoint;

// The HTML is the reply text; nothing more is read.
class ExtractHTMLEndpointResponse : public EndpointResponse {
 public:
  ExtractHTMLEndpointResponse(const ExtractHTMLEndpoint& endpoint, Connection* connection,
                              std::shared_ptr<const HTTPResponse> http_response,
                              const std::vector<std::shared_ptr<projects::Variable>>* variables = nullptr);
};

// One downloaded file: the body's bytes in Base64 (taken as they are when
// the endpoint says the body already is Base64), described by the metadata
// it was asked for. A file that cannot be built makes the response
// unsuccessful with the failure's trace.
class ExtractAttachmentResponse : public EndpointResponse {
 public:
  ExtractAttachmentResponse(const ExtractAttachmentEndpoint& endpoint, Connection* connection,
                            std::shared_ptr<const HTTPResponse> http_response, const AttachmentMetadata& attachment_data,
                            const std::vector<std::shared_ptr<projects::Variable>>* variables = nullptr);

  std::optional<Attachment> attachment;  // none unless the reply succeeded and the file was built
};

// One description per row of a page; all of them or, when one cannot be
// built, none and an unsuccessful page.
class ExtractAttachmentMetadataResponse : public ExtractEndpointResponse {
 public:
  ExtractAttachmentMetadataResponse(const AttachmentMetadataEndpoint& endpoint, Connection* connection,
                                    std::shared_ptr<const HTTPResponse> http_response,
                                    std::optional<std::int64_t> pagination_offset_value,
                                    const std::vector<std::shared_ptr<projects::Variable>>* variables = nullptr);

  std::vector<AttachmentMetadata> attachment_metadata_list;
};

// The per-record outcome of a batch write as five positional lists, as the
// reply holds them (lengths are the caller's to check). All none when the
// reply failed; an unconfigured path gives an empty list. A lookup that
// fails fails the construction, saying that the service, which answered
// the write as a success, may hold the records.
class InsertMultipleEndpointResponse : public EndpointResponse {
 public:
  InsertMultipleEndpointResponse(const InsertMultipleEndpoint& endpoint, Connection* connection,
                                 std::shared_ptr<const HTTPResponse> http_response,
                                 const std::vector<std::shared_ptr<projects::Variable>>* variables = nullptr);

  const InsertMultipleEndpoint* multiple_endpoint = nullptr;
  Value target_ids;
  Value error_messages;
  Value warning_messages;
  Value success_flags;
  Value skipped_flags;
};

// The same reply under the name the update actions use.
class UpdateMultipleEndpointResponse : public InsertMultipleEndpointResponse {
 public:
  using InsertMultipleEndpointResponse::InsertMultipleEndpointResponse;
};

}  // namespace vx::adaptors::api
