#pragma once
// What an endpoint test reads of the connection's loaded table metadata:
// the selected table and the declared type of one of its fields (its
// declared primary key: resolve_primary_key_field_name, variables.hpp).
//
// Nothing is loaded: a connection whose tables are not loaded yet (or an
// empty map) simply has no table of that name.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vx {
class Table;
}

namespace vx::adaptors::api {

class APIConnection;

namespace test_endpoint {

// The loaded table named exactly `table_name`; null for no or an empty
// name, no loaded tables, or no table of that name.
[[nodiscard]] std::shared_ptr<const Table> loaded_table(const APIConnection& connection,
                                                        const std::optional<std::string>& table_name);

// The type name of `field_name` in the selected table's loaded metadata;
// none when the table, its fields or that field are missing.
[[nodiscard]] std::optional<std::string> resolve_connection_field_type(const APIConnection& connection,
                                                                       const std::optional<std::string>& table_name,
                                                                       std::string_view field_name);

}  // namespace test_endpoint
}  // namespace vx::adaptors::api
