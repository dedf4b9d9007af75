#pragma once
// A connection: one configured endpoint of an adaptor. The base holds what
// every kind shares: the stored record (connection details kept only
// encrypted on disk), its folder with "connection.json", "cache.json" and
// "relationships.json", the table and relationship caches, relationship
// discovery by field scan, and the key-mapping upsert through which every
// chunk of a Migrate Records step is written. Kinds (database, CSV, REST)
// derive from it, declare their schema with connection_schema()
// (connection_schema.hpp) and implement the record operations.
//
// Concurrency: `tables` and `relationships` are guarded by the connection's
// own mutex; readers take a snapshot (a copy of shared pointers). The
// read-merge-save of a relationship discovery holds a second mutex.
#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/adaptors/adaptor.hpp"
#include "backend/adaptors/proxy.hpp"
#include "backend/concurrency/async_task.hpp"
#include "backend/concurrency/stream.hpp"
#include "backend/core/model.hpp"
#include "backend/core/temporal.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"
#include "backend/data_model/attachment.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table.hpp"
#include "backend/data_model/table_relationships.hpp"
#include "backend/util/utils.hpp"

namespace vx {
class Logging;
}
namespace vx::filter {
class Query;
}
namespace vx::projects {
class Execution;
class Variable;
}  // namespace vx::projects

namespace vx::adaptors {

// What to do with a record that has matches on the target table.
enum class RecordExistsAction { Update, Warning, Skip, Error };
// What to do with a record that has no match.
enum class RecordDoesNotExistAction { Create, Warning, Skip, Error };

}  // namespace vx::adaptors

namespace vx {
template <>
struct EnumLabels<adaptors::RecordExistsAction> {
  static constexpr std::string_view type_name = "RecordExistsAction";
  static constexpr std::array members = {
      LabelledMember<adaptors::RecordExistsAction>{adaptors::RecordExistsAction::Update, "Update", "Update"},
      LabelledMember<adaptors::RecordExistsAction>{adaptors::RecordExistsAction::Warning, "Warning",
                                                   "Update with warning"},
      LabelledMember<adaptors::RecordExistsAction>{adaptors::RecordExistsAction::Skip, "Skip", "Skip"},
      LabelledMember<adaptors::RecordExistsAction>{adaptors::RecordExistsAction::Error, "Error", "Log Error"}};
};
template <>
struct EnumLabels<adaptors::RecordDoesNotExistAction> {
  static constexpr std::string_view type_name = "RecordDoesNotExistAction";
  static constexpr std::array members = {
      LabelledMember<adaptors::RecordDoesNotExistAction>{adaptors::RecordDoesNotExistAction::Create, "Create",
                                                         "Create"},
      LabelledMember<adaptors::RecordDoesNotExistAction>{adaptors::RecordDoesNotExistAction::Warning, "Warning",
                                                         "Create with warning"},
      LabelledMember<adaptors::RecordDoesNotExistAction>{adaptors::RecordDoesNotExistAction::Skip, "Skip", "Skip"},
      LabelledMember<adaptors::RecordDoesNotExistAction>{adaptors::RecordDoesNotExistAction::Error, "Error",
                                                         "Log Error"}};
};
}  // namespace vx

