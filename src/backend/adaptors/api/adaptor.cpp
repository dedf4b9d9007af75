/*
 * Reads an adaptor definition from JSON, links its parts, and serves lookups, connections and
 * storage from the result. Reading goes through the schema in kind_schema, where old layouts are
 * upgraded and the codecs below handle data format sets, tables and the project; model_post_init
 * then ties languages, endpoints, sign-in schemes and tables to the adaptor. Linking needs the
 * fields to be in place, so read_json runs it last. Folder and file paths are worked out from the
 * current name and adaptors_root() at each call, so renaming or overriding the root takes effect
 * at once. The root override is the one piece of changeable state shared across adaptors, and a
 * mutex guards it.
 */
#include "backend/adaptors/api/adaptor.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <system_error>

#include "backend/adaptors/adaptor_schema.hpp"
#include "backend/adaptors/api/authentication/list.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints/adaptor_endpoint.hpp"
#include "backend/adaptors/api/field_format_scheme.hpp"
#include "backend/adaptors/api/kept_json_schema.hpp"
#include "backend/adaptors/api/pagination.hpp"
#include "backend/adaptors/api/retry.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/adaptors/folder_name.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model_loader.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/data_model/unicode_text.hpp"
#include "backend/filter/language/query_language.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/project.hpp"
#include "backend/projects/steps/step.hpp"
#include "settings/settings.hpp"

namespace vx::model {

// The adaptor's data format sets, in their own stored form (older forms
// upgraded as the set reads them).
template <>
struct Codec<std::shared_ptr<DataFormatSet>, void> {
  static Value json_schema(JsonSchemaBuilder& b) { return data_format_set_schema_ref(b); }
  static bool read(const Value& v, std::shared_ptr<DataFormatSet>& out, ReadContext& ctx) {
    // The set is loaded in full before `out` is assigned, so a load that throws leaves `out` as it
    // was.
    return read_by_loader(ctx, [&] { out = std::make_shared<DataFormatSet>(DataFormatSet::load(v)); });
  }
  static Value write(const std::shared_ptr<DataFormatSet>& set) { return set ? set->to_json() : Value(); }
};

// The adaptor's own tables: always of the REST kind, `type` may be left out.
template <>
struct Codec<std::shared_ptr<adaptors::api::APITable>, void> {
  // kind_schema is called on an object, so a throwaway table is made just to ask for it.
  static Value json_schema(JsonSchemaBuilder& b) { return b.ref(adaptors::api::APITable().kind_schema()); }
  static bool read(const Value& v, std::shared_ptr<adaptors::api::APITable>& out, ReadContext& ctx) {
    auto table = std::make_shared<adaptors::api::APITable>();
    // Reads into a fresh table and hands it over only on success; a failed read leaves `out`
    // untouched.
    if (!table->kind_schema().read_into(table.get(), v, ctx)) return false;
    out = std::move(table);
    return true;
  }
  static Value write(const std::shared_ptr<adaptors::api::APITable>& t) { return t ? t->to_json() : Value(); }
};

// The adaptor's project in the project file's form, its slots bound
// against the loaded connections.
template <>
struct Codec<std::shared_ptr<projects::Project>, void> {
  static Value json_schema(JsonSchemaBuilder& b) { return detail::json_nullable(b.ref(projects::Project::model_schema())); }
  static bool read(const Value& v, std::shared_ptr<projects::Project>& out, ReadContext& ctx) {
    // Null is a valid project, matching the nullable schema above; model_post_init later puts an
    // empty project in its place.
    if (v.is_none()) {
      out = nullptr;
      return true;
    }
    // The connections are taken as a snapshot at the moment of reading.
    return read_by_loader(ctx, [&] { out = projects::Project::from_value(v, adaptors::CONNECTIONS.snapshot()); });
  }
  static Value write(const std::shared_ptr<projects::Project>& p) { return p ? p->to_value() : Value(); }
};

}  // namespace vx::model

