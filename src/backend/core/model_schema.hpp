#pragma once
// Declaring a model's fields. Include this only in the .cpp that defines a
// model's `model_schema()` (or a union's `model_union()`): it carries the
// templates that turn member types into readers and writers.
//
//   const vx::model::SchemaBase& Endpoint::model_schema() {
//     static const auto& schema = vx::model::Schema<Endpoint>::define("Endpoint")
//         .field("id", &Endpoint::id).required()
//         .field("path", &Endpoint::path).alias("url")
//         .field("timeout", &Endpoint::timeout).check(vx::model::ge(0))
//         .field("secret", &Endpoint::secret).never_written()
//         .field("aliases", &Endpoint::aliases).omitted_when_empty()
//         .computed("label", [](const Endpoint& e) { return vx::Value(e.id + e.path); });
//     return schema;
//   }
//
// Member types: bool, integers, double, std::string, vx::Value (anything),
// Decimal, enums with `EnumTraits`, other models, std::optional<X>,
// std::vector<X>, OrderedDict<X>, and std::shared_ptr<B> of a model or of a
// union base. A member's initializer is its default; `required()` makes a
// missing key an error. Errors use the messages and types that the API's
// clients know from Python validation errors ("Field required" / "missing").
// A member type of another kind gets a `Codec` specialisation in this file,
// beside the others, so every model sees the same one.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "backend/core/decimal.hpp"
#include "backend/core/model.hpp"
#include "backend/core/value_map.hpp"

