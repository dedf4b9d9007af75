/*
 * Translates links in Markdown text between relative .md paths and Help Centre article URLs, in
 * both directions. Towards Zendesk, a scanner collects local links as byte ranges, resolves each
 * path against the source file's folder and looks it up in a path-to-id map; the ranges found are
 * replaced and the rest is copied through. Towards local files, a regular expression finds article
 * URLs and their ids are looked up for a path. A path or id that the map lacks leaves its link as
 * written. The domain is process-wide state read on each call, so it has to be set before text is
 * rewritten.
 */
#include "backend/zendesk/sync/links.hpp"

#include <cctype>
#include <optional>

#include "backend/zendesk/sync/text.hpp"

namespace fs = std::filesystem;

namespace vx::zendesk::sync {

const Regex& local_link_re() {
  static const Regex re("\\[([^\\]]*)\\]\\((\\.\\.?/[^)#]+\\.md)(#[^)]*)?\\)");
  return re;
}

namespace {

std::string escape_pattern(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up stay unescaped, so a multi-byte UTF-8 character isn't split by
    // backslashes.
    bool plain = u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!plain) out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> parts_of(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    // A trailing separator yields an empty part; dropping it lets "a/b/" and "a/b" give the same
    // list.
    if (!part.empty()) out.push_back(part.string());
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

namespace {
std::string& domain_setting() {
  static std::string domain(kHelpCentreDomain);
  return domain;
}
}  // namespace

// The reference is to the live setting, so a later set_help_centre_domain changes what a holder of
// it sees.
const std::string& help_centre_domain() { return domain_setting(); }
void set_help_centre_domain(std::string domain) { domain_setting() = std::move(domain); }

// Groups are 1 the label, 2 the article id, 3 the anchor with its "#". The slug after the id is
// matched but not captured, so it is lost on rewriting. The domain is baked in when the expression
// is built; a later change of the setting needs a new one.
Regex zendesk_link_re(std::string_view subdomain) {
  return Regex("\\[([^\\]]*)\\]\\(https?://" + escape_pattern(subdomain) + "\\." + escape_pattern(help_centre_domain()) +
               "/hc/[^/]+/articles/(\\d+)(?:-[a-zA-Z0-9_-]*)?(#[^)]*)?\\)");
}

// Gives the form in which paths are compared and looked up as map keys. The file need not exist:
// weakly_canonical resolves the part that does and normalises the rest. Errors don't throw but
// fall back to a purely lexical form.
fs::path resolve_path(const fs::path& p) {
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  if (ec) absolute = p;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  // weakly_canonical keeps a trailing separator of a directory; a path key
  // must compare equal however it was reached.
  if (!resolved.has_filename() && resolved.has_parent_path() && resolved != resolved.root_path()) {
    resolved = resolved.parent_path();
  }
  return resolved;
}

std::string percent_decoded(std::string_view path) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // A "%" without two hex digits after it is kept as it stands. Decoding is a single pass, so
    // "%2541" gives "%41" and not "A".
    if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
      out += static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

fs::path link_target(const fs::path& dir, std::string_view relative) {
  // Decoding comes before resolving, since the file on disk is named "a b.md" where the link says
  // "a%20b.md".
  return resolve_path(dir / fs::path(percent_decoded(relative)));
}

std::string article_url(std::string_view subdomain, std::string_view locale, std::int64_t id) {
  return "https://" + std::string(subdomain) + "." + help_centre_domain() + "/hc/" + std::string(locale) +
         "/articles/" + std::to_string(id);
}

namespace {

bool is_ascii_punct(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= 0x21 && u <= 0x2f) || (u >= 0x3a && u <= 0x40) || (u >= 0x5b && u <= 0x60) || (u >= 0x7b && u <= 0x7e);
}

// Whether the character at `at` is escaped by an odd run of backslashes.
bool escaped(std::string_view s, std::size_t at) {
  // The bound on n keeps the index from going below zero at the start of the text. Two backslashes
  // before a bracket escape each other, so the bracket counts as unescaped.
  std::size_t n = 0;
  while (at > n && s[at - n - 1] == '\\') ++n;
  return n % 2 == 1;
}

// Whether a "]" has a "[" that opens its link text within its paragraph;
// nested brackets count. Asked left to right, it reads the text once: a
// "]" has one when some stretch before it, back from it in its paragraph,
// opens more brackets than it closes, which a count of the open ones gives.
class Openers {
 public:
  explicit Openers(std::string_view s) : s_(s) {}
  // Positions must not decrease between calls, because reading resumes where the last call
  // stopped. The bracket at `close` itself is counted only by the next call. In
  // "[![a](./x.md)](./y.md)" the count is 2 at the first "]" and 1 at the second, so both are link
  // ends.
  bool before(std::size_t close) {
    for (; read_ < close; ++read_) {
      const char c = s_[read_];
      if (c == '\n' && read_ > 0 && s_[read_ - 1] == '\n') {
        // The second newline in a row ends the paragraph, and brackets left open there can't pair
        // with later ones.
        open_ = 0;
      } else if ((c == '[' || c == ']') && !escaped(s_, read_)) {
        // A stray "]" leaves the count at zero; going below would wrap the unsigned value and make
        // every later "]" look opened.
        open_ = c == '[' ? open_ + 1 : open_ == 0 ? 0 : open_ - 1;
      }
    }
    return open_ != 0;
  }

 private:
  std::string_view s_;
  std::size_t read_ = 0;
  std::size_t open_ = 0;
};

// The range begin to end is what a rewrite replaces. It includes angle brackets but not the quotes
// of an HTML attribute. `raw` points into the scanned text, which must outlive it.
struct Destination {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view raw;  // without angle brackets
  bool angle = false;
};

// A link destination starting at `p`: "<...>" on one line, or a run
// without spaces or control characters whose parentheses balance.
std::optional<Destination> destination_at(std::string_view s, std::size_t p) {
  const std::size_t n = s.size();
  if (p < n && s[p] == '<') {
    std::size_t q = p + 1;
    while (q < n && s[q] != '>' && s[q] != '\n' && s[q] != '<') q += s[q] == '\\' && q + 1 < n ? 2 : 1;
    if (q >= n || s[q] != '>') return std::nullopt;
    return Destination{p, q + 1, s.substr(p + 1, q - p - 1), true};
  }
  std::size_t q = p;
  int depth = 0;
  while (q < n) {
    const char c = s[q];
    if (c == '\\' && q + 1 < n) {
      q += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) break;
    if (c == '(') ++depth;
    if (c == ')') {
      // An unmatched ")" belongs to the link around it. In "./a(1).md)" the depth goes to 1 and
      // back to 0, and the last ")" stops the scan with "./a(1).md".
      if (depth == 0) break;
      --depth;
    }
    ++q;
  }
  if (q == p || depth != 0) return std::nullopt;
  return Destination{p, q, s.substr(p, q - p), false};
}

// With one_newline set, a single line break is crossed but a second one isn't, so a link can wrap
// over two lines without reaching into the next paragraph.
std::size_t skip_blanks(std::string_view s, std::size_t p, bool one_newline) {
  while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p;
  if (one_newline && p < s.size() && s[p] == '\n') {
    ++p;
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p;
  }
  return p;
}

// A link title at `p` ("...", '...' or (...)), returning the position after it.
std::optional<std::size_t> title_end(std::string_view s, std::size_t p) {
  if (p >= s.size()) return std::nullopt;
  const char open = s[p];
  const char close = open == '(' ? ')' : open;
  if (open != '"' && open != '\'' && open != '(') return std::nullopt;
  for (std::size_t q = p + 1; q < s.size(); ++q) {
    if (s[q] == '\\') {
      ++q;
      continue;
    }
    // A blank line ends the paragraph, so a title can't run across it.
    if (s[q] == '\n' && q + 1 < s.size() && s[q + 1] == '\n') return std::nullopt;
    if (s[q] == close) return q + 1;
  }
  return std::nullopt;
}

// Accepts a destination only if it starts with "./" or "../" and its path ends in ".md"; absolute
// URLs and other files give nullopt. The path is unescaped but still percent-encoded, which
// link_target undoes later.
std::optional<LocalLink> as_local_link(const Destination& d) {
  std::string unescaped;
  for (std::size_t i = 0; i < d.raw.size(); ++i) {
    if (d.raw[i] == '\\' && i + 1 < d.raw.size() && is_ascii_punct(d.raw[i + 1])) ++i;
    unescaped += d.raw[i];
  }
  const std::size_t hash = unescaped.find('#');
  std::string path = unescaped.substr(0, hash);
  const std::size_t prefix = path.rfind("./", 0) == 0 ? 2 : path.rfind("../", 0) == 0 ? 3 : 0;
  // The size check demands a name before the extension: "./a.md" has 6 characters and passes with
  // prefix 2, "./.md" has 5 and fails.
  if (prefix == 0 || path.size() < prefix + 4 || path.compare(path.size() - 3, 3, ".md") != 0) return std::nullopt;
  const std::size_t raw_hash = d.raw.find('#');
  LocalLink link;
  link.begin = d.begin;
  link.end = d.end;
  link.path = std::move(path);
  // The anchor comes from the raw text, not the unescaped copy, because it is written back into
  // the Markdown and needs its escapes.
  link.anchor = raw_hash == std::string_view::npos ? std::string() : std::string(d.raw.substr(raw_hash));
  link.angle = d.angle;
  return link;
}

// "[label]: destination" at the start of the line at `p`.
std::optional<Destination> definition_at(std::string_view s, std::size_t p) {
  std::size_t q = p;
  while (q < s.size() && q - p < 3 && s[q] == ' ') ++q;
  if (q >= s.size() || s[q] != '[') return std::nullopt;
  std::size_t close = q + 1;
  while (close < s.size() && s[close] != ']' && s[close] != '[' && s[close] != '\n')
    close += s[close] == '\\' && close + 1 < s.size() ? 2 : 1;
  if (close >= s.size() || s[close] != ']' || close == q + 1 || close + 1 >= s.size() || s[close + 1] != ':')
    return std::nullopt;
  auto d = destination_at(s, skip_blanks(s, close + 2, true));
  if (!d) return std::nullopt;
  // Only a title, or nothing, may follow on its line.
  std::size_t after = skip_blanks(s, d->end, false);
  if (after < s.size() && s[after] != '\n' && after == d->end) return std::nullopt;
  return d;
}

// The quoted href of an HTML "<a ...>" tag that starts at `p`, and where
// the tag ends (raw HTML is Markdown too, and its link goes out as written).
std::optional<std::pair<Destination, std::size_t>> html_href_at(std::string_view s, std::size_t p) {
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  if (p + 2 >= s.size() || s[p] != '<' || lower(s[p + 1]) != 'a' || (s[p + 2] != ' ' && s[p + 2] != '\t' && s[p + 2] != '\n'))
    return std::nullopt;
  std::optional<Destination> href;
  std::size_t q = p + 2;
  while (q < s.size() && s[q] != '>') {
    if (s[q] == '<' || (s[q] == '\n' && q + 1 < s.size() && s[q + 1] == '\n')) return std::nullopt;
    if (s[q] == '"' || s[q] == '\'') {
      // Jumping to the closing quote keeps a ">" or "<" inside an attribute value from ending or
      // voiding the tag.
      const std::size_t close = s.find(s[q], q + 1);
      if (close == std::string_view::npos) return std::nullopt;
      // The value of "href=" just before the quote.
      std::size_t name_end = q;
      while (name_end > p && (s[name_end - 1] == ' ' || s[name_end - 1] == '\t')) --name_end;
      if (name_end > p && s[name_end - 1] == '=') {
        std::size_t name_begin = name_end - 1;
        while (name_begin > p && (s[name_begin - 1] == ' ' || s[name_begin - 1] == '\t')) --name_begin;
        std::size_t start = name_begin;
        while (start > p && std::isalpha(static_cast<unsigned char>(s[start - 1])) != 0) --start;
        std::string name;
        for (std::size_t k = start; k < name_begin; ++k) name += lower(s[k]);
        // The character before the name must be white space. For "data-href" the letters read
        // backwards also spell "href", but the "-" before them rules it out.
        if (name == "href" && (start == 0 || s[start - 1] == ' ' || s[start - 1] == '\t' || s[start - 1] == '\n')) {
          href = Destination{q + 1, close, s.substr(q + 1, close - q - 1), false};
        }
      }
      q = close + 1;
      continue;
    }
    ++q;
  }
  if (q >= s.size() || !href) return std::nullopt;
  return std::make_pair(*href, q);
}

}  // namespace

// Links come back in text order and don't overlap, which rewrite_links_to_zendesk relies on when
// it copies the text between them.
std::vector<LocalLink> find_local_links(std::string_view s) {
  std::vector<LocalLink> links;
  Openers openers(s);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<' && !escaped(s, i)) {
      if (auto tag = html_href_at(s, i)) {
        if (auto link = as_local_link(tag->first)) {
          link->html = true;
          links.push_back(std::move(*link));
        }
        // The whole tag is skipped even if its href isn't local, so attribute text is never read
        // as a Markdown link. The index lands on ">" and the loop steps past it.
        i = tag->second;
        continue;
      }
    }
    if (i == 0 || s[i - 1] == '\n') {
      if (auto d = definition_at(s, i)) {
        if (auto link = as_local_link(*d)) links.push_back(std::move(*link));
        i = d->end - 1;
        continue;
      }
    }
    // The bracket count is asked last, only for a "](" that could end a label. As i only grows,
    // the calls meet the ascending order that Openers needs.
    if (s[i] != ']' || i + 1 >= s.size() || s[i + 1] != '(' || escaped(s, i) || !openers.before(i)) continue;
    auto d = destination_at(s, skip_blanks(s, i + 2, true));
    if (!d) continue;
    std::size_t after = skip_blanks(s, d->end, true);
    // A title has to be separated from the destination by white space. If what follows is no valid
    // title, `after` is set to the end of the text, which makes the next check drop the link.
    if (after < s.size() && s[after] != ')' && after != d->end) {
      auto t = title_end(s, after);
      after = t ? skip_blanks(s, *t, true) : s.size();
    }
    if (after >= s.size() || s[after] != ')') continue;
    if (auto link = as_local_link(*d)) links.push_back(std::move(*link));
    i = after;
  }
  return links;
}

