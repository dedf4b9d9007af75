#include "backend/lookup/related_matcher.hpp"

#include <atomic>
#include <map>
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

// Fetched records indexed by the fields the probes ask for, built when
// first asked.
class Indexes {
 public:
  Indexes(const std::vector<RecordPtr>& related, std::vector<std::string> required)
      : related_(related), required_(std::move(required)) {}

  const filter::EqualityIndex& for_probe(const filter::EqualityProbe& probe) {
    auto key = std::make_pair(probe.field, probe.text_forms);
    auto it = built_.find(key);
    if (it != built_.end()) return it->second;
    auto [placed, inserted] = built_.try_emplace(key, probe.field, probe.text_forms, required_);
    static_cast<void>(inserted);
    for (std::size_t i = 0; i < related_.size(); ++i) placed->second.add(i, *related_[i]);
    return placed->second;
  }

 private:
  const std::vector<RecordPtr>& related_;
  std::vector<std::string> required_;
  std::map<std::pair<std::string, bool>, filter::EqualityIndex> built_;
};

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
  const auto referenced = query->get_referenced_fields();
  Indexes indexes(related, std::vector<std::string>(referenced.begin(), referenced.end()));
  std::vector<RecordPtr> candidates;
  for (const Variables* variables : variable_lists) {
    std::optional<filter::EqualityProbe> probe;
    if (strategy == MatchStrategy::Indexed && !related.empty()) probe = filter::equality_probe(*query, *variables);
    try {
      filter::PreparedTest test(query, *variables);
      if (!probe) {
        out.push_back(LookupResult::found(test.select(related)));
        continue;
      }
      candidates.clear();
      for (std::size_t i : indexes.for_probe(*probe).candidates(*probe)) candidates.push_back(related[i]);
      out.push_back(LookupResult::found(test.select(candidates)));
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
