/*
 * Counts the bytes that the paged reads of one budget hold, and makes a read wait when its next
 * page would pass the bound. A read reserves an estimate, settling swaps it for the real size, and
 * destroying the charge gives the bytes back. The count and the per-read state change only under
 * the budget's one mutex, and each release or settlement then wakes the waiting reads. Charges
 * share ownership of both states, so they may outlive the budget and read objects they came from.
 */
#include "backend/adaptors/api/inflight_budget.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "backend/core/environment.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"

namespace vx::adaptors::api {

namespace {

constexpr std::uint64_t kDefaultBound = std::uint64_t{512} << 20;
constexpr auto kStopInterval = std::chrono::milliseconds(50);

}  // namespace

// Everything a connection's reads hold, under one lock.
struct InflightShared {
  explicit InflightShared(std::uint64_t b) : bound(b) {}
  const std::uint64_t bound;
  std::mutex mutex;
  std::condition_variable room;
  // May exceed the bound: settling never checks it, and a read with nothing in its pipeline
  // reserves regardless.
  std::uint64_t held = 0;
};

// One read: its pages in the pipeline and the largest it received.
struct InflightReadState {
  std::size_t in_pipeline = 0;
  std::uint64_t largest = 0;
};

InflightCharge::InflightCharge(std::shared_ptr<InflightShared> budget, std::shared_ptr<InflightReadState> read,
                               std::uint64_t bytes)
    : budget_(std::move(budget)), read_(std::move(read)), bytes_(bytes) {}

InflightCharge::~InflightCharge() {
  {
    std::lock_guard lock(budget_->mutex);
    budget_->held -= bytes_;
    // A delivered charge has already left the pipeline count; the flag keeps it from being
    // subtracted twice.
    if (in_pipeline_) --read_->in_pipeline;
  }
  // Wakes all waiters, since each read needs a different amount of room and a single woken one
  // might still not fit.
  budget_->room.notify_all();
}

void InflightCharge::settle(std::uint64_t bytes) {
  {
    std::lock_guard lock(budget_->mutex);
    // The old share comes off first, so the unsigned count cannot wrap: held 300 with a reserve of
    // 100 settled at 140 gives 340.
    budget_->held = budget_->held - bytes_ + bytes;
    bytes_ = bytes;
    read_->largest = std::max(read_->largest, bytes);
  }
  budget_->room.notify_all();
}

void InflightCharge::delivered() {
  {
    std::lock_guard lock(budget_->mutex);
    if (!in_pipeline_) return;
    in_pipeline_ = false;
    --read_->in_pipeline;
  }
  budget_->room.notify_all();
}

std::uint64_t InflightCharge::bytes() const {
  std::lock_guard lock(budget_->mutex);
  return bytes_;
}

InflightRead::InflightRead(std::shared_ptr<InflightShared> budget)
    : budget_(std::move(budget)), state_(std::make_shared<InflightReadState>()) {}

std::shared_ptr<InflightCharge> InflightRead::reserve(bool wait, const Stopped& stopped) {
  std::unique_lock lock(budget_->mutex);
  // With a bound of 512, 500 held and a largest page of 20, a read with a page in its pipeline
  // waits (520 > 512), while one with none goes ahead.
  const auto no_room = [&] {
    return state_->in_pipeline > 0 && budget_->held + state_->largest > budget_->bound;
  };
  while (wait && no_room()) {
    budget_->room.wait_for(lock, kStopInterval);
    if (!stopped) continue;
    // The stop check may take locks of its own (and may throw).
    lock.unlock();
    const bool stop = stopped();
    // The lock must be held again before the loop tests the counts. A stop leaves nothing
    // reserved.
    lock.lock();
    if (stop) return nullptr;
  }
  // Read after the wait, as another page may have settled larger meanwhile. Until a first page
  // settles, this is 0.
  const std::uint64_t reserved = state_->largest;
  budget_->held += reserved;
  ++state_->in_pipeline;
  return std::shared_ptr<InflightCharge>(new InflightCharge(budget_, state_, reserved));
}

bool InflightRead::has_room(std::uint64_t unsettled) const {
  std::lock_guard lock(budget_->mutex);
  // Unlike reserve, this makes no exception for an empty pipeline, and the answer may be outdated
  // once the lock is released.
  return budget_->held + unsettled + state_->largest <= budget_->bound;
}

InflightBudget::InflightBudget(std::uint64_t bound)
    : shared_(std::make_shared<InflightShared>(std::max<std::uint64_t>(bound, 1))) {}

std::uint64_t InflightBudget::configured_bound() {
  const auto text = get_environment("VX_MAX_REST_INFLIGHT_BYTES");
  if (!text || text->empty()) return kDefaultBound;
  std::uint64_t n = 0;
  const char* end = text->data() + text->size();
  auto [stop, ec] = std::from_chars(text->data(), end, n);
  // Trailing text such as "512MB" stops the parse early, and a number too large for 64 bits sets
  // the error code.
  if (ec != std::errc() || stop != end || n == 0) {
    throw ValueError("VX_MAX_REST_INFLIGHT_BYTES must be a positive whole number of bytes, got '" + *text + "'");
  }
  return n;
}

std::shared_ptr<InflightRead> InflightBudget::start_read() const {
  return std::shared_ptr<InflightRead>(new InflightRead(shared_));
}

std::uint64_t InflightBudget::bound() const noexcept { return shared_->bound; }

std::uint64_t InflightBudget::held() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->held;
}

std::uint64_t approximate_bytes(const Value& value) {
  std::uint64_t n = sizeof(Value);
  switch (value.kind()) {
    case ValueKind::String: {
      const std::string& s = value.as_string();
      if (s.capacity() > 15) n += s.capacity() + 1;
      break;
    }
    case ValueKind::Bytes: n += value.as_bytes().data.capacity(); break;
    case ValueKind::List: {
      const auto& items = value.as_list().items;
      // Only spare slots are added here, as the recursion counts the used ones: capacity 8 with 5
      // items adds 3.
      n += sizeof(ValueList) + (items.capacity() - items.size()) * sizeof(Value);
      for (const Value& item : items) n += approximate_bytes(item);
      break;
    }
    case ValueKind::Map: {
      const ValueMap& map = value.as_map();
      // The entries, and an index of about two slots per entry.
      n += sizeof(ValueMap) + map.size() * 2 * sizeof(std::int32_t);
      for (const auto& [key, item] : map) n += approximate_bytes(key) + approximate_bytes(item);
      break;
    }
    default: break;
  }
  return n;
}

}  // namespace vx::adaptors::api
