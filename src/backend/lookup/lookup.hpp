#pragma once
// The related-record lookup as the key-mapping upsert uses it: for each
// source record's variables, the target records that pass the lookup's
// filter, read in few merged reads where the filter allows it.
//
// A thin form that serves the connection base until the batched lookup with
// its cache, null policies and parallel reads takes its place behind the
// same calls.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/concurrency/async_task.hpp"
#include "backend/data_model/record.hpp"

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

namespace vx::lookup {

using Variables = std::vector<std::shared_ptr<projects::Variable>>;

// RUN_QUERY: the query runs even when a variable it uses is null-like.
enum class NullParameterAction { RUN_QUERY };

struct LookupResult {
  std::string result_type;  // "records", "null", "ignore" or "error"
  std::optional<std::string> message;
  std::optional<std::vector<RecordPtr>> records;
};

class Lookup {
 public:
  std::string id;
  std::string name;
  std::optional<std::string> connection_id;
  std::optional<std::string> table_name;
  std::shared_ptr<filter::Query> query;
  std::vector<std::string> fields;
  std::int64_t limit = 1;
  NullParameterAction null_parameter_action = NullParameterAction::RUN_QUERY;

  // One result per distinct key of `variable_lists`. The connection is the
  // loaded one with `connection_id`, the table its `table_name`; a missing
  // one is an error naming the lookup. `stop_check` runs after every read.
  [[nodiscard]] std::unordered_map<std::string, LookupResult> fetch(
      Logging* logger, const std::vector<std::pair<std::string, Variables>>& variable_lists,
      const StopCheck& stop_check = {}, const projects::Execution* execution = nullptr);
};

}  // namespace vx::lookup
