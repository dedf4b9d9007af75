#pragma once
// The texts of a reply's numbers that have a fraction or an exponent,
// kept beside the value tree read from it: such a number is a float in the
// tree (the nearest double), while a field of exact decimals wants the
// digits the reply wrote. Each is found by the object that holds it and
// its member's name, so it stays found when a row of the tree is copied;
// the objects noted are kept while the texts are, so no other object
// takes the place of one.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/core/json.hpp"
#include "backend/core/value.hpp"

namespace vx::json {

class NumberTexts {
 public:
  // The text of the member `key` of `object` when it was such a number.
  [[nodiscard]] std::string_view find(const ValueMap& object, std::string_view key) const;
  void note(const std::shared_ptr<ValueMap>& object, std::string key, std::string text);
  // The (key, text) pairs of one object as its parse met them, in order.
  void note_members(const std::shared_ptr<ValueMap>& object, std::vector<std::pair<std::string, std::string>> members);

 private:
  struct Members {
    std::shared_ptr<const ValueMap> object;
    std::vector<std::pair<std::string, std::string>> texts;
  };
  mutable std::mutex mutex_;
  std::unordered_map<const ValueMap*, Members> by_object_;
};

// As parse(), noting the numbers of the tree's objects in `texts`.
[[nodiscard]] Value parse_noting_numbers(std::string_view text, NumberTexts& texts, const ParseOptions& options = {});
// The one value that starts at `at` of a text parse() accepts (blanks
// before it passed over), its objects' numbers noted in `texts`.
[[nodiscard]] Value read_value_noting_numbers(std::string_view text, std::size_t at, NumberTexts& texts);

// As parse(), but a number beyond the doubles' range (1e400, 1e-400)
// becomes an exact Decimal of its text instead of infinity or zero: a
// database's JSON column holds such numbers, and they must arrive as
// written.
[[nodiscard]] Value parse_exact_beyond_double(std::string_view text);

}  // namespace vx::json
