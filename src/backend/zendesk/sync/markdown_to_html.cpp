// Markdown to the help centre's HTML: cmark-gfm parses (pipe tables, raw
// HTML kept) and our own writer renders its tree in the shapes the stored
// articles have always had: code blocks as <pre class="code-block"> with a
// "language-" class, heading ids with "_1" for repeats, a "[TOC]"
// paragraph, alignment as text-align styles, XHTML empty elements.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/core/utf8.hpp"
#include "backend/zendesk/sync/markdown.hpp"
#include "backend/zendesk/sync/regex.hpp"
#include "backend/zendesk/sync/text.hpp"
#include "backend/core/markup_escape.hpp"

namespace vx::zendesk::sync {

namespace {

// ------------------------------------------------------------ line pre-pass
//
// The bodies were written for 2-column indentation: a nested list or a
// continuation indented by 2 belongs to the item above, and outside lists
// a block indented by 2 after a blank line is code. CommonMark counts from
// each item's content column and wants 4 for code, so lines are re-indented
// to say the same thing in its terms.

// Tabs are expanded (to the next even column) in a line's indentation and
// the list and quote markers among it, where they say how the line nests;
// a tab after the first character of its text is that text's own, kept as
// it is (code above all).
std::string expand_tabs(std::string_view line) {
  // Characters are copied one by one while they can belong to an indentation or a marker; the
  // first other one ends the scan and the rest of the line goes over untouched. col counts columns
  // of the output, so a second tab is measured from where the first one ended.
  std::string out;
  std::size_t col = 0;
  const char* p = line.data();
  const char* e = p + line.size();
  while (p < e) {
    if (std::string_view(" \t>-*+0123456789.)").find(*p) == std::string_view::npos) {
      out.append(p, static_cast<std::size_t>(e - p));
      break;
    }
    if (*p == '\t') {
      // One or two spaces, up to the next even column: in "-\ta" the tab stands at column 1 and
      // gives "- a", while a tab at column 0 gives two spaces.
      std::size_t n = 2 - col % 2;
      out.append(n, ' ');
      col += n;
      ++p;
      continue;
    }
    const char* start = p;
    (void)utf8::decode(p, e);
    out.append(start, static_cast<std::size_t>(p - start));
    ++col;
  }
  return out;
}

// Width of a list marker with its following space ("- " 2, "12. " 4); 0
// when the text does not start with one.
std::size_t marker_width(std::string_view rest) {
  if (rest.size() >= 2 && (rest[0] == '-' || rest[0] == '*' || rest[0] == '+') && rest[1] == ' ') {
    // "- - -" and "***" lines are rules, not items.
    std::size_t marks = 0;
    bool only_marks = true;
    for (char c : rest) {
      if (c == rest[0]) ++marks;
      else if (c != ' ') only_marks = false;
    }
    // "- - -" counts three marks and is a rule; "- -" counts two and is still an item.
    if (only_marks && marks >= 3) return 0;
    return 2;
  }
  // CommonMark allows a list number at most nine digits. With ten, the scan stops before the
  // tenth, which is no '.', and the result is 0. For "12. x" it stops at 2 and the width is 4.
  std::size_t i = 0;
  while (i < rest.size() && i < 9 && rest[i] >= '0' && rest[i] <= '9') ++i;
  if (i > 0 && i + 1 < rest.size() && rest[i] == '.' && rest[i + 1] == ' ') return i + 2;
  return 0;
}

// reindent asks this for lines at column 0. A fence indented inside a list item is moved with the
// item like any other line of it.
bool is_fence(std::string_view line) {
  return line.rfind("```", 0) == 0 || line.rfind("~~~", 0) == 0;
}

// Each line read gives one line written, with a new indentation where needed. What a line means
// depends on the state carried between lines: the open list items, whether indented code or a
// fence is open, and whether the line before was blank. The order of the checks matters, since a
// fence's content must not be read as markers, nor code as list items.
std::string reindent(std::string_view md) {
  struct Item {
    std::size_t indent;      // spaces before its marker, as written
    std::size_t content_at;  // the column its content starts at in the output
  };
  // Outermost item first. Both numbers are needed for each item: later lines are compared with the
  // indentation as written, but placed by the column in the output.
  std::vector<Item> items;
  std::string out;
  bool previous_blank = true;
  bool in_code = false;
  std::string fence;
  std::size_t pos = 0;
  while (pos <= md.size()) {
    std::size_t nl = md.find('\n', pos);
    std::string_view raw = md.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Going one past the end stops the loop after the last line; the "<=" above still lets an
    // empty text pass through once as one blank line.
    pos = nl == std::string_view::npos ? md.size() + 1 : nl + 1;
    // A fenced block's lines are its code, tabs and all.
    std::string line = fence.empty() ? expand_tabs(raw) : std::string(raw);
    auto emit = [&](std::size_t indent, std::string_view rest) {
      out.append(indent, ' ');
      out.append(rest);
      out += '\n';
    };
    if (!fence.empty()) {
      emit(0, line);
      if (line.rfind(fence, 0) == 0) {
        std::string_view after = std::string_view(line).substr(fence.size());
        // For a bare closing fence the search finds nothing and returns npos, which the minimum
        // cuts to the length so that remove_prefix stays in range. "````" closes "```", but
        // "```cpp" does not, as text follows the run.
        after.remove_prefix(std::min(after.find_first_not_of(fence[0]), after.size()));
        if (text::is_blank(after)) fence.clear();
      }
      previous_blank = false;
      continue;
    }
    // A blank line closes neither a list nor indented code; the next line with text decides that,
    // by its own indentation and previous_blank.
    if (text::is_blank(line)) {
      emit(0, line);
      previous_blank = true;
      continue;
    }
    std::size_t n = line.find_first_not_of(' ');
    std::string_view rest = std::string_view(line).substr(n);
    if (n == 0 && is_fence(rest)) {
      items.clear();
      in_code = false;
      // The whole run opens it: a closing fence is at least as long.
      fence = std::string(rest.substr(0, rest.find_first_not_of(rest[0])));
      emit(0, line);
      previous_blank = false;
      continue;
    }
    // Two more columns turn the 2 of these bodies into CommonMark's 4, and deeper lines keep their
    // distance: 2 becomes 4, and 4 becomes 6.
    if (in_code && n >= 2) {
      emit(n + 2, rest);
      previous_blank = false;
      continue;
    }
    in_code = false;
    std::size_t width = marker_width(rest);
    // The deepest open item this line is indented under.
    auto parent_of = [&](std::size_t indent) {
      while (!items.empty() && items.back().indent + 2 > indent) items.pop_back();
    };
    // With no list open, a marker indented by 2 or more starts none; the line goes on to the code
    // and plain text rules below.
    if (width > 0 && (items.empty() ? n < 2 : true)) {
      parent_of(n);
      // Under "1. a" (indent 0, content at 3), the line "  - b" has n = 2 and keeps that item as
      // its parent. It is written at column 3, where CommonMark nests it, and its own content then
      // starts at 5.
      std::size_t at = items.empty() ? 0 : items.back().content_at;
      if (items.empty() && n >= 2) at = n;
      items.push_back({n, at + width});
      emit(at, rest);
      previous_blank = false;
      continue;
    }
    if (!items.empty() && n >= 2) {
      // The search for the owner pops from a copy: a continuation line of an outer item leaves the
      // inner ones on the list, for later lines to be measured against.
      std::vector<Item> open = items;
      while (!open.empty() && open.back().indent + 2 > n) open.pop_back();
      if (!open.empty()) {
        const Item& owner = open.back();
        // The loop above leaves an owner with indent + 2 <= n, so the subtraction cannot wrap
        // below zero. Under "12. a" (content at 4), a line indented by 2 goes to column 4 and one
        // indented by 4 to column 6.
        emit(owner.content_at + (n - owner.indent - 2), rest);
        previous_blank = false;
        continue;
      }
    }
    // Text outside the items ends the list when a blank line came before it. Straight after an
    // item's text it continues that paragraph, and the list stays open.
    if (!items.empty() && previous_blank) items.clear();
    // Without the blank line, an indented line belongs to the paragraph above and is written with
    // the indentation it has.
    if (items.empty() && previous_blank && n >= 2) {
      in_code = true;
      emit(n + 2, rest);
      previous_blank = false;
      continue;
    }
    emit(n, rest);
    previous_blank = false;
  }
  return out;
}

// ------------------------------------------------------------------ writer

void escape(std::string& out, std::string_view s, bool quotes) { markup_escape_into(out, s, quotes); }

// cmark returns null for a node that has no literal, and building a std::string from null is
// undefined, so null becomes "".
std::string literal(cmark_node* node) {
  const char* s = cmark_node_get_literal(node);
  return s == nullptr ? std::string() : std::string(s);
}

std::string type_string(cmark_node* node) {
  const char* s = cmark_node_get_type_string(node);
  return s == nullptr ? std::string() : std::string(s);
}

// The text of a node without markup, as a heading's id and a table of
// contents see it.
void plain_text(cmark_node* node, std::string& out) {
  for (cmark_node* c = cmark_node_first_child(node); c != nullptr; c = cmark_node_next(c)) {
    switch (cmark_node_get_type(c)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        out += literal(c);
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += ' ';
        break;
      // The tag is left out, but the text between two tags has nodes of its own and stays: "a
      // <b>c</b>" gives "a c".
      case CMARK_NODE_HTML_INLINE:
        break;
      default:
        plain_text(c, out);
    }
  }
}

std::string slugify(const std::string& value) {
  UErrorCode status = U_ZERO_ERROR;
  // NFKD splits an accented letter into its base letter and a combining mark, so the ASCII filter
  // below keeps the letter: "Café Menü" ends as "cafe-menu". A title with no ASCII letters or
  // digits, say all in Cyrillic, can come out empty, which unique_id handles.
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  std::string decomposed;
  if (U_SUCCESS(status)) {
    icu::UnicodeString u = nfkd->normalize(icu::UnicodeString::fromUTF8(value), status);
    u.toUTF8String(decomposed);
  } else {
    decomposed = value;
  }
  std::string kept;
  for (char c : decomposed) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) continue;  // no ASCII form
    if (std::isalnum(u) || c == '_' || c == '-' || text::is_space(u)) kept += c;
  }
  std::string lowered(text::strip(kept));
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string out;
  bool run = false;
  // A run of spaces and hyphens becomes one hyphen, written when the next character comes: "a - b"
  // gives "a-b". White space at the ends was stripped before, but a hyphen there stays, so "a -"
  // gives "a-".
  for (char c : lowered) {
    if (c == '-' || text::is_space(static_cast<unsigned char>(c))) {
      run = true;
      continue;
    }
    if (run) out += '-';
    run = false;
    out += c;
  }
  if (run) out += '-';
  return out;
}

