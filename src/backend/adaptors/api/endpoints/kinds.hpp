#pragma once
// The endpoint kinds of an adaptor file, each a class of its own under the
// base `Endpoint` (endpoints.hpp), told apart in the file by "name":
//
//   Endpoint "Basic"
//     TestEndpoint "Test"
//     ExtractEndpoint "Extract"
//       AttachmentMetadataEndpoint "Extract Attachment Metadata"
//       TablesEndpoint "Metadata Tables", FieldsEndpoint "Metadata Fields",
//       ChoiceFieldEndpoint "Metadata Choice Fields",
//       RelationshipSearchEndpoint "Metadata Relationships"
//     SourceCountEndpoint "Source Count"
//     ExtractSingleEndpoint, ExtractHTMLEndpoint, ExtractAttachmentEndpoint
//     AbstractInsertEndpoint (formats records; no kind of its own)
//       InsertEndpoint "Insert"            -> UpdateEndpoint "Update"
//       InsertMultipleEndpoint "Insert Multiple" -> UpdateMultipleEndpoint
//     InsertAttachmentEndpoint "Insert Attachment"
//     OAuth2Endpoint, JsonWebTokenEndpoint, TokenAuthEndpoint (token fetches)
//
// Other code tests capabilities by class: an endpoint formats records when
// it is an AbstractInsertEndpoint and sends batches when it is an
// InsertMultipleEndpoint (Update and Update Multiple included).
//
// Fields ending in `_id` name another part of the same adaptor; the object
// they name sits in the field without `_id`, is set by the adaptor's
// linking (load_adaptor_references) and is never written.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adaptors/api/endpoints.hpp"
#include "backend/adaptors/api/endpoints/request_options.hpp"
#include "backend/data_model/table.hpp"

namespace vx {
class DataFormatSet;
class Record;
}

namespace vx::filter {
class QueryLanguage;
}

namespace vx::adaptors::api {

struct Pagination;
class ActionSet;
class ExtractEndpointResponse;
class FieldFormatScheme;
class RecordFormatMethod;
struct AttachmentMetadataEndpoint;

// The boilerplate every concrete kind declares.
#define VX_ENDPOINT_KIND(Name, Description)                                                  \
  static constexpr std::string_view kName = Name;                                            \
  [[nodiscard]] std::string_view name() const noexcept override { return kName; }            \
  [[nodiscard]] std::string_view description() const noexcept override { return Description; } \
  [[nodiscard]] Value to_json() const override;                                              \
  [[nodiscard]] std::shared_ptr<Endpoint> clone() const override;                            \
  bool read_fields(const Value& input, model::ReadContext& ctx) override;                    \
  [[nodiscard]] const model::SchemaBase& stored_schema() const override { return model_schema(); } \
  static const model::SchemaBase& model_schema()

// A request made ready by a kind's preparation, to send as it is through
// send_http_request (the endpoint test harness shows what it holds).
struct PreparedRequest {
  EndpointInfo endpoint_info;
  std::vector<projects::VariablePtr> variables;
  Value formatted;  // the formatted record or list of records; none for uploads
};

// Per-table batch sizes an endpoint learns while it runs; in memory only.
// Shared by the concurrent requests of a run, so every access takes the
// endpoint's mutex. A copy starts with the same sizes and a lock of its own.
class BatchSizeCache {
 public:
  BatchSizeCache() = default;
  BatchSizeCache(const BatchSizeCache& other) : sizes_(other.snapshot()) {}
  BatchSizeCache& operator=(const BatchSizeCache& other);
  ~BatchSizeCache() = default;

  [[nodiscard]] std::optional<std::int64_t> get(std::string_view table_name) const;
  void set(const std::string& table_name, std::int64_t size);
  // Stores `size` unless a smaller one is stored already, in one step, so
  // concurrent writers can only lower a table's size.
  void lower(const std::string& table_name, std::int64_t size);
  [[nodiscard]] std::map<std::string, std::int64_t, std::less<>> snapshot() const;
  // The lock that callers hold while they read and rewrite a table's size:
  // made on first request, the same one afterwards.
  [[nodiscard]] std::shared_ptr<std::mutex> batch_size_lock() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::int64_t, std::less<>> sizes_;
  mutable std::shared_ptr<std::mutex> batch_size_lock_;
};

struct TestEndpoint : Endpoint {
  VX_ENDPOINT_KIND("Test", "A test endpoint is for testing a connection works and is authenticated.");
};

// --- reading tables -------------------------------------------------------------

struct ExtractEndpoint : Endpoint {
  VX_ENDPOINT_KIND("Extract", "An extract endpoint is used for extracting paginated records from tables.");
  ExtractEndpoint();

