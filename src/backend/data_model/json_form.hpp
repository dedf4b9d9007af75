#pragma once
// Reading the JSON forms that are not plain field lists (records with
// post-construction rules, polymorphic kinds, values kept as given): a reader
// over the model kit's read context, so these records report their problems
// exactly as the declared models do (every problem at once, dotted
// locations, ModelValidationError).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/core/model.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"

namespace vx::model {

// A mapping of text keys to values of any kind (a record's context, a
// field's context), kept in its order.
template <>
struct Codec<ValueMap> {
  static Value json_schema(JsonSchemaBuilder&) { return detail::json_type("object"); }
  static bool read(const Value& v, ValueMap& out, ReadContext& ctx) {
    if (!v.is_map()) {
      ctx.error("Input should be a valid dictionary", "dict_type");
      return false;
    }
    for (const auto& [k, item] : v.as_map()) {
      if (!k.is_string()) {
        ctx.error("Input should be a valid string", "string_type");
        return false;
      }
    }
    out = v.as_map();
    return true;
  }
  static Value write(const ValueMap& m) {
    Value out = Value::map();
    out.as_map() = m;
    return out;
  }
};

}  // namespace vx::model

namespace vx {

using ValidationError = model::ModelValidationError;

// Reads the keys of one JSON object. Missing or mistyped keys are noted, not
// thrown, so one call to `finish` reports them all.
class FormReader {
 public:
  FormReader(std::string model, const Value& input);

  [[nodiscard]] bool ok() const noexcept { return state_->ctx.issue_count() == 0; }
  [[nodiscard]] const ValueMap* object() const noexcept { return object_; }
  [[nodiscard]] bool has(std::string_view key) const;
  [[nodiscard]] const Value* raw(std::string_view key) const;

  std::string required_string(std::string_view key);
  std::optional<std::string> optional_string(std::string_view key);
  bool boolean(std::string_view key, bool fallback);
  std::int64_t integer(std::string_view key, std::int64_t fallback);
  // Any value; None when absent.
  Value any(std::string_view key);
  // A mapping with text keys; empty when absent. The map is copied.
  ValueMap string_map(std::string_view key);
  // A list of texts; `fallback` when absent (nullopt for null when `nullable`).
  std::optional<std::vector<std::string>> texts(std::string_view key, bool nullable,
                                                std::optional<std::vector<std::string>> fallback);

  // Reads the value under `key` with the model kit's codec for T (models,
  // lists of models, enums, ...); false when absent or invalid.
  template <class T>
  bool read(std::string_view key, T& out) {
    const Value* v = raw(key);
    return v != nullptr && read_with(key, *v, out);
  }

  // A reader for a nested object (problems land in this reader's list).
  [[nodiscard]] FormReader nested(std::string_view key, const Value& input) const;
  // A problem at this reader's location, under `key` when it is not empty.
  void problem(std::string_view key, std::string message, std::string type = "value_error");
  // Throws ValidationError when any problem was noted.
  void finish() const;

 private:
  struct State {
    std::string model;
    model::ReadContext ctx;
  };
  FormReader(std::shared_ptr<State> state, std::vector<model::LocPart> loc, const Value& input);
  template <class T>
  bool read_with(std::string_view key, const Value& v, T& out) {
    std::vector<model::LocPart> loc = loc_;
    loc.emplace_back(std::string(key));
    return walk(loc.data(), loc.data() + loc.size(), [&] { return model::Codec<T>::read(v, out, state_->ctx); });
  }
  // Runs `fn` with the read context stepped into [part, end).
  template <class Fn>
  bool walk(const model::LocPart* part, const model::LocPart* end, const Fn& fn) {
    if (part == end) return fn();
    model::ReadContext::Scope scope(state_->ctx, *part);
    return walk(part + 1, end, fn);
  }
  void report(const std::vector<model::LocPart>& loc, const std::string& message, const std::string& type);

  std::shared_ptr<State> state_;
  std::vector<model::LocPart> loc_;
  const ValueMap* object_ = nullptr;
};

// The value as the JSON writer takes it: dates, times and date-times as ISO
// 8601 text, durations as ISO 8601 durations, decimals as their text, bytes
// as bytes_json_form gives them, prices as {"amount", "currency"}; lists and
// maps converted item by item. Other values pass unchanged.
[[nodiscard]] Value json_ready(const Value& v);

// Bytes in a JSON answer or file: the text they encode when they are UTF-8,
// else their base64 form. Never the bytes themselves as text: bytes that
// are not UTF-8 would reach a client as lone surrogates, which no UTF-8
// client can hold.
[[nodiscard]] Value bytes_json_form(const Bytes& bytes);

// Optional text as a Value (None when absent).
[[nodiscard]] inline Value opt_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }
[[nodiscard]] inline Value opt_int(const std::optional<std::int64_t>& i) {
  return i ? Value(static_cast<long long>(*i)) : Value();
}

// A new map Value holding a copy of `m`.
[[nodiscard]] Value map_value(ValueMap m);

}  // namespace vx
