#include "backend/lookup/related_matcher.hpp"

#include <atomic>
#include <optional>
#include <utility>

#include "backend/core/errors.hpp"
#include "backend/filter/equality_probe.hpp"
#include "backend/filter/prepared_test.hpp"
#include "backend/filter/query.hpp"
#include "backend/filter/query_expression.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/variables.hpp"
#include "backend/util/prefetch.hpp"

namespace vx::lookup {

namespace {

std::atomic<MatchStrategy> match_strategy{MatchStrategy::Indexed};

// A basic query of one pair whose value the variables alone give (no
// formula that calls something, which the test would evaluate per record):
// the index's keys then settle most candidates without the test.
bool keyed(const filter::Query& query) {
  const auto* basic = dynamic_cast<const filter::BasicQuery*>(&query);
  if (basic == nullptr || basic->query_dict.size() != 1) return false;
  const auto& assignment = basic->query_dict.front().second.assignment;
  try {
    return !assignment || filter::QueryExpression(*assignment).calls_nothing();
  } catch (const std::exception&) {
    return false;  // the test, built as ever, meets what is wrong with it
  }
}

// The lists' variables lie spread over memory, each list a vector of its
// own: a probe reads a list's vector and then its variables' names and
// values, so both are asked for a few lists ahead.
void read_ahead_variables(const std::vector<const Variables*>& lists, std::size_t i) {
  constexpr std::size_t kVariablesAhead = kPrefetchAhead;
  constexpr std::size_t kListAhead = 2 * kVariablesAhead;
  if (i + kListAhead < lists.size()) __builtin_prefetch(lists[i + kListAhead]->data());
  if (i + kVariablesAhead < lists.size()) {
    for (const auto& variable : *lists[i + kVariablesAhead]) {
      if (!variable) continue;
      __builtin_prefetch(&variable->name);
      __builtin_prefetch(&variable->value);
    }
  }
}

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
  if (strategy != MatchStrategy::Pairwise && !related.empty()) {
    prober.emplace(*query);
    if (!prober->possible()) prober.reset();
  }
  const bool by_keys = prober && strategy == MatchStrategy::Indexed && keyed(*query);
  std::optional<filter::EqualityIndex> index;
  std::optional<filter::PreparedTest> test;
  std::vector<RecordPtr> candidates;
  std::vector<filter::EqualityIndex::Candidate> sorted;
  for (std::size_t at = 0; at < variable_lists.size(); ++at) {
    const Variables* variables = variable_lists[at];
    std::optional<filter::EqualityProbe> probe;
    if (prober) {
      read_ahead_variables(variable_lists, at);
      probe = prober->probe(*variables);
    }
    try {
      if (!probe) {
        if (!test) test.emplace(query, Variables{});
        test->rebind(*variables);
        out.push_back(LookupResult::found(test->select(related)));
        continue;
      }
      if (!index) {
        const auto referenced = query->get_referenced_fields();
        index.emplace(prober->field(), prober->text_forms(),
                      std::vector<std::string>(referenced.begin(), referenced.end()));
        index->add_all(related);
      }
      if (by_keys && index->sorted_candidates(*probe, sorted)) {
        // The test runs only where the keys leave it open, in pool order,
        // so its first error is the one it would meet over all candidates.
        std::vector<RecordPtr> matches;
        bool bound = false;
        for (const auto& c : sorted) {
          if (!c.sure) {
            if (!bound) {
              if (!test) test.emplace(query, Variables{});
              test->rebind(*variables);
              bound = true;
            }
            if (!test->passes(*related[c.position])) continue;
          }
          matches.push_back(related[c.position]);
        }
        out.push_back(LookupResult::found(std::move(matches)));
        continue;
      }
      if (!test) test.emplace(query, Variables{});
      test->rebind(*variables);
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
