// Body conversion: Markdown to the help centre's HTML against the table
// python3-markdown rendered (tests/fixtures/helpcentre/markdown_reference.py;
// compared with white space collapsed), HTML back to Markdown from a hand
// table, and the round trips that keep an article's hash.
#include <gtest/gtest.h>

#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "backend/zendesk/sync/content_hash.hpp"
#include "backend/zendesk/sync/markdown.hpp"

namespace {

using vx::Value;
using namespace vx::zendesk::sync;

// Every run of white space as one space, none between tags.
std::string collapsed(std::string_view html) {
  std::string out;
  bool space = false;
  for (char c : html) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty() && !(out.back() == '>' && c == '<')) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::vector<Value> reference() {
  return vx::json::parse_file(VX_FIXTURES_DIR "/helpcentre/markdown.json").as_list().items;
}

TEST(MarkdownToHtml, MatchesTheReferenceRenderer) {
  for (const Value& row : reference()) {
    const auto& r = row.as_map();
    if (r.contains(Value("differs"))) continue;
    SCOPED_TRACE(r.at("name").as_string());
    EXPECT_EQ(collapsed(markdown_to_html(r.at("markdown").as_string())), collapsed(r.at("html").as_string()));
  }
}

// A text nested deep (a file of "> " or of ever deeper list items) is
// converted whole up to the writer's bound, and beyond it fails aloud,
// never by running off the stack.
TEST(MarkdownToHtml, ADeeplyNestedTextConvertsOrFailsAloud) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t opened;  // how many times `element` opens, or 0: the text fails
    const char* element;
  };
  auto quotes = [](std::size_t n) { return std::string(n, '>') + " deep\n"; };
  std::string items;
  for (std::size_t i = 0; i < 3000; ++i) items += std::string(2 * i, ' ') + "- x\n";
  const std::vector<Case> cases = {
      {"quotes 5,000 deep", quotes(5000), 5000, "<blockquote>"},
      {"list items 3,000 deep", items, 3000, "<li>"},
      {"quotes 100,000 deep", quotes(100000), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.opened == 0) {
      try {
        (void)markdown_to_html(c.text);
        ADD_FAILURE() << "converted";
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("the text nests 100003 deep, more than the 20000"), std::string::npos) << e.what();
      }
      continue;
    }
    const std::string html = markdown_to_html(c.text);
    std::size_t opened = 0;
    for (std::size_t at = html.find(c.element); at != std::string::npos; at = html.find(c.element, at + 1)) ++opened;
    EXPECT_EQ(opened, c.opened);
  }
}

TEST(MarkdownToHtml, HeadingIdsStartAfreshInEachCall) {
  EXPECT_EQ(markdown_to_html("# Same"), "<h1 id=\"same\">Same</h1>");
  EXPECT_EQ(markdown_to_html("# Same"), "<h1 id=\"same\">Same</h1>");
  EXPECT_EQ(markdown_to_html(" \n\n "), "");
}

