#pragma once
// The model kit: every persisted or exchanged record is a plain struct whose
// fields are declared once, in its .cpp, with the builder of
// `model_schema.hpp`. From that one declaration the kit reads the record from
// a Value or JSON text (every invalid field reported at once, with its
// dotted location) and writes it back (declared key order, absent optionals
// as null, computed fields last).
//
// This header is light on purpose: a model's own header only declares
//     static const vx::model::SchemaBase& model_schema();
// and its users read and write it through the functions below.
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/value.hpp"

namespace vx::model {

// One step of a location: a key, or an index into a list.
using LocPart = std::variant<std::string, std::int64_t>;

// One invalid input, shaped like the entries of the API's 422 answers.
struct Issue {
  std::vector<LocPart> loc;
  std::string msg;
  std::string type;

  // "steps.2.field_mappings.0.type_name"
  [[nodiscard]] std::string loc_text() const;
  friend bool operator==(const Issue&, const Issue&) = default;
};

// Every invalid input of one read, gathered. The message lists them, one
// location and message per line.
class ModelValidationError : public ValueError {
 public:
  ModelValidationError(std::string model_name, std::vector<Issue> issues);
  [[nodiscard]] const char* kind() const noexcept override { return "ValidationError"; }
  [[nodiscard]] const std::string& model_name() const noexcept { return model_name_; }
  [[nodiscard]] const std::vector<Issue>& issues() const noexcept { return issues_; }
  // [{"loc": [...], "msg": "...", "type": "..."}, ...] for the API's 422 body.
  [[nodiscard]] Value to_value() const;

 private:
  std::string model_name_;
  std::vector<Issue> issues_;
};

// Where a read is: the current location and the issues found so far.
class ReadContext {
 public:
  void error(std::string msg, std::string type);
  // Issues of a nested read made on its own (a reader outside the kit),
  // placed below the current location.
  void add_nested(const std::vector<Issue>& nested);
  [[nodiscard]] const std::vector<Issue>& issues() const noexcept { return issues_; }
  [[nodiscard]] std::size_t issue_count() const noexcept { return issues_.size(); }

  // Pushes one location step for the life of the scope. A key or an index
  // is built in place in the path: moving a temporary step in instead
  // makes GCC 12, once it inlines the variant's move into large readers,
  // report the alternative the step does not hold as maybe uninitialised.
  class Scope {
   public:
    Scope(ReadContext& ctx, std::string key) : ctx_(ctx) {
      ctx_.path_.emplace_back(std::in_place_type<std::string>, std::move(key));
    }
    Scope(ReadContext& ctx, std::int64_t index) : ctx_(ctx) {
      ctx_.path_.emplace_back(std::in_place_type<std::int64_t>, index);
    }
    Scope(ReadContext& ctx, const LocPart& part) : ctx_(ctx) { ctx_.path_.push_back(part); }
    ~Scope() { ctx_.path_.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ReadContext& ctx_;
  };

 private:
  std::vector<LocPart> path_;
  std::vector<Issue> issues_;
};

class SchemaBase;

// Collects the JSON Schemas (2020-12) of models and unions as they are
// described: each named model or union becomes one component, reached by
// `{"$ref": "<prefix><name>"}`, so a model used in many places is written
// once and recursive models terminate.
class JsonSchemaBuilder {
 public:
  explicit JsonSchemaBuilder(std::string ref_prefix = "#/components/schemas/");

  // A reference to the component `name`; `make` writes it the first time.
  // `identity` tells two different schemas of the same name apart: the later
  // one gets a numbered name, so neither hides the other.
  [[nodiscard]] Value ref(const std::string& name, const void* identity,
                          const std::function<Value(JsonSchemaBuilder&)>& make);
  [[nodiscard]] Value ref(const SchemaBase& schema);
  // The component a reference made by this builder points to (nullptr for
  // another reference).
  [[nodiscard]] const Value* resolve(const Value& reference) const;
  [[nodiscard]] const std::string& ref_prefix() const noexcept { return prefix_; }
  // Every component written so far, by name, in the order first met.
  [[nodiscard]] const Value& components() const noexcept { return components_; }