namespace vx::model {

// A mapping that keeps its keys' order (Python dicts do, and the files we
// write back must too).
template <class X>
using OrderedDict = std::vector<std::pair<std::string, X>>;

// ---------------------------------------------------------------------------
// Enumerations: specialise EnumTraits with the members and their stored
// texts (labels). Reading accepts the label; with `by_name` also the name.
//
//   template <> struct vx::model::EnumTraits<Severity> {
//     static constexpr EnumEntry<Severity> entries[] = {
//         {Severity::Error, "Error", "error"}, ...};
//     static constexpr bool by_name = false;  // optional: also accept "Error"
//     static constexpr bool literal = true;   // optional: a fixed set of texts, not an enumeration
//   };

template <class E>
struct EnumEntry {
  E value;
  std::string_view name;
  std::string_view label;
};

template <class E>
struct EnumTraits;

template <class E>
concept LabelledEnum = std::is_enum_v<E> && requires { EnumTraits<E>::entries; };

namespace detail {
// "'a', 'b' or 'c'", as Python's validation messages list choices.
std::string choices_text(const std::vector<std::string_view>& labels);
std::optional<std::int64_t> parse_int_text(std::string_view s);
std::optional<double> parse_float_text(std::string_view s);
std::string value_repr(const Value& v);

}  // namespace detail

// ---------------------------------------------------------------------------
// Codecs: how one member type reads and writes.

template <class X, class Enable = void>
struct Codec;

template <>
struct Codec<bool> {
  static bool read(const Value& v, bool& out, ReadContext& ctx);
  static Value write(bool b) { return Value(b); }
  static Value json_schema(JsonSchemaBuilder&) { return detail::json_type("boolean"); }
};

template <>
struct Codec<std::int64_t> {
  static bool read(const Value& v, std::int64_t& out, ReadContext& ctx);
  static Value write(std::int64_t i) { return Value(i); }
  // Whole numbers of 64 bits: a larger one is refused on reading.
  static Value json_schema(JsonSchemaBuilder&) {
    return detail::json_integer(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, std::int64_t>>> {
  static bool read(const Value& v, I& out, ReadContext& ctx) {
    std::int64_t wide = 0;
    if (!Codec<std::int64_t>::read(v, wide, ctx)) return false;
    if (wide < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
        static_cast<std::uint64_t>(wide) > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      ctx.error("Input should be a valid integer, got a number out of range", "int_parsing");
      return false;
    }
    out = static_cast<I>(wide);
    return true;
  }
  static Value write(I i) { return Value(static_cast<std::int64_t>(i)); }
  // The range of I, as far as 64 signed bits reach (reading goes through them).
  static Value json_schema(JsonSchemaBuilder&) {
    constexpr auto top = std::numeric_limits<std::int64_t>::max();
    const auto high = static_cast<std::uint64_t>(std::numeric_limits<I>::max()) > static_cast<std::uint64_t>(top)
                          ? top
                          : static_cast<std::int64_t>(std::numeric_limits<I>::max());
    return detail::json_integer(static_cast<std::int64_t>(std::numeric_limits<I>::min()), high);
  }
};

template <>
struct Codec<double> {
  static bool read(const Value& v, double& out, ReadContext& ctx);
  static Value write(double d) { return Value(d); }
  static Value json_schema(JsonSchemaBuilder&) { return detail::json_type("number"); }
};

template <>
struct Codec<std::string> {
  static bool read(const Value& v, std::string& out, ReadContext& ctx);
  static Value write(const std::string& s) { return Value(s); }
  static Value json_schema(JsonSchemaBuilder&) { return detail::json_type("string"); }
};

template <>
struct Codec<Value> {
  static bool read(const Value& v, Value& out, ReadContext&) {
    out = v;
    return true;
  }
  static Value write(const Value& v) { return v; }
  // Any JSON value.
  static Value json_schema(JsonSchemaBuilder&) { return Value::map(); }
};

template <>
struct Codec<Decimal> {
  static bool read(const Value& v, Decimal& out, ReadContext& ctx);
  static Value write(const Decimal& d) { return Value(d); }
  // A number, or its exact text.
  static Value json_schema(JsonSchemaBuilder&) {
    return detail::json_any_of({detail::json_type("number"), detail::json_type("string")});
  }
};

// Timestamps as the stored files and the API write them: ISO 8601 with "T",
// the fraction only when it is not zero, "Z" for UTC and "+HH:MM" for other
// offsets. Reading takes any ISO 8601 date-time text, with or without an
// offset, and "Z".
template <>
struct Codec<DateTime> {
  static bool read(const Value& v, DateTime& out, ReadContext& ctx);
  static Value write(const DateTime& dt);
  // A time with its offset is an RFC 3339 date-time; a naive one (a run's
  // local time) has no offset, which that format requires, so it is
  // described by its pattern.
  static Value json_schema(JsonSchemaBuilder& b);
};

// Nothing: JSON null, the answer of a route that only confirms.
template <>
struct Codec<std::nullptr_t> {
  static bool read(const Value& v, std::nullptr_t&, ReadContext& ctx) {
    if (v.is_none()) return true;
    ctx.error("Input should be None", "none_required");
    return false;
  }
  static Value write(std::nullptr_t) { return Value(); }
  static Value json_schema(JsonSchemaBuilder&) { return detail::json_type("null"); }
};

// Time spans as the API writes them: ISO 8601 text ("P1DT2H3M4.5S", "PT0S",
// a leading "-" for negative spans). Reading takes a span, that text with
// days, weeks, hours, minutes and seconds (years and months have no fixed
// length), or a number of seconds.
template <>
struct Codec<Duration> {
  static bool read(const Value& v, Duration& out, ReadContext& ctx);
  static Value write(const Duration& d);
  static Value json_schema(JsonSchemaBuilder&) { return detail::json_type("string", "duration"); }
};

template <LabelledEnum E>
struct Codec<E> {
  static bool read(const Value& v, E& out, ReadContext& ctx) {
    if (v.is_string()) {
      const std::string& s = v.as_string();
      for (const auto& e : EnumTraits<E>::entries) {
        if (e.label == s) {
          out = e.value;
          return true;
        }
      }
      if constexpr (requires { EnumTraits<E>::by_name; }) {
        if (EnumTraits<E>::by_name) {
          for (const auto& e : EnumTraits<E>::entries) {
            if (e.name == s) {
              out = e.value;
              return true;
            }
          }
        }
      }
    }
    std::vector<std::string_view> labels;
    for (const auto& e : EnumTraits<E>::entries) labels.push_back(e.label);
    bool literal = false;
    if constexpr (requires { EnumTraits<E>::literal; }) literal = EnumTraits<E>::literal;
    ctx.error("Input should be " + detail::choices_text(labels), literal ? "literal_error" : "enum");
    return false;
  }
  static Value write(E value) {
    for (const auto& e : EnumTraits<E>::entries) {
      if (e.value == value) return Value(std::string(e.label));
    }
    throw ValueError("enumeration value without a label");
  }
  static Value json_schema(JsonSchemaBuilder&) {
    std::vector<std::string_view> texts;
    for (const auto& e : EnumTraits<E>::entries) texts.push_back(e.label);
    if constexpr (requires { EnumTraits<E>::by_name; }) {
      if (EnumTraits<E>::by_name) {
        for (const auto& e : EnumTraits<E>::entries) texts.push_back(e.name);
      }
    }
    return detail::json_enum(texts);
  }
};

template <Model M>
struct Codec<M> {
  static bool read(const Value& v, M& out, ReadContext& ctx) {
    out = M{};
    return M::model_schema().read_into(&out, v, ctx);
  }
  static Value write(const M& m) { return M::model_schema().write(&m); }
  static Value json_schema(JsonSchemaBuilder& b) { return b.ref(M::model_schema()); }
};

template <class X>
struct Codec<std::optional<X>> {
  static bool read(const Value& v, std::optional<X>& out, ReadContext& ctx) {
    if (v.is_none()) {
      out.reset();
      return true;
    }
    X x{};
    if (!Codec<X>::read(v, x, ctx)) return false;
    out = std::move(x);
    return true;
  }
  static Value write(const std::optional<X>& o) { return o ? Codec<X>::write(*o) : Value(); }
  static Value json_schema(JsonSchemaBuilder& b) { return detail::json_nullable(Codec<X>::json_schema(b)); }
};

template <class X>
struct Codec<std::vector<X>> {
  static bool read(const Value& v, std::vector<X>& out, ReadContext& ctx) {
    if (!v.is_list()) {
      ctx.error("Input should be a valid list", "list_type");
      return false;
    }
    out.clear();
    bool ok = true;
    std::int64_t i = 0;
    for (const auto& item : v.as_list().items) {
      ReadContext::Scope at(ctx, i++);
      X x{};
      if (Codec<X>::read(item, x, ctx)) {
        out.push_back(std::move(x));
      } else {
        ok = false;
      }
    }
    return ok;
  }
  static Value write(const std::vector<X>& xs) {
    std::vector<Value> items;
    items.reserve(xs.size());
    for (const auto& x : xs) items.push_back(Codec<X>::write(x));
    return Value::list(std::move(items));
  }
  static Value json_schema(JsonSchemaBuilder& b) { return detail::json_array_of(Codec<X>::json_schema(b)); }
};

template <class X>
struct Codec<std::vector<std::pair<std::string, X>>> {
  static bool read(const Value& v, OrderedDict<X>& out, ReadContext& ctx) {
    if (!v.is_map()) {
      ctx.error("Input should be a valid dictionary", "dict_type");
      return false;
    }
    out.clear();
    bool ok = true;
    for (const auto& [k, item] : v.as_map()) {
      if (!k.is_string()) {
        ReadContext::Scope at(ctx, detail::value_repr(k));
        ctx.error("Input should be a valid string", "string_type");
        ok = false;
        continue;
      }
      ReadContext::Scope at(ctx, k.as_string());
      X x{};
      if (Codec<X>::read(item, x, ctx)) {
        out.emplace_back(k.as_string(), std::move(x));
      } else {
        ok = false;
      }
    }
    return ok;
  }
  static Value write(const OrderedDict<X>& xs) {
    Value m = Value::map();
    for (const auto& [k, x] : xs) m.as_map().set(Value(k), Codec<X>::write(x));
    return m;
  }
  static Value json_schema(JsonSchemaBuilder& b) { return detail::json_map_of(Codec<X>::json_schema(b)); }
};

// A union base: the subclass named by the tag.
template <UnionModel B>
struct Codec<std::shared_ptr<B>> {
  static bool read(const Value& v, std::shared_ptr<B>& out, ReadContext& ctx) {
    out = B::model_union().read(v, ctx);
    return out != nullptr;
  }
  static Value write(const std::shared_ptr<B>& p) { return p ? B::model_union().write(*p) : Value(); }
  static Value json_schema(JsonSchemaBuilder& b) { return union_ref(b, B::model_union()); }
};

// A shared plain model (no union).
template <Model M>
  requires(!UnionModel<M>)
struct Codec<std::shared_ptr<M>> {
  static bool read(const Value& v, std::shared_ptr<M>& out, ReadContext& ctx) {
    auto m = std::make_shared<M>();
    if (!M::model_schema().read_into(m.get(), v, ctx)) return false;
    out = std::move(m);
    return true;
  }
  static Value write(const std::shared_ptr<M>& p) { return p ? M::model_schema().write(p.get()) : Value(); }
  static Value json_schema(JsonSchemaBuilder& b) { return b.ref(M::model_schema()); }
};

// ---------------------------------------------------------------------------
// Checks on a field's value, given in its written form. They return the
// message of a failed check.

struct CheckFailure {
  std::string msg;
  std::string type;
};
struct Check {
  std::function<std::optional<CheckFailure>(const Value&)> test;
  // The JSON Schema keyword that says the same ("minimum", "maxLength", ...)
  // and its bound; none for checks of our own.
  std::string keyword = {};
  double bound = 0;
};

namespace detail {
// Adds the keywords of `checks` to a field's schema ("minLength" becomes
// "minItems" on a list).
void apply_checks(Value& schema, const std::vector<Check>& checks);
}  // namespace detail

// Numbers at least / above / at most / below `bound`.
Check ge(double bound);
Check gt(double bound);
Check le(double bound);
Check lt(double bound);
// Texts and lists of at least / at most `n` characters or items.
Check min_length(std::size_t n);
Check max_length(std::size_t n);

// ---------------------------------------------------------------------------
// Fields.

template <class T>
class FieldBase {
 public:
  virtual ~FieldBase() = default;
  // False when the value was invalid (issues went to ctx).
  virtual bool read(T& obj, const Value& v, ReadContext& ctx) const = 0;
  [[nodiscard]] virtual Value write(const T& obj) const = 0;
  // The JSON Schema of the key's value.
  [[nodiscard]] virtual Value json_schema(JsonSchemaBuilder& b) const = 0;

  std::string key;
  std::vector<std::string> aliases;
  std::string description;
  std::vector<Check> checks;
  std::function<void(T&)> default_fn;  // for a missing key, when the initializer is not enough
  // The key's schema when its member type says less than its reader does
  // (a value read by a reader of its own); its checks still apply.
  std::function<Value(JsonSchemaBuilder&)> schema_fn;
  bool required = false;
  bool never_written = false;
  // A key added to a model that files already held without it: an empty
  // list is not written, so a file that never used it keeps its layout.
  bool omitted_when_empty = false;
  bool never_read = false;  // computed fields
  bool computed = false;
  // A value the server makes for each new object (an id, a creation time):
  // no default a client could copy into every object it sends.
  bool made_per_object = false;
};

template <class T, class M>
class MemberField final : public FieldBase<T> {
 public:
  explicit MemberField(M T::*member) : member_(member) {}
  bool read(T& obj, const Value& v, ReadContext& ctx) const override {
    if (!Codec<M>::read(v, obj.*member_, ctx)) return false;
    if (this->checks.empty()) return true;
    Value written = Codec<M>::write(obj.*member_);
    bool ok = true;
    for (const auto& c : this->checks) {
      if (auto failure = c.test(written)) {
        ctx.error(std::move(failure->msg), std::move(failure->type));
        ok = false;
      }
    }
    return ok;
  }
  Value write(const T& obj) const override { return Codec<M>::write(obj.*member_); }
  Value json_schema(JsonSchemaBuilder& b) const override {
    Value schema = Codec<M>::json_schema(b);
    detail::apply_checks(schema, this->checks);
    return schema;
  }

 private:
  M T::*member_;
};

// A key whose value is fixed: a union's tag, or a Literal of one value.
template <class T>
class ConstantField final : public FieldBase<T> {
 public:
  explicit ConstantField(Value constant) : constant_(std::move(constant)) {}
  bool read(T&, const Value& v, ReadContext& ctx) const override {
    if (v == constant_ && v.kind() == constant_.kind()) return true;
    ctx.error("Input should be " + detail::value_repr(constant_), "literal_error");
    return false;
  }
  Value write(const T&) const override { return constant_; }
  Value json_schema(JsonSchemaBuilder&) const override { return detail::json_const(constant_); }

 private:
  Value constant_;
};

// `X` is the type of the value written (its schema's source); Value when
// it may be anything.
template <class T, class X>
class ComputedField final : public FieldBase<T> {
 public:
  explicit ComputedField(std::function<Value(const T&)> fn) : fn_(std::move(fn)) {}
  bool read(T&, const Value&, ReadContext&) const override { return true; }
  Value write(const T& obj) const override { return fn_(obj); }
  Value json_schema(JsonSchemaBuilder& b) const override { return Codec<X>::json_schema(b); }

 private:
  std::function<Value(const T&)> fn_;
};

// A key read and written through two functions rather than a member: for
// a member whose stored form is not its own type (a shared object that may
// be absent, state kept behind a lock). `X` is the stored form.
template <class T, class X>
class AccessorField final : public FieldBase<T> {
 public:
  AccessorField(std::function<Value(const T&)> get, std::function<void(T&, X)> set)
      : get_(std::move(get)), set_(std::move(set)) {}
  bool read(T& obj, const Value& v, ReadContext& ctx) const override {
    X x{};
    if (!Codec<X>::read(v, x, ctx)) return false;
    set_(obj, std::move(x));
    return true;
  }
  Value write(const T& obj) const override { return get_(obj); }
  Value json_schema(JsonSchemaBuilder& b) const override { return Codec<X>::json_schema(b); }

 private:
  std::function<Value(const T&)> get_;
  std::function<void(T&, X)> set_;
};

// A base class's field inside a subclass's schema.
template <class T, class B>
class InheritedField final : public FieldBase<T> {
 public:
  explicit InheritedField(const FieldBase<B>& base) : base_(base) {
    this->key = base.key;
    this->aliases = base.aliases;
    this->description = base.description;
    this->required = base.required;
    this->never_written = base.never_written;
    this->omitted_when_empty = base.omitted_when_empty;
    this->made_per_object = base.made_per_object;
    this->never_read = base.never_read;
    this->computed = base.computed;
    this->schema_fn = base.schema_fn;
    if (base.default_fn) {
      auto fn = base.default_fn;
      this->default_fn = [fn](T& obj) { fn(static_cast<B&>(obj)); };
    }
  }
  bool read(T& obj, const Value& v, ReadContext& ctx) const override {
    return base_.read(static_cast<B&>(obj), v, ctx);
  }
  Value write(const T& obj) const override { return base_.write(static_cast<const B&>(obj)); }
  Value json_schema(JsonSchemaBuilder& b) const override { return base_.json_schema(b); }

 private:
  const FieldBase<B>& base_;
};

// ---------------------------------------------------------------------------
// The schema of one model.

namespace detail {
// Non-template parts of reading, shared by every schema.
struct UpgradeHook {
  std::int64_t to_version;
  std::function<void(ValueMap&)> fn;
};
// Runs the hooks whose version is above the input's `version_key` on a copy
// of the map; returns the map to read (the input itself when none ran).
Value run_upgrades(const Value& v, const std::string& version_key, const std::vector<UpgradeHook>& hooks);
void report_unknown_keys(const ValueMap& m, const std::vector<std::string_view>& known, ReadContext& ctx);
}  // namespace detail

template <class T>
class Schema final : public SchemaBase {
 public:
  explicit Schema(std::string name) : name_(std::move(name)) {}
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;
  // A schema lives as long as the process: `define` makes one that a
  // function-local static reference keeps, so the builder chain needs no
  // copy or move.
  static Schema& define(std::string name) { return *new Schema(std::move(name)); }

  // `member` may be a base class's member (`&Circle::id` is `Shape::id`).
  template <class M, class C>
    requires std::is_base_of_v<C, T>
  Schema& field(std::string key, M C::*member) {
    auto f = std::make_unique<MemberField<T, M>>(static_cast<M T::*>(member));
    f->key = std::move(key);
    fields_.push_back(std::move(f));
    return *this;
  }
  // A key whose stored form `X` is read through `set` and written by `get`
  // (which returns the written form).
  template <class X>
  Schema& accessor(std::string key, std::function<Value(const T&)> get, std::function<void(T&, X)> set) {
    auto f = std::make_unique<AccessorField<T, X>>(std::move(get), std::move(set));
    f->key = std::move(key);
    fields_.push_back(std::move(f));
    return *this;
  }
  // A key written with a fixed value and refused with any other.
  Schema& constant(std::string key, Value value) {
    auto f = std::make_unique<ConstantField<T>>(std::move(value));
    f->key = std::move(key);
    fields_.push_back(std::move(f));
    return *this;
  }
  // Written after every declared field, never read back. `X` is the type
  // of what `fn` writes, for the field's schema.
  template <class X = Value>
  Schema& computed(std::string key, std::function<Value(const T&)> fn) {
    auto f = std::make_unique<ComputedField<T, X>>(std::move(fn));
    f->key = std::move(key);
    f->computed = true;
    f->never_read = true;
    fields_.push_back(std::move(f));
    return *this;
  }
  // The fields of a base model, in its order, at this point.
  template <class B>
    requires std::is_base_of_v<B, T>
  Schema& inherit(const SchemaBase& base) {
    const auto& typed = dynamic_cast<const Schema<B>&>(base);
    for (const auto& f : typed.fields()) fields_.push_back(std::make_unique<InheritedField<T, B>>(*f));
    forbid_unknown_ = forbid_unknown_ || typed.forbids_unknown();
    for (const auto& h : typed.upgrades()) upgrades_.push_back(h);
    for (const auto& v : typed.validators()) {
      validators_.push_back([v](const T& obj) { return v(static_cast<const B&>(obj)); });
    }
    return *this;
  }

  // Modifiers of the field declared last.
  Schema& required() { return last().required = true, *this; }
  Schema& alias(std::string old_key) { return last().aliases.push_back(std::move(old_key)), *this; }
  Schema& never_written() { return last().never_written = true, *this; }
  Schema& omitted_when_empty() { return last().omitted_when_empty = true, *this; }
  Schema& describe(std::string text) { return last().description = std::move(text), *this; }
  // The key's default is made anew for each object, from the clock or the
  // identifier generator; one that differs between two fresh objects is
  // found without it.
  Schema& made_per_object() { return last().made_per_object = true, *this; }
  Schema& check(Check c) { return last().checks.push_back(std::move(c)), *this; }
  // A check of our own: its message is reported as a value error.
  Schema& check(std::function<std::optional<std::string>(const Value&)> test) {
    return check(Check{[test = std::move(test)](const Value& v) -> std::optional<CheckFailure> {
      if (auto msg = test(v)) return CheckFailure{"Value error, " + *msg, "value_error"};
      return std::nullopt;
    }});
  }
  Schema& default_to(std::function<void(T&)> fn) { return last().default_fn = std::move(fn), *this; }
  // Describes the key by `fn` rather than by its member type.
  Schema& described_as(std::function<Value(JsonSchemaBuilder&)> fn) {
    return last().schema_fn = std::move(fn), *this;
  }

  // Model-wide settings.
  Schema& forbid_unknown() { return forbid_unknown_ = true, *this; }
  // Runs `fn` on the raw input map when its `schema_version` (missing: 0)
  // is below `to_version`, then sets it to `to_version`. Hooks run in
  // declaration order.
  Schema& upgrade(std::int64_t to_version, std::function<void(ValueMap&)> fn) {
    upgrades_.push_back(detail::UpgradeHook{to_version, std::move(fn)});
    return *this;
  }
  Schema& version_key(std::string key) { return version_key_ = std::move(key), *this; }
  // Adds to the model's schema what its fields alone cannot say (a rule
  // across fields), after they are described.
  Schema& described_with(std::function<void(Value&, JsonSchemaBuilder&)> fn) {
    return describers_.push_back(std::move(fn)), *this;
  }
  // A check across fields, run when every field read well; its message is
  // reported at the model's own location.
  Schema& validate(std::function<std::optional<std::string>(const T&)> fn) {
    validators_.push_back(std::move(fn));
    return *this;
  }

  [[nodiscard]] const std::string& name() const noexcept override { return name_; }
  [[nodiscard]] const std::vector<std::unique_ptr<FieldBase<T>>>& fields() const noexcept { return fields_; }
  [[nodiscard]] bool forbids_unknown() const noexcept { return forbid_unknown_; }
  [[nodiscard]] const std::vector<detail::UpgradeHook>& upgrades() const noexcept { return upgrades_; }
  [[nodiscard]] const std::vector<std::function<std::optional<std::string>(const T&)>>& validators() const noexcept {
    return validators_;
  }

  bool read_into(void* target, const Value& input, ReadContext& ctx) const override {
    T& obj = *static_cast<T*>(target);
    if (!input.is_map()) {
      ctx.error("Input should be a valid dictionary or instance of " + name_, "model_type");
      return false;
    }
    const Value v = upgrades_.empty() ? input : detail::run_upgrades(input, version_key_, upgrades_);
    const ValueMap& m = v.as_map();
    const std::size_t before = ctx.issue_count();
    for (const auto& f : fields_) {
      if (f->never_read) continue;
      const Value* raw = m.find(std::string_view(f->key));
      for (std::size_t i = 0; raw == nullptr && i < f->aliases.size(); ++i) raw = m.find(std::string_view(f->aliases[i]));
      if (raw == nullptr) {
        if (f->required) {
          ReadContext::Scope at(ctx, f->key);
          ctx.error("Field required", "missing");
        } else if (f->default_fn) {
          f->default_fn(obj);
        }
        continue;
      }
      ReadContext::Scope at(ctx, f->key);
      f->read(obj, *raw, ctx);
    }
    if (forbid_unknown_) detail::report_unknown_keys(m, known_keys(), ctx);
    if (ctx.issue_count() == before) {
      for (const auto& validate : validators_) {
        if (auto msg = validate(obj)) ctx.error("Value error, " + *msg, "value_error");
      }
    }
    return ctx.issue_count() == before;
  }

  [[nodiscard]] Value json_schema(JsonSchemaBuilder& b) const override {
    // Defaults are what reading writes for a missing key: the
    // initializers, then the default functions.
    // Two fresh objects tell apart what is made for each one (an id):
    // that is no default of the description, which must be the same at
    // every start, and would have a generated client give every object
    // it makes one id.
    std::unique_ptr<T> defaults, fresh;
    if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>) {
      defaults = std::make_unique<T>();
      fresh = std::make_unique<T>();
      for (const auto& f : fields_) {
        if (f->default_fn && !f->required) {
          f->default_fn(*defaults);
          f->default_fn(*fresh);
        }
      }
    }
    Value properties = Value::map();
    std::vector<Value> required;
    auto describe_field = [&](const FieldBase<T>& f) {
      Value schema = f.schema_fn ? f.schema_fn(b) : f.json_schema(b);
      if (f.schema_fn) detail::apply_checks(schema, f.checks);
      if (!schema.is_map()) schema = Value::map();
      std::optional<Value> default_value;
      bool per_object = f.made_per_object;
      if (!f.required && !f.computed && defaults) {
        try {
          default_value = f.write(*defaults);
          const Value other = f.write(*fresh);
          if (!(other == *default_value) || other.kind() != default_value->kind()) per_object = true;
        } catch (const std::exception&) {
          // A default that cannot be written (no value yet) is not shown.
        }
      }
      if (per_object) default_value.reset();
      std::string description = f.description;
      if (per_object) {
        description += std::string(description.empty() ? "" : " ") +
                       "When not given, the server makes one for each new object.";
      }
      // A member whose default is null (a filter or mapping pointer left
      // empty) is written as null: its reference admits null beside it, as
      // an optional model's does. The pointer's own schema stays bare, since
      // a list of them holds no nulls.
      if (default_value && default_value->is_none() && schema.as_map().find("$ref") != nullptr) {
        schema = detail::json_nullable(std::move(schema));
      }
      ValueMap& m = schema.as_map();
      // A reference carries nothing beside it in older readers; wrap it
      // when there is more to say.
      const bool more = !description.empty() || f.computed || f.never_written || (!f.required && defaults);
      if (more && m.find("$ref") != nullptr) {
        Value wrapped = Value::map();
        wrapped.as_map().set(Value("allOf"), Value::list({schema}));
        schema = std::move(wrapped);
      }
      ValueMap& out = schema.as_map();
      if (!description.empty()) out.set(Value("description"), Value(description));
      if (f.computed) out.set(Value("readOnly"), Value(true));
      if (f.never_written) out.set(Value("writeOnly"), Value(true));
      if (default_value && out.find("const") == nullptr) out.set(Value("default"), std::move(*default_value));
      return schema;
    };
    for (const auto& f : fields_) {
      Value schema = describe_field(*f);
      if (f->required || schema.as_map().find("const") != nullptr) required.emplace_back(f->key);
      properties.as_map().set(Value(f->key), schema);
      if (forbid_unknown_) {
        for (const auto& a : f->aliases) {
          Value old = schema;
          old.as_map().set(Value("deprecated"), Value(true));
          properties.as_map().set(Value(a), std::move(old));
        }
      }
    }
    Value out = Value::map();
    ValueMap& m = out.as_map();
    m.set(Value("type"), Value("object"));
    m.set(Value("title"), Value(name_));
    m.set(Value("properties"), std::move(properties));
    if (!required.empty()) m.set(Value("required"), Value::list(std::move(required)));
    if (forbid_unknown_) m.set(Value("additionalProperties"), Value(false));
    for (const auto& describe : describers_) describe(out, b);
    return out;
  }

  [[nodiscard]] Value write(const void* source) const override {
    const T& obj = *static_cast<const T*>(source);
    Value out = Value::map();
    ValueMap& m = out.as_map();
    for (const auto& f : fields_) {
      if (f->never_written || f->computed) continue;
      Value written = f->write(obj);
      if (f->omitted_when_empty && written.is_list() && written.as_list().items.empty()) continue;
      m.set(Value(f->key), std::move(written));
    }
    for (const auto& f : fields_) {
      if (f->computed && !f->never_written) m.set(Value(f->key), f->write(obj));
    }
    return out;
  }

 private:
  FieldBase<T>& last() {
    if (fields_.empty()) throw RuntimeError("schema " + name_ + ": a field modifier before any field");
    return *fields_.back();
  }
  std::vector<std::string_view> known_keys() const {
    std::vector<std::string_view> keys;
    for (const auto& f : fields_) {
      keys.push_back(f->key);
      for (const auto& a : f->aliases) keys.push_back(a);
    }
    keys.push_back(version_key_);
    return keys;
  }

  std::string name_;
  std::vector<std::unique_ptr<FieldBase<T>>> fields_;
  std::vector<detail::UpgradeHook> upgrades_;
  std::vector<std::function<std::optional<std::string>(const T&)>> validators_;
  std::vector<std::function<void(Value&, JsonSchemaBuilder&)>> describers_;
  std::string version_key_ = "schema_version";
  bool forbid_unknown_ = false;
};

// ---------------------------------------------------------------------------
// Tagged unions.

namespace detail {
// Reports a missing or unknown tag; returns the tag value when present.
const Value* find_tag(const Value& v, const std::string& name, const std::string& tag_key, ReadContext& ctx);
void report_unknown_tag(const Value& tag, const std::string& tag_key, const std::vector<Value>& tags,
                        ReadContext& ctx);
}  // namespace detail

//   const vx::model::UnionBase<Shape>& Shape::model_union() {
//     static const auto& u = vx::model::Union<Shape>::define("Shape", "type")
//         .add<Circle>("circle")
//         .add<Square>("square");
//     return u;
//   }
template <class Base>
class Union final : public UnionBase<Base> {
 public:
  Union(std::string name, std::string tag_key) : name_(std::move(name)), tag_key_(std::move(tag_key)) {}
  Union(const Union&) = delete;
  Union& operator=(const Union&) = delete;
  static Union& define(std::string name, std::string tag_key) {
    return *new Union(std::move(name), std::move(tag_key));
  }

  template <Model D>
    requires std::is_base_of_v<Base, D>
  Union& add(Value tag) {
    entries_.push_back(Entry{std::move(tag), std::type_index(typeid(D)),
                             [](const Value& v, ReadContext& ctx) -> std::shared_ptr<Base> {
                               auto d = std::make_shared<D>();
                               if (!D::model_schema().read_into(d.get(), v, ctx)) return nullptr;
                               return d;
                             },
                             [](const Base& b) { return D::model_schema().write(&static_cast<const D&>(b)); },
                             [](JsonSchemaBuilder& b) { return b.ref(D::model_schema()); }});
    return *this;
  }

  [[nodiscard]] const std::string& name() const noexcept override { return name_; }
  [[nodiscard]] const std::string& tag_key() const noexcept { return tag_key_; }

  [[nodiscard]] std::shared_ptr<Base> read(const Value& v, ReadContext& ctx) const override {
    const Value* tag = detail::find_tag(v, name_, tag_key_, ctx);
    if (tag == nullptr) return nullptr;
    for (const auto& e : entries_) {
      if (e.tag == *tag && e.tag.kind() == tag->kind()) return e.read(v, ctx);
    }
    std::vector<Value> tags;
    for (const auto& e : entries_) tags.push_back(e.tag);
    detail::report_unknown_tag(*tag, tag_key_, tags, ctx);
    return nullptr;
  }

  [[nodiscard]] Value json_schema(JsonSchemaBuilder& b) const override {
    std::vector<std::pair<Value, Value>> tag_refs;
    for (const auto& e : entries_) tag_refs.emplace_back(e.tag, e.schema(b));
    return detail::tagged_union_schema(b, tag_key_, tag_refs);
  }

  [[nodiscard]] Value write(const Base& obj) const override {
    std::type_index type(typeid(obj));
    for (const auto& e : entries_) {
      if (e.type == type) return e.write(obj);
    }
    throw TypeError(std::string("not a registered kind of ") + name_ + ": " + typeid(obj).name());
  }

 private:
  struct Entry {
    Value tag;
    std::type_index type;
    std::function<std::shared_ptr<Base>(const Value&, ReadContext&)> read;
    std::function<Value(const Base&)> write;
    std::function<Value(JsonSchemaBuilder&)> schema;
  };
  std::string name_;
  std::string tag_key_;
  std::vector<Entry> entries_;
};

}  // namespace vx::model
