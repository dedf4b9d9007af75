#pragma once
// Article bodies: Markdown in the local files, HTML on the help centre.
#include <string>
#include <string_view>

namespace vx::zendesk::sync {

// Curly quotes, the two dashes, the ellipsis and the no-break space as
// ASCII: the help centre's typography never counts as an edit.
[[nodiscard]] std::string normalise_typography(std::string_view text);

// The HTML the help centre stores for a local body; "" for a blank body.
[[nodiscard]] std::string markdown_to_html(std::string_view md_text);

// The Markdown a pulled body is stored as: typography normalised, runs of
// blank lines shrunk to one, "" or text ending in exactly one line break.
// A code block's language and a table's column alignment, as
// markdown_to_html writes them, come back in the fence and the separator
// line, so that a pushed body is pulled back as it was written.
[[nodiscard]] std::string html_to_markdown(std::string_view html);
// What builds before pulled text was escaped (markup-like text, HTML
// blocks, fences around backtick runs, link addresses) made of the same
// HTML. Only for recognising the hashes those builds stored: a body they
// synced is unchanged when it hashes as they would have made it.
[[nodiscard]] std::string earlier_html_to_markdown(std::string_view html);

}  // namespace vx::zendesk::sync
