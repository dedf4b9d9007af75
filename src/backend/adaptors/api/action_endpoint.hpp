#pragma once
// The endpoint action: a table operation carried out through one endpoint
// of the adaptor, named by its id or identifier and looked up anew at every
// use (a reloaded adaptor is reached at once).
//
// Writes never raise for one record or one batch: each record's outcome
// goes onto its report, and new identifiers are copied back onto the
// records. A missing endpoint, or one of another kind than the operation
// needs, fails the operation before any request.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/adaptors/api/action_base.hpp"

namespace vx::adaptors::api {

struct Endpoint;
using AdaptorEndpoint = Endpoint;

class EndpointAction : public Action {
 public:
  [[nodiscard]] std::string_view action_type() const noexcept override { return "endpoint"; }
  [[nodiscard]] ActionPtr clone() const override;
  std::optional<std::string> endpoint_id;
  std::optional<std::string> response_parameter;  // never written, never read

  // The adaptor's endpoint named by `endpoint_id` (by id, else identifier);
  // null without an adaptor, an id, or a match.
  [[nodiscard]] std::shared_ptr<AdaptorEndpoint> endpoint() const;
  static const model::SchemaBase& model_schema();

  // One request; none (the failure logged) when the reply is unsuccessful
  // or holds no record.
  [[nodiscard]] RecordPtr extract_single_record(const APITable& api_table, const std::string& record_id,
                                                APIConnection* connection, const OperationOptions& options) override;
  // One chunk per page, never repeating a record; with an extract_single
  // action in the set every record is read in full by its identifier
  // (action_endpoint_extract.cpp).
  [[nodiscard]] RecordChunks extract(const APITable& api_table, APIConnection* connection,
                                     const ExtractOptions& options) override;
  // Through a Source Count endpoint, or the totals of an Extract endpoint.
  [[nodiscard]] std::int64_t source_count(const APITable& api_table, APIConnection* connection,
                                          const QueryPtr& query, const OperationOptions& options) override;
  // One request per record, at most max_threads at once.
  void insert(const APITable& api_table, const RecordList& records, APIConnection* connection,
              const OperationOptions& options) override;
  // One batch per request; the batch size is fixed by the caller or adapts
  // per table to the endpoint's response times.
  void insert_multi(const APITable& api_table, const RecordList& records, APIConnection* connection,
                    std::optional<std::int64_t> batch_size, const OperationOptions& options) override;
  // One request per record; at most three in flight whatever max_threads.
  void update(const APITable& api_table, const RecordList& records, const RecordList& existing_records,
              APIConnection* connection, const OperationOptions& options) override;
  void update_multi(const APITable& api_table, const RecordList& records, const RecordList& existing_records,
                    APIConnection* connection, std::optional<std::int64_t> batch_size,
                    const OperationOptions& options) override;
  [[nodiscard]] FieldMap extract_field_metadata(APITable& api_table, APIConnection* connection,
                                                const OperationOptions& options) override;
  void apply_choice_field_metadata(APITable& api_table, APIConnection* connection,
                                   const OperationOptions& options) override;
  void extract_attachment_metadata(const RecordList& records, APIConnection* connection,
                                   const OperationOptions& options) override;
  [[nodiscard]] std::optional<Attachment> extract_attachment(const RecordPtr& record,
                                                             const AttachmentMetadata& attachment_meta,
                                                             APIConnection* connection,
                                                             const OperationOptions& options) override;
  void insert_attachment(const RecordPtr& record, const Attachment& attachment, APIConnection* connection,
                         const OperationOptions& options) override;

 private:
  // The endpoint as the kind `Kind` (named `kind_name`) for `operation`:
  // "Could not find endpoint '<endpoint_id>' for the '<operation>' action."
  // without one, a kind error naming both kinds for another kind.
  template <class Kind>
  [[nodiscard]] std::shared_ptr<const Kind> endpoint_as(std::string_view operation) const;
  [[noreturn]] void refuse(std::string_view operation) const;
  // The single read, its record made for `into` (the table the records of
  // the calling read belong to).
  [[nodiscard]] RecordPtr read_single_record(const APITable& api_table, const std::shared_ptr<Table>& into,
                                             const std::string& record_id, APIConnection* connection,
                                             const OperationOptions& options) const;
  void write_multiple(const APITable& api_table, const RecordList& records, APIConnection* connection,
                      std::optional<std::int64_t> batch_size, const OperationOptions& options, bool updating);
};

}  // namespace vx::adaptors::api