namespace vx::adaptors::api {

namespace fs = std::filesystem;

namespace {

// The stated size has to match the list: a larger one would leave empty entries at the end, and an
// empty type name would then pass as known.
constexpr std::array<std::string_view, 13> kFieldTypeNames = {
    "String", "Boolean",   "Integer", "Numeric", "Date",     "Time",  "DateTime",
    "Duration", "Reference", "List",  "Choice",  "Currency", "Other"};

// Gives the text of the first problem, or nullopt when there is none. Only the mapped kinds are
// checked, not the service's own type names: {"varchar": "Text"} gives "'Text' is not a field type
// name", while {"varchar": "String"} passes. A value that is not a map passes here too.
std::optional<std::string> field_types_problem(const Value& v) {
  if (!v.is_map()) return std::nullopt;
  for (const auto& [k, kind] : v.as_map()) {
    // The comparison is exact, so "string" is refused where "String" is accepted.
    const bool known = kind.is_string() && std::find(kFieldTypeNames.begin(), kFieldTypeNames.end(),
                                                     kind.as_string()) != kFieldTypeNames.end();
    // A kind that is not text has no name to quote and is shown as '?'.
    if (!known) return "'" + (kind.is_string() ? kind.as_string() : std::string("?")) + "' is not a field type name";
  }
  return std::nullopt;
}

// Older definitions held one scheme under `auth_scheme`.
void upgrade_to_2(ValueMap& m) {
  // A definition without the old key is left as it is, including an `auth_schemes` it may already
  // hold.
  const Value* scheme = m.find("auth_scheme");
  if (scheme == nullptr) return;
  // Copied before the erase, since `scheme` points into the map being changed.
  const Value only = *scheme;
  m.erase(Value("auth_scheme"));
  // Null, an empty object and an empty text all meant that there was no scheme, so they become an
  // empty list rather than a list holding one unusable entry.
  const bool empty = only.is_none() || (only.is_map() && only.as_map().empty()) ||
                     (only.is_string() && only.as_string().empty());
  m.set(Value("auth_schemes"), empty ? Value::list({}) : Value::list({only}));
}

// Wraps plain text as a constant in its JSON form. Anything else passes unchanged, so a pair that
// already holds the newer form on one or both sides survives the upgrade.
Value header_part(const Value& part) {
  return part.is_string() ? projects::ValueOrFormula::constant(part).to_json() : part;
}

// Older definitions held default headers as an object, or as pairs of
// plain texts.
void upgrade_to_3(ValueMap& m) {
  const Value* headers = m.find("default_headers");
  if (headers == nullptr) return;
  // The new pairs are gathered apart and stored at the end, because `headers` points into `m`
  // while it is being read. A throw on the way therefore leaves the definition's headers
  // unchanged.
  std::vector<Value> pairs;
  if (headers->is_map()) {
    // An object such as {"Accept": "text/plain"} becomes one pair of two constants: [[Accept,
    // text/plain]].
    for (const auto& [k, v] : headers->as_map()) pairs.push_back(Value::list({header_part(k), header_part(v)}));
  } else if (headers->is_list()) {
    for (const auto& item : headers->as_list().items) {
      // An item must hold exactly two entries; a list of one or three is refused rather than cut
      // or padded.
      if (!item.is_list() || item.as_list().items.size() != 2) {
        throw ValueError("default_headers must be an object or a list of (name, value) pairs");
      }
      pairs.push_back(Value::list({header_part(item.as_list().items[0]), header_part(item.as_list().items[1])}));
    }
  } else {
    // Reached by a text, a number or a null: only a missing key counts as having no headers.
    throw ValueError("default_headers must be an object or a list of (name, value) pairs");
  }
  m.set(Value("default_headers"), Value::list(std::move(pairs)));
}

// Walks the items in order, skipping null ones, so of several items with the same key the first is
// returned. `key` returns a reference, which saves copying a string for each item.
template <class T, class Key>
std::shared_ptr<T> first_match(const std::vector<std::shared_ptr<T>>& items, std::string_view wanted, Key key) {
  for (const auto& item : items) {
    if (item && key(*item) == wanted) return item;
  }
  return nullptr;
}

// Tests both keys on one item before moving to the next, so position outranks the kind of match.
// Looking for "b" by id and name among (id a, name b) and (id b, name c) gives the first item,
// although the second matches by id.
template <class T, class Key1, class Key2>
std::shared_ptr<T> first_match2(const std::vector<std::shared_ptr<T>>& items, std::string_view wanted, Key1 first,
                                Key2 second) {
  for (const auto& item : items) {
    if (item && (first(*item) == wanted || second(*item) == wanted)) return item;
  }
  return nullptr;
}

// Held for each read and write of the override below.
std::mutex g_root_mutex;
// Without a value, the folder from the settings applies.
std::optional<fs::path> g_root_override;

}  // namespace

// Returns a copy made under the lock, so the caller's path stays valid when the override changes
// later. The lock is released before the settings are asked.
fs::path adaptors_root() {
  {
    std::lock_guard lock(g_root_mutex);
    if (g_root_override) return *g_root_override;
  }
  return settings().ADAPTORS;
}

// Keeps the override that was in force, so that overrides can be nested.
AdaptorsRootOverride::AdaptorsRootOverride(fs::path root) {
  std::lock_guard lock(g_root_mutex);
  previous_ = g_root_override;
  g_root_override = std::move(root);
}

// Puts back what the constructor found, which is right only when nested overrides end in reverse
// order: with A then B, ending B restores A, and ending A restores the state before both.
AdaptorsRootOverride::~AdaptorsRootOverride() {
  std::lock_guard lock(g_root_mutex);
  g_root_override = previous_;
}

APIAdaptor::APIAdaptor() {
  image_url = "/static/images/platforms/database.svg";
  multithreading_enabled = true;
  // Equals the highest upgrade step registered in kind_schema; a new step there needs this number
  // raised with it.
  schema_version = 3;
}

APIAdaptor::~APIAdaptor() = default;

const model::SchemaBase& APIAdaptor::kind_schema() const {
  // The static reference is set up on the first call and shared by later calls from any adaptor;
  // C++ makes that first set-up safe across threads.
  static const auto& schema = adaptor_schema<APIAdaptor>(
      "APIAdaptor", "API Adaptor", false, [](model::Schema<APIAdaptor>& s) {
        // Each step is registered under the version it leads to. The second expects the layout the
        // first leaves, so a new step goes after these with the next number.
        s.upgrade(2, upgrade_to_2)
            .upgrade(3, upgrade_to_3)
            .field("auth_schemes", &APIAdaptor::auth_schemes).describe("The ways a connection of the adaptor can sign in (basic, bearer token, OAuth 2.0, ...); a connection names one by `auth_scheme_id`.")
            .field("retry_strategies", &APIAdaptor::retry_strategies).describe("Rules for trying a request again, which endpoints name by id.")
            .field("pagination_schemes", &APIAdaptor::pagination_schemes).describe("Rules for reading page after page, which Extract and Source Count endpoints name.")
            .field("data_schemes", &APIAdaptor::data_schemes).describe("Data format sets: how values (dates, numbers, texts) are written, named by query languages and write endpoints.")
            .field("field_schemes", &APIAdaptor::field_schemes).describe("Field format schemes: formatting of single fields, named by write endpoints.")
            .field("query_languages", &APIAdaptor::query_languages).describe("How the service takes a filter, named by Extract and Source Count endpoints.")
            .field("endpoints", &APIAdaptor::endpoints).describe("The adaptor's requests, each of one kind (`Test`, `Extract`, `Insert`, `Insert Multiple`, ...), told apart by its `name`.")
            .field("tables", &APIAdaptor::tables).describe("The adaptor's tables, each with its fields and the action set that reads and writes it.")
            .field("default_headers", &APIAdaptor::default_headers).describe("Headers sent with every request of an endpoint that inherits them.")
            .field("variables", &APIAdaptor::variables).describe("The inputs every connection of the adaptor gives besides its name and `api_root`.")
            .field("field_types", &APIAdaptor::field_types).describe("The service's own type names, each mapped to a field type, for the endpoints that read table and field metadata.")
            .check(field_types_problem)
            .field("connection_field_help", &APIAdaptor::connection_field_help).describe("The placeholder and help text of each input of the connection form, by the input's name.")
            .field("version", &APIAdaptor::version).describe("The definition's own revision number; a connection keeps it as its `adaptor_version`.")
            .field("project", &APIAdaptor::project).describe("The adaptor's own project, holding its procedures.")
            .field("sample_connection_id", &APIAdaptor::sample_connection_id).describe("The connection that the adaptor project's connection slot stands for.")
            .field("execution_setup_procedure_id", &APIAdaptor::execution_setup_procedure_id).describe("A procedure of the adaptor's project run on each of its connections before a run.")
            .field("secret_connection_inputs", &APIAdaptor::secret_connection_inputs).describe("Connection inputs to store encrypted and show masked besides those whose names say they are credentials.")
            .omitted_when_empty()
            .computed("directory", [](const APIAdaptor& a) { return Value(a.directory().string()); }).describe("The adaptor's folder. Worked out, not read.")
            .computed("filename", [](const APIAdaptor& a) { return Value(a.filename()); }).describe("The adaptor's name with `.xml` after it. Worked out, not read.")
            .computed("filepath", [](const APIAdaptor& a) { return Value(a.filepath().string()); }).describe("The adaptor file in its folder. Worked out, not read.");
      });
  return schema;
}

// If reading throws, the half-filled adaptor is dropped and the caller gets only the exception.
std::shared_ptr<APIAdaptor> APIAdaptor::from_value(const Value& v) {
  auto adaptor = std::make_shared<APIAdaptor>();
  adaptor->read_json(v);
  return adaptor;
}

std::shared_ptr<APIAdaptor> APIAdaptor::from_value_in_memory(const Value& v) {
  auto adaptor = std::make_shared<APIAdaptor>();
  // Must be set before read_json, which ends in model_post_init, where the folder would be
  // created.
  adaptor->create_folder_ = false;
  adaptor->read_json(v);
  return adaptor;
}

void APIAdaptor::read_json(const Value& v) {
  if (v.is_map()) {
    // Checked before the base class reads the definition. A missing version is accepted here, but
    // the text "2" is refused, as is null.
    if (const Value* given = v.as_map().find("schema_version"); given && !(given->is_integer() || given->is_float())) {
      throw TypeError("schema_version must be a number, not " + given->type_name());
    }
  }
  Adaptor::read_json(v);
  // Of several variables with one id, the first stays.
  std::set<std::string> ids;
  // Null entries go too, so variable_names can use each pointer without a test. insert reports
  // false for an id already seen: ids a, b, a keep the first two. The set is captured by reference
  // because erase_if may copy the predicate, and the copies must share it.
  std::erase_if(variables, [&](const projects::VariablePtr& var) { return !var || !ids.insert(var->id).second; });
  // Comes last, since linking looks up parts by id among the fields just read.
  model_post_init();
}

std::shared_ptr<APIAdaptor> APIAdaptor::load_from_json(const fs::path& filepath) {
  const Value v = json::parse_file(filepath);
  // A file holding a list or a bare value is reported as a validation error, the same type that
  // misfitting fields raise, so a caller can handle both alike.
  if (!v.is_map()) {
    throw model::ModelValidationError(
        "APIAdaptor", {model::Issue{{}, "Input should be a valid dictionary or instance of APIAdaptor", "model_type"}});
  }
  return from_value(v);
}

void APIAdaptor::model_post_init() {
  // Resolves each language's set by id. No id, or an id that matches no set, leaves a null pointer
  // and raises nothing here, so users of the language have to expect null.
  for (const auto& language : query_languages) {
    language->data_format_set =
        language->data_format_set_id ? find_data_scheme(*language->data_format_set_id) : nullptr;
  }
  // Endpoints and schemes receive the whole adaptor to look up the parts they name, so the lists
  // must not be replaced after this point without building the adaptor anew.
  for (const auto& endpoint : endpoints) endpoint->load_adaptor_references(*this);
  for (const auto& scheme : auth_schemes) scheme->load_endpoint_references(*this);
  // The tables take the adaptor's own id, whatever the definition said.
  for (const auto& [key, table] : tables) table->adaptor_id = id;
  // The folder comes after the linking above, so an exception there leaves nothing on disk.
  if (create_folder_) {
    const fs::path dir = directory();
    if (!fs::exists(dir)) fs::create_directories(dir);
  }

  // A definition without a project gets an empty one, so the code below and later callers can rely
  // on `project` being set.
  if (!project) {
    project = std::make_shared<projects::Project>();
    project->path = "";
    project->is_adaptor_project = true;
  }
  projects::ProjectConnection placeholder;
  placeholder.id = "placeholder_id";
  placeholder.adaptor_id = id;
  placeholder.adaptor_name = name;
  // An empty sample id counts as missing. The fixed text then stands in, so the slot still has an
  // id that is not empty.
  placeholder.connection_id =
      sample_connection_id && !sample_connection_id->empty() ? *sample_connection_id : "placeholder_id";
  // Replaces the whole dictionary: slots read with the project are dropped, and only "Placeholder"
  // remains.
  project->connection_dict = {{"Placeholder", std::move(placeholder)}};
  project->adaptor_name = name;
  project->adaptor_id = id;
}

std::vector<std::string> APIAdaptor::variable_names() const {
  std::vector<std::pair<std::string, std::string>> keyed;
  // Pairs each name with its lower-case form, so that form is worked out once per name and not at
  // each comparison.
  for (const auto& v : variables) keyed.emplace_back(unicode::lower(v->name), v->name);
  // Names that differ only in case have equal keys, and the stable sort keeps them in definition
  // order. "Tenant", "account", "tenant" come out as "account", "Tenant", "tenant".
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [_, n] : keyed) out.push_back(std::move(n));
  return out;
}

