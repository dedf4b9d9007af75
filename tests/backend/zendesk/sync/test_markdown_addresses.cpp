// Images and heading ids through a pull and a push: the Markdown a pulled
// <img> becomes must read, to a CommonMark parser (cmark-gfm's own tree,
// not our writer), as one image with the same address, alt text and
// title, and render back to an <img> whose attributes, as libxml2 parses
// them, are the ones the help centre held. A heading id the help centre
// gave survives the same trip.
#include <cmark-gfm.h>
#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/zendesk/sync/markdown.hpp"

namespace {

using namespace vx::zendesk::sync;

// An attribute value as HTML source, written by hand: the four characters
// that would end or open markup as character references.
std::string html_attr(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

struct Image {
  std::string src;
  std::optional<std::string> alt;  // none: the image has no alt attribute
  std::string title;
  std::map<std::string, std::string> more{};  // its other attributes
};

// The attributes of `attrs` other than an image's address, alt and title.
std::map<std::string, std::string> others(const std::map<std::string, std::string>& attrs) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : attrs) {
    if (name != "src" && name != "alt" && name != "title") out.emplace(name, value);
  }
  return out;
}

void plain_text(cmark_node* node, std::string& out) {
  for (cmark_node* c = cmark_node_first_child(node); c != nullptr; c = cmark_node_next(c)) {
    switch (cmark_node_get_type(c)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        out += cmark_node_get_literal(c);
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += ' ';
        break;
      default:
        plain_text(c, out);
    }
  }
}

std::vector<std::map<std::string, std::string>> elements(const std::string& html, const std::string& tag,
                                                         const std::vector<const char*>& names);

void images_in(cmark_node* node, std::vector<Image>& out) {
  for (cmark_node* c = cmark_node_first_child(node); c != nullptr; c = cmark_node_next(c)) {
    if (cmark_node_get_type(c) == CMARK_NODE_IMAGE) {
      Image image{cmark_node_get_url(c) ? cmark_node_get_url(c) : "", "",
                  cmark_node_get_title(c) ? cmark_node_get_title(c) : ""};
      plain_text(c, *image.alt);
      out.push_back(image);
      continue;
    }
    // An image written as HTML: its attributes as libxml2 reads them.
    if (cmark_node_get_type(c) == CMARK_NODE_HTML_INLINE) {
      for (const auto& img : elements(cmark_node_get_literal(c), "img", {"src", "alt", "title"})) {
        Image image{img.at("src"), img.at("alt"), img.at("title") == "(none)" ? "" : img.at("title"), others(img)};
        if (*image.alt == "(none)") image.alt.reset();
        out.push_back(image);
      }
      continue;
    }
    images_in(c, out);
  }
}

// The images a CommonMark parser reads in `md`, as Markdown or as HTML.
std::vector<Image> images_read_in(const std::string& md) {
  cmark_node* doc = cmark_parse_document(md.data(), md.size(), CMARK_OPT_DEFAULT);
  std::vector<Image> out;
  images_in(doc, out);
  cmark_node_free(doc);
  return out;
}

std::string prop(xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  if (v == nullptr) return "(none)";
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

void elements_in(xmlNode* n, const std::string& tag, std::vector<std::map<std::string, std::string>>& out,
                 const std::vector<const char*>& names) {
  for (; n != nullptr; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && tag == reinterpret_cast<const char*>(n->name)) {
      std::map<std::string, std::string> attrs;
      for (const char* name : names) attrs[name] = prop(n, name);
      for (xmlAttr* a = n->properties; a != nullptr; a = a->next) {
        const char* name = reinterpret_cast<const char*>(a->name);
        attrs[name] = prop(n, name);
      }
      out.push_back(attrs);
    }
    elements_in(n->children, tag, out, names);
  }
}

