/*
 * Holds the table of endpoint kinds and turns stored values into endpoint objects. Reading goes
 * through endpoint_kinds(), while Endpoint::read_json fills a single object: it prepares the
 * input, reads the fields, then runs post_init. Problems are gathered in the read context, and
 * endpoint_from_json turns them into an exception.
 */
#include "backend/adaptors/api/endpoints/registry.hpp"

#include <string>
#include <utility>

#include "backend/adaptors/api/endpoints/endpoint_kinds.hpp"
#include "backend/core/model_schema.hpp"

namespace vx::adaptors::api {

namespace {

template <class K>
EndpointType kind() {
  return EndpointType{K::kName, [] { return std::make_shared<K>(); }};
}

}  // namespace

const std::vector<EndpointType>& endpoint_types() {
  // Built once on the first call and kept until the program ends, so pointers from
  // find_endpoint_type stay valid.
  static const std::vector<EndpointType> kinds{
      kind<Endpoint>(),
      kind<TestEndpoint>(),
      kind<ExtractEndpoint>(),
      kind<SourceCountEndpoint>(),
      kind<ExtractSingleEndpoint>(),
      kind<ExtractHTMLEndpoint>(),
      kind<ExtractAttachmentEndpoint>(),
      kind<AttachmentMetadataEndpoint>(),
      kind<InsertEndpoint>(),
      kind<InsertMultipleEndpoint>(),
      kind<InsertAttachmentEndpoint>(),
      kind<UpdateEndpoint>(),
      kind<UpdateMultipleEndpoint>(),
      kind<TablesEndpoint>(),
      kind<FieldsEndpoint>(),
      kind<ChoiceFieldEndpoint>(),
      kind<RelationshipSearchEndpoint>(),
      kind<OAuth2Endpoint>(),
      kind<JsonWebTokenEndpoint>(),
      kind<TokenAuthEndpoint>(),
  };
  return kinds;
}

const EndpointType* find_endpoint_type(std::string_view name) {
  for (const auto& k : endpoint_types()) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

std::shared_ptr<Endpoint> read_endpoint(const Value& stored, model::ReadContext& ctx) {
  return endpoint_kinds().read(stored, ctx);
}

bool Endpoint::read_json(const Value& stored, model::ReadContext& ctx) {
  if (!stored.is_map()) {
    ctx.error("Input should be a valid dictionary or instance of " + std::string(name()), "model_type");
    return false;
  }
  // prepare_input works on a copy of the map, since the stored value is const.
  auto input = std::make_shared<ValueMap>(stored.as_map());
  prepare_input(*input);
  // post_init is skipped when this fails, so it can count on read_fields having succeeded.
  if (!read_fields(Value(std::move(input)), ctx)) return false;
  post_init();
  return true;
}

std::shared_ptr<Endpoint> endpoint_from_json(const Value& stored) {
  model::ReadContext ctx;
  auto endpoint = read_endpoint(stored, ctx);
  // An endpoint that was built but left issues in the context is refused too.
  if (!endpoint || ctx.issue_count() > 0) throw model::ModelValidationError("EndpointAnnotated", ctx.issues());
  return endpoint;
}

}  // namespace vx::adaptors::api
