#include "backend/filter/prepared_test.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include "backend/core/errors.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table.hpp"
#include "backend/filter/query_internal.hpp"
#include "backend/python/gil.hpp"
#include "backend/util/prefetch.hpp"

namespace vx::filter {

namespace {

// A field read by slot: the slot is found once per record layout.
class FieldReader {
 public:
  explicit FieldReader(std::string field) : field_(std::move(field)) {}
  [[nodiscard]] const std::string& field() const noexcept { return field_; }

  [[nodiscard]] const Value* read(const RecordData& data) {
    const auto& layout = data.layout();
    if (layout != layout_) {
      layout_ = layout;
      slot_ = layout ? layout->slot_of(field_) : -1;
    }
    if (slot_ >= 0) return data.slot(static_cast<std::size_t>(slot_));
    return data.find(field_);
  }

 private:
  std::string field_;
  std::shared_ptr<const FieldLayout> layout_;
  std::int32_t slot_ = -1;
};

// A value computed once, or the error computing it raised, given again on
// every use.
class Once {
 public:
  template <class F>
  const Value& get(F&& compute) {
    if (error_) std::rethrow_exception(error_);
    if (!value_) {
      try {
        value_ = compute();
      } catch (const ExecutionCancelled&) {
        throw;
      } catch (...) {
        error_ = std::current_exception();
        throw;
      }
    }
    return *value_;
  }
  void reset() {
    value_.reset();
    error_ = nullptr;
  }

 private:
  std::optional<Value> value_;
  std::exception_ptr error_;
};

// Per table: the value worked out for the record's field type.
class PerTable {
 public:
  template <class F>
  const Value& get(const Table* table, F&& compute) {
    if (table != table_ || !once_) {
      table_ = table;
      once_.emplace();
    }
    return once_->get(std::forward<F>(compute));
  }
  void reset() {
    table_ = nullptr;
    once_.reset();
  }

 private:
  const Table* table_ = nullptr;
  std::optional<Once> once_;
};

}  // namespace

struct PreparedTest::Node {
  virtual ~Node() = default;
  virtual bool passes(const Record& record) = 0;
  // Drops what was computed from the variables (values, their errors),
  // keeping what the records' layouts taught.
  virtual void forget() {}
};

// The variables the nodes read: a test may be bound to another set.
struct PreparedTest::Binding {
  const Variables* variables = nullptr;
  std::shared_ptr<const Variables> owned;  // when the test keeps its own copy
};

namespace {

using Node = PreparedTest::Node;
using Binding = PreparedTest::Binding;

// Any kind without a prepared form: the kind's own test.
struct PlainNode final : Node {
  PlainNode(const Query& q, const Binding& b) : query(q), bound(b) {}
  bool passes(const Record& record) override { return query.record_passes_query(record, *bound.variables); }
  const Query& query;
  const Binding& bound;
};

// The comparisons of a fixed text or integer with a record value of the same
// kind, done without the general rules; any other pair takes them.
enum class Shortcut : std::uint8_t { Unknown, None, Text, Integer };

// Short texts compare faster here than through a library call.
[[gnu::always_inline]] inline bool same_text(const std::string& a, const std::string& b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 16) return a == b;
  const char* x = a.data();
  const char* y = b.data();
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

[[gnu::always_inline]] inline bool holds_text(const std::string& haystack, const std::string& needle) {
  const std::size_t n = needle.size();
  if (n == 0) return true;
  if (haystack.size() > 64 || n > 8) return haystack.find(needle) != std::string::npos;
  if (n > haystack.size()) return false;
  const char* h = haystack.data();
  const char* p = needle.data();
  const std::size_t last = haystack.size() - n;
  for (std::size_t i = 0; i <= last; ++i) {
    if (h[i] != p[0]) continue;
    std::size_t k = 1;
    while (k < n && h[i + k] == p[k]) ++k;
    if (k == n) return true;
  }
  return false;
}

[[gnu::always_inline]] inline std::optional<bool> compare_texts(Connective c, const std::string& record_text,
                                                                const std::string& text) {
  switch (c) {
    case Connective::IsEqualTo: return same_text(record_text, text);
    case Connective::IsNotEqualTo: return !same_text(record_text, text);
    case Connective::Contains: return holds_text(record_text, text);
    case Connective::DoesNotContain: return !holds_text(record_text, text);
    default: return std::nullopt;
  }
}

[[gnu::always_inline]] inline std::optional<bool> compare_integers(Connective c, std::int64_t record_number, std::int64_t number) {
  switch (c) {
    case Connective::IsEqualTo: return record_number == number;
    case Connective::IsNotEqualTo: return record_number != number;
    case Connective::GreaterThan: return record_number > number;
    case Connective::GreaterThanOrEqualTo: return record_number >= number;
    case Connective::LessThan: return record_number < number;
    case Connective::LessThanOrEqualTo: return record_number <= number;
    default: return std::nullopt;
  }
}

struct AtomicNode final : Node {
  AtomicNode(const AtomicStandardQuery& q, const Binding& b)
      : query(q), bound(b), reader(q.field), fixed(!q.expression || q.expression->calls_nothing()) {}

