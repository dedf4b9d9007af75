/*
 * Keeps each table's records in a list in insertion order and answers reads and writes from it
 * under one mutex. The adaptor builds a connection; writes append through put_map, while reads
 * pass through select, which narrows by a hash index or scans, before extract copies the matches
 * out in chunks. Indexes name records by their position in the list, which works because records
 * are only ever appended, never removed or moved. An index is built at the first lookup on a field
 * and dropped when update changes a value of that field. Methods ending in _locked expect the
 * caller to hold the store mutex.
 */
#pragma once
// A connection kind that keeps its tables' records in memory: the test
// fixture for everything built on connections (key-mapping upserts,
// lookups, steps, runs). It honours filters (client-side, with a hash index
// for equality and list filters whose answers are checked against the plain
// scan), marks record reports on insert and update, counts its extracts, and
// its tables can refuse extraction; its reads can end early on demand.
//
//   auto adaptor = vx::test::InMemoryAdaptor::make("Database Adaptor");
//   vx::ADAPTORS.append(adaptor);
//   auto conn = adaptor->connect("Target");          // bound, not registered
//   auto table = conn->add_table("people", {"id", "name"}, "id");
//   conn->put(table, {{"id", 1}, {"name", "Ann"}});
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "backend/adaptors/adaptor_schema.hpp"
#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/connection_schema.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/field_types.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table.hpp"
#include "backend/data_model/table_schema.hpp"
#include "support/in_memory_query.hpp"

namespace vx::test {

// post_init runs last, so it sees the field already named.
inline std::unique_ptr<Field> make_field(FieldKindId kind, const std::string& field_name) {
  auto f = FieldTypes::kind(kind).make();
  f->name = field_name;
  f->post_init();
  return f;
}

// A table whose records can be read back or not (`extract` of its
// supported actions), and whose field fetch can be observed.
class InMemoryTable : public Table {
 public:
  using Table::Table;
  // Only reported through supported_actions, which reads it at each call, so a test can flip it at
  // any time. InMemoryConnection::extract reads the store without asking it.
  bool extract_supported = true;
  // Fields the table gains on its first fetch (a kind that reads field
  // metadata per table); empty: fetch adds nothing.
  std::vector<std::unique_ptr<Field>> (*field_source)(const std::string& table_name) = nullptr;
  // Called with the table's name at the start of each fetch, before field_source adds anything.
  // Clones carry a copy of it, so their fetches are observed too.
  std::function<void(const std::string&)> on_fetch;

  [[nodiscard]] SupportedTableActions supported_actions() const override {
    SupportedTableActions a;
    a.extract = extract_supported;
    return a;
  }
  // The assignment through Table references copies the base part; the members of this class follow
  // by hand. A member added to this class must be added here as well, or clones fall back to its
  // default.
  [[nodiscard]] std::shared_ptr<Table> clone() const override {
    auto t = std::make_shared<InMemoryTable>(name);
    static_cast<Table&>(*t) = static_cast<const Table&>(*this);
    t->extract_supported = extract_supported;
    t->field_source = field_source;
    t->on_fetch = on_fetch;
    return t;
  }
  // field_source is asked only while the table has no fields, so a second fetch does not add them
  // twice and a table made by add_table keeps its own. The base fetch comes last and so sees the
  // added fields.
  void fetch(TableConnection& connection, bool save_to_cache = true) override {
    if (on_fetch) on_fetch(name);
    if (fields.empty() && field_source) {
      for (auto& f : field_source(name)) fields.add(std::move(f));
    }
    Table::fetch(connection, save_to_cache);
  }
};

// Declared ahead because the adaptor's connect returns it. The bodies of connect and
// make_connection stand below both classes, where the type is complete.
class InMemoryConnection;

// One class plays three adaptor kinds: kind_ picks the type name, the schema and, through
// InMemoryConnection::type_for, the connection type. Any other kind text gets the database schema
// and connection type, while type_name still returns it as given.
class InMemoryAdaptor : public adaptors::Adaptor {
 public:
  // `kind`: "Database Adaptor", "API Adaptor" or "CSV Adaptor" (the branch
  // the loaders take).
  static std::shared_ptr<InMemoryAdaptor> make(std::string kind = "Database Adaptor", std::string name = "Memory") {
    auto a = std::make_shared<InMemoryAdaptor>();
    a->kind_ = std::move(kind);
    a->name = std::move(name);
    a->image_url = "/static/images/platforms/memory.svg";
    return a;
  }