std::vector<std::string> APIAdaptor::connection_inputs() const {
  // The two fixed inputs stay in front and take no part in the sorting.
  std::vector<std::string> inputs = {"name", "api_root"};
  for (auto& n : variable_names()) inputs.push_back(std::move(n));
  return inputs;
}

// Worked out anew each time, so it follows both `name` and a root override.
fs::path APIAdaptor::directory() const { return folder_inside(adaptors_root(), name, "adaptor"); }

fs::path APIAdaptor::filepath() const { return directory() / (name + ".json"); }

// ---- lookups -------------------------------------------------------------------

std::shared_ptr<AuthenticationScheme> APIAdaptor::find_auth_scheme(std::string_view auth_id) const {
  return first_match(auth_schemes, auth_id, [](const AuthenticationScheme& s) -> const std::string& { return s.id; });
}

std::shared_ptr<RetryStrategy> APIAdaptor::find_retry_strategy(std::string_view retry_id) const {
  return first_match(retry_strategies, retry_id, [](const RetryStrategy& s) -> const std::string& { return s.id; });
}

std::shared_ptr<Pagination> APIAdaptor::find_pagination_scheme(std::string_view name_or_id) const {
  return first_match2(
      pagination_schemes, name_or_id, [](const Pagination& p) -> const std::string& { return p.name; },
      [](const Pagination& p) -> const std::string& { return p.id; });
}