namespace vx::adaptors {

using VariableList = std::vector<std::shared_ptr<projects::Variable>>;
using ProgressFn = std::function<void(int)>;
using QueryPtr = std::shared_ptr<filter::Query>;
using RecordList = std::vector<RecordPtr>;
using RecordChunks = StreamPtr<RecordList>;

// The connection's tables by key, in insertion order.
using TableMap = std::vector<std::pair<std::string, std::shared_ptr<Table>>>;
using RelationshipMap = std::vector<std::pair<std::string, TableRelationships>>;

// The records of keyed writes that repeated the key of a record an earlier
// one of the same write created (and so updated that record): how many, and
// the first such key ("email = 'a@example.test'"), added up over the writes
// of a run.
struct KeyRepeats {
  std::int64_t records = 0;
  std::optional<std::string> first_key;
};

// A key column that keeps the keys of a keyed write in another form than
// the records give them (a date-time to fewer digits of a second than it
// has), so the write matched and wrote each key in the column's form: how
// many keys changed, and the first with the value it became; how many
// records of a write had a key that the column makes the same value as an
// earlier record's different key (both then reach one target record), and
// the first such pair. Added up over the writes of a run.
struct KeyColumnForms {
  std::string field;
  int digits = 0;         // of a second, that the column keeps
  std::string how;        // "rounded" or "cut"
  std::int64_t changed = 0;
  std::string first_given, first_stored;
  std::int64_t merged = 0;
  std::string merged_given, merged_earlier, merged_stored;
};
// Adds `from`'s counts to `into`'s entry of the same field, keeping the
// first examples.
void add_key_column_forms(std::vector<KeyColumnForms>& into, const std::vector<KeyColumnForms>& from);
// The run's warnings of one column: of its changed keys, then of the
// records it made one.
[[nodiscard]] std::vector<std::string> key_column_forms_warnings(const KeyColumnForms& forms);

// The trailing arguments the record operations share. A missing stop_check
// does nothing, a missing progress_fn ignores its value, a missing
// max_threads is the connection's own.
struct OperationOptions {
  VariableList variables;
  Logging* logger = nullptr;
  StopCheck stop_check;
  ProgressFn progress_fn;
  std::optional<int> max_threads;
  const projects::Execution* execution = nullptr;
  // Where the keyed write counts the records that repeated a key it
  // created; none: not counted.
  KeyRepeats* key_repeats = nullptr;
  // Where the keyed write notes the key columns that keep its keys in
  // another form; none: not noted.
  std::vector<KeyColumnForms>* key_column_forms = nullptr;
};

struct ExtractOptions : OperationOptions {
  QueryPtr query;
  std::optional<std::vector<std::string>> fields;  // none: every field
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> batch_size;
  bool use_keyset_pagination = false;
  // The caller gathers every chunk into one answer, so a kind may page by
  // `limit` instead of its chunk size (up to kWholeReadPageCap rows a page)
  // and spare the round trips of further pages; the records are the same.
  bool gathers_whole_answer = false;
  // The caller runs several reads at once: a kind with sessions beside the
  // one its writes use may serve each page on one of those, wherever that
  // shows the same rows.
  bool read_in_parallel = false;
  // The caller shows the answer to a person (the explorer): a read whose
  // records are each read in full on their own, and every one of those
  // reads failed, fails with the first failure instead of ending empty, so
  // a broken single-record read does not pass for an empty table. A read
  // where some records came answers those.
  bool fail_when_every_read_fails = false;
  // The caller keeps every record of the read until it has read them all
  // (the Extract Records step): a kind that bounds the memory of the pages
  // it holds in flight keeps counting a page's size there until the read's
  // stream is gone, so the records held whole slow further reading down to
  // one page at a time once they fill the bound.
  bool holds_records_whole = false;
  // Where a read that ended before the records or pages its service
  // announced says so in a line for its step's progress ("Read 10 of 23
  // records announced."); none: only the logs say it. Untouched otherwise.
  std::string* short_read = nullptr;
  static constexpr std::int64_t kWholeReadPageCap = 50'000;
};

// Each input record (by identity) to the target records that match it on
// every key-mapping field; every input record has an entry, but one whose
// lookup could not tell (its read ended early, or its matching failed):
// that record's report carries the error instead, and it is not written.
using MatchMap = std::unordered_map<RecordPtr, RecordList, RecordIdentityHash>;

// The decision for one record that is to be written.
struct RecordAction {
  std::string action;       // "create" or "update"
  RecordPtr existing_record;  // the one match, for "update"
};
// Each input record to its action, or nothing (skipped or failed, its
// report says so).
using RecordActionMap = std::unordered_map<RecordPtr, std::optional<RecordAction>, RecordIdentityHash>;

// Host values pass through this before a kind connects: in container mode
// every whole-word "localhost" (any case) or "127.0.0.1" becomes the name
// under which the container reaches its host machine (the setting
// VX_CONTAINER_HOST_ALIAS, default "host.docker.internal"); outside it the
// value comes back unchanged.
[[nodiscard]] std::string resolve_localhost(std::string_view value);
[[nodiscard]] std::string resolve_localhost(std::string_view value, bool container_mode, std::string_view alias);

// Whether the process runs in container mode, read at the moment of use.
// Tests switch it with ContainerModeOverride.
[[nodiscard]] bool container_mode();
class ContainerModeOverride {
 public:
  explicit ContainerModeOverride(bool on);
  ~ContainerModeOverride();
  ContainerModeOverride(const ContainerModeOverride&) = delete;
  ContainerModeOverride& operator=(const ContainerModeOverride&) = delete;