  // The view points into kind_, so it is valid only as long as the adaptor lives.
  [[nodiscard]] std::string_view type_name() const override { return kind_; }
  [[nodiscard]] std::vector<std::string> connection_inputs() const override { return {"name", "connection_string"}; }
  [[nodiscard]] std::shared_ptr<adaptors::Connection> make_connection(
      const adaptors::ConnectionParams& params) const override;
  // Each branch has a static of its own, so a schema is obtained once, at the first call for that
  // kind, and later calls return the same object.
  [[nodiscard]] const model::SchemaBase& kind_schema() const override {
    if (kind_ == "API Adaptor") {
      static const auto& s = adaptors::adaptor_schema<InMemoryAdaptor>("InMemoryAdaptor", "API Adaptor", true);
      return s;
    }
    if (kind_ == "CSV Adaptor") {
      static const auto& s = adaptors::adaptor_schema<InMemoryAdaptor>("InMemoryAdaptor", "CSV Adaptor", true);
      return s;
    }
    static const auto& s = adaptors::adaptor_schema<InMemoryAdaptor>("InMemoryAdaptor", "Database Adaptor", true);
    return s;
  }

  // A new connection of this adaptor built through make_connection.
  std::shared_ptr<InMemoryConnection> connect(const std::string& connection_name, ValueMap details = {}) const;

  // The named values of the last make_connection call.
  mutable ValueMap last_params;

 private:
  // An adaptor created without `make` is of the database kind.
  std::string kind_ = "Database Adaptor";
};

// Records enter the store as new Record objects and leave extract as copies, so setting a field on
// an extracted record does not touch the store. put, put_map and stored hand out the stored
// records themselves.
class InMemoryConnection : public adaptors::Connection {
 public:
  // The connection type that goes with an adaptor kind.
  static std::string type_for(std::string_view adaptor_kind) {
    if (adaptor_kind == "API Adaptor") return "APIConnection";
    if (adaptor_kind == "CSV Adaptor") return "CSVConnection";
    return "DatabaseConnection";
  }

  explicit InMemoryConnection(std::string type = "DatabaseConnection") : type_(std::move(type)) {}

  // A connection with the given fields and no adaptor lookup, for tests of
  // registries and caches.
  static std::shared_ptr<InMemoryConnection> bare(std::string connection_id, std::string adaptor, std::string n) {
    // The members are set directly and init is not called. The type stays "DatabaseConnection",
    // whatever adaptor id is given.
    auto c = std::make_shared<InMemoryConnection>();
    c->id = std::move(connection_id);
    c->adaptor_id = std::move(adaptor);
    c->name = std::move(n);
    return c;
  }

  [[nodiscard]] std::string_view type() const override { return type_; }
  // The statics also make the two extra field calls of the database branch run once, instead of
  // adding db_type and db_driver again at every call.
  [[nodiscard]] const model::SchemaBase& kind_schema() const override {
    if (type_ == "APIConnection") {
      static const auto& s = adaptors::connection_schema<InMemoryConnection>("InMemoryConnection", "APIConnection");
      return s;
    }
    if (type_ == "CSVConnection") {
      static const auto& s = adaptors::connection_schema<InMemoryConnection>("InMemoryConnection", "CSVConnection");
      return s;
    }
    // As the database kind, it stores which database it stands for.
    static const auto& s = adaptors::connection_schema<InMemoryConnection>("InMemoryConnection", "DatabaseConnection")
                               .field("db_type", &InMemoryConnection::db_type)
                               .field("db_driver", &InMemoryConnection::db_driver);
    return s;
  }
  [[nodiscard]] std::optional<std::string> server() const override { return std::string("memory"); }

