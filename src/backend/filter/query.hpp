#pragma once
// Filters ("queries"): what selects records of one table of one connection.
// Five kinds can be created, all stored as JSON objects told apart by
// `type_name`:
//
//   BasicQuery            "basic"              an AND of field equalities
//   NativeQuery           "native"             text in the target's own syntax
//   ListQuery             "list"               a field's value in a computed set
//   AtomicStandardQuery   "atomic_standard"    [field] operator value
//   CombinedStandardQuery "combined_standard"  AND, OR or NOT over standard queries
//
// Steps, lookups and correlations hold them; connections render them through
// a query language or test records against them in memory. A filter reaches
// its connection and table through `connection()` and `table()`, derived on
// every use from `connection_id`, `table_name` and the owning step.
//
// Filters are shared through QueryPtr. The record tests only read a filter,
// so threads may test records against one filter at once; a list query's
// kept set is swapped whole.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/core/hash_positions.hpp"
#include "backend/core/model.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"
#include "backend/filter/connectives.hpp"
#include "backend/filter/query_expression.hpp"
#include "backend/projects/validation.hpp"
#include "backend/projects/variables.hpp"

namespace vx {
class DataType;
class Record;
class Table;
}  // namespace vx

namespace vx::adaptors {
class Connection;
}  // namespace vx::adaptors

namespace vx::filter {

class QueryLanguage;
class Query;
class StandardQuery;
class AtomicStandardQuery;
class CombinedStandardQuery;

using QueryPtr = std::shared_ptr<Query>;
using StandardQueryPtr = std::shared_ptr<StandardQuery>;
using AtomicQueryPtr = std::shared_ptr<AtomicStandardQuery>;
using CombinedQueryPtr = std::shared_ptr<CombinedStandardQuery>;
using Variables = std::vector<projects::VariablePtr>;
using ConnectionPtr = std::shared_ptr<adaptors::Connection>;
// Field name to value-or-formula, in order (the model kit's ordered dict).
using QueryDict = std::vector<std::pair<std::string, projects::ValueOrFormula>>;

// What a filter needs of the step that owns it: the loaded connection that
// a connection id stands for in the step's project (`Project.get_connection`
// with no fallback), or nullptr.
class QueryStep {
 public:
  virtual ~QueryStep() = default;
  [[nodiscard]] virtual ConnectionPtr get_connection(const std::optional<std::string>& connection_id) const = 0;
  // The table named `table_name` when the owner holds it itself (a
  // connection looking up records of the table it writes to), else
  // nullptr: the filter then finds it among its connection's tables.
  [[nodiscard]] virtual std::shared_ptr<Table> get_table(const std::string& table_name) const {
    static_cast<void>(table_name);
    return nullptr;
  }
};

// A set of values with Python's equality and hashing (1, 1.0 and True are
// one member, the first one added is kept), in the order added.
class ValueSet {
 public:
  ValueSet() = default;
  // Adds `v` unless an equal member is there; TypeError for a value that
  // cannot be a set member (a list, a mapping, a set).
  bool insert(const Value& v);
  bool insert(Value&& v);
  // Room for `count` members without regrowing on the way.
  void reserve(std::size_t count);
  [[nodiscard]] bool contains(const Value& v) const;  // TypeError as insert
  [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }
  [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
  [[nodiscard]] const std::vector<Value>& items() const noexcept { return items_; }
  [[nodiscard]] auto begin() const noexcept { return items_.begin(); }
  [[nodiscard]] auto end() const noexcept { return items_.end(); }
  friend bool operator==(const ValueSet& a, const ValueSet& b);

 private:
  std::vector<Value> items_;
  HashPositions index_;  // hash -> position, flat: a merged list holds a chunk's keys
};
using ValueSetPtr = std::shared_ptr<const ValueSet>;

// A set replaced whole: a reader sees the old set or the new one, never a
// set being built.
class SharedValueSet {
 public:
  SharedValueSet() = default;
  explicit SharedValueSet(ValueSetPtr set) : set_(std::move(set)) {}
  SharedValueSet(const SharedValueSet& other) : set_(other.load()) {}
  SharedValueSet& operator=(const SharedValueSet& other) {
    if (this != &other) store(other.load());
    return *this;
  }
  [[nodiscard]] ValueSetPtr load() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  void store(ValueSetPtr set) {
    std::lock_guard lock(mutex_);
    set_ = std::move(set);
  }