  std::optional<std::string> pagination_id;  // id or name; after linking the scheme's id
  const Pagination* pagination = nullptr;
  std::optional<std::string> query_language_id;  // id or name, kept as given
  const filter::QueryLanguage* query_language = nullptr;
  projects::ValueOrFormula record_list_path;
  std::vector<std::string> field_dict_paths;  // blank entries dropped when read
  projects::ValueOrFormula attachment_path;
  projects::ValueOrFormula attachment_list_path;
  projects::ValueOrFormula attachment_record_id_path;
  projects::ValueOrFormula attachment_url_path;
  projects::ValueOrFormula attachment_file_name_path;
  projects::ValueOrFormula attachment_file_size_path;
  projects::ValueOrFormula attachment_file_type_path;
  std::optional<std::string> attachment_metadata_endpoint_id;  // id or identifier
  // Only an endpoint of the Attachment Metadata kind (it may be this
  // endpoint itself).
  const AttachmentMetadataEndpoint* attachment_metadata_endpoint = nullptr;
  // Learnt while reads run; endpoints are shared read-only, and the cache
  // locks itself.
  mutable BatchSizeCache table_batch_size_cache;

  // One page: the request prepared from `options` (page size, filter text,
  // parameter defaults, on copies), then one exchange with time-outs raised
  // (retries off with disable_retries), the reply as an
  // ExtractEndpointResponse at `offset`, its errors logged when it failed.
  // Returned either way. The caller's method and header inheritance never
  // reach the exchange: a page is read as the endpoint defines it.
  // `sent_variables`, when given, receives the variables the request was
  // resolved with (what the kinds built on this one hand their responses).
  [[nodiscard]] std::shared_ptr<ExtractEndpointResponse> request_page(
      APIConnection& api_connection, const RequestOptions& options,
      std::vector<projects::VariablePtr>* sent_variables = nullptr) const;
  [[nodiscard]] std::shared_ptr<EndpointResponse> request(APIConnection& api_connection,
                                                          const RequestOptions& options) const override;

  [[nodiscard]] const VariableCatalogue& variable_info() const override;
  void load_adaptor_references(const APIAdaptor& adaptor) override;
  void prepare_input(ValueMap& input) const override;
  void post_init() override;
};

struct SourceCountEndpoint : Endpoint {
  VX_ENDPOINT_KIND("Source Count",
                   "A source count endpoint is used to retrieve the total number of records in a table, optionally "
                   "filtered by a query.");
  SourceCountEndpoint();

  std::optional<std::string> pagination_id;
  const Pagination* pagination = nullptr;
  std::optional<std::string> query_language_id;
  const filter::QueryLanguage* query_language = nullptr;
  projects::ValueOrFormula count_path;

  // A count path with a constant, or a linked pagination scheme that reads
  // a total.
  [[nodiscard]] bool supports_source_count() const;
  [[nodiscard]] const VariableCatalogue& variable_info() const override;
  void load_adaptor_references(const APIAdaptor& adaptor) override;
};

struct ExtractSingleEndpoint : Endpoint {
  VX_ENDPOINT_KIND("Extract Single", "An extract single endpoint is used to extract data for a single record.");
  [[nodiscard]] std::shared_ptr<EndpointResponse> request(APIConnection& api_connection,
                                                          const RequestOptions& options) const override;

  std::string record_path;  // required; empty: every response fails
  std::vector<std::string> field_dict_paths;

  [[nodiscard]] const VariableCatalogue& variable_info() const override;
  void post_init() override;
};

struct ExtractHTMLEndpoint : Endpoint {
  VX_ENDPOINT_KIND("Extract HTML", "An extract HTML endpoint is used to extract HTML for a single record.");
  [[nodiscard]] std::shared_ptr<EndpointResponse> request(APIConnection& api_connection,
                                                          const RequestOptions& options) const override;

  std::string html_xpath;  // required; stored and edited, never evaluated
};

enum class AttachmentResponseFormat { Binary, Base64 };

struct ExtractAttachmentEndpoint : Endpoint {
  VX_ENDPOINT_KIND("Extract Attachment", "An extract attachment endpoint is used to retrieve attachments.");
  [[nodiscard]] std::shared_ptr<EndpointResponse> request(APIConnection& api_connection,
                                                          const RequestOptions& options) const override;

  AttachmentResponseFormat attachment_response_format = AttachmentResponseFormat::Binary;  // required

