// Help-centre HTML to the Markdown stored in the local files: libxml2's
// HTML parser (no network, errors repaired quietly) and our own walk of the
// element table, then runs of blank lines shrunk to one, except inside the
// code fences the walk writes. Text keeps its characters: quotes, dashes,
// ellipses and no-break spaces as the article holds them.
#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/zendesk/sync/markdown.hpp"
#include "backend/zendesk/sync/text.hpp"

namespace vx::zendesk::sync {

namespace {

// Marks the fence lines the walk writes, so the blank-line step leaves the
// code between them alone; removed before the text is returned.
constexpr char kFenceMark = '\x01';
// Marks where a text node's words start a line, so that the last step can
// escape what would read as a block there ("1. ", "# ", "> ", "- ");
// removed before the text is returned.
constexpr char kLineMark = '\x02';

std::string name_of(xmlNode* n) { return n->name ? reinterpret_cast<const char*>(n->name) : ""; }

std::string attr(xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  if (v == nullptr) return {};
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

bool has_attr(xmlNode* n, const char* name) { return xmlHasProp(n, reinterpret_cast<const xmlChar*>(name)) != nullptr; }

std::string raw_text(xmlNode* n) {
  xmlChar* v = xmlNodeGetContent(n);
  if (v == nullptr) return {};
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Spaces, tabs and line breaks: a run holding a line break becomes one LF,
// any other run one space.
std::string collapse_text(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r') {
      bool newline = false;
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) {
        if (s[i] == '\n' || s[i] == '\r') newline = true;
        ++i;
      }
      out += newline ? '\n' : ' ';
      continue;
    }
    out += s[i++];
  }
  return out;
}

std::string one_line(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (is_ws(c)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string block(std::string_view s) { return "\n\n" + std::string(s) + "\n\n"; }

// Leading and trailing spaces move outside the markers ("** a **" never).
std::string wrap(std::string_view text, std::string_view mark) {
  if (text.empty()) return {};
  std::size_t b = 0;
  while (b < text.size() && is_ws(text[b])) ++b;
  if (b == text.size()) return " ";
  std::size_t e = text.size();
  while (e > b && is_ws(text[e - 1])) --e;
  std::string prefix = b > 0 ? " " : "";
  std::string suffix = e < text.size() ? " " : "";
  return prefix + std::string(mark) + std::string(text.substr(b, e - b)) + std::string(mark) + suffix;
}

std::string indent_after_first(std::string_view s, std::size_t width) {
  std::string out;
  std::size_t pos = 0;
  bool first = true;
  while (pos <= s.size()) {
    std::size_t nl = s.find('\n', pos);
    std::string_view line = s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!first) out += '\n';
    if (!first && !line.empty()) out.append(width, ' ');
    out.append(line);
    first = false;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string shrink_blank_lines(std::string_view s);

class Walk {
 public:
  // `earlier`: the Markdown that builds before the escaping made of the
  // same HTML (see earlier_html_to_markdown).
  explicit Walk(bool earlier = false) : earlier_(earlier) {}

  std::string children(xmlNode* parent) {
    std::string out;
    for (xmlNode* c = parent->children; c != nullptr; c = c->next) out += node(c);
    return out;
  }

 private:
  std::string node(xmlNode* n) {
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) return text(raw_text(n));
    // A comment is the author's note: kept as the HTML it is.
    if (n->type == XML_COMMENT_NODE && !earlier_ && in_pre_ == 0 && in_code_ == 0) return "<!--" + raw_text(n) + "-->";
    if (n->type != XML_ELEMENT_NODE) return {};
    std::string tag = name_of(n);
    after_break_ = tag == "br" && inline_only_ == 0;
    // A block that names its script direction or language, on itself or
    // on a list's items or a table's rows and cells, has no Markdown form:
    // kept as the HTML it is.
    if (!earlier_ && (names_script_of_block(n, tag) || has_unsayable_shape(n, tag))) return block(raw_html(n, true));
    if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') {
      ++inline_only_;
      std::string content = one_line(children(n));
      --inline_only_;
      // A closing run of "#" would be read as the heading's end, not its text.
      std::size_t run = content.size();
      while (run > 0 && content[run - 1] == '#') --run;
      if (!earlier_ && run < content.size() && (run == 0 || content[run - 1] == ' ') &&
          (run == 0 || content[run - 1] != '\\')) {
        content.insert(run, "\\");
      }
      std::string line = std::string(static_cast<std::size_t>(tag[1] - '0'), '#') + " " + content;
      if (!earlier_) {
        // An id other than the one a push gives this heading is the help
        // centre's, where links from other articles land: the heading is
        // kept as the HTML it is, which a push sends as it is.
        const std::string generated = heading_ids_.next(line);
        const std::string id = attr(n, "id");
        if (!id.empty() && id != generated) return block(raw_html(n, true));
        heading_ids_.take(generated);
      }
      return block(line);
    }
    if (tag == "p" && !earlier_) {
      // An image kept as HTML alone on its line would be pushed as a block
      // of HTML, outside the paragraph it was in: the paragraph goes with it.
      const std::string inner = children(n);
      const std::string_view line = text::strip(inner);
      if (line.rfind("<img ", 0) == 0 && line.find('>') == line.size() - 1 && line.find('\n') == std::string::npos) {
        return block("<p>" + std::string(line) + "</p>");
      }
      return block(inner);
    }
    if (tag == "p" || (earlier_ && (tag == "div" || tag == "article" || tag == "section"))) return block(children(n));
    // Blocks that Markdown has no form for are kept as the HTML they are,
    // or a push would make paragraphs of them.
    if (!earlier_ && is_raw_block(tag)) return block(raw_html(n));
    if (!earlier_ && is_raw_inline(tag) && n->properties != nullptr) return raw_inline(n, tag);
    // Isolation and readings of scripts: as text alone a reading would run
    // into its base.
    if (!earlier_ && is_script_inline(tag)) return raw_inline(n, tag);
    // Emphasis, a link or code that names its direction or language likewise,
    // as its tags around its Markdown content.
    if (!earlier_ && names_script(n) &&
        (tag == "strong" || tag == "b" || tag == "em" || tag == "i" || tag == "a" || tag == "code" || tag == "kbd" ||
         tag == "samp")) {
      return raw_inline(n, tag);
    }
    if (tag == "br") return inline_only_ > 0 ? " " : "  \n";
    if (tag == "strong" || tag == "b") return wrap(children(n), "**");
    if (tag == "em" || tag == "i") return wrap(children(n), "*");
    // Struck-out text, subscripts and superscripts have no Markdown form the
    // help centre renders; as text alone "x<sup>2</sup>" would read "x2".
    if (!earlier_ && (tag == "del" || tag == "s" || tag == "strike" || tag == "sub" || tag == "sup")) {
      return raw_inline(n, tag);
    }
    if (tag == "del" || tag == "s") return wrap(children(n), "~~");
    if (tag == "sub" || tag == "sup") return children(n);
    if (tag == "code" || tag == "kbd" || tag == "samp") return code_span(n);
    if (tag == "pre") return pre(n);
    if (tag == "a") return link(n);
    if (tag == "img") return image(n);
    if (tag == "ul" || tag == "ol") return list(n, tag == "ol");
    if (tag == "blockquote") return blockquote(n);
    if (tag == "hr") return block("---");
    if (tag == "table") return table(n);
    if (tag == "script" || tag == "style") return {};
    return children(n);
  }

  static bool is_raw_block(const std::string& tag) {
    static const char* const kTags[] = {"div",    "section", "article",    "aside",  "details", "summary",
                                        "figure", "figcaption", "dl",      "dt",     "dd",      "nav",
                                        "header", "footer",  "center",     "iframe", "video",   "audio"};
    return std::any_of(std::begin(kTags), std::end(kTags), [&](const char* t) { return tag == t; });
  }
  static bool is_raw_inline(const std::string& tag) {
    static const char* const kTags[] = {"span", "abbr", "mark", "u", "small", "cite", "q", "font", "ins"};
    return std::any_of(std::begin(kTags), std::end(kTags), [&](const char* t) { return tag == t; });
  }

  static bool names_script(xmlNode* n) { return has_attr(n, "dir") || has_attr(n, "lang"); }

  // Whether an element of `parts` under `n` (not below another element)
  // names a direction or language.
  static bool part_names_script(xmlNode* n, std::initializer_list<std::string_view> parts) {
    for (xmlNode* c = n->children; c != nullptr; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      const std::string tag = name_of(c);
      if (std::find(parts.begin(), parts.end(), tag) == parts.end()) continue;
      if (names_script(c) || part_names_script(c, parts)) return true;
    }
    return false;
  }

  static bool names_script_of_block(xmlNode* n, const std::string& tag) {
    if (tag == "ul" || tag == "ol") return names_script(n) || part_names_script(n, {"li"});
    if (tag == "table") {
      return names_script(n) ||
             part_names_script(n, {"thead", "tbody", "tfoot", "tr", "th", "td", "caption", "colgroup", "col"});
    }
    const bool heading = tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6';
    return (tag == "p" || tag == "blockquote" || tag == "pre" || heading) && names_script(n);
  }

  // Whether an element of `parts` under `n` (not below another element)
  // is `tag` or has an attribute `test` accepts.
  static bool part_has(xmlNode* n, std::initializer_list<std::string_view> parts, std::string_view tag,
                       const std::function<bool(xmlNode*)>& test) {
    for (xmlNode* c = n->children; c != nullptr; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      const std::string name = name_of(c);
      if (name == tag || (test && test(c))) return true;
      if (std::find(parts.begin(), parts.end(), name) != parts.end() && part_has(c, parts, tag, test)) return true;
    }
    return false;
  }

  // A table with a caption or a cell spanning rows or columns, or a list
  // numbered backwards, by letters or from a value an item sets: Markdown
  // has no form for them (a spanning cell would move the cells after it to
  // other columns).
  static bool has_unsayable_shape(xmlNode* n, const std::string& tag) {
    if (tag == "table") {
      auto spans = [](xmlNode* c) {
        for (const char* a : {"colspan", "rowspan"}) {
          if (has_attr(c, a) && text::strip(attr(c, a)) != "1") return true;
        }
        return false;
      };
      return part_has(n, {"thead", "tbody", "tfoot", "tr"}, "caption", spans);
    }
    if (tag == "ol" || tag == "ul") {
      if (has_attr(n, "reversed") || has_attr(n, "type")) return true;
      return part_has(n, {}, "", [](xmlNode* c) { return name_of(c) == "li" && has_attr(c, "value"); });
    }
    return false;
  }

  static bool is_script_inline(const std::string& tag) {
    static const char* const kTags[] = {"bdi", "bdo", "ruby", "rt", "rp", "rb", "rtc"};
    return std::any_of(std::begin(kTags), std::end(kTags), [&](const char* t) { return tag == t; });
  }

  static std::string escaped_attr(const std::string& v) {
    std::string out;
    for (char c : v) {
      if (c == '&') out += "&amp;";
      else if (c == '"') out += "&quot;";
      else if (c == '<') out += "&lt;";
      else out += c;
    }
    return out;
  }

  // The element as HTML, without blank lines (one would end the block).
  // `as_parsed`: the tree as it came, without the line breaks the
  // serialiser's formatting adds between a table's rows and cells.
  static std::string raw_html(xmlNode* n, bool as_parsed = false) {
    xmlBufferPtr buffer = xmlBufferCreate();
    if (as_parsed) {
      xmlOutputBufferPtr out = xmlOutputBufferCreateBuffer(buffer, nullptr);
      htmlNodeDumpFormatOutput(out, n->doc, n, nullptr, 0);
      xmlOutputBufferClose(out);
    } else {
      htmlNodeDump(buffer, n->doc, n);
    }
    std::string html(reinterpret_cast<const char*>(xmlBufferContent(buffer)), static_cast<std::size_t>(xmlBufferLength(buffer)));
    xmlBufferFree(buffer);
    html.erase(std::remove(html.begin(), html.end(), kFenceMark), html.end());
    html.erase(std::remove(html.begin(), html.end(), kLineMark), html.end());
    // Inside a pre a blank line is the code's: its line break is written
    // as a character reference, which ends no block.
    std::string out;
    std::size_t pos = 0;
    int in_pre = 0;
    while (pos <= html.size()) {
      std::size_t nl = html.find('\n', pos);
      std::string_view line = std::string_view(html).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? html.size() + 1 : nl + 1;
      if (text::is_blank(line)) {
        if (in_pre > 0 && nl != std::string::npos) {
          out += "&#10;";
          out.append(line);
        }
        continue;
      }
      if (!out.empty()) out += '\n';
      out.append(line);
      for (std::size_t at = line.find("<pre"); at != std::string_view::npos; at = line.find("<pre", at + 4)) ++in_pre;
      for (std::size_t at = line.find("</pre"); at != std::string_view::npos; at = line.find("</pre", at + 5)) --in_pre;
    }
    return out;
  }

  // An inline element kept as its tags around its content in Markdown.
  std::string raw_inline(xmlNode* n, const std::string& tag) {
    std::string open = "<" + tag;
    for (xmlAttr* a = n->properties; a != nullptr; a = a->next) {
      const std::string name = a->name ? reinterpret_cast<const char*>(a->name) : "";
      open += " " + name + "=\"" + escaped_attr(attr(n, name.c_str())) + "\"";
    }
    return open + ">" + children(n) + "</" + tag + ">";
  }

  std::string text(std::string raw) {
    // The fence mark is ours alone.
    raw.erase(std::remove(raw.begin(), raw.end(), kFenceMark), raw.end());
    raw.erase(std::remove(raw.begin(), raw.end(), kLineMark), raw.end());
    if (in_pre_ > 0) return raw;
    std::string s = collapse_text(raw);
    if (after_break_) {
      // The break has ended the line already: the source's own line break
      // after <br /> must not make it a blank line, which would split the
      // paragraph in two.
      s.erase(0, s.find_first_not_of(" \n"));
      if (s.empty()) return {};
      after_break_ = false;
    }
    if (in_code_ > 0) return s;
    if (earlier_) {
      std::string out;
      for (char c : s) {
        if (c == '*' || c == '_') out += '\\';
        out += c;
      }
      return out;
    }
    return escaped_text(s);
  }

  static bool is_punct(char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 0x21 && u <= 0x2f) || (u >= 0x3a && u <= 0x40) || (u >= 0x5b && u <= 0x60) ||
           (u >= 0x7b && u <= 0x7e);
  }

  // "&name;", "&#123;" or "&#x1F;" at `at`: a character reference.
  static bool entity_at(std::string_view s, std::size_t at) {
    std::size_t i = at + 1;
    if (i < s.size() && s[i] == '#') {
      ++i;
      const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
      if (hex) ++i;
      const std::size_t digits = i;
      while (i < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[i])) != 0
                                  : std::isdigit(static_cast<unsigned char>(s[i])) != 0))
        ++i;
      return i > digits && i < s.size() && s[i] == ';';
    }
    const std::size_t name = i;
    while (i < s.size() && std::isalnum(static_cast<unsigned char>(s[i])) != 0) ++i;
    return i > name && std::isalpha(static_cast<unsigned char>(s[name])) != 0 && i < s.size() && s[i] == ';';
  }

  // Text as Markdown that reads back as the same text: every character
  // that would start markup here gets its backslash.
  std::string escaped_text(std::string_view s) const {
    std::string out;
    const bool marks = inline_only_ == 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      const char next = i + 1 < s.size() ? s[i + 1] : '\0';
      if (marks && c != '\n' && c != ' ' && (i == 0 || s[i - 1] == '\n')) out += kLineMark;
      bool escape = false;
      switch (c) {
        case '*':
        case '_':
        case '`':
          escape = true;
          break;
        case '\\':
          // Before punctuation or a line's end it would be an escape or a break.
          escape = next == '\0' || next == '\n' || is_punct(next);
          break;
        case '<':
          escape = std::isalpha(static_cast<unsigned char>(next)) != 0 || next == '/' || next == '!' || next == '?';
          break;
        case '&':
          escape = entity_at(s, i);
          break;
        case '[':
          escape = s.find(']', i + 1) != std::string_view::npos || in_link_ > 0;
          break;
        case ']':
          escape = in_link_ > 0;
          break;
        case '|':
          escape = inline_only_ > 0;
          break;
        default:
          break;
      }
      if (escape) out += '\\';
      out += c;
    }
    return out;
  }

  std::string code_span(xmlNode* n) {
    if (in_pre_ > 0) return children(n);
    ++in_code_;
    std::string content = children(n);
    --in_code_;
    std::size_t longest = 0, run = 0;
    for (char c : content) {
      run = c == '`' ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    std::string ticks(longest + 1, '`');
    std::string pad = longest > 0 ? " " : "";
    // In a table row a bare pipe would end the cell, code or not.
    if (in_cell_ > 0 && !earlier_) content = text::replace_all(content, "|", "\\|");
    return ticks + pad + content + pad + ticks;
  }

  // The language the Markdown-to-HTML step names on a code block's
  // <code class="language-...">, so that a pulled fence keeps it; empty
  // when there is none, or none a fence line could carry.
  static std::string fence_language(xmlNode* pre) {
    for (xmlNode* c = pre->children; c != nullptr; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      if (name_of(c) != "code") return {};
      std::string classes = attr(c, "class");
      std::size_t pos = 0;
      while (pos < classes.size()) {
        std::size_t b = classes.find_first_not_of(" \t\n\r\f", pos);
        if (b == std::string::npos) break;
        std::size_t e = classes.find_first_of(" \t\n\r\f", b);
        if (e == std::string::npos) e = classes.size();
        std::string_view token = std::string_view(classes).substr(b, e - b);
        pos = e;
        if (token.rfind("language-", 0) != 0) continue;
        std::string_view language = token.substr(9);
        if (language.empty() || language.find_first_of("`~") != std::string_view::npos) return {};
        return std::string(language);
      }
      return {};
    }
    return {};
  }

  std::string pre(xmlNode* n) {
    const std::string language = fence_language(n);
    ++in_pre_;
    std::string content = children(n);
    --in_pre_;
    std::string clean;
    for (char c : content) {
      if (c != kFenceMark) clean += c;
    }
    // Leading blank lines go, and trailing spaces and line breaks.
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = clean.find('\n', start);
      if (nl == std::string::npos || !text::is_blank(std::string_view(clean).substr(start, nl - start))) break;
      start = nl + 1;
    }
    clean = clean.substr(start);
    while (!clean.empty() && (clean.back() == ' ' || clean.back() == '\n' || clean.back() == '\t' || clean.back() == '\r')) {
      clean.pop_back();
    }
    // The fence is longer than any run of backticks in the code, so that a
    // sample showing a fence stays one block.
    std::size_t longest = 0, run = 0;
    for (char c : clean) {
      run = c == '`' ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    if (earlier_) longest = 0;
    std::string fence = std::string(1, kFenceMark) + std::string(std::max<std::size_t>(3, longest + 1), '`');
    return "\n\n" + fence + language + "\n" + clean + "\n" + fence + "\n\n";
  }

  // A character of an address or a title as Markdown reads it back: a
  // backslash escaped, and an ampersand that would start a character
  // reference as the reference to itself (parsers resolve references there
  // after escapes, so a backslash would not keep it).
  static void address_char(std::string& out, std::string_view s, std::size_t at) {
    if (s[at] == '&' && entity_at(s, at)) {
      out += "&amp;";
      return;
    }
    if (s[at] == '\\') out += '\\';
    out += s[at];
  }

  std::string quoted_title(const std::string& title) const {
    std::string out = " \"";
    for (std::size_t i = 0; i < title.size(); ++i) {
      if (earlier_) {
        if (title[i] == '"') out += '\\';
        out += title[i];
        continue;
      }
      if (title[i] == '"') out += '\\';
      address_char(out, title, i);
    }
    return out + "\"";
  }

  // A link's address as Markdown reads it back: in angle brackets when it
  // holds a space or parentheses that do not pair up.
  static std::string destination(const std::string& href) {
    int depth = 0;
    bool plain = !href.empty();
    for (char c : href) {
      if (c == '(') ++depth;
      if (c == ')' && --depth < 0) plain = false;
      if (static_cast<unsigned char>(c) <= 0x20 || c == '<' || c == '>') plain = false;
    }
    plain = plain && depth == 0;
    std::string out = plain ? "" : "<";
    for (std::size_t i = 0; i < href.size(); ++i) {
      const char c = href[i];
      if (c == '<' || c == '>') out += '\\';
      if (c == '\n') {
        out += ' ';
      } else {
        address_char(out, href, i);
      }
    }
    return plain ? out : out + ">";
  }

  std::string link(xmlNode* n) {
    ++in_link_;
    std::string content = children(n);
    --in_link_;
    std::string href = attr(n, "href");
    std::string title = attr(n, "title");
    // A named anchor is where links with "#name" land: kept as it is.
    if (href.empty() && !earlier_ && (has_attr(n, "name") || has_attr(n, "id"))) {
      return raw_inline(n, "a");
    }
    if (href.empty()) return content;
    std::size_t b = 0;
    while (b < content.size() && is_ws(content[b])) ++b;
    std::size_t e = content.size();
    while (e > b && is_ws(content[e - 1])) --e;
    std::string prefix = b > 0 ? " " : "";
    std::string suffix = e < content.size() ? " " : "";
    std::string inner = content.substr(b, e - b);
    std::string unescaped;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == kLineMark) continue;
      if (earlier_ && inner[i] == '\\' && i + 1 < inner.size() && (inner[i + 1] == '_' || inner[i + 1] == '*')) continue;
      if (!earlier_ && inner[i] == '\\' && i + 1 < inner.size() && is_punct(inner[i + 1])) ++i;
      unescaped += inner[i];
    }
    if (earlier_) {
      if (unescaped == href && title.empty()) return prefix + "<" + href + ">" + suffix;
      return prefix + "[" + inner + "](" + href + (title.empty() ? "" : quoted_title(title)) + ")" + suffix;
    }
    // An autolink holds its address as it is: no space, no angle bracket.
    const bool autolink = unescaped == href && title.empty() && href.find_first_of(" <>\n") == std::string::npos &&
                          href.find(':') != std::string::npos;
    if (autolink) return prefix + "<" + href + ">" + suffix;
    return prefix + "[" + inner + "](" + destination(href) + (title.empty() ? "" : quoted_title(title)) + ")" +
           suffix;
  }

  std::string image(xmlNode* n) {
    std::string alt = attr(n, "alt");
    if (inline_only_ > 0) return alt;
    std::string title = attr(n, "title");
    if (earlier_) return "![" + alt + "](" + attr(n, "src") + (title.empty() ? "" : quoted_title(title)) + ")";
    // Markdown has no image without alt text: "![](...)" is an empty one,
    // which marks the image decorative. One without is kept as HTML, and so
    // is one with attributes the Markdown image cannot hold (its size, its
    // style), all of them as the help centre wrote them.
    if (!has_attr(n, "alt")) {
      std::string out = "<img src=\"" + inline_attr(attr(n, "src")) + "\"";
      if (!title.empty()) out += " title=\"" + inline_attr(title) + "\"";
      return out + other_attrs(n) + ">";
    }
    if (const std::string others = other_attrs(n); !others.empty()) {
      std::string out = "<img src=\"" + inline_attr(attr(n, "src")) + "\" alt=\"" + inline_attr(alt) + "\"";
      if (!title.empty()) out += " title=\"" + inline_attr(title) + "\"";
      return out + others + ">";
    }
    return "![" + image_description(alt) + "](" + destination(attr(n, "src")) +
           (title.empty() ? "" : quoted_title(title)) + ")";
  }

  // An image's attributes other than its address, alt text and title, in
  // the order it has them: " name=\"value\"" each.
  static std::string other_attrs(xmlNode* n) {
    std::string out;
    for (xmlAttr* a = n->properties; a != nullptr; a = a->next) {
      const std::string name = a->name ? reinterpret_cast<const char*>(a->name) : "";
      if (name.empty() || name == "src" || name == "alt" || name == "title") continue;
      out += " " + name + "=\"" + inline_attr(attr(n, name.c_str())) + "\"";
    }
    return out;
  }

  // An attribute value within a line of Markdown: a line break as the
  // character it is, so that no blank line ends the paragraph.
  static std::string inline_attr(std::string_view v) {
    std::string out;
    for (char c : escaped_attr(std::string(v))) {
      if (c == kFenceMark || c == kLineMark) continue;
      if (c == '\n') out += "&#10;";
      else if (c == '\r') out += "&#13;";
      else out += c;
    }
    return out;
  }

  // An alt text as an image's description that reads back as the same
  // text: nothing in it starts markup, a bracket does not end it early,
  // and a line break is the character it was, not the end of a line.
  static std::string image_description(std::string_view alt) {
    std::string out;
    for (std::size_t i = 0; i < alt.size(); ++i) {
      const char c = alt[i];
      if (c == kFenceMark || c == kLineMark) continue;
      if (c == '\n') {
        out += "&#10;";
        continue;
      }
      if (c == '\r') {
        out += "&#13;";
        continue;
      }
      if (c == '\\' || c == '[' || c == ']' || c == '*' || c == '_' || c == '`' || c == '<' ||
          (c == '&' && entity_at(alt, i))) {
        out += '\\';
      }
      out += c;
    }
    return out;
  }

  std::string list(xmlNode* n, bool ordered) {
    std::int64_t number = 1;
    if (ordered && has_attr(n, "start")) {
      std::string start(text::strip(attr(n, "start")));
      bool digits = !start.empty() && start.size() < 18;
      for (char c : start) digits = digits && c >= '0' && c <= '9';
      if (digits) number = std::stoll(start);
    }
    // A list nested in an item follows the item's line directly.
    const bool nested = in_item_ > 0;
    std::string out = nested ? "\n" : "\n\n";
    for (xmlNode* c = n->children; c != nullptr; c = c->next) {
      if (c->type != XML_ELEMENT_NODE || name_of(c) != "li") {
        // Stray content between items still counts as text of the list.
        if (c->type == XML_ELEMENT_NODE) out += node(c);
        continue;
      }
      std::string marker = ordered ? std::to_string(number++) + ". " : "- ";
      ++in_item_;
      std::string content(text::strip(children(c)));
      --in_item_;
      // Nested blocks keep one blank line at most; the item's own lines
      // are indented to its content column.
      out += marker + indent_after_first(content, marker.size()) + "\n";
    }
    return nested ? out : out + "\n";
  }

  std::string blockquote(xmlNode* n) {
    std::string content(text::strip(shrink_blank_lines(children(n))));
    std::string out;
    std::size_t pos = 0;
    while (pos <= content.size()) {
      std::size_t nl = content.find('\n', pos);
      std::string_view line =
          std::string_view(content).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      out += line.empty() ? ">" : "> " + std::string(line);
      out += '\n';
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return block(text::rstrip(out));
  }

  static void rows_of(xmlNode* n, std::vector<std::pair<xmlNode*, bool>>& rows, bool in_thead) {
    for (xmlNode* c = n->children; c != nullptr; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      std::string tag = name_of(c);
      if (tag == "tr") {
        rows.emplace_back(c, in_thead);
      } else if (tag == "thead" || tag == "tbody" || tag == "tfoot") {
        rows_of(c, rows, tag == "thead");
      }
    }
  }

  // A cell's alignment as the Markdown-to-HTML step writes it, a
  // "text-align: left|center|right" style: 'l', 'c', 'r', or 0.
  static char alignment_of(xmlNode* cell) {
    std::string style = attr(cell, "style");
    for (char& c : style) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = style.find("text-align");
    if (at == std::string::npos) return 0;
    at = style.find_first_not_of(" \t\n\r\f", at + 10);
    if (at == std::string::npos || style[at] != ':') return 0;
    at = style.find_first_not_of(" \t\n\r\f", at + 1);
    if (at == std::string::npos) return 0;
    std::string_view value = std::string_view(style).substr(at);
    value = value.substr(0, value.find_first_of("; \t\n\r\f"));
    if (value == "left") return 'l';
    if (value == "center") return 'c';
    if (value == "right") return 'r';
    return 0;
  }

  // "| --- |" with one cell a column, its alignment in colons.
  static std::string separator_line(const std::vector<char>& alignments) {
    std::string out = "|";
    for (char a : alignments) {
      out += a == 'l' ? " :--- |" : a == 'r' ? " ---: |" : a == 'c' ? " :---: |" : " --- |";
    }
    return out;
  }

  // Whether the first row of a table is a header row: the only row of a
  // thead, or a row of th cells only.
  static bool first_row_is_header(const std::vector<std::pair<xmlNode*, bool>>& rows) {
    if (rows.empty()) return true;
    std::size_t thead_rows = 0;
    for (const auto& r : rows) thead_rows += r.second ? 1 : 0;
    if (rows.front().second && thead_rows == 1) return true;
    bool any = false;
    for (xmlNode* c = rows.front().first->children; c != nullptr; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      const std::string tag = name_of(c);
      if (tag == "td") return false;
      any = any || tag == "th";
    }
    return any;
  }

  std::string table(xmlNode* n) {
    std::vector<std::pair<xmlNode*, bool>> rows;
    rows_of(n, rows, false);
    // A Markdown table has a header row: one without is kept as its HTML
    // rather than given an empty header the article never had.
    if (!earlier_ && !first_row_is_header(rows)) return block(raw_html(n, true));
    std::size_t thead_rows = 0;
    for (const auto& r : rows) thead_rows += r.second ? 1 : 0;
    std::string out = "\n\n";
    bool first = true;
    for (const auto& [row, in_thead] : rows) {
      std::vector<std::string> cells;
      std::vector<char> alignments;  // one a column
      bool all_th = true;
      bool any = false;
      std::size_t columns = 0;
      for (xmlNode* c = row->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        std::string tag = name_of(c);
        if (tag != "td" && tag != "th") continue;
        any = true;
        if (tag != "th") all_th = false;
        ++inline_only_;
        ++in_cell_;
        cells.push_back(one_line(children(c)));
        --in_cell_;
        --inline_only_;
        std::int64_t span = 1;
        std::string colspan(text::strip(attr(c, "colspan")));
        if (!colspan.empty() && colspan.size() < 5 && colspan.find_first_not_of("0123456789") == std::string::npos) {
          span = std::stoll(colspan);
          if (span < 1 || span > 1000) span = 1;
        }
        columns += static_cast<std::size_t>(span);
        alignments.insert(alignments.end(), static_cast<std::size_t>(span), alignment_of(c));
      }
      bool header = (any && all_th) || (in_thead && thead_rows == 1);
      std::string line = "| ";
      for (std::size_t i = 0; i < cells.size(); ++i) line += (i ? " | " : "") + cells[i];
      line += " |";
      // The first row's cells give the columns' alignment.
      std::string separator = separator_line(alignments);
      if (first && !header) {
        std::string empty = "| ";
        for (std::size_t i = 0; i < columns; ++i) empty += i ? " | " : "";
        out += empty + " |\n" + separator + "\n";
      }
      out += line + "\n";
      if (header && first) out += separator + "\n";
      first = false;
    }
    return out + "\n";
  }

  HeadingIds heading_ids_;  // those a push gives the headings written so far
  int in_pre_ = 0;
  int in_link_ = 0;
  bool after_break_ = false;  // the last thing written was a line break's "  \n"
  int in_code_ = 0;
  int inline_only_ = 0;
  int in_item_ = 0;
  int in_cell_ = 0;
  bool earlier_ = false;
};

