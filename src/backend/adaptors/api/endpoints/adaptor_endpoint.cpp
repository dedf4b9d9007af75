/*
 * Reads one endpoint definition from JSON, writes it back, and links the ids it stores to objects
 * found through the adaptor. read_json fills the fields and keeps a deep copy of its input in
 * kept_; to_json starts from that copy, so members that no field models survive a round trip.
 * load_adaptor_references must run after read_json, because it looks up by the ids stored there.
 * The links are raw pointers: nothing here keeps their targets alive.
 */
#include "backend/adaptors/api/endpoints/adaptor_endpoint.hpp"

#include "backend/adaptors/api/action_set.hpp"
#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/endpoints/endpoint_kinds.hpp"
#include "backend/adaptors/api/kept_json.hpp"
#include "backend/adaptors/api/kept_json_schema.hpp"
#include "backend/adaptors/api/pagination.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/util/utils.hpp"

namespace vx::adaptors::api {

AdaptorEndpoint::~AdaptorEndpoint() = default;

bool AdaptorEndpoint::is_a(std::string_view class_name) const noexcept {
  return endpoint_kind_is_a(name, class_name);
}

namespace {

// An id stored as empty text counts as no id, so no lookup is made for it.
bool set(const std::optional<std::string>& id) { return id && !id->empty(); }

}  // namespace

void AdaptorEndpoint::load_adaptor_references(const APIAdaptor& adaptor) {
  if (set(retry_strategy_id)) retry_strategy = adaptor.find_retry_strategy(*retry_strategy_id).get();
  // The test follows the kind table: "Metadata Fields" passes because FieldsEndpoint derives from
  // ExtractEndpoint, while "Extract Single" does not.
  if (is_a("ExtractEndpoint") || is_a("SourceCountEndpoint")) {
    if (set(pagination_id)) {
      pagination = adaptor.find_pagination_scheme(*pagination_id).get();
      // The scheme found may carry another id than the one asked for. The field and kept_ then
      // change together, or to_json would still write the old id.
      if (pagination != nullptr && pagination->id != *pagination_id) {
        pagination_id = pagination->id;
        set_kept_member(kept_, "pagination_id", Value(pagination->id));
      }
    }
    if (set(query_language_id)) query_language = adaptor.find_query_language(*query_language_id).get();
  }
  if (is_a("ExtractEndpoint") && set(attachment_metadata_endpoint_id)) {
    const auto found = adaptor.find_endpoint(*attachment_metadata_endpoint_id);
    // An id that leads to an endpoint of another kind gives null. A plain "Extract" endpoint fails
    // too, since the derivation runs the other way.
    attachment_metadata_endpoint = found && found->is_a("AttachmentMetadataEndpoint") ? found.get() : nullptr;
  }
  if (is_a("AbstractInsertEndpoint")) {
    if (set(data_format_set_id)) data_format_set = adaptor.find_data_scheme(*data_format_set_id).get();
    if (set(field_format_scheme_id)) field_format_scheme = adaptor.find_field_scheme(*field_format_scheme_id).get();
  }
}

bool AdaptorEndpoint::supports_source_count() const {
  // A formula as count_path does not count here; the answer then rests on pagination, which
  // load_adaptor_references links.
  if (!count_path.is_formula() && !count_path.is_empty()) return true;
  return pagination != nullptr && pagination->supports_source_count();
}

bool AdaptorEndpoint::read_json(const Value& v, model::ReadContext& ctx) {
  // Only issues added by this call decide the result, so earlier ones in ctx do not fail it.
  // Reading goes on after a bad member, so a false result can leave the fields partly filled.
  const std::size_t before = ctx.issue_count();
  const ValueMap* obj = kept_object(v, "Endpoint", ctx);
  if (obj == nullptr) return false;
  kept_ = v.deep_copy();
  name = kept_required_text(*obj, "name", ctx);
  if (auto given = kept_text(*obj, "id", ctx)) {
    id = *given;
  } else {
    id = id_generator();
    // Without this the generated id would be missing from to_json, and the next read would
    // generate a different one.
    set_kept_member(kept_, "id", Value(id));
  }
  identifier = kept_required_text(*obj, "identifier", ctx);
  if (auto m = kept_text(*obj, "method", ctx)) method = *m;
  if (const Value* u = obj->find("url"); u && u->is_string()) {
    url = projects::ValueOrFormula::constant(*u);
  } else {
    url = kept_value_or_formula(*obj, "url", ctx);
  }
  if (const Value* info = obj->find("endpoint_info"); info && !info->is_none()) {
    model::ReadContext::Scope at(ctx, std::string("endpoint_info"));
    (void)model::Codec<EndpointInfo>::read(*info, endpoint_info, ctx);
  }
  if (const Value* inherit = obj->find("inherit_headers"); inherit && !inherit->is_none()) {
    model::ReadContext::Scope at(ctx, std::string("inherit_headers"));
    (void)model::Codec<bool>::read(*inherit, inherit_headers, ctx);
  }
  retry_strategy_id = kept_text(*obj, "retry_strategy_id", ctx);
  // Cleared first, so that a second read does not append to the names of the first.
  response_parameter_names.clear();
  if (const Value* params = obj->find("response_parameters"); params && params->is_map()) {
    for (const auto& [k, _] : params->as_map()) {
      if (k.is_string()) response_parameter_names.push_back(k.as_string());
    }
  }
  pagination_id = kept_text(*obj, "pagination_id", ctx);
  query_language_id = kept_text(*obj, "query_language_id", ctx);
  attachment_list_path = kept_value_or_formula(*obj, "attachment_list_path", ctx);
  attachment_path = kept_value_or_formula(*obj, "attachment_path", ctx);
  attachment_metadata_endpoint_id = kept_text(*obj, "attachment_metadata_endpoint_id", ctx);
  count_path = kept_value_or_formula(*obj, "count_path", ctx);
  data_format_set_id = kept_text(*obj, "data_format_set_id", ctx);
  field_format_scheme_id = kept_text(*obj, "field_format_scheme_id", ctx);
  if (name == "Metadata Tables") {
    const Value* set_json = obj->find("action_set");
    model::ReadContext::Scope at(ctx, std::string("action_set"));
    if (set_json == nullptr) {
      ctx.error("Field required", "missing");
    } else {
      auto set = std::make_shared<ActionSet>();
      // The set is assigned only when it was read in full; otherwise action_set keeps what it
      // held.
      if (set->read_json(*set_json, ctx)) action_set = std::move(set);
    }
  }
  return ctx.issue_count() == before;
}

Value AdaptorEndpoint::to_json() const {
  Value out = kept_.deep_copy();
  // Of the fields, only action_set is written from its live object. A change to another field
  // after reading reaches the output only if kept_ is changed with it.
  if (action_set) set_kept_member(out, "action_set", action_set->to_json());
  return out;
}

const model::UnionBase<AdaptorEndpoint>& AdaptorEndpoint::model_union() { return endpoint_kinds(); }

}  // namespace vx::adaptors::api