std::shared_ptr<DataFormatSet> APIAdaptor::find_data_scheme(std::string_view _id) const {
  return first_match(data_schemes, _id, [](const DataFormatSet& s) -> const std::string& { return s.id; });
}

std::shared_ptr<FieldFormatScheme> APIAdaptor::find_field_scheme(std::string_view _id) const {
  return first_match(field_schemes, _id, [](const FieldFormatScheme& s) -> const std::string& { return s.id; });
}

std::shared_ptr<filter::QueryLanguage> APIAdaptor::find_query_language(std::string_view _id) const {
  return first_match2(
      query_languages, _id, [](const filter::QueryLanguage& q) -> const std::string& { return q.id; },
      [](const filter::QueryLanguage& q) -> const std::string& { return q.name; });
}

std::shared_ptr<AdaptorEndpoint> APIAdaptor::find_endpoint(std::string_view _id) const {
  return first_match2(
      endpoints, _id, [](const AdaptorEndpoint& e) -> const std::string& { return e.id; },
      [](const AdaptorEndpoint& e) -> const std::string& { return e.identifier; });
}

std::shared_ptr<APITable> APIAdaptor::find_table(std::string_view _id) const {
  for (const auto& [key, table] : tables) {
    // A table's id is optional and is tested before it is read; a table without one can be found
    // by name alone. The key it is stored under is not compared.
    if (table && ((table->id && *table->id == _id) || table->name == _id)) return table;
  }
  return nullptr;
}

