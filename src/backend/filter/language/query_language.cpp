/*
 * Describes to the model kit how a query language and its helper records are read, checked and
 * written, and answers questions about what a loaded language can express. Reading fills the
 * fields through codecs and the schema, then runs post_init(), which derives the two bracket flags
 * and takes over the id of an attached data format set. The capability and connective lookups work
 * from the stored fields at each call and cache nothing. Code that fills a language by hand must
 * call post_init() itself once the AND and OR formats are in place.
 */
#include "backend/filter/language/query_language.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/core/errors.hpp"
#include "backend/formula/expression.hpp"

namespace vx::model {

// The specialisations in this namespace have to stand ahead of the schemas further down: C++
// requires an explicit specialisation to be declared before the first use that would instantiate
// the general template.
template <>
struct EnumTraits<filter::FormatType> {
  static constexpr EnumEntry<filter::FormatType> entries[] = {
      {filter::FormatType::InList, "InList", "In List"},
      {filter::FormatType::GroupedOrs, "GroupedOrs", "Grouped ORs"},
  };
};

// The context of a rendered query is a list of full variables.
template <>
struct Codec<projects::VariablePtr> {
  static Value json_schema(JsonSchemaBuilder& b) { return projects::variable_schema_ref(b); }
  // Turns exceptions from the variable reader into errors on the context, so one bad variable is
  // reported like other field errors. On failure `out` keeps its former value, because the
  // assignment happens only after from_json has returned.
  static bool read(const Value& v, projects::VariablePtr& out, ReadContext& ctx) {
    try {
      out = projects::Variable::from_json(v);
      return true;
    } catch (const ModelValidationError& e) {
      // One variable can have several issues; each is passed on with its own message and type
      // instead of being folded into one error.
      for (const auto& issue : e.issues()) ctx.error(issue.msg, issue.type);
    } catch (const Error& e) {
      ctx.error(e.what(), "value_error");
    }
    return false;
  }
  static Value write(const projects::VariablePtr& v) { return v ? v->to_json() : Value(); }
};

// A data format set given with a language (never written back): read by
// the set's own reader, older stored forms included.
template <>
struct Codec<std::shared_ptr<const DataFormatSet>> {
  static Value json_schema(JsonSchemaBuilder& b) { return detail::json_nullable(data_format_set_schema_ref(b)); }
  static bool read(const Value& v, std::shared_ptr<const DataFormatSet>& out, ReadContext& ctx) {
    // Null is an accepted input, in step with the nullable schema above, and it clears whatever
    // set `out` held before.
    if (v.is_none()) {
      out.reset();
      return true;
    }
    if (!v.is_map()) {
      ctx.error("Input should be a valid dictionary or instance of DataFormatSet", "model_type");
      return false;
    }
    // The set's reader gets a deep copy, so nothing it does to the map can reach the caller's
    // value.
    ValueMap copy = v.deep_copy().as_map();
    try {
      out = std::make_shared<const DataFormatSet>(DataFormatSet::from_map(copy));
      return true;
    } catch (const FormatSetValidationError& e) {
      ctx.error(e.what(), "value_error");
    }
    return false;
  }
  static Value write(const std::shared_ptr<const DataFormatSet>& set) { return set ? set->to_json() : Value(); }
};

}  // namespace vx::model