xmlNode* find_body(xmlNode* n) {
  for (; n != nullptr; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && name_of(n) == "body") return n;
    if (xmlNode* inner = find_body(n->children)) return inner;
  }
  return nullptr;
}

// Runs of blank lines shrink to their first line, outside our fences.
std::string shrink_blank_lines(std::string_view s) {
  std::string out;
  bool last_blank = false;
  bool in_fence = false;
  bool first = true;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    std::size_t nl = s.find('\n', pos);
    std::string_view line = s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? s.size() + 1 : nl + 1;
    // A fence in a list item or a block quote stands after its indent or
    // marker.
    std::string unmarked;
    const bool fence_line = line.find(kFenceMark) != std::string_view::npos;
    if (fence_line) {
      in_fence = !in_fence;
      for (char c : line) {
        if (c != kFenceMark) unmarked += c;
      }
      line = unmarked;
    }
    bool blank = !in_fence && !fence_line && text::is_blank(line);
    if (blank && last_blank) continue;
    if (!first) out += '\n';
    out.append(line);
    first = false;
    last_blank = blank;
  }
  return out;
}

// A line whose words start after only the walk's own container marks
// (indent, "> ", "- ", "1. "): what they would start as a block there is
// escaped. Every line mark goes.
std::string escape_line_starts(std::string_view md) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= md.size()) {
    std::size_t nl = md.find('\n', pos);
    std::string line(md.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? md.size() + 1 : nl + 1;
    std::size_t mark = line.find(kLineMark);
    if (mark != std::string::npos) {
      std::string_view before = std::string_view(line).substr(0, mark);
      bool containers = true;
      for (std::size_t i = 0; i < before.size() && containers;) {
        if (before[i] == ' ' || before[i] == '>') {
          ++i;
        } else if (before[i] == '-' && i + 1 < before.size() && before[i + 1] == ' ') {
          i += 2;
        } else if (std::isdigit(static_cast<unsigned char>(before[i])) != 0) {
          while (i < before.size() && std::isdigit(static_cast<unsigned char>(before[i])) != 0) ++i;
          containers = i + 1 < before.size() && before[i] == '.' && before[i + 1] == ' ';
          i += 2;
        } else {
          containers = false;
        }
      }
      if (containers) {
        std::string_view t = std::string_view(line).substr(mark + 1);
        auto ends_word = [&](std::size_t at) { return at >= t.size() || t[at] == ' ' || t[at] == '\t'; };
        std::size_t escape_at = std::string::npos;
        std::size_t hashes = t.find_first_not_of('#');
        std::size_t digits = t.find_first_not_of("0123456789");
        const bool rule_chars = t.find_first_not_of("-= ") == std::string_view::npos;
        const bool table_row = t.find_first_not_of("|:- ") == std::string_view::npos &&
                               t.find('-') != std::string_view::npos;
        if (!t.empty() && t[0] == '#' && hashes != 0 && (hashes == std::string_view::npos || hashes <= 6) &&
            ends_word(hashes == std::string_view::npos ? t.size() : hashes)) {
          escape_at = 0;
        } else if (!t.empty() && (t[0] == '>' || (t[0] == '~' && t.rfind("~~~", 0) == 0))) {
          escape_at = 0;
        } else if (!t.empty() && (t[0] == '-' || t[0] == '+') && ends_word(1)) {
          escape_at = 0;
        } else if (!t.empty() && rule_chars && (t[0] == '-' || t[0] == '=')) {
          escape_at = 0;
        } else if (table_row) {
          escape_at = 0;
        } else if (digits != 0 && digits != std::string_view::npos && digits <= 9 &&
                   (t[digits] == '.' || t[digits] == ')') && ends_word(digits + 1)) {
          escape_at = digits;
        }
        if (escape_at != std::string::npos) line.insert(mark + 1 + escape_at, "\\");
      }
      line.erase(std::remove(line.begin(), line.end(), kLineMark), line.end());
    }
    out += line;
    if (pos <= md.size()) out += '\n';
  }
  return out;
}

}  // namespace