  std::string db_type = "SQLITE";
  std::optional<std::string> db_driver;

  // --- the stored data ---------------------------------------------------
  // Text fields, except the primary key, which holds whole numbers.
  std::shared_ptr<InMemoryTable> add_table(const std::string& table_name, const std::vector<std::string>& field_names,
                                           std::optional<std::string> primary_key = std::nullopt) {
    auto t = std::make_shared<InMemoryTable>(table_name);
    for (const auto& f : field_names) {
      auto field = make_field(primary_key && *primary_key == f ? FieldKindId::Integer : FieldKindId::String, f);
      if (primary_key && *primary_key == f) field->is_primary_key = true;
      t->fields.add(std::move(field));
    }
    t->primary_key_field_name = primary_key;
    // The id is read at this moment, so the connection needs its final id before tables are added.
    t->connection_id = id;
    // Works on a copy of the list and sets it back whole; a list not set yet counts as empty.
    auto current = tables().value_or(adaptors::TableMap{});
    current.emplace_back(table_name, t);
    set_tables(std::move(current));
    return t;
  }
  RecordPtr put(const std::shared_ptr<Table>& table, std::initializer_list<std::pair<std::string, Value>> values) {
    ValueMap m;
    for (const auto& [k, v] : values) m.set(Value(k), v);
    return put_map(table, m);
  }
  // Always appends: keys are not compared, so two puts with the same primary key store two
  // records. The record is built before the lock is taken, and the lock then covers both the
  // append and the index entries, so no reader finds one without the other. The returned record is
  // the stored one; changing its data directly leaves the indexes stale, so changes belong in
  // update.
  RecordPtr put_map(const std::shared_ptr<Table>& table, const ValueMap& values) {
    RecordInit init;
    init.table = table;
    init.data = RecordData::from_map(values, table->record_layout());
    auto r = Record::make(std::move(init));
    std::lock_guard lock(store_mutex_);
    auto& pool = store_[table->name];
    pool.push_back(r);
    // Indexes follow appends; only a changed value makes one be rebuilt.
    for (auto& [key, idx] : indexes_) {
      // Only this table's indexes get the new position: with three records already stored, the
      // fourth is filed at position 3.
      if (key.first == table->name) file_locked(idx, pool.size() - 1, *r, key.second);
    }
    return r;
  }
  // The list is a copy, but its records are shared with the store. An unknown table name gives an
  // empty list and creates no entry.
  [[nodiscard]] adaptors::RecordList stored(const std::string& table_name) const {
    std::lock_guard lock(store_mutex_);
    auto it = store_.find(table_name);
    return it == store_.end() ? adaptors::RecordList{} : it->second;
  }

  // --- observation -------------------------------------------------------
  std::atomic<int> extract_calls{0};
  // Counts calls that are inside extract. It drops when extract returns, not when the caller has
  // read the chunks.
  std::atomic<int> extracts_in_flight{0};
  std::atomic<int> max_extracts_in_flight{0};
  std::atomic<int> insert_calls{0};
  // Check every answer of the hash index against the plain scan (off only
  // where a benchmark measures the index itself).
  bool verify_index = true;
  std::atomic<int> update_calls{0};
  // Filled only when the caller passes a progress_fn, and not cleared between inserts. Three
  // records give 33, 66, 100.
  std::vector<int> insert_progress;  // what insert reported, in order
  // Failing writes: an insert or update that throws this message.
  std::optional<std::string> fail_insert;
  // Reads that end early, as a service's paging may end them: where this
  // answers a number, the read gives at most that many of its records and
  // says at its end that it ended early (ExtractOptions::short_read), as
  // "Read <n> of <m> records announced.".
  std::function<std::optional<std::size_t>(const adaptors::ExtractOptions&)> cut_short_when;

