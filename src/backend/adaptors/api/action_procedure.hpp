#pragma once
// The procedure action: a table operation carried out by running a
// procedure of the adaptor's own project as a child of the run under way,
// with the operation's inputs as variable values and the procedure's return
// value as the result.
//
// Runs of one procedure never overlap (its variables hold one run's values);
// a child that ends FAILED raises its error, so an operation never reports
// success for work the procedure did not do.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/adaptors/api/action_base.hpp"
#include "backend/core/value_map.hpp"

namespace vx::adaptors::api {

class ProcedureAction : public Action {
 public:
  [[nodiscard]] std::string_view action_type() const noexcept override { return "procedure"; }
  [[nodiscard]] ActionPtr clone() const override;
  std::string procedure_id;
  static const model::SchemaBase& model_schema();

  // Runs the procedure named by procedure_id (by id, else name) in the
  // connection's own copy of the adaptor's project (bound to `connection`)
  // as a child of `execution`, with `variable_values` plus username and
  // adaptor_directory. No such procedure: an error line in the run's log and
  // no value. Needs a run.
  Value execute_with_variable_values(const projects::Execution* execution, APIConnection* connection,
                                     ValueMap variable_values);

  [[nodiscard]] RecordPtr extract_single_record(const APITable& api_table, const std::string& record_id,
                                                APIConnection* connection, const OperationOptions& options) override;
  // Exactly one chunk: the list of records the procedure returns, empty
  // when it returns no value.
  [[nodiscard]] RecordChunks extract(const APITable& api_table, APIConnection* connection,
                                     const ExtractOptions& options) override;
  [[nodiscard]] std::int64_t source_count(const APITable& api_table, APIConnection* connection,
                                          const QueryPtr& query, const OperationOptions& options) override;
  void insert(const APITable& api_table, const RecordList& records, APIConnection* connection,
              const OperationOptions& options) override;
  // The forms of the per-record operations that keep what each record's run
  // returned: a list of the return values in input order (no value for
  // attachment metadata of no records). The table operations above run
  // these and drop the list, as the common interface returns nothing.
  [[nodiscard]] Value insert_returning(const APITable& api_table, const RecordList& records,
                                       APIConnection* connection, const OperationOptions& options);
  [[nodiscard]] Value update_returning(const APITable& api_table, const RecordList& records,
                                       APIConnection* connection, const OperationOptions& options);
  [[nodiscard]] Value extract_attachment_metadata_returning(const RecordList& records, APIConnection* connection,
                                                            const OperationOptions& options);
  void insert_multi(const APITable& api_table, const RecordList& records, APIConnection* connection,
                    std::optional<std::int64_t> batch_size, const OperationOptions& options) override;
  void update(const APITable& api_table, const RecordList& records, const RecordList& existing_records,
              APIConnection* connection, const OperationOptions& options) override;
  void update_multi(const APITable& api_table, const RecordList& records, const RecordList& existing_records,
                    APIConnection* connection, std::optional<std::int64_t> batch_size,
                    const OperationOptions& options) override;
  // The procedure's answer, a dictionary of fields (each in its stored
  // form) by name; no value gives no fields.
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
};

}  // namespace vx::adaptors::api