namespace {

// The deepest nesting of elements the walk converts; its recursion goes
// one level a element. A body nested deeper fails aloud.
constexpr std::size_t kMaxNesting = 1000;

// How deep elements nest under `root`, found without recursion.
std::size_t nesting_of(xmlNode* root) {
  std::size_t deepest = 0;
  std::vector<std::pair<xmlNode*, std::size_t>> todo;
  for (xmlNode* n = root; n != nullptr; n = n->next) todo.emplace_back(n, 1);
  while (!todo.empty()) {
    auto [n, depth] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, depth);
    for (xmlNode* c = n->children; c != nullptr; c = c->next) {
      if (c->type == XML_ELEMENT_NODE) todo.emplace_back(c, depth + 1);
    }
  }
  return deepest;
}

htmlDocPtr parse(std::string_view html) {
  // Without XML_PARSE_HUGE the parser stops at 256 open elements and
  // drops the rest of the body without a word.
  return htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                        HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                            HTML_PARSE_NODEFDTD | HTML_PARSE_COMPACT | XML_PARSE_HUGE);
}

std::optional<std::string> nesting_problem(htmlDocPtr doc) {
  const std::size_t depth = nesting_of(doc->children);
  if (depth <= kMaxNesting) return std::nullopt;
  return "the body nests elements " + std::to_string(depth) + " deep, more than the " + std::to_string(kMaxNesting) +
         " its conversion to Markdown takes";
}