  // --- the kind's operations ---------------------------------------------
  void fetch_tables(bool force_refresh = false) override {
    // An empty list counts as fetched; only an unset one, or a forced refresh, goes on to the base
    // class.
    if (tables() && !force_refresh) return;
    Connection::fetch_tables(force_refresh);
    if (tables() && !tables()->empty()) return;
    // With no tables found, an empty list is stored instead of none, so the next unforced call
    // returns at the first test.
    if (!tables()) set_tables(adaptors::TableMap{});
    save_cache();
  }

  [[nodiscard]] adaptors::RecordChunks extract(const std::shared_ptr<Table>& table,
                                               const adaptors::ExtractOptions& options = {}) override {
    ++extract_calls;
    const int now = ++extracts_in_flight;
    int seen = max_extracts_in_flight.load();
    // Raises the maximum without losing another thread's higher value. A failed exchange reloads
    // `seen`: with now 3 and seen 2, if another thread stores 4 meanwhile, seen becomes 4 and the
    // loop ends, leaving 4.
    while (now > seen && !max_extracts_in_flight.compare_exchange_weak(seen, now)) {
    }
    // Lowers the count on every way out, including when the stop check, the cut_short_when
    // callback or select throws.
    struct InFlight {
      std::atomic<int>& n;
      ~InFlight() { --n; }
    } in_flight{extracts_in_flight};
    if (options.stop_check) options.stop_check();
    adaptors::RecordList matched = select(table->name, options.query, options.variables);
    // An offset that is absent, zero or negative starts at the first match, and one past the end
    // gives an empty read. A negative limit counts as 0. Ten matches with offset 8 and limit 5
    // give begin 8 and end 10.
    std::size_t begin = options.offset && *options.offset > 0 ? static_cast<std::size_t>(*options.offset) : 0;
    begin = std::min(begin, matched.size());
    std::size_t end = matched.size();
    if (options.limit) end = std::min(end, begin + static_cast<std::size_t>(std::max<std::int64_t>(0, *options.limit)));
    const std::size_t batch = options.batch_size && *options.batch_size > 0 ? *options.batch_size : 1000;
    // Taken before the cut, so that the message can name both numbers: ten records cut to four
    // read "Read 4 of 10 records announced."
    const std::size_t whole = end - begin;
    const std::optional<std::size_t> cut = cut_short_when ? cut_short_when(options) : std::nullopt;
    // A cut above the number of records shortens nothing, but the read still takes the path below
    // that reports an early end.
    if (cut) end = std::min(end, begin + *cut);
    std::vector<adaptors::RecordList> chunks;
    for (std::size_t i = begin; i < end; i += batch) {
      adaptors::RecordList chunk;
      // All copies are made before extract returns, so an update made afterwards does not change
      // chunks already prepared.
      for (std::size_t j = i; j < std::min(end, i + batch); ++j) chunk.push_back(copy_of(matched[j], options.fields));
      chunks.push_back(std::move(chunk));
    }
    if (!cut) return from_vector(std::move(chunks));
    // The chunks and the read position live behind shared pointers because the lambda's call
    // operator is const and could not advance members of its own. Copies of the lambda share one
    // position.
    auto held = std::make_shared<std::vector<adaptors::RecordList>>(std::move(chunks));
    auto next = std::make_shared<std::size_t>(0);
    std::string said = "Read " + std::to_string(end - begin) + " of " + std::to_string(whole) + " records announced.";
    return from_generator<adaptors::RecordList>(
        [held, next, said = std::move(said), into = options.short_read]() -> std::optional<adaptors::RecordList> {
          if (*next < held->size()) return std::move((*held)[(*next)++]);
          // Written only when the reader asks for more after the last chunk; one that stops sooner
          // gets no message. The string behind `short_read` belongs to the caller and must live
          // until then.
          if (into != nullptr) *into = said;
          return std::nullopt;
        });
  }

