// The stored forms of the filter kinds: declared key order, the kinds told
// apart by `type_name`, standard queries writing their rendered text last.
#include <array>

#include "backend/adaptors/connection.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/formula/expression.hpp"
#include "backend/data_model/json_form.hpp"
#include "backend/filter/query.hpp"
#include "backend/logging/csv_logging.hpp"

namespace vx::model {

// The stored labels are the enumerations' own.
template <class E>
constexpr auto entries_of() {
  // The array's length comes from the label table itself, so adding a member to an enumeration's
  // labels extends its stored entries with no edit here. Binding the table as a constexpr
  // reference is what lets its size serve as a template argument.
  constexpr auto& members = EnumLabels<E>::members;
  std::array<EnumEntry<E>, members.size()> out{};
  for (std::size_t i = 0; i < members.size(); ++i) out[i] = {members[i].member, members[i].name, members[i].label};
  return out;
}

// This specialisation has to be visible before the schemas below name a Connective field, since
// its entries pair the enumerator with its name and the label used in stored data. They are worked
// out at compile time, so reading costs no set-up.
template <>
struct EnumTraits<filter::Connective> {
  static constexpr auto entries = entries_of<filter::Connective>();
};

// Built the same way as for Connective, so a changed label in EnumLabels changes what stored AND,
// OR and NOT combinations look like too.
template <>
struct EnumTraits<filter::LogicalConnective> {
  static constexpr auto entries = entries_of<filter::LogicalConnective>();
};

// A filter's formula: the stored expression object.
template <>
struct Codec<filter::QueryExpression, void> {
  // Refers to the expression record's own schema instead of repeating its members, so the two
  // descriptions cannot drift apart.
  static Value json_schema(JsonSchemaBuilder& b) { return b.ref(formula::ExpressionRecord::model_schema()); }
  // Checks run from the outside in: the value is a map, the text is present, the text is a string,
  // the issues parse. The target is assigned after the last check, so a failed read reports
  // through the context and leaves it as it was.
  static bool read(const Value& v, filter::QueryExpression& out, ReadContext& ctx) {
    if (!v.is_map()) {
      ctx.error("Input should be a valid dictionary or instance of Expression", "model_type");
      return false;
    }
    const Value* text = v.as_map().find("expression_string");
    if (text == nullptr) {
      // The scope adds the member's name to the error's location while it is alive, so the message
      // points at expression_string and not at the whole expression. It must be declared before
      // the call to error.
      ReadContext::Scope at(ctx, std::string("expression_string"));
      ctx.error("Field required", "missing");
      return false;
    }
    if (!text->is_string()) {
      ReadContext::Scope at(ctx, std::string("expression_string"));
      ctx.error("Input should be a valid string", "string_type");
      return false;
    }
    std::vector<projects::ValidationIssue> issues;
    // An absent member is accepted and leaves the list empty. One that is present goes to the
    // vector codec, which reports its own errors under this scope.
    if (const Value* stored = v.as_map().find("validation_issues")) {
      ReadContext::Scope at(ctx, std::string("validation_issues"));
      if (!Codec<std::vector<projects::ValidationIssue>>::read(*stored, issues, ctx)) return false;
    }
    // The expression is rebuilt from its text, and the other stored keys apart from
    // validation_issues are not consulted. The issues must be set after this assignment, which
    // replaces the whole object.
    out = filter::QueryExpression(text->as_string());
    out.set_validation_issues(std::move(issues));
    return true;
  }
  static Value write(const filter::QueryExpression& e) { return e.to_value(); }
};

// A list query's kept set: an array (order not significant), or null.
template <>
struct Codec<filter::SharedValueSet, void> {
  // The empty map is a JSON schema that accepts whatever item it is given, so the items' types are
  // left open; null is allowed beside the array.
  static Value json_schema(JsonSchemaBuilder&) { return detail::json_nullable(detail::json_array_of(Value::map())); }
  // Null and an empty array are kept apart: null stores a null pointer, while [] stores a pointer
  // to an empty set. The write below keeps the same difference, so a round trip does not turn one
  // into the other.
  static bool read(const Value& v, filter::SharedValueSet& out, ReadContext& ctx) {
    if (v.is_none()) {
      out.store(nullptr);
      return true;
    }
    if (!v.is_list()) {
      ctx.error("Input should be a valid set", "set_type");
      return false;
    }
    // The set is filled privately and stored once complete, so a reader of the shared slot does
    // not see it half built, and a bad item leaves the former set in place.
    auto set = std::make_shared<filter::ValueSet>();
    std::int64_t i = 0;
    for (const auto& item : v.as_list().items) {
      // The index is part of the error's location and counts from zero: if the third item is
      // refused, the error is placed at 2.
      ReadContext::Scope at(ctx, i++);
      try {
        // Inserting needs a hash of the item, and a TypeError from that becomes an ordinary read
        // error. Other exceptions pass through to the caller.
        set->insert(item);
      } catch (const TypeError&) {
        ctx.error("Input should be hashable", "is_hashable");
        return false;
      }
    }
    out.store(std::move(set));
    return true;
  }
  static Value write(const filter::SharedValueSet& shared) {
    // Loads the pointer once and works from that copy, which keeps the set alive through the loop
    // even if another one is stored meanwhile.
    const auto set = shared.load();
    if (!set) return Value();
    std::vector<Value> items;
    items.reserve(set->size());
    // Items come out in the set's own iteration order, which need not be the order they were read
    // in.
    for (const auto& v : *set) items.push_back(json_ready(v));
    return Value::list(std::move(items));
  }
};

}  // namespace vx::model