  [[nodiscard]] const VariableCatalogue& variable_info() const override;
};

struct AttachmentMetadataEndpoint : ExtractEndpoint {
  VX_ENDPOINT_KIND("Extract Attachment Metadata",
                   "This endpoint can be used to retrieve attachment metadata for a given record.");
  [[nodiscard]] std::shared_ptr<EndpointResponse> request(APIConnection& api_connection,
                                                          const RequestOptions& options) const override;

  bool supports_batching = false;

  [[nodiscard]] const VariableCatalogue& variable_info() const override;
};

// --- writing records ---------------------------------------------------------------

enum class UnmappedFieldActions { Ignore, SetNone, SetEmptyString };

struct AbstractInsertEndpoint : Endpoint {
  // "insert" or "update".
  [[nodiscard]] virtual std::string_view format_for() const noexcept = 0;

  std::shared_ptr<RecordFormatMethod> record_format_method;  // required
  std::optional<std::string> data_format_set_id;
  const DataFormatSet* data_format_set = nullptr;
  std::optional<std::string> field_format_scheme_id;
  const FieldFormatScheme* field_format_scheme = nullptr;
  UnmappedFieldActions unmapped_field_action = UnmappedFieldActions::Ignore;
  bool remove_null_fields = false;  // required
  std::vector<std::string> exclude_fields;

  // The payload the service expects for `record` (its table set): the data
  // written by the data format set, the unmapped-field action, the field
  // format scheme, nulls dropped, exclusions, then the record format
  // method. Changes neither the record nor the endpoint. ValueError
  // "Invalid endpoint - no data format set has been specified for the
  // insert endpoint '<identifier>'." without a data format set; a failing
  // record format method is logged ("Error formatting record data: <e>")
  // and its error passes on.
  [[nodiscard]] Value format_record(const Record& record, Logging* logger) const;
  // The set's written form of each value of a mapping (keys and order
  // kept); the invalid-endpoint error without a data format set.
  [[nodiscard]] Value format_values(const Value& mapping) const;
  [[noreturn]] void no_data_format_set() const;

  [[nodiscard]] const VariableCatalogue& variable_info() const override;
  void load_adaptor_references(const APIAdaptor& adaptor) override;
  void prepare_input(ValueMap& input) const override;
};

struct InsertEndpoint : AbstractInsertEndpoint {
  VX_ENDPOINT_KIND("Insert", "An insert endpoint is used to push a record into a target table.");
  [[nodiscard]] std::shared_ptr<EndpointResponse> request(APIConnection& api_connection,
                                                          const RequestOptions& options) const override;
  [[nodiscard]] std::string_view format_for() const noexcept override { return "insert"; }
  InsertEndpoint();

  bool send_record_in_data = false;  // required
  projects::ValueOrFormula id_path;  // empty: the id comes from the response parameters

  // The record formatted, the record and field-value variables after the
  // caller's, and the formatted record as the body when
  // send_record_in_data; from a copy of `endpoint_info` (none: the
  // endpoint's own).
  [[nodiscard]] PreparedRequest prepare_record_request(const Record& record, const EndpointInfo* endpoint_info,
                                                       const std::vector<projects::VariablePtr>* variables,
                                                       Logging* logger) const;

  [[nodiscard]] const VariableCatalogue& variable_info() const override;
};

struct UpdateEndpoint : InsertEndpoint {
  VX_ENDPOINT_KIND("Update", "An update endpoint is used to update a record that already exists on the server.");
  [[nodiscard]] std::string_view format_for() const noexcept override { return "update"; }
};

struct InsertMultipleEndpoint : AbstractInsertEndpoint {
  VX_ENDPOINT_KIND("Insert Multiple", "An insert multiple endpoint is used to push a batch of records into a target table.");
  [[nodiscard]] std::shared_ptr<EndpointResponse> request(APIConnection& api_connection,
                                                          const RequestOptions& options) const override;
  [[nodiscard]] std::string_view format_for() const noexcept override { return "insert"; }
  InsertMultipleEndpoint();

  bool send_record_list_in_data = false;  // required
  std::int64_t max_page_size = 100;
  projects::ValueOrFormula ids_path;
  projects::ValueOrFormula error_messages_path;
  projects::ValueOrFormula warning_messages_path;
  projects::ValueOrFormula success_flags_path;
  projects::ValueOrFormula skipped_flags_path;
  BatchSizeCache table_submit_batch_size_cache;

  // Every record formatted, the five batch variables after the caller's,
  // and the list as the body when send_record_list_in_data. ValueError for
  // an empty batch.
  [[nodiscard]] PreparedRequest prepare_record_list_request(const std::vector<std::shared_ptr<Record>>& record_list,
                                                            const EndpointInfo* endpoint_info,
                                                            const std::vector<projects::VariablePtr>* variables,
                                                            Logging* logger) const;