  void insert(const std::shared_ptr<Table>& table, const adaptors::RecordList& records,
              std::optional<std::int64_t> = std::nullopt, const adaptors::OperationOptions& options = {}) override {
    ++insert_calls;
    // Thrown after the call is counted but before any record is stored, so a failing insert leaves
    // the table as it was.
    if (fail_insert) throw ValueError(*fail_insert);
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Asked before each record. If it throws, the records before this one stay stored.
      if (options.stop_check) options.stop_check();
      const auto& r = records[i];
      put_map(table, r->data().to_map());
      // Marks the caller's record; the stored one is a separate object made by put_map.
      r->record_report().created();
      if (options.progress_fn) {
        const int p = static_cast<int>((i + 1) * 100 / records.size());
        insert_progress.push_back(p);
        options.progress_fn(p);
      }
    }
  }

  // The two lists go together by position: existing_records[i] supplies the key under which
  // records[i] is written, so existing_records must be at least as long. A record with no match,
  // or a table with no primary key, gets an error on its report and the loop goes on.
  void update(const std::shared_ptr<Table>& table, const adaptors::RecordList& records,
              const adaptors::RecordList& existing_records, std::optional<std::int64_t> = std::nullopt,
              const adaptors::OperationOptions& options = {}) override {
    ++update_calls;
    const auto pk = table->primary_key_field_name;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (options.stop_check) options.stop_check();
      const Value key = existing_records[i]->primary_key_value();
      bool done = false;
      if (pk) {
        std::lock_guard lock(store_mutex_);
        auto& pool = store_[table->name];
        // Fetched anew for each record, since writing the previous one may have dropped this
        // index.
        const FieldIndex& by_key = index_locked(table->name, pool, *pk);
        std::optional<std::size_t> hit;
        // An unhashable key throws TypeError here, which leaves `hit` empty and leads to the error
        // report.
        try {
          auto [b, e] = by_key.by_hash.equal_range(key.hash());
          for (auto it = b; it != e && !hit; ++it) {
            // Different keys can share a hash, so the key itself is compared. The position is
            // copied out because the write below may erase the index that `by_key` refers to.
            if (pool[it->second]->primary_key_value() == key) hit = it->second;
          }
        } catch (const TypeError&) {
        }
        if (hit) {
          auto& target = pool[*hit];
          // Fields that the new record does not hold keep their stored values. Only a new or
          // changed value drops an index: writing id 1 and name "Bob" over id 1 and name "Ann"
          // keeps the index on id and erases the one on name, which the next lookup on name
          // rebuilds.
          records[i]->data().for_each([&](const std::string& k, const Value& v) {
            const Value* old = target->data().find(k);
            if (!old || !(*old == v)) {
              for (auto it = indexes_.begin(); it != indexes_.end();) {
                it = it->first == std::make_pair(table->name, k) ? indexes_.erase(it) : std::next(it);
              }
            }
            target->data().set(k, v);
          });
          done = true;
        }
      }
      if (done) {
        records[i]->record_report().updated();
      } else {
        records[i]->record_report().error("No target record with key " + py_repr(key));
      }
      if (options.progress_fn) options.progress_fn(static_cast<int>((i + 1) * 100 / records.size()));
    }
  }

  [[nodiscard]] std::int64_t source_count(const std::shared_ptr<Table>& table, const adaptors::QueryPtr& query = nullptr,
                                          const adaptors::VariableList& variables = {}, Logging* = nullptr,
                                          const StopCheck& = {}, bool = false) override {
    // Counts every match, without offset or limit, and leaves extract_calls alone.
    return static_cast<std::int64_t>(select(table->name, query, variables).size());
  }

  // Always succeeds, and replaces messages left from before with empty lists.
  bool test_connection(const StopCheck& = {}) override {
    errors = std::vector<std::string>{};
    warnings = std::vector<std::string>{};
    valid = true;
    return true;
  }

 private:
  static RecordPtr copy_of(const RecordPtr& r, const std::optional<std::vector<std::string>>& fields) {
    ValueMap m;
    if (fields) {
      for (const auto& f : *fields) {
        if (const Value* v = r->data().find(f)) m.set(Value(f), *v);
      }
      // The primary key is added even when it was not asked for, so the copy can still be matched
      // to its stored record, as update needs. Asking for "name" on a table keyed by "id" returns
      // both. Requested fields that the record lacks are left out.
      if (const auto& pk = r->table()->primary_key_field_name) {
        if (const Value* v = r->data().find(*pk)) m.set(Value(*pk), *v);
      }
    } else {
      m = r->data().to_map();
    }
    RecordInit init;
    init.table = r->table();
    init.data = RecordData::from_map(m);
    return Record::make(std::move(init));
  }

  // The records of `table_name` that pass `query`, in stored order.
  adaptors::RecordList select(const std::string& table_name, const adaptors::QueryPtr& query,
                              const adaptors::VariableList& variables) {
    std::lock_guard lock(store_mutex_);
    const adaptors::RecordList& pool = store_[table_name];
    if (!query) return pool;
    // Answered before candidates_locked, so no index is built for a filter that cannot match.
    if (query->is_unsatisfiable(variables)) return {};
    auto candidates = candidates_locked(table_name, pool, *query, variables);
    // No candidate list means that the filter cannot use an index; an empty list means that
    // nothing can match.
    if (!candidates) return plain_scan(pool, query, variables);
    adaptors::RecordList out;
    filter::PreparedTest test(query, variables);
    for (std::size_t i : *candidates) {
      // Candidates are only possible matches, as they include hash collisions and unhashable
      // values, so each is still put to the real test.
      if (test.passes(*pool[i])) out.push_back(pool[i]);
    }
    // Both sides must hold the same records in the same order. While this is on, every indexed
    // read also costs a full scan.
    if (verify_index && out != plain_scan(pool, query, variables)) {
      throw std::logic_error("in-memory connection: the hash index and the plain scan disagree");
    }
    return out;
  }

  struct FieldIndex {
    // Maps a value's hash to positions in the table's list. Several entries may share a hash, from
    // equal values or from collisions.
    std::unordered_multimap<std::size_t, std::size_t> by_hash;
    // Offered as candidates for every key, because no hash can rule them out.
    std::vector<std::size_t> always;  // values that cannot be hashed
  };

  static void file_locked(FieldIndex& idx, std::size_t position, const Record& r, const std::string& field) {
    const Value* v = r.data().find(field);
    try {
      // A record without the field is filed under the hash of a default Value. If hashing throws,
      // nothing has been added to by_hash yet, so the position lands in `always` alone.
      idx.by_hash.emplace(v ? v->hash() : Value().hash(), position);
    } catch (const TypeError&) {
      idx.always.push_back(position);
    }
  }

  // `pool` must be the list of `table_name`. The reference stays valid while other indexes are
  // added, as std::map does not move its entries, and ends when update erases this index.
  const FieldIndex& index_locked(const std::string& table_name, const adaptors::RecordList& pool,
                                 const std::string& field) {
    auto found = indexes_.find({table_name, field});
    if (found != indexes_.end()) return found->second;
    FieldIndex& idx = indexes_[{table_name, field}];
    idx.by_hash.reserve(pool.size());
    for (std::size_t i = 0; i < pool.size(); ++i) file_locked(idx, i, *pool[i], field);
    return idx;
  }

  // Positions that may pass an equality or list filter, ascending; nothing
  // for other filters (then every record is tested).
  std::optional<std::vector<std::size_t>> candidates_locked(const std::string& table_name,
                                                            const adaptors::RecordList& pool, const filter::Query& query,
                                                            const adaptors::VariableList& variables) {
    std::string field;
    std::vector<Value> keys;
    if (const auto* list = dynamic_cast<const filter::ListQuery*>(&query)) {
      field = list->field;
      auto values = list->get_values(variables);
      // Without a list of values there is nothing to look up, so select scans instead.
      if (!values) return std::nullopt;
      keys.assign(values->begin(), values->end());
    } else if (const auto* atomic = dynamic_cast<const filter::AtomicStandardQuery*>(&query);
               atomic && atomic->connective == filter::Connective::IsEqualTo) {
      field = atomic->field;
      keys.push_back(atomic->get_value(variables));
    } else {
      return std::nullopt;
    }
    const FieldIndex& idx = index_locked(table_name, pool, field);
    std::vector<std::size_t> out = idx.always;
    for (const auto& key : keys) {
      std::size_t h = 0;
      try {
        h = key.hash();
      } catch (const TypeError&) {
        // One unhashable key rules out the index for the whole filter, as its matches could not be
        // found by hash.
        return std::nullopt;
      }
      auto [b, e] = idx.by_hash.equal_range(h);
      for (auto it = b; it != e; ++it) out.push_back(it->second);
    }
    // Restores stored order, which the hash map does not keep, and drops positions found twice, as
    // when a list names a value twice. With `always` holding 1 and a repeated key found at 3 and
    // 0, the list 1, 3, 0, 3, 0 becomes 0, 1, 3.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  std::string type_;
  // Not recursive: put_map, select and stored take it themselves, so none of them may be called
  // while it is held. That is why insert holds no lock around put_map.
  mutable std::mutex store_mutex_;
  // Keyed by table name, so a clone, or another table of the same name, reads and writes the same
  // records.
  std::map<std::string, adaptors::RecordList> store_;
  // Keyed by table name and field name, in that order.
  std::map<std::pair<std::string, std::string>, FieldIndex> indexes_;
};

