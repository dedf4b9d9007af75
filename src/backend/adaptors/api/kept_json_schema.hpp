#pragma once
// The model kit's reader and writer for records that read and write
// themselves (`bool read_json(const Value&, model::ReadContext&)`,
// `Value to_json() const`), held by shared pointer: the kept stand-ins of
// kept_json.hpp among them. Include only in .cpp files that declare a
// schema holding such records.
#include <concepts>
#include <memory>

#include "backend/core/model_schema.hpp"

namespace vx::adaptors::api {

template <class T>
concept SelfReadRecord = !model::Model<T> && !model::UnionModel<T> &&
                         requires(T& t, const T& ct, const Value& v, model::ReadContext& ctx) {
                           { t.read_json(v, ctx) } -> std::same_as<bool>;
                           { ct.to_json() } -> std::same_as<Value>;
                         };

// The schema of such a record: its own description when it offers one
// (`static Value describe_schema(model::JsonSchemaBuilder&)`), else an object.
template <class T>
Value self_read_schema(model::JsonSchemaBuilder& b) {
  if constexpr (requires { T::describe_schema(b); }) {
    return T::describe_schema(b);
  } else {
    return model::detail::json_type("object");
  }
}

}  // namespace vx::adaptors::api

namespace vx::model {

template <adaptors::api::SelfReadRecord T>
struct Codec<std::shared_ptr<T>> {
  static Value json_schema(JsonSchemaBuilder& b) { return adaptors::api::self_read_schema<T>(b); }
  static bool read(const Value& v, std::shared_ptr<T>& out, ReadContext& ctx) {
    auto obj = std::make_shared<T>();
    if (!obj->read_json(v, ctx)) return false;
    out = std::move(obj);
    return true;
  }
  static Value write(const std::shared_ptr<T>& p) { return p ? p->to_json() : Value(); }
};

template <adaptors::api::SelfReadRecord T>
struct Codec<T> {
  static Value json_schema(JsonSchemaBuilder& b) { return adaptors::api::self_read_schema<T>(b); }
  static bool read(const Value& v, T& out, ReadContext& ctx) {
    out = T{};
    return out.read_json(v, ctx);
  }
  static Value write(const T& t) { return t.to_json(); }
};

}  // namespace vx::model
