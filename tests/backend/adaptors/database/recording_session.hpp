#pragma once
// A session that stands in for a server this machine lacks (SQL Server,
// Oracle): it writes every statement it is given, with its bound values, to
// a shared log, answers the catalog queries from a table description, and
// fails the statements a test picks. Transaction calls, which ODBC makes
// through the driver rather than as statements, are logged as "-- begin",
// "-- commit" and "-- rollback".
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/adaptors/database/driver/connect.hpp"
#include "backend/adaptors/database/driver/db_error.hpp"
#include "backend/core/pytext.hpp"

namespace vx::adaptors::database::test {

struct Recording {
  std::mutex mutex;
  std::vector<std::string> log;
  // Catalog rows: (table, column, type, char length, precision, scale, nullable) and (table, column).
  std::vector<Row> columns;
  std::vector<Row> primary_keys;
  // The statement fails when this says so (checked with its values).
  std::function<bool(const std::string& sql, const std::vector<Value>& params)> fails;
  // Rows of other queries, by the query's text.
  std::function<ResultSet(const std::string& sql)> answer;

  void add(std::string line) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(line));
  }
  // The log from the first entry that starts with `from` on.
  std::vector<std::string> since(const std::string& from) {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i].rfind(from, 0) == 0) return {log.begin() + static_cast<std::ptrdiff_t>(i), log.end()};
    }
    return {};
  }
};

class RecordingSession final : public Session {
 public:
  RecordingSession(const Dialect& dialect, std::shared_ptr<Recording> rec) : Session(dialect), rec_(std::move(rec)) {}

 protected:
  std::int64_t do_exec(std::string_view sql, const std::vector<Value>& params) override {
    record(sql, params);
    return 1;
  }
  ResultSet do_query(std::string_view sql, const std::vector<Value>& params) override {
    const std::string text(sql);
    if (text == dialect().columns_catalog_sql()) return ResultSet{{}, rec_->columns};
    if (text == dialect().primary_keys_catalog_sql()) return ResultSet{{}, rec_->primary_keys};
    if (text == dialect().foreign_keys_catalog_sql()) return {};
    if (text == dialect().has_table_sql()) {
      for (const auto& row : rec_->columns) {
        if (!params.empty() && row.at(0) == params[0]) return ResultSet{{"x"}, {{Value(1)}}};
      }
      return {};
    }
    record(sql, params);
    return rec_->answer ? rec_->answer(text) : ResultSet{};
  }
  void do_insert_rows(const TableRef& table, const std::vector<std::string>& columns,
                      const std::vector<Row>& rows) override {
    // One statement with arrays of values, as ODBC sends it.
    std::vector<Value> all;
    for (const auto& row : rows) all.insert(all.end(), row.begin(), row.end());
    record(insert_sql(table, columns, 1) + " [" + std::to_string(rows.size()) + " rows]", all);
  }
  void do_begin() override { rec_->add("-- begin"); }
  void do_commit() override { rec_->add("-- commit"); }
  void do_rollback() override { rec_->add("-- rollback"); }

 private:
  void record(std::string_view sql, const std::vector<Value>& params) {
    std::string line(sql);
    if (!params.empty()) line += " " + parameters_repr(params);
    rec_->add(line);
    if (rec_->fails && rec_->fails(std::string(sql), params)) {
      DbErrorInfo info;
      info.message = "refused by the test";
      info.statement = std::string(sql);
      throw DbError(std::move(info));
    }
  }
  std::shared_ptr<Recording> rec_;
};

// Sessions of `type` are recording sessions on `rec` while this lives.
class RecordingServer {
 public:
  RecordingServer(DatabaseType type, std::shared_ptr<Recording> rec) : type_(type) {
    set_session_opener(type, [rec, type](const DbUrl&) {
      return std::make_unique<RecordingSession>(Dialect::of(type), rec);
    });
  }
  ~RecordingServer() { set_session_opener(type_, nullptr); }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

 private:
  DatabaseType type_;
};

}  // namespace vx::adaptors::database::test
