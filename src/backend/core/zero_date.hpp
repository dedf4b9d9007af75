#pragma once
// A date or date-time whose month or day is zero ('0000-00-00',
// '2024-02-00', '2024-00-15 10:00:00'), as MariaDB and MySQL keep them
// under a permissive mode. No calendar date is such a value, so it travels
// as the server's own text, marked: a column of that server takes it back
// as it was, a text column or file gets the text, and a date column of any
// other kind cannot hold it (its writer says so and writes null).
#include <memory>
#include <string>
#include <string_view>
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

// Whether a text is the server's own text of a zero or partial date:
// "YYYY-MM-DD", optionally " hh:mm:ss" and up to six digits of a second,
// whose year, month or day is zero (a key read back as text, say).
[[nodiscard]] inline bool is_zero_date_text(std::string_view t) noexcept {
  const auto digits = [&](std::size_t at, std::size_t n) {
    for (std::size_t i = at; i < at + n; ++i) {
      if (i >= t.size() || t[i] < '0' || t[i] > '9') return false;
    }
    return true;
  };
  if (t.size() < 10 || !digits(0, 4) || t[4] != '-' || !digits(5, 2) || t[7] != '-' || !digits(8, 2)) return false;
  if (t.size() > 10) {
    if (t.size() < 19 || t[10] != ' ' || !digits(11, 2) || t[13] != ':' || !digits(14, 2) || t[16] != ':' ||
        !digits(17, 2)) {
      return false;
    }
    if (t.size() > 19 && (t[19] != '.' || t.size() > 26 || t.size() == 20 || !digits(20, t.size() - 20))) return false;
  }
  const int month = (t[5] - '0') * 10 + (t[6] - '0');
  const int day = (t[8] - '0') * 10 + (t[9] - '0');
  if (month > 12 || day > 31) return false;
  return month == 0 || day == 0 || t.substr(0, 4) == "0000";
}

}  // namespace vx