 private:
  mutable std::mutex mutex_;
  ValueSetPtr set_;
};

// ---------------------------------------------------------------------------

class Query {
 public:
  Query() = default;
  Query(const Query& other);
  Query& operator=(const Query& other);
  virtual ~Query() = default;

  // "basic", "native", "list", "atomic_standard" or "combined_standard".
  [[nodiscard]] virtual std::string_view type_name() const noexcept = 0;

  std::optional<std::string> connection_id;
  std::optional<std::string> table_name;
  // The owning step; never written, not owned.
  const QueryStep* step = nullptr;
  std::vector<projects::ValidationIssue> validation_issues;  // kept and written unchanged
  std::vector<std::string> variables_used;                    // kept and written unchanged

  // The creation check that every construction runs once the fields are
  // set: with a found connection and a non-empty table name, a connection
  // whose tables are loaded must hold the table (its error otherwise); when
  // they are not loaded, a warning is logged.
  void check_table() const;

  // Through the step's project when a step is set, else the first loaded
  // connection with `connection_id`; nullptr when none.
  [[nodiscard]] ConnectionPtr connection() const;
  // The table the owning step holds under `table_name`, else: nullptr
  // without a connection, a table name or loaded tables; the connection's
  // error when its loaded tables lack the table.
  [[nodiscard]] std::shared_ptr<Table> table() const;

  // Whether `record` passes, evaluating formulas with `variables`.
  [[nodiscard]] virtual bool record_passes_query(const Record& record, const Variables& variables) const = 0;
  // True only when the filter can never match, whatever the records hold.
  [[nodiscard]] virtual bool is_unsatisfiable(const Variables& variables) const = 0;
  [[nodiscard]] virtual projects::VariableSet uses_variables(const Variables& possible_variables) const = 0;
  // The fields a record test reads, so callers extract them with the records.
  [[nodiscard]] virtual std::set<std::string> get_referenced_fields() const = 0;
  // Few filters that together select at least what this one selects for any
  // of the variable lists; nullopt when it cannot be merged (Lookup).
  [[nodiscard]] virtual std::optional<std::vector<QueryPtr>> combine_on_variables(
      const std::vector<Variables>& variable_lists, const QueryLanguage* language = nullptr) const = 0;
  // One typed variable per field that an equality of the filter fixes.
  [[nodiscard]] virtual Variables field_values(const Variables& variables) const = 0;

  virtual void set_connection_id(const std::optional<std::string>& connection_id);
  virtual void set_table_name(const std::optional<std::string>& table_name);
  virtual void set_step(const QueryStep* step);

  // A field's value as text through the field's data type (the string type
  // for kinds without one), and back. KeyError naming a field the table lacks.
  [[nodiscard]] static std::string encode_field_value(const Table& table, const std::string& field_name,
                                                      const Value& value);
  [[nodiscard]] static Value decode_field_value(const Table& table, const std::string& field_name,
                                                const std::string& string_value);
  // The data type decode_field_value reads the field's texts with, for a
  // caller decoding many texts of one field. KeyError as above.
  [[nodiscard]] static const DataType& field_value_type(const Table& table, const std::string& field_name);

  // The dictionary form whose "type" (or else "type_name") names a kind's
  // class ("BasicQuery", ..., "StandardQuery"); the kind loads it.
  [[nodiscard]] static QueryPtr load_from_dict(const std::optional<std::string>& connection_id,
                                               const std::optional<std::string>& table_name, const ValueMap& obj,
                                               const Variables& variables, bool strict = true);

  // The debugging text (`__repr__`).
  [[nodiscard]] virtual std::string repr() const = 0;
  [[nodiscard]] virtual QueryPtr clone() const = 0;

  // The stored form (`QueryAnnotated`): the five kinds by `type_name`.
  static const model::UnionBase<Query>& model_union();
  static const model::SchemaBase& model_schema();  // the base fields, for the kinds
  [[nodiscard]] Value to_value() const;
  // Reads a stored filter. A filter whose table is gone from a loaded
  // connection is kept with a warning, so what holds it stays loadable.
  [[nodiscard]] static QueryPtr from_value(const Value& stored);
};

// ---------------------------------------------------------------------------

class BasicQuery final : public Query {
 public:
  static constexpr std::string_view kTypeName = "basic";
  [[nodiscard]] std::string_view type_name() const noexcept override { return kTypeName; }

