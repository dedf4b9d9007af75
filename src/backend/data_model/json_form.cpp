#include "backend/data_model/json_form.hpp"

#include <cstdio>

#include "backend/core/base64.hpp"
#include "backend/core/iso_duration.hpp"
#include "backend/core/normalised_price.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/data_model/attachment.hpp"

namespace vx {


// The model name and issue list live in shared state, so nested readers can outlive this object
// and still add to the same list. The starting location is empty, meaning the root.
FormReader::FormReader(std::string model_name, const Value& input)
    : FormReader(std::make_shared<State>(State{std::move(model_name), {}}), {}, input) {}

FormReader::FormReader(std::shared_ptr<State> state, std::vector<model::LocPart> loc, const Value& input)
    : state_(std::move(state)), loc_(std::move(loc)) {
  if (input.is_map()) {
    // Only a pointer to the caller's map is kept, so the input must outlive the reader and the
    // pointers that raw returns.
    object_ = &input.as_map();
  } else {
    // object_ stays null here, so later lookups find nothing and the input's wrong shape is the
    // one problem noted.
    report(loc_, "Input should be a valid dictionary or instance of " + state_->model, "model_type");
  }
}

// The read context keeps one current location; an issue elsewhere is
// reported by stepping into its location and out again.
// The read context keeps one current location; an issue elsewhere is
// reported by stepping into its location and out again.
void FormReader::report(const std::vector<model::LocPart>& loc, const std::string& message, const std::string& type) {
  // The scopes opened by walk are still open when the lambda runs, so the error takes the whole
  // path. With the parts fields, 2 and name, three scopes are entered first and left in reverse
  // order.
  walk(loc.data(), loc.data() + loc.size(), [&] {
    state_->ctx.error(message, type);
    return false;
  });
}

void FormReader::problem(std::string_view key, std::string message, std::string type) {
  std::vector<model::LocPart> loc = loc_;
  if (!key.empty()) loc.emplace_back(std::string(key));
  report(loc, message, type);
}

bool FormReader::has(std::string_view key) const { return raw(key) != nullptr; }

const Value* FormReader::raw(std::string_view key) const {
  if (!object_) return nullptr;
  return object_->find(key);
}

std::string FormReader::required_string(std::string_view key) {
  const Value* v = raw(key);
  std::string out;
  if (!v) {
    // Without an object the constructor has already noted the problem, and a missing-field issue
    // per key would only repeat it.
    if (object_) problem(key, "Field required", "missing");
    return out;
  }
  read_with(key, *v, out);
  return out;
}

std::optional<std::string> FormReader::optional_string(std::string_view key) {
  const Value* v = raw(key);
  // Absent and null both give nullopt without a problem. An invalid value gives nullopt too, but
  // leaves an issue behind.
  if (!v || v->is_none()) return std::nullopt;
  std::string out;
  if (!read_with(key, *v, out)) return std::nullopt;
  return out;
}

bool FormReader::boolean(std::string_view key, bool fallback) {
  const Value* v = raw(key);
  if (!v) return fallback;
  bool out = fallback;
  return read_with(key, *v, out) ? out : fallback;
}

std::int64_t FormReader::integer(std::string_view key, std::int64_t fallback) {
  const Value* v = raw(key);
  if (!v) return fallback;
  std::int64_t out = fallback;
  return read_with(key, *v, out) ? out : fallback;
}

Value FormReader::any(std::string_view key) {
  const Value* v = raw(key);
  return v ? *v : Value();
}

ValueMap FormReader::string_map(std::string_view key) {
  const Value* v = raw(key);
  if (!v) return {};
  if (!v->is_map()) {
    problem(key, "Input should be a valid dictionary", "dict_type");
    return {};
  }
  ValueMap out;
  for (const auto& [k, item] : v->as_map()) {
    // One key that is not text refuses the whole map, and the entries copied so far are dropped.
    if (!k.is_string()) {
      problem(key, "Input should be a valid string", "string_type");
      return {};
    }
    out.set(k, item);
  }
  return out;
}

std::optional<std::vector<std::string>> FormReader::texts(std::string_view key, bool nullable,
                                                         std::optional<std::vector<std::string>> fallback) {
  const Value* v = raw(key);
  // Absence is settled before null, so a null fallback and an explicit null stay separate cases. A
  // null that is not allowed falls through to the list check and is reported there.
  if (!v) return fallback;
  if (v->is_none() && nullable) return std::nullopt;
  std::vector<std::string> out;
  if (!v->is_list()) {
    problem(key, "Input should be a valid list", "list_type");
    return out;
  }
  std::vector<model::LocPart> loc = loc_;
  loc.emplace_back(std::string(key));
  loc.emplace_back(std::int64_t{0});
  for (const Value& item : v->as_list().items) {
    std::string text;
    if (walk(loc.data(), loc.data() + loc.size(), [&] { return model::Codec<std::string>::read(item, text, state_->ctx); })) {
      out.push_back(std::move(text));
    }
    // The index advances even when an item was refused, so locations match the input: if items 1
    // and 2 of three are bad, the issues name 1 and 2, and the result holds item 0 alone.
    loc.back() = std::get<std::int64_t>(loc.back()) + 1;
  }
  return out;
}

FormReader FormReader::nested(std::string_view key, const Value& input) const {
  std::vector<model::LocPart> loc = loc_;
  if (!key.empty()) loc.emplace_back(std::string(key));
  // Sharing state_ makes ok and finish on either reader cover the problems of both.
  return FormReader(state_, std::move(loc), input);
}

void FormReader::finish() const {
  if (!ok()) throw ValidationError(state_->model, state_->ctx.issues());
}

Value bytes_json_form(const Bytes& bytes) {
  if (utf8::is_strict(bytes.data)) return Value(bytes.data);
  return Value(base64_encode(bytes.data));
}

Value json_ready(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Decimal:
      return Value(v.as_decimal().to_string());
    case ValueKind::Bytes:
      return bytes_json_form(v.as_bytes());
    case ValueKind::Date:
      return Value(py_str(v.as_date()));
    case ValueKind::Time:
      return Value(py_str(v.as_time()));
    case ValueKind::DateTime:
      return Value(py_isoformat(v.as_datetime()));
    case ValueKind::Duration:
      return Value(format_iso_duration(v.as_duration()));
    case ValueKind::Price: {
      Value out = Value::map();
      // The amount goes through json_ready as well, so a decimal amount becomes text like other
      // decimals.
      out.as_map().set(Value("amount"), json_ready(v.as_price().amount));
      out.as_map().set(Value("currency"), opt_text(v.as_price().currency));
      return out;
    }
    case ValueKind::List: {
      std::vector<Value> items;
      items.reserve(v.as_list().items.size());
      for (const auto& item : v.as_list().items) items.push_back(json_ready(item));
      return Value::list(std::move(items));
    }
    case ValueKind::Map: {
      Value out = Value::map();
      // Only the items are converted; keys are copied as they are.
      for (const auto& [k, item] : v.as_map()) out.as_map().set(k, json_ready(item));
      return out;
    }
    case ValueKind::Object:
      if (const auto* a = dynamic_cast<const Attachment*>(v.as_object().get())) return a->to_json();
      return v;
    default:
      return v;
  }
}

Value map_value(ValueMap m) {
  Value out = Value::map();
  out.as_map() = std::move(m);
  return out;
}

}  // namespace vx