const Regex& id_count_re() {
  static const Regex re("^(.*)_([0-9]+)$");
  return re;
}

// Counts up until the id is free: a third "faq" tries "faq", then "faq_1", and gets "faq_2". A
// number the heading itself ends in is counted on, so a second "step_3" becomes "step_4". An empty
// id starts at "_1".
std::string unique_id(std::string id, std::set<std::string>& used) {
  while (id.empty() || used.count(id) != 0) {
    if (auto m = id_count_re().full_match(id)) {
      id = std::string(m->group(1)) + "_" + std::to_string(std::stoll(std::string(m->group(2))) + 1);
    } else {
      id += "_1";
    }
  }
  used.insert(id);
  return id;
}

// The first line of an indented code block may name its language: ":::c++" gives "c++". The match
// takes in the line break, so code_block cuts the whole line off.
const Regex& indented_lang_re() {
  static const Regex re("^:{2,}([\\w#.+-]*)[ \\t]*(?:\\n|$)");
  return re;
}

struct Heading {
  int level;
  std::string id;
  std::string name;
};

// Writes one document in two passes: the headings are gathered first, as a table of contents may
// stand above the headings it lists, then the blocks are written. The output, the ids and the
// heading position stay in the object, so each document needs a Writer of its own.
class Writer {
 public:
  std::string run(cmark_node* doc) {
    collect_headings(doc);
    blocks(doc, false);
    return std::string(text::strip(out_));
  }

