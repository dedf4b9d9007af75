#pragma once
// Pull streams: the one shape in which record chunks, pages and pool results
// travel between components. A consumer calls `next()` until it answers
// nothing; a source's failure comes out of `next()` as its exception.
//
// Ownership is by `StreamPtr`: whoever consumes a stream owns it, and
// destroying a stream is how a consumer closes it early. A stream is read by
// one thread at a time; only `cancel()` may be called from another thread.
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vx {

template <class T>
class Stream {
 public:
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  virtual ~Stream() = default;

  // The next item, or nothing once the stream has ended.
  [[nodiscard]] virtual std::optional<T> next() = 0;

  // Asks the stream, from any thread, to stop producing: a `next()` that is
  // waiting should return soon (nothing, or what it already has). Pools and
  // merges call it when their consumer goes away, so that they can join
  // their threads without waiting for a source that would otherwise block
  // for a long time. Streams that never block need not do anything.
  virtual void cancel() noexcept {}
};

template <class T>
using StreamPtr = std::unique_ptr<Stream<T>>;

// The items of an in-memory vector, in order.
template <class T>
class VectorStream final : public Stream<T> {
 public:
  explicit VectorStream(std::vector<T> items) : items_(std::move(items)) {}

  std::optional<T> next() override {
    if (pos_ >= items_.size()) {
      return std::nullopt;
    }
    return std::move(items_[pos_++]);
  }

 private:
  std::vector<T> items_;
  std::size_t pos_ = 0;
};

// A generator: each call of the function yields the next item, nothing ends
// the stream. The function is not called again after it has answered
// nothing or failed.
template <class T>
class GeneratorStream final : public Stream<T> {
 public:
  explicit GeneratorStream(std::function<std::optional<T>()> generate) : generate_(std::move(generate)) {}

  std::optional<T> next() override {
    if (done_) {
      return std::nullopt;
    }
    try {
      auto item = generate_();
      done_ = !item.has_value();
      return item;
    } catch (...) {
      done_ = true;
      throw;
    }
  }

 private:
  std::function<std::optional<T>()> generate_;
  bool done_ = false;
};

template <class T>
[[nodiscard]] StreamPtr<T> from_vector(std::vector<T> items) {
  return std::make_unique<VectorStream<T>>(std::move(items));
}

template <class T>
[[nodiscard]] StreamPtr<T> from_generator(std::function<std::optional<T>()> generate) {
  return std::make_unique<GeneratorStream<T>>(std::move(generate));
}

// Reads a stream to its end.
template <class T>
[[nodiscard]] std::vector<T> collect(Stream<T>& stream) {
  std::vector<T> out;
  while (auto item = stream.next()) {
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace vx
