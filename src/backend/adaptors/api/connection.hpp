#pragma once
// A connection of a REST adaptor, made by its adaptor (make_connection)
// whenever its stored settings are read. It holds its stored record, the
// request parts every request inherits (the adaptor's default headers and
// what authentication adds), a deep copy of the adaptor's tables, its
// default retry strategy, the values of the adaptor's variables taken from
// its details, its authentication applier and, while anyone has it
// entered, one shared HTTP client.
//
//   APIConnection::Entry entry(*connection);   // builds or shares the client
//   HTTPResponse r = connection->default_retry_strategy->request(
//       *connection, logger, stop_check, {.method = "GET", .url = connection->api_root() + "items"});
//
// Records are read, written and counted through the actions of each
// table's action set (connection_records.cpp); tables cannot be created.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/adaptors/api/credentials.hpp"
#include "backend/adaptors/api/endpoint_info.hpp"
#include "backend/adaptors/api/endpoints.hpp"
#include "backend/adaptors/api/http_client.hpp"
#include "backend/adaptors/api/script_context.hpp"
#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/in_memory_cache.hpp"
#include "backend/projects/connection_setup.hpp"

namespace vx::projects {
class Project;
}

namespace vx::adaptors::api {

class APIAdaptor;
class APITable;
class AuthenticationApplier;
class InflightBudget;
class AuthenticationScheme;
class RetryStrategy;

class APIConnection : public Connection,
                      public EndpointConnection,
                      public ScriptConnection,
                      public projects::ExecutionSetupConnection {
 public:
  APIConnection();
  ~APIConnection() override;

  std::int64_t adaptor_version = 1;
  std::optional<std::string> auth_scheme_id;
  bool verify_ssl = true;
  std::int64_t default_timeout_seconds = 60;
  // The request parts every request inherits: the adaptor's default
  // headers, and the headers authentication adds. Never written. Set while
  // the connection is built; afterwards read and changed only through
  // request_state() and update_request_state().
  EndpointInfo endpoint_info;
  std::vector<std::pair<std::string, std::shared_ptr<APITable>>> hardcoded_tables;  // never written
  // Rebuilt whenever the connection is built (whatever was stored): one
  // attempt, no retried status, back-off 1.5 s up to 10 s, the default
  // time-out, time-outs not retried.
  std::shared_ptr<RetryStrategy> default_retry_strategy;
  // The adaptor's variables from the details (null where the details have
  // none), and the runtime values authentication adds (the current token).
  // Never written; the same rule as endpoint_info.
  ValueMap variable_dictionary;
  // The scheme's applier, bound by apply_authentication(); null: requests
  // carry no credentials. Requests read it through applier(): a rebinding
  // may replace it while they run.
  std::shared_ptr<AuthenticationApplier> authentication;
  // Token appliers set it once their token is on this connection for the
  // current client; closing the client clears it.
  std::atomic<bool> auth_applied{false};

  // --- credentials (connection_requests.cpp) --------------------------------
  // The credential values the connection holds now: seeded from its
  // details when it is built; authentication adds the tokens it fetches
  // (add) and drops the ones it replaces (remove). Shared by every request.
  [[nodiscard]] CurrentCredentials& credentials() const noexcept { return credentials_; }
  // A log line with every current credential masked.
  [[nodiscard]] std::string mask_credentials(std::string text) const override;
  [[nodiscard]] std::vector<std::string> credential_values() const override { return credentials_.values(); }
  // Whether the detail `key` holds a secret: its name says so
  // (is_credential_key), or the adaptor declares it a secret input.
  [[nodiscard]] bool is_secret_detail(std::string_view key) const;
  // The origins credentials go to: the API root's and those of the
  // adaptor's constant endpoint URLs that are absolute as written or once
  // their placeholders take the connection's details (token servers
  // elsewhere, one per tenant).
  [[nodiscard]] std::vector<std::string> own_origins() const;
  [[nodiscard]] bool is_own_url(std::string_view url) const;
  // The one check before anything leaves for `url`: to an origin that is
  // not the connection's own the request goes without Authorization,
  // Cookie and every header, parameter or body field holding a current
  // credential, and a warning names the origin. True when anything was
  // withheld.
  bool withhold_credentials(std::string& url, Value& headers, Value& params, Value& data, Logging& logger) const;

  [[nodiscard]] std::string_view type() const override { return "APIConnection"; }
  [[nodiscard]] const model::SchemaBase& kind_schema() const override;
  // The default retry strategy, the authentication scheme and the variable
  // values, once the adaptor is bound.
  void post_init() override;

  [[nodiscard]] std::shared_ptr<APIAdaptor> api_adaptor() const;

  // A connection of its own for trying `definition` (an adaptor being
  // edited) over this connection: the same stored settings (details,
  // proxy, certificate checks, time-out, scheme), the same loaded tables,
  // and a session and authentication state of its own, whose tokens never
  // reach this connection. Not registered; nothing is written or created
  // on disk; this connection is not changed.
  [[nodiscard]] std::shared_ptr<APIConnection> private_copy(std::shared_ptr<APIAdaptor> definition) const;

  // --- the request side ------------------------------------------------------
  // The value of `api_root` in the details, through resolve_localhost when
  // redirect_localhost is set; no "/" added. KeyError "'api_root'" when the
  // details have none.
  [[nodiscard]] std::string api_root() const;
  // api_root with a password in its user information masked
  // ("https://user:***@host/"), or none when the details have no root. The
  // file's top-level `api_root` is this form too.
  [[nodiscard]] std::optional<std::string> server() const override;
  [[nodiscard]] bool supports_create_tables() const override { return false; }
  [[nodiscard]] std::vector<std::string> attachment_extract_methods(const Table& table) const override;
  [[nodiscard]] std::vector<std::string> attachment_insert_methods(const Table& table) const override;

  // --- attachments (connection_attachments.cpp) ------------------------------
  // Through the table's action set; each enters the connection for its
  // work. The metadata of records of one table comes from its
  // extract_attachment_metadata action or, for a table with inline
  // attachments, from one filtered extract per record.
  void extract_attachment_metadata(const RecordList& records, const OperationOptions& options = {}) override;
  [[nodiscard]] std::optional<Attachment> extract_attachment(const RecordPtr& record,
                                                             const AttachmentMetadata& attachment_meta, Logging* logger,
                                                             const projects::Execution* execution = nullptr) override;
  void insert_attachment(const RecordPtr& record, const Attachment& attachment, Logging* logger,
                         const projects::Execution* execution = nullptr) override;
  // No extract_attachment_metadata action, an endpoint action on an Extract
  // endpoint in the extract slot, and an attachment path on that endpoint.
  [[nodiscard]] static bool has_inline_attachments(const APITable& table);
  // Each record not read yet gets a list, then the metadata of the one
  // record a filtered extract by its key returns. A failed read leaves the
  // record's list empty (a warning) and the next record follows; a stop
  // ends the whole call.
  void populate_inline_attachment_metadata(const RecordList& records, const std::shared_ptr<Table>& table,
                                           Logging& logger, const StopCheck& stop_check = {});

  // The scheme auth_scheme_id names in the adaptor, or null.
  [[nodiscard]] std::shared_ptr<const AuthenticationScheme> auth_scheme() const;
  // (Re)binds `authentication` from the scheme and the credentials the
  // details hold; without a scheme it keeps its value. Sends nothing.
  void apply_authentication();
  // The applier in force, read under the connection's lock.
  [[nodiscard]] std::shared_ptr<AuthenticationApplier> applier() const;

  // A consistent copy of the request parts and variables, for one request.
  struct RequestState {
    EndpointInfo endpoint_info;
    ValueMap variable_dictionary;
  };
  [[nodiscard]] RequestState request_state() const;
  // Changes them under the connection's lock (appliers add headers and
  // token values here); `change` must not send requests.
  void update_request_state(const std::function<void(EndpointInfo&, ValueMap&)>& change);

  // Entering and leaving: the first entry builds the shared client, the
  // last leave detaches and closes it (clearing auth_applied). Entries nest
  // and may come from several threads. A failed entry gives its count back;
  // a leave without an entry does nothing.
  void enter() override;
  void leave();
  // Connection::scoped leaves through here.
  void exit(std::exception_ptr /*failure*/) override { leave(); }
  [[nodiscard]] int context_manager_depth() const;
  // Leaves on destruction; the usual way in.
  class Entry {
   public:
    explicit Entry(APIConnection& connection) : connection_(connection) { connection_.enter(); }
    ~Entry() { connection_.leave(); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    APIConnection& connection_;
  };
  // The open shared client, or null when no one has the connection entered.
  [[nodiscard]] HttpClientPtr session() const;
  // The settings of this connection's clients: verification (the
  // installation's bundle, or off with verify_ssl false), proxy. Logs the
  // proxy and a warning when verification is off.
  [[nodiscard]] HttpClientSettings client_settings(Logging* logger = nullptr) const;
  // A client of its own for one request (run_in_separate_session).
  [[nodiscard]] HttpClientPtr make_separate_client(Logging* logger = nullptr) const;
  // What this connection's paged reads hold in pages in flight, bounded by
  // VX_MAX_REST_INFLIGHT_BYTES; made on first use (a malformed setting
  // fails the read that asks).
  [[nodiscard]] std::shared_ptr<InflightBudget> inflight_budget() const;

  // The record of one exchange: the reply, the URL the client was given,
  // the attempt's whole milliseconds and the request's arguments.
  [[nodiscard]] static HTTPResponse construct_response(HttpReply response, const std::string& url,
                                                       std::int64_t response_time_ms,
                                                       const RequestArguments& arguments);

  // --- small tables in memory (connection_cache.cpp) ------------------------
  [[nodiscard]] InMemoryTableCache& in_memory_cache() noexcept { return in_memory_cache_; }
  // The table is marked for it, the cache is on (small_table_max_records
  // above 0) and its action set can extract.
  [[nodiscard]] bool should_use_in_memory(const APITable& table) const;
  // True once the table's records are in memory: read whole by its extract
  // action unless already there. A table past small_table_max_records (a
  // warning) or a failed read (an error line) gives false and stores
  // nothing. A caller arriving during a fill of the same table waits for
  // it and gets its outcome.
  bool ensure_in_memory_cache(const APITable& table, const OperationOptions& options = {});
  // One table, or every table when none or empty is named.
  void clear_in_memory_cache(const std::optional<std::string>& table_name);
  void clear_in_memory_cache() override;
  // The adaptor's project as this connection's own copy, its slot bound
  // to this connection; built on first use (the connection is registered
  // by then), null when the adaptor has none.
  [[nodiscard]] std::shared_ptr<projects::Project> adaptor_project();
  // Runs the adaptor's execution setup procedure as a child of `execution`
  // (in its connection_setup_executions) after authenticating and testing;
  // true when there is none or it COMPLETED.
  bool execution_setup(projects::Execution& execution, const std::vector<std::shared_ptr<Table>>& source_tables,
                       const std::vector<std::shared_ptr<Table>>& target_tables) override;

  // --- what the service offers (connection_metadata.cpp) -------------------
  // The tables in memory, else those of the cache file, else a fresh fetch
  // through the adaptor's Metadata Tables endpoints; the adaptor's own
  // tables are laid over the result when it fills the map, never over a map
  // already in memory (its tables may be in use). A caller arriving while a
  // fetch runs waits for it and gets its tables. A failed fetch puts the
  // tables from before it back and writes no cache.
  void fetch_tables(bool force_refresh = false) override;
  // The adaptor's tables afresh as `hardcoded_tables`, each added to the
  // tables or merged into the fetched table of its name.
  void apply_hardcoded_tables();
  // Sends the adaptor's Test endpoint once; sets valid, errors (masked,
  // with " (using proxy <name>)" behind a proxy) and warnings. Only a stop
  // passes through.
  bool test_connection(const StopCheck& stop_check = {}) override;
  // False (a warning) when the installed adaptor is older than the one the
  // connection was made with; moves adaptor_version forward and saves when
  // it is newer.
  bool test_adaptor_version();
  // The cache's entry, else the Metadata Relationships endpoints' rows
  // (for the table and its ancestors) with the outgoing references of its
  // fields, else the field scan; stored into the cache.
  TableRelationships discover_relationships(const std::string& table_name, bool force_refresh = false) override;
  TableRelationships discover_single_table_via_relationship_search(const std::string& table_name);
  // The table followed by its ancestors by parent name, nearest first; a
  // name seen before ends the walk.
  [[nodiscard]] std::vector<std::string> ancestor_names(const std::string& table_name);
  // --- records (connection_records.cpp) --------------------------------------
  // The table's extract action, opened on the first read (its absence
  // refused there); the key field is added to a field list that lacks it.
  // A small table held in memory answers from there in one chunk.
  [[nodiscard]] RecordChunks extract(const std::shared_ptr<Table>& table, const ExtractOptions& options = {}) override;
  // The multiple-record action when the table has one, else the
  // single-record action; refused before any request without either. A
  // finished write drops the table's records held in memory.
  void insert(const std::shared_ptr<Table>& table, const RecordList& records,
              std::optional<std::int64_t> batch_size = std::nullopt, const OperationOptions& options = {}) override;
  void update(const std::shared_ptr<Table>& table, const RecordList& records, const RecordList& existing_records,
              std::optional<std::int64_t> batch_size = std::nullopt, const OperationOptions& options = {}) override;
  // 0 for a filter that matches nothing; else from memory for a small
  // table, else the table's source-count action, else the totals of its
  // extract endpoint's pages. The query is bound to this connection and
  // table. Filters the endpoint would split over several requests are
  // refused.
  [[nodiscard]] std::int64_t source_count(const std::shared_ptr<Table>& table, const QueryPtr& query = nullptr,
                                          const VariableList& variables = {}, Logging* logger = nullptr,
                                          const StopCheck& stop_check = {}, bool disable_retries = false) override;
  // Always refused: a REST service's tables are the service's own.
  void create_tables(const std::vector<std::shared_ptr<Table>>& tables, std::optional<bool> skip_existing = std::nullopt,
                     Logging* logger = nullptr, bool preserve_source_primary_key = true) override;

  // The endpoint side (find_endpoint, request) comes from EndpointConnection.

  // ScriptConnection (connection_script.cpp): one raw request of an
  // adaptor script on the open shared client, through a copy of the
  // default retry strategy. ConnectionError when no one has the
  // connection entered; the applier's errors pass through. A URL that is
  // not absolute is joined to api_root without doubled "/".
  ScriptHttpResponse script_request(const ScriptHttpRequest& request) override;
  [[nodiscard]] ValueMap script_connection_details() const override;
  [[nodiscard]] ValueMap script_variable_dictionary() const override;
  [[nodiscard]] std::string resolve_script_url(std::string_view url) const;
  // The headers the connection's request parts give now (its credentials),
  // or none when they cannot be built.
  [[nodiscard]] Value credential_headers() const;

 private:
  void forget_cached_records(const APITable& table);
  // The details' credential values into credentials(): those
  // connection_secrets finds (credential names, URL and connection-string
  // passwords) and the values of the adaptor's secret inputs.
  void seed_credentials();
  // Every page of one metadata endpoint, read by the paged extract in order.
  void metadata_pages(const Endpoint& endpoint, const std::vector<projects::VariablePtr>& variables,
                      const std::function<void(const EndpointResponse&)>& on_page);

  struct InMemoryFill {
    std::string table_name;
    bool done = false;
    bool stored = false;
  };
  InMemoryTableCache in_memory_cache_;
  std::mutex adaptor_project_mutex_;
  std::shared_ptr<projects::Project> adaptor_project_;
  std::mutex fill_mutex_;
  std::condition_variable fill_done_;
  std::vector<std::shared_ptr<InMemoryFill>> fills_;  // under fill_mutex_

  std::mutex fetch_mutex_;
  std::condition_variable fetch_done_;
  bool fetching_tables = false;  // under fetch_mutex_

  // Set on a private copy: its appliers are bound to it.
  std::weak_ptr<APIConnection> private_self_;
  mutable CurrentCredentials credentials_;
  mutable std::mutex request_state_mutex_;
  mutable std::mutex session_mutex_;
  std::condition_variable session_built_;
  HttpClientPtr session_;
  int context_manager_depth_ = 0;
  bool building_session_ = false;
  mutable std::mutex inflight_mutex_;
  mutable std::shared_ptr<InflightBudget> inflight_;
};

}  // namespace vx::adaptors::api
