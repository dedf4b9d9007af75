#pragma once
// A date or date-time whose month or day is zero ('0000-00-00',
// '2024-02-00', '2024-00-15 10:00:00'), as MariaDB and MySQL keep them
// under a permissive mode. No calendar date is such a value, so it travels
// as the server's own text, marked: a column of that server takes it back
// as it was, a text column or file gets the text, and a date column of any
// other kind cannot hold it (its writer says so and writes null).
#include <memory>
#include <string>
#include <utility>

#include "backend/core/value.hpp"

namespace vx {

class ZeroDate final : public ObjectBase {
 public:
  explicit ZeroDate(std::string text) : text_(std::move(text)) {}

  [[nodiscard]] const std::string& text() const noexcept { return text_; }

  [[nodiscard]] std::string type_name() const override { return "str"; }
  [[nodiscard]] std::string repr() const override { return "'" + text_ + "'"; }
  [[nodiscard]] std::string str() const override { return text_; }
  [[nodiscard]] bool equals(const ObjectBase& other) const override {
    const auto* o = dynamic_cast<const ZeroDate*>(&other);
    return o != nullptr && o->text_ == text_;
  }
  [[nodiscard]] std::size_t hash() const override { return Value(text_).hash(); }

 private:
  std::string text_;
};

[[nodiscard]] inline Value zero_date_value(std::string text) {
  return Value(Value::ObjectPtr(std::make_shared<ZeroDate>(std::move(text))));
}

// The zero date a value holds, or none.
[[nodiscard]] inline const ZeroDate* zero_date_of(const Value& v) noexcept {
  if (!v.is_object()) return nullptr;
  return dynamic_cast<const ZeroDate*>(v.as_object().get());
}

}  // namespace vx
