// The batched related-record lookup on the in-memory connection kind: a
// table of 1,000,000 related rows with an indexed key, 100,000 source
// records with distinct keys in chunks of 1,000, through `fetch` (cache
// off) beside `fetch_individually` for the same records in the same run;
// both must give the same records. Also prints the batched figure with the
// pairwise match test instead of the hash join.
//
// The in-memory kind answers a read without a round trip, so the ratio
// here shows only what the lookup itself costs; against a database server
// the per-record reads pay a round trip each.
//
//   build/relwithdebinfo/bin/bench_lookup [source records] [related rows]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/adaptors/registries.hpp"
#include "backend/filter/query.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/lookup/lookup.hpp"
#include "backend/lookup/related_matcher.hpp"
#include "backend/projects/variables.hpp"
#include "support/in_memory_connection.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  using namespace vx;
  (void)test::isolate_process_data_root();
  formula::install_formula_expressions();
  const std::size_t sources = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const std::size_t rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1'000'000;
  constexpr std::size_t kChunk = 1000;

  auto adaptor = test::InMemoryAdaptor::make();
  adaptors::ADAPTORS.append(adaptor);
  auto conn = adaptor->connect("Bench");
  conn->verify_index = false;
  adaptors::CONNECTIONS.append(conn);
  auto table = conn->add_table("related", {"id", "key", "name"}, "id");
  for (std::size_t i = 0; i < rows; ++i) {
    ValueMap m;
    m.set(Value("id"), Value(static_cast<std::int64_t>(i)));
    m.set(Value("key"), Value("k" + std::to_string(i)));
    m.set(Value("name"), Value("row"));
    (void)conn->put_map(table, m);
  }

  lookup::Lookup l;
  l.name = "Bench";
  l.connection_id = conn->id;
  l.table_name = "related";
  l.query = filter::AtomicStandardQuery::create(conn->id, "related", "key", filter::Connective::IsEqualTo,
                                                filter::QueryExpression("key"));
  l.null_parameter_action = lookup::NullParameterAction::RUN_QUERY;
  l.cache_enabled = false;
  l.post_init();

  test::TempDir dir;
  Logging log((dir.path() / "run.log").string(), LogLevel::WARNING);
  const auto type = projects::variable_type("string");

  double batched = 0, pairwise = 0, individual = 0;
  std::size_t found = 0;
  bool same = true;
  for (std::size_t start = 0; start < sources; start += kChunk) {
    lookup::VariableLists lists;
    for (std::size_t j = start; j < std::min(sources, start + kChunk); ++j) {
      projects::VariableInit init;
      init.name = "key";
      init.data_type = type;
      // Distinct keys spread over the table.
      init.value = Value("k" + std::to_string((j * 7919) % rows));
      lists.emplace_back("s" + std::to_string(j), lookup::Variables{projects::Variable::make(std::move(init))});
    }
    auto t = Clock::now();
    auto a = l.fetch(&log, lists);
    batched += seconds_since(t);
    lookup::set_fetch_match_strategy(lookup::MatchStrategy::Pairwise);
    t = Clock::now();
    auto p = l.fetch(&log, lists);
    pairwise += seconds_since(t);
    lookup::set_fetch_match_strategy(lookup::MatchStrategy::Indexed);
    t = Clock::now();
    auto b = l.fetch_individually(&log, lists);
    individual += seconds_since(t);
    for (const auto& [key, result] : a) {
      const auto& other = b.at(key);
      const auto& by_pairs = p.at(key);
      const std::size_t n = result.records ? result.records->size() : 0;
      found += n;
      auto ids = [](const lookup::LookupResult& r) {
        std::vector<Value> out;
        if (r.records) {
          for (const auto& rec : *r.records) out.push_back(rec->primary_key_value());
        }
        return out;
      };
      if (ids(result) != ids(other) || ids(result) != ids(by_pairs)) same = false;
    }
  }
  const double n = static_cast<double>(sources);
  std::printf("related rows: %zu, source records: %zu in chunks of %zu, related records found: %zu\n", rows, sources,
              kChunk, found);
  std::printf("batched (hash join): %.2f s, %.0f records/s\n", batched, n / batched);
  std::printf("batched (pairwise match): %.2f s, %.0f records/s\n", pairwise, n / pairwise);
  std::printf("per-record reads: %.2f s, %.0f records/s\n", individual, n / individual);
  std::printf("same records: %s\n", same ? "yes" : "NO");
  std::printf("RESULT lookup %.0f records/s vs per_record_queries %.0f records/s ratio %.2f\n", n / batched,
              n / individual, individual / batched);
  return same && found == sources ? 0 : 1;
}