namespace vx::filter {

namespace {

// A connectives map whose keys must be comparison labels.
std::optional<model::CheckFailure> connective_labels_check(const Value& written) {
  // Stops at the first key that is not a label, so a map with several wrong keys reports one at a
  // time. An empty map passes, and the texts themselves, null included, are not examined here.
  for (const auto& [key, text] : written.as_map()) {
    if (key.is_string() && Connectives::from_label(key.as_string())) continue;
    // The list of accepted labels is built only once a key has failed; a valid map never pays for
    // it.
    std::vector<std::string_view> choices;
    for (const auto& m : Connectives::members()) choices.push_back(m.label);
    return model::CheckFailure{"Input should be " + model::detail::choices_text(choices) + " (key " +
                                   py_repr(key) + ")",
                               "enum"};
  }
  return std::nullopt;
}

// "Empty" in the capability sense: None, "", false, 0, [] or {}.
bool has_content(const projects::ValueOrFormula& f) {
  if (f.value.truthy()) return true;
  // The formula is not evaluated: any non-empty assignment counts as content, even one that would
  // yield an empty text.
  return f.assignment.has_value() && !f.assignment->empty();
}

// Decides which half of a ValueOrFormula applies: a non-empty assignment takes precedence over the
// constant, and an empty assignment falls back to it.
bool is_formula(const projects::ValueOrFormula& f) { return f.assignment.has_value() && !f.assignment->empty(); }

}  // namespace


// ---- records ----------------------------------------------------------------

const model::SchemaBase& ListQueryFormat::model_schema() {
  using L = ListQueryFormat;
  // Each describe, required or check belongs to the field named just before it, so a field and its
  // modifiers must be moved together. Both maximums must be at least 1, which rules out pieces
  // that could hold no value. The format type may be left out, in which case
  // supports_list_format() answers false.
  static const auto& schema = model::Schema<L>::define("ListQueryFormat")
                                  .field("format_type", &L::format_type).describe("The format type for the list query.")
                                  .field("separator", &L::separator).describe("Separator for 'In List' types.")
                                  .required()
                                  .field("prefix", &L::prefix).describe("Prefix for 'In List' types.")
                                  .required()
                                  .field("suffix", &L::suffix).describe("Suffix for 'In List' types.")
                                  .required()
                                  .field("list_max", &L::list_max).describe("Maximum number of values in a list.")
                                  .required()
                                  .check(model::ge(1))
                                  .field("grouped_or_max", &L::grouped_or_max).describe("Maximum number of values in a grouped OR.")
                                  .required()
                                  .check(model::ge(1))
                                  .field("supports_and_combinations", &L::supports_and_combinations).describe("Whether a list may stand in a filter beside other conditions joined by AND.")
                                  .field("supports_or_combinations", &L::supports_or_combinations).describe("Whether a list may stand in a filter beside other conditions joined by OR.");
  return schema;
}

const model::SchemaBase& QueryLanguageCapabilities::model_schema() {
  using C = QueryLanguageCapabilities;
  static const auto& schema = model::Schema<C>::define("QueryLanguageCapabilities")
                                  .field("supports_and", &C::supports_and)
                                  .required()
                                  .field("supports_or", &C::supports_or)
                                  .required()
                                  .field("supports_not", &C::supports_not)
                                  .required()
                                  .field("supports_in", &C::supports_in)
                                  .required()
                                  .field("schema_version", &C::schema_version);
  return schema;
}

const model::SchemaBase& QueryInstance::model_schema() {
  using I = QueryInstance;
  // The context list is read and written item by item through the VariablePtr codec above.
  static const auto& schema = model::Schema<I>::define("QueryInstance")
                                  .field("query_string", &I::query_string)
                                  .required()
                                  .field("context", &I::context)
                                  .required()
                                  .field("schema_version", &I::schema_version);
  return schema;
}

QueryLanguage::QueryLanguage() : id(new_identifier()) {}
// A copy keeps the source's id and shares its data format set and custom formula record through
// the pointers; only the default constructor draws a new identifier.
QueryLanguage::QueryLanguage(const QueryLanguage&) = default;
QueryLanguage& QueryLanguage::operator=(const QueryLanguage&) = default;
QueryLanguage::QueryLanguage(QueryLanguage&&) noexcept = default;
QueryLanguage& QueryLanguage::operator=(QueryLanguage&&) noexcept = default;
QueryLanguage::~QueryLanguage() = default;

const model::SchemaBase& QueryLanguage::model_schema() {
  using Q = QueryLanguage;
  static const auto& schema =
      model::Schema<Q>::define("QueryLanguage")
          .field("id", &Q::id)
          .field("name", &Q::name).describe("The language's name; endpoints may name it by it or by its id.")
          .required()
          .field("query_parameters", &Q::query_parameters).describe("Which query parameters a filter's request carries: the table's fields, parameters of its own, and whether they go into the request's parameters.")
          .required()
          .field("data_format_set_id", &Q::data_format_set_id).describe("The id of the adaptor's data format set that writes the filter's values.")
          .field("data_format_set", &Q::data_format_set).describe("The data format set itself, found by `data_format_set_id`. Read, never written.")
          .never_written()
          .field("connectives_map", &Q::connectives_map).describe("How the service writes each comparison, by the comparison's name (`Is Equal To`, `In`, ...).")
          .required()
          .check(model::Check{connective_labels_check})
          .field("atomic_query_format", &Q::atomic_query_format).describe("The template of one comparison, with `<field>`, `<connective>` and `<value>`.")
          .required()
          .field("and_format", &Q::and_format).describe("The template that joins two conditions by AND, with `<A>` and `<B>`.")
          .required()
          .field("or_format", &Q::or_format).describe("The template that joins two conditions by OR; empty: the service takes no OR.")
          .required()
          .field("not_format", &Q::not_format).describe("The template that negates a condition; empty: the service takes no NOT.")
          .required()
          .field("list_query_format", &Q::list_query_format).describe("How a comparison with a list of values is written; null: such a filter is refused.")
          .required()
          .field("final_format", &Q::final_format).describe("The template the whole filter is put into, with `<query>`.")
          .required()
          .field("custom_query_build", &Q::custom_query_build).describe("A formula that builds the whole filter in place of the templates.")
          .field("schema_version", &Q::schema_version).describe("The form the language is stored in.")
          .computed("capabilities",
                    [](const Q& q) { return model::to_value(q.capabilities()); }).describe("What filters the language can write. Worked out, not read.")
          // Construction completion. The kit hands validators the object it
          // has just filled; the derived flags are set here, once, and a
          // format that gives no text refuses the language.
          .validate([](const Q& read) -> std::optional<std::string> {
            try {
              // The validator receives a const reference while post_init() has to set members,
              // hence the cast. It is valid only as long as the object being read was not itself
              // created const.
              const_cast<Q&>(read).post_init();
            } catch (const ValueError& e) {
              // A returned text refuses the language with that message; nullopt accepts it.
              return std::string(e.what());
            }
            return std::nullopt;
          });
  return schema;
}

// The output carries the computed capabilities but not the data format set, only its id, so a
// language read back from it has to have its set attached again.
Value QueryLanguage::to_json() const { return model::to_value(*this); }

QueryLanguage QueryLanguage::from_json(const Value& v) { return model::from_value<QueryLanguage>(v); }

// ---- construction and capabilities -------------------------------------------

void QueryLanguage::post_init() {
  // The flags are a snapshot: changing and_format or or_format later leaves them stale until
  // post_init() runs again.
  and_format_has_brackets = format_has_outer_brackets(and_format);
  or_format_has_brackets = format_has_outer_brackets(or_format);
  // An attached set overrides an id that was read or assigned earlier; without a set, the stored
  // id stays as it is.
  if (data_format_set) data_format_set_id = data_format_set->id;
}

// For a constant the placeholders stay unreplaced, which does not disturb the brackets. "(<A> AND
// <B>)" gives true, as the first bracket closes at the last character. "(<A>) AND (<B>)" gives
// false: it also starts and ends with brackets, but the depth is back to 0 at index 4 of 15
// characters.
bool QueryLanguage::format_has_outer_brackets(const projects::ValueOrFormula& value_or_formula) {
  Value text;
  if (is_formula(value_or_formula)) {
    ValueMap sample;
    sample.set(Value("A"), Value("A"));
    sample.set(Value("B"), Value("B"));
    sample.set(Value("sub_queries"), Value::list());
    try {
      text = formula::Expression(*value_or_formula.assignment).evaluate(nullptr, &sample);
    } catch (const std::exception&) {
      // A formula that cannot cope with the sample values does not refuse the language; it merely
      // counts as having no outer brackets, so none are assumed to be removable.
      return false;
    }
  } else {
    text = value_or_formula.value;
  }
  // This check stands outside the try block so that its ValueError reaches the caller instead of
  // becoming false. A null constant is refused here, while an empty string is text and goes on to
  // give false.
  if (!text.is_string()) {
    throw ValueError("Value or formula " + value_or_formula.to_string() + " must evaluate to a string. Got " +
                     text.type_name() + " instead.");
  }
  const std::string& s = text.as_string();
  if (s.empty() || s.front() != '(' || s.back() != ')') return false;
  int depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '(') {
      ++depth;
    } else if (s[i] == ')') {
      --depth;
      if (depth < 0) return false;
      // The opening bracket has found its partner before the end, so the two outer characters are
      // not one pair.
      if (depth == 0 && i + 1 != s.size()) return false;
    }
  }
  // A text such as "((A)" gets through the loop but ends at depth 1, so it is not counted as
  // wrapped.
  return depth == 0;
}

