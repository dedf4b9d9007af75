#pragma once
// One compiled PCRE2 pattern (UTF, UCP, LF as the only newline), shared by
// the converter's patterns. Matching follows the backtracking semantics the
// stored hashes and link shapes were defined with.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::zendesk::sync {

class Regex {
 public:
  enum Flags : unsigned { None = 0, DotAll = 1, MultiLine = 2 };

  // Throws vx::ValueError when the pattern does not compile.
  explicit Regex(std::string_view pattern, unsigned flags = None);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // Group texts of one match; an unset group is absent.
  struct Match {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::vector<std::optional<std::string_view>> groups;  // [0] is the whole match
    [[nodiscard]] std::string_view group(std::size_t i) const {
      return i < groups.size() && groups[i] ? *groups[i] : std::string_view{};
    }
    [[nodiscard]] bool has(std::size_t i) const { return i < groups.size() && groups[i].has_value(); }
  };

  // The whole text must match (anchored at both ends).
  [[nodiscard]] std::optional<Match> full_match(std::string_view text) const;
  // A match starting at the beginning of the text (anchored at the start).
  [[nodiscard]] std::optional<Match> match_prefix(std::string_view text) const;
  // The first match at or after `from`.
  [[nodiscard]] std::optional<Match> search(std::string_view text, std::size_t from = 0) const;
  // Every non-overlapping match, left to right (after an empty match the
  // search goes on one character later). The text's UTF-8 is checked once,
  // not again from each match on, so the work is linear in the matches.
  [[nodiscard]] std::vector<Match> find_all(std::string_view text) const;
  // Every non-overlapping match, left to right, replaced by what `replace`
  // returns; the text between matches is copied unchanged.
  [[nodiscard]] std::string replace_all(std::string_view text,
                                        const std::function<std::string(const Match&)>& replace) const;

 private:
  std::optional<Match> run(std::string_view text, std::size_t from, unsigned options) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx::zendesk::sync
