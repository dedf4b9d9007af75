#pragma once
// A test of one MariaDB table written through a database connection: the
// connection to the test server, the table's name, a statement run apart
// from the connection's own session, and the table dropped at the end.
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backend/adaptors/database/adaptor.hpp"
#include "backend/adaptors/database/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "support/database_params.hpp"
#include "support/temp_dir.hpp"

namespace vx::adaptors::database {

template <class Base = ::testing::Test>
class MariaDbTableTest : public Base {
 protected:
  void SetUp() override {
    ADAPTORS.clear();
    adaptor = std::make_shared<DatabaseAdaptor>();
    ADAPTORS.append(adaptor);
  }
  void TearDown() override {
    if (conn) {
      while (conn->depth() > 0) conn->exit(nullptr);
      (void)raw("DROP TABLE IF EXISTS " + name);
    }
    conn.reset();
    CONNECTIONS.clear();
    ADAPTORS.clear();
  }
  // Connects to the server at `address`; the table is `vx_<prefix>_<pid>`.
  void connect(const std::string& address, const std::string& prefix, const std::string& label) {
    std::string url = address;
    url.replace(0, url.find("://"), "mariadb+asyncmy");
    conn = std::static_pointer_cast<DatabaseConnection>(
        adaptor->make_connection(::vx::test::database_params(prefix, label, "MARIADB", url, 2)));
    CONNECTIONS.append(conn);
    name = "vx_" + prefix + "_" + std::to_string(::getpid());
  }
  ResultSet raw(const std::string& sql) {
    auto lease = conn->engine()->connect();
    ResultSet r = lease->query(sql);
    if (lease->in_transaction()) lease->commit();
    return r;
  }
  // The table as the connection reflects it now.
  std::shared_ptr<Table> reflected() {
    return conn->scoped([&] {
      conn->fetch_tables(true);
      return conn->get_table_by_name(name);
    });
  }

  ::vx::test::TempDir dir;
  ConnectionsRootOverride root_override{dir.path() / "Connections"};
  std::shared_ptr<DatabaseAdaptor> adaptor;
  std::shared_ptr<DatabaseConnection> conn;
  std::string name;
};

}  // namespace vx::adaptors::database
