#pragma once
// A native condition's text with variable values placed in it so that no
// value can end the literal it stands in or add SQL of its own.
//
// A formula that builds the text is evaluated twice: with the variables'
// values, and with every text-like value replaced by a marker. When the
// marked text, markers replaced by the raw values, gives the same text, the
// markers show where each value stands and the value is written there in
// the dialect's form: inside a quoted literal with its quote characters
// doubled (and backslashes on MariaDB and MySQL, and in PostgreSQL's E''
// strings), inside a quoted name with the closing character doubled,
// outside as a quoted text literal. A formula that changes a value on its
// way into the text is allowed only when each such value is one plain word.
#include <string>
#include <string_view>
#include <vector>

#include "backend/adaptors/database/database_types.hpp"
#include "backend/adaptors/connection.hpp"

namespace vx::projects {
class ValueOrFormula;
}

namespace vx::adaptors::database {

// The text of `query_string` fetched against `variables`, values placed as
// above. Throws ValueError when a value could not be placed safely.
[[nodiscard]] std::string render_native_text(const projects::ValueOrFormula& query_string,
                                             const VariableList& variables, DatabaseType type);

// `marked` with each marker replaced by its value (by index) as the
// dialect writes it where the marker stands. Exposed for tests.
[[nodiscard]] std::string place_marked_values(std::string_view marked, const std::vector<std::string>& values,
                                              DatabaseType type);

// The marker that stands for value `index` while the formula runs.
[[nodiscard]] std::string native_value_marker(std::size_t index);

}  // namespace vx::adaptors::database
