/*
 * Turns a request body into a typed struct by hand. Each read first requires an object, then
 * checks the fields in a fixed order and passes a bad one to refuse with its field path, a message
 * and an error code. The lines after a refuse use the value as valid, so they rely on refuse not
 * returning.
 */
#include "api/schemas/relationships.hpp"

#include <cctype>

#include "api/schemas/body.hpp"

namespace vx::api::schemas {

using namespace body;

DiscoverRelationshipsRequest DiscoverRelationshipsRequest::read(const Value& body) {
  require_object(body);
  DiscoverRelationshipsRequest out;
  out.table_name = text(body, "table_name");
  if (out.table_name.empty()) {
    refuse({"table_name"}, "String should have at least 1 character", "string_too_short");
  }
  if (const Value* v = member(body, "force_refresh")) {
    // Booleans, and the texts and numbers request validation reads as one.
    if (v->is_bool()) {
      out.force_refresh = v->as_bool();
    } else if (v->is_int() && (v->as_int() == 0 || v->as_int() == 1)) {
      // Of the integers only 0 and 1 count: 1 gives true, 0 gives false, and 2 ends in the
      // bool_type refusal.
      out.force_refresh = v->as_int() == 1;
    } else if (v->is_string()) {
      std::string t;
      // The cast to unsigned char matters, as std::tolower is undefined for negative char values.
      // "TRUE" and "Yes" match below, " true" with a space does not.
      for (const char ch : v->as_string()) t += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (t == "true" || t == "1" || t == "yes" || t == "on" || t == "t" || t == "y") {
        out.force_refresh = true;
      } else if (t == "false" || t == "0" || t == "no" || t == "off" || t == "f" || t == "n") {
        out.force_refresh = false;
      } else {
        refuse({"force_refresh"}, "Input should be a valid boolean, unable to interpret input", "bool_parsing");
      }
    } else {
      refuse({"force_refresh"}, "Input should be a valid boolean", "bool_type");
    }
  }
  return out;
}

RelationshipQueryRequest RelationshipQueryRequest::read(const Value& body) {
  require_object(body);
  RelationshipQueryRequest out;
  out.field_name = text(body, "field_name");
  out.relationship_type = text(body, "relationship_type");
  if (out.relationship_type != "outgoing" && out.relationship_type != "incoming") {
    refuse({"relationship_type"}, "Input should be 'outgoing' or 'incoming'", "literal_error");
  }
  // An explicit null leaves source_table unset, like a missing key.
  if (const Value* v = member(body, "source_table"); v && !v->is_none()) {
    if (!v->is_string()) refuse({"source_table"}, "Input should be a valid string", "string_type");
    out.source_table = v->as_string();
  }
  out.offset = integer(body, "offset", false).value_or(0);
  if (out.offset < 0) refuse({"offset"}, "Input should be greater than or equal to 0", "greater_than_equal");
  // The default stands in only when there is no value, so a given 0 stays 0 and is refused below.
  out.limit = integer(body, "limit", false).value_or(10);
  if (out.limit <= 0) refuse({"limit"}, "Input should be greater than 0", "greater_than");
  if (out.limit > 100) refuse({"limit"}, "Input should be less than or equal to 100", "less_than_equal");
  return out;
}

}  // namespace vx::api::schemas
