/*
 * Turns a docstring into a description, parameter records and a return record by trying four
 * markup styles. Each style parser follows the same path: lines up to the first field or section
 * title become the description, and what follows is cut into entries that fill the parameters and
 * the return value. The parsers share no state, and each counts the entries it recognised in the
 * result. That count is the score by which the overload without a style picks one whole result;
 * results of different styles are never merged.
 */
#include "backend/core/helpers.hpp"
#include "backend/formula/function_docs_docstring.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

namespace vx::formula {
namespace {

// A trailing newline yields a final empty line, and empty text yields one empty line, so the
// result holds at least one element. The loop bound is inclusive for that reason: "a\n" has size
// 2, and the pass with start at 2 adds the last "".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool blank(std::string_view s) { return trimmed(s).empty(); }

bool indented(std::string_view s) { return !s.empty() && (s[0] == ' ' || s[0] == '\t'); }

// Absent and blank text both end up as nullopt, so a field such as ":rtype:" with no body leaves
// its value unset.
std::optional<std::string> non_empty(std::string s) {
  s = trimmed(s);
  if (s.empty()) return std::nullopt;
  return s;
}

// Joins lines with "\n", dropping surrounding blank lines, each line
// stripped of the indentation the block shares.
std::string join_block(const std::vector<std::string>& lines) {
  std::size_t common = std::string::npos;
  for (const auto& l : lines) {
    // Blank lines have no meaningful indentation; counting them would pull the shared minimum
    // down, often to 0.
    if (blank(l)) continue;
    std::size_t n = l.find_first_not_of(" \t");
    common = std::min(common, n);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string l = lines[i];
    // The size check keeps substr in range, since a whitespace-only line can be shorter than the
    // shared indentation. When every line is blank, common stays npos and nothing is cut.
    if (common != std::string::npos && l.size() >= common) l = l.substr(common);
    if (i) out += '\n';
    out += l;
  }
  return trimmed(out);
}

// The description part: first line the summary, the rest the long text.
void set_description(ParsedDocstring& doc, std::string_view chunk) {
  std::string text(chunk);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  while (!text.empty() && text.front() == '\n') text.erase(0, 1);
  // Leaves the description unset rather than storing an empty string.
  if (trimmed(text).empty()) return;
  std::size_t nl = text.find('\n');
  std::string summary = trimmed(text.substr(0, nl));
  if (nl == std::string::npos) {
    doc.description = summary;
    return;
  }
  std::string rest = text.substr(nl + 1);
  // Remembers whether a blank line followed the summary, because trimming the rest loses it.
  // "Adds.\n\nMore" is rebuilt with two newlines, "Adds.\nMore" with one.
  const bool blank_after = !rest.empty() && (rest.front() == '\n' || blank(rest.substr(0, rest.find('\n'))));
  std::string long_text = trimmed(rest);
  // Reached when the first line holds only blanks, which the stripping of leading newlines above
  // does not remove.
  if (summary.empty()) {
    doc.description = long_text.empty() ? std::nullopt : std::optional<std::string>(long_text);
    return;
  }
  doc.description = long_text.empty() ? summary : summary + (blank_after ? "\n\n" : "\n") + long_text;
}

// ---- reStructuredText: ":param type name: text", ":type name: t",
// ":returns: text", ":rtype: t".
ParsedDocstring parse_rest(std::string_view text) {
  ParsedDocstring doc;
  std::vector<std::string> lines = split_lines(text);
  // Fields count only when the colon is the very first character of a line. Without such a line
  // first_meta stays at the line count, the whole text becomes the description and the field loop
  // does not run.
  std::size_t first_meta = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].empty() && lines[i][0] == ':') {
      first_meta = i;
      break;
    }
  }
  std::string desc;
  for (std::size_t i = 0; i < first_meta; ++i) desc += lines[i] + "\n";
  set_description(doc, desc);

  std::map<std::string, std::string> types;
  std::optional<std::string> rtype;
  std::optional<std::string> returns_text;
  bool has_returns = false;
  // No increment in the header: the body takes one line and then its continuation lines, so i
  // always stands on the start of the next field.
  for (std::size_t i = first_meta; i < lines.size();) {
    std::string chunk = lines[i++];
    while (i < lines.size() && !(!lines[i].empty() && lines[i][0] == ':')) chunk += "\n" + lines[i++];
    // The search starts at 1 to skip the opening colon. For ":param int x: the value" the head is
    // "param int x" and the body "the value".
    std::size_t close = chunk.find(':', 1);
    if (close == std::string::npos) continue;
    std::string head = chunk.substr(1, close - 1);
    std::string body = trimmed(chunk.substr(close + 1));
    std::vector<std::string> words;
    for (std::size_t p = 0; p < head.size();) {
      while (p < head.size() && head[p] == ' ') ++p;
      std::size_t q = head.find(' ', p);
      if (q == std::string::npos) q = head.size();
      if (q > p) words.push_back(head.substr(p, q - p));
      p = q;
    }
    if (words.empty()) continue;
    // Counted before the key is examined, so fields that are not stored, such as ":raises
    // ValueError: text", still raise the score of this style.
    ++doc.entries;
    const std::string& key = words[0];
    if (key == "param" || key == "parameter" || key == "arg" || key == "argument" || key == "key" ||
        key == "keyword") {
      if (words.size() < 2) continue;
      DocParam p;
      // The last word is the name and everything between it and the key is the type: "param list
      // of int x" gives name "x" and type "list of int".
      p.arg_name = words.back();
      if (words.size() > 2) {
        std::string t;
        for (std::size_t w = 1; w + 1 < words.size(); ++w) t += (t.empty() ? "" : " ") + words[w];
        p.type_name = t;
      }
      p.description = non_empty(body);
      doc.params.push_back(std::move(p));
    } else if (key == "type" && words.size() == 2) {
      // Kept aside until all fields are read, since a type line may come before or after the
      // parameter it belongs to. A repeated name keeps the last type.
      types[words[1]] = body;
    } else if (key == "returns" || key == "return") {
      has_returns = true;
      // Accepts an inline type, as in ":returns int: text"; a later ":rtype:" field replaces it.
      if (words.size() > 1) rtype = words[1];
      returns_text = non_empty(body);
    } else if (key == "rtype") {
      rtype = non_empty(body);
    }
  }
  for (auto& p : doc.params) {
    // A type written inside the param field wins over a separate type field.
    if (!p.type_name) {
      if (auto it = types.find(p.arg_name); it != types.end()) p.type_name = non_empty(it->second);
    }
  }
  // A lone ":rtype:" is enough for a return record, which then has a type and no description.
  if (has_returns || rtype) doc.returns = DocReturns{rtype, returns_text};
  return doc;
}

