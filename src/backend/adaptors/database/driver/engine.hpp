#pragma once
// A pool of sessions to one database: up to `pool_size` idle sessions kept,
// up to `pool_size + max_overflow` open at once; a caller beyond that waits
// up to `pool_timeout` for one to come back. Opening a session is lazy.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "backend/adaptors/database/database_types.hpp"
#include "backend/adaptors/database/driver/session.hpp"
#include "backend/adaptors/database/url.hpp"

namespace vx::adaptors::database {

struct EngineOptions {
  std::size_t pool_size = 10;
  std::size_t max_overflow = 20;
  std::chrono::milliseconds pool_timeout{30000};
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // A checked-out session, given back to the pool when dropped (rolled back
  // first when a transaction is still open).
  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<Engine> engine, std::unique_ptr<Session> session, std::size_t generation)
        : engine_(std::move(engine)), session_(std::move(session)), generation_(generation) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { release(); }
    [[nodiscard]] Session& operator*() const { return *session_; }
    [[nodiscard]] Session* operator->() const { return session_.get(); }
    [[nodiscard]] explicit operator bool() const { return session_ != nullptr; }
    // Gives the session back now.
    void release();
    // Closes the session instead of pooling it (after a broken connection).
    void invalidate();

   private:
    std::shared_ptr<Engine> engine_;
    std::unique_ptr<Session> session_;
    std::size_t generation_ = 0;
  };

  // Throws vx::ValueError when the URL's dialect is no database kind.
  [[nodiscard]] static std::shared_ptr<Engine> create(DbUrl url, EngineOptions options = {});
  ~Engine();

  [[nodiscard]] DatabaseType type() const noexcept { return type_; }
  [[nodiscard]] const Dialect& dialect() const noexcept { return Dialect::of(type_); }
  [[nodiscard]] const DbUrl& url() const noexcept { return url_; }
  [[nodiscard]] const EngineOptions& options() const noexcept { return options_; }

  // An idle session, a new one, or (at the limit) the next one given back;
  // vx::TimeoutError after the pool time-out.
  [[nodiscard]] Lease connect();
  // Closes the idle sessions; sessions out on lease close when given back.
  void dispose();

  [[nodiscard]] std::size_t checked_out() const;
  [[nodiscard]] std::size_t idle() const;

 private:
  Engine(DbUrl url, DatabaseType type, EngineOptions options);
  void give_back(std::unique_ptr<Session> session, bool reusable, std::size_t generation);

  DbUrl url_;
  DatabaseType type_;
  EngineOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Session>> idle_;
  std::size_t checked_out_ = 0;
  std::size_t generation_ = 0;
};

}  // namespace vx::adaptors::database
