#pragma once
// Client-side filtering of an in-memory pool of records by a stored query.
#include <memory>
#include <vector>

#include "backend/adaptors/connection.hpp"
#include "backend/core/errors.hpp"

namespace vx::test {

inline adaptors::RecordList filter_records_in_memory(const adaptors::RecordList& pool, const adaptors::QueryPtr& query,
                                                     const adaptors::VariableList& /*variables*/) {
  if (!query) return pool;
  throw NotImplementedError("filters need the filter query model");
}

}  // namespace vx::test
