#pragma once
// The attachment metadata records hold, as one line a test compares: the
// file names of each record's list (with "@<record id>" when asked for),
// records separated by " | ", "-" for a record whose metadata was never
// read.
#include <string>

#include "backend/adaptors/connection.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/record.hpp"

namespace vx::test {

inline std::string held_metadata(const adaptors::RecordList& records, bool with_record_ids = false) {
  std::string out;
  for (const auto& r : records) {
    if (&r != &records.front()) out += " | ";
    if (!r->attachment_metadata()) {
      out += "-";
      continue;
    }
    std::string one;
    for (const auto& m : *r->attachment_metadata()) {
      one += (one.empty() ? "" : " ") + m.file_name + (with_record_ids ? "@" + py_str(m.record_id) : "");
    }
    out += one;
  }
  return out;
}

}  // namespace vx::test
