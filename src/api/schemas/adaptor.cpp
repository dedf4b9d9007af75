/*
 * Turns the backend's adaptors and its catalogue of database kinds into the plain records the API
 * answers with, and declares the field models of those records and of one request body.
 * AdaptorLight::of and database_types copy values out of backend objects, while the model_schema
 * functions state which fields exist, which must be present and what is checked. Each model_schema
 * builds its form once, on the first call, in a function-local static and returns the same
 * reference from then on. adaptor_record_schema has no struct behind it: it describes, as a union
 * of three kinds, the records adaptors write themselves.
 */
#include "api/schemas/adaptor.hpp"

#include "api/validation.hpp"
#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/csv/adaptor.hpp"
#include "backend/adaptors/database/adaptor.hpp"
#include "backend/adaptors/database/database_types.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/core/script_limit.hpp"

namespace vx::api::schemas {

// Reads the common values through the base class, then uses a dynamic_cast to find out whether the
// adaptor is a REST one. For a database or CSV adaptor the cast gives null, so
// connection_field_help stays an empty list and version and sample_connection_id stay without a
// value.
AdaptorLight AdaptorLight::of(const adaptors::Adaptor& adaptor) {
  AdaptorLight light;
  light.type_name = std::string(adaptor.type_name());
  light.name = adaptor.name;
  light.id = adaptor.id;
  light.description = adaptor.description;
  light.image_url = adaptor.image_url;
  light.multithreading_enabled = adaptor.multithreading_enabled;
  light.schema_version = adaptor.schema_version;
  light.connection_inputs = adaptor.connection_inputs();
  if (const auto* rest = dynamic_cast<const adaptors::api::APIAdaptor*>(&adaptor)) {
    light.connection_field_help = rest->connection_field_help;
    light.version = rest->version;
    light.sample_connection_id = rest->sample_connection_id;
  }
  light.status = std::string(adaptors::to_string(adaptor.status));
  light.created_at = adaptor.created_at;
  light.updated_at = adaptor.updated_at;
  return light;
}

// The image and the three REST members are not required, because of() may leave them empty. The
// status is not required either, although of() fills it for each adaptor; the struct starts it as
// "in_progress".
const model::SchemaBase& AdaptorLight::model_schema() {
  using C = AdaptorLight;
  static const auto& schema = model::Schema<C>::define("AdaptorLight")
                                  .field("type_name", &C::type_name).required()
                                  .field("name", &C::name).required()
                                  .field("id", &C::id).required()
                                  .field("description", &C::description).required()
                                  .field("image_url", &C::image_url)
                                  .field("multithreading_enabled", &C::multithreading_enabled).required()
                                  .field("schema_version", &C::schema_version).required()
                                  .field("connection_inputs", &C::connection_inputs).required()
                                  .field("connection_field_help", &C::connection_field_help)
                                  .field("version", &C::version)
                                  .field("sample_connection_id", &C::sample_connection_id)
                                  .field("status", &C::status)
                                  .field("created_at", &C::created_at).required()
                                  .field("updated_at", &C::updated_at).required();
  return schema;
}

const model::SchemaBase& AdaptorUpgradeInfo::model_schema() {
  using C = AdaptorUpgradeInfo;
  static const auto& schema = model::Schema<C>::define("AdaptorUpgradeInfo")
                                  .field("adaptor_id", &C::adaptor_id).required()
                                  .field("name", &C::name).required()
                                  .field("current_version", &C::current_version).required()
                                  .field("available_version", &C::available_version).required();
  return schema;
}

const model::SchemaBase& UpdateScriptRequest::model_schema() {
  using C = UpdateScriptRequest;
  static const auto& schema = model::Schema<C>::define("UpdateScriptRequest")
                                  .field("code", &C::code).required()
                                  .check(model::max_length(MAX_SCRIPT_CHARACTERS))
                                  // Text the interpreter can read, or the body is refused
                                  // before anything is written.
                                  .check([](const Value& v) -> std::optional<std::string> {
                                    // Only a string is handed to script_text_problem, as
                                    // as_string() needs one; a value of another type gets no
                                    // finding from this check.
                                    return v.is_string() ? script_text_problem(v.as_string()) : std::nullopt;
                                  })
                                  .describe("The complete new source of the script");
  return schema;
}

Value adaptor_record_schema(model::JsonSchemaBuilder& b) {
  // The union has no model object whose address could identify it to the builder, so the address
  // of this static stands in. It stays the same across calls and differs from the one
  // connection_record_schema uses.
  static const int identity = 0;
  return b.ref("AdaptorUnion", &identity, [](model::JsonSchemaBuilder& inner) {
    // The kinds' declared forms, reached through a passing instance of each
    // (the form outlives it).
    const std::vector<std::pair<Value, Value>> kinds = {
        {Value("API Adaptor"), inner.ref(adaptors::api::APIAdaptor().kind_schema())},
        {Value("Database Adaptor"), inner.ref(adaptors::database::DatabaseAdaptor().kind_schema())},
        {Value("CSV Adaptor"), inner.ref(adaptors::csv::CSVAdaptor().kind_schema())},
    };
    // The tag texts above have to equal the type_name each kind writes into its record, spaces
    // included, or a record would match no member of the union.
    return model::detail::tagged_union_schema(inner, "type_name", kinds);
  });
}

// The drivers and the default port are required even though both members are optionals: a kind
// without them still has to carry the two keys.
const model::SchemaBase& DatabaseTypeInfo::model_schema() {
  using C = DatabaseTypeInfo;
  static const auto& schema = model::Schema<C>::define("DatabaseTypeInfo")
                                  .field("key", &C::key).required()
                                  .field("name", &C::name).required()
                                  .field("label", &C::label).required()
                                  .field("connection_fields", &C::connection_fields).required()
                                  .field("drivers", &C::drivers).required()
                                  .field("default_port", &C::default_port).required();
  return schema;
}

std::vector<DatabaseTypeInfo> database_types() {
  namespace db = adaptors::database;
  std::vector<DatabaseTypeInfo> out;
  for (const db::DatabaseType t : db::kDatabaseTypes) {
    const db::DatabaseInfo& info = db::database_info(t);
    std::optional<std::int64_t> port;
    // A kind without a default port leaves this empty, so the form can tell "no port" from a port
    // number.
    if (info.default_port) port = *info.default_port;
    // The values are matched to the struct's members by position. The first three are all strings,
    // so swapping two of them would still compile and would mix up key, name and label.
    out.push_back({std::string(db::database_key(t)), info.name, info.label, info.connection_fields, info.drivers, port});
  }
  return out;
}

}  // namespace vx::api::schemas
