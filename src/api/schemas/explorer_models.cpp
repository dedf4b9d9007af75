// The schemas of the explorer bodies. The bodies are read by their own
// readers (queries.cpp, relationships.cpp), whose refusals name each place
// as request validation does; these declarations give the same fields,
// types, bounds and defaults to the API description.
#include "api/schemas/queries.hpp"
#include "api/schemas/relationships.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/filter/query.hpp"
#include "backend/projects/steps/step.hpp"

namespace vx::model {

// A filter of a request: one of the stored query kinds, or query text of
// the built-in language ({"type_name": "standard", "query_string": ...}).
template <>
struct Codec<api::schemas::NewQuery> {
  // Picks the reader by type_name. {"type_name": "standard", "query_string": "[age] > 5"} fills
  // `standard`; anything else, including a body that is no map or has no textual type_name, goes
  // to the reader of the stored kinds, which then decides on it. The other member is cleared
  // first, so an object that is reused never holds both. A stored kind that called itself
  // "standard" would never be reached.
  static bool read(const Value& v, api::schemas::NewQuery& out, ReadContext& ctx) {
    const Value* kind = v.is_map() ? v.as_map().find(std::string_view("type_name")) : nullptr;
    if (kind != nullptr && kind->is_string() && kind->as_string() == "standard") {
      out.stored.reset();
      out.standard.emplace();
      // `standard` is already engaged at this point and stays so whatever the result, so a caller
      // must go by the returned flag and not by which member is set.
      return api::schemas::NewStandardQuery::model_schema().read_into(&*out.standard, v, ctx);
    }
    out.standard.reset();
    return Codec<std::shared_ptr<filter::Query>>::read(v, out.stored, ctx);
  }
  // `standard` takes precedence, and a query holding neither member is written as null.
  static Value write(const api::schemas::NewQuery& q) {
    if (q.standard) return model::to_value(*q.standard);
    return q.stored ? q.stored->to_value() : Value();
  }
  static Value json_schema(JsonSchemaBuilder& b) {
    // Static so that the identity handed to the builder has the same address on every call, and
    // one that differs from other objects' addresses.
    static const char kIdentity[] = "NewQuery";
    return b.ref("NewQuery", kIdentity, [](JsonSchemaBuilder& inner) {
      Value out = Value::map();
      // The oneOf keyword accepts a body that fits exactly one alternative. The union of stored
      // kinds and the standard query are both added through the inner builder, so each is placed
      // as a reference and not written out again here.
      out.as_map().set(Value("oneOf"), Value::list({union_ref(inner, filter::Query::model_union()),
                                                    inner.ref(api::schemas::NewStandardQuery::model_schema())}));
      return out;
    });
  }
};

}  // namespace vx::model

namespace vx::api::schemas {

// The constant has to stay the same text that the NewQuery codec compares type_name with; if only
// one of them changed, the description would advertise a body that the codec sends to the stored
// kinds.
const model::SchemaBase& NewStandardQuery::model_schema() {
  static const auto& schema = model::Schema<NewStandardQuery>::define("NewStandardQuery")
                                  .constant("type_name", Value("standard")).describe("The kind of query.")
                                  .field("query_string", &NewStandardQuery::query_string).describe("The filter as text: `[field] > 5 AND [name] = 'Ada'`, with AND, OR, NOT, brackets and IN lists.").required();
  return schema;
}

// Only table_name must be given; the other members keep the defaults of the struct when they are
// left out.
const model::SchemaBase& InputQuery::model_schema() {
  static const auto& schema = model::Schema<InputQuery>::define("InputQuery")
                                  .field("table_name", &InputQuery::table_name).describe("The table of the connection the filter is for.").required()
                                  .field("query", &InputQuery::query).describe("The filter to read: a standard query whose `query_string` is the text to parse.")
                                  .field("variables", &InputQuery::variables).describe("Values for the variables the filter names, each a variable as a project stores it.")
                                  .field("disable_retries", &InputQuery::disable_retries).describe("For a count of records: send one attempt only, without the retry strategy. Parsing does not use it.");
  return schema;
}

// A check belongs to the field declared just before it, so the order of the chain matters. The
// limit has two, above 0 and up to 1000: 1 and 1000 pass, 0 and 1001 do not. An offset of 0 is the
// first page, while a truncate_values of 0 is out of range, since null is the way to ask for whole
// values. Changing a bound here changes the description, not the separate reader of the body.
const model::SchemaBase& QueryDataRequest::model_schema() {
  static const auto& schema = model::Schema<QueryDataRequest>::define("QueryDataRequest")
                                  .field("table_name", &QueryDataRequest::table_name).describe("The table of the connection to read.").required()
                                  .field("query", &QueryDataRequest::query).describe("A filter the records must pass; none reads every record.")
                                  .field("fields", &QueryDataRequest::fields).describe("The fields to answer; null answers every field.")
                                  .field("variables", &QueryDataRequest::variables).describe("Values for the variables the filter names, each a variable as a project stores it.")
                                  .field("offset", &QueryDataRequest::offset).describe("How many of the matching records to skip before the page.").check(model::ge(0))
                                  .field("limit", &QueryDataRequest::limit).describe("The most records the page holds (1 to 1000).").required()
                                  .check(model::gt(0)).check(model::le(1000))
                                  .field("truncate_values", &QueryDataRequest::truncate_values).describe("Cut every text value longer than this many characters, ending it with a marker that gives its whole length; null answers every value whole.").check(model::gt(0));
  return schema;
}

// Being required only demands that the key is there; the minimum length also rules out an empty
// table name.
const model::SchemaBase& DiscoverRelationshipsRequest::model_schema() {
  static const auto& schema = model::Schema<DiscoverRelationshipsRequest>::define("DiscoverRelationshipsRequest")
                                  .field("table_name", &DiscoverRelationshipsRequest::table_name).required()
                                  .check(model::min_length(1))
                                  .field("force_refresh", &DiscoverRelationshipsRequest::force_refresh);
  return schema;
}

// Pages are smaller here than for QueryDataRequest: the limit runs from 1 to 100, both included,
// so 101 is already out of range. The source table may be left out.
const model::SchemaBase& RelationshipQueryRequest::model_schema() {
  static const auto& schema = model::Schema<RelationshipQueryRequest>::define("RelationshipQueryRequest")
                                  .field("field_name", &RelationshipQueryRequest::field_name).required()
                                  .field("relationship_type", &RelationshipQueryRequest::relationship_type).required()
                                  .described_as([](model::JsonSchemaBuilder&) {
                                    // Supplies the field's JSON Schema directly, as an enum of two
                                    // texts, and needs nothing from the builder. A further
                                    // direction would have to be added to this list to appear in
                                    // the API description.
                                    return model::detail::json_enum({"outgoing", "incoming"});
                                  })
                                  .field("source_table", &RelationshipQueryRequest::source_table)
                                  .field("offset", &RelationshipQueryRequest::offset).check(model::ge(0))
                                  .field("limit", &RelationshipQueryRequest::limit).check(model::ge(1))
                                  .check(model::le(100));
  return schema;
}

}  // namespace vx::api::schemas
