#pragma once
// The definition of one kind of REST system: its authentication schemes,
// retry strategies, pagination schemes, data and field format schemes,
// query languages, endpoints and tables, default headers, the variables
// every connection supplies, the remote type names mapped to field kinds,
// the connection form's help, and a project of its own whose procedures
// serve as table actions and as the set-up run before executions.
//
// Built from its JSON form (`from_value`): older definitions are upgraded
// first, the parts are linked to one another once (links point at the very
// elements the adaptor holds and never own them), the adaptor's folder is
// created, and its project is given its placeholder connection. A built
// adaptor is not linked again: a changed definition is built anew.
//
// Stored as "<adaptors folder>/<name>/<name>.json" (save, load_from_json,
// rename, delete_folder).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/adaptors/adaptor.hpp"
#include "backend/adaptors/api/connection_field_help.hpp"
#include "backend/adaptors/api/endpoint_info.hpp"
#include "backend/projects/variables.hpp"

namespace vx {
class DataFormatSet;
}
namespace vx::filter {
class QueryLanguage;
}
namespace vx::projects {
class Project;
class Procedure;
}  // namespace vx::projects

namespace vx::adaptors::api {

struct Endpoint;
using AdaptorEndpoint = Endpoint;
class APIConnection;
class APITable;
class AuthenticationScheme;
class FieldFormatScheme;
class RetryStrategy;
struct Pagination;

// The details a REST connection holds, from the details it was given:
// "api_root" first, without blanks at either end and ending in "/" (an
// absent, null or blank root becomes "/"), so that every relative endpoint
// URL joins under it; then the other entries in their order. A root that is
// not text raises TypeError. Whatever builds or changes a REST connection's
// details goes through this, so an edited root works like a new one.
[[nodiscard]] ValueMap rest_connection_details(const Value& given);

class APIAdaptor : public Adaptor {
 public:
  APIAdaptor();
  ~APIAdaptor() override;
  APIAdaptor(const APIAdaptor&) = delete;
  APIAdaptor& operator=(const APIAdaptor&) = delete;

  std::vector<std::shared_ptr<AuthenticationScheme>> auth_schemes;
  std::vector<std::shared_ptr<RetryStrategy>> retry_strategies;
  std::vector<std::shared_ptr<Pagination>> pagination_schemes;
  std::vector<std::shared_ptr<DataFormatSet>> data_schemes;
  std::vector<std::shared_ptr<FieldFormatScheme>> field_schemes;
  std::vector<std::shared_ptr<filter::QueryLanguage>> query_languages;
  std::vector<std::shared_ptr<AdaptorEndpoint>> endpoints;
  // Key to table, in order; lookups go by each table's own id and name.
  std::vector<std::pair<std::string, std::shared_ptr<APITable>>> tables;
  std::vector<EndpointInfoItem> default_headers;
  std::vector<projects::VariablePtr> variables;  // distinct by id
  std::vector<std::pair<std::string, std::string>> field_types;  // remote type -> field kind name
  std::vector<std::pair<std::string, ConnectionFieldHelp>> connection_field_help;
  std::int64_t version = 1;
  std::shared_ptr<projects::Project> project;
  std::optional<std::string> sample_connection_id;
  std::optional<std::string> execution_setup_procedure_id;
  // The connection inputs (details keys) that hold a secret whatever their
  // name says: their values are credentials of each connection, masked by
  // value wherever they appear and kept out of answers.
  std::vector<std::string> secret_connection_inputs;

  // Builds an adaptor from its JSON form. Throws ModelValidationError for
  // fields that do not fit (every one named), TypeError for a
  // `schema_version` that is not a number, ValueError for a refused name or
  // an old `default_headers` of the wrong shape, and the file system's error
  // when the folder cannot be made. Nothing is created on disk before the
  // fields have been validated.
  [[nodiscard]] static std::shared_ptr<APIAdaptor> from_value(const Value& v);
  // The same for a definition that only lives in memory (one being tried
  // in the editor): no folder is created, so a name from outside never
  // becomes one.
  [[nodiscard]] static std::shared_ptr<APIAdaptor> from_value_in_memory(const Value& v);
  // Reads the file (UTF-8 JSON object, no byte-order mark) and builds the
  // adaptor from it; its place follows from its `name` alone.
  [[nodiscard]] static std::shared_ptr<APIAdaptor> load_from_json(const std::filesystem::path& filepath);

