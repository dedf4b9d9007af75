#pragma once
// The script action: a table operation carried out by a Python script of
// the adaptor (its `script_file`, relative to the adaptor's folder). Every
// operation builds a fresh ScriptContext holding its inputs, runs the
// script's `execute(context)`, checks the returned value against the type
// the operation promises and hands it back.
//
// Inputs are copied into Python objects once per call; when a script ends
// (or raises) the records it received, and the table's fields for the two
// metadata operations, are written back into the caller's objects, and
// returned objects become C++ ones (an input record returned is that very
// record). Single insert, single update and attachment metadata run the
// script once per record, one after the other; the others once per call.
// A write's script that returned marks the caller's records CREATED or
// UPDATED (a script has no way to mark them itself), so a run's report
// counts what was written.
// Shared artifact files a script asked for are registered on the execution
// whether the script returned or raised.
//
// The connection must offer script requests (ScriptConnection); a call
// without one fails before any script is loaded.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adaptors/api/action_base.hpp"

namespace vx::adaptors::api {

class ScriptAction : public Action {
 public:
  [[nodiscard]] std::string_view action_type() const noexcept override { return "script"; }
  [[nodiscard]] ActionPtr clone() const override;
  std::string script_file;
  static const model::SchemaBase& model_schema();

  [[nodiscard]] RecordPtr extract_single_record(const APITable& api_table, const std::string& record_id,
                                                APIConnection* connection, const OperationOptions& options) override;
  // One batch: the list the script returned.
  [[nodiscard]] RecordChunks extract(const APITable& api_table, APIConnection* connection,
                                     const ExtractOptions& options) override;
  // The script's number, any fraction dropped.
  [[nodiscard]] std::int64_t source_count(const APITable& api_table, APIConnection* connection,
                                          const QueryPtr& query, const OperationOptions& options) override;
  void insert(const APITable& api_table, const RecordList& records, APIConnection* connection,
              const OperationOptions& options) override;
  void insert_multi(const APITable& api_table, const RecordList& records, APIConnection* connection,
                    std::optional<std::int64_t> batch_size, const OperationOptions& options) override;
  void update(const APITable& api_table, const RecordList& records, const RecordList& existing_records,
              APIConnection* connection, const OperationOptions& options) override;
  void update_multi(const APITable& api_table, const RecordList& records, const RecordList& existing_records,
                    APIConnection* connection, std::optional<std::int64_t> batch_size,
                    const OperationOptions& options) override;
  [[nodiscard]] FieldMap extract_field_metadata(APITable& api_table, APIConnection* connection,
                                                const OperationOptions& options) override;
  void apply_choice_field_metadata(APITable& api_table, APIConnection* connection,
                                   const OperationOptions& options) override;
  // Also sets each record's `attachment_metadata` to the list its script
  // returned, so the metadata reaches the records whatever the caller does
  // with the result.
  void extract_attachment_metadata(const RecordList& records, APIConnection* connection,
                                   const OperationOptions& options) override;
  [[nodiscard]] std::optional<Attachment> extract_attachment(const RecordPtr& record,
                                                             const AttachmentMetadata& attachment_meta,
                                                             APIConnection* connection,
                                                             const OperationOptions& options) override;
  void insert_attachment(const RecordPtr& record, const Attachment& attachment, APIConnection* connection,
                         const OperationOptions& options) override;

  // What the scripts of the record-writing operations returned, in input
  // order (the overrides above keep it on the records only).
  [[nodiscard]] RecordList insert_records(const APITable& api_table, const RecordList& records,
                                          APIConnection* connection, const OperationOptions& options);
  [[nodiscard]] RecordList insert_multi_records(const APITable& api_table, const RecordList& records,
                                                APIConnection* connection, const OperationOptions& options);
  [[nodiscard]] RecordList update_records(const APITable& api_table, const RecordList& records,
                                          APIConnection* connection, const OperationOptions& options);
  [[nodiscard]] RecordList update_multi_records(const APITable& api_table, const RecordList& records,
                                                const RecordList& existing_records, APIConnection* connection,
                                                const OperationOptions& options);
  // Per record, the list its script returned.
  [[nodiscard]] std::vector<std::vector<AttachmentMetadata>> attachment_metadata_lists(
      const RecordList& records, APIConnection* connection, const OperationOptions& options);

  // The adaptor's folder joined with `script_file`, else `script_file`.
  [[nodiscard]] std::string script_filepath() const;

};

}  // namespace vx::adaptors::api