std::shared_ptr<projects::Procedure> APIAdaptor::find_procedure(std::string_view _id) const {
  // Without a project the answer is null, the same as for an unknown procedure.
  return project ? project->get_procedure(_id) : nullptr;
}

// ---- endpoints and procedure with a role -------------------------------------------

std::vector<std::shared_ptr<AdaptorEndpoint>> APIAdaptor::endpoints_of_kind(std::string_view class_name) const {
  // The result keeps the order of the definition and shares ownership of the endpoints with the
  // adaptor.
  std::vector<std::shared_ptr<AdaptorEndpoint>> out;
  for (const auto& e : endpoints) {
    if (e->is_a(class_name)) out.push_back(e);
  }
  return out;
}

std::shared_ptr<AdaptorEndpoint> APIAdaptor::test_endpoint() const {
  for (const auto& e : endpoints) {
    // The name must be exactly "Test"; if several endpoints bear it, the first is used.
    if (e->name() == "Test") return e;
  }
  return nullptr;
}

std::vector<std::shared_ptr<AdaptorEndpoint>> APIAdaptor::metadata_tables_endpoints() const {
  return endpoints_of_kind("TablesEndpoint");
}

std::vector<std::shared_ptr<AdaptorEndpoint>> APIAdaptor::metadata_fields_endpoints() const {
  return endpoints_of_kind("FieldsEndpoint");
}