  bool passes(const Record& record) override {
    const Value* record_value = reader.read(record.data());
    if (record_value == nullptr) throw KeyError("Field '" + query.field + "' does not exist.");
    if (fixed && shortcut == Shortcut::Text) {
      if (const auto* text = std::get_if<std::string>(&record_value->storage())) {
        return *compare_texts(query.connective, *text, std::get<std::string>(once_value->storage()));
      }
    } else if (fixed && shortcut == Shortcut::Integer) {
      if (const auto* number = std::get_if<std::int64_t>(&record_value->storage())) {
        return *compare_integers(query.connective, *number, std::get<std::int64_t>(once_value->storage()));
      }
    }
    if (!fixed) {
      const Value value = query.get_value(*bound.variables);
      Value decoded;
      try {
        decoded = AtomicStandardQuery::value_for_record(record, query.field, *record_value, value);
      } catch (const ValueError&) {
        if (unreadable_is_unequal()) return false;
        throw;
      }
      return query.compare(*record_value, decoded);
    }
    const Value& value = once.get([&] { return query.get_value(*bound.variables); });
    if (shortcut == Shortcut::Unknown) choose_shortcut(value);
    if (!value.is_string() || record_value->is_string()) return query.compare(*record_value, value);
    try {
      const Value& decoded = decoded_for.get(record.table().get(), [&] {
        return AtomicStandardQuery::value_for_record(record, query.field, *record_value, value);
      });
      return query.compare(*record_value, decoded);
    } catch (const ValueError&) {
      if (unreadable_is_unequal()) return false;
      throw;
    }
  }

  // A key the record's field type cannot read is no key of that record.
  [[nodiscard]] bool unreadable_is_unequal() const {
    return query.key_equality && query.connective == Connective::IsEqualTo;
  }

  void forget() override {
    once.reset();
    decoded_for.reset();
    shortcut = Shortcut::Unknown;
    once_value = nullptr;
  }

  void choose_shortcut(const Value& value) {
    once_value = &value;
    shortcut = Shortcut::None;
    if (value.is_string() && compare_texts(query.connective, "", "")) shortcut = Shortcut::Text;
    if (value.is_int() && compare_integers(query.connective, 0, 0)) shortcut = Shortcut::Integer;
  }

  const AtomicStandardQuery& query;
  const Binding& bound;
  FieldReader reader;
  bool fixed;
  Once once;
  PerTable decoded_for;
  Shortcut shortcut = Shortcut::Unknown;
  const Value* once_value = nullptr;  // the fixed value, once computed
};

struct CombinedNode final : Node {
  std::optional<LogicalConnective> connective;
  std::vector<std::unique_ptr<Node>> children;

  bool passes(const Record& record) override {
    if (!connective) return false;
    switch (*connective) {
      case LogicalConnective::NOT:
        if (children.empty()) throw IndexError("list index out of range");
        return !children.front()->passes(record);
      case LogicalConnective::AND: {
        bool all = true;
        for (auto& c : children) all = c->passes(record) && all;
        return all;
      }
      case LogicalConnective::OR: {
        bool any = false;
        for (auto& c : children) any = c->passes(record) || any;
        return any;
      }
    }
    return false;
  }

  void forget() override {
    for (auto& c : children) c->forget();
  }
};

// The kept set of the filter's variables is found once; each record is then
// one membership test.
struct ListNode final : Node {
  ListNode(const ListQuery& q, const Binding& b) : query(q), bound(b), reader(q.field) {}

  bool passes(const Record& record) override {
    const Value* value = reader.read(record.data());
    if (value == nullptr) throw KeyError("Field '" + query.field + "' does not exist in record.");
    if (error) std::rethrow_exception(error);
    if (!set) {
      try {
        set = query.get_values(*bound.variables);
      } catch (const ExecutionCancelled&) {
        throw;
      } catch (...) {
        error = std::current_exception();
        throw;
      }
    }
    return set->contains(*value);
  }

  void forget() override {
    set.reset();
    error = nullptr;
  }

