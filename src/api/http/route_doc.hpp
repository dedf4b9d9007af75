#pragma once
// Schemas of bodies and answers for a route's RouteDoc, written from the
// models that read and write them, so the API description says what the
// server really accepts:
//
//   router.post("/save", handler, {.summary = "Save Connection",
//                                  .body = http::model_of<schemas::ConnectionCreate>,
//                                  .answer = http::model_of<schemas::ConnectionLight>});
#include "api/http/http.hpp"
#include "backend/core/model.hpp"
#include "backend/core/model_schema.hpp"

namespace vx::api::http {

template <model::Model M>
Value model_of(model::JsonSchemaBuilder& b) {
  return b.ref(M::model_schema());
}

template <model::UnionModel B>
Value union_of(model::JsonSchemaBuilder& b) {
  return model::union_ref(b, B::model_union());
}

// Whatever the model kit reads into a `T` (a model, a union pointer, a list).
template <class T>
Value codec_of(model::JsonSchemaBuilder& b) {
  return model::Codec<T>::json_schema(b);
}

// JSON null: the answer of a route that only confirms it did its work.
inline Value nothing(model::JsonSchemaBuilder& b) { return model::Codec<std::nullptr_t>::json_schema(b); }

// A JSON array of the model.
template <model::Model M>
Value list_of(model::JsonSchemaBuilder& b) {
  Value out = Value::map();
  out.as_map().set(Value("type"), Value("array"));
  out.as_map().set(Value("items"), b.ref(M::model_schema()));
  return out;
}

// One of several models, for a route whose answer depends on how it ran
// (a run started now, or a schedule made).
template <model::Model... Ms>
Value any_of(model::JsonSchemaBuilder& b) {
  return model::detail::json_any_of({b.ref(Ms::model_schema())...});
}

}  // namespace vx::api::http