  // Field name to the constant or formula the field must equal; all hold.
  QueryDict query_dict;

  [[nodiscard]] static std::shared_ptr<BasicQuery> create(std::optional<std::string> connection_id,
                                                          std::optional<std::string> table_name,
                                                          QueryDict query_dict);

  [[nodiscard]] bool record_passes_query(const Record& record, const Variables& variables) const override;
  [[nodiscard]] bool is_unsatisfiable(const Variables& variables) const override;
  [[nodiscard]] projects::VariableSet uses_variables(const Variables& possible_variables) const override;
  [[nodiscard]] std::set<std::string> get_referenced_fields() const override;
  [[nodiscard]] std::optional<std::vector<QueryPtr>> combine_on_variables(
      const std::vector<Variables>& variable_lists, const QueryLanguage* language = nullptr) const override;
  [[nodiscard]] Variables field_values(const Variables& variables) const override;
  [[nodiscard]] static std::shared_ptr<BasicQuery> load_from_dict(const std::optional<std::string>& connection_id,
                                                                  const std::optional<std::string>& table_name,
                                                                  const ValueMap& obj, const Variables& variables,
                                                                  bool strict = true);
  // One pair's test: the raw values, then their texts by the field's type.
  [[nodiscard]] static bool check_pair(const Record& record, const std::string& field_name, const Value& query_value);

  [[nodiscard]] std::string repr() const override;
  [[nodiscard]] QueryPtr clone() const override { return std::make_shared<BasicQuery>(*this); }
  static const model::SchemaBase& model_schema();
};

class NativeQuery final : public Query {
 public:
  static constexpr std::string_view kTypeName = "native";
  [[nodiscard]] std::string_view type_name() const noexcept override { return kTypeName; }

  NativeQuery();
  // The query in the target's own syntax, constant or formula.
  projects::ValueOrFormula query_string;
  std::int64_t schema_version = 1;

  [[nodiscard]] static std::shared_ptr<NativeQuery> create(std::optional<std::string> connection_id,
                                                           std::optional<std::string> table_name,
                                                           projects::ValueOrFormula query_string);

  // Throws NotImplementedError (no message).
  [[nodiscard]] bool record_passes_query(const Record& record, const Variables& variables) const override;
  [[nodiscard]] bool is_unsatisfiable(const Variables& variables) const override;
  [[nodiscard]] projects::VariableSet uses_variables(const Variables& possible_variables) const override;
  [[nodiscard]] std::set<std::string> get_referenced_fields() const override;
  [[nodiscard]] std::optional<std::vector<QueryPtr>> combine_on_variables(
      const std::vector<Variables>& variable_lists, const QueryLanguage* language = nullptr) const override;
  // Throws ValueError "Native queries do not support generating field values".
  [[nodiscard]] Variables field_values(const Variables& variables) const override;
  [[nodiscard]] static std::shared_ptr<NativeQuery> load_from_dict(const std::optional<std::string>& connection_id,
                                                                   const std::optional<std::string>& table_name,
                                                                   const ValueMap& obj, const Variables& variables,
                                                                   bool strict = true);

  [[nodiscard]] std::string repr() const override;
  [[nodiscard]] QueryPtr clone() const override { return std::make_shared<NativeQuery>(*this); }
  static const model::SchemaBase& model_schema();
};

class ListQuery final : public Query {
 public:
  static constexpr std::string_view kTypeName = "list";
  [[nodiscard]] std::string_view type_name() const noexcept override { return kTypeName; }

  std::string field;
  std::optional<QueryExpression> expression;

  [[nodiscard]] static std::shared_ptr<ListQuery> create(std::optional<std::string> connection_id,
                                                         std::optional<std::string> table_name, std::string field,
                                                         std::optional<QueryExpression> expression,
                                                         ValueSetPtr values = nullptr);

  // The kept set (`values`), nullptr until computed or read.
  [[nodiscard]] ValueSetPtr values() const { return values_.load(); }
  void set_values(ValueSetPtr values);

  // The set for `variables`: the kept one when it was computed for the same
  // values of the variables the formula uses (a stored set counts as
  // computed for the first variables that ask), else evaluated again and
  // kept. `force_refresh` evaluates whenever there is a formula.
  [[nodiscard]] ValueSetPtr get_values(const Variables& variables, bool force_refresh = false) const;

