#pragma once
// A process-wide list of shared objects (loaded adaptors, connections,
// projects, proxies). Readers take a snapshot; writers append, replace or
// remove whole entries under the registry's mutex, so a reader never sees a
// half-changed entry.
//
// Whether the list was filled from disk is kept apart from whether it has
// entries: after a restart, an object created or imported before the first
// listing makes the list non-empty while it still lacks everything stored.
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vx {

template <class T>
class Registry {
 public:
  using Ptr = std::shared_ptr<T>;

  constexpr Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  [[nodiscard]] std::vector<Ptr> snapshot() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  [[nodiscard]] bool empty() const { return size() == 0; }
  // True once a listing filled the list from disk (mark_loaded or assign),
  // until it is cleared.
  [[nodiscard]] bool loaded() const {
    std::lock_guard lock(mutex_);
    return loaded_;
  }
  void mark_loaded() {
    std::lock_guard lock(mutex_);
    loaded_ = true;
  }

  void append(Ptr item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  void append_all(const std::vector<Ptr>& items) {
    std::lock_guard lock(mutex_);
    items_.insert(items_.end(), items.begin(), items.end());
  }
  // Puts `item` in the place of the first entry matching `pred`; false when
  // none matches (nothing is added).
  template <class Pred>
  bool replace_first(Pred&& pred, Ptr item) {
    std::lock_guard lock(mutex_);
    for (auto& entry : items_) {
      if (pred(*entry)) {
        entry = std::move(item);
        return true;
      }
    }
    return false;
  }
  template <class Pred>
  std::size_t remove_if(Pred&& pred) {
    std::lock_guard lock(mutex_);
    const auto before = items_.size();
    std::erase_if(items_, [&](const Ptr& p) { return pred(*p); });
    return before - items_.size();
  }
  template <class Pred>
  [[nodiscard]] Ptr find_first(Pred&& pred) const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : items_) {
      if (pred(*entry)) return entry;
    }
    return nullptr;
  }
  // Replaces the whole content at once, so no reader sees it half built;
  // the new content is the whole list, so it counts as loaded.
  void assign(std::vector<Ptr> items) {
    std::lock_guard lock(mutex_);
    items_ = std::move(items);
    loaded_ = true;
  }
  // Empties the list; the next listing fills it from disk again.
  void clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
    loaded_ = false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Ptr> items_;
  bool loaded_ = false;
};

}  // namespace vx
