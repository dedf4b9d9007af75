#pragma once
// The article file: a YAML header between two "---" lines, then Markdown.
//
// Header values are kept exactly as read, of whatever kind, so a file is
// written back as it came; the typed accessors below are how the engine
// reads a known field (a quoted decimal id counts as its integer; any other
// wrong kind is an error naming the field).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/core/value.hpp"

namespace vx::zendesk::sync {

struct ArticleFrontmatter {
  Value title = std::string();
  Value zendesk_id;  // None: absent
  Value category_id;
  Value section_id;
  Value draft = false;
  Value promoted = false;
  Value comments_disabled = false;
  Value position;
  Value labels = Value::list();
  Value permission_group_id;
  Value user_segment_id;
  Value extra = Value::map();  // every other header key, in the order read

  // Typed reads of the known fields; vx::ValueError ("<field>: ...") for a
  // value of a kind the field cannot hold.
  [[nodiscard]] std::string title_text() const;
  [[nodiscard]] std::optional<std::int64_t> zendesk_id_value() const;
  // The article a header names although its id cannot be used as one: a
  // whole number written as a float (zendesk_id: 12.0) still means article
  // 12, which must not be pulled into a second file while the id is mended.
  // Nothing for a header without an id or with one that names no number.
  [[nodiscard]] std::optional<std::int64_t> claimed_zendesk_id() const noexcept;
  [[nodiscard]] std::optional<std::int64_t> category_id_value() const;
  [[nodiscard]] std::optional<std::int64_t> section_id_value() const;
  [[nodiscard]] std::optional<std::int64_t> position_value() const;
  [[nodiscard]] std::optional<std::int64_t> permission_group_id_value() const;
  [[nodiscard]] std::optional<std::int64_t> user_segment_id_value() const;
  [[nodiscard]] bool draft_flag() const;
  [[nodiscard]] bool promoted_flag() const;
  [[nodiscard]] bool comments_disabled_flag() const;
  [[nodiscard]] std::vector<std::string> label_names() const;
  // Every typed read above at once: the check that makes a file readable.
  void check() const;

  // Python's repr of the record, for messages.
  [[nodiscard]] std::string repr() const;

  friend bool operator==(const ArticleFrontmatter&, const ArticleFrontmatter&);
};

// Splits a file text into its header record and its body (both ends of the
// body trimmed). Throws yaml::YAMLError for a header that is not valid YAML.
[[nodiscard]] std::pair<ArticleFrontmatter, std::string> parse_frontmatter(std::string_view text);

// What makes a text that opens a header no article file although
// parse_frontmatter reads it: an opening "---" line followed by "key:"
// lines with no closing "---" line (read as a body, the header would be
// pushed as text and its id lost). Nothing for any other text.
[[nodiscard]] std::optional<std::string> header_problem(std::string_view text);

// The article a header names when the header as a whole cannot be read
// (parse_frontmatter throws, or header_problem finds it unclosed): its
// top-level "zendesk_id:" line, read alone (the last such line when there
// are several), taken as claimed_zendesk_id takes a value; a quote left
// open around a decimal number still names that number. Nothing when the
// text has no header, no such line, or one whose value names no article.
[[nodiscard]] std::optional<std::int64_t> header_zendesk_id(std::string_view text) noexcept;

// The whole file text: header, one empty line, body, one final line break.
[[nodiscard]] std::string dump_frontmatter(const ArticleFrontmatter& fm, std::string_view body);

}  // namespace vx::zendesk::sync
