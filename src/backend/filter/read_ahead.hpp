#pragma once
// Asking for a record's memory before it is read: passes over a chunk of
// fetched rows spread over the heap name the rows a few places ahead, so
// the memory works while the earlier ones are handled.
#include "backend/core/value.hpp"
#include "backend/data_model/record.hpp"

namespace vx::filter {

// A record's object: its first two cache lines.
inline void read_ahead_record(const Record* record) {
  const char* at = reinterpret_cast<const char*>(record);
  __builtin_prefetch(at);
  __builtin_prefetch(at + 64);
}

// A value may straddle two cache lines; its kind sits at its end.
inline void read_ahead_value(const Value* value) {
  __builtin_prefetch(value);
  __builtin_prefetch(reinterpret_cast<const char*>(value) + sizeof(Value) - 1);
}

}  // namespace vx::filter
