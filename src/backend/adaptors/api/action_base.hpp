#pragma once
// How an API table is read and written: its action set has one slot per
// kind of table operation, each empty or holding one action; an action
// carries out its operation through an endpoint, a procedure or a script of
// the adaptor (action_set.hpp declares the three kinds).
//
// The set holds its adaptor's `id` only and finds the adaptor in ADAPTORS at
// every use, so a replaced adaptor is reached at once. Each action links
// back to the set that holds it (set when the set is built).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/adaptors/connection.hpp"
#include "backend/core/model.hpp"
#include "backend/data_model/table.hpp"

namespace vx::adaptors::api {

class APIAdaptor;
class APIConnection;
class APITable;
class ActionSet;

// The twelve slots, in their order (also the order of the JSON form).
inline constexpr std::array<std::string_view, 12> ACTION_NAMES = {
    "extract",         "extract_single",
    "source_count",    "insert",
    "insert_multiple", "update",
    "update_multiple", "extract_attachment_metadata",
    "extract_attachment", "insert_attachment",
    "field_metadata",  "choice_field_metadata"};

class Action {
 public:
  Action() = default;
  Action(const Action&) = default;
  Action& operator=(const Action&) = default;
  virtual ~Action() = default;

  // "endpoint", "procedure" or "script".
  [[nodiscard]] virtual std::string_view action_type() const noexcept = 0;
  // A copy of the action's own fields, linked to no set.
  [[nodiscard]] virtual std::shared_ptr<Action> clone() const = 0;
  // The set whose slot holds this action; never owned, never written.
  ActionSet* action_set = nullptr;
  // The adaptor of the action's set, or null.
  [[nodiscard]] std::shared_ptr<APIAdaptor> adaptor() const;

  // The table operations. The base forms complete at once with no result;
  // each kind overrides all twelve.
  [[nodiscard]] virtual RecordPtr extract_single_record(const APITable& api_table, const std::string& record_id,
                                                        APIConnection* connection, const OperationOptions& options);
  [[nodiscard]] virtual RecordChunks extract(const APITable& api_table, APIConnection* connection,
                                             const ExtractOptions& options);
  [[nodiscard]] virtual std::int64_t source_count(const APITable& api_table, APIConnection* connection,
                                                  const QueryPtr& query, const OperationOptions& options);
  virtual void insert(const APITable& api_table, const RecordList& records, APIConnection* connection,
                      const OperationOptions& options);
  virtual void insert_multi(const APITable& api_table, const RecordList& records, APIConnection* connection,
                            std::optional<std::int64_t> batch_size, const OperationOptions& options);
  virtual void update(const APITable& api_table, const RecordList& records, const RecordList& existing_records,
                      APIConnection* connection, const OperationOptions& options);
  virtual void update_multi(const APITable& api_table, const RecordList& records, const RecordList& existing_records,
                            APIConnection* connection, std::optional<std::int64_t> batch_size,
                            const OperationOptions& options);
  // Field name to field.
  [[nodiscard]] virtual FieldMap extract_field_metadata(APITable& api_table, APIConnection* connection,
                                                        const OperationOptions& options);
  virtual void apply_choice_field_metadata(APITable& api_table, APIConnection* connection,
                                           const OperationOptions& options);
  virtual void extract_attachment_metadata(const RecordList& records, APIConnection* connection,
                                           const OperationOptions& options);
  [[nodiscard]] virtual std::optional<Attachment> extract_attachment(const RecordPtr& record,
                                                                     const AttachmentMetadata& attachment_meta,
                                                                     APIConnection* connection,
                                                                     const OperationOptions& options);
  virtual void insert_attachment(const RecordPtr& record, const Attachment& attachment, APIConnection* connection,
                                 const OperationOptions& options);

  // Actions of any kind, read by `action_type` (action_set.cpp).
  static const model::UnionBase<Action>& model_union();
};

using ActionPtr = std::shared_ptr<Action>;

class ActionSet {
 public:
  ActionSet() = default;
  // A deep copy: the copy's actions are its own and link back to it.
  ActionSet(const ActionSet& other);
  ActionSet& operator=(const ActionSet& other);

  std::string adaptor_id;
  ActionPtr extract;
  ActionPtr extract_single;
  ActionPtr source_count;
  ActionPtr insert;
  ActionPtr insert_multiple;
  ActionPtr update;
  ActionPtr update_multiple;
  ActionPtr extract_attachment_metadata;
  ActionPtr extract_attachment;
  ActionPtr insert_attachment;
  ActionPtr field_metadata;
  ActionPtr choice_field_metadata;

  // Sets each filled slot's back-link to this set; reading runs it once.
  void model_post_init();

  // The first adaptor in ADAPTORS with `adaptor_id` that is a REST adaptor;
  // null for an empty id or when none is loaded. Looked up at every call.
  [[nodiscard]] std::shared_ptr<APIAdaptor> adaptor() const;
  // The twelve slots in the order of ACTION_NAMES (empty ones as null).
  [[nodiscard]] std::array<ActionPtr, 12> actions() const;

  [[nodiscard]] bool supports_source_count() const;
  [[nodiscard]] bool supports_query() const;
  [[nodiscard]] bool supports_attachment_extract() const;
  [[nodiscard]] bool supports_keyset_pagination() const;
  [[nodiscard]] SupportedTableActions supported_actions() const;

  // The JSON form: "adaptor_id", the twelve slots, then "supported_actions"
  // (computed, never read).
  [[nodiscard]] Value to_json() const;
  // Throws ModelValidationError; runs model_post_init.
  [[nodiscard]] static ActionSet from_json(const Value& v);
  // Reading inside a larger record; issues go to `ctx`.
  bool read_json(const Value& v, model::ReadContext& ctx);
  [[nodiscard]] static Value describe_schema(model::JsonSchemaBuilder& b);

 private:
  [[nodiscard]] static std::array<ActionPtr ActionSet::*, 12> slots() noexcept;
  static const model::SchemaBase& schema();
};

}  // namespace vx::adaptors::api
