#pragma once
// Small helpers the mapping kinds share inside their .cpp files.
#include <algorithm>
#include <vector>

#include "backend/core/value_map.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/python/gil.hpp"
#include "backend/projects/steps/field_mappings/base.hpp"

namespace vx::projects {

// Records and per-record variable lists are taken pairwise; the shorter
// list ends the walk.
[[nodiscard]] inline std::size_t paired_count(const std::vector<RecordPtr>& records, const ApplyContext& context) {
  const std::size_t lists = context.variables != nullptr ? context.variables->size() : 0;
  return std::min(records.size(), lists);
}

[[nodiscard]] inline const VariableList& procedure_variables_of(const ApplyContext& context) {
  static const VariableList kNone;
  return context.procedure_variables != nullptr ? *context.procedure_variables : kNone;
}

// Name -> value in list order; a later variable of a name replaces an
// earlier one.
[[nodiscard]] inline ValueMap variable_values(const VariableList& variables) {
  ValueMap out;
  out.reserve(variables.size());
  for (const auto& v : variables)
    if (v) out.set(Value(v->name), v->value);
  return out;
}

// One log line. The log takes a lock of its own, which is never waited on
// while holding the GIL, so a caller inside a chunk's GIL block gives it up
// for the write.
inline void log_line(Logging* logger, LogLevel level, std::string_view message) {
  if (logger == nullptr) return;
  python::GilRelease release;
  logger->log(message, level);
}

}  // namespace vx::projects
