#pragma once
// A table of a connected system: its ordered fields, primary-key and display
// fields, parent table, appearance and supported actions, plus the
// identifier-safe twins of its field names.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/core/model.hpp"
#include "backend/core/value.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/data_model/record_data.hpp"

namespace vx {
class FieldMap;
class Table;
}  // namespace vx

namespace vx::model {

template <class X, class Enable>
struct Codec;

// A table's fields: each entry a field of any kind, told apart by
// `type_name`, its construction hook run once read.
template <>
struct Codec<FieldMap, void> {
  static Value json_schema(JsonSchemaBuilder& b);
  static bool read(const Value& v, FieldMap& out, ReadContext& ctx);
  static Value write(const FieldMap& fields);
};

// A table of any kind, chosen by its `type` (which must be present).
template <>
struct Codec<std::shared_ptr<Table>, void> {
  static Value json_schema(JsonSchemaBuilder& b);
  static bool read(const Value& v, std::shared_ptr<Table>& out, ReadContext& ctx);
  static Value write(const std::shared_ptr<Table>& table);
};

}  // namespace vx::model

namespace vx {

// Ordered mapping from key (normally the field's name) to field record. A
// copy copies the field records.
class FieldMap {
 public:
  using Entry = std::pair<std::string, std::unique_ptr<Field>>;

  FieldMap();
  FieldMap(const FieldMap& other);
  FieldMap& operator=(const FieldMap& other);
  FieldMap(FieldMap&& other) noexcept;
  FieldMap& operator=(FieldMap&& other) noexcept;

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] Field* find(std::string_view key) const;
  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Insert or replace; a replaced key keeps its position.
  Field& set(std::string key, std::unique_ptr<Field> field);
  // Stores the field under its own name.
  Field& add(std::unique_ptr<Field> field);
  bool erase(std::string_view key);
  [[nodiscard]] std::vector<std::string> keys() const;
  [[nodiscard]] auto begin() const noexcept { return entries_.begin(); }
  [[nodiscard]] auto end() const noexcept { return entries_.end(); }
  // Changes whenever a key is added, replaced or removed.
  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }

 private:
  std::vector<Entry> entries_;
  std::uint64_t generation_ = 0;
};

struct TableAppearance {
  std::string display_name = "name";        // "name" or "label"
  std::string field_display_name = "name";  // "name" or "label"
  [[nodiscard]] Value to_json() const;
  friend bool operator==(const TableAppearance&, const TableAppearance&) = default;
  static const model::SchemaBase& model_schema();
};

struct SupportedTableActions {
  bool extract = true;
  bool insert = true;
  bool update = true;
  bool attachment_extract = true;
  bool attachment_insert = true;
  bool query = true;
  bool source_count = true;
  bool keyset_pagination = false;
  [[nodiscard]] Value to_json() const;
  [[nodiscard]] static SupportedTableActions from_json(const Value& v);
  friend bool operator==(const SupportedTableActions&, const SupportedTableActions&) = default;
  static const model::SchemaBase& model_schema();
};

// What a table needs of the connection it belongs to.
class TableConnection {
 public:
  virtual ~TableConnection() = default;
  [[nodiscard]] virtual std::string connection_name() const = 0;
  virtual void fetch_tables(bool force_refresh) = 0;
  // The connection's own table object; throws when none has that name or id
  // ("No table with name or id '<name>' in connection '<connection>'.").
  [[nodiscard]] virtual std::shared_ptr<Table> get_table_by_name(const std::string& name_or_id) = 0;
  virtual void save_cache() = 0;
};

// Ordered safe name -> raw name.
using SafeNameMap = std::vector<std::pair<std::string, std::string>>;

// One-to-one map from identifier-safe names ([A-Za-z0-9_] only) to the raw
// names, in the order given; collisions get "_2", "_3", ... on the base name.
[[nodiscard]] SafeNameMap build_safe_field_name_map(const std::vector<std::string>& field_names);

// A table's safe names, built once per set of field names.
struct SafeFieldNames {
  std::vector<std::string> field_names;  // what the maps were built from
  SafeNameMap safe_to_raw;
  SafeNameMap raw_to_safe;  // a raw name met twice keeps its last safe name
  std::map<std::string, std::string, std::less<>> raw_by_safe;
};

