#pragma once
// The lookup's result cache: source records' variable values (one tuple per
// record) to the related records found for them.
//
// Least frequently used goes first; among entries used equally often, the
// one used longest ago. Reading or writing an entry counts as a use.
// Keys compare and hash as Python tuples of their values, except that lists
// and maps hash by content instead of being refused, so any value can be
// part of a key. Stored keys are deep copies: a caller changing a list it
// passed in never changes a key inside the cache.
//
// Not synchronised: the lookup guards it with its own mutex.
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "backend/core/value.hpp"
#include "backend/data_model/record.hpp"

namespace vx::lookup {

using CacheKey = std::vector<Value>;
// The related records, or nothing for a source record whose lookup failed
// (read back as a miss).
using CachedRecords = std::optional<std::vector<RecordPtr>>;

// Python's hash of a tuple of values, lists and maps hashed by content
// (sets and maps whatever their order), consistent with Value's ==.
[[nodiscard]] std::size_t content_hash(const Value& value);

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& key) const;
};

class LookupCache {
 public:
  explicit LookupCache(std::size_t capacity);

  // The entry under `key`, counting a use; nullptr when there is none. The
  // pointer is valid until the cache is next changed.
  [[nodiscard]] const CachedRecords* get(const CacheKey& key);
  // Stores `value` under `key` (replacing an entry's value and counting a
  // use); a new key in a full cache first evicts one entry.
  void put(const CacheKey& key, CachedRecords value);
  void clear();

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] bool contains(const CacheKey& key) const { return entries_.count(key) > 0; }

 private:
  struct Entry;
  using Map = std::unordered_map<CacheKey, Entry, CacheKeyHash>;
  // Keys used equally often, least recently used first.
  using Bucket = std::list<const CacheKey*>;
  struct Entry {
    CachedRecords value;
    std::uint64_t uses = 1;
    Bucket::iterator position;
  };

  void touch(Entry& entry);
  void evict_one();

  std::size_t capacity_;
  Map entries_;
  std::unordered_map<std::uint64_t, Bucket> buckets_;  // use count -> keys
  std::uint64_t fewest_uses_ = 0;
};

}  // namespace vx::lookup