TEST(HtmlToMarkdown, ConvertsTheElementTable) {
  struct Case {
    std::string html;
    std::string md;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \n\t ", ""},
      {"<h2>A\n  title</h2>", "## A title\n"},
      {"<p>one<br>two</p>", "one  \ntwo\n"},
      {"<p>one<br />\n  two<br>\n<img src=\"i.png\" alt=\"I\"> three</p>", "one  \ntwo  \n![I](i.png) three\n"},
      {"<h3>a<br>b</h3>", "### a b\n"},
      // Struck-out text, subscripts and superscripts stay HTML (as text alone
      // x<sup>2</sup> would read x2).
      {"<p><strong>b</strong> <b>b</b> <em>i</em> <i>i</i> <del>d</del> <s>s</s> x<sub>2</sub></p>",
       "**b** **b** *i* *i* <del>d</del> <s>s</s> x<sub>2</sub>\n"},
      {"<p>H<sub>2</sub>O, E = mc<sup>2</sup>, <strike>old</strike> <del class=\"x\">was *so*</del></p>",
       "H<sub>2</sub>O, E = mc<sup>2</sup>, <strike>old</strike> <del class=\"x\">was \\*so\\*</del>\n"},
      {"<p><strong> spaced </strong>x</p>", "**spaced** x\n"},
      {"<p>snake_case and a*b</p>", "snake\\_case and a\\*b\n"},
      {"<p><code>snake_case</code> <kbd>Ctrl</kbd> <code>a`b</code></p>", "`snake_case` `Ctrl` `` a`b ``\n"},
      {"<pre class=\"code-block\"><code class=\"language-sql\">\n\nselect 1\n\n\nfrom t  \n\n</code></pre>",
       "```sql\nselect 1\n\n\nfrom t\n```\n"},
      {"<pre><code class=\"hl language-c++ x\">a</code></pre><pre><code class=\"lang-x\">b</code></pre>",
       "```c++\na\n```\n\n```\nb\n```\n"},
      {"<pre><code class=\"language-a`b\">c</code></pre>", "```\nc\n```\n"},
      // A fence is longer than any run of backticks in its code.
      {"<pre><code>```\ninner\n```\n</code></pre>", "````\n```\ninner\n```\n````\n"},
      {"<pre><code>a ````` b</code></pre>", "``````\na ````` b\n``````\n"},
      {"<p><a href=\"http://a\">text</a> <a href=\"http://b\" title='say \"hi\"'>t</a> <a>bare</a> "
       "<a href=\"http://c\">http://c</a></p>",
       "[text](http://a) [t](http://b \"say \\\"hi\\\"\") bare <http://c>\n"},
      {"<p><img src=\"a.png\" alt=\"A\" title=\"T\"></p><h1><img src=\"b.png\" alt=\"B\"> x</h1>",
       "![A](a.png \"T\")\n\n# B x\n"},
      {"<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>", "- a\n  - b\n- c\n"},
      {"<ol start=\"3\"><li>x<ol><li>y</li></ol></li><li>z</li></ol>", "3. x\n   1. y\n4. z\n"},
      {"<ol start=\"x\"><li>one</li></ol>", "1. one\n"},
      {"<blockquote><p>a</p><p>b</p></blockquote>", "> a\n>\n> b\n"},
      {"<p>a</p><hr><p>b</p>", "a\n\n---\n\nb\n"},
      {"<table><thead><tr><th>A</th><th colspan=\"2\">B</th></tr></thead>"
       "<tbody><tr><td>1</td><td>2<br>x</td><td>3</td></tr></tbody></table>",
       // A spanning cell has no Markdown form: kept as its HTML.
       "<table><thead><tr><th>A</th><th colspan=\"2\">B</th></tr></thead><tbody><tr><td>1</td><td>2<br>x</td><td>3</td></tr>"
       "</tbody></table>\n"},
      // A table without a header row has no Markdown form: kept as its HTML.
      {"<table><tr><td>1</td><td>2</td></tr></table>", "<table><tr><td>1</td><td>2</td></tr></table>\n"},
      {"<table><thead><tr><th style=\"text-align: left;\">A</th><th style=\"text-align: center;\">B</th>"
       "<th style=\"TEXT-ALIGN:right\">C</th><th style=\"color: red\">D</th><th style=\"text-align: justify\">E</th>"
       "</tr></thead><tbody><tr><td>1</td><td>2</td><td>3</td><td>4</td><td>5</td></tr></tbody></table>",
       "| A | B | C | D | E |\n| :--- | :---: | ---: | --- | --- |\n| 1 | 2 | 3 | 4 | 5 |\n"},
      {"<table><tr><td style=\"text-align: right;\" colspan=\"2\">1</td><td>2</td></tr></table>",
       "<table><tr><td style=\"text-align: right;\" colspan=\"2\">1</td><td>2</td></tr></table>\n"},
      {"<p>a</p><script>x()</script><style>p{}</style><p>b</p>", "a\n\nb\n"},
      {"<p>a</p><p></p><p></p><p></p><p>b</p>", "a\n\nb\n"},
      // Typography as the article holds it.
      {"<p>\u201Cq\u201D \u2018s\u2019 a\u2014b c\u2013d e\u2026 f\u00A0g</p>",
       "\u201Cq\u201D \u2018s\u2019 a\u2014b c\u2013d e\u2026 f\u00A0g\n"},
      // Blocks Markdown has no form for stay HTML.
      {"<div><section><article>deep</article></section></div>", "<div><section><article>deep</article></section></div>\n"},
      // Text that would read as markup keeps its meaning.
      {"<p>1. Not a list</p><p>- no</p><p># no</p><p>&gt; no</p><p>---</p>", "1\\. Not a list\n\n\\- no\n\n\\# no\n\n\\> no\n\n\\---\n"},
      {"<p>&lt;tag&gt; __init__ `x` a\\*b [k] AT&amp;T &amp;amp;</p>",
       "\\<tag> \\_\\_init\\_\\_ \\`x\\` a\\\\\\*b \\[k] AT&T \\&amp;\n"},
      {"<h2>Learn C #</h2>", "## Learn C \\#\n"},
      {"<p><a href=\"https://e.com/a b\">x</a> <a href=\"https://e.com/a)\">y</a></p>",
       "[x](<https://e.com/a b>) [y](<https://e.com/a)>)\n"},
      // Comments stay (but inside code they were never the author's note).
      {"<!-- first --><p>a</p><!-- mid --><p>b <!-- in --> c</p><pre><code>x<!-- no --></code></pre><!-- last -->",
       "<!-- first -->\n\na\n\n<!-- mid -->\n\nb <!-- in --> c\n\n```\nx\n```\n\n<!-- last -->\n"},
      // A pipe in a cell's code is escaped, as any pipe in a cell.
      {"<table><thead><tr><th>C</th><th>D</th></tr></thead><tbody><tr><td><code>a|b</code></td><td>x|y</td></tr></tbody></table>",
       "| C | D |\n| --- | --- |\n| `a\\|b` | x\\|y |\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(html_to_markdown(c.html), c.md);
  }
}

// A body written the way a pull writes it comes back from the help centre
// byte for byte, so a pushed file is never rewritten by the next pull.
TEST(Conversion, PushedMarkdownIsPulledBackAsWritten) {
  const std::vector<std::string> bodies = {
      "| Left | Centre | Right | Plain |\n| :--- | :---: | ---: | --- |\n| a | b | c | d |\n| 1 | 2 | 3 | 4 |\n",
      "| A | B |\n| --- | --- |\n| 1 | 2 |\n",
      "```sql\nselect *\nfrom t\nwhere a < 1 and b = \"x\";\n```\n",
      "```c++\nint main() { return 0; }\n```\n",
      "```\nplain code\n\n\nafter blank lines\n```\n",
      "Intro.\n\n```python\ndef f(x):\n    return x\n```\n\nAfter.\n",
      "- one\n- two\n  - two a\n  - two b\n    - deeper\n- three\n",
      "1. first\n2. second\n   1. nested\n3. third\n",
      "5. from five\n6. six\n",
      "See [the guide](https://example.com/guide \"Guide\") and <https://example.com/>.\n",
      "![A diagram](https://example.com/d.png)\n\n![Titled](https://example.com/t.png \"Title\")\n",
      "*emphasis*, **strong** and `code_span` with snake\\_case and a\\*b.\n",
      "# Title\n\n## Section\n\n### Sub-section\n\nText.\n",
      "> quoted\n>\n> second paragraph\n",
      "Line one  \nline two\n\n---\n\nAfter the rule.\n",
      "- item\n\n  ```sql\n  code\n  ```\n- next\n",
      "Grüße aus Köln, 日本語のテキスト, emoji 🎉.\n",
      "````\n```\ninner\n```\n````\n",
      "`````sh\n````\n  indented\n````\n`````\n",
      // A pipe in a table cell's code is the cell's text, not a new cell.
      "| Command | Meaning |\n| --- | --- |\n| `grep a\\|b` | either |\n",
      // Comments are the author's text too, as a block and inline.
      "<!-- keep this note -->\n\nText after.\n",
      "Text <!-- an inline note --> more.\n",
      "H<sub>2</sub>O and E = mc<sup>2</sup>, <del>struck out</del>.\n",
      // A named anchor, where links to "#setup" land.
      "<a name=\"setup\"></a>Setting up: see [below](#steps).\n\n<a id=\"steps\">The steps</a> follow.\n",
  };
  for (const std::string& md : bodies) {
    SCOPED_TRACE(md);
    EXPECT_EQ(html_to_markdown(markdown_to_html(md)), md);
  }
}

TEST(Conversion, RoundTripsKeepTheHash) {
  for (const Value& row : reference()) {
    const auto& r = row.as_map();
    if (!r.at("corpus").as_bool()) continue;  // other shapes come back in canonical form
    const std::string& md = r.at("markdown").as_string();
    SCOPED_TRACE(r.at("name").as_string());
    EXPECT_EQ(earlier_content_hash(html_to_markdown(markdown_to_html(md))), earlier_content_hash(md));
    // The reference renderer's HTML comes back to the same article too.
    EXPECT_EQ(earlier_content_hash(html_to_markdown(r.at("html").as_string())), earlier_content_hash(md));
    // What a pull writes is pulled back as it is after a push.
    const std::string pulled = html_to_markdown(markdown_to_html(md));
    EXPECT_EQ(content_hash(html_to_markdown(markdown_to_html(pulled))), content_hash(pulled));
  }
}

// One-construct bodies (tests/fixtures/helpcentre/constructs_reference.py):
// the HTML python3-markdown renders for each is the HTML the help centre
// holds, and the Markdown a pull makes of it must render back to it, so
// that what reads as markup in the pulled text was markup in the article.
TEST(Conversion, PulledConstructsRenderBackToTheHtmlTheHelpCentreHolds) {
  const auto rows = vx::json::parse_file(VX_FIXTURES_DIR "/helpcentre/constructs.json").as_list().items;
  ASSERT_EQ(rows.size(), 55U);
  for (const Value& row : rows) {
    const auto& r = row.as_map();
    SCOPED_TRACE(r.at("name").as_string());
    const std::string& md = r.at("markdown").as_string();
    const std::string held = markdown_to_html(md);
    const std::string pulled = html_to_markdown(held);
    EXPECT_EQ(markdown_to_html(pulled), held) << pulled;
    if (r.contains(Value("differs"))) continue;
    const std::string& reference = r.at("html").as_string();
    EXPECT_EQ(collapsed(held), collapsed(reference));
    EXPECT_EQ(collapsed(markdown_to_html(html_to_markdown(reference))), collapsed(reference))
        << html_to_markdown(reference);
  }
}

}  // namespace