class Table {
 public:
  Table() = default;
  explicit Table(std::string name) : name(std::move(name)) {}
  Table(const Table& other);
  Table& operator=(const Table& other);
  virtual ~Table() = default;

  // The discriminator of the table kinds: "Table", "APITable", "CSVTable".
  [[nodiscard]] virtual std::string_view type() const noexcept { return "Table"; }

  std::optional<std::string> adaptor_id;     // never written
  std::optional<std::string> connection_id;  // never written
  std::string name;
  FieldMap fields;
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::optional<std::string> primary_key_field_name;
  std::optional<std::string> display_field;
  std::optional<std::string> parent_table_name;
  std::optional<std::string> parent_table_id;
  std::shared_ptr<Table> parent_table;  // never written; set once the parent is merged
  TableAppearance appearance;
  bool fetch_in_memory = false;
  std::optional<std::string> id;
  std::int64_t schema_version = 2;

  [[nodiscard]] Field* primary_key_field() const;

  // The entry of a process-wide registry (adaptors, connections) whose `id`
  // equals this table's link; none when the link is unset or empty; throws
  // LookupError when nothing registered carries it.
  template <class Registry>
  [[nodiscard]] static auto find_registered(const Registry& entries, const std::optional<std::string>& link)
      -> std::decay_t<decltype(*std::begin(entries))> {
    using Entry = std::decay_t<decltype(*std::begin(entries))>;
    if (!link || link->empty()) return Entry{};
    for (const auto& e : entries) {
      if (e && e->id == *link) return e;
    }
    throw LookupError("");
  }
  template <class Registry>
  [[nodiscard]] auto adaptor(const Registry& adaptors) const {
    return find_registered(adaptors, adaptor_id);
  }
  template <class Registry>
  [[nodiscard]] auto connection(const Registry& connections) const {
    return find_registered(connections, connection_id);
  }

  [[nodiscard]] virtual Value queryable_parameters() const;
  [[nodiscard]] std::vector<std::string> field_names() const;
  [[nodiscard]] SafeNameMap safe_to_raw_field_map() const;
  // Raw -> safe; a raw name met twice keeps its last safe name.
  [[nodiscard]] SafeNameMap raw_to_safe_field_map() const;
  // Both maps and a lookup by safe name, shared until a field name changes.
  [[nodiscard]] std::shared_ptr<const SafeFieldNames> safe_field_names() const;
  [[nodiscard]] std::string readable_fieldnames() const;
  // Fields that can be set on create or on update.
  [[nodiscard]] std::string writeable_fieldnames() const;
  [[nodiscard]] std::vector<Value> field_json() const;

  // Merges the parent table's fields once; refuses a parent chain that
  // leads back to a table already being merged (ValueError).
  void fetch_parent(TableConnection& connection);
  virtual void fetch(TableConnection& connection, bool save_to_cache = true);

  [[nodiscard]] std::string name_slug() const;
  [[nodiscard]] virtual SupportedTableActions supported_actions() const { return {}; }
  [[nodiscard]] ValueMap generate_sample_data() const;
  [[nodiscard]] virtual Value cache_obj() const { return to_json(); }
  [[nodiscard]] std::string to_string() const { return "Table(" + name + ")"; }

  // The declared form of this kind: its `type`, the table's fields, the
  // kind's own fields, then the two derived entries. Kinds built on Table
  // declare theirs with table_schema() (table_schema.hpp).
  [[nodiscard]] virtual const model::SchemaBase& kind_schema() const;

  [[nodiscard]] Value to_json() const;
  // Reads a plain table (an absent `type` defaults to "Table").
  [[nodiscard]] static std::shared_ptr<Table> from_json(const Value& v);
  [[nodiscard]] virtual std::shared_ptr<Table> clone() const { return std::make_shared<Table>(*this); }

  // The layout of records built for this table: one slot per key of
  // `fields`, in field order; shared until the keys change.
  [[nodiscard]] std::shared_ptr<const FieldLayout> record_layout() const;

 private:
  mutable std::mutex layout_mutex_;
  mutable std::shared_ptr<const FieldLayout> layout_;
  mutable std::uint64_t layout_generation_ = 0;
  mutable std::shared_ptr<const SafeFieldNames> safe_names_;  // under layout_mutex_
};

}  // namespace vx
