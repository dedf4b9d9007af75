#include "backend/filter/equality_probe.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "backend/core/errors.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table.hpp"
#include "backend/filter/query_internal.hpp"
#include "backend/util/prefetch.hpp"

namespace vx::filter {

namespace {

// The value's hash, where it has one.
bool hash_of(const Value& v, std::size_t& hash) {
  try {
    hash = v.hash();
    return true;
  } catch (const TypeError&) {
    return false;
  }
}

bool hashable(const Value& v) {
  std::size_t hash = 0;
  return hash_of(v, hash);
}

// A NaN equals no filed key, yet a condition may take it as equal to a
// NaN (AtomicStandardQuery::key_equality): every record is a candidate.
bool nan_number(const Value& v) {
  return (v.is_float() && std::isnan(v.as_float())) || (v.is_decimal() && v.as_decimal().is_nan());
}

// A whole number's decimal digits, written without making a text.
struct Digits {
  char text[24];
  std::size_t size;
  explicit Digits(std::int64_t number)
      : size(static_cast<std::size_t>(std::to_chars(text, text + sizeof text, number).ptr - text)) {}
  [[nodiscard]] std::string_view view() const noexcept { return {text, size}; }
  // As Value(text).hash().
  [[nodiscard]] std::size_t hash() const noexcept { return std::hash<std::string_view>()(view()); }
};

// Types that keep the interface's default text form: a text is its own
// text form, a whole number its decimal digits.
bool plain_text_form(const DataType* type) {
  return dynamic_cast<const IntegerType*>(type) != nullptr || dynamic_cast<const StringType*>(type) != nullptr ||
         dynamic_cast<const NumericType*>(type) != nullptr || dynamic_cast<const BooleanType*>(type) != nullptr ||
         dynamic_cast<const OtherType*>(type) != nullptr;
}

bool whole_number(const Value& v) noexcept { return v.kind() == ValueKind::Int; }

}  // namespace

EqualityProber::EqualityProber(const Query& query) {
  if (const auto* basic = dynamic_cast<const BasicQuery*>(&query)) {
    if (basic->query_dict.empty()) return;
    // Later pairs are tested only once the first holds.
    basic_ = basic;
    field_ = basic->query_dict.front().first;
    return;
  }
  std::vector<const AtomicStandardQuery*> equalities;
  if (const auto* atomic = dynamic_cast<const AtomicStandardQuery*>(&query)) {
    equalities.push_back(atomic);
  } else if (const auto* combined = dynamic_cast<const CombinedStandardQuery*>(&query)) {
    if (combined->connective != LogicalConnective::AND || combined->sub_queries.empty()) return;
    for (const auto& sub : combined->sub_queries) {
      const auto* a = dynamic_cast<const AtomicStandardQuery*>(sub.get());
      if (a == nullptr) return;
      equalities.push_back(a);
    }
  } else {
    return;
  }
  for (const auto* e : equalities) {
    if (e->connective != Connective::IsEqualTo) return;
  }
  equalities_ = std::move(equalities);
  field_ = equalities_.front()->field;
}

std::optional<EqualityProbe> EqualityProber::probe(const Variables& variables) const {
  if (!possible()) return std::nullopt;
  try {
    if (basic_ != nullptr) {
      EqualityProbe probe{field_, basic_->query_dict.front().second.fetch(variables), true, {}};
      if (!hashable(probe.value)) return std::nullopt;
      return probe;
    }
    EqualityProbe probe;
    probe.field = field_;
    probe.others.reserve(equalities_.size() - 1);
    for (std::size_t i = 0; i < equalities_.size(); ++i) {
      Value v = equalities_[i]->get_value(variables);
      if (i == 0) {
        probe.value = std::move(v);
      } else {
        probe.others.emplace_back(equalities_[i]->field, std::move(v));
      }
    }
    if (!hashable(probe.value) || nan_number(probe.value)) return std::nullopt;
    for (const auto& other : probe.others) {
      if (nan_number(other.second)) return std::nullopt;
    }
    return probe;
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<EqualityProbe> equality_probe(const Query& query, const Variables& variables) {
  return EqualityProber(query).probe(variables);
}

EqualityIndex::EqualityIndex(std::string field, bool text_forms, std::vector<std::string> required_fields)
    : field_(std::move(field)), text_forms_(text_forms), required_(std::move(required_fields)) {}

void EqualityIndex::file(Value key, std::size_t hash, std::size_t position, Form form) {
  by_hash_.insert(hash, filed_.size());
  filed_.push_back(Filed{std::move(key), position, table_index_, form});
}

void EqualityIndex::file_digits(std::int64_t number, std::size_t position) {
  by_hash_.insert(Digits(number).hash(), filed_.size());
  filed_.push_back(Filed{Value(number), position, table_index_, Form::Digits});
}

bool EqualityIndex::matches(const Filed& filed, const Value& key) {
  if (filed.form == Form::Digits) return key.is_string() && Digits(filed.key.as_int()).view() == key.as_string();
  return filed.key == key;
}

void EqualityIndex::find(const Value& key, std::vector<std::size_t>& out) const {
  by_hash_.for_each(key.hash(), [&](std::size_t i) {
    if (matches(filed_[i], key)) out.push_back(filed_[i].position);
    return true;
  });
}

template <class Visit>
void EqualityIndex::for_each_text_match(const Typed& typed, const Value& probe, Visit&& visit) const {
  if (typed.plain && probe.is_string()) return;  // its own text form
  if (typed.plain && whole_number(probe)) {
    const Digits text(probe.as_int());
    by_hash_.for_each(text.hash(), [&](std::size_t i) {
      const Filed& f = filed_[i];
      if (f.form == Form::Digits ? Digits(f.key.as_int()).view() == text.view()
                                 : f.key.is_string() && f.key.as_string() == text.view()) {
        visit(f);
      }
      return true;
    });
    return;
  }
  std::optional<std::string> encoded;
  try {
    encoded = typed.type->str_encode(probe);
  } catch (const ValueError&) {
    return;
  } catch (const TypeError&) {
    return;
  }
  // A text probe that is its own text form finds what it found.
  if (encoded && probe.is_string() && probe.as_string() == *encoded) return;
  const Value text = encoded ? Value(std::move(*encoded)) : Value();
  by_hash_.for_each(text.hash(), [&](std::size_t i) {
    if (matches(filed_[i], text)) visit(filed_[i]);
    return true;
  });
}

std::vector<std::size_t> EqualityIndex::everything() const {
  std::vector<std::size_t> out;
  out.reserve(count_);
  for (const auto& entry : filed_) out.push_back(entry.position);
  out.insert(out.end(), always_.begin(), always_.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void EqualityIndex::reserve(std::size_t count) {
  // A basic query's record is filed under its value and its text form.
  const std::size_t keys = text_forms_ ? 2 * count : count;
  filed_.reserve(keys);
  by_hash_.reserve(keys);
}

void EqualityIndex::add_all(const std::vector<RecordPtr>& pool) {
  reserve(pool.size());
  // The fetched rows were just decoded on other threads and lie spread over
  // memory: each row and then its probed value are asked for a few rows
  // ahead, so the memory works while earlier rows are filed. The slot is
  // the one add() found for the last layout met, which a pool mostly
  // shares; a row of another layout is only not read ahead.
  constexpr std::size_t kValueAhead = kPrefetchAhead;
  constexpr std::size_t kRowAhead = 2 * kValueAhead;
  const std::size_t n = pool.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kRowAhead < n) prefetch_lines(pool[i + kRowAhead].get(), 2 * kCacheLine);
    if (i + kValueAhead < n && field_slot_ >= 0) {
      const RecordData& ahead = pool[i + kValueAhead]->data();
      if (ahead.layout() == layout_) {
        if (const Value* v = ahead.slot(static_cast<std::size_t>(field_slot_))) prefetch_object(*v);
      }
    }
    add(i, *pool[i]);
  }
}

void EqualityIndex::add(std::size_t position, const Record& record) {
  ++count_;
  const auto& data = record.data();
  // A slot found in the record's layout reads as a look-up by name would;
  // a name outside it is looked up as before (the record's own keys).
  const auto& layout = data.layout();
  if (layout != layout_ || layout == nullptr) {
    layout_ = layout;
    field_slot_ = layout != nullptr ? layout->slot_of(field_) : -1;
    required_slots_.clear();
    for (const auto& f : required_) required_slots_.push_back(layout != nullptr ? layout->slot_of(f) : -1);
  }
  const auto read = [&](std::int32_t slot, const std::string& name) {
    return slot >= 0 ? data.slot(static_cast<std::size_t>(slot)) : data.find(name);
  };
  const Value* value = read(field_slot_, field_);
  bool complete = true;
  for (std::size_t i = 0; i < required_.size() && complete; ++i)
    complete = read(required_slots_[i], required_[i]) != nullptr;
  const auto& table = record.table();
  std::size_t hash = 0;
  if (value == nullptr || !complete || !table || !hash_of(*value, hash)) {
    always_.push_back(position);
    return;
  }
  if (table.get() != table_) {
    table_ = table.get();
    table_field_ = table->fields.find(field_);
    const auto known = std::find_if(tables_.begin(), tables_.end(), [&](const auto& t) { return t.table == table; });
    table_index_ = static_cast<std::uint32_t>(known - tables_.begin());
    if (known == tables_.end()) {
      const DataType* type = table_field_ != nullptr ? &detail::field_data_type(*table_field_) : nullptr;
      tables_.push_back(Typed{table, type, plain_text_form(type)});
    }
  }
  const Field* field = table_field_;
  if (text_forms_) {
    // The exact test writes the record's value through the field's type
    // whenever the raw values differ.
    const Typed& typed = tables_[table_index_];
    if (field == nullptr || typed.type == nullptr) {
      always_.push_back(position);
      return;
    }
    if (typed.plain && value->is_string()) {
      file(*value, hash, position, Form::Both);
      return;
    }
    if (typed.plain && whole_number(*value)) {
      file(*value, hash, position);
      file_digits(value->as_int(), position);
      return;
    }
    try {
      auto encoded = typed.type->str_encode(*value);
      // Text that is its own text form (a text field's value) is filed
      // once: the second key would be the same one.
      if (!encoded || !value->is_string() || value->as_string() != *encoded) {
        file(*value, hash, position);
        Value text = encoded ? Value(std::move(*encoded)) : Value();
        const std::size_t text_hash = text.hash();
        file(std::move(text), text_hash, position, Form::Text);
      } else {
        file(*value, hash, position, Form::Both);
      }
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception&) {
      always_.push_back(position);
    }
    return;
  }
  // A condition decodes a text value for records whose value is not text;
  // without the field in the table that decoding fails.
  if (field == nullptr && !value->is_string()) {
    always_.push_back(position);
    return;
  }
  file(*value, hash, position);
}

std::vector<std::size_t> EqualityIndex::candidates(const EqualityProbe& probe) const {
  if (probe.field != field_ || probe.text_forms != text_forms_) return everything();
  std::vector<std::size_t> out = always_;
  try {
    find(probe.value, out);
    for (const auto& typed : tables_) {
      if (typed.type == nullptr) continue;
      if (text_forms_) {
        for_each_text_match(typed, probe.value, [&](const Filed& f) { out.push_back(f.position); });
        continue;
      }
      if (probe.value.is_string()) find(typed.type->str_decode(probe.value), out);
      for (const auto& [other_field, other_value] : probe.others) {
        if (!other_value.is_string()) continue;
        const Field* f = typed.table->fields.find(other_field);
        if (f == nullptr) return everything();
        static_cast<void>(detail::field_data_type(*f).str_decode(other_value));
      }
    }
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception&) {
    // A value the field's type cannot read makes the exact test fail for
    // some records: let it decide for all.
    return everything();
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool EqualityIndex::sorted_candidates(const EqualityProbe& probe, std::vector<Candidate>& out) const {
  out.clear();
  if (probe.field != field_ || !text_forms_ || !probe.others.empty()) return false;
  // The exact test of one pair passes a record whose value equals the probe,
  // whose value's text form equals the probe, or whose value's text form
  // equals the probe's text form, both written by the record's field type;
  // it asks nothing else of a record the index could file. Any other key
  // that meets the probe, and every record the index could not file, is
  // left to the test.
  for (std::size_t p : always_) out.push_back({p, false});
  try {
    const std::size_t hash = probe.value.hash();
    by_hash_.for_each(hash, [&](std::size_t i) {
      if (matches(filed_[i], probe.value)) out.push_back({filed_[i].position, true});
      return true;
    });
    for (std::size_t t = 0; t < tables_.size(); ++t) {
      if (tables_[t].type == nullptr) continue;
      for_each_text_match(tables_[t], probe.value, [&](const Filed& f) {
        out.push_back({f.position, f.form != Form::Value && f.table == t});
      });
    }
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception&) {
    out.clear();
    return false;
  }
  // In pool order, each record once: sure when any of its keys shows it.
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    return a.position != b.position ? a.position < b.position : a.sure > b.sure;
  });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const Candidate& a, const Candidate& b) { return a.position == b.position; }),
            out.end());
  return true;
}

}  // namespace vx::filter
