/*
 * Lends database sessions from a bounded pool and takes them back through Lease. A lease's release
 * or invalidate ends in give_back, which either pools the session or closes it. The idle list, the
 * checked-out count and the generation number are shared by all threads and change only under the
 * mutex.
 */
#include "backend/adaptors/database/driver/engine.hpp"

#include "backend/adaptors/database/driver/connect.hpp"
#include "backend/core/errors.hpp"

namespace vx::adaptors::database {

Engine::Lease& Engine::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Returns the session held so far; overwriting it directly would leave its slot counted as
    // checked out.
    release();
    engine_ = std::move(other.engine_);
    session_ = std::move(other.session_);
    generation_ = other.generation_;
  }
  return *this;
}

void Engine::Lease::release() {
  if (!session_) return;
  bool reusable = true;
  try {
    // A session that cannot roll back is closed, not pooled. The exception stops here because the
    // destructor also runs this.
    session_->rollback();
  } catch (...) {
    reusable = false;
  }
  engine_->give_back(std::move(session_), reusable, generation_);
  // Dropped last, since this may be the final reference keeping the engine alive.
  engine_.reset();
}

void Engine::Lease::invalidate() {
  if (!session_) return;
  engine_->give_back(std::move(session_), false, generation_);
  engine_.reset();
}

Engine::Engine(DbUrl url, DatabaseType type, EngineOptions options)
    : url_(std::move(url)), type_(type), options_(options) {}

Engine::~Engine() = default;

std::shared_ptr<Engine> Engine::create(DbUrl url, EngineOptions options) {
  const auto type = database_type_from_dialect(url.dialect());
  if (!type) {
    throw ValueError("Can't load plugin: database dialect '" + url.dialect() + "' of URL '" + url.render() +
                     "' is not supported");
  }
  // The constructor is private, which rules out make_shared; connect() needs the shared ownership
  // for shared_from_this.
  return std::shared_ptr<Engine>(new Engine(std::move(url), *type, options));
}

Engine::Lease Engine::connect() {
  std::unique_lock lock(mutex_);
  const std::size_t limit = options_.pool_size + options_.max_overflow;
  if (!returned_.wait_for(lock, options_.pool_timeout, [&] { return !idle_.empty() || checked_out_ < limit; })) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.2f", static_cast<double>(options_.pool_timeout.count()) / 1000.0);
    throw TimeoutError("QueuePool limit of size " + std::to_string(options_.pool_size) + " overflow " +
                       std::to_string(options_.max_overflow) + " reached, connection timed out, timeout " + secs);
  }
  // Counted before unlocking, so that threads connecting meanwhile see the slot as taken.
  ++checked_out_;
  if (!idle_.empty()) {
    auto session = std::move(idle_.back());
    idle_.pop_back();
    return Lease(shared_from_this(), std::move(session), generation_);
  }
  // Read before the unlock: if dispose() runs while the session opens, the session counts as old
  // and is closed on return.
  const std::size_t generation = generation_;
  lock.unlock();
  try {
    return Lease(shared_from_this(), open_session(url_), generation);
  } catch (...) {
    // A failed open frees its slot and wakes a waiter.
    lock.lock();
    --checked_out_;
    returned_.notify_one();
    throw;
  }
}

void Engine::give_back(std::unique_ptr<Session> session, bool reusable, std::size_t generation) {
  // Declared outside the locked block, so a session is closed only after the mutex is free.
  std::unique_ptr<Session> to_close;
  {
    std::lock_guard lock(mutex_);
    --checked_out_;
    // A session opened before dispose() is closed, not pooled.
    if (reusable && generation == generation_ && idle_.size() < options_.pool_size) {
      idle_.push_back(std::move(session));
    } else {
      to_close = std::move(session);
    }
  }
  returned_.notify_one();
}

void Engine::dispose() {
  std::vector<std::unique_ptr<Session>> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(idle_);
    // Marks sessions still on lease as outdated; the engine itself stays usable and opens new
    // ones.
    ++generation_;
  }
}

std::size_t Engine::checked_out() const {
  std::lock_guard lock(mutex_);
  return checked_out_;
}

std::size_t Engine::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace vx::adaptors::database