 private:
  // Headings are stored in document order, the order in which blocks() reaches them. block() takes
  // them by position, so a change to the walk here must be matched there, or headings would get
  // each other's ids.
  void collect_headings(cmark_node* node) {
    for (cmark_node* c = cmark_node_first_child(node); c != nullptr; c = cmark_node_next(c)) {
      if (cmark_node_get_type(c) == CMARK_NODE_HEADING) {
        std::string name;
        plain_text(c, name);
        headings_.push_back({cmark_node_get_heading_level(c), unique_id(slugify(name), used_ids_), name});
      } else if (cmark_node_get_type(c) == CMARK_NODE_BLOCK_QUOTE || cmark_node_get_type(c) == CMARK_NODE_LIST ||
                 cmark_node_get_type(c) == CMARK_NODE_ITEM) {
        collect_headings(c);
      }
    }
  }

  void blocks(cmark_node* parent, bool tight) {
    for (cmark_node* c = cmark_node_first_child(parent); c != nullptr; c = cmark_node_next(c)) block(c, tight);
  }

  void block(cmark_node* node, bool tight) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH:
        if (is_toc_marker(node)) {
          toc();
          return;
        }
        // In a tight list the text stands directly in its <li>, without <p> and without a line
        // break after it.
        if (tight) {
          inlines(node);
          return;
        }
        out_ += "<p>";
        inlines(node);
        out_ += "</p>\n";
        return;
      case CMARK_NODE_HEADING: {
        if (next_heading_ >= headings_.size()) {
          // A heading in a container the first pass does not visit.
          std::string name;
          plain_text(node, name);
          headings_.push_back({cmark_node_get_heading_level(node), unique_id(slugify(name), used_ids_), name});
        }
        const Heading& h = headings_[next_heading_++];
        out_ += "<h" + std::to_string(h.level) + " id=\"";
        escape(out_, h.id, true);
        out_ += "\">";
        inlines(node);
        out_ += "</h" + std::to_string(h.level) + ">\n";
        return;
      }
      case CMARK_NODE_CODE_BLOCK:
        code_block(node);
        return;
      case CMARK_NODE_HTML_BLOCK:
        // Raw HTML goes out unescaped; trailing white space is replaced by a single line break.
        out_ += std::string(text::rstrip(literal(node)));
        out_ += "\n";
        return;
      case CMARK_NODE_THEMATIC_BREAK:
        out_ += "<hr />\n";
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        out_ += "<blockquote>\n";
        blocks(node, false);
        out_ += "</blockquote>\n";
        return;
      case CMARK_NODE_LIST: {
        bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
        bool list_tight = cmark_node_get_list_tight(node) != 0;
        int start = cmark_node_get_list_start(node);
        if (ordered) {
          out_ += start != 1 ? "<ol start=\"" + std::to_string(start) + "\">\n" : "<ol>\n";
        } else {
          out_ += "<ul>\n";
        }
        for (cmark_node* item = cmark_node_first_child(node); item != nullptr; item = cmark_node_next(item)) {
          out_ += "<li>";
          if (!list_tight) out_ += "\n";
          blocks(item, list_tight);
          // A line break is taken back where the item's last paragraph left one, as a "[TOC]"
          // paragraph does with its closing </div>. After a nested list or a code block the break
          // stays.
          if (list_tight && !out_.empty() && out_.back() == '\n' && cmark_node_last_child(item) != nullptr &&
              cmark_node_get_type(cmark_node_last_child(item)) == CMARK_NODE_PARAGRAPH) {
            out_.pop_back();
          }
          out_ += "</li>\n";
        }
        out_ += ordered ? "</ol>\n" : "</ul>\n";
        return;
      }
      default:
        // The extension gets its node types when it is registered, so they are no constants a case
        // label could use; the type's name is compared instead.
        if (type_string(node) == "table") {
          table(node);
          return;
        }
        // A container without a rule of its own adds no tags, but its children are still written.
        blocks(node, tight);
    }
  }

  static bool is_toc_marker(cmark_node* paragraph) {
    std::string s;
    for (cmark_node* c = cmark_node_first_child(paragraph); c != nullptr; c = cmark_node_next(c)) {
      // Anything but plain text, such as emphasis or a code span, makes it an ordinary paragraph.
      // The text nodes are joined first, since brackets can split the marker over several.
      if (cmark_node_get_type(c) != CMARK_NODE_TEXT) return false;
      s += literal(c);
    }
    return text::strip(s) == "[TOC]";
  }

  void toc() {
    out_ += "<div class=\"toc\">\n";
    std::vector<int> levels;  // the open lists' heading levels
    for (const Heading& h : headings_) {
      if (levels.empty() || h.level > levels.back()) {
        // Each entry written below ends in "</li>\n", so cutting that off reopens the last item.
        // For levels 2, 3, 2 the second heading's list opens inside the first's item, and the
        // third closes both again.
        if (!levels.empty()) out_.resize(out_.size() - std::string("</li>\n").size());  // nest in the open item
        out_ += "<ul>\n";
        levels.push_back(h.level);
      } else {
        // The outermost list is kept open even for a heading above its level: with levels 3, 2
        // both stand side by side in one list.
        while (levels.size() > 1 && h.level < levels.back()) {
          out_ += "</ul>\n</li>\n";
          levels.pop_back();
        }
      }
      out_ += "<li><a href=\"#";
      escape(out_, h.id, true);
      out_ += "\">";
      escape(out_, h.name, false);
      out_ += "</a></li>\n";
    }
    while (!levels.empty()) {
      out_ += "</ul>\n";
      levels.pop_back();
      if (!levels.empty()) out_ += "</li>\n";
    }
    out_ += "</div>\n";
  }

  void code_block(cmark_node* node) {
    std::string code = literal(node);
    std::string language;
    int fence_length = 0, fence_offset = 0;
    char fence_char = 0;
    if (cmark_node_get_fenced(node, &fence_length, &fence_offset, &fence_char) != 0) {
      std::string info(text::strip(cmark_node_get_fence_info(node) ? cmark_node_get_fence_info(node) : ""));
      if (!info.empty() && info[0] == '{') {
        // An attribute list: {.lang} or {lang}.
        std::size_t s = info.find_first_not_of("{. ");
        std::size_t e = info.find_first_of(" }", s == std::string::npos ? 0 : s);
        if (s != std::string::npos) language = info.substr(s, e == std::string::npos ? std::string::npos : e - s);
      } else {
        language = info.substr(0, info.find_first_of(" \t"));
      }
    } else if (auto m = indented_lang_re().match_prefix(code)) {
      language = std::string(m->group(1));
      code = code.substr(m->end);
    }
    // Line breaks around the code are dropped and exactly one is written before </code>. Spaces
    // are left alone, so the first line keeps its indentation.
    std::size_t b = code.find_first_not_of('\n');
    std::size_t e = code.find_last_not_of('\n');
    code = b == std::string::npos ? std::string() : code.substr(b, e - b + 1);
    out_ += "<pre class=\"code-block\"><code";
    if (!language.empty()) {
      out_ += " class=\"language-";
      escape(out_, language, true);
      out_ += "\"";
    }
    out_ += ">";
    escape(out_, code, true);
    out_ += "\n</code></pre>\n";
  }

  void table(cmark_node* node) {
    uint16_t columns = cmark_gfm_extensions_get_table_columns(node);
    uint8_t* align = cmark_gfm_extensions_get_table_alignments(node);
    out_ += "<table>\n";
    bool body_open = false;
    for (cmark_node* row = cmark_node_first_child(node); row != nullptr; row = cmark_node_next(row)) {
      bool header = cmark_gfm_extensions_get_table_row_is_header(row) != 0 || type_string(row) == "table_header";
      if (header) out_ += "<thead>\n";
      // <tbody> opens with the first body row, so a table with just a header gets none.
      if (!header && !body_open) {
        out_ += "<tbody>\n";
        body_open = true;
      }
      out_ += "<tr>\n";
      uint16_t i = 0;
      for (cmark_node* cell = cmark_node_first_child(row); cell != nullptr; cell = cmark_node_next(cell), ++i) {
        const char* tag = header ? "th" : "td";
        out_ += "<";
        out_ += tag;
        // The alignment array has one entry for each column; a cell beyond the count, or a table
        // without the array, gets no style.
        char a = i < columns && align != nullptr ? static_cast<char>(align[i]) : 0;
        if (a == 'l') out_ += " style=\"text-align: left;\"";
        if (a == 'c') out_ += " style=\"text-align: center;\"";
        if (a == 'r') out_ += " style=\"text-align: right;\"";
        out_ += ">";
        inlines(cell);
        out_ += "</";
        out_ += tag;
        out_ += ">\n";
      }
      out_ += "</tr>\n";
      if (header) out_ += "</thead>\n";
    }
    if (body_open) out_ += "</tbody>\n";
    out_ += "</table>\n";
  }

  void inlines(cmark_node* parent) {
    for (cmark_node* c = cmark_node_first_child(parent); c != nullptr; c = cmark_node_next(c)) inline_node(c);
  }

  void inline_node(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_TEXT:
        escape(out_, literal(node), false);
        return;
      case CMARK_NODE_SOFTBREAK:
        out_ += "\n";
        return;
      case CMARK_NODE_LINEBREAK:
        out_ += "<br />\n";
        return;
      case CMARK_NODE_CODE:
        out_ += "<code>";
        escape(out_, text::strip(literal(node)), false);
        out_ += "</code>";
        return;
      case CMARK_NODE_HTML_INLINE:
        out_ += literal(node);
        return;
      case CMARK_NODE_EMPH:
        out_ += "<em>";
        inlines(node);
        out_ += "</em>";
        return;
      case CMARK_NODE_STRONG:
        out_ += "<strong>";
        inlines(node);
        out_ += "</strong>";
        return;
      case CMARK_NODE_LINK: {
        out_ += "<a href=\"";
        escape(out_, cmark_node_get_url(node) ? cmark_node_get_url(node) : "", true);
        out_ += "\"";
        const char* title = cmark_node_get_title(node);
        if (title != nullptr && *title != '\0') {
          out_ += " title=\"";
          escape(out_, title, true);
          out_ += "\"";
        }
        out_ += ">";
        inlines(node);
        out_ += "</a>";
        return;
      }
      case CMARK_NODE_IMAGE: {
        std::string alt;
        // An attribute can hold no tags, so the description is reduced to its plain text.
        plain_text(node, alt);
        out_ += "<img alt=\"";
        escape(out_, alt, true);
        out_ += "\" src=\"";
        escape(out_, cmark_node_get_url(node) ? cmark_node_get_url(node) : "", true);
        out_ += "\"";
        const char* title = cmark_node_get_title(node);
        if (title != nullptr && *title != '\0') {
          out_ += " title=\"";
          escape(out_, title, true);
          out_ += "\"";
        }
        out_ += " />";
        return;
      }
      default:
        // The markup of an inline node without a case here is lost, but its text is kept.
        inlines(node);
    }
  }

  std::string out_;
  std::vector<Heading> headings_;
  std::set<std::string> used_ids_;
  // Index in headings_ of the next heading to write, moved on by block().
  std::size_t next_heading_ = 0;
};

}  // namespace

