// links: vx_zendesk_sync
// Article files and bodies: any text, read as a file with a header, as
// Markdown or as an article's HTML, converts without crashing, and the
// header written back reads as the header read.
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/core/errors.hpp"
#include "backend/core/helpers.hpp"
#include "backend/zendesk/sync/content_hash.hpp"
#include "backend/zendesk/sync/frontmatter.hpp"
#include "backend/zendesk/sync/markdown.hpp"
#include "fuzz_common.hpp"

namespace {
// Line ends as the tool reads a file: CR and CRLF both as LF.
std::string as_read(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      out += '\n';
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      continue;
    }
    out += bytes[i];
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vx::zendesk::sync;
  if (size > 64 * 1024) return 0;
  const std::string text(vx::fuzz::as_text(data, size));
  // The tool reads no file and takes no article that is not UTF-8: such
  // files are refused, named, before their text is converted.
  if (!vx::is_valid_utf8(text)) return 0;

  // As Markdown: to HTML, and that HTML back to Markdown as a pull writes it.
  const std::string html = markdown_to_html(text);
  (void)html_to_markdown(html);
  (void)content_hash(text);
  (void)earlier_content_hash(text);

  // As an article's HTML, as a pull reads it.
  (void)html_to_markdown(text);

  // As a file with a header, read as the tool reads files.
  const std::string file = as_read(text);
  (void)header_problem(file);
  (void)header_zendesk_id(file);
  try {
    const auto [header, body] = parse_frontmatter(file);
    const std::string written = dump_frontmatter(header, body);
    const auto [again, again_body] = parse_frontmatter(written);
    VX_FUZZ_CHECK(again_body == body);
    VX_FUZZ_CHECK(dump_frontmatter(again, again_body) == written);
  } catch (const vx::Error&) {
    // A header that does not parse is the file's fault, said with its line.
  }
  return 0;
}
