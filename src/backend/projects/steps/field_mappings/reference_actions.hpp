#pragma once
// What the two reference kinds (ID and Lookup) do when a source record
// matches nothing or several records: the configured action becomes the
// record's response, with the optional warning, the skip text or the error
// on the record's report, a log line and the "action" debug entry.
#include <string>
#include <vector>

#include "backend/projects/steps/field_mappings/base.hpp"

namespace vx::projects {

// The texts of one outcome (no match, or several matches).
struct ReferenceTexts {
  std::string warning;
  std::string skip;
  std::string error;
};

// ValueError "Invalid 'no match' value 'NoMatchAction.<NAME>'." for an
// action in `unsupported`. `debug_details`: the record's map, or null.
[[nodiscard]] FieldMappingResponsePtr reference_no_match(const FieldMapping& mapping, NoMatchAction action,
                                                         bool warn, bool use_source_supported, Record& source_record,
                                                         Logging* logger, const Value& source_value,
                                                         Value& debug_details, const ReferenceTexts& texts);
// `field`: the matched records' field whose value SET_FIRST and LIST take
// (a missing entry is a KeyError).
[[nodiscard]] FieldMappingResponsePtr reference_multi_match(const FieldMapping& mapping, MultiMatchAction action,
                                                            bool warn, bool list_supported, Record& source_record,
                                                            const std::vector<RecordPtr>& match_records,
                                                            const std::string& field, Logging* logger,
                                                            Value& debug_details, const ReferenceTexts& texts);

}  // namespace vx::projects
