#pragma once
// YAML for article headers and the tool's configuration.
//
// Reading goes through libyaml's parser with the YAML 1.1 safe resolver:
// plain scalars become null, booleans (yes/no/on/off included), integers
// (0-prefixed octal, 0b, 0x, sexagesimal), floats, dates, date-times or
// text; only the standard tags are built; an alias shares its anchor's
// value. Writing is our own block-style emitter: sorted keys, indent 2,
// lists under a key at the key's indentation, non-ASCII as is, plain,
// single- or double-quoted scalars folded at 80 columns.
#include <cstddef>
#include <string>
#include <string_view>

#include "backend/core/errors.hpp"
#include "backend/core/value.hpp"

namespace vx::zendesk::sync::yaml {

// A document that is not valid YAML or that safe loading cannot build.
VX_DECLARE_ERROR(YAMLError, ValueError);

// Levels of lists and maps a document may nest, counted through aliases.
inline constexpr std::size_t MAX_NESTING = 100;
// Values that the aliases of one document may stand for, all together,
// once each is expanded: far more than any header or configuration reuses.
inline constexpr std::size_t MAX_ALIASED_VALUES = 10000;

// One document; an empty stream is None. A second document is an error,
// and so are nesting beyond MAX_NESTING and aliases that stand for more
// than MAX_ALIASED_VALUES values. Errors give the line of `text`
// as `first_line` + the lines before it (the place of a header in its file).
[[nodiscard]] Value load(std::string_view text, std::size_t first_line = 1);

// The block-style text of `value`, ending in one line break.
[[nodiscard]] std::string dump(const Value& value);

}  // namespace vx::zendesk::sync::yaml