// Keys of both maps must have the form resolve_path gives, since link_target produces that form
// for the lookup. An entry in `also`, which may be null, wins over path_to_zendesk.
std::string rewrite_links_to_zendesk(std::string_view md_text, const fs::path& source_path,
                                     const PathToId& path_to_zendesk, std::string_view subdomain,
                                     std::string_view locale, const PathToId* also) {
  const fs::path source_dir = source_path.parent_path();
  std::string out;
  std::size_t copied = 0;
  for (const LocalLink& link : find_local_links(md_text)) {
    const fs::path target = link_target(source_dir, link.path);
    // A stale link names its article even where its path now holds another
    // one (two files that swapped names).
    const PathToId* from = &path_to_zendesk;
    if (also != nullptr && also->count(target) != 0) from = also;
    auto it = from->find(target);
    // `copied` stays put here, so the unchanged link goes out with the next stretch of text.
    if (it == from->end()) continue;
    const std::string address = article_url(subdomain, locale, it->second) + link.anchor;
    out.append(md_text.substr(copied, link.begin - copied));
    // The replaced range included the angle brackets, so they are put back; an anchor with a space
    // in it would otherwise end the destination early.
    out += link.angle ? "<" + address + ">" : address;
    copied = link.end;
  }
  // A link never ends at offset 0, so zero here means that nothing was replaced.
  if (copied == 0) return std::string(md_text);
  out.append(md_text.substr(copied));
  return out;
}