std::string HeadingIds::next(std::string_view heading_line) const {
  // The line is parsed alone, without reindent or the table extension, and its id comes from the
  // same plain_text, slugify and unique_id that the Writer uses; the two must go on agreeing.
  cmark_node* doc = cmark_parse_document(heading_line.data(), heading_line.size(), CMARK_OPT_UNSAFE);
  std::string name;
  for (cmark_node* c = cmark_node_first_child(doc); c != nullptr; c = cmark_node_next(c)) {
    if (cmark_node_get_type(c) != CMARK_NODE_HEADING) continue;
    plain_text(c, name);
    break;
  }
  cmark_node_free(doc);
  // unique_id adds the id to the set it is given. With a copy, asking changes nothing until take()
  // is called. A line that holds no heading is treated as an empty name, which gives "_1" or the
  // next free number.
  std::set<std::string> used = used_;
  return unique_id(slugify(name), used);
}

namespace {

// The writer recurses once a level of nesting, so a text nested deep
// (a file of 100,000 "> ") would run it off the stack. Up to kOnCallersStack
// levels it runs where it is called; deeper texts run on a thread of their
// own with room for kDeepestText levels, and deeper still fail aloud.
constexpr std::size_t kOnCallersStack = 500;
constexpr std::size_t kDeepestText = 20000;
// Divided by kDeepestText this leaves about 26 KB of stack for each level, which has to hold the
// Writer's calls for it; raising the depth limit needs more bytes here.
constexpr std::size_t kDeepStackBytes = std::size_t{512} * 1024 * 1024;

// How deep the document's nodes nest, found without recursion.
std::size_t depth_of(cmark_node* doc) {
  std::size_t deepest = 0;
  // The nodes still to visit wait in a vector on the heap. The document itself counts as 1, so a
  // single paragraph of plain text has depth 3.
  std::vector<std::pair<cmark_node*, std::size_t>> todo{{doc, 1}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, depth);
    for (cmark_node* c = cmark_node_first_child(node); c != nullptr; c = cmark_node_next(c)) {
      todo.emplace_back(c, depth + 1);
    }
  }
  return deepest;
}

