/*
 * Keeps one record's values in a vector indexed by layout slot, with a presence bit per slot, and
 * puts keys the layout does not know in a separately allocated tail. While slots are filled in
 * ascending order before any overflow key, the reading order is implied and costs nothing. The
 * first insertion that breaks this writes the whole order down as refs, and from then on set() and
 * erase() must keep that list in step with the bits and the overflow. A ref below the slot count
 * names a slot; a higher one is that count plus an overflow index.
 */
#include "backend/data_model/record_data.hpp"

#include <algorithm>
#include <bit>

#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"

namespace vx {

namespace {

// Stands in for a null layout, so layout_ can be dereferenced without a check. With no slots in
// it, every key set goes to the overflow.
const std::shared_ptr<const FieldLayout>& empty_layout() {
  static const auto layout = FieldLayout::make({});
  return layout;
}

}  // namespace

FieldLayout::FieldLayout(std::vector<std::string> names) : names_(std::move(names)) {
  index_.reserve(names_.size());
  for (std::size_t i = 0; i < names_.size(); ++i) {
    // A repeated name keeps its first slot; later copies are never reached.
    index_.emplace(names_[i], static_cast<std::int32_t>(i));
  }
}

std::shared_ptr<const FieldLayout> FieldLayout::make(std::vector<std::string> names) {
  return std::make_shared<const FieldLayout>(std::move(names));
}

std::int32_t FieldLayout::slot_of(std::string_view name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? -1 : it->second;
}

RecordData::RecordData() : layout_(empty_layout()) {}

// The slots are counted from the member layout_, which is declared and so initialised before
// values_; the parameter may already have been moved from.
RecordData::RecordData(std::shared_ptr<const FieldLayout> layout)
    : layout_(layout ? std::move(layout) : empty_layout()), values_(layout_->size()) {
  // Rounds up to whole words for the slots past the first 64: 65 slots give (65 - 64 + 63) / 64 =
  // 1 word, 128 still 1, and 129 give 2.
  if (values_.size() > 64) more_bits_.assign((values_.size() - 64 + 63) / 64, 0);
}

// The given values become the slots as they are: no slot vector is made
// only to be replaced, which was an allocation and a free per record.
RecordData::RecordData(std::shared_ptr<const FieldLayout> layout, std::vector<Value> values)
    : layout_(layout ? std::move(layout) : empty_layout()) {
  // Each value is paired with its name by index alone, so a count that differs from the layout's
  // would leave values without names or names without values.
  if (values.size() != layout_->size()) {
    throw ValueError("Expected " + std::to_string(layout_->size()) + " values for the field layout, got " +
                     std::to_string(values.size()) + ".");
  }
  values_ = std::move(values);
  const std::size_t n = values_.size();
  if (n > 64) more_bits_.assign((n - 64 + 63) / 64, 0);
  // Shifting a 64-bit number by 64 is undefined, hence the separate case for full words. Below
  // that, n = 3 gives (1 << 3) - 1 = 7, the bits of slots 0 to 2.
  bits_ = n >= 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << n) - 1);
  for (std::size_t i = 64; i < n; ++i) mark(i, true);
}

// Goes through set() by name, so the map's order survives even where it differs from the layout's,
// and keys without a slot land in the overflow.
RecordData RecordData::from_map(const ValueMap& map, std::shared_ptr<const FieldLayout> layout) {
  RecordData out(std::move(layout));
  for (const auto& [k, v] : map) {
    if (!k.is_string()) throw TypeError("Record data keys must be text, got " + k.type_name());
    out.set(k.as_string(), v);
  }
  return out;
}

RecordData::RecordData(const RecordData& other)
    : layout_(other.layout_),
      values_(other.values_),
      bits_(other.bits_),
      more_bits_(other.more_bits_),
      tail_(other.tail_ ? std::make_unique<Tail>(*other.tail_) : nullptr) {}

// The copy is made in full before anything here changes, so an allocation that throws leaves this
// object as it was.
RecordData& RecordData::operator=(const RecordData& other) {
  if (this != &other) {
    RecordData copy(other);
    *this = std::move(copy);
  }
  return *this;
}

RecordData::~RecordData() = default;

std::size_t RecordData::size() const noexcept {
  std::size_t n = static_cast<std::size_t>(std::popcount(bits_));
  for (auto w : more_bits_) n += static_cast<std::size_t>(std::popcount(w));
  if (tail_) n += tail_->overflow.size();
  return n;
}

// For slots from 64 on, more_bits_ must already have its full size: slot 70 is bit 6 of word 0.
void RecordData::mark(std::size_t i, bool on) {
  if (i < 64) {
    if (on) {
      bits_ |= std::uint64_t{1} << i;
    } else {
      bits_ &= ~(std::uint64_t{1} << i);
    }
    return;
  }
  auto& w = more_bits_[(i - 64) / 64];
  const auto bit = std::uint64_t{1} << ((i - 64) % 64);
  w = on ? (w | bit) : (w & ~bit);
}

// Slot 70 alone sets bit 6 of word 0, which has 57 leading zeros: 64 + 0 + (63 - 57) = 70. With
// nothing present the -1 lets slot 0 count as an append.
std::int64_t RecordData::highest_present() const noexcept {
  for (std::size_t k = more_bits_.size(); k-- > 0;) {
    if (more_bits_[k]) return static_cast<std::int64_t>(64 + k * 64 + (63 - std::countl_zero(more_bits_[k])));
  }
  if (bits_) return 63 - std::countl_zero(bits_);
  return -1;
}

