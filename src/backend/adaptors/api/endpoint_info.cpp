/*
 * Collects the pairs and body of a request template, merges templates, resolves them against
 * variables, and reads and writes their JSON form. The add methods all end in add_to, which
 * replaces a matching pair in place or appends. resolved() evaluates formulas and fills
 * placeholders, leaving constants under a flag that makes a second pass return them untouched;
 * extract() then collapses those pairs into maps, where a repeated key keeps its last value.
 * custom_data_literal and is_resolved decide whether text still counts as a template, so they have
 * to travel with the data they describe.
 */
#include "backend/adaptors/api/endpoint_info.hpp"

#include <string>

#include "backend/adaptors/api/request_templating.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/data_model/unicode_text.hpp"
#include "backend/util/utils.hpp"

namespace vx::adaptors::api {

using projects::ValueOrFormula;
using projects::VariableSet;

namespace {

using Pairs = std::vector<std::pair<EndpointInfoPart, EndpointInfoPart>>;

ValueOrFormula as_input(EndpointInfoPart part) {
  if (auto* input = std::get_if<ValueOrFormula>(&part)) return std::move(*input);
  return ValueOrFormula::constant(std::move(std::get<Value>(part)));
}

bool part_truthy(const EndpointInfoPart& part) {
  if (const auto* input = std::get_if<ValueOrFormula>(&part)) return input->truthy();
  return std::get<Value>(part).truthy();
}

bool part_is_formula(const EndpointInfoPart& part) {
  const auto* input = std::get_if<ValueOrFormula>(&part);
  return input != nullptr && input->is_formula();
}

// Meaningful only for a constant, so the caller has to rule out formulas first, as key_match does.
const Value& part_constant(const EndpointInfoPart& part) {
  if (const auto* input = std::get_if<ValueOrFormula>(&part)) return input->value;
  return std::get<Value>(part);
}

void add_to(std::vector<EndpointInfoItem>& list, EndpointInfoPart key, EndpointInfoPart value, bool case_sensitive) {
  if (!part_truthy(key)) return;
  for (auto& item : list) {
    if (EndpointInfo::key_match(EndpointInfoPart(item.first), key, case_sensitive)) {
      // The key is replaced along with the value: adding "content-type" over "Content-Type" keeps
      // the old position but takes the new spelling. Only the first match changes, so a later
      // duplicate in a loaded list stays.
      item = EndpointInfo::create_item(std::move(key), std::move(value));
      return;
    }
  }
  // Formula keys end up here each time, so adding the same formula key twice leaves two pairs.
  list.push_back(EndpointInfo::create_item(std::move(key), std::move(value)));
}

// One element of a plain list of pairs, unpacked as `for key, value in ...`
// unpacks it.
std::pair<Value, Value> unpack_pair(const Value& element) {
  if (!element.is_list()) throw TypeError("cannot unpack non-iterable " + element.type_name() + " object");
  const auto& items = element.as_list().items;
  if (items.size() > 2) throw ValueError("too many values to unpack (expected 2)");
  if (items.size() < 2) {
    throw ValueError("not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
  }
  return {items[0], items[1]};
}

template <class Add>
void add_plain_pairs(const Value& pairs, Add add) {
  if (!pairs.is_list()) throw TypeError("'" + pairs.type_name() + "' object is not iterable");
  for (const auto& element : pairs.as_list().items) {
    auto [key, value] = unpack_pair(element);
    add(std::move(key), std::move(value));
  }
}

// Pairs into a mapping: keys and values fetched, a repeated key in its
// first place with its last value, null keys dropped.
Value pairs_to_map(const std::vector<EndpointInfoItem>& list, const std::vector<projects::VariablePtr>& variables) {
  ValueMap out;
  // The pairs a=1, b=2, a=3 give {a: 3, b: 2}.
  for (const auto& [key, value] : list) out.set(key.fetch(variables), value.fetch(variables));
  // One erase after the loop is enough, since all null keys have fallen together into a single
  // entry.
  out.erase(Value());
  return Value(std::make_shared<ValueMap>(std::move(out)));
}

// The argument must already be known to be a mapping; load_from_static checks that before calling.
std::vector<EndpointInfoItem> constant_pairs(const Value& mapping) {
  std::vector<EndpointInfoItem> out;
  for (const auto& [k, v] : mapping.as_map()) out.emplace_back(ValueOrFormula::constant(k), ValueOrFormula::constant(v));
  return out;
}

Value pairs_dictionary(const std::vector<EndpointInfoItem>& list) {
  std::vector<Value> items;
  items.reserve(list.size());
  for (const auto& [key, value] : list) {
    items.push_back(Value::list({Value(std::make_shared<ValueMap>(key.to_dictionary())),
                                 Value(std::make_shared<ValueMap>(value.to_dictionary()))}));
  }
  return Value::list(std::move(items));
}

// A value of a pair: a formula's result as it is, a constant with its
// placeholders filled once.
Value filled_part(const ValueOrFormula& part, const std::vector<projects::VariablePtr>& variables) {
  // Text that a formula returns is data: a "<name>" inside it must not be replaced by a variable.
  if (part.is_formula()) return part.fetch(variables);
  return fill_placeholders(part.value, variables);
}

void add_uses(VariableSet& out, const ValueOrFormula& part, const std::vector<projects::VariablePtr>& possible) {
  out.merge(part.uses_variables(possible));
}

}  // namespace

VariableSet EndpointInfo::uses_variables(const std::vector<projects::VariablePtr>& possible_variables) const {
  VariableSet out;
  // The loop runs over pointers because an initializer list of the vectors themselves would copy
  // all three.
  for (const auto* list : {&params, &data, &headers}) {
    for (const auto& [key, value] : *list) {
      add_uses(out, key, possible_variables);
      add_uses(out, value, possible_variables);
    }
  }
  if (custom_data && custom_data->truthy()) add_uses(out, *custom_data, possible_variables);
  return out;
}

EndpointInfoItem EndpointInfo::create_item(EndpointInfoPart key, EndpointInfoPart value) {
  return {as_input(std::move(key)), as_input(std::move(value))};
}

bool EndpointInfo::key_match(const EndpointInfoPart& key1, const EndpointInfoPart& key2, bool case_sensitive) {
  // What a formula yields is known only once variables are given, so even two identical formulas
  // do not match.
  if (part_is_formula(key1) || part_is_formula(key2)) return false;
  const Value& a = part_constant(key1);
  const Value& b = part_constant(key2);
  if (case_sensitive || !a.is_string() || !b.is_string()) return a == b;
  return unicode::lower(a.as_string()) == unicode::lower(b.as_string());
}

// Parameter and body names keep their case, so "id" and "ID" stay two entries; add_header passes
// false and folds them into one.
void EndpointInfo::add_param(EndpointInfoPart key, EndpointInfoPart value) {
  add_to(params, std::move(key), std::move(value), true);
}
void EndpointInfo::add_data(EndpointInfoPart key, EndpointInfoPart value) {
  add_to(data, std::move(key), std::move(value), true);
}
void EndpointInfo::add_header(EndpointInfoPart key, EndpointInfoPart value) {
  add_to(headers, std::move(key), std::move(value), false);
}

// Pairs go in one by one, so a constant key repeated within `pairs` ends with its last value in
// the place of its first.
void EndpointInfo::add_params(const Pairs& pairs) {
  for (const auto& [k, v] : pairs) add_param(k, v);
}
void EndpointInfo::add_datas(const Pairs& pairs) {
  for (const auto& [k, v] : pairs) add_data(k, v);
}
void EndpointInfo::add_headers(const Pairs& pairs) {
  for (const auto& [k, v] : pairs) add_header(k, v);
}

void EndpointInfo::add_params(const Value& pairs) {
  add_plain_pairs(pairs, [this](Value k, Value v) { add_param(std::move(k), std::move(v)); });
}
void EndpointInfo::add_datas(const Value& pairs) {
  add_plain_pairs(pairs, [this](Value k, Value v) { add_data(std::move(k), std::move(v)); });
}
void EndpointInfo::add_headers(const Value& headers_in) {
  if (headers_in.is_map()) {
    for (const auto& [k, v] : headers_in.as_map()) add_header(k, v);
    return;
  }
  add_plain_pairs(headers_in, [this](Value k, Value v) { add_header(std::move(k), std::move(v)); });
}

void EndpointInfo::update_custom_data(Value new_data) {
  custom_data = ValueOrFormula::constant(std::move(new_data));
  // Without this flag resolved() would treat the body as a template and fill in a "<name>" that
  // belongs to the content.
  custom_data_literal = true;
}

EndpointInfo& EndpointInfo::update(const EndpointInfo& other) {
  // Through copies of the other's lists: `other` may be this very instance.
  const auto other_params = other.params;
  const auto other_data = other.data;
  const auto other_headers = other.headers;
  const auto other_custom = other.custom_data;
  const bool other_literal = other.custom_data_literal;
  // A pair of `other` whose key is a formula is appended even when this instance already has the
  // same one, since such keys match nothing.
  for (const auto& [k, v] : other_params) add_param(k, v);
  for (const auto& [k, v] : other_data) add_data(k, v);
  for (const auto& [k, v] : other_headers) add_header(k, v);
  custom_data = other_custom;
  // The flag is taken over together with the body it describes; keeping the old one could turn a
  // literal body into a template or the reverse.
  custom_data_literal = other_literal;
  // Filled-in parts laid over templates would be filled in again.
  is_resolved = is_resolved && other.is_resolved;
  return *this;
}

EndpointInfo EndpointInfo::resolved(const std::vector<projects::VariablePtr>& variables) const {
  // The variables are ignored here. Values filled in earlier may contain text that looks like a
  // placeholder, and a second pass would replace it.
  if (is_resolved) return *this;
  EndpointInfo out;
  out.is_resolved = true;
  out.custom_data_literal = custom_data_literal;
  for (const auto& [from, to] : {std::pair{&params, &out.params}, std::pair{&data, &out.data},
                                 std::pair{&headers, &out.headers}}) {
    for (const auto& item : *from) {
      Value key = item.first.fetch(variables);
      // The pair is dropped before its value is evaluated, so a formula in the value of a null key
      // never runs and cannot fail the request.
      if (key.is_none()) continue;
      // Appending directly instead of through the add methods keeps two pairs whose keys come out
      // equal, which a query string may need.
      to->emplace_back(ValueOrFormula::constant(std::move(key)), ValueOrFormula::constant(filled_part(item.second, variables)));
    }
  }
  // Leaving custom_data unset is what tells extract() to build the body from the data pairs.
  if (!custom_data) return out;
  Value body = custom_data_literal ? custom_data->fetch(variables) : filled_part(*custom_data, variables);
  if (custom_data->truthy() && body.is_string()) {
    const std::string& text = body.as_string();
    // A text in double quotes stays as it is, quotes included, while {"a": 1} becomes a mapping
    // and 12 a number. The size test keeps a lone quote character from counting as both the
    // opening and the closing one.
    const bool quoted = text.size() >= 2 && text.front() == '"' && text.back() == '"';
    if (!quoted) {
      try {
        // `text` refers into `body`, which is safe because parsing finishes before the assignment.
        // When parsing throws, `body` still holds the text.
        body = json::parse(text);
      } catch (const ValueError&) {
        // Not JSON: the text is the body.
      }
    }
  }
  out.custom_data = ValueOrFormula::constant(std::move(body));
  return out;
}

Value EndpointInfo::extract(const std::vector<projects::VariablePtr>& variables) const {
  const EndpointInfo parts = resolved(variables);
  // No variables are passed from here on, since resolved() has left only constants.
  Value params_map = pairs_to_map(parts.params, {});
  // A custom body wins outright: the data pairs are then not merged in but ignored.
  Value body = parts.custom_data ? parts.custom_data->value : pairs_to_map(parts.data, {});
  Value headers_map = pairs_to_map(parts.headers, {});
  // A custom body that comes out null, for instance from a formula, is sent on as an empty
  // mapping.
  if (body.is_none()) body = Value::map();
  Value out = Value::map();
  out.as_map().set(Value("params"), std::move(params_map));
  out.as_map().set(Value("data"), std::move(body));
  out.as_map().set(Value("headers"), std::move(headers_map));
  return out;
}

EndpointInfo EndpointInfo::load_from_static(const Value& params_in, const Value& data_in, const Value& headers_in) {
  std::vector<model::Issue> issues;
  // Both parts are checked before anything is thrown, so one exception reports a wrong `params`
  // and a wrong `headers` together.
  for (const auto& [key, part] : {std::pair{"params", &params_in}, std::pair{"headers", &headers_in}}) {
    if (!part->is_map()) issues.push_back(model::Issue{{std::string(key)}, "Input should be a valid list", "list_type"});
  }
  if (!issues.empty()) throw model::ModelValidationError("EndpointInfo", std::move(issues));
  EndpointInfo out;
  // Values given here are final: extract() returns a "<name>" in them as written.
  out.is_resolved = true;
  out.params = constant_pairs(params_in);
  out.headers = constant_pairs(headers_in);
  if (data_in.is_map()) {
    out.data = constant_pairs(data_in);
  } else {
    // Null lands here as well: it is kept as a null custom body, which extract() turns into an
    // empty mapping.
    out.custom_data = ValueOrFormula::constant(data_in);
    out.custom_data_literal = true;
  }
  return out;
}

std::string EndpointInfo::to_dict() const {
  Value out = Value::map();
  auto& m = out.as_map();
  // A custom body that counts as false, such as an empty text, is written as null, just like no
  // custom body.
  m.set(Value("custom_data"), custom_data && custom_data->truthy()
                                  ? Value(std::make_shared<ValueMap>(custom_data->to_dictionary()))
                                  : Value());
  m.set(Value("params"), pairs_dictionary(params));
  m.set(Value("data"), pairs_dictionary(data));
  m.set(Value("headers"), pairs_dictionary(headers));
  return json::dump(out);
}

const model::SchemaBase& EndpointInfo::model_schema() {
  // Built on the first call and shared by all later ones; initialising a function-local static is
  // thread-safe.
  static const auto& schema =
      model::Schema<EndpointInfo>::define("EndpointInfo")
          .field("params", &EndpointInfo::params).describe("The query-string parameters, as [key, value] pairs in order, each a constant or a formula.")
          .field("data", &EndpointInfo::data).describe("The body fields, as [key, value] pairs in order, each a constant or a formula.")
          .field("headers", &EndpointInfo::headers).describe("The HTTP headers, as [key, value] pairs in order, each a constant or a formula.")
          // Constants may hold dates, decimals and the like: written in their
          // JSON forms, as in the pairs.
          .accessor<std::optional<ValueOrFormula>>(
              "custom_data",
              [](const EndpointInfo& e) { return e.custom_data ? e.custom_data->to_json() : Value(); },
              [](EndpointInfo& e, std::optional<ValueOrFormula> v) { e.custom_data = std::move(v); }).describe("The whole body, a constant or a formula; when given it is sent instead of `data`.");
  return schema;
}

Value EndpointInfo::to_json() const { return model::to_value(*this); }

EndpointInfo EndpointInfo::from_json(const Value& v) { return model::from_value<EndpointInfo>(v); }

}  // namespace vx::adaptors::api

namespace vx::model {

// GCC 12 at -O2 reports the location step of a pair item (a variant holding
// an integer) as possibly uninitialised, as for list items; it is always
// initialised.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Problems are recorded in `ctx` and signalled by false, not thrown. `out` may then be half
// filled, so callers should use it only after true.
bool Codec<adaptors::api::EndpointInfoItem, void>::read(const Value& v, adaptors::api::EndpointInfoItem& out,
                                                         ReadContext& ctx) {
  if (!v.is_list()) {
    ctx.error("Input should be a valid tuple", "tuple_type");
    return false;
  }
  const auto& items = v.as_list().items;
  if (items.size() > 2) {
    ctx.error("Tuple should have at most 2 items after validation, not " + std::to_string(items.size()),
              "too_long");
    return false;
  }
  bool ok = true;
  // Both positions are visited even after a failure, so all problems are reported at once: []
  // gives "Field required" for 0 and for 1, [k] only for 1.
  for (std::int64_t i = 0; i < 2; ++i) {
    // The scope ties errors raised in this round to index 0 or 1 of the pair and ends with the
    // round.
    ReadContext::Scope at(ctx, i);
    if (static_cast<std::size_t>(i) >= items.size()) {
      ctx.error("Field required", "missing");
      ok = false;
      continue;
    }
    auto& part = i == 0 ? out.first : out.second;
    if (!Codec<projects::ValueOrFormula>::read(items[static_cast<std::size_t>(i)], part, ctx)) ok = false;
  }
  return ok;
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic pop
#endif

Value Codec<adaptors::api::EndpointInfoItem, void>::json_schema(JsonSchemaBuilder& b) {
  const Value part = Codec<projects::ValueOrFormula>::json_schema(b);
  Value out = detail::json_type("array");
  out.as_map().set(Value("prefixItems"), Value::list({part, part}));
  // Nothing beyond the pair: readers that know only `items` see that too.
  out.as_map().set(Value("items"), Value(false));
  // These bounds and the closed `items` state the same rule that read() enforces, exactly two
  // entries, so the two have to change together.
  out.as_map().set(Value("minItems"), Value(std::int64_t{2}));
  out.as_map().set(Value("maxItems"), Value(std::int64_t{2}));
  return out;
}

// This is the form that read() takes back, made with to_json; to_dict() builds its pairs with
// to_dictionary instead.
Value Codec<adaptors::api::EndpointInfoItem, void>::write(const adaptors::api::EndpointInfoItem& item) {
  return Value::list({item.first.to_json(), item.second.to_json()});
}

}  // namespace vx::model
