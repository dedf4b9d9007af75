/*
 * Runs the SAX parser of nlohmann::json over a whole text and keeps just the top-level members
 * that the caller's filter picks. Parser events reach a collector that tracks nesting depth, and
 * its result is moved out once parsing ends.
 */
#include "backend/core/json_keys.hpp"

#include <istream>

#include <nlohmann/json.hpp>

namespace vx::json {
namespace {

// Collects the wanted keys of the top-level object while the parser checks
// the whole text.
class Collector final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Collector(const KeyFilter& wanted) : wanted_(wanted) {}
  TopLevelKeys out;

  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t i) override { return put(Value(static_cast<std::int64_t>(i))); }
  // Non-negative integers arrive here and can exceed int64, so they aren't cast as in
  // number_integer.
  bool number_unsigned(number_unsigned_t u) override { return put(Value::from_uint64(u)); }
  bool number_float(number_float_t f, const string_t&) override { return put(Value(f)); }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t&) override { return put(Value()); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) out.top_is_object = true;
    // Stored before the depth rises, so a wanted {"a": {"b": 1}} keeps "a" as an empty map and b's
    // value, at depth 2, is dropped.
    put(Value::map());
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      key_ = k;
      want_ = wanted_(key_);
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    put(Value::list());
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Returning false ends the parse without a throw; members already collected stay in `out`.
    out.error = e.what();
    return false;
  }

 private:
  bool put(Value v) {
    // In a top-level array depth is also 1, but no key has set want_, so nothing is kept.
    if (depth_ == 1 && want_) out.keys.set(Value(key_), std::move(v));
    return true;
  }
  const KeyFilter& wanted_;
  int depth_ = 0;
  std::string key_;
  bool want_ = false;
};

template <class Input>
TopLevelKeys scan(Input&& input, const KeyFilter& wanted) {
  Collector sax(wanted);
  const bool ok = nlohmann::json::sax_parse(std::forward<Input>(input), &sax);
  // ok() looks only at `error`, so a failure must never leave it empty.
  if (!ok && sax.out.error.empty()) sax.out.error = "not a JSON document";
  return std::move(sax.out);
}

}  // namespace

TopLevelKeys scan_top_level_keys(std::string_view text, const KeyFilter& wanted) { return scan(text, wanted); }

TopLevelKeys scan_top_level_keys(std::istream& in, const KeyFilter& wanted) { return scan(in, wanted); }

}  // namespace vx::json
