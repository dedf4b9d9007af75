#pragma once
// The connection as the process-wide registry sees it. Deliberately
// minimal: its identifier, its adaptor's identifier and its name (the name
// of its stored folder). The full connection interface replaces this
// struct; keep the fields.
#include <string>

namespace vx::adaptors {

struct Connection {
  std::string id;
  std::string adaptor_id;
  std::string name;

  Connection() = default;
  Connection(std::string connection_id, std::string adaptor, std::string connection_name)
      : id(std::move(connection_id)), adaptor_id(std::move(adaptor)), name(std::move(connection_name)) {}
  virtual ~Connection() = default;
};

// Any kind of connection.
using ConnectionUnion = Connection;

}  // namespace vx::adaptors
