#pragma once
// JSON for readers that take strict JSON only (browsers and other HTTP
// clients): the words NaN, Infinity and -Infinity, which Python's json
// module writes and reads, are no JSON, and such a reader refuses the whole
// document for one of them. Here they are written as the strings "NaN",
// "Infinity" and "-Infinity", as PostgreSQL's to_json writes them; so are
// decimals that are not finite where `decimal_as_number` writes decimals
// as numbers. Everything else is written as dump() writes it.
#include <string>

#include "backend/core/json.hpp"
#include "backend/core/value.hpp"

namespace vx::json {

[[nodiscard]] std::string dump_for_strict_readers(const Value& v, const WriteOptions& options = {});

}  // namespace vx::json