 private:
  int previous_;
};

// The connections root (settings' CONNECTIONS), which tests may point
// elsewhere for the life of a ConnectionsRootOverride.
[[nodiscard]] std::filesystem::path connections_root();
class ConnectionsRootOverride {
 public:
  explicit ConnectionsRootOverride(std::filesystem::path root);
  ~ConnectionsRootOverride();
  ConnectionsRootOverride(const ConnectionsRootOverride&) = delete;
  ConnectionsRootOverride& operator=(const ConnectionsRootOverride&) = delete;

 private:
  std::optional<std::filesystem::path> previous_;
};

class Connection : public TableConnection {
 public:
  Connection();
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // --- stored fields -------------------------------------------------------
  std::string id;  // a new identifier unless given
  std::string name;
  std::string adaptor_id;
  std::shared_ptr<Adaptor> adaptor;  // bound at construction from ADAPTORS
  ValueMap connection_details;       // never written in clear
  std::optional<std::string> proxy_id;
  std::int64_t max_threads = 1;
  bool metadata_cache_enabled = true;
  std::int64_t small_table_max_records = 5000;
  std::optional<bool> valid;
  std::optional<std::vector<std::string>> warnings;
  std::optional<std::vector<std::string>> errors;
  bool is_production = false;
  bool redirect_localhost = false;  // container mode when the record is built
  DateTime created_at;
  DateTime updated_at;

  // "DatabaseConnection", "CSVConnection" or "APIConnection".
  [[nodiscard]] virtual std::string_view type() const = 0;
  // The kind's declared form (connection_schema.hpp builds it).
  [[nodiscard]] virtual const model::SchemaBase& kind_schema() const = 0;

  // Fills the record from a map of field values: an
  // `encrypted_connection_details` entry is decrypted into
  // `connection_details` (replacing plain ones), the fields are validated
  // (derived entries ignored), then the adaptor is bound ("Adaptor with id
  // '<adaptor_id>' not found.") and the kind's own set-up runs.
  void init(const ValueMap& data);
  // The kind's set-up after the adaptor is bound; the base does nothing.
  virtual void post_init() {}

  // --- derived values ------------------------------------------------------
  // "nonce,tag,ciphertext" (lower-case hex) of the details' one-line JSON,
  // fresh on every call.
  [[nodiscard]] std::string encrypted_connection_details() const;
  [[nodiscard]] std::optional<std::string> adaptor_name() const;
  // The first loaded proxy whose id is proxy_id, read anew each time; when
  // none is loaded, the stored proxies are loaded first (after a start
  // nothing may have loaded them yet).
  [[nodiscard]] ProxyPtr proxy() const;
  // proxy() for sending: a proxy_id that names no proxy is a ValueError
  // naming it, never a request without the proxy.
  [[nodiscard]] ProxyPtr required_proxy() const;
  [[nodiscard]] std::int64_t table_count() const;
  // The connections root joined with `name`; throws ValueError for a name
  // that is not one plain folder name.
  [[nodiscard]] std::filesystem::path directory() const;
  [[nodiscard]] std::filesystem::path json_filepath() const;
  [[nodiscard]] std::filesystem::path cache_filepath() const;
  [[nodiscard]] std::filesystem::path relationships_cache_filepath() const;
  // The older single-file form, "<root>/<name>.xml".
  [[nodiscard]] std::filesystem::path filepath() const;
  [[nodiscard]] virtual std::optional<std::string> server() const { return std::nullopt; }
  [[nodiscard]] virtual bool supports_create_tables() const { return true; }
  // Whether the chunks of `extract` may be read on another thread while the
  // consumer works on the chunk before and other operations of the same
  // connection run beside them: true where reading touches nothing else.
  [[nodiscard]] virtual bool extract_reads_ahead() const { return false; }
  // How many reads of `table` marked `read_in_parallel` could overlap at the
  // server now, each on a session of its own (1: they take turns). A hint
  // for cutting one read into parts; each read still picks its session when
  // it runs.
  [[nodiscard]] virtual int parallel_reads(const Table& /*table*/) { return 1; }

