#pragma once
// A data type inside a stored record ({"name": "<name>"}), for the model
// kit: the mappings' target type and a mapping variable's type. Null reads
// as none. Include only from .cpp files that declare a schema.
#include "backend/core/model_schema.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/projects/variables.hpp"

namespace vx::model {

template <>
struct Codec<const DataType*> {
  static Value json_schema(JsonSchemaBuilder& b) { return detail::json_nullable(projects::data_type_schema_ref(b)); }
  static bool read(const Value& v, const DataType*& out, ReadContext& ctx) {
    if (v.is_none()) {
      out = nullptr;
      return true;
    }
    try {
      out = &data_type_from_json(v);
      return true;
    } catch (const ValueError& e) {
      ctx.error(e.what(), "union_tag_invalid");
      return false;
    }
  }
  static Value write(const DataType* type) { return type ? type->model_json() : Value(); }
};

}  // namespace vx::model
