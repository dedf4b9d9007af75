#include "backend/data_model/json_form.hpp"

#include <cstdio>

#include "backend/core/normalised_price.hpp"
#include "backend/core/pytext.hpp"

namespace vx {

namespace {

std::string join_problems(const std::string& model, const std::vector<std::string>& problems) {
  std::string text = std::to_string(problems.size()) + (problems.size() == 1 ? " validation error" : " validation errors") +
                     " for " + model;
  for (const auto& p : problems) text += "\n" + p;
  return text;
}

// ISO 8601 duration as the record writers have always produced it:
// "P1DT2H3M4.5S", "PT0S" for zero, a leading "-" for negative spans.
std::string iso_duration(const Duration& d) {
  std::int64_t total = d.total_microseconds();
  std::string out;
  if (total < 0) {
    out += "-";
    total = -total;
  }
  out += "P";
  const std::int64_t days = total / (86400LL * 1000000);
  std::int64_t rest = total % (86400LL * 1000000);
  if (days) out += std::to_string(days) + "D";
  if (rest == 0 && days) return out;
  out += "T";
  const std::int64_t hours = rest / (3600LL * 1000000);
  rest %= 3600LL * 1000000;
  const std::int64_t minutes = rest / (60LL * 1000000);
  rest %= 60LL * 1000000;
  if (hours) out += std::to_string(hours) + "H";
  if (minutes) out += std::to_string(minutes) + "M";
  if (rest || (!hours && !minutes)) {
    out += std::to_string(rest / 1000000);
    if (rest % 1000000) {
      char frac[8];
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(rest % 1000000));
      std::string f(frac);
      while (f.back() == '0') f.pop_back();
      out += f;
    }
    out += "S";
  }
  return out;
}

}  // namespace

ValidationError::ValidationError(std::string model, std::vector<std::string> problems)
    : ValueError(join_problems(model, problems)), problems_(std::move(problems)) {}

FormReader::FormReader(std::string model, const Value& input, std::string path)
    : FormReader(std::move(model), input, std::move(path), std::make_shared<std::vector<std::string>>()) {}

FormReader::FormReader(std::string model, const Value& input, std::string path,
                       std::shared_ptr<std::vector<std::string>> sink)
    : model_(std::move(model)), path_(std::move(path)), problems_(std::move(sink)) {
  if (input.is_map()) {
    object_ = &input.as_map();
  } else {
    problems_->push_back((path_.empty() ? std::string("(root)") : path_) + "\n  Input should be a valid dictionary");
  }
}

std::string FormReader::path_of(std::string_view key) const {
  if (path_.empty()) return std::string(key);
  return path_ + "." + std::string(key);
}

void FormReader::problem(std::string_view key, std::string_view message) {
  problems_->push_back(path_of(key) + "\n  " + std::string(message));
}

bool FormReader::has(std::string_view key) const { return raw(key) != nullptr; }

const Value* FormReader::raw(std::string_view key) const {
  if (!object_) return nullptr;
  return object_->find(key);
}

std::string FormReader::required_string(std::string_view key) {
  const Value* v = raw(key);
  if (!v) {
    if (object_) problem(key, "Field required");
    return {};
  }
  if (!v->is_string()) {
    problem(key, "Input should be a valid string");
    return {};
  }
  return v->as_string();
}

std::optional<std::string> FormReader::optional_string(std::string_view key) {
  const Value* v = raw(key);
  if (!v || v->is_none()) return std::nullopt;
  if (!v->is_string()) {
    problem(key, "Input should be a valid string");
    return std::nullopt;
  }
  return v->as_string();
}

bool FormReader::boolean(std::string_view key, bool fallback) {
  const Value* v = raw(key);
  if (!v) return fallback;
  if (v->is_bool()) return v->as_bool();
  problem(key, "Input should be a valid boolean");
  return fallback;
}

std::int64_t FormReader::integer(std::string_view key, std::int64_t fallback) {
  const Value* v = raw(key);
  if (!v) return fallback;
  if (v->is_int()) return v->as_int();
  problem(key, "Input should be a valid integer");
  return fallback;
}

std::optional<std::int64_t> FormReader::optional_integer(std::string_view key) {
  const Value* v = raw(key);
  if (!v || v->is_none()) return std::nullopt;
  if (v->is_int()) return v->as_int();
  problem(key, "Input should be a valid integer");
  return std::nullopt;
}

Value FormReader::any(std::string_view key) {
  const Value* v = raw(key);
  return v ? *v : Value();
}

ValueMap FormReader::string_map(std::string_view key) {
  const Value* v = raw(key);
  if (!v) return {};
  if (!v->is_map()) {
    problem(key, "Input should be a valid dictionary");
    return {};
  }
  ValueMap out;
  for (const auto& [k, item] : v->as_map()) {
    if (!k.is_string()) {
      problem(key, "Keys should be valid strings");
      return {};
    }
    out.set(k, item);
  }
  return out;
}

std::optional<std::vector<Value>> FormReader::list(std::string_view key, bool nullable) {
  const Value* v = raw(key);
  if (!v) return std::nullopt;
  if (v->is_none()) {
    if (!nullable) problem(key, "Input should be a valid list");
    return std::nullopt;
  }
  if (!v->is_list()) {
    problem(key, "Input should be a valid list");
    return std::nullopt;
  }
  return v->as_list().items;
}

std::string FormReader::choice(std::string_view key, const std::vector<std::string_view>& allowed,
                               std::string_view fallback, bool required) {
  const Value* v = raw(key);
  if (!v) {
    if (required && object_) problem(key, "Field required");
    return std::string(fallback);
  }
  if (v->is_string()) {
    for (auto a : allowed) {
      if (v->as_string() == a) return v->as_string();
    }
  }
  std::string expected;
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i) expected += i + 1 == allowed.size() ? " or " : ", ";
    expected += "'" + std::string(allowed[i]) + "'";
  }
  problem(key, "Input should be " + expected);
  return std::string(fallback);
}

FormReader FormReader::nested(std::string_view key, const Value& input) const {
  return FormReader(model_, input, path_of(key), problems_);
}

void FormReader::finish() const {
  if (!problems_->empty()) throw ValidationError(model_, *problems_);
}

Value json_ready(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Decimal:
      return Value(v.as_decimal().to_string());
    case ValueKind::Bytes:
      return Value(v.as_bytes().data);
    case ValueKind::Date:
      return Value(py_str(v.as_date()));
    case ValueKind::Time:
      return Value(py_str(v.as_time()));
    case ValueKind::DateTime:
      return Value(py_isoformat(v.as_datetime()));
    case ValueKind::Duration:
      return Value(iso_duration(v.as_duration()));
    case ValueKind::Price: {
      Value out = Value::map();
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
      for (const auto& [k, item] : v.as_map()) out.as_map().set(k, json_ready(item));
      return out;
    }
    default:
      return v;
  }
}

ValueMap require_string_map(const Value& v, std::string_view model, std::string_view path) {
  if (!v.is_map()) {
    throw ValidationError(std::string(model), {std::string(path) + "\n  Input should be a valid dictionary"});
  }
  for (const auto& [k, item] : v.as_map()) {
    (void)item;
    if (!k.is_string()) {
      throw ValidationError(std::string(model), {std::string(path) + "\n  Keys should be valid strings"});
    }
  }
  return v.as_map();
}

Value map_value(ValueMap m) {
  Value out = Value::map();
  out.as_map() = std::move(m);
  return out;
}

}  // namespace vx
