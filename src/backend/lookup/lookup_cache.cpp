/*
 * Keeps fetched records under a list of parameter values, up to a fixed capacity, and evicts the
 * least often used entry, the longest waiting one on a tie. Entries are found by content hash,
 * while buckets per use count hold pointers to the entries' own keys, so both structures must
 * change together. It does no locking, so callers must serialise access, reads included, since
 * `get` also updates the counts.
 */
#include "backend/lookup/lookup_cache.hpp"

#include "backend/core/errors.hpp"
#include "backend/core/value_map.hpp"

namespace vx::lookup {

namespace {

std::size_t mix(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Spreads one member's hash before members are summed, so that sums of
// different members rarely meet.
std::size_t spread(std::size_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

bool is_set_kind(SeqKind kind) { return kind == SeqKind::Set || kind == SeqKind::FrozenSet; }

// A copy that shares nothing mutable with the caller's value.
CacheKey owned_copy(const CacheKey& key) {
  // Were a list or map shared, a later change by the caller would alter a stored key and leave it
  // filed under its old hash.
  CacheKey out;
  out.reserve(key.size());
  for (const auto& v : key) out.push_back(v.is_list() || v.is_map() ? v.deep_copy() : v);
  return out;
}

}  // namespace

std::size_t content_hash(const Value& value) {
  if (value.is_list()) {
    const ValueList& list = value.as_list();
    if (is_set_kind(list.kind)) {
      std::size_t sum = 0x5e7;
      // A sum ignores order, so equal sets hash alike however their items are stored.
      for (const auto& item : list.items) sum += spread(content_hash(item));
      return sum;
    }
    std::size_t h = 0x115f;
    for (const auto& item : list.items) h = mix(h, content_hash(item));
    return h;
  }
  if (value.is_map()) {
    // Maps equal whatever their order.
    std::size_t sum = 0x3a9;
    for (const auto& [k, v] : value.as_map()) sum += spread(mix(content_hash(k), content_hash(v)));
    return sum;
  }
  try {
    return value.hash();
  } catch (const TypeError&) {
    // Equality alone then tells such values apart.
    return 0;
  }
}

std::size_t CacheKeyHash::operator()(const CacheKey& key) const {
  std::size_t h = key.size();
  for (const auto& v : key) h = mix(h, content_hash(v));
  return h;
}

LookupCache::LookupCache(std::size_t capacity) : capacity_(capacity) {}

void LookupCache::touch(Entry& entry) {
  Bucket& from = buckets_[entry.uses];
  // Taken before the erase, which invalidates the iterator it is read through.
  const CacheKey* key = *entry.position;
  from.erase(entry.position);
  if (from.empty()) {
    buckets_.erase(entry.uses);
    // Nothing is left at the old minimum, and this entry moves to the next count, which is thus
    // the new minimum.
    if (fewest_uses_ == entry.uses) ++fewest_uses_;
  }
  ++entry.uses;
  Bucket& to = buckets_[entry.uses];
  entry.position = to.insert(to.end(), key);
}

// May leave `fewest_uses_` naming an erased bucket; `put` sets it to 1 straight afterwards.
void LookupCache::evict_one() {
  auto bucket = buckets_.find(fewest_uses_);
  if (bucket == buckets_.end() || bucket->second.empty()) return;
  const CacheKey* victim = bucket->second.front();
  bucket->second.pop_front();
  if (bucket->second.empty()) buckets_.erase(bucket);
  entries_.erase(entries_.find(*victim));
}

const CachedRecords* LookupCache::get(const CacheKey& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  touch(it->second);
  return &it->second.value;
}

void LookupCache::put(const CacheKey& key, CachedRecords value) {
  if (capacity_ == 0) return;
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second.value = std::move(value);
    touch(it->second);
    return;
  }
  // Evicting before inserting keeps the newcomer from being the victim. With capacity 2, "a" used
  // twice and "b" once, adding "c" drops "b".
  if (entries_.size() >= capacity_) evict_one();
  auto [placed, inserted] = entries_.emplace(owned_copy(key), Entry{std::move(value), 1, {}});
  static_cast<void>(inserted);
  Bucket& fresh = buckets_[1];
  // The bucket must point at the stored key, not the caller's, so this follows the insertion.
  placed->second.position = fresh.insert(fresh.end(), &placed->first);
  fewest_uses_ = 1;
}

void LookupCache::clear() {
  entries_.clear();
  buckets_.clear();
  fewest_uses_ = 0;
}

}  // namespace vx::lookup
