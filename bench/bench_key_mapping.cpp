// The key-mapping upsert of Migrate Records on the in-memory connection kind:
// 1,000,000 source records in chunks of 1,000 against a table of 1,000,000
// target records, half of the source records matching one target by key
// (updated) and half matching none (created). Prints records per second and
// how the time divides between matching, decisions and writes.
//
//   build/release/bin/bench_key_mapping [source records] [target records]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/adaptors/registries.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/logging/csv_logging.hpp"
#include "bench_check.hpp"
#include "support/in_memory_connection.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Times the writes the driver hands to the kind.
class TimedConnection : public vx::test::InMemoryConnection {
 public:
  using InMemoryConnection::InMemoryConnection;
  double write_seconds = 0;
  void insert(const std::shared_ptr<vx::Table>& table, const vx::adaptors::RecordList& records,
              std::optional<std::int64_t> batch_size, const vx::adaptors::OperationOptions& options) override {
    const auto t = Clock::now();
    InMemoryConnection::insert(table, records, batch_size, options);
    write_seconds += seconds_since(t);
  }
  void update(const std::shared_ptr<vx::Table>& table, const vx::adaptors::RecordList& records,
              const vx::adaptors::RecordList& existing, std::optional<std::int64_t> batch_size,
              const vx::adaptors::OperationOptions& options) override {
    const auto t = Clock::now();
    InMemoryConnection::update(table, records, existing, batch_size, options);
    write_seconds += seconds_since(t);
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace vx;
  vx::bench::remove_at_exit(vx::test::isolate_process_data_root());
  formula::install_formula_expressions();
  // Six chunks in a smoke run, so the sampled matching (every tenth chunk,
  // from the sixth) runs too.
  const std::size_t sources = bench::size_arg<std::size_t>(argc, argv, 1, 1'000'000, 6'000);
  const std::size_t targets = bench::size_arg<std::size_t>(argc, argv, 2, 1'000'000, 6'000);
  constexpr std::size_t kChunk = 1000;

  auto adaptor = test::InMemoryAdaptor::make();
  adaptors::ADAPTORS.append(adaptor);
  ValueMap fields;
  fields.set(Value("name"), Value("Bench"));
  fields.set(Value("adaptor_id"), Value(adaptor->id));
  fields.set(Value("connection_details"), Value::map());
  auto conn = std::make_shared<TimedConnection>();
  conn->init(fields);
  conn->verify_index = false;
  adaptors::CONNECTIONS.append(conn);
  auto table = conn->add_table("people", {"id", "key", "name", "amount"}, "id");

  const auto setup = Clock::now();
  for (std::size_t i = 0; i < targets; ++i) {
    ValueMap m;
    m.set(Value("id"), Value(static_cast<std::int64_t>(i)));
    m.set(Value("key"), Value("k" + std::to_string(i)));
    m.set(Value("name"), Value("target"));
    m.set(Value("amount"), Value(static_cast<std::int64_t>(i % 97)));
    (void)conn->put_map(table, m);
  }
  std::printf("targets stored: %zu in %.2f s\n", targets, seconds_since(setup));

  vx::bench::WorkDir dir;
  Logging log((dir.path() / "run.log").string(), LogLevel::WARNING);
  adaptors::OperationOptions options;
  options.logger = &log;

  double total = 0;
  double matching_sampled = 0;
  std::size_t sampled_chunks = 0;
  std::size_t created = 0;
  std::size_t updated = 0;
  for (std::size_t start = 0; start < sources; start += kChunk) {
    adaptors::RecordList chunk;
    chunk.reserve(kChunk);
    for (std::size_t j = start; j < std::min(sources, start + kChunk); ++j) {
      RecordInit init;
      init.table = table;
      ValueMap m;
      // Even positions name an existing target, odd ones a new record.
      const bool existing = j % 2 == 0 && j < targets;
      m.set(Value("key"), Value(existing ? "k" + std::to_string(j) : "new" + std::to_string(j)));
      m.set(Value("name"), Value("source"));
      m.set(Value("amount"), Value(static_cast<std::int64_t>(j % 13)));
      init.data = RecordData::from_map(m, table->record_layout());
      chunk.push_back(Record::make(std::move(init)));
    }
    if ((start / kChunk) % 10 == 5) {
      // Matching alone, on every tenth chunk: it reads and changes nothing.
      const auto t = Clock::now();
      (void)conn->get_key_mapping_matches(table, chunk, {"key"}, options);
      matching_sampled += seconds_since(t);
      ++sampled_chunks;
    }
    const auto t = Clock::now();
    conn->upsert_with_key_mapping_actions(table, chunk, {"key"}, adaptors::RecordExistsAction::Update,
                                          adaptors::RecordDoesNotExistAction::Create, options, true);
    total += seconds_since(t);
    for (const auto& r : chunk) {
      if (r->record_report().status == RecordStatus::CREATED) ++created;
      if (r->record_report().status == RecordStatus::UPDATED) ++updated;
    }
  }
  const double chunks = static_cast<double>((sources + kChunk - 1) / kChunk);
  const double matching = sampled_chunks ? matching_sampled / static_cast<double>(sampled_chunks) * chunks : 0;
  const double writes = conn->write_seconds;
  const double decisions = std::max(0.0, total - matching - writes);
  // Even positions below the target count name a target; the rest are new.
  const std::size_t expected_updates = (std::min(sources, targets) + 1) / 2;
  vx::bench::expect("records updated", updated, expected_updates);
  vx::bench::expect("records created", created, sources - expected_updates);
  const auto stored = static_cast<std::size_t>(conn->source_count(table));
  vx::bench::expect("records stored", stored, targets + created);
  std::printf("records: %zu (created %zu, updated %zu) in %.2f s\n", sources, created, updated, total);
  std::printf("shares: matching %.0f%%, decisions %.0f%%, writes %.0f%%\n", 100 * matching / total,
              100 * decisions / total, 100 * writes / total);
  std::printf("RESULT key_mapping %.0f records/s\n", static_cast<double>(sources) / total);
  return 0;
}