// ---- Google: "Args:" / "Returns:" sections with indented entries.
const std::array<std::string_view, 14> kGoogleTitles = {"Args", "Arguments", "Parameters", "Params", "Returns",
                                                        "Return", "Yields", "Raises", "Exceptions", "Except",
                                                        "Attributes", "Example", "Examples", "Note"};

// Returns the title without its colon if the line is unindented and consists of a known title
// alone. The match is case-sensitive, so "Args:" qualifies, while "args:" and "Note: see below" do
// not.
std::optional<std::string> google_title(const std::string& line) {
  if (indented(line)) return std::nullopt;
  std::string t = trimmed(line);
  if (t.empty() || t.back() != ':') return std::nullopt;
  t.pop_back();
  for (auto title : kGoogleTitles) {
    if (t == title) return t;
  }
  return std::nullopt;
}

ParsedDocstring parse_google(std::string_view text) {
  ParsedDocstring doc;
  std::vector<std::string> lines = split_lines(text);
  std::size_t i = 0;
  std::string desc;
  for (; i < lines.size() && !google_title(lines[i]); ++i) desc += lines[i] + "\n";
  set_description(doc, desc);
  while (i < lines.size()) {
    // The dereference relies on i standing on a title here: both the description loop and the body
    // loop stop only at a title or at the end of the lines.
    std::string title = *google_title(lines[i++]);
    std::vector<std::string> body;
    while (i < lines.size() && !google_title(lines[i])) body.push_back(lines[i++]);
    // Entries start at the section's first indentation; deeper lines continue them.
    std::size_t entry_indent = std::string::npos;
    for (const auto& l : body) {
      if (!blank(l)) {
        entry_indent = l.find_first_not_of(" \t");
        break;
      }
    }
    std::vector<std::vector<std::string>> entries;
    for (const auto& l : body) {
      if (blank(l)) {
        // Keeps paragraph breaks inside an entry; blank lines before the first entry are dropped,
        // and trailing ones go when the block is joined.
        if (!entries.empty()) entries.back().push_back("");
        continue;
      }
      if (l.find_first_not_of(" \t") <= entry_indent || entries.empty()) {
        entries.push_back({trimmed(l)});
      } else {
        entries.back().push_back(trimmed(l));
      }
    }
    const bool params = title == "Args" || title == "Arguments" || title == "Parameters" || title == "Params";
    const bool returns = title == "Returns" || title == "Return" || title == "Yields";
    // Return text is one block, not a list, so lines that were split into entries because they
    // share the base indentation are put back together.
    if (returns) {
      std::vector<std::string> all;
      for (const auto& e : entries) all.insert(all.end(), e.begin(), e.end());
      if (all.empty()) continue;
      ++doc.entries;
      DocReturns r;
      const std::string& first = all[0];
      std::size_t colon = first.find(':');
      if (colon != std::string::npos && colon > 0) {
        // "int: the sum" gives type "int" and description "the sum". The type has to be read
        // first, because first refers to all[0], which the next statement overwrites.
        r.type_name = non_empty(first.substr(0, colon));
        all[0] = trimmed(first.substr(colon + 1));
      }
      r.description = non_empty(join_block(all));
      // The first section with content wins; a later "Returns" or "Yields" adds to the score only.
      if (!doc.returns) doc.returns = r;
      continue;
    }
    for (auto& e : entries) {
      ++doc.entries;
      // Entries of sections such as "Raises" or "Example" count towards the score but are not
      // stored.
      if (!params) continue;
      std::string head = e[0];
      std::size_t colon = head.find(':');
      std::string spec = trimmed(head.substr(0, colon));
      e[0] = colon == std::string::npos ? "" : trimmed(head.substr(colon + 1));
      DocParam p;
      std::size_t paren = spec.find('(');
      // A found parenthesis means spec is not empty, so back() is valid, and a closing one at the
      // end means at least two characters from paren on, so the length below cannot wrap. "x
      // (int)" has size 7 and paren 2, which leaves 3 characters.
      if (paren != std::string::npos && spec.back() == ')') {
        p.arg_name = trimmed(spec.substr(0, paren));
        std::string t = trimmed(spec.substr(paren + 1, spec.size() - paren - 2));
        // The suffix is 10 characters long, so "int, optional" shrinks from 13 to "int". The size
        // test leaves a type that is nothing but the suffix untouched.
        if (t.size() > 10 && t.ends_with(", optional")) t.resize(t.size() - 10);
        p.type_name = non_empty(t);
      } else {
        p.arg_name = spec;
      }
      p.description = non_empty(join_block(e));
      doc.params.push_back(std::move(p));
    }
  }
  return doc;
}

