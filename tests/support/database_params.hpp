#pragma once
// The stored parameters of a database connection as tests and benchmarks
// make them: no proxy, the kind's default driver, metadata cache off unless
// asked for.
#include <cstdint>
#include <string>

#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"

namespace vx::test {

inline ValueMap database_params(const std::string& id, const std::string& name, const std::string& db_type,
                                const ValueMap& details, std::int64_t max_threads = 2,
                                bool metadata_cache = false) {
  ValueMap p;
  p.set(Value("id"), Value(id));
  p.set(Value("name"), Value(name));
  p.set(Value("max_threads"), Value(max_threads));
  p.set(Value("metadata_cache_enabled"), Value(metadata_cache));
  Value d = Value::map();
  d.as_map() = details;
  p.set(Value("connection_details"), d);
  p.set(Value("proxy_id"), Value());
  p.set(Value("db_type"), Value(db_type));
  p.set(Value("db_driver"), Value());
  return p;
}

// The same for a connection string alone.
inline ValueMap database_params(const std::string& id, const std::string& name, const std::string& db_type,
                                const std::string& connection_string, std::int64_t max_threads = 2,
                                bool metadata_cache = false) {
  ValueMap details;
  details.set(Value("connection_string"), Value(connection_string));
  return database_params(id, name, db_type, details, max_threads, metadata_cache);
}

}  // namespace vx::test