 private:
  std::string prefix_;
  Value components_;
  std::vector<std::pair<std::string, const void*>> owners_;
};

// The type-erased face of a model's schema. `Schema<T>` (model_schema.hpp)
// is the one implementation.
class SchemaBase {
 public:
  virtual ~SchemaBase() = default;
  [[nodiscard]] virtual const std::string& name() const noexcept = 0;
  // Fills `*obj` (a default-constructed T) from `v`; issues go to `ctx`.
  // Returns false when this call added issues.
  virtual bool read_into(void* obj, const Value& v, ReadContext& ctx) const = 0;
  [[nodiscard]] virtual Value write(const void* obj) const = 0;
  // The JSON Schema of what `read_into` accepts and `write` writes: every
  // field's type, default and constraints; computed fields read-only.
  [[nodiscard]] virtual Value json_schema(JsonSchemaBuilder& builder) const = 0;
};

template <class T>
concept Model = requires {
  { T::model_schema() } -> std::convertible_to<const SchemaBase&>;
};

// The type-erased face of a tagged union of models: the subclass is chosen
// by a tag key of the input (`type_name`, `type`, ...). `Union<Base>`
// (model_schema.hpp) is the one implementation.
template <class Base>
class UnionBase {
 public:
  virtual ~UnionBase() = default;
  [[nodiscard]] virtual const std::string& name() const noexcept = 0;
  // nullptr when the input is not valid; issues go to `ctx`.
  [[nodiscard]] virtual std::shared_ptr<Base> read(const Value& v, ReadContext& ctx) const = 0;
  [[nodiscard]] virtual Value write(const Base& obj) const = 0;
  // `oneOf` the kinds' schemas with a discriminator on the tag key, each
  // kind's schema pinning its tag.
  [[nodiscard]] virtual Value json_schema(JsonSchemaBuilder& builder) const = 0;
};

// A reference to the component of union `u` (its schema written once).
template <class Base>
[[nodiscard]] Value union_ref(JsonSchemaBuilder& builder, const UnionBase<Base>& u) {
  return builder.ref(u.name(), &u, [&u](JsonSchemaBuilder& b) { return u.json_schema(b); });
}

namespace detail {
// A union's schema from its tags and the references of their kinds. A kind
// whose own schema does not fix the tag to that one value is wrapped in a
// component of its own (`<kind>-<tag>`) that does, so exactly one member
// matches any body.
[[nodiscard]] Value tagged_union_schema(JsonSchemaBuilder& builder, const std::string& tag_key,
                                        const std::vector<std::pair<Value, Value>>& tag_refs);
// JSON Schema pieces: {"type": type} (with its format), anyOf, a nullable
// form, arrays and maps of an item schema, a text enum, a constant.
Value json_type(std::string_view type, std::string_view format = {});
// A whole number from `low` to `high`.
Value json_integer(std::int64_t low, std::int64_t high);
Value json_any_of(std::vector<Value> options);
Value json_nullable(Value schema);
Value json_array_of(Value items);
Value json_map_of(Value values);
Value json_enum(const std::vector<std::string_view>& texts);
Value json_const(const Value& constant);
// Whole numbers of a fixed set.
Value json_int_enum(const std::vector<std::int64_t>& members);
// A two-item array [key, value].
Value json_pair();
// A record read by a reader of its own rather than a declared schema: one
// component of that name, an object.
Value self_read_ref(JsonSchemaBuilder& b, const std::string& name);
// The same, its component made by `make`: what that reader takes.
Value self_read_ref(JsonSchemaBuilder& b, const std::string& name, const std::function<Value(JsonSchemaBuilder&)>& make);
}  // namespace detail

template <class B>
concept UnionModel = requires {
  { B::model_union() } -> std::convertible_to<const UnionBase<B>&>;
};

// Reads a model; throws ModelValidationError with every issue.
template <Model T>
[[nodiscard]] T from_value(const Value& v) {
  T obj{};
  ReadContext ctx;
  T::model_schema().read_into(&obj, v, ctx);
  if (ctx.issue_count() > 0) throw ModelValidationError(T::model_schema().name(), ctx.issues());
  return obj;
}

template <Model T>
[[nodiscard]] Value to_value(const T& obj) {
  return T::model_schema().write(&obj);
}

// Reads the subclass that the input's tag names.
template <UnionModel B>
[[nodiscard]] std::shared_ptr<B> from_value_union(const Value& v) {
  ReadContext ctx;
  std::shared_ptr<B> obj = B::model_union().read(v, ctx);
  if (ctx.issue_count() > 0 || !obj) throw ModelValidationError(B::model_union().name(), ctx.issues());
  return obj;
}

// Writes an object of any registered subclass of the union.
template <UnionModel B>
[[nodiscard]] Value union_to_value(const B& obj) {
  return B::model_union().write(obj);
}

// The current time in UTC, to the microsecond, aware (offset zero).
[[nodiscard]] DateTime utc_now();
// The UTC date-time (offset zero) of microseconds since the epoch.
[[nodiscard]] DateTime utc_from_microseconds(std::int64_t us);
// A stored timestamp's text (Codec<DateTime>'s form).
[[nodiscard]] std::string timestamp_text(const DateTime& dt);

// The JSON indent of stored files.
inline constexpr int kFileIndent = 4;

template <Model T>
[[nodiscard]] T from_json(std::string_view text) {
  return from_value<T>(json::parse(text));
}

template <Model T>
[[nodiscard]] std::string to_json(const T& obj, const json::WriteOptions& options = {}) {
  return json::dump(to_value(obj), options);
}

template <Model T>
[[nodiscard]] T load_file(const std::filesystem::path& path) {
  return from_value<T>(json::parse_file(path));
}

// Writes to a temporary name in the same folder, then renames into place.
template <Model T>
void save_file(const std::filesystem::path& path, const T& obj, int indent = kFileIndent) {
  json::WriteOptions options;
  options.indent = indent;
  json::write_file_atomic(path, json::dump(to_value(obj), options));
}

}  // namespace vx::model
