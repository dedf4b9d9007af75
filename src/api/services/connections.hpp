#pragma once
// ConnectionService: the connections API's service. Class-level operations
// keep the process-wide CONNECTIONS in step with the Connections folder
// (listing, loading, saving, temporary tests, import); an instance serves
// one loaded connection for one request (test, update, delete, caches, the
// files of a CSV connection).
//
// One service mutex covers each section that must run uninterrupted: a
// listing's scan and refill; a save, update or delete from its name check to
// its registry change; an import from its name choice to its registration;
// a temporary test's append and its removal. Tests and upload reads run
// outside it.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/schemas/answers.hpp"
#include "api/schemas/connection.hpp"
#include "api/schemas/queries.hpp"
#include "backend/adaptors/connection.hpp"

namespace vx {
class RecordData;
}

namespace vx::api {
namespace http {
class UploadedFile;
}
namespace schemas {
struct TableLight;
struct FieldData;
struct NewQuery;
struct NewStandardQuery;
struct SourceCountResult;
struct QueryDataResponse;
}  // namespace schemas

class ConnectionService {
 public:
  using LoadResult = std::pair<adaptors::ConnectionPtr, std::optional<schemas::InvalidConnectionLight>>;
  using Listing = std::pair<std::vector<schemas::ConnectionLight>, std::vector<schemas::InvalidConnectionLight>>;

  // The mask that stands for a stored credential in light models.
  static constexpr const char* kMask = "***REDACTED***";

  // --- class-level ---------------------------------------------------------
  [[nodiscard]] static schemas::ConnectionLight lighten(const adaptors::Connection& connection);
  // One stored connection by folder name (or legacy "<name>.xml", converted
  // to its folder on the way); never raises for a defect of the files,
  // which it logs unless told `quiet` (one already logged, read again).
  [[nodiscard]] static LoadResult load_connection(const std::string& name, bool quiet = false);
  [[nodiscard]] static Listing all(bool force_fetch = false, bool check_for_missing = false);
  // Fills CONNECTIONS from disk unless a listing already did: a create or
  // import before the first listing must not leave the registry holding
  // only the new connection.
  static void ensure_loaded();
  // A new connection object, neither stored nor listed; ValueError when the
  // adaptor is not loaded or the name cannot be a folder.
  [[nodiscard]] static adaptors::ConnectionPtr make_connection(const schemas::ConnectionCreate& data);
  // `stop_check` is watched while the test runs (see `stop_check` below).
  [[nodiscard]] static schemas::ConnectionTestResponse test_temporary(const schemas::ConnectionCreate& data,
                                                                      const StopCheck& stop_check = {});
  [[nodiscard]] static schemas::ConnectionLight save(const schemas::ConnectionCreate& data);
  // A stored connection that cannot be read is listed among the invalid
  // ones with its id where its file tells one; it is deleted by that id as
  // a readable one is. False when no such connection has the id (a loaded
  // one is deleted through `remove`).
  [[nodiscard]] static bool remove_unreadable(const std::string& connection_id);

  // --- one connection ------------------------------------------------------
  // ValueError "Connection <id> not found." when an id is given and no
  // loaded connection has it.
  explicit ConnectionService(const std::optional<std::string>& connection_id = std::nullopt);

  [[nodiscard]] schemas::ConnectionLight load_table_cache();
  [[nodiscard]] schemas::ConnectionLight test(bool force_fetch = false);
  void clear_cache();
  [[nodiscard]] Value get_in_memory_cache_status();
  void clear_in_memory_cache(const std::optional<std::string>& table_name = std::nullopt);
  [[nodiscard]] Value fetch_in_memory_table(const std::string& table_name);
  // Checks what can fail first, writes the new folder before the old one
  // goes, and leaves the connection as it was on any failure.
  adaptors::ConnectionPtr update(const schemas::ConnectionUpdate& payload);
  void remove();

  // --- the files of a CSV connection --------------------------------------
  [[nodiscard]] std::string require_csv_connection() const;
  // ValueError "Invalid file name" unless `file_path`, resolved, lies
  // strictly inside `directory`, resolved (compared component by component).
  static void validate_path_within_directory(const std::filesystem::path& file_path,
                                             const std::filesystem::path& directory);
  [[nodiscard]] std::vector<schemas::CSVFileInfo> list_csv_files() const;
  [[nodiscard]] std::vector<schemas::CSVFileInfo> upload_csv_files(const std::vector<http::UploadedFile*>& files);
  void delete_csv_file(const std::string& file_name);