namespace vx::filter {

namespace {

// A stored filter whose table has gone from its loaded connection stays
// readable, so the project holding it can still be opened and mended; the
// loaders and code keep refusing it.
std::optional<std::string> check_table_on_read(const Query& q) {
  // Cancellation is caught first and rethrown, because the broader handler after it would
  // otherwise turn a cancelled run into a mere warning and carry on reading.
  try {
    q.check_table();
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    // The connection may be null and the table name unset, so both fall back to empty text in the
    // warning.
    const auto conn = q.connection();
    logger.warning("Query on table '" + q.table_name.value_or("") + "' of connection '" + (conn ? conn->name : "") +
                   "' was kept, but the connection has no such table: " + e.what());
  }
  // An empty result tells the schema there is nothing to report, so the filter is accepted whether
  // or not the check threw.
  return std::nullopt;
}

// Common start of the concrete kinds' schemas: type_name comes first, then the members inherited
// from Query, then whatever the caller chains on. As declaration order is the stored key order,
// this call has to open the chain.
template <class T>
model::Schema<T>& kind_schema(const char* class_name, std::string_view type_name) {
  return model::Schema<T>::define(class_name)
      .constant("type_name", Value(std::string(type_name)))
      .describe("The kind of filter.")
      .template inherit<Query>(Query::model_schema());
}

// Takes the base type so that both standard kinds can share it; the text is worked out at the
// moment of writing, not read from a stored member.
Value rendered_text(const StandardQuery& q) { return Value(q.query_string()); }

}  // namespace

// The schema is built on the first call and kept in a function-local static, which C++ initialises
// once even with several threads. The concrete kinds call this while building theirs, so the base
// is ready whatever order they are first used in.
const model::SchemaBase& Query::model_schema() {
  static const auto& schema = model::Schema<Query>::define("Query")
                                  .field("connection_id", &Query::connection_id)
                                  .describe("The connection whose table the filter applies to.")
                                  .field("table_name", &Query::table_name)
                                  .describe("The name of that table.")
                                  .field("validation_issues", &Query::validation_issues)
                                  .describe("Findings about the filter, kept and written back as they are.")
                                  .field("variables_used", &Query::variables_used)
                                  .describe("Names of variables, kept and written back as they are.")
                                  .validate(check_table_on_read);
  return schema;
}

const model::SchemaBase& BasicQuery::model_schema() {
  static const auto& schema = kind_schema<BasicQuery>("BasicQuery", kTypeName)
                                  .field("query_dict", &BasicQuery::query_dict)
                                  .describe("Field names, each with the constant or formula the field must equal; every pair must hold.");
  return schema;
}

const model::SchemaBase& NativeQuery::model_schema() {
  // The oldest form has no schema_version and may hold plain text; a
  // stored schema_version (whatever its value) leaves the input as it is.
  // The hook's own version key is never stored, so it runs on every read.
  static const auto& schema =
      kind_schema<NativeQuery>("NativeQuery", kTypeName)
          .field("query_string", &NativeQuery::query_string)
          .describe("The filter in the data source's own query language, as a constant or a formula that gives it.")
          .field("schema_version", &NativeQuery::schema_version)
          .describe("The form the filter is stored in: 1 when `query_string` is a constant or formula rather than bare text.")
          .version_key("native_query_form")
          .upgrade(1, [](ValueMap& m) {
            // Tests for the key's presence, so even a null schema_version stops the upgrade.
            if (m.contains(Value("schema_version"))) return;
            m.set(Value("schema_version"), Value(1));
            // The text is looked up after schema_version is added, so the pointer is not held
            // across an insertion into the same map. A query_string that is missing or not a
            // string is left alone, though the version has been set by then.
            if (Value* text = m.find("query_string"); text != nullptr && text->is_string()) {
              // Wraps bare text as a constant: "a = 1" becomes value "a = 1", assignment null and
              // schema_version 1. This inner version belongs to the wrapper and is separate from
              // the filter's own, set above.
              Value vof = Value::map();
              vof.as_map().set(Value("value"), *text);
              vof.as_map().set(Value("assignment"), Value());
              vof.as_map().set(Value("schema_version"), Value(1));
              *text = vof;
            }
          });
  return schema;
}

const model::SchemaBase& ListQuery::model_schema() {
  static const auto& schema = kind_schema<ListQuery>("ListQuery", kTypeName)
                                  .field("field", &ListQuery::field)
                                  .describe("The field whose value must be one of the list.")
                                  .required()
                                  .field("expression", &ListQuery::expression)
                                  .describe("The formula that gives the list.")
                                  .field("values", &ListQuery::values_)
                                  .describe("The list the formula last gave; worked out again when the filter is used.");
  return schema;
}

const model::SchemaBase& AtomicStandardQuery::model_schema() {
  using A = AtomicStandardQuery;
  // Two names are declared twice on purpose. The plain field accepts the member on reading and is
  // marked as not written; the computed one supplies what is written. Declaring the computed pair
  // last puts the rendered text at the end of the stored form.
  static const auto& schema = kind_schema<A>("AtomicStandardQuery", kTypeName)
                                  .field("field", &A::field)
                                  .describe("The field compared.")
                                  .required()
                                  .field("connective", &A::connective)
                                  .describe("The comparison, by its label, such as `Is Equal To`.")
                                  .required()
                                  .field("expression", &A::expression)
                                  .describe("The formula that gives the value compared with.")
                                  .field("expression_value", &A::expression_value)
                                  .describe("A fixed value compared with, used when there is no `expression`.")
                                  .never_written()
                                  .field("query_string", &A::user_query_string)
                                  .describe("The filter as text in the built-in query language; answered as it is worked out from the other members.")
                                  .never_written()
                                  // Dates, decimals and the like in their JSON forms.
                                  .computed("expression_value", [](const A& q) { return json_ready(q.expression_value); })
                                  .describe("A fixed value compared with, used when there is no `expression`.")
                                  .computed("query_string", [](const A& q) { return rendered_text(q); })
                                  .describe("The filter as text in the built-in query language.");
  return schema;
}

const model::SchemaBase& CombinedStandardQuery::model_schema() {
  using C = CombinedStandardQuery;
  // Unlike the atomic kind, neither connective nor sub_queries is marked required here. The text
  // is split into a read half and a computed half in the same way.
  static const auto& schema = kind_schema<C>("CombinedStandardQuery", kTypeName)
                                  .field("connective", &C::connective)
                                  .describe("How the parts combine: `AND`, `OR` or `NOT`.")
                                  .field("sub_queries", &C::sub_queries)
                                  .describe("The parts, each a comparison or another combination.")
                                  .field("query_string", &C::user_query_string)
                                  .describe("The filter as text in the built-in query language; answered as it is worked out from the other members.")
                                  .never_written()
                                  .computed("query_string", [](const C& q) { return rendered_text(q); })
                                  .describe("The filter as text in the built-in query language.");
  return schema;
}

// The value of type_name picks the concrete class, so a new kind of filter must be added here as
// well as given a schema. StandardQuery is absent because it is stored as one of its two concrete
// kinds.
const model::UnionBase<Query>& Query::model_union() {
  static const auto& u = model::Union<Query>::define("QueryAnnotated", "type_name")
                             .add<BasicQuery>(Value(std::string(BasicQuery::kTypeName)))
                             .add<NativeQuery>(Value(std::string(NativeQuery::kTypeName)))
                             .add<ListQuery>(Value(std::string(ListQuery::kTypeName)))
                             .add<AtomicStandardQuery>(Value(std::string(AtomicStandardQuery::kTypeName)))
                             .add<CombinedStandardQuery>(Value(std::string(CombinedStandardQuery::kTypeName)));
  return u;
}

// The narrower choice, for places that take a standard query: the basic, native and list kinds are
// not among its members.
const model::UnionBase<StandardQuery>& StandardQuery::model_union() {
  static const auto& u =
      model::Union<StandardQuery>::define("StandardQueryAnnotated", "type_name")
          .add<AtomicStandardQuery>(Value(std::string(AtomicStandardQuery::kTypeName)))
          .add<CombinedStandardQuery>(Value(std::string(CombinedStandardQuery::kTypeName)));
  return u;
}

// Writing through the union lets a caller holding a plain Query get the form of the object's
// concrete kind, type_name included, which from_value needs to pick the class again.
Value Query::to_value() const { return model_union().write(*this); }

QueryPtr Query::from_value(const Value& stored) { return model::from_value_union<Query>(stored); }

}  // namespace vx::filter