std::vector<std::shared_ptr<AdaptorEndpoint>> APIAdaptor::metadata_relationship_endpoints() const {
  return endpoints_of_kind("RelationshipSearchEndpoint");
}

std::shared_ptr<projects::Procedure> APIAdaptor::execution_setup_procedure() const {
  // An empty id means that no procedure is chosen, so it is not looked up.
  if (!execution_setup_procedure_id || execution_setup_procedure_id->empty()) return nullptr;
  return find_procedure(*execution_setup_procedure_id);
}

// ---- connections -----------------------------------------------------------------------

ValueMap rest_connection_details(const Value& given) {
  ValueMap details;
  // Starts as empty text, so a missing root, a null root and details that are not a map all end as
  // "/".
  Value root = Value(std::string());
  if (given.is_map()) {
    if (const Value* r = given.as_map().find("api_root"); r && !r->is_none()) root = *r;
  }
  if (!root.is_string()) throw TypeError("api_root must be text, not " + std::string(root.type_name()));
  // An own copy, because the slash may have to be added to it.
  std::string text(py_strip(root.as_string()));
  // " host/api " becomes "host/api/", while "host/api/" stays as it is, so running details through
  // here twice changes nothing more.
  if (text.empty() || !text.ends_with("/")) text += "/";
  // Set before the loop so that it takes the first place in the map.
  details.set(Value("api_root"), Value(text));
  if (given.is_map()) {
    for (const auto& [k, v] : given.as_map()) {
      // The given root is skipped, or its raw text would overwrite the one just tidied.
      if (!(k.is_string() && k.as_string() == "api_root")) details.set(k, v);
    }
  }
  return details;
}

void APIAdaptor::prepare_connection(APIConnection& connection) const {
  for (const auto& [key, value] : default_headers) connection.endpoint_info.add_header(key, value);
  for (const auto& [key, table] : tables) {
    // Named outside the lambda: clang 14 cannot capture a structured binding.
    const std::string& table_name = table->name;
    // The connection gets its own table object, so assigning to that table's members does not
    // alter the adaptor's definition.
    auto copy = std::make_shared<APITable>(*table);
    // A table of the same name is replaced where it stands, which keeps the order and avoids
    // duplicates when a connection is prepared again. If two of the adaptor's tables share a name,
    // the later one wins.
    auto same = std::find_if(connection.hardcoded_tables.begin(), connection.hardcoded_tables.end(),
                             [&](const auto& entry) { return entry.first == table_name; });
    if (same != connection.hardcoded_tables.end()) {
      same->second = std::move(copy);
    } else {
      connection.hardcoded_tables.emplace_back(table_name, std::move(copy));
    }
  }
}

