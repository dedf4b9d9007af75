/*
 * Declares the field models of connection requests and answers, with the checks run on their
 * values and the JSON Schema that describes them. The two sides are written separately: a Check is
 * a function the schema cannot look into, so fields pair it with a describing function, such as
 * details_mapping with details_schema, and a change to one usually needs the same change in the
 * other. For a new connection, details_by_kind adds conditional rules that name the fields of each
 * kind. connection_record_schema describes whole records as a union over three kinds, each
 * adjusted by answered_kind. The model forms are built on first use and kept in function-local
 * statics.
 */
#include "api/schemas/connection.hpp"

#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/csv/connection.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/database/database_types.hpp"
#include "backend/core/model_schema.hpp"

namespace vx::api::schemas {
namespace {

using model::Check;
using model::CheckFailure;

// A fixed set of texts; the message lists them as request validation does.
Check one_of(std::vector<std::string_view> choices, const char* type) {
  // The lambda owns the list but not the characters: choices holds string views and type is a bare
  // pointer. Callers must pass text that lives as long as the check, such as literals or the
  // CONNECTION_TYPES constants.
  return Check{[choices = std::move(choices), type](const Value& v) -> std::optional<CheckFailure> {
    // Null passes here, so the same check serves optional fields such as db_type; whether a value
    // may be absent is left to the field's own declaration.
    if (v.is_none()) return std::nullopt;
    for (auto c : choices) {
      // The comparison is exact and case matters: with the database keys, "SQLITE" passes and
      // "sqlite" is refused. A number or a list equals no choice and gets the same message.
      if (v.is_string() && v.as_string() == c) return std::nullopt;
    }
    return CheckFailure{"Input should be " + model::detail::choices_text(choices), type};
  }};
}

// Takes the entries of CONNECTION_TYPES by index, as connection_types_schema does. A fourth kind
// would have to be added in both places, as neither walks the array.
Check connection_type() {
  return one_of({CONNECTION_TYPES[0], CONNECTION_TYPES[1], CONNECTION_TYPES[2]}, "literal_error");
}

// The keys are spelled out here, while database_key_schema takes them from kDatabaseTypes. A new
// database kind has to be added to this list too, or the schema would offer a key that this check
// refuses.
Check database_key() {
  return one_of({"POSTGRESQL", "MYSQL", "MARIADB", "SQL_SERVER", "ORACLE", "SQLITE", "COCKROACHDB"}, "enum");
}

// Text keys to texts or whole numbers.
Check details_mapping() {
  // Stops at the first entry that does not fit, so one refusal names one key. {"host": "db",
  // "port": 5432} passes, and so does an empty mapping; {"port": null} is refused with "(key
  // 'port')" in the message. Which keys are present is not looked at, because that depends on the
  // kind and the adaptor.
  return Check{[](const Value& v) -> std::optional<CheckFailure> {
    if (!v.is_map()) return CheckFailure{"Input should be a valid dictionary", "dict_type"};
    for (const auto& [key, value] : v.as_map()) {
      // This has to come before the value test, whose message reads the key as a string.
      if (!key.is_string()) return CheckFailure{"Input should be a valid string", "string_type"};
      // Booleans are ruled out by name, so true is refused even where a Value would count it as a
      // whole number. Fractions, nulls, lists and nested mappings are refused as well.
      if (!value.is_string() && !(value.is_int() && !value.is_bool())) {
        return CheckFailure{"Input should be a valid string or a valid integer (key '" + key.as_string() + "')",
                            "string_type"};
      }
    }
    return std::nullopt;
  }};
}

using model::detail::json_type;

// Wraps a value in a mapping with a single key; kind_fields uses it to place the details' schema
// under "connection_details".
Value http_object_of(const char* key, Value v) {
  Value out = Value::map();
  out.as_map().set(Value(key), std::move(v));
  return out;
}

// The schema's side of the value rule in details_mapping: a string or an integer. It is used both
// for unnamed keys in details_schema and for the named fields in kind_fields, so the two describe
// values alike.
Value text_or_whole_number() {
  return model::detail::json_any_of({json_type("string"), json_type("integer")});
}

Value connection_types_schema(model::JsonSchemaBuilder&) {
  return model::detail::json_enum({CONNECTION_TYPES[0], CONNECTION_TYPES[1], CONNECTION_TYPES[2]});
}

// The enum is made nullable because the check on db_type lets null pass: a REST or CSV connection
// has no database kind to name.
Value database_key_schema(model::JsonSchemaBuilder&) {
  std::vector<std::string_view> keys;
  for (const auto type : adaptors::database::kDatabaseTypes) keys.push_back(adaptors::database::database_key(type));
  return model::detail::json_nullable(model::detail::json_enum(keys));
}

// The details as every kind takes them: text keys to texts or whole numbers.
Value details_schema(model::JsonSchemaBuilder&) {
  Value out = json_type("object");
  // The rule sits on additionalProperties and no key is named, so an adaptor's own inputs are
  // covered along with the well-known ones.
  out.as_map().set(Value("additionalProperties"), text_or_whole_number());
  out.as_map().set(Value("description"),
                   Value("The kind's connection fields: `path` of a CSV folder; `file_path` of an SQLite file, the "
                         "host, port, username, password and database (service_name for Oracle) of other "
                         "databases, or their connection_string; `api_root` and the adaptor's inputs of a REST "
                         "connection."));
  return out;
}

// What one connection field of a kind holds.
std::string_view detail_field_description(std::string_view field) {
  static const std::pair<std::string_view, std::string_view> kTexts[] = {
      {"path", "The folder that holds the connection's CSV files, one table a file."},
      {"api_root", "The address the paths of the adaptor's endpoints are joined to."},
      {"file_path", "The SQLite database file."},
      {"host", "The database server's host name or address."},
      {"port", "The database server's port."},
      {"username", "The user the connection signs in as."},
      {"password", "That user's password; answered masked."},
      {"database", "The database on the server."},
      {"service_name", "The Oracle service to connect to."},
      {"connection_string", "A whole connection URL, used instead of the other fields when it is given."},
  };
  for (const auto& [name, text] : kTexts) {
    if (name == field) return text;
  }
  return {};
}

// {"if": this kind, "then": its details hold these fields}.
Value kind_fields(Value condition, const std::vector<std::string>& fields) {
  Value properties = Value::map();
  for (const auto& f : fields) {
    Value field = text_or_whole_number();
    // A new connection field still appears in the schema without an entry in kTexts; only its
    // description is left out.
    if (const std::string_view text = detail_field_description(f); !text.empty()) {
      field.as_map().set(Value("description"), Value(std::string(text)));
    }
    properties.as_map().set(Value(f), std::move(field));
  }
  Value details = json_type("object");
  details.as_map().set(Value("description"), Value("The connection fields of this kind."));
  details.as_map().set(Value("properties"), std::move(properties));
  Value then = Value::map();
  then.as_map().set(Value("properties"), http_object_of("connection_details", std::move(details)));
  Value out = Value::map();
  out.as_map().set(Value("if"), std::move(condition));
  out.as_map().set(Value("then"), std::move(then));
  return out;
}

// A created connection's details, named by its kind (and, for a database,
// by its db_type).
void details_by_kind(Value& schema, model::JsonSchemaBuilder&) {
  // Builds the "if" half of a rule. A null db_type stands for a kind without databases, and then
  // only the type is compared.
  auto kind_is = [](const char* kind, const char* db_type) {
    Value properties = Value::map();
    Value type = Value::map();
    type.as_map().set(Value("const"), Value(kind));
    type.as_map().set(Value("description"), Value("The kind of connection these fields are for."));
    properties.as_map().set(Value("type"), std::move(type));
    // In JSON Schema, "properties" says nothing about a key that is absent, so a body without a
    // type would satisfy the condition of every rule. Listing the compared keys as required makes
    // the condition fail for it instead.
    std::vector<Value> required = {Value("type")};
    if (db_type != nullptr) {
      Value db = Value::map();
      db.as_map().set(Value("const"), Value(db_type));
      db.as_map().set(Value("description"), Value("The kind of database these fields are for."));
      properties.as_map().set(Value("db_type"), std::move(db));
      // The same holds for db_type: without this line, a database connection that names no kind
      // would match the rules of all the database kinds at once.
      required.emplace_back("db_type");
    }
    Value out = Value::map();
    out.as_map().set(Value("properties"), std::move(properties));
    out.as_map().set(Value("required"), Value::list(std::move(required)));
    return out;
  };
  std::vector<Value> rules;
  rules.push_back(kind_fields(kind_is("CSVConnection", nullptr), {"path"}));
  // Only api_root is named, because the other inputs of a REST connection differ from one adaptor
  // to the next. The general rule of details_schema still covers them.
  rules.push_back(kind_fields(kind_is("APIConnection", nullptr), {"api_root"}));
  for (const auto type : adaptors::database::kDatabaseTypes) {
    std::vector<std::string> fields = adaptors::database::connection_fields(type);
    // Each database kind also takes a whole connection URL in place of its separate fields, so
    // that key is added to the ones the catalogue gives.
    fields.emplace_back("connection_string");
    // The key is held in a named string so that c_str() gives terminated text that stays valid
    // during the kind_is call below.
    const std::string key(adaptors::database::database_key(type));
    rules.push_back(kind_fields(kind_is("DatabaseConnection", key.c_str()), fields));
  }
  // Under allOf each rule is tested on its own. The conditions exclude one another, as they ask
  // for different constants, so a body brings at most one "then" into force: an SQLITE database
  // connection gets the SQLITE fields and passes the other rules untouched.
  schema.as_map().set(Value("allOf"), Value::list(std::move(rules)));
}

}  // namespace

// One record serves all three kinds, so fields that belong to a single kind, such as verify_ssl or
// db_driver, are not required, while those common to them all are. Calls such as check() and
// described_as() apply to the field named just before them, so a new field must not be put between
// a field and its modifiers.
const model::SchemaBase& ConnectionLight::model_schema() {
  using C = ConnectionLight;
  static const auto& schema = model::Schema<C>::define("ConnectionLight")
                                  .field("type", &C::type).required().check(connection_type())
                                  .described_as(connection_types_schema)
                                  .field("id", &C::id).required()
                                  .field("name", &C::name).required()
                                  .field("server", &C::server).required()
                                  .field("adaptor_id", &C::adaptor_id).required()
                                  .field("adaptor_name", &C::adaptor_name).required()
                                  .field("connection_details", &C::connection_details).required()
                                  .field("max_threads", &C::max_threads).required()
                                  .field("proxy_id", &C::proxy_id)
                                  .field("metadata_cache_enabled", &C::metadata_cache_enabled).required()
                                  .field("table_count", &C::table_count).required()
                                  .field("supports_create_tables", &C::supports_create_tables).required()
                                  .field("valid", &C::valid)
                                  .field("errors", &C::errors)
                                  .field("warnings", &C::warnings)
                                  .field("is_production", &C::is_production).required()
                                  .field("small_table_max_records", &C::small_table_max_records)
                                  .field("adaptor_version", &C::adaptor_version)
                                  .field("verify_ssl", &C::verify_ssl)
                                  .field("default_timeout_seconds", &C::default_timeout_seconds)
                                  .field("auth_scheme_id", &C::auth_scheme_id)
                                  .field("db_type", &C::db_type).check(database_key())
                                  .field("db_driver", &C::db_driver)
                                  .field("redirect_localhost", &C::redirect_localhost)
                                  .field("created_at", &C::created_at).required()
                                  .field("updated_at", &C::updated_at).required();
  return schema;
}

// Describes a connection that could not be loaded. The name, the adaptor's id and the errors are
// required; the id, the adaptor's name and the source file may be missing.
const model::SchemaBase& InvalidConnectionLight::model_schema() {
  using C = InvalidConnectionLight;
  static const auto& schema =
      model::Schema<C>::define("InvalidConnectionLight")
          .field("is_invalid", &C::is_invalid)
          .check(Check{[](const Value& v) -> std::optional<CheckFailure> {
            // The flag can hold only true, which lets a client tell these records from loaded
            // ones. The type is tested before as_bool() is called, so the number 1 or the text
            // "true" is refused and not converted.
            if (v.is_bool() && v.as_bool()) return std::nullopt;
            return CheckFailure{"Input should be True", "literal_error"};
          }})
          .field("id", &C::id)
          .field("name", &C::name).required()
          .field("adaptor_id", &C::adaptor_id).required()
          .field("adaptor_name", &C::adaptor_name)
          .field("errors", &C::errors).required()
          .field("source_file", &C::source_file);
  return schema;
}

// Only the connection's id and the outcome are required; the errors and warnings may be left out
// of a test's answer.
const model::SchemaBase& ConnectionTestResponse::model_schema() {
  using C = ConnectionTestResponse;
  static const auto& schema = model::Schema<C>::define("ConnectionTestResponse")
                                  .field("connection_id", &C::connection_id).required()
                                  .field("success", &C::success).required()
                                  .field("errors", &C::errors)
                                  .field("warnings", &C::warnings);
  return schema;
}

// Four fields must be given: type, adaptor_id, name and connection_details. The others may be left
// out, and then the struct's own defaults stand. The closing described_with() works on the whole
// schema, unlike describe(), and adds the rules of details_by_kind. Those rules only describe: on
// the details, the check that runs is details_mapping, which looks at the types of keys and values
// and not at whether they suit the kind.
const model::SchemaBase& ConnectionCreate::model_schema() {
  using C = ConnectionCreate;
  static const auto& schema = model::Schema<C>::define("ConnectionCreate")
                                  .field("type", &C::type).describe("The kind of connection: `APIConnection` (a REST service), `CSVConnection` (a folder of CSV files) or `DatabaseConnection`.").required().check(connection_type())
                                  .described_as(connection_types_schema)
                                  .field("adaptor_id", &C::adaptor_id).describe("The adaptor the connection is made with: the id of an installed REST adaptor, or `csv` or `database`.").required()
                                  .field("name", &C::name).describe("The connection's name, as lists show it and as a project's connection slot may name it.").required()
                                  .field("connection_details", &C::connection_details).describe("The inputs the adaptor asks for: for a REST connection `api_root`, the adaptor's variables and the credentials of its authentication scheme; for a database connection `host`, `port`, `username`, `password`, `database` (or `file_path` for SQLite, or a `connection_string`); for a CSV connection `path`, the folder of its files.").required()
                                  .check(details_mapping()).described_as(details_schema)
                                  .field("max_threads", &C::max_threads).describe("How many requests or tasks may run against the connection at once: a step writing to it sends that many requests at a time.")
                                  .field("metadata_cache_enabled", &C::metadata_cache_enabled).describe("Whether the connection keeps what it read of its tables and fields in its cache file.")
                                  .field("is_production", &C::is_production).describe("The user's mark that the connection points at a production system.")
                                  .field("proxy_id", &C::proxy_id).describe("The id of the outbound proxy the connection's requests go through; null for none.")
                                  .field("redirect_localhost", &C::redirect_localhost).describe("Whether a local host name in the connection's addresses is rewritten so that it can be reached from inside a container; null keeps the connection's own setting.")
                                  .field("small_table_max_records", &C::small_table_max_records).describe("REST connections: a table of at most this many records is read once and then held in memory; 0 or less holds none.")
                                  .field("adaptor_version", &C::adaptor_version).describe("REST connections: the version of the adaptor definition the connection was made for.")
                                  .field("verify_ssl", &C::verify_ssl).describe("REST connections: whether the service's certificate is verified; null keeps the default.")
                                  .field("default_timeout_seconds", &C::default_timeout_seconds).describe("REST connections: the time limit of one request, in seconds; null keeps the default.")
                                  .field("auth_scheme_id", &C::auth_scheme_id).describe("REST connections: the id of the adaptor's authentication scheme the connection uses.")
                                  .field("db_type", &C::db_type).describe("Database connections: the kind of database (`POSTGRESQL`, `MARIADB`, `SQLITE`, ...).").check(database_key())
                                  .described_as(database_key_schema)
                                  .field("db_driver", &C::db_driver).describe("Database connections: the driver to use; null for the kind's first one.")
                                  .described_with(details_by_kind);
  return schema;
}

// Differs from ConnectionCreate in what the caller must state: the id is required, and so are
// max_threads and metadata_cache_enabled, which a new connection may leave out. There is no type
// field, since the saved connection already has its kind. For the same reason details_by_kind is
// not attached here: its conditions compare the type, which this body does not carry.
const model::SchemaBase& ConnectionUpdate::model_schema() {
  using C = ConnectionUpdate;
  static const auto& schema = model::Schema<C>::define("ConnectionUpdate")
                                  // An empty id names no connection: the service would be
                                  // built without one.
                                  .field("id", &C::id).describe("The id of the saved connection to change.").required().check(model::min_length(1))
                                  .field("name", &C::name).describe("The connection's new name.").required()
                                  .field("connection_details", &C::connection_details).describe("The connection's inputs, whole: a key left out is dropped, and a credential sent back as the mask the connection was answered with keeps its stored value. They are for a REST connection `api_root`, the adaptor's variables and the credentials of its authentication scheme; for a database connection `host`, `port`, `username`, `password`, `database` (or `file_path` for SQLite, or a `connection_string`); for a CSV connection `path`, the folder of its files.").required()
                                  .check(details_mapping()).described_as(details_schema)
                                  .field("max_threads", &C::max_threads).describe("How many requests or tasks may run against the connection at once.").required()
                                  .field("metadata_cache_enabled", &C::metadata_cache_enabled).describe("Whether the connection keeps what it read of its tables and fields in its cache file.").required()
                                  .field("is_production", &C::is_production).describe("The user's mark that the connection points at a production system; null keeps the stored mark.")
                                  .field("small_table_max_records", &C::small_table_max_records).describe("REST connections: a table of at most this many records is read once and then held in memory; 0 or less holds none. 5000 when left out.")
                                  .field("proxy_id", &C::proxy_id).describe("The id of the outbound proxy the connection's requests go through; null for none.")
                                  .field("redirect_localhost", &C::redirect_localhost).describe("Whether a local host name in the connection's addresses is rewritten so that it can be reached from inside a container; null keeps the connection's own setting.")
                                  .field("adaptor_version", &C::adaptor_version).describe("REST connections: the version of the adaptor definition the connection was made for.")
                                  .field("verify_ssl", &C::verify_ssl).describe("REST connections: whether the service's certificate is verified; null keeps the default.")
                                  .field("default_timeout_seconds", &C::default_timeout_seconds).describe("REST connections: the time limit of one request, in seconds; null keeps the default.")
                                  .field("auth_scheme_id", &C::auth_scheme_id).describe("REST connections: the id of the adaptor's authentication scheme the connection uses.")
                                  .field("db_type", &C::db_type).describe("Database connections: the kind of database (`POSTGRESQL`, `MARIADB`, `SQLITE`, ...).").check(database_key())
                                  .described_as(database_key_schema)
                                  .field("db_driver", &C::db_driver).describe("Database connections: the driver to use; null for the kind's first one.");
  return schema;
}

const model::SchemaBase& CSVFileInfo::model_schema() {
  using C = CSVFileInfo;
  static const auto& schema = model::Schema<C>::define("CSVFileInfo")
                                  .field("name", &C::name).required()
                                  .field("size", &C::size).required()
                                  .field("modified", &C::modified).required();
  return schema;
}

namespace {

// A kind's declared form as answers hold it: a member never written (the
// connection's details) is described, writeOnly, but not required there.
// Every member left required is one the record always writes.
Value answered_kind(model::JsonSchemaBuilder& b, const model::SchemaBase& kind) {
  // The form's address is the identity given to the builder, and the lambda keeps a reference to
  // that form. This works because kind is the lasting form and not the passing connection object
  // it was reached through.
  return b.ref(kind.name(), &kind, [&kind](model::JsonSchemaBuilder& inner) {
    Value schema = kind.json_schema(inner);
    ValueMap& m = schema.as_map();
    const Value* properties = m.find("properties");
    const Value* required = m.find("required");
    // Without properties or a required list there is nothing to relax, and the form is returned as
    // the kind declares it.
    if (properties == nullptr || required == nullptr) return schema;
    std::vector<Value> kept;
    // Copies over the required keys except those whose property is marked writeOnly. With ["id",
    // "connection_details"] and writeOnly set on the details, ["id"] remains. The property itself
    // stays in the schema, so readers still see it described.
    for (const auto& key : required->as_list().items) {
      const Value* property = properties->as_map().find(key.as_string());
      // A property's schema may be something other than a mapping, as JSON Schema also allows a
      // plain true or false. Such a property, or a key without any property, has no writeOnly mark
      // and so stays required.
      const Value* write_only = property != nullptr && property->is_map() ? property->as_map().find("writeOnly") : nullptr;
      if (write_only == nullptr || !write_only->is_bool() || !write_only->as_bool()) kept.push_back(key);
    }
    // When no key is left, the keyword is removed altogether, because an empty required list is
    // not valid in older JSON Schema drafts.
    if (kept.empty()) {
      m.erase(Value("required"));
    } else {
      m.set(Value("required"), Value::list(std::move(kept)));
    }
    return schema;
  });
}

}  // namespace

// Describes a whole connection record as one of three kinds, told apart by its type. It follows
// adaptor_record_schema, except that each kind goes through answered_kind first, because these
// records are answers and leave out what is write-only.
Value connection_record_schema(model::JsonSchemaBuilder& b) {
  // Only the address matters, not the number: it identifies the union to the builder and must stay
  // the same from call to call, which a static ensures.
  static const int identity = 0;
  return b.ref("ConnectionUnion", &identity, [](model::JsonSchemaBuilder& inner) {
    // The kinds' declared forms, reached through a passing instance of each
    // (the form outlives it).
    const std::vector<std::pair<Value, Value>> kinds = {
        {Value("APIConnection"), answered_kind(inner, adaptors::api::APIConnection().kind_schema())},
        {Value("CSVConnection"), answered_kind(inner, adaptors::csv::CSVConnection().kind_schema())},
        {Value("DatabaseConnection"), answered_kind(inner, adaptors::database::DatabaseConnection().kind_schema())},
    };
    // The tags are the same texts that CONNECTION_TYPES and the rules in details_by_kind are
    // compared with, so a renamed kind has to be changed in each of those places.
    return model::detail::tagged_union_schema(inner, "type", kinds);
  });
}

}  // namespace vx::api::schemas
