#pragma once
// The memory a REST connection holds in pages in flight: pages whose
// request may start, pages received and decoded, and pages handed to their
// reader and not yet turned into records (or kept whole with them, see
// InflightCharge::keep). Each page counts what it holds: its body and its
// decoded rows.
//
//   auto read = connection.inflight_budget()->start_read();
//   auto charge = read->reserve(true, stopped);   // waits for room
//   ... send, receive the batch's pages ...
//   charge->settle(bytes_of_the_pages);           // the estimate becomes the real size
//   ... the pages go to the reader; the last one gone gives the bytes back
//
// The bound (VX_MAX_REST_INFLIGHT_BYTES, 512 MiB) holds for everything a
// connection's reads hold, but a read always may have one page of its own
// on the way: a read waits for room only while it has another page in its
// pipeline (reserved, being received, or received and not yet handed to its
// reader). So a single page larger than the bound is still read, a page the
// reader keeps never stops its own read, and two reads of one connection
// never wait for each other's reader.
#include <cstdint>
#include <functional>
#include <memory>

namespace vx {
class Value;
}

namespace vx::adaptors::api {

class InflightRead;
struct InflightShared;     // the connection's count, in the .cpp
struct InflightReadState;  // one read's, in the .cpp

// What one page (or one batch of pages) holds of its connection's budget,
// until the last page holding it is gone.
class InflightCharge {
 public:
  InflightCharge(const InflightCharge&) = delete;
  InflightCharge& operator=(const InflightCharge&) = delete;
  ~InflightCharge();

  // The bytes the received pages hold, in place of the estimate reserved.
  void settle(std::uint64_t bytes);
  // The pages reached their reader: they no longer hold up their own read,
  // though their bytes still count until they are gone. Idempotent.
  void delivered();
  [[nodiscard]] std::uint64_t bytes() const;

 private:
  friend class InflightRead;
  InflightCharge(std::shared_ptr<InflightShared> budget, std::shared_ptr<InflightReadState> read, std::uint64_t bytes);
  std::shared_ptr<InflightShared> budget_;
  std::shared_ptr<InflightReadState> read_;
  std::uint64_t bytes_ = 0;
  bool in_pipeline_ = true;
};

// One paged read's share of its connection's budget.
class InflightRead {
 public:
  // Returns nothing when `stopped` answers true; passes its exception on.
  using Stopped = std::function<bool()>;

  // A charge for the read's next page or batch, reserving the largest size
  // this read has received so far. With `wait`, first waits while this read
  // has a page in its pipeline and the budget has no room for the reserve;
  // `stopped` is called at least every 50 ms meanwhile. Only a thread that
  // does not itself hand the read's pages to its reader may wait.
  [[nodiscard]] std::shared_ptr<InflightCharge> reserve(bool wait, const Stopped& stopped = {});
  // Whether the budget has room for one more page of the largest size this
  // read has received, beside `unsettled` bytes it holds and has not yet
  // settled on a charge.
  [[nodiscard]] bool has_room(std::uint64_t unsettled) const;

 private:
  friend class InflightBudget;
  explicit InflightRead(std::shared_ptr<InflightShared> budget);
  std::shared_ptr<InflightShared> budget_;
  std::shared_ptr<InflightReadState> state_;
};

class InflightBudget {
 public:
  explicit InflightBudget(std::uint64_t bound);
  // The installation's bound: VX_MAX_REST_INFLIGHT_BYTES, else 512 MiB.
  // Throws ValueError for a value that is not a positive whole number.
  [[nodiscard]] static std::uint64_t configured_bound();

  [[nodiscard]] std::shared_ptr<InflightRead> start_read() const;
  [[nodiscard]] std::uint64_t bound() const noexcept;
  // The bytes held now, reserves included.
  [[nodiscard]] std::uint64_t held() const;

 private:
  std::shared_ptr<InflightShared> shared_;
};

// About how many bytes of memory `value` holds: its own slot, and for texts,
// lists and maps what they hold beyond it.
[[nodiscard]] std::uint64_t approximate_bytes(const Value& value);

}  // namespace vx::adaptors::api