  const ListQuery& query;
  const Binding& bound;
  FieldReader reader;
  ValueSetPtr set;
  std::exception_ptr error;
};

struct BasicNode final : Node {
  struct Pair {
    Pair(std::string f, const projects::ValueOrFormula& v)
        : reader(f), field(std::move(f)), vof(v), fixed(!v.assignment || QueryExpression(*v.assignment).calls_nothing()) {}
    FieldReader reader;
    std::string field;
    const projects::ValueOrFormula& vof;
    bool fixed;
    Once fetched;
  };

  BasicNode(const BasicQuery& q, const Binding& b) : bound(b) {
    for (const auto& [field, vof] : q.query_dict) pairs.push_back(std::make_unique<Pair>(field, vof));
  }

  bool passes(const Record& record) override {
    for (auto& p : pairs) {
      if (p->reader.read(record.data()) == nullptr) throw KeyError("Field '" + p->field + "' does not exist.");
      const Variables& variables = *bound.variables;
      const Value value = p->fixed ? p->fetched.get([&] { return p->vof.fetch(variables); }) : p->vof.fetch(variables);
      if (!BasicQuery::check_pair(record, p->field, value)) return false;
    }
    return true;
  }

  void forget() override {
    for (auto& p : pairs) p->fetched.reset();
  }

  const Binding& bound;
  std::vector<std::unique_ptr<Pair>> pairs;
};

std::unique_ptr<Node> build(const Query& q, const Binding& variables) {
  if (const auto* atomic = dynamic_cast<const AtomicStandardQuery*>(&q)) {
    return std::make_unique<AtomicNode>(*atomic, variables);
  }
  if (const auto* combined = dynamic_cast<const CombinedStandardQuery*>(&q)) {
    auto node = std::make_unique<CombinedNode>();
    node->connective = combined->connective;
    for (const auto& sub : combined->sub_queries) node->children.push_back(build(*sub, variables));
    return node;
  }
  if (const auto* basic = dynamic_cast<const BasicQuery*>(&q)) return std::make_unique<BasicNode>(*basic, variables);
  if (const auto* list = dynamic_cast<const ListQuery*>(&q)) return std::make_unique<ListNode>(*list, variables);
  return std::make_unique<PlainNode>(q, variables);
}

}  // namespace

// An AND or OR of conditions that all have a shortcut, tested without the
// tree: each record whose values all have the shortcut's kind is answered
// here, any other record by the tree (the conditions are pure, so answering
// it again there gives the same result and the same error).
class PreparedTest::Plan {
 public:
  // nullopt unless the tree has that shape and every shortcut is known.
  static std::unique_ptr<Plan> of(Node& root);

  // The answer, or nullopt for a record the tree must answer.
  std::optional<bool> passes(const RecordData& data) {
    if (data.layout() != layout_) {
      layout_ = data.layout();
      slots_ok_ = true;
      for (auto& c : conditions_) {
        const std::int32_t slot = layout_ ? layout_->slot_of(c.node->query.field) : -1;
        if (slot < 0) slots_ok_ = false;
        c.slot = static_cast<std::size_t>(slot);
      }
    }
    if (!slots_ok_) return std::nullopt;
    bool all = true;
    bool any = false;
    for (const auto& c : conditions_) {
      const Value* v = data.slot(c.slot);
      if (v == nullptr) return std::nullopt;
      std::optional<bool> r;
      if (c.node->shortcut == Shortcut::Text) {
        const auto* text = std::get_if<std::string>(&v->storage());
        if (text == nullptr) return std::nullopt;
        r = compare_texts(c.node->query.connective, *text, *c.text);
      } else {
        const auto* number = std::get_if<std::int64_t>(&v->storage());
        if (number == nullptr) return std::nullopt;
        r = compare_integers(c.node->query.connective, *number, c.number);
      }
      all = all && *r;
      any = any || *r;
    }
    return and_ ? all : any;
  }

  struct Condition {
    AtomicNode* node;
    const std::string* text = nullptr;
    std::int64_t number = 0;
    std::size_t slot = 0;
  };