  [[nodiscard]] std::string_view type_name() const override { return "API Adaptor"; }
  // "name", "api_root", then variable_names().
  [[nodiscard]] std::vector<std::string> connection_inputs() const override;
  // A new REST connection of this adaptor (neither saved nor registered).
  // Reads "id", "name", "max_threads", "metadata_cache_enabled",
  // "connection_details", "proxy_id", "verify_ssl", "auth_scheme_id" and
  // "default_timeout_seconds"; "adaptor_version" is ignored.
  [[nodiscard]] std::shared_ptr<Connection> make_connection(const ConnectionParams& params) const override;
  // What each connection of this adaptor starts with: the default headers
  // in its request parts and its own copies of the adaptor's tables.
  void prepare_connection(APIConnection& connection) const;
  [[nodiscard]] const model::SchemaBase& kind_schema() const override;
  // Construction from the JSON form, as from_value.
  void read_json(const Value& v) override;

  // The names of the variables, sorted by their lower-case forms.
  [[nodiscard]] std::vector<std::string> variable_names() const;

  // --- place ---------------------------------------------------------------
  // The adaptors folder joined with `name` (refused names raise ValueError).
  [[nodiscard]] std::filesystem::path directory() const;
  [[nodiscard]] std::string filename() const { return name + ".xml"; }
  [[nodiscard]] std::filesystem::path filepath() const;

  // --- storage ---------------------------------------------------------------
  // Sets `updated_at` and writes the file (indent 4, non-ASCII as itself)
  // through a temporary file in the folder; the folder must exist.
  void save();
  // Moves the folder (and everything in it) and the file to `new_name`,
  // then saves. A refused name changes nothing; so does a move the file
  // system refuses (a folder of that name exists, ...): the adaptor keeps
  // its old name and place.
  void rename(const std::string& new_name);
  // Removes the folder with everything in it; a missing folder raises.
  void delete_folder();

  // --- lookups: the first match, or null --------------------------------------
  [[nodiscard]] std::shared_ptr<AuthenticationScheme> find_auth_scheme(std::string_view auth_id) const;
  [[nodiscard]] std::shared_ptr<RetryStrategy> find_retry_strategy(std::string_view retry_id) const;
  // By name, else by id, element by element.
  [[nodiscard]] std::shared_ptr<Pagination> find_pagination_scheme(std::string_view name_or_id) const;
  [[nodiscard]] std::shared_ptr<DataFormatSet> find_data_scheme(std::string_view _id) const;
  [[nodiscard]] std::shared_ptr<FieldFormatScheme> find_field_scheme(std::string_view _id) const;
  // By id, else by name.
  [[nodiscard]] std::shared_ptr<filter::QueryLanguage> find_query_language(std::string_view _id) const;
  // By id, else by identifier.
  [[nodiscard]] std::shared_ptr<AdaptorEndpoint> find_endpoint(std::string_view _id) const;
  // By id, else by name, over the tables' values.
  [[nodiscard]] std::shared_ptr<APITable> find_table(std::string_view _id) const;
  [[nodiscard]] std::shared_ptr<projects::Procedure> find_procedure(std::string_view _id) const;

  // --- endpoints and procedure with a role --------------------------------------
  // Each keeps the endpoints it looks for and hands them out; they were
  // linked when the adaptor was built (linking again would write shared
  // endpoints from many threads).
  [[nodiscard]] std::shared_ptr<AdaptorEndpoint> test_endpoint() const;
  [[nodiscard]] std::vector<std::shared_ptr<AdaptorEndpoint>> metadata_tables_endpoints() const;
  [[nodiscard]] std::vector<std::shared_ptr<AdaptorEndpoint>> metadata_fields_endpoints() const;
  [[nodiscard]] std::vector<std::shared_ptr<AdaptorEndpoint>> metadata_relationship_endpoints() const;
  [[nodiscard]] std::shared_ptr<projects::Procedure> execution_setup_procedure() const;

 private:
  // The linking step and the adaptor's own project, after validation.
  void model_post_init();
  bool create_folder_ = true;
  [[nodiscard]] std::vector<std::shared_ptr<AdaptorEndpoint>> endpoints_of_kind(std::string_view class_name) const;
};

using APIAdaptorPtr = std::shared_ptr<APIAdaptor>;

// The adaptors folder (settings' ADAPTORS), which tests may point elsewhere
// for the life of an AdaptorsRootOverride.
[[nodiscard]] std::filesystem::path adaptors_root();
class AdaptorsRootOverride {
 public:
  explicit AdaptorsRootOverride(std::filesystem::path root);
  ~AdaptorsRootOverride();
  AdaptorsRootOverride(const AdaptorsRootOverride&) = delete;
  AdaptorsRootOverride& operator=(const AdaptorsRootOverride&) = delete;

 private:
  std::optional<std::filesystem::path> previous_;
};

}  // namespace vx::adaptors::api
