#pragma once
// A statement that stops when its caller's stop check says so, also while
// the server is still working on it: one watcher thread of the process
// calls the stop check of every watched statement about every 100 ms, and
// when a check throws it cancels that statement (Session::cancel). The
// statement's caller then gets what the check threw, not the server's
// error of the cancelled statement.
//
//   ResultSet r = watched_statement(session, options.stop_check, [&] { return session.query(sql, params); });
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "backend/adaptors/database/driver/session.hpp"

namespace vx::adaptors::database {

class StatementWatch {
 public:
  // Watches `session` with `stop_check` (which must be safe to call from
  // another thread) until destroyed or `stop()` is taken.
  StatementWatch(Session& session, std::function<void()> stop_check);
  ~StatementWatch();
  StatementWatch(const StatementWatch&) = delete;
  StatementWatch& operator=(const StatementWatch&) = delete;

  // Ends the watch, waiting for a cancel in progress: once it returns,
  // nothing is sent for this statement any more. What the stop check threw,
  // or null when it never did.
  [[nodiscard]] std::exception_ptr stop();

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

// `statement()` watched as above; without a stop check it simply runs.
template <class F>
auto watched_statement(Session& session, const std::function<void()>& stop_check, F&& statement) {
  if (!stop_check) return statement();
  StatementWatch watch(session, stop_check);
  try {
    auto result = statement();
    if (auto stopped = watch.stop()) std::rethrow_exception(stopped);
    return result;
  } catch (...) {
    if (auto stopped = watch.stop()) std::rethrow_exception(stopped);
    throw;
  }
}

}  // namespace vx::adaptors::database
