#pragma once
// The longest script body the system takes, in characters (code points),
// wherever a script arrives: a Run Script step, a per-chunk script of a
// migration, the script editor's check and test run, an adaptor's script
// file. Parsing a script costs memory in proportion to its length, so this
// bound is also what bounds the memory of one parse.
#include <cstddef>

namespace vx {

inline constexpr std::size_t MAX_SCRIPT_CHARACTERS = 200'000;

}  // namespace vx
