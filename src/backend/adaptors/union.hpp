#pragma once
// The closed unions of adaptor and connection kinds. Values already built
// are AdaptorUnion / ConnectionUnion (the base classes); JSON objects are
// read as the kind their tag names: `type_name` ("API Adaptor", "CSV
// Adaptor", "Database Adaptor") for adaptors, `type` ("APIConnection",
// "CSVConnection", "DatabaseConnection") for connections, exactly, letter
// case included. Each kind registers its factory under its tag at start-up;
// any other tag is refused.
#include <functional>
#include <memory>
#include <string_view>

#include "backend/adaptors/adaptor.hpp"
#include "backend/adaptors/connection.hpp"

namespace vx::adaptors {

using AdaptorFactory = std::function<std::shared_ptr<Adaptor>()>;
using ConnectionFactory = std::function<std::shared_ptr<Connection>()>;

// The tags, in the unions' member order.
inline constexpr std::string_view ADAPTOR_TAGS[] = {"API Adaptor", "CSV Adaptor", "Database Adaptor"};
inline constexpr std::string_view CONNECTION_TAGS[] = {"APIConnection", "CSVConnection", "DatabaseConnection"};

// Installs the factory of one kind and returns the one it replaces (empty
// when none); a tag outside the union is refused (ValueError).
AdaptorFactory register_adaptor_kind(std::string_view type_name, AdaptorFactory factory);
ConnectionFactory register_connection_kind(std::string_view type, ConnectionFactory factory);

// Reads the kind the tag names and validates the whole object as that kind
// (a connection also decrypts its details and binds its adaptor). A missing
// tag, a tag outside the union, or a kind not registered is a validation
// error; no other kind is tried.
[[nodiscard]] std::shared_ptr<Adaptor> read_adaptor_annotated(const Value& v);
[[nodiscard]] std::shared_ptr<Connection> read_connection_annotated(const Value& v);

}  // namespace vx::adaptors
