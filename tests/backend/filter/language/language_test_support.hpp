#pragma once
// The golden adaptor language of the query-language tests.
#include <fstream>
#include <sstream>
#include <string>

#include "backend/core/json.hpp"
#include "backend/core/value.hpp"

namespace vx::filter::testing {

inline std::string golden_language_text(const std::string& file = "golden_language.json") {
  std::ifstream in(std::string(VX_FIXTURES_DIR) + "/query_language/" + file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Constant formats, "(<A> and <B>)" joins, a formula OR, "not <A>", lists
// "(a,b)", final "$filter=<query>".
inline Value golden_language() { return json::parse(golden_language_text()); }

}  // namespace vx::filter::testing