// `work` on a thread whose stack holds kDeepStackBytes (reserved, and
// used only as deep as the work goes), its exception passed on.
std::string on_deep_stack(const std::function<std::string()>& work) {
  // The job lives on the caller's stack and the thread gets a pointer to it, which holds because
  // the caller joins the thread before leaving.
  struct Job {
    const std::function<std::string()>* work;
    std::string out;
    std::exception_ptr failed;
  } job{&work, {}, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kDeepStackBytes);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    auto& j = *static_cast<Job*>(arg);
    try {
      j.out = (*j.work)();
    } catch (...) {
      // An exception must not leave the thread's function, as that would end the process; it is
      // kept and thrown again in the caller after the join.
      j.failed = std::current_exception();
    }
    return nullptr;
  };
  const int started = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (started != 0) throw RuntimeError("could not start a thread to convert a deeply nested text");
  pthread_join(thread, nullptr);
  if (job.failed) std::rethrow_exception(job.failed);
  return std::move(job.out);
}

std::string write_html(cmark_node* doc) {
  // Measured before any recursion starts. Depth 500 still runs on the caller's stack, 501 gets a
  // thread, and 20001 throws. plan() catches the ValueError and makes it the error of that one
  // article, so the others are still planned.
  const std::size_t depth = depth_of(doc);
  if (depth > kDeepestText) {
    throw ValueError("the text nests " + std::to_string(depth) + " deep, more than the " +
                     std::to_string(kDeepestText) + " its conversion to HTML takes");
  }
  if (depth <= kOnCallersStack) return Writer().run(doc);
  return on_deep_stack([doc] { return Writer().run(doc); });
}

}  // namespace

// The plan converts local bodies with this too and compares the result, taken back to Markdown,
// with the help centre's copy. Output must therefore depend on the text alone, and a new output
// shape that survives that way back can make untouched articles look changed.
std::string markdown_to_html(std::string_view md_text) {
  std::string_view trimmed = text::strip(md_text);
  if (trimmed.empty()) return {};
  static std::once_flag registered;
  // Registration is global to the process and must come before the lookup by name below, which
  // finds no table extension otherwise; call_once lets several threads convert at the same time.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  std::string source = reindent(trimmed);
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_UNSAFE);
  if (cmark_syntax_extension* table = cmark_find_syntax_extension("table")) {
    cmark_parser_attach_syntax_extension(parser, table);
  }
  cmark_parser_feed(parser, source.data(), source.size());
  cmark_node* doc = cmark_parser_finish(parser);
  std::string html;
  // The tree and the parser are C objects that no destructor frees, so both the failing and the
  // normal way out free them by hand.
  try {
    html = write_html(doc);
  } catch (...) {
    cmark_node_free(doc);
    cmark_parser_free(parser);
    throw;
  }
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return html;
}

}  // namespace vx::zendesk::sync