  // --- the explorer (connections_explorer.cpp) ----------------------------
  // Loads an empty table map once, testing the connection first when its
  // stored `valid` is not true or `force_test` asks; concurrent first loads
  // of one connection wait for the running one.
  void ensure_tables_loaded(bool force_test = false);
  [[nodiscard]] std::vector<schemas::TableLight> tables(bool force_test = false);
  [[nodiscard]] std::shared_ptr<Table> table(const std::string& table_name);
  [[nodiscard]] schemas::FieldData fields(const std::string& table_name);
  void save_table(const std::shared_ptr<Table>& table);
  [[nodiscard]] Value endpoints() const;
  [[nodiscard]] schemas::SourceCountResult source_count(const std::string& table_name,
                                                        const std::optional<schemas::NewQuery>& query,
                                                        const schemas::VariableList& variables,
                                                        bool disable_retries = false);
  [[nodiscard]] schemas::QueryDataResponse query_data(const std::string& table_name,
                                                      const std::optional<schemas::NewQuery>& query,
                                                      const std::optional<std::vector<std::string>>& fields,
                                                      const schemas::VariableList& variables, std::int64_t offset,
                                                      std::int64_t limit,
                                                      std::optional<std::int64_t> truncate_values = std::nullopt);
  [[nodiscard]] std::shared_ptr<filter::StandardQuery> parse_query(const std::string& table_name,
                                                                   const schemas::NewStandardQuery& query,
                                                                   const schemas::VariableList& variables);
  // Whether `formula` is valid, and its issues, on a sample record of the
  // table, with the variable names offered untyped.
  [[nodiscard]] schemas::FormulaValidationResult validate_formula(const std::string& formula, const std::optional<std::string>& table_name,
                                       const std::optional<std::vector<std::string>>& variable_names);
  // Relationships: the table's (from the cache file unless `force_refresh`,
  // else discovered and stored); every table's held in memory; the cache
  // file and the in-memory map dropped.
  [[nodiscard]] TableRelationships discover_relationships(const std::string& table_name, bool force_refresh = false);
  [[nodiscard]] adaptors::RelationshipMap get_cached_relationships();
  void delete_relationships_cache();
  // A page of the records at the other end of one relationship of the
  // record `record_id` of `table_name`.
  [[nodiscard]] schemas::QueryDataResponse query_relationship_records(
      const std::string& table_name, const std::string& record_id, const std::string& field_name,
      const std::string& relationship_type, const std::optional<std::string>& source_table, std::int64_t offset,
      std::int64_t limit);
  // A record's attachments, and one of them by exact file name.
  struct DownloadedAttachment {
    std::string content;
    std::string file_type;
    std::string file_name;
  };
  [[nodiscard]] std::vector<AttachmentMetadata> get_record_attachments(const std::string& table_name,
                                                                       const std::string& record_id);
  [[nodiscard]] DownloadedAttachment download_attachment(const std::string& table_name, const std::string& record_id,
                                                         const std::string& file_name);
  // The readable text of a filter, or nothing (best effort).
  [[nodiscard]] static std::optional<std::string> build_query_display_string(
      const std::shared_ptr<filter::Query>& query, const schemas::VariableList& variables);

  // --- secrets -------------------------------------------------------------
  // Whether a details key holds a credential.
  [[nodiscard]] static bool is_credential_key(std::string_view key);
  // The details with every non-empty credential shown as the mask (a key
  // named as one, or a secret input of `owner`'s adaptor), and the password
  // of a URL shown as "user:***@".
  [[nodiscard]] static Value mask_details(const ValueMap& details, const adaptors::Connection* owner = nullptr);
  // `text` with every credential value of the loaded connections (and of
  // the `extra` details) replaced by the mask.
  [[nodiscard]] static std::string scrub(std::string text, const ValueMap* extra = nullptr);

  // The service mutex (see above).
  static std::mutex& mutex();

  adaptors::ConnectionPtr connection;
  // Watched while tests, counts and reads of the connection run (between
  // pages, while a statement runs, while a REST answer arrives); it stops
  // them by throwing. The routers hand down one that stops once the
  // request's client has gone, so nothing runs on for an answer nobody will
  // read. None: nothing stops them.
  StopCheck stop_check;
};

// `value` cut to its first `max_length` characters (code points) followed
// by "…[truncated, original length: <n>]"; unchanged when not longer.
[[nodiscard]] std::string truncate_string(const std::string& value, std::int64_t max_length);
// One record's data in the JSON forms of an answer (prices as text), its
// top-level texts shortened when `truncate_values` is given.
[[nodiscard]] Value serialize_record_data(const RecordData& data, std::optional<std::int64_t> truncate_values);

// Why `name` cannot be a new connection's name, or nothing: it must be a
// plain file name, and neither a loaded connection (other than `self`) nor
// an entry of the Connections folder may already have it.
[[nodiscard]] std::optional<std::string> connection_name_problem(const std::string& name,
                                                                 const adaptors::Connection* self = nullptr);

}  // namespace vx::api
