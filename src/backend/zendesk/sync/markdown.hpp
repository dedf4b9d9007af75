#pragma once
// Article bodies: Markdown in the local files, HTML on the help centre.
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vx::zendesk::sync {

// Curly quotes, the two dashes, the ellipsis and the no-break space as
// ASCII: the help centre's typography never counts as an edit.
[[nodiscard]] std::string normalise_typography(std::string_view text);

// The HTML the help centre stores for a local body; "" for a blank body.
[[nodiscard]] std::string markdown_to_html(std::string_view md_text);

// The ids markdown_to_html gives a body's headings, asked heading by
// heading in the body's order: a pull tells by them an id the help centre
// gave from one a push makes.
class HeadingIds {
 public:
  // The id the heading `heading_line` (one "#" heading line) gets when it
  // is the body's next heading; `take` it when it is.
  [[nodiscard]] std::string next(std::string_view heading_line) const;
  void take(const std::string& id) { used_.insert(id); }

 private:
  std::set<std::string> used_;
};

// The Markdown a pulled body is stored as: typography normalised, runs of
// blank lines shrunk to one, "" or text ending in exactly one line break.
// A code block's language and a table's column alignment, as
// markdown_to_html writes them, come back in the fence and the separator
// line, so that a pushed body is pulled back as it was written.
[[nodiscard]] std::string html_to_markdown(std::string_view html);
// Why html_to_markdown would fail on `html` (elements nested deeper than it
// takes), found without converting; nothing when it would not.
[[nodiscard]] std::optional<std::string> html_to_markdown_problem(std::string_view html);
// What builds before pulled text was escaped (markup-like text, HTML
// blocks, fences around backtick runs, link addresses) made of the same
// HTML. Only for recognising the hashes those builds stored: a body they
// synced is unchanged when it hashes as they would have made it.
[[nodiscard]] std::string earlier_html_to_markdown(std::string_view html);

}  // namespace vx::zendesk::sync