QueryLanguageCapabilities QueryLanguage::capabilities() const {
  QueryLanguageCapabilities c;
  c.supports_and = has_content(and_format);
  c.supports_or = has_content(or_format);
  c.supports_not = has_content(not_format);
  // True for In List only: a Grouped ORs language answers false here although
  // supports_list_format() answers true. A missing format type compares unequal and gives false
  // too.
  c.supports_in = list_query_format && list_query_format->format_type == FormatType::InList;
  return c;
}

const std::string* QueryLanguage::custom_query_build_text() const {
  // Both layers need testing, since the optional may hold a null pointer.
  if (!custom_query_build || !*custom_query_build) return nullptr;
  // The pointer leads into the shared formula record, so it must not outlive the last holder of
  // that record.
  return &(*custom_query_build)->expression_string;
}

bool QueryLanguage::supports_list_format() const {
  return list_query_format.has_value() && list_query_format->format_type.has_value();
}

bool QueryLanguage::supports_or_format() const { return has_content(or_format); }

const std::optional<std::string>* QueryLanguage::connective_entry(Connective connective) const {
  const std::string_view label = Connectives::label(connective);
  // Entries are searched in stored order, and the first match wins if a label occurs twice. The
  // returned pointer refers into connectives_map and becomes invalid when that vector is
  // reallocated or replaced.
  for (const auto& [key, text] : connectives_map) {
    if (key == label) return &text;
  }
  return nullptr;
}

std::optional<std::string> QueryLanguage::connective_text(Connective connective) const {
  const auto* entry = connective_entry(connective);
  // A missing entry and an entry holding null both come out as nullopt; a caller that must tell
  // them apart needs connective_entry().
  return entry != nullptr ? *entry : std::nullopt;
}

}  // namespace vx::filter