// ---- NumPy: titled sections underlined with dashes.
bool numpy_title_at(const std::vector<std::string>& lines, std::size_t i) {
  if (i + 1 >= lines.size() || blank(lines[i]) || indented(lines[i])) return false;
  std::string under = trimmed(lines[i + 1]);
  return under.size() >= 3 && under.find_first_not_of('-') == std::string::npos;
}

ParsedDocstring parse_numpy(std::string_view text) {
  ParsedDocstring doc;
  std::vector<std::string> lines = split_lines(text);
  std::size_t i = 0;
  std::string desc;
  for (; i < lines.size() && !numpy_title_at(lines, i); ++i) desc += lines[i] + "\n";
  set_description(doc, desc);
  while (i < lines.size()) {
    std::string title = trimmed(lines[i]);
    // Skips the title and its underline; the title test has already made sure that both lines
    // exist.
    i += 2;
    std::vector<std::vector<std::string>> entries;
    for (; i < lines.size() && !numpy_title_at(lines, i); ++i) {
      const std::string& l = lines[i];
      if (blank(l)) {
        if (!entries.empty()) entries.back().push_back("");
      } else if (!indented(l)) {
        entries.push_back({trimmed(l)});
      } else if (!entries.empty()) {
        entries.back().push_back(trimmed(l));
      }
    }
    const bool params = title == "Parameters" || title == "Other Parameters" || title == "Arguments" ||
                        title == "Args" || title == "Params";
    const bool returns = title == "Returns" || title == "Yields";
    for (auto& e : entries) {
      ++doc.entries;
      std::string head = e[0];
      std::vector<std::string> rest(e.begin() + 1, e.end());
      // The separator needs a space on both sides. "x : int, optional" gives name "x" and type
      // "int", while a head without it is taken whole as the name.
      std::size_t colon = head.find(" : ");
      if (params) {
        DocParam p;
        p.arg_name = trimmed(colon == std::string::npos ? head : head.substr(0, colon));
        if (colon != std::string::npos) {
          std::string t = trimmed(head.substr(colon + 3));
          if (t.size() > 10 && t.ends_with(", optional")) t.resize(t.size() - 10);
          p.type_name = non_empty(t);
        }
        p.description = non_empty(join_block(rest));
        doc.params.push_back(std::move(p));
      } else if (returns && !doc.returns) {
        DocReturns r;
        r.type_name = non_empty(colon == std::string::npos ? head : head.substr(colon + 3));
        r.description = non_empty(join_block(rest));
        doc.returns = r;
      }
    }
  }
  return doc;
}

