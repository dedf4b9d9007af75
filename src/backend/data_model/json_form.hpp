#pragma once
// Small helpers for the JSON forms of the data-model records: a reader that
// takes a record's keys one by one and reports every bad key at once with its
// dotted path, and the conversion of in-memory values into values the JSON
// writer accepts.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"

namespace vx {

// A record's input refused: every problem found, each with its dotted path.
class ValidationError : public ValueError {
 public:
  ValidationError(std::string model, std::vector<std::string> problems);
  [[nodiscard]] const char* kind() const noexcept override { return "ValidationError"; }
  [[nodiscard]] const std::vector<std::string>& problems() const noexcept { return problems_; }

 private:
  std::vector<std::string> problems_;
};

// Reads the keys of one JSON object. Missing or mistyped keys are noted, not
// thrown, so one call to `finish` reports them all.
class FormReader {
 public:
  FormReader(std::string model, const Value& input, std::string path = {});

  [[nodiscard]] bool ok() const noexcept { return problems_->empty(); }
  [[nodiscard]] const ValueMap* object() const noexcept { return object_; }
  [[nodiscard]] bool has(std::string_view key) const;
  [[nodiscard]] const Value* raw(std::string_view key) const;

  std::string required_string(std::string_view key);
  std::optional<std::string> optional_string(std::string_view key);
  bool boolean(std::string_view key, bool fallback);
  std::int64_t integer(std::string_view key, std::int64_t fallback);
  std::optional<std::int64_t> optional_integer(std::string_view key);
  // Any value; None when absent.
  Value any(std::string_view key);
  // A mapping with text keys; empty when absent. The map is copied.
  ValueMap string_map(std::string_view key);
  // A list; nullopt when absent or null (null allowed only when `nullable`).
  std::optional<std::vector<Value>> list(std::string_view key, bool nullable);
  // Text restricted to `allowed`; `fallback` when absent.
  std::string choice(std::string_view key, const std::vector<std::string_view>& allowed, std::string_view fallback,
                     bool required = false);

  // A reader for a nested object (problems land in this reader's list).
  [[nodiscard]] FormReader nested(std::string_view key, const Value& input) const;
  [[nodiscard]] std::string path_of(std::string_view key) const;
  void problem(std::string_view key, std::string_view message);
  // Throws ValidationError when any problem was noted.
  void finish() const;

 private:
  FormReader(std::string model, const Value& input, std::string path, std::shared_ptr<std::vector<std::string>> sink);
  std::string model_;
  const ValueMap* object_ = nullptr;
  std::string path_;
  std::shared_ptr<std::vector<std::string>> problems_;
};

// The value as the JSON writer takes it: dates, times and date-times as ISO
// 8601 text, durations as ISO 8601 durations, decimals as their text, bytes
// as text, prices as {"amount", "currency"}; lists and maps converted item by
// item. Other values pass unchanged.
[[nodiscard]] Value json_ready(const Value& v);

// A text-keyed mapping from a JSON object; throws ValidationError naming
// `path` when `v` is not an object or holds a non-text key.
[[nodiscard]] ValueMap require_string_map(const Value& v, std::string_view model, std::string_view path);

// Optional text as a Value (None when absent).
[[nodiscard]] inline Value opt_text(const std::optional<std::string>& s) {
  return s ? Value(*s) : Value();
}
[[nodiscard]] inline Value opt_int(const std::optional<std::int64_t>& i) { return i ? Value(static_cast<long long>(*i)) : Value(); }

// A new map Value holding a copy of `m`.
[[nodiscard]] Value map_value(ValueMap m);

}  // namespace vx
