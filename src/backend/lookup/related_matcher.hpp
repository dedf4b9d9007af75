#pragma once
// Handing each source record the fetched related records that pass its own
// variant of the lookup's filter.
//
// For an AND of equalities the fetched records are indexed once by the
// probed field and each source record tests only its candidates (a hash
// join); any other filter tests every fetched record. Either way a source
// record's matches keep the fetched order and its error is the one the
// plain pairwise test meets first, so both ways give the same results.
#include <memory>
#include <string>
#include <vector>

#include "backend/data_model/record.hpp"
#include "backend/lookup/lookup.hpp"

namespace vx {
class Logging;
}  // namespace vx

namespace vx::lookup {

enum class MatchStrategy {
  Indexed,   // the hash join where the filter allows it; a key equality settled by its keys
  Tested,    // the hash join, every candidate confirmed by the record test
  Pairwise,  // every source record against every fetched record
};

// One result per entry of `variable_lists`, in order: "records" with the
// matches (never cut to a limit; a record fetched twice matches twice), or
// "error" when the test meets a missing field or a filter without a record
// test, logged at error level. Other failures end the call.
[[nodiscard]] std::vector<LookupResult> match_related_records(const std::shared_ptr<const filter::Query>& query,
                                                              const std::vector<RecordPtr>& related,
                                                              const std::vector<const Variables*>& variable_lists,
                                                              const std::string& lookup_name, Logging& log,
                                                              MatchStrategy strategy = MatchStrategy::Indexed);

// The strategy the batched fetch uses (Indexed unless a measurement asks
// for the pairwise test).
[[nodiscard]] MatchStrategy fetch_match_strategy();
void set_fetch_match_strategy(MatchStrategy strategy);

}  // namespace vx::lookup