  // The JSON form: every stored field but the details, then the derived
  // values (the kind's own follow through its schema).
  [[nodiscard]] Value to_json() const;
  // "Connection(name=<name>, adaptor=<adaptor name>, id=<id>)".
  [[nodiscard]] std::string repr() const;
  // "<name> (<adaptor name>)".
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::size_t hash() const { return std::hash<std::string>{}(id); }

  // --- open and close ------------------------------------------------------
  // The base opens and closes nothing; kinds hold their engine or client
  // between the outermost enter and exit. `exit` gets the failure that
  // ended the scope, if any, and never swallows it.
  virtual void enter() {}
  virtual void exit(std::exception_ptr /*failure*/) {}
  // Runs `f` between enter() and exit().
  template <class F>
  decltype(auto) scoped(F&& f) {
    enter();
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
        f();
        exit(nullptr);
      } else {
        decltype(auto) result = f();
        exit(nullptr);
        return result;
      }
    } catch (...) {
      exit(std::current_exception());
      throw;
    }
  }

  // --- the kinds' operations (the base forms do nothing) -------------------
  virtual bool test_connection(const StopCheck& stop_check = {});
  // Runs the base step (cache first); kinds override, call it first, and
  // fill `tables` from their system when it left them empty.
  void fetch_tables(bool force_refresh = false) override;
  // `skip_existing` left out takes the kind's own default (false here; the
  // database and CSV kinds skip existing tables unless told otherwise), so a
  // caller holding any connection gets the behaviour of its kind.
  virtual void create_tables(const std::vector<std::shared_ptr<Table>>& tables,
                             std::optional<bool> skip_existing = std::nullopt, Logging* logger = nullptr,
                             bool preserve_source_primary_key = true);
  [[nodiscard]] virtual RecordChunks extract(const std::shared_ptr<Table>& table, const ExtractOptions& options = {});
  virtual void insert(const std::shared_ptr<Table>& table, const RecordList& records,
                      std::optional<std::int64_t> batch_size = std::nullopt, const OperationOptions& options = {});
  virtual void update(const std::shared_ptr<Table>& table, const RecordList& records,
                      const RecordList& existing_records, std::optional<std::int64_t> batch_size = std::nullopt,
                      const OperationOptions& options = {});
  virtual void extract_attachment_metadata(const RecordList& records, const OperationOptions& options = {});
  [[nodiscard]] virtual std::optional<Attachment> extract_attachment(const RecordPtr& record,
                                                                     const AttachmentMetadata& attachment_meta,
                                                                     Logging* logger,
                                                                     const projects::Execution* execution = nullptr);
  virtual void insert_attachment(const RecordPtr& record, const Attachment& attachment, Logging* logger,
                                 const projects::Execution* execution = nullptr);
  [[nodiscard]] virtual std::vector<std::string> attachment_extract_methods(const Table& table) const;
  [[nodiscard]] virtual std::vector<std::string> attachment_insert_methods(const Table& table) const;
  [[nodiscard]] virtual std::int64_t source_count(const std::shared_ptr<Table>& table, const QueryPtr& query = nullptr,
                                                  const VariableList& variables = {}, Logging* logger = nullptr,
                                                  const StopCheck& stop_check = {}, bool disable_retries = false);

  // --- table metadata cache ------------------------------------------------
  // A copy of the table map (shared table objects), or nothing when not
  // loaded.
  [[nodiscard]] std::optional<TableMap> tables() const;
  void set_tables(std::optional<TableMap> tables);
  // Tables present and not empty.
  [[nodiscard]] bool tables_loaded() const;
  void load_tables_from_cache();
  void save_cache() override;
  void delete_cache();
  // The first table whose name, or else id, equals `name_or_id` ("No table
  // with name or id '<name>' in connection '<connection name>'.").
  [[nodiscard]] std::shared_ptr<Table> get_table_by_name(const std::string& name_or_id) override;
  [[nodiscard]] std::string connection_name() const override { return name; }

  // --- relationship cache and discovery ------------------------------------
  void save_relationships_cache(const RelationshipMap& relationships);
  [[nodiscard]] std::optional<RelationshipMap> load_relationships_from_cache();
  void delete_relationships_cache();
  [[nodiscard]] std::optional<TableRelationships> get_table_relationships(const std::string& table_name);
  virtual TableRelationships discover_relationships(const std::string& table_name, bool force_refresh = false);
  // A copy of the in-memory map, loaded from the cache file on first use (an
  // empty map when there is no file or it cannot be read).
  [[nodiscard]] RelationshipMap loaded_relationships();
  // Drops the in-memory map; the next reader loads the file again.
  void forget_relationships();

  // --- stored files --------------------------------------------------------
  // Writes connection.json (temporary file, then rename); refuses
  // (FileExists) a folder whose connection.json holds another id.
  void save();
  // Removes the folder (errors ignored) and the legacy file.
  void remove();
  // A connection of the adaptor's kind from a parsed connection.json, or
  // nothing (logged) when its adaptor is not loaded.
  [[nodiscard]] static std::shared_ptr<Connection> load_from_json(const Value& json_data);
  // The same from the root element of a legacy XML file's text.
  [[nodiscard]] static std::shared_ptr<Connection> load_from_xml(const std::vector<AdaptorPtr>& adaptors,
                                                                 std::string_view xml_text);

  // --- key-mapping upsert --------------------------------------------------
  [[nodiscard]] MatchMap get_key_mapping_matches(const std::shared_ptr<Table>& table, const RecordList& records,
                                                 const std::vector<std::string>& key_mapping,
                                                 const OperationOptions& options = {});
  [[nodiscard]] RecordList check_primary_key_conflicts(const std::shared_ptr<Table>& table, const RecordList& records,
                                                       const OperationOptions& options = {});
  [[nodiscard]] RecordActionMap process_record_upserts(const std::shared_ptr<Table>& table, const RecordList& records,
                                                       const std::vector<std::string>& key_mapping,
                                                       RecordExistsAction record_exists_action,
                                                       RecordDoesNotExistAction record_does_not_exist_action,
                                                       const OperationOptions& options = {});
  // The matches of each record when the key mapping is the table's own
  // primary key, so that a record matches at most one row, found by a read
  // of the kind's own that gives the answer the general matching would;
  // nothing where that matching must serve (the base form always).
  [[nodiscard]] virtual std::optional<MatchMap> match_primary_keys(const std::shared_ptr<Table>& table,
                                                                   const RecordList& records,
                                                                   const std::vector<std::string>& key_mapping,
                                                                   const OperationOptions& options);
  // Where match_primary_keys answers and the kind's update finds each row by
  // the record's own key: whether each record's key is in the table, in the
  // records' order, so that no record is made per row found; nothing
  // otherwise (the base form always).
  [[nodiscard]] virtual std::optional<std::vector<bool>> find_primary_keys(const std::shared_ptr<Table>& table,
                                                                           const RecordList& records,
                                                                           const std::vector<std::string>& key_mapping,
                                                                           const OperationOptions& options);
  // Inserts records whose primary keys would first be checked against the
  // table (check_primary_key_conflicts, then insert) when the kind can tell
  // from the write itself that none of them exists, with the outcomes and
  // log lines the check and the insert would give. False, having changed
  // nothing, when it cannot (the base form always): the caller then checks
  // and inserts.
  [[nodiscard]] virtual bool insert_new_keys(const std::shared_ptr<Table>& table, const RecordList& records,
                                             const OperationOptions& options);
  // Reads ahead, while the writes before them go on, the matches
  // match_primary_keys will be asked for these records (of a later chunk),
  // where the kind can tell exactly what the writes in between change, so
  // that the later call answers as if it had read then. Does nothing where
  // it cannot (the base form always); a failed read is read again then.
  virtual void read_keys_ahead(const std::shared_ptr<Table>& /*table*/, const RecordList& /*records*/,
                               const std::vector<std::string>& /*key_mapping*/, const OperationOptions& /*options*/) {}
  // Before a keyed write matches `records`: a kind whose rows give a value
  // back in another form than it was written (a file of text cells) sets
  // each key field of each record to the value its row will read back as,
  // so that the matching, the keys held back within the write and the rows
  // written compare alike. The base form changes nothing.
  virtual void hold_keys_as_stored(const std::shared_ptr<Table>& /*table*/, const RecordList& /*records*/,
                                   const std::vector<std::string>& /*key_mapping*/,
                                   const OperationOptions& /*options*/) {}
  // Which keys of `field`, as hold_keys_as_stored left them, the matching
  // compares as they stand rather than as the field's data type reads
  // them: where the column reads its rows back as values of another kind
  // than that type makes (a floating-point column's floats, which the
  // Numeric type reads as the decimals of their shortest texts; a time
  // column's end of the day or durations). Empty: none (the base form).
  using HeldKeyTest = std::function<bool(const Value&)>;
  [[nodiscard]] virtual HeldKeyTest keys_compared_as_held(const Table& /*table*/, const std::string& /*field*/) {
    return {};
  }
  // The next update of `table` is to be of `records`, after other writes:
  // a kind may prepare its rows meanwhile (the base form does nothing).
  virtual void prepare_update_beside(const std::shared_ptr<Table>& /*table*/, const RecordList& /*records*/) {}
  // The next insert into `table` is likely to be of `records`, after other
  // writes: a kind may prepare its rows meanwhile (the base form does
  // nothing). The records must not change before that insert.
  virtual void prepare_insert_beside(const std::shared_ptr<Table>& /*table*/, const RecordList& /*records*/) {}
  [[nodiscard]] static std::optional<RecordAction> apply_key_mapping_action(
      const RecordPtr& record, const RecordList& match_records, RecordExistsAction record_exists_action,
      RecordDoesNotExistAction record_does_not_exist_action, Logging* logger);
  void upsert_with_key_mapping_actions(const std::shared_ptr<Table>& table, const RecordList& records,
                                       const std::vector<std::string>& key_mapping,
                                       RecordExistsAction record_exists_action,
                                       RecordDoesNotExistAction record_does_not_exist_action,
                                       const OperationOptions& options = {}, bool check_primary_key_exists = false);

 protected:
  // The shared first step of every kind's fetch_tables.
  void fetch_tables_base(bool force_refresh);
  // Writes one table's discovered relationships into the cache file beside
  // the others (read, merge and save as one step, so concurrent discoveries
  // keep each other's tables) and into a loaded in-memory map.
  void store_discovered_relationships(const std::string& table_name, const TableRelationships& relationships);
  // Field-scan discovery, for kinds that replace discover_relationships.
  TableRelationships discover_via_field_scan(const std::string& table_name);
  void add_outgoing_relationships_from_fields(const std::string& table_name, TableRelationships& relationships);
  void calculate_incoming_relationships_from_fields(const std::string& target_table_name,
                                                    TableRelationships& relationships);
  // The logger an operation writes to: the given one, else the application
  // log.
  [[nodiscard]] static Logging& log_of(Logging* logger);

 private:
  // The keyed write: matching, decisions, the conflict check, one insert and
  // one update; a record repeating a key to be created waits for a pass.
  void write_by_key(const std::shared_ptr<Table>& table, const RecordList& records,
                    const std::vector<std::string>& key_mapping, RecordExistsAction record_exists_action,
                    RecordDoesNotExistAction record_does_not_exist_action, const OperationOptions& options,
                    bool check_primary_key_exists);

  mutable std::mutex cache_mutex_;     // tables_, relationships_
  std::mutex relationships_file_mutex_;  // discovery's read, merge and save
  std::optional<TableMap> tables_;
  std::optional<RelationshipMap> relationships_;
};

using ConnectionUnion = Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

// The member of a labelled action enumeration, by label; throws ValueError.
[[nodiscard]] RecordExistsAction record_exists_action_from(std::string_view label);
[[nodiscard]] RecordDoesNotExistAction record_does_not_exist_action_from(std::string_view label);

}  // namespace vx::adaptors