// The attributes `names` of every `tag` element in `html`, as libxml2's
// HTML parser reads them ("(none)" for an absent one), and the others it
// has.
std::vector<std::map<std::string, std::string>> elements(const std::string& html, const std::string& tag,
                                                         const std::vector<const char*>& names) {
  htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                                  HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
  std::vector<std::map<std::string, std::string>> out;
  if (doc != nullptr) elements_in(xmlDocGetRootElement(doc), tag, out, names);
  xmlFreeDoc(doc);
  return out;
}

std::vector<Image> image_table() {
  const std::string base = "https://example.com/img/";
  std::vector<Image> cases;
  for (const std::string& src : {
           base + "my image.png",
           base + "shot (1).png",
           base + "a(b.png",
           base + "a)b.png",
           base + "((x)).png",
           base + "a<b>c.png",
           base + "say \"hi\".png",
           base + "it's.png",
           base + "Gr\u00FC\u00DFe/\u65E5\u672C.png",
           base + "already%20escaped%28x%29.png",
           base + "pic.png?w=100&h=50",
           base + "pic.png?q=a&amp;b&copy;",
           base + "back\\slash\\(x).png",
           base + "trailing\\",
           std::string("my image.png"),
           std::string("images/shot (2).png#frag"),
           base + "tab\there.png",
       }) {
    cases.push_back({src, "A picture", ""});
  }
  for (const char* alt : {
           "Space",
           "[bracketed]",
           "a ] b",
           "a [ b",
           "back\\slash",
           "back\\*star",
           "*star* and **strong**",
           "_under_score_",
           "`tick` and ``two``",
           "\"quoted\" and 'single'",
           "a <b> c",
           "AT&T &amp; &#65;",
           "Gr\u00FC\u00DFe \u65E5\u672C",
           "!bang ![inner](x.png)",
           "",
           "trailing\\",
           "# not a heading",
           "1. not a list",
       }) {
    cases.push_back({base + "pic.png", alt, ""});
  }
  for (const char* title : {
           "A title",
           "say \"hi\"",
           "back\\slash\\\"",
           "a (paren) b",
           "AT&T &amp;",
           "it's",
       }) {
    cases.push_back({base + "my pic.png", "Titled", title});
  }
  // No alt at all is not the empty alt of a decorative image.
  for (const std::string& src : {base + "pic.png", base + "say \"hi\" & <more>.png", std::string("my image.png")}) {
    cases.push_back({src, std::nullopt, ""});
  }
  cases.push_back({base + "my pic.png", std::nullopt, "say \"hi\" &amp; (more)"});
  cases.push_back({base + "pic.png", std::nullopt, "two\n\nlines"});
  // Sizes, styles and the like, which Markdown's image cannot hold.
  cases.push_back({"https://x.test/w.png", "w", "", {{"width", "40"}, {"height", "20"}}});
  cases.push_back({"https://x.test/w2.png", std::nullopt, "", {{"width", "40"}, {"height", "20"}}});
  cases.push_back({"https://x.test/s.png", "s", "", {{"style", "width: 50%"}}});
  cases.push_back({"https://x.test/t.png", std::nullopt, "tt", {{"class", "wide"}}});
  cases.push_back({base + "my pic.png", "", "A \"title\"", {{"data-note", "say \"hi\" & <more>"}, {"class", "a\nb"}}});
  return cases;
}