std::shared_ptr<Connection> APIAdaptor::make_connection(const ConnectionParams& params) const {
  auto connection = std::make_shared<APIConnection>();
  // The default headers and tables are in place before init reads the given fields.
  prepare_connection(*connection);

  const Value* given = params.find("connection_details");
  // Without details the connection still gets {"api_root": "/"}.
  ValueMap details = rest_connection_details(given ? *given : Value());

  ValueMap fields;
  fields.set(Value("type"), Value("APIConnection"));
  // Only these keys are carried over, so other parameters never reach init from here. A null
  // counts as not given and is left out, not passed on as null.
  for (const char* key : {"id", "name", "max_threads", "metadata_cache_enabled", "proxy_id", "verify_ssl",
                          "auth_scheme_id", "default_timeout_seconds"}) {
    if (const Value* v = params.find(key); v && !v->is_none()) fields.set(Value(key), *v);
  }
  // Id and version come from this adaptor and not from the parameters, so the connection records
  // the definition it was really made from.
  fields.set(Value("adaptor_id"), Value(id));
  fields.set(Value("adaptor_version"), Value(version));
  Value details_value = Value::map();
  // Filled through the map inside the Value, which lets the details be moved in.
  details_value.as_map() = std::move(details);
  fields.set(Value("connection_details"), details_value);
  connection->init(fields);
  return connection;
}

// ---- storage -------------------------------------------------------------------------------

void APIAdaptor::save() {
  // Set before the adaptor is turned into JSON, so the file carries the new time.
  updated_at = model::utc_now();
  json::WriteOptions options;
  options.indent = model::kFileIndent;
  options.ensure_ascii = false;
  // The text is finished before the disk is touched; a failure while building it leaves the old
  // file alone.
  const std::string text = json::dump(to_json(), options);
  const fs::path path = filepath();
  // The folder is not created here: an adaptor built in memory, or one whose folder was deleted,
  // raises instead of making a folder as a side effect.
  if (!fs::is_directory(path.parent_path())) {
    throw std::filesystem::filesystem_error("Adaptor folder does not exist", path.parent_path(),
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  }
  json::write_file_atomic(path, text);
}

void APIAdaptor::rename(const std::string& new_name) {
  const fs::path old_dir = directory();
  const std::string old_name = name;
  // Worked out before any change, since a refused name throws here.
  const fs::path new_dir = folder_inside(adaptors_root(), new_name, "adaptor");
  if (new_dir != old_dir) {
    // Checked explicitly because on POSIX systems a rename onto an empty folder succeeds and
    // silently replaces it.
    if (fs::exists(new_dir)) {
      throw FileExists("An adaptor folder named '" + new_name + "' already exists.");
    }
    // Moves the folder first: while the move can still be refused the
    // adaptor keeps its name, so a later save never writes over the folder
    // of another adaptor.
    fs::rename(old_dir, new_dir);
    // Changed before filepath() is called below, which has to give the new place.
    name = new_name;
    // The file moved along with its folder but still has its old name: renaming a to b turns
    // a/a.json into b/a.json, and then into b/b.json.
    const fs::path old_file = new_dir / (old_name + ".json");
    // A missing file is no error, since save() below writes a new one.
    if (fs::exists(old_file)) fs::rename(old_file, filepath());
  }
  name = new_name;
  // Writes the definition again, because the stored JSON holds the name as well.
  save();
}

void APIAdaptor::delete_folder() {
  const fs::path dir = directory();
  // Needed because remove_all treats a missing path as success and would report nothing.
  if (!fs::exists(dir)) {
    throw std::filesystem::filesystem_error("Adaptor folder does not exist", dir,
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  }
  fs::remove_all(dir);
}

}  // namespace vx::adaptors::api
