#include "backend/filter/prepared_test.hpp"

#include <exception>
#include <optional>

#include "backend/core/errors.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table.hpp"
#include "backend/filter/query_internal.hpp"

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

 private:
  const Table* table_ = nullptr;
  std::optional<Once> once_;
};

}  // namespace

struct PreparedTest::Node {
  virtual ~Node() = default;
  virtual bool passes(const Record& record) = 0;
};

namespace {

using Node = PreparedTest::Node;

// Any kind without a prepared form: the kind's own test.
struct PlainNode final : Node {
  PlainNode(const Query& q, const Variables& v) : query(q), variables(v) {}
  bool passes(const Record& record) override { return query.record_passes_query(record, variables); }
  const Query& query;
  const Variables& variables;
};

struct AtomicNode final : Node {
  AtomicNode(const AtomicStandardQuery& q, const Variables& v)
      : query(q), variables(v), reader(q.field), fixed(!q.expression || q.expression->calls_nothing()) {}

  bool passes(const Record& record) override {
    const Value* record_value = reader.read(record.data());
    if (record_value == nullptr) throw KeyError("Field '" + query.field + "' does not exist.");
    if (!fixed) {
      const Value value = query.get_value(variables);
      return apply_connective(query.connective, *record_value,
                              AtomicStandardQuery::value_for_record(record, query.field, *record_value, value));
    }
    const Value& value = once.get([&] { return query.get_value(variables); });
    if (!value.is_string() || record_value->is_string()) return apply_connective(query.connective, *record_value, value);
    const Value& decoded = decoded_for.get(record.table().get(), [&] {
      return AtomicStandardQuery::value_for_record(record, query.field, *record_value, value);
    });
    return apply_connective(query.connective, *record_value, decoded);
  }

  const AtomicStandardQuery& query;
  const Variables& variables;
  FieldReader reader;
  bool fixed;
  Once once;
  PerTable decoded_for;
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

  BasicNode(const BasicQuery& q, const Variables& v) : variables(v) {
    for (const auto& [field, vof] : q.query_dict) pairs.push_back(std::make_unique<Pair>(field, vof));
  }

  bool passes(const Record& record) override {
    for (auto& p : pairs) {
      if (p->reader.read(record.data()) == nullptr) throw KeyError("Field '" + p->field + "' does not exist.");
      const Value value = p->fixed ? p->fetched.get([&] { return p->vof.fetch(variables); }) : p->vof.fetch(variables);
      if (!BasicQuery::check_pair(record, p->field, value)) return false;
    }
    return true;
  }

  const Variables& variables;
  std::vector<std::unique_ptr<Pair>> pairs;
};

std::unique_ptr<Node> build(const Query& q, const Variables& variables) {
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
  return std::make_unique<PlainNode>(q, variables);
}

}  // namespace

PreparedTest::PreparedTest(std::shared_ptr<const Query> query, Variables variables)
    : query_(std::move(query)), variables_(std::make_shared<const Variables>(std::move(variables))) {
  root_ = build(*query_, *variables_);
}
PreparedTest::~PreparedTest() = default;
PreparedTest::PreparedTest(PreparedTest&&) noexcept = default;
PreparedTest& PreparedTest::operator=(PreparedTest&&) noexcept = default;

bool PreparedTest::passes(const Record& record) { return root_->passes(record); }

}  // namespace vx::filter
