#pragma once
// A failure reported by a database server or its client library, with what
// the record-error messages read from it. Its text is the driver's message,
// then "[SQL: ...]" and "[parameters: ...]" lines when a statement failed.
#include <cstdint>
#include <optional>
#include <string>

#include "backend/core/errors.hpp"

namespace vx::adaptors::database {

struct DbErrorInfo {
  std::string message;                     // the driver's own text
  std::string sqlstate;                    // five characters, or empty
  std::optional<std::int64_t> native_code; // the server's error number
  // The MySQL client protocol carries its error number as the first of the
  // driver error's arguments; only there does it become `error_code`.
  bool code_is_argument = false;
  std::string statement;
  std::string parameters;  // Python's repr of the bound values, as a tuple
};

class DbError : public Error {
 public:
  explicit DbError(DbErrorInfo info);
  [[nodiscard]] const char* kind() const noexcept override { return "DatabaseError"; }
  [[nodiscard]] const DbErrorInfo& info() const noexcept { return info_; }
  [[nodiscard]] const std::string& sqlstate() const noexcept { return info_.sqlstate; }
  [[nodiscard]] std::optional<std::int64_t> native_code() const noexcept { return info_.native_code; }
  [[nodiscard]] const std::string& message() const noexcept { return info_.message; }
  [[nodiscard]] const std::string& statement() const noexcept { return info_.statement; }
  [[nodiscard]] std::optional<std::int64_t> error_code() const noexcept {
    return info_.code_is_argument ? info_.native_code : std::nullopt;
  }
  // SQLSTATE class 23: a constraint refused the row.
  [[nodiscard]] bool is_integrity_error() const noexcept { return info_.sqlstate.rfind("23", 0) == 0; }

 private:
  static std::string text(const DbErrorInfo& info);
  DbErrorInfo info_;
};

}  // namespace vx::adaptors::database
