#pragma once
// The three kinds of table action, told apart by `action_type`: an
// endpoint action calls an endpoint of the adaptor, a procedure action runs
// a procedure of the adaptor's own project, a script action runs a script
// of the adaptor (action_script.hpp, action_endpoint.hpp). The procedure
// kind's operations are not built yet: each raises a clear "not available
// yet" error naming the operation, so no run can end as if it had moved
// records.
//
// Everything else takes ACTION_NAMES, ActionSet and Action from here too.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/adaptors/api/action_base.hpp"
#include "backend/adaptors/api/action_endpoint.hpp"
#include "backend/adaptors/api/action_script.hpp"

namespace vx::adaptors::api {

// The operations that are not built yet refuse.
class PendingAction : public Action {
 public:
  [[nodiscard]] RecordPtr extract_single_record(const APITable& api_table, const std::string& record_id,
                                                APIConnection* connection, const OperationOptions& options) override;
  [[nodiscard]] RecordChunks extract(const APITable& api_table, APIConnection* connection,
                                     const ExtractOptions& options) override;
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
  void extract_attachment_metadata(const RecordList& records, APIConnection* connection,
                                   const OperationOptions& options) override;
  [[nodiscard]] std::optional<Attachment> extract_attachment(const RecordPtr& record,
                                                             const AttachmentMetadata& attachment_meta,
                                                             APIConnection* connection,
                                                             const OperationOptions& options) override;
  void insert_attachment(const RecordPtr& record, const Attachment& attachment, APIConnection* connection,
                         const OperationOptions& options) override;

 private:
  [[noreturn]] void refuse(std::string_view operation) const;
};

class ProcedureAction : public PendingAction {
 public:
  [[nodiscard]] std::string_view action_type() const noexcept override { return "procedure"; }
  [[nodiscard]] ActionPtr clone() const override;
  std::string procedure_id;
  static const model::SchemaBase& model_schema();
};


}  // namespace vx::adaptors::api