std::string convert(std::string_view html, bool earlier) {
  if (text::is_blank(html)) return {};
  htmlDocPtr doc = parse(html);
  if (doc == nullptr) return {};
  if (auto problem = nesting_problem(doc)) {
    xmlFreeDoc(doc);
    throw ValueError(*problem);
  }
  std::string md;
  xmlNode* root = xmlDocGetRootElement(doc);
  if (xmlNode* body = find_body(root)) md = Walk(earlier).children(body);
  // A comment that opens (or closes) the body is put beside the document's
  // root, outside it.
  if (!earlier) {
    std::string before;
    std::string after;
    bool past_root = false;
    for (xmlNode* n = doc->children; n != nullptr; n = n->next) {
      past_root = past_root || n == root;
      if (n->type == XML_COMMENT_NODE) (past_root ? after : before) += "\n\n<!--" + raw_text(n) + "-->\n\n";
    }
    md = before + md + after;
  }
  xmlFreeDoc(doc);
  std::size_t b = md.find_first_not_of('\n');
  md = b == std::string::npos ? std::string() : md.substr(b);
  while (!md.empty() && md.back() == '\n') md.pop_back();
  // The characters the article holds are written as they are; only the
  // conversion of earlier builds made ASCII of the typography.
  if (earlier) md = normalise_typography(md);
  md = shrink_blank_lines(md);
  if (!earlier) md = escape_line_starts(md);
  std::string out(text::strip(md));
  if (out.empty()) return {};
  return out + "\n";
}

}  // namespace

std::string html_to_markdown(std::string_view html) { return convert(html, false); }

std::optional<std::string> html_to_markdown_problem(std::string_view html) {
  if (text::is_blank(html)) return std::nullopt;
  htmlDocPtr doc = parse(html);
  if (doc == nullptr) return std::nullopt;
  std::optional<std::string> problem = nesting_problem(doc);
  xmlFreeDoc(doc);
  return problem;
}

std::string earlier_html_to_markdown(std::string_view html) { return convert(html, true); }

}  // namespace vx::zendesk::sync