  // The table's size, or a tenth of max_page_size (at least 1); stores
  // nothing.
  [[nodiscard]] std::int64_t get_current_batch_size(std::string_view table_name) const;
  void set_batch_size(const std::string& table_name, std::int64_t size);
  [[nodiscard]] std::shared_ptr<std::mutex> get_batch_size_lock() const {
    return table_submit_batch_size_cache.batch_size_lock();
  }
  // After an answered batch of `current_batch_size` records: a quick answer
  // (below half the time-out) grows the table's size by a tenth of
  // max_page_size (at most max_page_size), unless another batch changed it
  // since this one was cut; a slow one shrinks it by a fifth (at least 1),
  // always. Callers hold get_batch_size_lock() around it.
  void update_adaptive_batch_size(const std::string& table_name, std::int64_t response_time_ms,
                                  std::int64_t current_batch_size, double timeout_ms, Logging* logger);

  [[nodiscard]] const VariableCatalogue& variable_info() const override;
};

struct UpdateMultipleEndpoint : InsertMultipleEndpoint {
  VX_ENDPOINT_KIND("Update Multiple",
                   "An update multiple endpoint is used to update a batch of records that already exist on the server.");
  [[nodiscard]] std::string_view format_for() const noexcept override { return "update"; }
};

struct InsertAttachmentEndpoint : Endpoint {
  VX_ENDPOINT_KIND("Insert Attachment", "An insert attachment endpoint is used to upload an attachment to a record.");
  [[nodiscard]] std::shared_ptr<EndpointResponse> request(APIConnection& api_connection,
                                                          const RequestOptions& options) const override;

  bool send_attachment_in_data = false;  // required

  // The attachment and record variables after the caller's (the content
  // decoded here, so bad base64 fails before anything is sent), and the
  // content as the body when send_attachment_in_data.
  [[nodiscard]] PreparedRequest prepare_attachment_request(const Attachment* attachment, const Record* record,
                                                           const EndpointInfo* endpoint_info,
                                                           const std::vector<projects::VariablePtr>* variables) const;

  [[nodiscard]] const VariableCatalogue& variable_info() const override;
};

// --- the schema of the remote system --------------------------------------------------

struct TablesEndpoint : ExtractEndpoint {
  VX_ENDPOINT_KIND("Metadata Tables", "Extract Table definitions from the server.");
  [[nodiscard]] std::shared_ptr<EndpointResponse> request(APIConnection& api_connection,
                                                          const RequestOptions& options) const override;
  TablesEndpoint();

  std::optional<std::string> primary_key_field_name;
  std::shared_ptr<ActionSet> action_set;  // required; the operations of every table found
  std::string table_name_path;  // required
  std::optional<std::string> table_id_path;
  std::optional<std::string> table_label_path;
  std::optional<std::string> table_description_path;
  std::optional<std::string> parent_table_name_path;
  std::optional<std::string> parent_table_id_path;
  std::optional<std::string> field_list_path;
  std::optional<std::string> field_name_path;
  std::optional<std::string> field_label_path;
  std::optional<std::string> field_description_path;
  std::optional<std::string> field_type_path;
  projects::ValueOrFormula display_field;
  TableAppearance appearance;

  // Where a page holds its tables: the record list path itself.
  [[nodiscard]] const projects::ValueOrFormula& table_list_path() const noexcept { return record_list_path; }
  [[nodiscard]] const VariableCatalogue& variable_info() const override;
};

struct FieldsEndpoint : ExtractEndpoint {
  VX_ENDPOINT_KIND("Metadata Fields", "Extract Field definitions from the server.");
  [[nodiscard]] std::shared_ptr<EndpointResponse> request(APIConnection& api_connection,
                                                          const RequestOptions& options) const override;
  FieldsEndpoint();

  projects::ValueOrFormula primary_key;  // required
  std::string field_name_path;           // required
  std::optional<std::string> field_label_path;
  std::optional<std::string> field_description_path;
  std::optional<std::string> field_type_path;
  projects::ValueOrFormula required_on_create;
  projects::ValueOrFormula required_on_update;
  projects::ValueOrFormula readable;
  projects::ValueOrFormula creatable;
  projects::ValueOrFormula updatable;
  projects::ValueOrFormula queryable;
  projects::ValueOrFormula display_field;
  projects::ValueOrFormula suggested_choices;
  projects::ValueOrFormula choice_path;
  projects::ValueOrFormula choice_value_path;
  projects::ValueOrFormula choice_label_path;
  projects::ValueOrFormula reference_table_name_path;
  projects::ValueOrFormula max_length_path;
  projects::ValueOrFormula allow_conversion_to_choice_field;

