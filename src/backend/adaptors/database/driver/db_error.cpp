/*
 * Builds the exception's text once, at construction, from the driver's message and the failed
 * statement.
 */
#include "backend/adaptors/database/driver/db_error.hpp"

namespace vx::adaptors::database {

// The base class is initialized first, so text() reads info before it is moved.
DbError::DbError(DbErrorInfo info) : Error(text(info)), info_(std::move(info)) {}

std::string DbError::text(const DbErrorInfo& info) {
  std::string out = info.message;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  if (!info.statement.empty()) {
    out += "\n[SQL: " + info.statement + "]";
    if (!info.parameters.empty()) out += "\n[parameters: " + info.parameters + "]";
  }
  return out;
}

}  // namespace vx::adaptors::database
