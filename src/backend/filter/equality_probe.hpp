#pragma once
// Finding candidates by hash: for a filter that is an AND of equalities (a
// basic query, an atomic Is Equal To condition, or an AND of such
// conditions), the value a record's field must match for the record to be
// able to pass. A lookup indexes its pooled records by that field once, and
// confirms each candidate with the exact test; a record the probe leaves
// out fails the exact test without an error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/core/hash_positions.hpp"
#include "backend/core/value.hpp"
#include "backend/data_model/record.hpp"
#include "backend/filter/query.hpp"

namespace vx {
class DataType;
class Field;
class FieldLayout;
}  // namespace vx

namespace vx::filter {

struct EqualityProbe {
  // The probed field and the value it must equal.
  std::string field;
  Value value;
  // Basic queries: a record also matches by its value's text form through
  // the field's data type (and the value by its own), so the index holds
  // that form too. Standard conditions: a text value is decoded by the
  // field's data type for records whose value is not text.
  bool text_forms = false;
  // The other equalities of an AND (field and value): they are decoded the
  // same way, so a value their field's type cannot decode makes every
  // record a candidate.
  std::vector<std::pair<std::string, Value>> others;
};

// The probes of one filter: its shape is found once, the values per set of
// variables.
class EqualityProber {
 public:
  explicit EqualityProber(const Query& query);

  // Whether the filter has the shape at all (else every probe is nullopt).
  [[nodiscard]] bool possible() const noexcept { return basic_ != nullptr || !equalities_.empty(); }
  // The probed field, and whether its probes hold text forms.
  [[nodiscard]] const std::string& field() const noexcept { return field_; }
  [[nodiscard]] bool text_forms() const noexcept { return basic_ != nullptr; }

  // nullopt when the filter has no such shape or its values cannot be
  // computed (then every record is a candidate).
  [[nodiscard]] std::optional<EqualityProbe> probe(const Variables& variables) const;

 private:
  const BasicQuery* basic_ = nullptr;
  std::vector<const AtomicStandardQuery*> equalities_;
  std::string field_;
};

// EqualityProber(query).probe(variables).
[[nodiscard]] std::optional<EqualityProbe> equality_probe(const Query& query, const Variables& variables);

// Records by their value of one field, for probes of one filter.
class EqualityIndex {
 public:
  // `required_fields`: fields a record must hold for the exact test to run
  // without an error (get_referenced_fields of the filter).
  EqualityIndex(std::string field, bool text_forms, std::vector<std::string> required_fields = {});

  [[nodiscard]] const std::string& field() const noexcept { return field_; }
  [[nodiscard]] bool text_forms() const noexcept { return text_forms_; }

  // Room for `count` records, filed without regrowing on the way.
  void reserve(std::size_t count);
  // Files the record found at `position` of the caller's pool.
  void add(std::size_t position, const Record& record);
  // Files every record of `pool` at its position, as add() one by one
  // would, with room for them all made first.
  void add_all(const std::vector<RecordPtr>& pool);
  // Ascending positions of the records that may pass a filter with this
  // probe (records the index cannot file are always candidates).
  [[nodiscard]] std::vector<std::size_t> candidates(const EqualityProbe& probe) const;

  // A candidate with whether the filed keys alone show that it passes.
  struct Candidate {
    std::size_t position;
    bool sure;
  };
  // For a basic query of one pair with a value that depends on the
  // variables alone: candidates() with each one marked sure where the exact
  // test is bound to pass it without an error (its value, or its value's
  // text form, equals the probe or the probe's text form through the
  // record's own field type); the others still need the test. False where
  // the index cannot tell (another probe shape, a value its types cannot
  // read): then candidates() decides.
  [[nodiscard]] bool sorted_candidates(const EqualityProbe& probe, std::vector<Candidate>& out) const;

 private:
  // How a key stands for its record: the record's value, its value's text
  // form, or both (a text that is its own text form). Digits: the text
  // form of a whole number written as its decimal digits, kept as the
  // number (filed under the text's hash, equal to that text alone), so no
  // text is made per record.
  enum class Form : std::uint8_t { Value, Text, Both, Digits };
  struct Filed {
    Value key;
    std::size_t position;
    std::uint32_t table;  // in tables_
    Form form;
  };
  // A table of the filed records, with the probed field's data type in it
  // (none without the field), for decoding and encoding; plain where that
  // type writes the interface's default text form.
  struct Typed {
    std::shared_ptr<Table> table;
    const DataType* type;
    bool plain;
  };
  void file(Value key, std::size_t hash, std::size_t position, Form form = Form::Value);
  void file_digits(std::int64_t number, std::size_t position);
  [[nodiscard]] static bool matches(const Filed& filed, const Value& key);
  void find(const Value& key, std::vector<std::size_t>& out) const;
  // Calls visit(filed) for each key equal to the probe's text form through
  // the table's type; none where that form is the probe itself or the type
  // cannot write the probe (the pair then holds only by the raw values).
  template <class Visit>
  void for_each_text_match(const Typed& typed, const Value& probe, Visit&& visit) const;
  [[nodiscard]] std::vector<std::size_t> everything() const;

  std::string field_;
  bool text_forms_;
  std::vector<std::string> required_;
  std::size_t count_ = 0;
  // The filed keys with the pool positions they stand for, and a flat index
  // of them by the key's hash.
  std::vector<Filed> filed_;
  HashPositions by_hash_;
  std::vector<std::size_t> always_;
  // The tables the filed records belong to.
  std::vector<Typed> tables_;
  // The pool's records mostly share one layout and one table: the probed
  // and required fields' slots in the last layout met, and the probed
  // field of the last table met, so a record costs no look-up by name.
  std::shared_ptr<const FieldLayout> layout_;  // held: its address stays its own
  std::int32_t field_slot_ = -1;
  std::vector<std::int32_t> required_slots_;
  const Table* table_ = nullptr;
  const Field* table_field_ = nullptr;
  std::uint32_t table_index_ = 0;  // of table_ in tables_
};

}  // namespace vx::filter
