#pragma once
// Statements run straight on the PostgreSQL test server, for tests that set
// up or check tables beside the program under test.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>

namespace vx::test {

// Runs statements on the PostgreSQL test server; rows of the last as text.
inline std::vector<std::vector<std::string>> pg(const std::string& address, const std::vector<std::string>& statements) {
  PGconn* conn = PQconnectdb(address.c_str());
  std::vector<std::vector<std::string>> rows;
  if (PQstatus(conn) != CONNECTION_OK) {
    ADD_FAILURE() << PQerrorMessage(conn);
    PQfinish(conn);
    return rows;
  }
  for (const auto& sql : statements) {
    PGresult* res = PQexec(conn, sql.c_str());
    const auto status = PQresultStatus(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) ADD_FAILURE() << sql << ": " << PQerrorMessage(conn);
    rows.clear();
    for (int r = 0; r < PQntuples(res); ++r) {
      std::vector<std::string> row;
      for (int c = 0; c < PQnfields(res); ++c) row.emplace_back(PQgetisnull(res, r, c) ? "<null>" : PQgetvalue(res, r, c));
      rows.push_back(std::move(row));
    }
    PQclear(res);
  }
  PQfinish(conn);
  return rows;
}

}  // namespace vx::test