// ---- Epydoc: "@param name: text", "@type name: t", "@return: text", "@rtype: t".
ParsedDocstring parse_epydoc(std::string_view text) {
  ParsedDocstring doc;
  std::vector<std::string> lines = split_lines(text);
  auto is_field = [](const std::string& l) { return !l.empty() && trimmed(l).starts_with("@") && !indented(l); };
  std::size_t i = 0;
  std::string desc;
  for (; i < lines.size() && !is_field(lines[i]); ++i) desc += lines[i] + "\n";
  set_description(doc, desc);
  std::map<std::string, std::string> types;
  std::optional<std::string> rtype, rtext;
  bool has_returns = false;
  while (i < lines.size()) {
    std::string chunk = trimmed(lines[i++]);
    while (i < lines.size() && !is_field(lines[i])) chunk += "\n" + trimmed(lines[i++]);
    std::size_t colon = chunk.find(':');
    if (colon == std::string::npos) continue;
    // The chunk begins with "@", so the colon is at index 1 or later and the length cannot wrap.
    // "@param x: text" gives key "param" and arg "x".
    std::string head = trimmed(chunk.substr(1, colon - 1));
    std::string body = trimmed(chunk.substr(colon + 1));
    std::size_t sp = head.find(' ');
    std::string key = head.substr(0, sp);
    std::string arg = sp == std::string::npos ? "" : trimmed(head.substr(sp + 1));
    ++doc.entries;
    if (key == "param" && !arg.empty()) {
      doc.params.push_back(DocParam{arg, std::nullopt, non_empty(body)});
    } else if (key == "type" && !arg.empty()) {
      types[arg] = body;
    } else if (key == "return" || key == "returns") {
      has_returns = true;
      rtext = non_empty(body);
    } else if (key == "rtype") {
      rtype = non_empty(body);
    }
  }
  for (auto& p : doc.params) {
    // No check for an existing type is needed, since the param field of this style carries none.
    if (auto it = types.find(p.arg_name); it != types.end()) p.type_name = non_empty(it->second);
  }
  if (has_returns || rtype) doc.returns = DocReturns{rtype, rtext};
  return doc;
}

}  // namespace

ParsedDocstring parse_docstring(std::string_view text, DocstringStyle style) {
  switch (style) {
    case DocstringStyle::Rest:
      return parse_rest(text);
    case DocstringStyle::Google:
      return parse_google(text);
    case DocstringStyle::Numpy:
      return parse_numpy(text);
    case DocstringStyle::Epydoc:
      return parse_epydoc(text);
  }
  // Reached only for a value outside the four enumerators, which is then read as reStructuredText.
  return parse_rest(text);
}

ParsedDocstring parse_docstring(std::string_view text) {
  ParsedDocstring best = parse_rest(text);
  for (DocstringStyle style : {DocstringStyle::Google, DocstringStyle::Numpy, DocstringStyle::Epydoc}) {
    ParsedDocstring candidate = parse_docstring(text, style);
    // The strict comparison lets the earlier style win a tie, in the order Rest, Google, Numpy,
    // Epydoc. Two entries under "Args:" and no colon fields score 2 against 0 and select Google;
    // plain prose scores 0 throughout and keeps the first result, with the text as its
    // description.
    if (candidate.entries > best.entries) best = std::move(candidate);
  }
  return best;
}

}  // namespace vx::formula
