// The non-template half of the model kit: issues and their error, the
// scalar readers, checks, upgrades and the union's tag handling. Messages and
// issue types are the ones the frontend knows from Python validation errors.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <functional>
#include <cmath>
#include <utility>

#include "backend/core/model.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/iso_duration.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"

namespace vx::model {

// Joins field names and list indexes with dots: the parts "steps", 0, "name" give "steps.0.name".
// An issue about the whole input has no parts and gives an empty text.
std::string Issue::loc_text() const {
  std::string out;
  for (const auto& part : loc) {
    if (!out.empty()) out += '.';
    if (const auto* s = std::get_if<std::string>(&part)) {
      out += *s;
    } else {
      out += std::to_string(std::get<std::int64_t>(part));
    }
  }
  return out;
}

namespace {

// Builds the what() text: a count line such as "2 validation errors for Task", then for each issue
// its location on one line and, indented by two spaces, its message with the type in brackets.
std::string error_text(const std::string& model_name, const std::vector<Issue>& issues) {
  std::string text = std::to_string(issues.size()) + (issues.size() == 1 ? " validation error" : " validation errors") +
                     " for " + model_name;
  for (const auto& issue : issues) {
    text += "\n" + issue.loc_text() + "\n  " + issue.msg + " [type=" + issue.type + "]";
  }
  return text;
}

}  // namespace

// The base class is built first, so error_text still sees both arguments whole; only afterwards
// are they moved into the members.
ModelValidationError::ModelValidationError(std::string model_name, std::vector<Issue> issues)
    : ValueError(error_text(model_name, issues)), model_name_(std::move(model_name)), issues_(std::move(issues)) {}

// Gives the issues as a list of maps with loc, msg and type. Unlike loc_text, this keeps indexes
// as integers, so a reader can tell index 0 from a key named "0".
Value ModelValidationError::to_value() const {
  std::vector<Value> items;
  for (const auto& issue : issues_) {
    std::vector<Value> loc;
    for (const auto& part : issue.loc) {
      if (const auto* s = std::get_if<std::string>(&part)) {
        loc.emplace_back(*s);
      } else {
        loc.emplace_back(std::get<std::int64_t>(part));
      }
    }
    Value entry = Value::map();
    entry.as_map().set(Value("loc"), Value::list(std::move(loc)));
    entry.as_map().set(Value("msg"), Value(issue.msg));
    entry.as_map().set(Value("type"), Value(issue.type));
    items.push_back(std::move(entry));
  }
  return Value::list(std::move(items));
}

// The issue gets a copy of the path as it stands at this moment, so a reader must report while the
// scope of the faulty part is still open.
void ReadContext::error(std::string msg, std::string type) {
  issues_.push_back(Issue{path_, std::move(msg), std::move(type)});
}

// Takes over issues whose locations are relative to a nested value by putting the current path in
// front: under "job", a nested location "steps", 0 becomes "job", "steps", 0. Messages and types
// stay unchanged.
void ReadContext::add_nested(const std::vector<Issue>& nested) {
  for (const auto& issue : nested) {
    Issue placed{path_, issue.msg, issue.type};
    placed.loc.insert(placed.loc.end(), issue.loc.begin(), issue.loc.end());
    issues_.push_back(std::move(placed));
  }
}

namespace detail {

// Three labels a, b and c come out as 'a', 'b' or 'c'; two have only the "or" between them, and
// one stands alone.
std::string choices_text(const std::vector<std::string_view>& labels) {
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += i + 1 == labels.size() ? " or " : ", ";
    out += py_repr_string(labels[i]);
  }
  return out;
}

std::optional<std::int64_t> parse_int_text(std::string_view s) {
  s = trim(s);
  // from_chars takes a minus sign but no plus sign, so a leading plus is dropped first. A lone "+"
  // then leaves nothing and is refused below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up, so "12abc" and "3.5" are refused rather than read as 12 and 3.
  // A number outside 64 bits sets ec and is refused too.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Follows the same steps as parse_int_text. from_chars ignores the locale, so the decimal
// separator is a point on every machine.
std::optional<double> parse_float_text(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string value_repr(const Value& v) { return py_repr(v); }

// Brings stored data up to date by running, in list order, each hook whose to_version is above the
// data's version. With version 1 stored and hooks to 1, 2 and 3, the last two run. The hooks must
// be sorted by to_version, as one listed after a higher one is skipped. `v` must be a map.
Value run_upgrades(const Value& v, const std::string& version_key, const std::vector<UpgradeHook>& hooks) {
  const Value* stored = std::as_const(v.as_map()).find(std::string_view(version_key));
  // Data without a version, or with one that is not an integer, counts as version 0, so every hook
  // with a positive to_version can apply to it.
  std::int64_t version = stored != nullptr && stored->is_int() ? stored->as_int() : 0;
  Value out = v;
  bool copied = false;
  for (const auto& hook : hooks) {
    if (version >= hook.to_version) continue;
    // Upgrades work on a copy: the caller's data stays as it was.
    if (!copied) {
      out = v.deep_copy();
      copied = true;
    }
    hook.fn(out.as_map());
    // The version is written after each hook, so the next one finds the data marked with the step
    // just finished, and the result carries the number of the last hook that ran. If no hook
    // applies, nothing is written and `v` itself is returned.
    out.as_map().set(Value(version_key), Value(hook.to_version));
    version = hook.to_version;
  }
  return out;
}

void report_unknown_keys(const ValueMap& m, const std::vector<std::string_view>& known, ReadContext& ctx) {
  for (const auto& [k, v] : m) {
    // Known names are texts, so a key of another kind counts as unknown whatever its value.
    if (k.is_string() && std::find(known.begin(), known.end(), std::string_view(k.as_string())) != known.end()) {
      continue;
    }
    // The scope adds the key to the path for this one error, so the issue points at the extra key
    // and not at the map holding it. A key that is not a text is shown by its repr.
    ReadContext::Scope at(ctx, k.is_string() ? k.as_string() : py_repr(k));
    ctx.error("Extra inputs are not permitted", "extra_forbidden");
  }
}

// Finds the value that decides which member of a union to read. A null result means the issue is
// already recorded, so the caller needs to add none. Otherwise the pointer leads into `v` and must
// not outlive it.
const Value* find_tag(const Value& v, const std::string& /*name*/, const std::string& tag_key, ReadContext& ctx) {
  if (!v.is_map()) {
    ctx.error("Input should be a valid dictionary or object to extract fields from", "model_attributes_type");
    return nullptr;
  }
  const Value* tag = std::as_const(v.as_map()).find(std::string_view(tag_key));
  if (tag == nullptr) {
    ctx.error("Unable to extract tag using discriminator '" + tag_key + "'", "union_tag_not_found");
    return nullptr;
  }
  return tag;
}

// Lists the accepted tags in the order given, each in single quotes with commas between, as in
// 'a', 'b'. py_str turns tags that are not texts into text for the message.
void report_unknown_tag(const Value& tag, const std::string& tag_key, const std::vector<Value>& tags,
                        ReadContext& ctx) {
  std::string expected;
  for (const auto& t : tags) expected += (expected.empty() ? "'" : ", '") + py_str(t) + "'";
  ctx.error("Input tag '" + py_str(tag) + "' found using '" + tag_key +
                "' does not match any of the expected tags: " + expected,
            "union_tag_invalid");
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Scalars. Reading is lax the way Python validation is: numbers from their
// texts, integers from whole floats, booleans from 0/1 and yes/no words.

bool Codec<bool>::read(const Value& v, bool& out, ReadContext& ctx) {
  if (v.is_bool()) {
    out = v.as_bool();
    return true;
  }
  if (v.is_int() && (v.as_int() == 0 || v.as_int() == 1)) {
    out = v.as_int() == 1;
    return true;
  }
  if (v.is_string()) {
    const std::string s = lower_ascii(trim(v.as_string()));
    static constexpr std::string_view truthy[] = {"1", "on", "t", "true", "y", "yes"};
    static constexpr std::string_view falsy[] = {"0", "off", "f", "false", "n", "no"};
    for (auto w : truthy) {
      // The comma expression first assigns `out` and then returns true. The loop for the false
      // words returns true as well, because the result says whether reading worked, not what was
      // read.
      if (s == w) return out = true, true;
    }
    for (auto w : falsy) {
      if (s == w) return out = false, true;
    }
  }
  // Texts and integers are kinds that could have held a boolean, so they get the parsing error: 2
  // and "maybe" both end here. Kinds that never can, such as a float or a list, get the type
  // error.
  if (v.is_string() || v.is_int()) {
    ctx.error("Input should be a valid boolean, unable to interpret input", "bool_parsing");
  } else {
    ctx.error("Input should be a valid boolean", "bool_type");
  }
  return false;
}

bool Codec<std::int64_t>::read(const Value& v, std::int64_t& out, ReadContext& ctx) {
  switch (v.kind()) {
    case ValueKind::Int: out = v.as_int(); return true;
    case ValueKind::Bool: out = v.as_bool() ? 1 : 0; return true;
    case ValueKind::Float: {
      double d = v.as_float();
      // The finite test comes first, so infinity, which equals its own truncation, is refused here
      // as well as NaN. 3.0 passes and 3.5 does not.
      if (!std::isfinite(d) || d != std::trunc(d)) {
        ctx.error("Input should be a valid integer, got a number with a fractional part", "int_from_float");
        return false;
      }
      // 9.2e18 lies just under the 64-bit limit of about 9.223e18. Converting a double outside the
      // integer's range is undefined in C++, so larger values leave the switch and get the general
      // type error.
      if (std::fabs(d) >= 9.2e18) break;
      out = static_cast<std::int64_t>(d);
      return true;
    }
    case ValueKind::Decimal:
      // The order matters: to_int64 is called only once the decimal is known to be finite, whole
      // and within 64 bits.
      if (v.as_decimal().is_finite() && v.as_decimal().is_integral() && v.as_decimal().fits_int64()) {
        out = v.as_decimal().to_int64();
        return true;
      }
      ctx.error("Input should be a valid integer, got a number with a fractional part", "int_from_float");
      return false;
    case ValueKind::String:
      if (auto i = detail::parse_int_text(v.as_string())) {
        out = *i;
        return true;
      }
      ctx.error("Input should be a valid integer, unable to parse string as an integer", "int_parsing");
      return false;
    default: break;
  }
  ctx.error("Input should be a valid integer", "int_type");
  return false;
}

bool Codec<double>::read(const Value& v, double& out, ReadContext& ctx) {
  switch (v.kind()) {
    case ValueKind::Float: out = v.as_float(); return true;
    case ValueKind::Int: out = static_cast<double>(v.as_int()); return true;
    case ValueKind::Bool: out = v.as_bool() ? 1.0 : 0.0; return true;
    case ValueKind::Decimal: out = v.as_decimal().to_double(); return true;
    case ValueKind::String:
      if (auto d = detail::parse_float_text(v.as_string())) {
        out = *d;
        return true;
      }
      ctx.error("Input should be a valid number, unable to parse string as a number", "float_parsing");
      return false;
    default: break;
  }
  ctx.error("Input should be a valid number", "float_type");
  return false;
}

// Nothing is converted to text here, unlike the number readers, which accept several kinds: the
// integer 5 is refused, not read as "5".
bool Codec<std::string>::read(const Value& v, std::string& out, ReadContext& ctx) {
  if (!v.is_string()) {
    ctx.error("Input should be a valid string", "string_type");
    return false;
  }
  out = v.as_string();
  return true;
}

bool Codec<DateTime>::read(const Value& v, DateTime& out, ReadContext& ctx) {
  if (v.is_datetime()) {
    out = v.as_datetime();
    return true;
  }
  if (v.is_string()) {
    try {
      // Whatever datetime_fromisoformat finds wrong, its ValueError is swallowed and one fixed
      // message is reported, so a bad text becomes an issue on the path instead of ending the
      // whole read.
      out = datetime_fromisoformat(trim(v.as_string()));
      return true;
    } catch (const ValueError&) {
    }
    ctx.error("Input should be a valid datetime or date, invalid character in year", "datetime_from_date_parsing");
    return false;
  }
  ctx.error("Input should be a valid datetime", "datetime_type");
  return false;
}

Value Codec<DateTime>::write(const DateTime& dt) { return Value(timestamp_text(dt)); }

// Offers two forms, as the date-time format of JSON Schema requires an offset. The pattern admits
// the naive form, with a T, seconds and at most six digits of fraction.
Value Codec<DateTime>::json_schema(JsonSchemaBuilder&) {
  Value naive = detail::json_type("string");
  naive.as_map().set(Value("pattern"), Value(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,6})?$)"));
  return detail::json_any_of({detail::json_type("string", "date-time"), std::move(naive)});
}

// Accepts a duration as it is, a number as seconds, or an ISO 8601 text. Numbers and texts meet in
// `seconds`, so rounding to microseconds and the range test are shared: 1.5 and "PT1.5S" both give
// 1500000 microseconds.
bool Codec<Duration>::read(const Value& v, Duration& out, ReadContext& ctx) {
  constexpr double kMicroseconds = 1e6;
  double seconds = 0;
  if (v.is_duration()) {
    out = v.as_duration();
    return true;
  }
  if ((v.is_int() && !v.is_bool()) || v.is_float()) {
    seconds = v.is_int() ? static_cast<double>(v.as_int()) : v.as_float();
  } else if (v.is_string()) {
    std::string_view text = trim(v.as_string());
    // The sign is taken off before parsing and applied to the total, so it covers every part:
    // "-PT1H30M" is -5400 seconds.
    const bool negative = text.starts_with('-');
    if (negative) text.remove_prefix(1);
    try {
      const IsoDuration d = parse_iso_duration(text);
      // A month or a year has no fixed number of seconds, so any text with a nonzero one is
      // refused. Weeks and days count as 7 days and 86400 seconds: "P1DT2H" gives 93600.
      if (d.years != 0 || d.months != 0) {
        ctx.error("Input should be a valid duration, years and months have no fixed length", "time_delta_parsing");
        return false;
      }
      seconds = ((d.weeks * 7 + d.days) * 86400) + d.hours * 3600 + d.minutes * 60 + d.seconds;
      if (negative) seconds = -seconds;
    } catch (const IsoDurationError&) {
      ctx.error("Input should be a valid duration, invalid digit in duration", "time_delta_parsing");
      return false;
    }
  } else {
    ctx.error("Input should be a valid timedelta", "time_delta_type");
    return false;
  }
  const double micros = std::nearbyint(seconds * kMicroseconds);
  // Python's timedelta ends at 999999999 days either way.
  if (!std::isfinite(micros) || std::fabs(micros) > 999999999.0 * 86400 * kMicroseconds) {
    ctx.error("Input should be a valid timedelta, durations may not exceed 999,999,999 days", "time_delta_parsing");
    return false;
  }
  out = Duration::from_microseconds(static_cast<std::int64_t>(micros));
  return true;
}

Value Codec<Duration>::write(const Duration& d) { return Value(format_iso_duration(d)); }

// Booleans are not among the accepted kinds, though the integer and double readers take them as 1
// and 0; here they end in the type error.
bool Codec<Decimal>::read(const Value& v, Decimal& out, ReadContext& ctx) {
  switch (v.kind()) {
    case ValueKind::Decimal: out = v.as_decimal(); return true;
    case ValueKind::Int: out = Decimal::from_int(v.as_int()); return true;
    // A float reads as the number its text shows (8.95, not its binary
    // expansion).
    case ValueKind::Float: out = Decimal::parse(py_float_repr(v.as_float())); return true;
    case ValueKind::String:
      if (Decimal::try_parse(trim(v.as_string()), out)) return true;
      ctx.error("Input should be a valid decimal", "decimal_parsing");
      return false;
    default: break;
  }
  ctx.error("Decimal input should be an integer, float, string or Decimal object", "decimal_type");
  return false;
}

// ---------------------------------------------------------------------------
// Checks.

namespace {

// Writes whole bounds without a fraction, so a message says "5" and not "5.0", while 0.5 stays
// "0.5". The limit of 1e15 keeps the conversion to an integer well within range.
std::string number_text(double d) {
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
    return std::to_string(static_cast<std::int64_t>(d));
  }
  return py_float_repr(d);
}

std::optional<double> as_number(const Value& v) {
  if (v.is_int()) return static_cast<double>(v.as_int());
  if (v.is_float()) return v.as_float();
  if (v.is_decimal()) return v.as_decimal().to_double();
  return std::nullopt;
}

}  // namespace

// One comparison check; `holds` says whether the number passes.
template <class Holds>
Check bound_check(double bound, Holds holds, const char* words, const char* type) {
  return Check{[bound, holds, words, type](const Value& v) -> std::optional<CheckFailure> {
    auto d = as_number(v);
    // A value that is not a number passes, as a bound has nothing to say about it.
    if (!d || holds(*d, bound)) return std::nullopt;
    return CheckFailure{std::string("Input should be ") + words + " " + number_text(bound), type};
  }};
}

// The check with the JSON Schema keyword that says the same.
Check described(Check check, const char* keyword, double bound) {
  check.keyword = keyword;
  check.bound = bound;
  return check;
}

Check ge(double bound) {
  return described(bound_check(bound, std::greater_equal<>(), "greater than or equal to", "greater_than_equal"),
                   "minimum", bound);
}
Check gt(double bound) {
  return described(bound_check(bound, std::greater<>(), "greater than", "greater_than"), "exclusiveMinimum", bound);
}
Check le(double bound) {
  return described(bound_check(bound, std::less_equal<>(), "less than or equal to", "less_than_equal"), "maximum",
                   bound);
}
Check lt(double bound) {
  return described(bound_check(bound, std::less<>(), "less than", "less_than"), "exclusiveMaximum", bound);
}

namespace {

// Counts characters, not bytes: in UTF-8 every byte after the first of a character has the form
// 10xxxxxx, and those are skipped. "é" takes two bytes and counts as one.
std::size_t text_length(const std::string& s) {
  std::size_t len = 0;
  for (unsigned char c : s) len += (c & 0xC0) != 0x80;
  return len;
}

// One length check; `at_least` picks the direction.
Check length_check(std::size_t n, bool at_least) {
  return Check{[n, at_least](const Value& v) -> std::optional<CheckFailure> {
    auto ok = [&](std::size_t len) { return at_least ? len >= n : len <= n; };
    const char* bound = at_least ? "at least " : "at most ";
    if (v.is_string()) {
      if (ok(text_length(v.as_string()))) return std::nullopt;
      return CheckFailure{"String should have " + std::string(bound) + std::to_string(n) +
                              (n == 1 ? " character" : " characters"),
                          at_least ? "string_too_short" : "string_too_long"};
    }
    if (v.is_list() && !ok(v.as_list().items.size())) {
      return CheckFailure{"List should have " + std::string(bound) + std::to_string(n) + (n == 1 ? " item" : " items") +
                              " after validation, not " + std::to_string(v.as_list().items.size()),
                          at_least ? "too_short" : "too_long"};
    }
    return std::nullopt;
  }};
}

}  // namespace

// The keyword is the one for texts; apply_checks turns it into minItems or maxItems when the
// schema is an array.
Check min_length(std::size_t n) { return described(length_check(n, true), "minLength", static_cast<double>(n)); }
Check max_length(std::size_t n) { return described(length_check(n, false), "maxLength", static_cast<double>(n)); }

// ---------------------------------------------------------------------------
// JSON Schema.

JsonSchemaBuilder::JsonSchemaBuilder(std::string ref_prefix) : prefix_(std::move(ref_prefix)), components_(Value::map()) {}

// Returns a "$ref" to a named component and calls `make` only the first time. With an identity,
// the same object finds its component again, and another object of the same name gets a numbered
// key: the first "Item" stays "Item", the second becomes "Item-2". With a null identity the name
// alone decides, so whatever already holds that key is reused.
Value JsonSchemaBuilder::ref(const std::string& name, const void* identity,
                             const std::function<Value(JsonSchemaBuilder&)>& make) {
  std::string key;
  std::size_t same_name = 0;
  for (const auto& [owned, who] : owners_) {
    if (identity != nullptr ? who == identity : owned == name) key = owned;
  }
  if (key.empty()) {
    for (const auto& [owned, who] : owners_) {
      if (owned == name || owned.rfind(name + "-", 0) == 0) ++same_name;
    }
    key = same_name == 0 ? name : name + "-" + std::to_string(same_name + 1);
    // The owner is recorded before `make` runs, for `make` may call ref again for the same object
    // and must find this key.
    owners_.emplace_back(key, identity);
    // Placed before it is made, so a model that contains itself refers to
    // the component being written instead of recursing.
    components_.as_map().set(Value(key), Value::map());
    Value made = make(*this);
    components_.as_map().set(Value(key), std::move(made));
  }
  Value out = Value::map();
  out.as_map().set(Value("$ref"), Value(prefix_ + key));
  return out;
}

Value JsonSchemaBuilder::ref(const SchemaBase& schema) {
  return ref(schema.name(), &schema, [&schema](JsonSchemaBuilder& b) { return schema.json_schema(b); });
}

// Follows a reference made with this builder's prefix, and gives null for anything else. While a
// component is still being made, this finds its empty placeholder, so callers must cope with a map
// that has no properties yet.
const Value* JsonSchemaBuilder::resolve(const Value& reference) const {
  if (!reference.is_map()) return nullptr;
  const Value* target = reference.as_map().find("$ref");
  if (target == nullptr || !target->is_string() || target->as_string().rfind(prefix_, 0) != 0) return nullptr;
  return components_.as_map().find(std::string_view(target->as_string()).substr(prefix_.size()));
}

namespace detail {

Value json_type(std::string_view type, std::string_view format) {
  Value out = Value::map();
  out.as_map().set(Value("type"), Value(std::string(type)));
  if (!format.empty()) out.as_map().set(Value("format"), Value(std::string(format)));
  return out;
}

Value json_integer(std::int64_t low, std::int64_t high) {
  Value out = json_type("integer");
  out.as_map().set(Value("minimum"), Value(low));
  out.as_map().set(Value("maximum"), Value(high));
  return out;
}

Value json_any_of(std::vector<Value> options) {
  Value out = Value::map();
  out.as_map().set(Value("anyOf"), Value::list(std::move(options)));
  return out;
}

Value json_nullable(Value schema) {
  if (schema.is_map() && schema.as_map().size() == 0) return schema;  // anything already includes null
  return json_any_of({std::move(schema), json_type("null")});
}

Value json_array_of(Value items) {
  Value out = json_type("array");
  out.as_map().set(Value("items"), std::move(items));
  return out;
}

Value json_map_of(Value values) {
  Value out = json_type("object");
  out.as_map().set(Value("additionalProperties"), std::move(values));
  return out;
}

// Repeated texts are written once, at their first place, since members of a JSON Schema enum
// should be unique.
Value json_enum(const std::vector<std::string_view>& texts) {
  std::vector<Value> members;
  for (const auto t : texts) {
    Value v{std::string(t)};
    if (std::find(members.begin(), members.end(), v) == members.end()) members.push_back(std::move(v));
  }
  Value out = json_type("string");
  out.as_map().set(Value("enum"), Value::list(std::move(members)));
  return out;
}

// Only a text constant gets a "type" beside it; for other kinds the constant stands alone.
Value json_const(const Value& constant) {
  Value out = Value::map();
  if (constant.is_string()) out.as_map().set(Value("type"), Value("string"));
  out.as_map().set(Value("const"), constant);
  return out;
}

Value json_int_enum(const std::vector<std::int64_t>& members) {
  std::vector<Value> items;
  for (const auto m : members) items.emplace_back(m);
  Value out = json_type("integer");
  out.as_map().set(Value("enum"), Value::list(std::move(items)));
  return out;
}

// Describes an array of exactly two items, a text followed by any value; the empty map is the
// schema that accepts everything.
Value json_pair() {
  Value out = json_type("array");
  out.as_map().set(Value("prefixItems"), Value::list({json_type("string"), Value::map()}));
  // Nothing beyond the pair: readers that know only `items` see that too.
  out.as_map().set(Value("items"), Value(false));
  out.as_map().set(Value("minItems"), Value(std::int64_t{2}));
  out.as_map().set(Value("maxItems"), Value(std::int64_t{2}));
  return out;
}

// Passes a null identity, so all uses of one name share a component, and the first call under that
// name decides its content.
Value self_read_ref(JsonSchemaBuilder& b, const std::string& name) {
  return b.ref(name, nullptr, [name](JsonSchemaBuilder&) {
    Value out = json_type("object");
    out.as_map().set(Value("title"), Value(name));
    return out;
  });
}

Value self_read_ref(JsonSchemaBuilder& b, const std::string& name, const std::function<Value(JsonSchemaBuilder&)>& make) {
  // Capturing by reference is fine here because ref runs the function before it returns and does
  // not keep it.
  return b.ref(name, nullptr, [&name, &make](JsonSchemaBuilder& inner) {
    Value out = make(inner);
    // A title set by `make` wins; the component's name only fills the gap.
    if (out.is_map() && out.as_map().find("title") == nullptr) out.as_map().set(Value("title"), Value(name));
    return out;
  });
}

// Writes the checks into a finished schema as keywords. Checks without a keyword, and schemas that
// are not maps, are passed over.
void apply_checks(Value& schema, const std::vector<Check>& checks) {
  if (!schema.is_map()) return;
  const Value* type = schema.as_map().find("type");
  const bool is_array = type != nullptr && type->is_string() && type->as_string() == "array";
  for (const auto& c : checks) {
    if (c.keyword.empty()) continue;
    std::string keyword = c.keyword;
    if (is_array && keyword == "minLength") keyword = "minItems";
    if (is_array && keyword == "maxLength") keyword = "maxItems";
    // Bounds are held as doubles, but whole ones are written as integers, so min_length(2) shows
    // as 2 and not 2.0.
    const bool whole = c.bound == std::trunc(c.bound) && std::fabs(c.bound) < 1e15;
    schema.as_map().set(Value(keyword), whole ? Value(static_cast<std::int64_t>(c.bound)) : Value(c.bound));
  }
  // A bound of the check beside one of the type (a whole number's 64-bit
  // range): only the tighter one is said, as readers take a schema that
  // gives both an inclusive and an exclusive bound on one side for a slip.
  const auto number = [](const Value& v) { return v.is_int() ? static_cast<double>(v.as_int()) : v.as_float(); };
  const auto keep_tighter = [&](const char* inclusive, const char* exclusive, bool lower) {
    ValueMap& m = schema.as_map();
    const Value* in = m.find(inclusive);
    const Value* ex = m.find(exclusive);
    if (in == nullptr || ex == nullptr || !(in->is_int() || in->is_float()) || !(ex->is_int() || ex->is_float())) return;
    // On equal bounds the exclusive one stays, as it also rules out the bound itself. For a 64-bit
    // integer with gt(0), exclusiveMinimum 0 is above the type's minimum, so "minimum" is erased.
    const bool exclusive_tighter = lower ? number(*ex) >= number(*in) : number(*ex) <= number(*in);
    m.erase(Value(exclusive_tighter ? inclusive : exclusive));
  };
  keep_tighter("minimum", "exclusiveMinimum", true);
  keep_tighter("maximum", "exclusiveMaximum", false);
}

namespace {

// Does the schema fix `key` to exactly `tag`?
bool pins_tag(const Value& schema, const std::string& key, const Value& tag) {
  if (!schema.is_map()) return false;
  const Value* props = schema.as_map().find("properties");
  if (props == nullptr || !props->is_map()) return false;
  const Value* prop = props->as_map().find(std::string_view(key));
  if (prop == nullptr || !prop->is_map()) return false;
  const Value* constant = prop->as_map().find("const");
  // Value and kind must both match, so a schema fixed to the integer 1 does not count as fixed to
  // the float 1.0 or to true.
  return constant != nullptr && *constant == tag && constant->kind() == tag.kind();
}

// Strips the prefix without any test, so the reference must be one that resolve has already
// accepted, as it is at the call below.
std::string component_name(const std::string& prefix, const Value& reference) {
  const Value* target = reference.as_map().find("$ref");
  return target->as_string().substr(prefix.size());
}

}  // namespace

// Builds a oneOf over the members with a discriminator that maps each tag to its component. A
// member whose schema already fixes the tag is referred to directly. Any other gets a component of
// its own that narrows it: "Shape" used for the tag "circle" becomes "Shape-circle".
Value tagged_union_schema(JsonSchemaBuilder& builder, const std::string& tag_key,
                          const std::vector<std::pair<Value, Value>>& tag_refs) {
  std::vector<Value> one_of;
  Value mapping = Value::map();
  for (const auto& [tag, reference] : tag_refs) {
    Value member = reference;
    const Value* target = builder.resolve(reference);
    // A member that is still being made resolves to an empty map, so it pins nothing and gets the
    // narrowed component. A reference the builder cannot resolve is used as it is.
    if (target != nullptr && !pins_tag(*target, tag_key, tag)) {
      const std::string name = component_name(builder.ref_prefix(), reference) + "-" + py_str(tag);
      const Value inner = reference;
      const Value pinned_tag = tag;
      const std::string key = tag_key;
      member = builder.ref(name, nullptr, [inner, pinned_tag, key](JsonSchemaBuilder& b) {
        // The narrowed tag says what the member's own tag says, or, where
        // the member is still being described, which value it takes here.
        Value description("Always `" + py_str(pinned_tag) + "` for this kind.");
        const Value* resolved = b.resolve(inner);
        if (const Value* props = resolved != nullptr && resolved->is_map() ? resolved->as_map().find("properties") : nullptr;
            props != nullptr && props->is_map()) {
          if (const Value* prop = props->as_map().find(std::string_view(key)); prop != nullptr && prop->is_map()) {
            if (const Value* text = prop->as_map().find("description"); text != nullptr && text->is_string()) {
              description = *text;
            }
          }
        }
        Value props = Value::map();
        Value pinned = json_const(pinned_tag);
        pinned.as_map().set(Value("description"), std::move(description));
        props.as_map().set(Value(key), std::move(pinned));
        Value out = Value::map();
        // allOf keeps everything the member demands, and the properties beside it only add the
        // fixed tag. The tag is also required, so input that leaves it out does not match.
        out.as_map().set(Value("allOf"), Value::list({inner}));
        out.as_map().set(Value("properties"), std::move(props));
        out.as_map().set(Value("required"), Value::list({Value(key)}));
        return out;
      });
    }
    // Mapping keys must be texts in JSON, so a tag of another kind goes in by its text: the
    // integer 1 becomes "1".
    mapping.as_map().set(Value(py_str(tag)), *member.as_map().find("$ref"));
    one_of.push_back(std::move(member));
  }
  Value discriminator = Value::map();
  discriminator.as_map().set(Value("propertyName"), Value(tag_key));
  discriminator.as_map().set(Value("mapping"), std::move(mapping));
  Value out = Value::map();
  out.as_map().set(Value("oneOf"), Value::list(std::move(one_of)));
  out.as_map().set(Value("discriminator"), std::move(discriminator));
  return out;
}

}  // namespace detail

DateTime utc_now() {
  using namespace std::chrono;
  const auto now = time_point_cast<microseconds>(system_clock::now());
  return utc_from_microseconds(now.time_since_epoch().count());
}

DateTime utc_from_microseconds(std::int64_t us) {
  std::int64_t days = us / 86'400'000'000LL;
  std::int64_t rest = us % 86'400'000'000LL;
  // Division in C++ rounds toward zero, so instants before 1970 leave a negative rest. One day is
  // borrowed to mend that: -1 becomes day -1 with a rest of 86399999999, which is 1969-12-31
  // 23:59:59.999999.
  if (rest < 0) {
    rest += 86'400'000'000LL;
    --days;
  }
  DateTime dt;
  dt.date = civil_from_days(days);
  dt.hour = static_cast<std::uint8_t>(rest / 3'600'000'000LL);
  dt.minute = static_cast<std::uint8_t>(rest / 60'000'000LL % 60);
  dt.second = static_cast<std::uint8_t>(rest / 1'000'000 % 60);
  dt.microsecond = static_cast<std::uint32_t>(rest % 1'000'000);
  // The zero offset marks the result as UTC and not naive; timestamp_text relies on it to write
  // the "Z".
  dt.offset = UtcOffset{0};
  return dt;
}

std::string timestamp_text(const DateTime& dt) {
  std::string text = py_isoformat(dt);
  // Only a time with an offset of exactly zero has its "+00:00" replaced by "Z". Naive times and
  // other offsets keep the text py_isoformat gave them.
  if (dt.offset && dt.offset->microseconds == 0 && text.size() > 6 && text.ends_with("+00:00")) {
    text.resize(text.size() - 6);
    text += 'Z';
  }
  return text;
}

}  // namespace vx::model