  // Where a page holds its fields: the record list path itself.
  [[nodiscard]] const projects::ValueOrFormula& field_list_path() const noexcept { return record_list_path; }
};

struct ChoiceFieldEndpoint : ExtractEndpoint {
  VX_ENDPOINT_KIND("Metadata Choice Fields", "Extract choice field options from the server.");
  [[nodiscard]] std::shared_ptr<EndpointResponse> request(APIConnection& api_connection,
                                                          const RequestOptions& options) const override;
  ChoiceFieldEndpoint();

  std::string type = "multiple";  // "single" or "multiple"
  projects::ValueOrFormula suggested_choices;
  projects::ValueOrFormula choice_value_path;
  projects::ValueOrFormula choice_label_path;
  projects::ValueOrFormula choice_table_path;
  projects::ValueOrFormula choice_field_path;
  std::string merge_strategy = "overwrite";  // "merge" or "overwrite"
};

struct RelationshipSearchEndpoint : ExtractEndpoint {
  VX_ENDPOINT_KIND("Metadata Relationships", "Search for tables and fields that reference a target table.");
  [[nodiscard]] std::shared_ptr<EndpointResponse> request(APIConnection& api_connection,
                                                          const RequestOptions& options) const override;
  RelationshipSearchEndpoint();

  projects::ValueOrFormula source_table_path;
  projects::ValueOrFormula source_field_path;
  projects::ValueOrFormula cardinality_path;
};

// The pagination scheme and query language of the kinds that page (Extract
// and the kinds derived from it, Source Count); none for the others.
[[nodiscard]] const Pagination* pagination_of(const Endpoint& endpoint) noexcept;
[[nodiscard]] const filter::QueryLanguage* query_language_of(const Endpoint& endpoint) noexcept;
[[nodiscard]] const std::optional<std::string>* query_language_id_of(const Endpoint& endpoint) noexcept;

// --- token fetches -------------------------------------------------------------------

// The base redaction, then every entry of a mapping part whose key,
// lower-cased, is one of `masked_keys` masked; a part that is not a mapping
// is logged as an empty mapping.
[[nodiscard]] LoggedRequestParts sanitize_with_masked_keys(const Endpoint& endpoint, const Value& params,
                                                           const Value& data, const Value& headers,
                                                           const std::vector<std::string_view>& masked_keys);

struct OAuth2Endpoint : Endpoint {
  VX_ENDPOINT_KIND("OAuth 2.0", "An OAuth 2.0 endpoint is used to fetch an access token from an authentication server.");

  projects::ValueOrFormula access_token_path;   // required
  projects::ValueOrFormula refresh_token_path;  // required; false: the response carries none
  projects::ValueOrFormula expires_in_path;     // required; false: the response carries none
  std::string expires_in_units = "seconds";     // required: "seconds", "minutes" or "hours"

  [[nodiscard]] const VariableCatalogue& variable_info() const override;
  [[nodiscard]] LoggedRequestParts sanitize_endpoint_info(const Value& params, const Value& data,
                                                          const Value& headers) const override;
};

struct JsonWebTokenEndpoint : Endpoint {
  VX_ENDPOINT_KIND("JSON Web Token", "A JSON Web Token endpoint is used to fetch a JSON Web Token.");

  std::string token_path;  // required

  [[nodiscard]] const VariableCatalogue& variable_info() const override;
  [[nodiscard]] LoggedRequestParts sanitize_endpoint_info(const Value& params, const Value& data,
                                                          const Value& headers) const override;
};

struct TokenAuthEndpoint : Endpoint {
  VX_ENDPOINT_KIND("Token Auth",
                   "A Token Auth endpoint is used to fetch an authentication token from an API. The token is stored "
                   "as a variable for use in subsequent requests.");

  std::string token_path;  // required
  std::optional<std::string> expires_in_path;
  std::optional<std::string> expires_in_units;  // none (read as seconds) or "seconds", "minutes", "hours"
  std::optional<std::int64_t> expires_in_value;

  // The credential names it offers; its catalogue is the base's alone.
  [[nodiscard]] std::vector<std::string> variable_names() const override;
  [[nodiscard]] LoggedRequestParts sanitize_endpoint_info(const Value& params, const Value& data,
                                                          const Value& headers) const override;
};

}  // namespace vx::adaptors::api
