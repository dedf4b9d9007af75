#include "backend/lookup/related_matcher.hpp"

#include <atomic>
#include <optional>
#include <utility>

#include "backend/core/errors.hpp"
#include "backend/filter/equality_probe.hpp"
#include "backend/filter/prepared_test.hpp"
#include "backend/filter/query.hpp"
#include "backend/logging/csv_logging.hpp"

namespace vx::lookup {

namespace {

std::atomic<MatchStrategy> match_strategy{MatchStrategy::Indexed};

}  // namespace

MatchStrategy fetch_match_strategy() { return match_strategy.load(); }
void set_fetch_match_strategy(MatchStrategy strategy) { match_strategy.store(strategy); }

std::vector<LookupResult> match_related_records(const std::shared_ptr<const filter::Query>& query,
                                                const std::vector<RecordPtr>& related,
                                                const std::vector<const Variables*>& variable_lists,
                                                const std::string& lookup_name, Logging& log,
                                                MatchStrategy strategy) {
  std::vector<LookupResult> out;
  out.reserve(variable_lists.size());
  // The filter's shape is read once per call: the probe's form, the index of
  // the fetched records by the probed field (built when first asked), and
  // the record test, bound to each source record's variables in turn.
  std::optional<filter::EqualityProber> prober;
  if (strategy == MatchStrategy::Indexed && !related.empty()) {
    prober.emplace(*query);
    if (!prober->possible()) prober.reset();
  }
  std::optional<filter::EqualityIndex> index;
  std::optional<filter::PreparedTest> test;
  std::vector<RecordPtr> candidates;
  for (const Variables* variables : variable_lists) {
    std::optional<filter::EqualityProbe> probe;
    if (prober) probe = prober->probe(*variables);
    try {
      if (!test) test.emplace(query, Variables{});
      test->rebind(*variables);
      if (!probe) {
        out.push_back(LookupResult::found(test->select(related)));
        continue;
      }
      if (!index) {
        const auto referenced = query->get_referenced_fields();
        index.emplace(prober->field(), prober->text_forms(),
                      std::vector<std::string>(referenced.begin(), referenced.end()));
        index->reserve(related.size());
        for (std::size_t i = 0; i < related.size(); ++i) index->add(i, *related[i]);
      }
      candidates.clear();
      for (std::size_t i : index->candidates(*probe)) candidates.push_back(related[i]);
      out.push_back(LookupResult::found(test->select(candidates)));
    } catch (const Error& e) {
      // A missing field or a filter without a record test concerns this
      // source record alone; anything else ends the call.
      if (dynamic_cast<const KeyError*>(&e) == nullptr && dynamic_cast<const NotImplementedError*>(&e) == nullptr) {
        throw;
      }
      out.push_back(LookupResult::error("Lookup '" + lookup_name + "' failed to filter records: " + e.what() +
                                        ". Ensure all fields referenced in the lookup query are available."));
      log.error(*out.back().message);
    }
  }
  return out;
}

}  // namespace vx::lookup