  [[nodiscard]] bool record_passes_query(const Record& record, const Variables& variables) const override;
  [[nodiscard]] bool is_unsatisfiable(const Variables& variables) const override;
  [[nodiscard]] projects::VariableSet uses_variables(const Variables& possible_variables) const override;
  [[nodiscard]] std::set<std::string> get_referenced_fields() const override;
  [[nodiscard]] std::optional<std::vector<QueryPtr>> combine_on_variables(
      const std::vector<Variables>& variable_lists, const QueryLanguage* language = nullptr) const override;
  // Throws ValueError "List queries do not support generating field values".
  [[nodiscard]] Variables field_values(const Variables& variables) const override;
  [[nodiscard]] static std::shared_ptr<ListQuery> load_from_dict(const std::optional<std::string>& connection_id,
                                                                 const std::optional<std::string>& table_name,
                                                                 const ValueMap& obj, const Variables& variables,
                                                                 bool strict = true);

  [[nodiscard]] std::string repr() const override;
  [[nodiscard]] QueryPtr clone() const override { return std::make_shared<ListQuery>(*this); }
  static const model::SchemaBase& model_schema();

 private:
  struct Cache;
  [[nodiscard]] std::shared_ptr<Cache> cache() const;

  mutable SharedValueSet values_;
  // The variables' values the kept set was computed for, and earlier sets
  // by those values; a copy of the query starts its own.
  mutable std::shared_ptr<Cache> cache_;
  mutable std::mutex cache_mutex_;

 public:
  ListQuery() = default;
  ListQuery(const ListQuery& other);
  ListQuery& operator=(const ListQuery& other);
};

// ---------------------------------------------------------------------------

// The queries written in the built-in query language.
class StandardQuery : public Query {
 public:
  [[nodiscard]] virtual bool is_atomic() const noexcept = 0;

  // The text the query was built from (`query_string` at construction);
  // never written.
  std::optional<std::string> user_query_string;

  // The query as built-in query text: rendered by the installed renderer
  // when the table is found with fields, else (or when rendering fails or
  // gives nothing) the text it was built from, or "".
  [[nodiscard]] std::string query_string() const;

  // Parses built-in query text into a tree of standard queries; ValueError
  // with the exact message for malformed text.
  [[nodiscard]] static StandardQueryPtr load_from_vxn_query_string(const std::optional<std::string>& connection_id,
                                                                   const std::optional<std::string>& table_name,
                                                                   const std::string& query_string,
                                                                   const Variables& variables, bool strict = true);
  [[nodiscard]] static StandardQueryPtr parse_parts(const std::optional<std::string>& connection_id,
                                                    const std::optional<std::string>& table_name,
                                                    const std::vector<std::string>& parts, const Variables& variables,
                                                    bool strict);
  // {"type": "StandardQuery", "query_string": ...} parses the text; any
  // other "type" goes to the atomic or combined loader.
  [[nodiscard]] static QueryPtr load_from_dict(const std::optional<std::string>& connection_id,
                                               const std::optional<std::string>& table_name, const ValueMap& obj,
                                               const Variables& variables, bool strict = true);

  // `StandardQueryAnnotated`: the two kinds by `type_name`.
  static const model::UnionBase<StandardQuery>& model_union();
};

class AtomicStandardQuery final : public StandardQuery {
 public:
  static constexpr std::string_view kTypeName = "atomic_standard";
  [[nodiscard]] std::string_view type_name() const noexcept override { return kTypeName; }
  [[nodiscard]] bool is_atomic() const noexcept override { return true; }

  std::string field;
  Connective connective = Connective::IsEqualTo;
  std::optional<QueryExpression> expression;  // wins whenever present
  Value expression_value;                     // a fixed value, used only without expression
  // Is Equal To compares as the key matching does: two NaNs (floats or
  // decimals) are equal, as in the databases that hold NaN, and a text the
  // record's field type cannot read equals no value of another kind (a key
  // held in its column's own text, such as 24:00:00). Never stored.
  bool key_equality = false;

  // A condition with a formula, or with a fixed value (expression none).
  [[nodiscard]] static AtomicQueryPtr create(std::optional<std::string> connection_id,
                                             std::optional<std::string> table_name, std::string field,
                                             Connective connective, std::optional<QueryExpression> expression,
                                             Value expression_value = Value(), const QueryStep* step = nullptr,
                                             std::optional<std::string> query_string = std::nullopt);

