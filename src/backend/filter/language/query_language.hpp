#pragma once
// A query language described by data: the target system's text for each
// comparison, how one comparison, an AND, an OR and a NOT are written, how
// a comparison against a list of values is written, which data format set
// writes single values, and a last wrapping of the whole query. REST
// adaptor files carry such languages; one built-in language writes the
// system's own filter text (vxn_query_language.hpp).
//
// A language is read-only once built: rendering a query through it stores
// nothing, so one language serves any number of threads at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/core/model.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"
#include "backend/filter/connectives.hpp"
#include "backend/filter/language/query_parameters.hpp"
#include "backend/projects/variables.hpp"

namespace vx {
class DataFormatSet;
class Field;
class Table;
}  // namespace vx

namespace vx::formula {
struct ExpressionRecord;
}  // namespace vx::formula

namespace vx::filter {

class Query;
class CombinedStandardQuery;

// How a language writes a comparison against many values.
enum class FormatType : std::uint8_t { InList, GroupedOrs };

// Which text a rendering writes for each value: its own, or the same text
// percent-encoded as a URL writes a value (a URL's query is read back as
// form text, where a value's "+", "&", "%" or "#" would change what reaches
// the service). The formats' own text is written as it is either way.
enum class ValueText : std::uint8_t { plain, url };

class QueryLanguage;

// How a language writes a comparison against a list of values.
struct ListQueryFormat {
  std::optional<FormatType> format_type;  // none: the language writes no lists
  std::string separator;
  std::string prefix;
  std::string suffix;
  std::int64_t list_max = 1;
  std::int64_t grouped_or_max = 1;
  // Whether an IN may stand beside other conditions joined by AND / by OR.
  bool supports_and_combinations = true;
  bool supports_or_combinations = true;

  // The query texts that together cover every distinct value of `values`
  // (a list, tuple or set), at most list_max values (In List) or
  // grouped_or_max comparisons (Grouped ORs) to a text.
  [[nodiscard]] std::vector<std::string> format(const Table* table, const Value& values,
                                                const QueryLanguage& language, const std::string& field,
                                                ValueText value_text = ValueText::plain) const;
  // prefix + the distinct values' plain texts joined by separator + suffix.
  // With `field` and `language` given, an item that could change the list's
  // shape (it holds the separator, the suffix, or a quote character the
  // list's own texts use) is refused with a ValueError naming both.
  [[nodiscard]] std::string format_list(const Value& values, std::string_view field = {},
                                        const QueryLanguage* language = nullptr,
                                        ValueText value_text = ValueText::plain) const;

  static const model::SchemaBase& model_schema();
};

// Which combinations a language can write, derived from its formats.
struct QueryLanguageCapabilities {
  bool supports_and = false;
  bool supports_or = false;
  bool supports_not = false;
  bool supports_in = false;
  std::int64_t schema_version = 1;

  static const model::SchemaBase& model_schema();
};

// One rendered query and the variables that go with it when it is sent: the
// field values the query fixes. Never stored.
struct QueryInstance {
  std::string query_string;
  std::vector<projects::VariablePtr> context;
  std::int64_t schema_version = 1;
  // The same query with each value's text written for a URL
  // (ValueText::url); none when that changes nothing, and for a custom
  // query build, whose text is its formula's own. Not part of the model.
  std::optional<std::string> url_query_string{};

  static const model::SchemaBase& model_schema();
};

// The target's text for each comparison, keyed by the comparison's label
// ("Is Equal To") as adaptor files hold it. A comparison the map leaves out
// is one the language cannot write; an entry may hold null.
using ConnectivesMap = std::vector<std::pair<std::string, std::optional<std::string>>>;

class QueryLanguage {
 public:
  QueryLanguage();
  QueryLanguage(const QueryLanguage&);
  QueryLanguage& operator=(const QueryLanguage&);
  QueryLanguage(QueryLanguage&&) noexcept;
  QueryLanguage& operator=(QueryLanguage&&) noexcept;
  // Virtual so the filter model's tests may stand a language in.
  virtual ~QueryLanguage();

  std::string id;  // a new identifier unless given
  std::string name;
  QueryParameters query_parameters;
  std::optional<std::string> data_format_set_id;
  // Attached by the adaptor that owns the language (looked up by
  // data_format_set_id); shared, never written.
  std::shared_ptr<const DataFormatSet> data_format_set;
  ConnectivesMap connectives_map;
  projects::ValueOrFormula atomic_query_format;
  projects::ValueOrFormula and_format;
  projects::ValueOrFormula or_format;
  projects::ValueOrFormula not_format;
  std::optional<ListQueryFormat> list_query_format;
  projects::ValueOrFormula final_format;
  // When set, this formula builds the whole query text instead of the
  // formats. Held by pointer so this header stays free of the formula
  // engine's; none and an empty pointer both mean "not set".
  std::optional<std::shared_ptr<formula::ExpressionRecord>> custom_query_build;
  // Derived once at construction: the AND / OR format wraps its whole result
  // in one pair of brackets. Never read or written.
  bool and_format_has_brackets = false;
  bool or_format_has_brackets = false;
  std::int64_t schema_version = 1;