 private:
  bool and_ = true;
  std::vector<Condition> conditions_;
  std::shared_ptr<const FieldLayout> layout_;
  bool slots_ok_ = false;
};

std::unique_ptr<PreparedTest::Plan> PreparedTest::Plan::of(Node& root) {
  auto plan = std::make_unique<Plan>();
  std::vector<Node*> members;
  auto* top = dynamic_cast<CombinedNode*>(&root);
  if (top != nullptr && top->connective != LogicalConnective::AND && top->connective != LogicalConnective::OR) {
    return nullptr;
  }
  plan->and_ = top == nullptr || top->connective == LogicalConnective::AND;
  // Nested groups of the same connective join the top one ("A AND B AND C"
  // parses as A AND (B AND C)).
  std::vector<Node*> pending{&root};
  while (!pending.empty()) {
    Node* n = pending.back();
    pending.pop_back();
    auto* group = dynamic_cast<CombinedNode*>(n);
    if (group == nullptr) {
      members.push_back(n);
      continue;
    }
    if (group->connective != top->connective) return nullptr;
    for (auto it = group->children.rbegin(); it != group->children.rend(); ++it) pending.push_back(it->get());
  }
  for (Node* member : members) {
    auto* atomic = dynamic_cast<AtomicNode*>(member);
    if (atomic == nullptr || !atomic->fixed || atomic->once_value == nullptr) return nullptr;
    Condition c{atomic};
    if (atomic->shortcut == Shortcut::Text) {
      c.text = &std::get<std::string>(atomic->once_value->storage());
    } else if (atomic->shortcut == Shortcut::Integer) {
      c.number = std::get<std::int64_t>(atomic->once_value->storage());
    } else {
      return nullptr;
    }
    plan->conditions_.push_back(c);
  }
  return plan;
}

namespace {
bool evaluates_per_record(const Node& node);
}  // namespace

PreparedTest::PreparedTest(std::shared_ptr<const Query> query, Variables variables)
    : query_(std::move(query)), bound_(std::make_unique<Binding>()) {
  bound_->owned = std::make_shared<const Variables>(std::move(variables));
  bound_->variables = bound_->owned.get();
  root_ = build(*query_, *bound_);
  per_record_ = evaluates_per_record(*root_);
}
PreparedTest::~PreparedTest() = default;
PreparedTest::PreparedTest(PreparedTest&&) noexcept = default;
PreparedTest& PreparedTest::operator=(PreparedTest&&) noexcept = default;

void PreparedTest::rebind(const Variables& variables) {
  bound_->variables = &variables;
  bound_->owned.reset();
  root_->forget();
  // The plan holds the last variables' values: it is made again after the
  // next record through the tree.
  plan_.reset();
  plan_tried_ = false;
}

bool PreparedTest::passes(const Record& record) { return root_->passes(record); }

namespace {

// Whether testing a record may evaluate a formula (one that calls a
// function or method is evaluated for every record).
bool evaluates_per_record(const Node& node) {
  if (const auto* atomic = dynamic_cast<const AtomicNode*>(&node)) return !atomic->fixed;
  if (const auto* basic = dynamic_cast<const BasicNode*>(&node)) {
    return std::any_of(basic->pairs.begin(), basic->pairs.end(), [](const auto& p) { return !p->fixed; });
  }
  if (const auto* combined = dynamic_cast<const CombinedNode*>(&node)) {
    return std::any_of(combined->children.begin(), combined->children.end(),
                       [](const auto& c) { return evaluates_per_record(*c); });
  }
  return false;
}

}  // namespace

std::vector<RecordPtr> PreparedTest::select(const std::vector<RecordPtr>& records) {
  // Formulas evaluated per record take the GIL once for the whole chunk.
  std::optional<python::Gil> gil;
  if (per_record_) gil.emplace();
  // A record is one allocation and its values another; asking for both a
  // few records ahead lets the memory work while this record is tested.
  constexpr std::size_t kValuesAhead = 16;
  constexpr std::size_t kRecordAhead = 2 * kValuesAhead;
  std::vector<RecordPtr> out;
  const std::size_t n = records.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kRecordAhead < n) prefetch_lines(records[i + kRecordAhead].get(), 2 * kCacheLine);
    if (i + kValuesAhead < n) {
      const RecordData& ahead = records[i + kValuesAhead]->data();
      if (ahead.layout() != ahead_layout_) {
        ahead_layout_ = ahead.layout();
        ahead_slots_.clear();
        for (const auto& field : query_->get_referenced_fields()) {
          const std::int32_t slot = ahead_layout_ ? ahead_layout_->slot_of(field) : -1;
          if (slot >= 0) ahead_slots_.push_back(static_cast<std::size_t>(slot));
        }
      }
      for (std::size_t slot : ahead_slots_) {
        if (const Value* v = ahead.slot(slot)) prefetch_object(*v);
      }
    }
    // The first record through the tree computes the fixed values; then the
    // plan (when the tree allows one) answers most records.
    const Record& record = *records[i];
    std::optional<bool> answer;
    if (plan_) answer = plan_->passes(record.data());
    if (!answer) {
      answer = root_->passes(record);
      if (!plan_tried_) {
        plan_tried_ = true;
        plan_ = Plan::of(*root_);
      }
    }
    if (*answer) out.push_back(records[i]);
  }
  return out;
}

}  // namespace vx::filter