  // The compared value: the formula over `variables`, else expression_value.
  [[nodiscard]] Value get_value(const Variables& variables) const;
  // The condition's value brought to the record's field type, as the record
  // test compares it: a text decoded when the record's value is not text.
  [[nodiscard]] static Value value_for_record(const Record& record, const std::string& field, const Value& record_value,
                                              const Value& query_value);

  // The connective applied to a record's value and the compared value (as
  // value_for_record gives it).
  [[nodiscard]] bool compare(const Value& record_value, const Value& query_value) const;

  [[nodiscard]] bool record_passes_query(const Record& record, const Variables& variables) const override;
  [[nodiscard]] bool is_unsatisfiable(const Variables& variables) const override;
  [[nodiscard]] projects::VariableSet uses_variables(const Variables& possible_variables) const override;
  [[nodiscard]] std::set<std::string> get_referenced_fields() const override;
  [[nodiscard]] std::optional<std::vector<QueryPtr>> combine_on_variables(
      const std::vector<Variables>& variable_lists, const QueryLanguage* language = nullptr) const override;
  [[nodiscard]] Variables field_values(const Variables& variables) const override;
  [[nodiscard]] static AtomicQueryPtr load_from_dict(const std::optional<std::string>& connection_id,
                                                     const std::optional<std::string>& table_name, const ValueMap& obj,
                                                     const Variables& variables, bool strict = true);
  // One condition "[field] operator value".
  [[nodiscard]] static AtomicQueryPtr load_from_vxn_query_string(const std::optional<std::string>& connection_id,
                                                                 const std::optional<std::string>& table_name,
                                                                 const std::string& query_string,
                                                                 const Variables& variables, bool strict = true);

  [[nodiscard]] std::string repr() const override;
  [[nodiscard]] QueryPtr clone() const override { return std::make_shared<AtomicStandardQuery>(*this); }
  static const model::SchemaBase& model_schema();
};

class CombinedStandardQuery final : public StandardQuery {
 public:
  static constexpr std::string_view kTypeName = "combined_standard";
  // The most fixed-value conditions, and AND groups, in one merged OR group.
  static constexpr std::size_t big_or_group_size = 50;
  static constexpr std::size_t big_or_size = 50;

  [[nodiscard]] std::string_view type_name() const noexcept override { return kTypeName; }
  [[nodiscard]] bool is_atomic() const noexcept override { return false; }

  std::optional<LogicalConnective> connective;
  std::vector<StandardQueryPtr> sub_queries;

  [[nodiscard]] static CombinedQueryPtr create(std::optional<std::string> connection_id,
                                               std::optional<std::string> table_name,
                                               std::optional<LogicalConnective> connective,
                                               std::vector<StandardQueryPtr> sub_queries,
                                               const QueryStep* step = nullptr,
                                               std::optional<std::string> query_string = std::nullopt);

  [[nodiscard]] bool record_passes_query(const Record& record, const Variables& variables) const override;
  [[nodiscard]] bool is_unsatisfiable(const Variables& variables) const override;
  [[nodiscard]] bool has_contradictory_equalities(const Variables& variables) const;
  [[nodiscard]] projects::VariableSet uses_variables(const Variables& possible_variables) const override;
  [[nodiscard]] std::set<std::string> get_referenced_fields() const override;
  [[nodiscard]] std::optional<std::vector<QueryPtr>> combine_on_variables(
      const std::vector<Variables>& variable_lists, const QueryLanguage* language = nullptr) const override;
  [[nodiscard]] Variables field_values(const Variables& variables) const override;
  // The conditions of the tree, depth first, left to right.
  [[nodiscard]] std::vector<AtomicQueryPtr> leaves() const;
  [[nodiscard]] static CombinedQueryPtr load_from_dict(const std::optional<std::string>& connection_id,
                                                       const std::optional<std::string>& table_name,
                                                       const ValueMap& obj, const Variables& variables,
                                                       bool strict = true);

  // Set the node's field, then every sub-query's.
  void set_connection_id(const std::optional<std::string>& connection_id) override;
  void set_table_name(const std::optional<std::string>& table_name) override;
  void set_step(const QueryStep* step) override;

  [[nodiscard]] std::string repr() const override;
  // A deep copy: the sub-queries are copied too.
  [[nodiscard]] QueryPtr clone() const override;
  static const model::SchemaBase& model_schema();
};

}  // namespace vx::filter