  // Construction completion: the two bracket flags, then the attached data
  // format set's id. Reading through the model kit runs it; a language
  // built in code calls it once its fields are set. Throws ValueError when
  // the AND or OR format does not give text.
  void post_init();

  [[nodiscard]] QueryLanguageCapabilities capabilities() const;
  // Does the format put one pair of brackets around its whole result?
  // Evaluated with A = "A", B = "B", sub_queries = []; a formula that fails
  // there answers false. Throws ValueError "Value or formula <vof> must
  // evaluate to a string. Got <type> instead." for a result that is not text.
  [[nodiscard]] static bool format_has_outer_brackets(const projects::ValueOrFormula& value_or_formula);

  // The map's entry for a comparison; nullptr when the map has none (an
  // entry holding null gives a pointer to an empty optional).
  [[nodiscard]] const std::optional<std::string>* connective_entry(Connective connective) const;
  // The language's text for a comparison; nullopt when it cannot write it.
  [[nodiscard]] virtual std::optional<std::string> connective_text(Connective connective) const;

  // The custom query build's formula text, or nullptr.
  [[nodiscard]] const std::string* custom_query_build_text() const;

  // A list format with a format type (In List or Grouped ORs).
  [[nodiscard]] virtual bool supports_list_format() const;
  // The OR format has a non-empty constant or formula.
  [[nodiscard]] virtual bool supports_or_format() const;
  [[nodiscard]] const std::string& str() const noexcept { return name; }

  // A format made text: a formula (non-empty assignment) evaluated over
  // `variables`, giving whatever it yields; otherwise the constant with its
  // <name> placeholders replaced in the variables' order.
  [[nodiscard]] static Value format_from_value_or_formula(const projects::ValueOrFormula& value_or_formula,
                                                          const ValueMap& variables);
  // A value as written in a query: a collection through the list format,
  // anything else through the data format set (a choice field's labels and
  // integer-string values first mapped). `field` is the table's field record
  // (null when the table lacks it: a collection needs none, a single value
  // is refused with a ValueError naming `field_name`).
  [[nodiscard]] Value format_value(const Field* field, const Value& value, std::string_view field_name = {},
                                   ValueText value_text = ValueText::plain) const;

  // One comparison: the null switch (an equality with a null value becomes
  // IS NULL where the language has that text), the value written through
  // format_value when `format_expression_values`, then the atomic format,
  // trimmed. KeyError naming a comparison the map has no entry for.
  [[nodiscard]] std::string format_atomic_query(const Table* table, const std::string& field, Connective connective,
                                                const Value& value, bool format_expression_values = true,
                                                ValueText value_text = ValueText::plain) const;
  // Rendered pieces joined by AND, OR or NOT (no connective: the empty
  // text). With `skip_brackets`, an AND / OR format known to wrap its result
  // loses that one outer pair.
  [[nodiscard]] std::string format_combined_query(std::optional<LogicalConnective> logical_connective,
                                                  const std::vector<std::string>& query_strings,
                                                  bool skip_brackets = false, bool top_level = false) const;

  // Refuses (ValueError) a standard query whose IN cannot be lifted to the
  // top, so that cutting its values over several queries keeps every other
  // condition.
  void validate_query(const Query& query) const;
  // Some NOT below `query` holds an IN leaf.
  [[nodiscard]] static bool has_in_inside_not(const CombinedStandardQuery& query);
  // An IN leaf is reachable from `query` through combinations of
  // `root_connective` alone.
  [[nodiscard]] static bool in_connective_at_flattened_top_level(const CombinedStandardQuery& query,
                                                                 std::optional<LogicalConnective> root_connective);

  // The query's texts in this language: by the custom query build when the
  // language has one, else validated and rendered through the formats. One
  // instance normally; one per chunk of a long IN; none when nothing can
  // match. `expression_values` false writes each comparison's formula text.
  // Each instance also carries its text for a URL where that differs.
  [[nodiscard]] std::vector<QueryInstance> build_query_instances(const Query& query,
                                                                 const std::vector<projects::VariablePtr>& variables,
                                                                 bool expression_values = true) const;
  // The instances in one of the two texts (query_string holds it; no
  // url_query_string).
  [[nodiscard]] std::vector<QueryInstance> build_sub_query_instances(
      const Query& query, const std::vector<projects::VariablePtr>& variables, bool expression_values = true,
      std::optional<LogicalConnective> parent_connective = std::nullopt, bool top_level = false,
      ValueText value_text = ValueText::plain) const;
  // The final format over one complete query text.
  [[nodiscard]] std::string apply_final_format(const Query& query, const std::vector<projects::VariablePtr>& variables,
                                               const std::string& q) const;

  [[nodiscard]] Value to_json() const;
  [[nodiscard]] static QueryLanguage from_json(const Value& v);
  static const model::SchemaBase& model_schema();
};

}  // namespace vx::filter
