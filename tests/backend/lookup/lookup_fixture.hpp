#pragma once
// Lookups over the in-memory connection kind: a registered connection with
// a "people" table, a run log, and a connection kind that records how it
// was asked to read.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/registries.hpp"
#include "backend/filter/query.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/lookup/lookup.hpp"
#include "backend/projects/variables.hpp"
#include "support/in_memory_connection.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {

// The in-memory kind, watched: every read's arguments, how many reads are
// open at once (from the call until its stream ends), and failures or
// pauses on demand.
class WatchedConnection : public InMemoryConnection {
 public:
  struct Seen {
    std::optional<int> max_threads;
    std::optional<std::int64_t> limit;
    bool with_execution = false;
    bool with_variables = false;
    std::string query_type;
  };

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::atomic<int> open{0};
  std::atomic<int> most_open{0};
  std::chrono::milliseconds pause{0};
  bool ignore_limit = false;
  // Records come back without their "name" field (their table lacks it).
  bool drop_name = false;
  // Fails the read whose query is of this kind (after its first chunk).
  std::function<bool(const adaptors::ExtractOptions&)> fail_when;

  adaptors::RecordChunks extract(const std::shared_ptr<Table>& table,
                                 const adaptors::ExtractOptions& options = {}) override {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(Seen{options.max_threads, options.limit, options.execution != nullptr,
                           !options.variables.empty(), options.query ? std::string(options.query->type_name()) : ""});
    }
    if (options.query && options.query->type_name() == filter::NativeQuery::kTypeName) {
      // Native text is the system's own business; it answers nothing here.
      return from_vector<adaptors::RecordList>({});
    }
    const int now = ++open;
    int before = most_open.load();
    while (now > before && !most_open.compare_exchange_weak(before, now)) {
    }
    adaptors::ExtractOptions effective = options;
    if (ignore_limit) effective.limit.reset();
    auto chunks = std::make_shared<std::vector<adaptors::RecordList>>();
    try {
      auto inner = InMemoryConnection::extract(table, effective);
      while (auto c = inner->next()) chunks->push_back(drop_name ? without_name(*c) : std::move(*c));
    } catch (...) {
      --open;
      throw;
    }
    const bool fail = fail_when && fail_when(options);
    auto index = std::make_shared<std::size_t>(0);
    auto ended = std::make_shared<bool>(false);
    return from_generator<adaptors::RecordList>([this, chunks, index, ended, fail]() -> std::optional<adaptors::RecordList> {
      if (*ended) return std::nullopt;
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      if (*index < chunks->size()) return std::move((*chunks)[(*index)++]);
      *ended = true;
      --open;
      if (fail) throw RuntimeError("read failed");
      return std::nullopt;
    });
  }

 private:
  adaptors::RecordList without_name(const adaptors::RecordList& chunk) {
    if (!lite_) {
      lite_ = std::make_shared<InMemoryTable>("people");
      lite_->fields.add(make_field(FieldKindId::Integer, "id"));
      lite_->fields.add(make_field(FieldKindId::String, "email"));
      lite_->primary_key_field_name = "id";
    }
    adaptors::RecordList out;
    for (const auto& r : chunk) {
      ValueMap m = r->data().to_map();
      m.erase(Value("name"));
      RecordInit init;
      init.table = lite_;
      init.data = RecordData::from_map(m);
      out.push_back(Record::make(std::move(init)));
    }
    return out;
  }

  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::shared_ptr<InMemoryTable> lite_;
};

class LookupTest : public testing::Test {
 public:
  static projects::VariablePtr var(const std::string& variable_name, Value value) {
    projects::VariableInit init;
    init.name = variable_name;
    init.data_type = projects::variable_type("other");
    auto v = projects::Variable::make(std::move(init));
    v->value = std::move(value);  // kept exactly as given
    return v;
  }

 protected:
  static void SetUpTestSuite() { formula::install_formula_expressions(); }

  void SetUp() override {
    adaptors::ADAPTORS.clear();
    adaptors::CONNECTIONS.clear();
    adaptor = InMemoryAdaptor::make("Database Adaptor", "Memory DB");
    adaptor->id = "lookup-adaptor";
    adaptors::ADAPTORS.append(adaptor);
    conn = std::make_shared<WatchedConnection>();
    ValueMap fields;
    fields.set(Value("id"), Value("conn-1"));
    fields.set(Value("name"), Value("Target"));
    fields.set(Value("adaptor_id"), Value(adaptor->id));
    fields.set(Value("connection_details"), Value::map());
    conn->init(fields);
    adaptors::CONNECTIONS.append(conn);
    people = conn->add_table("people", {"id", "email", "name"}, "id");
    log = std::make_unique<Logging>((dir.path() / "run.log").string(), LogLevel::DEBUG);
  }
  void TearDown() override {
    adaptors::CONNECTIONS.clear();
    adaptors::ADAPTORS.clear();
  }

  // [field] Is Equal To the formula `variable`.
  filter::QueryPtr equals(const std::string& field, const std::string& variable) const {
    return filter::AtomicStandardQuery::create(conn->id, "people", field, filter::Connective::IsEqualTo,
                                               filter::QueryExpression(variable));
  }
  filter::QueryPtr both(const std::string& f1, const std::string& v1, const std::string& f2,
                        const std::string& v2) const {
    return filter::CombinedStandardQuery::create(
        conn->id, "people", filter::LogicalConnective::AND,
        {std::static_pointer_cast<filter::StandardQuery>(equals(f1, v1)),
         std::static_pointer_cast<filter::StandardQuery>(equals(f2, v2))});
  }

  std::unique_ptr<lookup::Lookup> make_lookup(filter::QueryPtr query) const {
    auto l = std::make_unique<lookup::Lookup>();
    l->name = "People";
    l->connection_id = conn->id;
    l->table_name = "people";
    l->query = std::move(query);
    l->post_init();
    return l;
  }

  // One entry per value: "r0", "r1", ... with the variable `variable_name`.
  static lookup::VariableLists lists_of(const std::string& variable_name, const std::vector<Value>& values) {
    lookup::VariableLists out;
    for (std::size_t i = 0; i < values.size(); ++i) {
      out.emplace_back("r" + std::to_string(i), lookup::Variables{var(variable_name, values[i])});
    }
    return out;
  }

  void put_person(int id, const std::string& email, const std::string& person_name = "x") {
    conn->put(people, {{"id", id}, {"email", email}, {"name", person_name}});
  }

  std::vector<std::string> lines(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& row : log->rows(LogLevel::DEBUG, std::nullopt, std::nullopt)) {
      if (*row.log_level == level) out.push_back(*row.message);
    }
    return out;
  }
  bool logged(const std::string& level, const std::string& message) const {
    for (const auto& l : lines(level)) {
      if (l == message) return true;
    }
    return false;
  }

  static std::vector<Value> ids_of(const lookup::LookupResult& result) {
    std::vector<Value> out;
    if (result.records) {
      for (const auto& r : *result.records) out.push_back(r->primary_key_value());
    }
    return out;
  }

  TempDir dir;
  adaptors::ConnectionsRootOverride root_override{dir.path() / "Connections"};
  std::shared_ptr<InMemoryAdaptor> adaptor;
  std::shared_ptr<WatchedConnection> conn;
  std::shared_ptr<InMemoryTable> people;
  std::unique_ptr<Logging> log;
};

}  // namespace vx::test