TEST(ImageRoundTrip, PulledImagesReadBackAsTheSameImage) {
  for (const Image& c : image_table()) {
    SCOPED_TRACE("src=" + c.src + " alt=" + c.alt.value_or("(none)") + " title=" + c.title);
    std::string held = "<p>Before <img src=\"" + html_attr(c.src) + "\"";
    if (c.alt) held += " alt=\"" + html_attr(*c.alt) + "\"";
    if (!c.title.empty()) held += " title=\"" + html_attr(c.title) + "\"";
    for (const auto& [name, value] : c.more) held += " " + name + "=\"" + html_attr(value) + "\"";
    held += "> after.</p>";
    const std::string md = html_to_markdown(held);

    const auto read = images_read_in(md);
    if (read.size() != 1U) {
      ADD_FAILURE() << read.size() << " images read in:\n" << md;
      continue;
    }
    EXPECT_EQ(read[0].src, c.src) << md;
    EXPECT_EQ(read[0].alt, c.alt) << md;
    EXPECT_EQ(read[0].title, c.title) << md;
    EXPECT_EQ(read[0].more, c.more) << md;

    // An unrelated edit pushes the same image.
    const std::string pushed = markdown_to_html(md + "\nOne more line.\n");
    const auto imgs = elements(pushed, "img", {"src", "alt", "title"});
    if (imgs.size() != 1U) {
      ADD_FAILURE() << imgs.size() << " images pushed in:\n" << pushed;
      continue;
    }
    EXPECT_EQ(imgs[0].at("src"), c.src) << pushed;
    EXPECT_EQ(imgs[0].at("alt"), c.alt.value_or("(none)")) << pushed;
    EXPECT_EQ(imgs[0].at("title"), c.title.empty() ? "(none)" : c.title) << pushed;
    EXPECT_EQ(others(imgs[0]), c.more) << pushed;

    // And what was pushed is pulled back as it was written.
    EXPECT_EQ(html_to_markdown(markdown_to_html(md)), md);
  }
}

TEST(HeadingIds, AnIdTheHelpCentreGaveIsKeptThroughAPullAndAPush) {
  struct Case {
    std::string name;
    std::string html;
    std::vector<std::string> ids;  // the headings' ids after a pull and a push
  };
  const std::vector<Case> cases = {
      {"help-centre id", "<h2 id=\"h_01HABCDEF\">Install steps</h2><p>Text.</p>", {"h_01HABCDEF"}},
      {"id of another heading's text", "<h2 id=\"overview\">Install steps</h2>", {"overview"}},
      {"repeat number of its own", "<h2 id=\"same_1\">Same</h2>", {"same_1"}},
      {"two headings, one given", "<h2 id=\"h_01A\">Same</h2><h3 id=\"same\">Same</h3>", {"h_01A", "same"}},
      {"ids as a push makes them", "<h2 id=\"same\">Same</h2><h2 id=\"same_1\">Same</h2>", {"same", "same_1"}},
      {"heading with markup", "<h2 id=\"h_01B\">Run <code>make</code> <em>now</em></h2>", {"h_01B"}},
      {"heading in a list", "<ul><li><h3 id=\"h_01C\">Step</h3></li></ul>", {"h_01C"}},
      {"heading without an id", "<h2>Plain heading</h2>", {"plain-heading"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string md = html_to_markdown(c.html);
    const std::string pushed = markdown_to_html(md + "\nAn unrelated edit.\n");
    std::vector<std::string> ids;
    for (const char* tag : {"h2", "h3"}) {
      for (const auto& h : elements(pushed, tag, {"id"})) ids.push_back(h.at("id"));
    }
    std::vector<std::string> expected = c.ids;
    std::sort(ids.begin(), ids.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected) << md << "\n" << pushed;
    EXPECT_EQ(html_to_markdown(markdown_to_html(md)), md);
  }
}

// Headings whose ids are the ones a push gives are pulled as Markdown
// headings, as they always were: their files and hashes do not change.
TEST(HeadingIds, IdsAPushMakesArePulledAsPlainHeadings) {
  EXPECT_EQ(html_to_markdown("<h2 id=\"install-steps\">Install steps</h2>"), "## Install steps\n");
  EXPECT_EQ(html_to_markdown("<h1 id=\"a\">A</h1><h2 id=\"a_1\">A</h2>"), "# A\n\n## A\n");
  const std::string md = "# Title\n\n## Section\n\n## Section\n\nText.\n";
  EXPECT_EQ(html_to_markdown(markdown_to_html(md)), md);
}

}  // namespace
