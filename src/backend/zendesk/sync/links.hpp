#pragma once
// Links between articles: relative ".md" links in the local files, article
// URLs on the help centre. Pure text functions over the engine's two maps;
// a link without a map entry, or of another shape, stays as written.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/zendesk/sync/regex.hpp"

namespace vx::zendesk::sync {

// The domain under which the help centre serves every subdomain.
inline constexpr std::string_view kHelpCentreDomain = "zendesk.com";
// The domain the link rules use: kHelpCentreDomain unless the tool set
// another at start (the same value its help-centre client is given).
[[nodiscard]] const std::string& help_centre_domain();
void set_help_centre_domain(std::string domain);

using PathToId = std::map<std::filesystem::path, std::int64_t>;
using IdToPath = std::map<std::int64_t, std::filesystem::path>;

// [text](./x.md#anchor): groups text, relative path, optional anchor.
[[nodiscard]] const Regex& local_link_re();

// One link of a body to a relative ".md" path, in any Markdown form that
// names it: an inline link or image with or without a title, its
// destination in angle brackets or bare (balanced parentheses allowed), or
// a reference definition "[label]: ./x.md", or the quoted href of an HTML
// "<a ...>" tag written in the Markdown. `begin`..`end` is the
// destination as written (angle brackets included); `path` is its file
// part with backslash escapes undone, `anchor` the raw "#..." or "".
struct LocalLink {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string path;
  std::string anchor;
  bool angle = false;
  bool html = false;  // an HTML href, not a Markdown destination
};
// Left to right, as they stand in `md_text`.
[[nodiscard]] std::vector<LocalLink> find_local_links(std::string_view md_text);
// [text](https://<subdomain>.<domain>/hc/<locale>/articles/<id>-slug#anchor)
[[nodiscard]] Regex zendesk_link_re(std::string_view subdomain);

// Absolute, symbolic links followed, "." and ".." removed; the file need not exist.
[[nodiscard]] std::filesystem::path resolve_path(const std::filesystem::path& p);

// A path as a browser asks a server for it: each "%XX" the byte it stands
// for ("%20" a space); a "%" that starts no such pair stays as written.
[[nodiscard]] std::string percent_decoded(std::string_view path);
// The file a relative link names from the directory `dir` of the file that
// holds it: the link's path percent-decoded, joined to `dir` and resolved.
[[nodiscard]] std::filesystem::path link_target(const std::filesystem::path& dir, std::string_view relative);

// https://<subdomain>.<domain>/hc/<locale>/articles/<id>
[[nodiscard]] std::string article_url(std::string_view subdomain, std::string_view locale, std::int64_t id);

// `also`, when given, is looked in for a path that `path_to_zendesk` lacks.
[[nodiscard]] std::string rewrite_links_to_zendesk(std::string_view md_text, const std::filesystem::path& source_path,
                                                   const PathToId& path_to_zendesk, std::string_view subdomain,
                                                   std::string_view locale, const PathToId* also = nullptr);
// Only links to the articles of `locale` (any scheme or slug) become
// relative: a link to an article in another locale names that locale's
// page, which no relative link can say, and stays the address it is.
[[nodiscard]] std::string rewrite_links_to_local(std::string_view md_text, const std::filesystem::path& target_path,
                                                 const IdToPath& zendesk_to_path, std::string_view subdomain,
                                                 std::string_view locale);
// Every link to an article in one form, whether the article is in the
// tree yet or not: help-centre links of `subdomain` (any scheme or slug)
// and relative links to files that have an id both become
// [text](https://<subdomain>.<domain>/hc/<locale>/articles/<id>#anchor),
// a help-centre link keeping its own locale (`any_locale`: every one taken
// as `locale`, the rule of the hashes earlier builds stored). What the
// content hash is taken of, so that pulling a linked article, or a link
// rewritten between its two forms, never counts as a change.
[[nodiscard]] std::string links_by_article_id(std::string_view md_text, const std::filesystem::path& source_path,
                                              const PathToId& path_to_zendesk, std::string_view subdomain,
                                              std::string_view locale, const PathToId* also = nullptr,
                                              bool any_locale = false);
// The locale of a help-centre article link ("/hc/<locale>/articles/").
[[nodiscard]] std::string_view link_locale(std::string_view link);
// The relative link written into the file at `target_path` for the file
// `local_file`: "./name.md" beside it or below it, else "../other/name.md".
[[nodiscard]] std::string relative_link(const std::filesystem::path& target_path,
                                        const std::filesystem::path& local_file);
[[nodiscard]] std::vector<std::string> relative_parts(const std::filesystem::path& from_dir,
                                                      const std::filesystem::path& to_file);

}  // namespace vx::zendesk::sync