std::string_view link_locale(std::string_view link) {
  const std::size_t hc = link.find("/hc/");
  if (hc == std::string_view::npos) return {};
  const std::size_t end = link.find('/', hc + 4);
  return end == std::string_view::npos ? std::string_view() : link.substr(hc + 4, end - hc - 4);
}

namespace {

bool same_locale(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Brings article URLs and local links to one spelling in two passes. The first rewrites existing
// URLs to https without a slug, the second turns local links into the same form. With locale
// "en-us", ".../hc/EN-US/articles/12-old#x" becomes ".../hc/en-us/articles/12#x".
std::string links_by_article_id(std::string_view md_text, const fs::path& source_path, const PathToId& path_to_zendesk,
                                std::string_view subdomain, std::string_view locale, const PathToId* also,
                                bool any_locale) {
  std::string canonical = zendesk_link_re(subdomain).replace_all(md_text, [&](const Regex::Match& m) {
    auto id = text::decimal_value(m.group(2));
    if (!id) return std::string(m.group(0));
    std::string_view own = link_locale(m.group(0));
    // A link to another locale keeps its own unless any_locale is set; one that differs only in
    // case takes the caller's spelling.
    if (any_locale || same_locale(own, locale)) own = locale;
    return "[" + std::string(m.group(1)) + "](" + article_url(subdomain, own, *id) + std::string(m.group(3)) + ")";
  });
  return rewrite_links_to_zendesk(canonical, source_path, path_to_zendesk, subdomain, locale, also);
}

std::vector<std::string> relative_parts(const fs::path& from_dir, const fs::path& to_file) {
  std::vector<std::string> dir = parts_of(resolve_path(from_dir));
  std::vector<std::string> file = parts_of(resolve_path(to_file));
  std::size_t common = dir.empty() ? 0 : 1;  // the root, taken without comparison
  while (common < dir.size() && common < file.size() && dir[common] == file[common]) ++common;
  // Each folder left over below the common part needs one step up. From /a/b to /a/c/d.md the
  // parts "/" and "a" are common, so the result is "..", "c", "d.md".
  std::vector<std::string> out(dir.size() - common, "..");
  for (std::size_t i = common; i < file.size(); ++i) out.push_back(file[i]);
  return out;
}

std::string rewrite_links_to_local(std::string_view md_text, const fs::path& target_path,
                                   const IdToPath& zendesk_to_path, std::string_view subdomain,
                                   std::string_view locale) {
  Regex re = zendesk_link_re(subdomain);
  return re.replace_all(md_text, [&](const Regex::Match& m) {
    // A link to another locale stays a URL, even if its article id is in the map.
    if (!same_locale(link_locale(m.group(0)), locale)) return std::string(m.group(0));
    auto id = text::decimal_value(m.group(2));
    auto it = id ? zendesk_to_path.find(*id) : zendesk_to_path.end();
    if (it == zendesk_to_path.end()) return std::string(m.group(0));
    return "[" + std::string(m.group(1)) + "](" + relative_link(target_path, it->second) + std::string(m.group(3)) +
           ")";
  });
}

std::string relative_link(const fs::path& target_path, const fs::path& local_file) {
  const fs::path target_dir = target_path.parent_path();
  const std::vector<std::string> dir_parts = parts_of(target_dir);
  const std::vector<std::string> local = parts_of(local_file);
  bool inside = local.size() >= dir_parts.size() && std::equal(dir_parts.begin(), dir_parts.end(), local.begin());
  // The "./" is needed for the link to be recognised on the way back, since as_local_link refuses
  // a bare "x/b.md". From /d/a.md to /d/x/b.md the shared parts are "/" and "d", giving
  // "./x/b.md".
  return inside ? "./" + join(local, dir_parts.size()) : join(relative_parts(target_dir, local_file), 0);
}

}  // namespace vx::zendesk::sync
