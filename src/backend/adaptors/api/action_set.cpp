#include "backend/adaptors/api/action_set.hpp"

#include <array>
#include <string_view>

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/endpoints/adaptor_endpoint.hpp"
#include "backend/adaptors/api/pagination.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/concurrency/stream.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/filter/connectives.hpp"
#include "backend/filter/language/query_language.hpp"

namespace vx::adaptors::api {

// ---- Action ------------------------------------------------------------------

std::shared_ptr<APIAdaptor> Action::adaptor() const { return action_set ? action_set->adaptor() : nullptr; }

RecordPtr Action::extract_single_record(const APITable&, const std::string&, APIConnection*,
                                        const OperationOptions&) {
  return nullptr;
}
RecordChunks Action::extract(const APITable&, APIConnection*, const ExtractOptions&) {
  return from_vector<RecordList>({});
}
std::int64_t Action::source_count(const APITable&, APIConnection*, const QueryPtr&, const OperationOptions&) {
  return 0;
}
void Action::insert(const APITable&, const RecordList&, APIConnection*, const OperationOptions&) {}
void Action::insert_multi(const APITable&, const RecordList&, APIConnection*, std::optional<std::int64_t>,
                          const OperationOptions&) {}
void Action::update(const APITable&, const RecordList&, const RecordList&, APIConnection*, const OperationOptions&) {}
void Action::update_multi(const APITable&, const RecordList&, const RecordList&, APIConnection*,
                          std::optional<std::int64_t>, const OperationOptions&) {}
FieldMap Action::extract_field_metadata(APITable&, APIConnection*, const OperationOptions&) { return {}; }
void Action::apply_choice_field_metadata(APITable&, APIConnection*, const OperationOptions&) {}
void Action::extract_attachment_metadata(const RecordList&, APIConnection*, const OperationOptions&) {}
std::optional<Attachment> Action::extract_attachment(const RecordPtr&, const AttachmentMetadata&, APIConnection*,
                                                     const OperationOptions&) {
  return std::nullopt;
}
void Action::insert_attachment(const RecordPtr&, const Attachment&, APIConnection*, const OperationOptions&) {}

const model::UnionBase<Action>& Action::model_union() {
  static const auto& u = model::Union<Action>::define("ActionUnion", "action_type")
                             .add<EndpointAction>(Value("endpoint"))
                             .add<ProcedureAction>(Value("procedure"))
                             .add<ScriptAction>(Value("script"));
  return u;
}

// ---- ActionSet ---------------------------------------------------------------

namespace {

// The slot's endpoint when it holds an endpoint action; null otherwise.
std::shared_ptr<AdaptorEndpoint> endpoint_of(const ActionPtr& slot) {
  if (!slot || slot->action_type() != "endpoint") return nullptr;
  return static_cast<const EndpointAction&>(*slot).endpoint();
}

bool holds_endpoint_action(const ActionPtr& slot) { return slot && slot->action_type() == "endpoint"; }

// The extract and source-count kinds carry a pagination scheme and a query
// language.
bool pages(const AdaptorEndpoint& e) { return e.is_a("ExtractEndpoint") || e.is_a("SourceCountEndpoint"); }

bool pagination_counts(const AdaptorEndpoint& e) {
  const Pagination* pagination = pagination_of(e);
  return pagination != nullptr && pagination->supports_source_count();
}

}  // namespace

std::array<ActionPtr ActionSet::*, 12> ActionSet::slots() noexcept {
  return {&ActionSet::extract,
          &ActionSet::extract_single,
          &ActionSet::source_count,
          &ActionSet::insert,
          &ActionSet::insert_multiple,
          &ActionSet::update,
          &ActionSet::update_multiple,
          &ActionSet::extract_attachment_metadata,
          &ActionSet::extract_attachment,
          &ActionSet::insert_attachment,
          &ActionSet::field_metadata,
          &ActionSet::choice_field_metadata};
}

ActionSet::ActionSet(const ActionSet& other) : adaptor_id(other.adaptor_id) {
  for (auto slot : slots()) this->*slot = other.*slot ? (other.*slot)->clone() : nullptr;
  model_post_init();
}

ActionSet& ActionSet::operator=(const ActionSet& other) {
  if (this == &other) return *this;
  adaptor_id = other.adaptor_id;
  for (auto slot : slots()) this->*slot = other.*slot ? (other.*slot)->clone() : nullptr;
  model_post_init();
  return *this;
}

void ActionSet::model_post_init() {
  for (auto slot : slots()) {
    if (this->*slot) (this->*slot)->action_set = this;
  }
}

std::shared_ptr<APIAdaptor> ActionSet::adaptor() const {
  if (adaptor_id.empty()) return nullptr;
  for (const auto& a : ADAPTORS.snapshot()) {
    if (a && a->id == adaptor_id) return std::dynamic_pointer_cast<APIAdaptor>(a);
  }
  return nullptr;
}

std::array<ActionPtr, 12> ActionSet::actions() const {
  std::array<ActionPtr, 12> out;
  const auto all = slots();
  for (std::size_t i = 0; i < all.size(); ++i) out[i] = this->*all[i];
  return out;
}

bool ActionSet::supports_source_count() const {
  if (holds_endpoint_action(source_count)) {
    const auto e = endpoint_of(source_count);
    if (!e) return false;
    if (const auto* counting = dynamic_cast<const SourceCountEndpoint*>(e.get())) return counting->supports_source_count();
    if (e->is_a("ExtractEndpoint")) return pagination_counts(*e);
    return false;
  }
  const auto e = endpoint_of(extract);
  return e && pages(*e) && pagination_counts(*e);
}

bool ActionSet::supports_query() const {
  const auto e = endpoint_of(extract);
  const auto* language_id = e ? query_language_id_of(*e) : nullptr;
  return language_id != nullptr && *language_id && !(*language_id)->empty();
}

bool ActionSet::supports_attachment_extract() const {
  if (extract_attachment_metadata) return true;
  const auto e = endpoint_of(extract);
  const auto* extracting = dynamic_cast<const ExtractEndpoint*>(e.get());
  if (extracting == nullptr) return false;
  return !extracting->attachment_list_path.is_empty() || !extracting->attachment_path.is_empty();
}

bool ActionSet::supports_keyset_pagination() const {
  const auto e = endpoint_of(extract);
  const auto* language = e ? query_language_of(*e) : nullptr;
  if (language == nullptr) return false;
  const auto* greater = language->connective_entry(filter::Connective::GreaterThan);
  if (greater == nullptr || !greater->has_value() || (*greater)->empty()) return false;
  return !language->and_format.is_empty();
}

SupportedTableActions ActionSet::supported_actions() const {
  SupportedTableActions s;
  s.extract = extract != nullptr;
  s.insert = insert || insert_multiple;
  s.update = update || update_multiple;
  s.attachment_extract = supports_attachment_extract();
  s.attachment_insert = insert_attachment != nullptr;
  s.query = supports_query();
  s.source_count = supports_source_count();
  s.keyset_pagination = supports_keyset_pagination();
  return s;
}

namespace {

// What each slot of an action set does, in the order of ACTION_NAMES.
constexpr std::array<std::string_view, ACTION_NAMES.size()> kSlotDescriptions = {
    "The action that reads the table's records, page by page, with a filter where the table takes one.",
    "The action that reads one record by its key.",
    "The action that counts the records a filter selects.",
    "The action that creates one record a request.",
    "The action that creates records in batches, one request a batch; used in place of `insert` when both are set.",
    "The action that updates one record a request.",
    "The action that updates records in batches, one request a batch; used in place of `update` when both are set.",
    "The action that reads the list of a record's attachments.",
    "The action that reads the content of one attachment.",
    "The action that uploads an attachment to a record.",
    "The action that reads the table's fields from the service.",
    "The action that reads the choices of a choice field from the service.",
};

}  // namespace

const model::SchemaBase& ActionSet::schema() {
  static const auto& schema = [] () -> model::Schema<ActionSet>& {
    auto& s = model::Schema<ActionSet>::define("ActionSet").field("adaptor_id", &ActionSet::adaptor_id).required()
                  .describe("The id of the adaptor whose endpoints and scripts the actions use.");
    const auto all = slots();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto slot = all[i];
      s.accessor<std::optional<ActionPtr>>(
          std::string(ACTION_NAMES[i]),
          [slot](const ActionSet& set) { return set.*slot ? Action::model_union().write(*(set.*slot)) : Value(); },
          [slot](ActionSet& set, std::optional<ActionPtr> action) { set.*slot = action ? *action : nullptr; })
          .describe(std::string(kSlotDescriptions[i]) +
                    " An endpoint action names an endpoint of the adaptor, a script action a script, a procedure "
                    "action a procedure of the adaptor's project; null for none.");
    }
    s.computed<SupportedTableActions>("supported_actions", [](const ActionSet& set) { return set.supported_actions().to_json(); })
        .describe("What the set makes possible with the table's records. Worked out, not read.");
    return s;
  }();
  return schema;
}

Value ActionSet::describe_schema(model::JsonSchemaBuilder& b) { return b.ref(schema()); }

bool ActionSet::read_json(const Value& v, model::ReadContext& ctx) {
  const bool ok = schema().read_into(this, v, ctx);
  model_post_init();
  return ok;
}

ActionSet ActionSet::from_json(const Value& v) {
  ActionSet set;
  model::ReadContext ctx;
  set.read_json(v, ctx);
  if (ctx.issue_count() > 0) throw model::ModelValidationError("ActionSet", ctx.issues());
  return set;
}

Value ActionSet::to_json() const { return schema().write(this); }

}  // namespace vx::adaptors::api
