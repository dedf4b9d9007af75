#pragma once
// The plain client-side test of a pool of records against a stored query,
// the reference the in-memory connection's hash index is checked against.
#include <memory>
#include <stdexcept>
#include <vector>

#include "backend/adaptors/connection.hpp"
#include "backend/core/errors.hpp"
#include "backend/filter/equality_probe.hpp"
#include "backend/filter/prepared_test.hpp"
#include "backend/filter/query.hpp"

namespace vx::test {

inline adaptors::RecordList plain_scan(const adaptors::RecordList& pool, const adaptors::QueryPtr& query,
                                       const adaptors::VariableList& variables) {
  adaptors::RecordList out;
  filter::PreparedTest test(query, variables);
  for (const auto& r : pool) {
    if (test.passes(*r)) out.push_back(r);
  }
  return out;
}

}  // namespace vx::test
