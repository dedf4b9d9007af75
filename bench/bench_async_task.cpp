// Overhead of AsyncTask per item: a trivial task function over many items,
// with 1, 4 and 16 workers, from a vector (taken whole) and from a stream
// (read at most max_size + 2 ahead). Prints items per second and the cost of
// one item in nanoseconds; the last line reports the 4-worker vector figure.
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "backend/concurrency/async_task.hpp"
#include "bench_check.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Figure {
  double items_per_second;
  double ns_per_item;
};

template <class MakePool>
Figure measure(int items, MakePool make_pool) {
  // Best of three, so one descheduled run does not decide the figure.
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    auto pool = make_pool();
    const auto start = Clock::now();
    long long sum = 0, count = 0;
    while (auto v = pool->next()) {
      sum += *v;
      ++count;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The task adds one to each of 1 … items: every item must come back once.
    const long long n = items;
    vx::bench::require(count == n && sum == n * (n + 1) / 2 + n,
                       std::to_string(count) + " items came back, their results summing to " + std::to_string(sum));
    best = std::max(best, items / seconds);
  }
  return {best, 1e9 / best};
}

std::vector<int> numbers(int n) {
  std::vector<int> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    v[static_cast<std::size_t>(i)] = i + 1;
  }
  return v;
}

}  // namespace

int main() {
  const int kItems = vx::bench::smoke_or(200'000, 2'000);
  const auto trivial = [](int x) { return vx::AsyncResponse<int>{x + 1}; };
  using Pool = vx::AsyncTask<int, int>;

  double four_worker_vector = 0;
  for (int workers : {1, 4, 16}) {
    const Figure vec = measure(kItems, [&] { return std::make_unique<Pool>(trivial, numbers(kItems), workers); });
    const Figure stream = measure(kItems, [&] {
      return std::make_unique<Pool>(trivial, vx::from_vector(numbers(kItems)), workers,
                                    vx::AsyncTaskOptions{.max_size = 64});
    });
    std::printf("workers %2d  vector: %10.0f items/s (%6.0f ns/item)   stream, max_size 64: %10.0f items/s (%6.0f ns/item)\n",
                workers, vec.items_per_second, vec.ns_per_item, stream.items_per_second, stream.ns_per_item);
    if (workers == 4) {
      four_worker_vector = vec.items_per_second;
    }
  }

  // Pool creation, as done once per chunk.
  const int kPools = vx::bench::smoke_or(2'000, 20);
  const auto start = Clock::now();
  for (int i = 0; i < kPools; ++i) {
    Pool pool(trivial, numbers(10), 4);
    const auto all = pool.all();
    vx::bench::require(all.size() == 10, "a pool over 10 items gave " + std::to_string(all.size()));
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kPools;
  std::printf("a pool of 4 workers over 10 items, created and drained: %.1f us\n", us);

  std::printf("RESULT async_task %.0f items/s\n", four_worker_vector);
  return 0;
}