RecordData::Tail& RecordData::tail() {
  if (!tail_) tail_ = std::make_unique<Tail>();
  return *tail_;
}

// Must run before the new entry is marked present, or that entry would be listed here and then
// pushed a second time by the caller. A list already written is left alone.
void RecordData::materialise_order() {
  Tail& t = tail();
  if (!t.order.empty()) return;
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (present(i)) t.order.push_back(static_cast<std::uint32_t>(i));
  }
  for (std::size_t j = 0; j < t.overflow.size(); ++j) t.order.push_back(static_cast<std::uint32_t>(values_.size() + j));
}

// A name with a slot is never sought in the overflow, since set() never puts it there.
const Value* RecordData::find(std::string_view key) const {
  const std::int32_t s = layout_->slot_of(key);
  if (s >= 0) return present(static_cast<std::size_t>(s)) ? &values_[static_cast<std::size_t>(s)] : nullptr;
  if (!tail_) return nullptr;
  for (const auto& [k, v] : tail_->overflow) {
    if (k == key) return &v;
  }
  return nullptr;
}

Value* RecordData::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const RecordData*>(this)->find(key));
}

const Value& RecordData::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw KeyError(py_repr(Value(key)));
}

void RecordData::set_slot_noting_order(std::size_t index, Value value) {
  if (index >= values_.size()) throw IndexError("record data slot out of range");
  if (present(index)) {
    values_[index] = std::move(value);
    return;
  }
  // Appending a slot keeps the implicit order only when nothing that reads
  // later (a higher slot or an overflow key) is already there.
  const bool keeps_order = (!tail_ || (tail_->order.empty() && tail_->overflow.empty())) &&
                           static_cast<std::int64_t>(index) > highest_present();
  // With slot 2 set first and slot 0 after it, the list becomes [2] and then [2, 0], so reading
  // gives slot 2 first.
  if (!keeps_order) {
    materialise_order();
    tail_->order.push_back(static_cast<std::uint32_t>(index));
  }
  values_[index] = std::move(value);
  mark(index, true);
}

void RecordData::set(std::string_view key, Value value) {
  const std::int32_t s = layout_->slot_of(key);
  if (s >= 0) {
    set_slot(static_cast<std::size_t>(s), std::move(value));
    return;
  }
  Tail& t = tail();
  for (auto& [k, v] : t.overflow) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  t.overflow.emplace_back(std::string(key), std::move(value));
  // Without a written order nothing is noted, as overflow keys are read last anyway. With 3 slots,
  // the second overflow key gets ref 3 + 2 - 1 = 4.
  if (!t.order.empty()) t.order.push_back(static_cast<std::uint32_t>(values_.size() + t.overflow.size() - 1));
}

bool RecordData::erase(std::string_view key) {
  const std::int32_t s = layout_->slot_of(key);
  if (s >= 0) {
    const auto i = static_cast<std::size_t>(s);
    if (!present(i)) return false;
    mark(i, false);
    values_[i] = Value();
    // A written order lists every present entry, so the search below always finds its ref. A key
    // erased and set again goes to the end, as in a Python dict.
    if (tail_ && !tail_->order.empty()) {
      auto& o = tail_->order;
      o.erase(std::find(o.begin(), o.end(), static_cast<std::uint32_t>(i)));
    }
    return true;
  }
  if (!tail_) return false;
  auto& ov = tail_->overflow;
  const auto it = std::find_if(ov.begin(), ov.end(), [&](const auto& e) { return e.first == key; });
  if (it == ov.end()) return false;
  // Worked out before the erase, which invalidates the iterator.
  const auto ref = static_cast<std::uint32_t>(values_.size() + static_cast<std::size_t>(it - ov.begin()));
  ov.erase(it);
  if (!tail_->order.empty()) {
    auto& o = tail_->order;
    o.erase(std::find(o.begin(), o.end(), ref));
    // Later overflow entries have moved down by one. With 3 slots and overflow refs 3, 4 and 5,
    // erasing 4 turns 5 into 4; slot refs are all lower and stay.
    for (auto& r : o) {
      if (r > ref) --r;
    }
  }
  return true;
}

// The slot vector and the bit words keep their sizes, which mark() and set_slot() rely on;
// dropping the tail brings back the implied order.
void RecordData::clear() {
  for (auto& v : values_) v = Value();
  bits_ = 0;
  std::fill(more_bits_.begin(), more_bits_.end(), 0);
  tail_.reset();
}

std::vector<std::string> RecordData::keys() const {
  std::vector<std::string> out;
  out.reserve(size());
  for_each([&](const std::string& k, const Value&) { out.push_back(k); });
  return out;
}

ValueMap RecordData::to_map() const {
  ValueMap out;
  for_each([&](const std::string& k, const Value& v) { out.set(Value(k), v); });
  return out;
}

// With equal sizes, finding each key of one side in the other is enough. Lookup is by name, so the
// two layouts may differ. The visit cannot be stopped early, so the flag skips the remaining
// comparisons.
bool operator==(const RecordData& a, const RecordData& b) {
  if (a.size() != b.size()) return false;
  bool same = true;
  a.for_each([&](const std::string& k, const Value& v) {
    if (!same) return;
    const Value* other = b.find(k);
    same = other && *other == v;
  });
  return same;
}

}  // namespace vx