inline std::shared_ptr<adaptors::Connection> InMemoryAdaptor::make_connection(
    const adaptors::ConnectionParams& params) const {
  // Overwritten by every call, including those made through connect.
  last_params = params;
  ValueMap fields;
  // Only these names are passed on, and only when they hold a value other than None.
  for (const char* key : {"id", "name", "max_threads", "metadata_cache_enabled", "proxy_id", "db_type", "db_driver"}) {
    if (const Value* v = params.find(key); v && !v->is_none()) fields.set(Value(key), *v);
  }
  fields.set(Value("adaptor_id"), Value(id));
  // Given details are taken whole and a separate "path" is then ignored. Without them, a "path" of
  // "/x" becomes the details {"path": "/x"}, and no path gives an empty map.
  if (const Value* d = params.find("connection_details")) {
    fields.set(Value("connection_details"), *d);
  } else {
    Value details = Value::map();
    if (const Value* p = params.find("path")) details.as_map().set(Value("path"), *p);
    fields.set(Value("connection_details"), details);
  }
  auto c = std::make_shared<InMemoryConnection>(InMemoryConnection::type_for(kind_));
  c->init(fields);
  return c;
}

// Always passes connection_details, even when empty, so the "path" branch of make_connection is
// not reached from here.
inline std::shared_ptr<InMemoryConnection> InMemoryAdaptor::connect(const std::string& connection_name,
                                                                    ValueMap details) const {
  ValueMap params;
  params.set(Value("name"), Value(connection_name));
  Value d = Value::map();
  d.as_map() = std::move(details);
  params.set(Value("connection_details"), d);
  // The unchecked cast holds because make_connection above creates an InMemoryConnection; an
  // override that returns another type would break it.
  return std::static_pointer_cast<InMemoryConnection>(make_connection(params));
}

}  // namespace vx::test
