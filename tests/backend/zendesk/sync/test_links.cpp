// Link rewriting between relative ".md" links and article URLs, over a real
// article tree (paths are resolved, so the files' places matter).
#include <gtest/gtest.h>

#include "backend/zendesk/sync/links.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vx::zendesk::sync;

// Each test gets a small article tree in its own temporary directory, plus the two lookup tables
// the rewriters take: resolved path to article id, and id back to path. Both tables describe the
// same five files, so a link rewritten one way can be rewritten back.
class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    // Table keys and the source paths given to the rewriters are all built from this resolved
    // root. With an unresolved one, a temporary directory reached through a symbolic link could
    // give keys that differ from the paths links resolve to, and lookups would miss.
    root = resolve_path(dir.path());
    // Two names are awkward on purpose: the space needs angle brackets or %20 in a Markdown link,
    // and the parentheses must balance or be escaped. The content "x" plays no part in any
    // expectation.
    for (const char* f : {"cat/sec/a.md", "cat/sec/b.md", "cat/other/c.md", "cat2/sec2/d.md", "cat/sec/my notes.md", "cat/sec/p(1).md"}) {
      vx::test::write_file(root / f, "x");
    }
    // cat/sec/a.md exists on disk but has no entry here, which is what the "no id yet" rows rely
    // on. Adding it would change their results.
    to_zendesk = {{root / "cat/sec/b.md", 42},
                  {root / "cat/other/c.md", 43},
                  {root / "cat2/sec2/d.md", 44},
                  {root / "cat/sec/my notes.md", 45},
                  {root / "cat/sec/p(1).md", 46}};
    // Inverting the table keeps every entry only while the ids are distinct; with a repeated id,
    // the later path would replace the earlier one.
    for (const auto& [path, id] : to_zendesk) to_local[id] = path;
  }
  vx::test::TempDir dir;
  fs::path root;
  PathToId to_zendesk;
  IdToPath to_local;
};

// Links are read from cat/sec/a.md. A link changes only if it is written with a leading ./ or ../
// and resolves to a path in the table; its text, title, quoting and fragment survive. Rows with
// equal in and out pin what must stay untouched.
TEST_F(Links, LocalLinksBecomeArticleUrls) {
  const std::string url = "https://acme.zendesk.com/hc/en-us/articles/";
  struct Case {
    std::string in;
    std::string out;
  };
  // Traced example: %62 decodes to b, so ./%62.md resolves to cat/sec/b.md and becomes article 42.
  // In b%2.md the escape is incomplete, so it names no file in the table and the link stays.
  const std::vector<Case> cases = {
      {"see [B](./b.md#part)", "see [B](" + url + "42#part)"},
      {"[](./b.md)", "[](" + url + "42)"},
      {"[C](../other/c.md) and [D](../../cat2/sec2/d.md)", "[C](" + url + "43) and [D](" + url + "44)"},
      {"[B](./sub/../b.md)", "[B](" + url + "42)"},
      // The path as a browser asks for it (python3's urllib.parse.unquote).
      {"[N](./my%20notes.md#top)", "[N](" + url + "45#top)"},
      {"[B](./%62.md)", "[B](" + url + "42)"},
      {"[B](./b%2.md)", "[B](./b%2.md)"},
      {"[A](./a.md)", "[A](./a.md)"},  // no id yet
      {"[B](b.md)", "[B](b.md)"},
      {"[B](sec/b.md)", "[B](sec/b.md)"},
      {"[B](./B.MD)", "[B](./B.MD)"},
      // Every other form of a link to the file: title, angle brackets,
      // parentheses, image, reference definition.
      {"[B](./b.md \"title\")", "[B](" + url + "42 \"title\")"},
      {"[B](./b.md#part 'title')", "[B](" + url + "42#part 'title')"},
      {"[B](./b.md (title))", "[B](" + url + "42 (title))"},
      {"[N](<./my notes.md>)", "[N](<" + url + "45>)"},
      {"[N](<./my notes.md#top> \"T\")", "[N](<" + url + "45#top> \"T\")"},
      {"[P](./p(1).md)", "[P](" + url + "46)"},
      {"[P](./p\\(1\\).md)", "[P](" + url + "46)"},
      {"![pic](./b.md)", "![pic](" + url + "42)"},
      {"[a [nested] text](./b.md)", "[a [nested] text](" + url + "42)"},
      {"[B][ref]\n\n[ref]: ./b.md", "[B][ref]\n\n[ref]: " + url + "42"},
      {"x\n\n  [ref]: <./my notes.md> \"T\"\n", "x\n\n  [ref]: <" + url + "45> \"T\"\n"},
      {"[ref]:\n  ../other/c.md#x", "[ref]:\n  " + url + "43#x"},
      {"[B](./b.md \"unclosed)", "[B](./b.md \"unclosed)"},
      {"\\[B](./b.md)", "\\[B](./b.md)"},
      {"[N](./my notes.md)", "[N](./my notes.md)"},  // not a link: a space needs angle brackets
      // A link written as HTML in the Markdown.
      {"See <a href=\"./b.md\">B</a>.", "See <a href=\"" + url + "42\">B</a>."},
      {"<A class='x' HREF='../other/c.md#y' target=\"_blank\">C</A>", "<A class='x' HREF='" + url + "43#y' target=\"_blank\">C</A>"},
      {"<a\n  title=\"it's ./b.md\" href=\"./my notes.md\">N</a>", "<a\n  title=\"it's ./b.md\" href=\"" + url + "45\">N</a>"},
      {"<a data-href=\"./b.md\">x</a> <abbr href=\"./b.md\">y</abbr>", "<a data-href=\"./b.md\">x</a> <abbr href=\"./b.md\">y</abbr>"},
      {"\\<a href=\"./b.md\">x</a>", "\\<a href=\"./b.md\">x</a>"},
      {"[B] x](./b.md)", "[B] x](./b.md)"},
      {"no links here", "no links here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The second argument is the file holding the link, and relative targets start from its
    // directory: ../../cat2/sec2/d.md climbs from cat/sec to the root, then reaches article 44.
    EXPECT_EQ(rewrite_links_to_zendesk(c.in, root / "cat/sec/a.md", to_zendesk, "acme", "en-us"), c.out);
  }
  // An absolute path is left alone, even though its last part matches a file that has an id.
  EXPECT_EQ(rewrite_links_to_zendesk("[B](" + std::string("/abs/b.md") + ")", root / "cat/sec/a.md", to_zendesk,
                                     "acme", "en-us"),
            "[B](/abs/b.md)");
}

// The id alone picks the file: a slug is dropped, a fragment is kept, and http counts as well as
// https. The locale matches in any case (EN-US), but the subdomain must match exactly (ACME
// stays). A trailing slash, a query or an id missing from the table leaves the URL unchanged.
TEST_F(Links, ArticleUrlsBecomeRelativeLinks) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"[B](https://acme.zendesk.com/hc/en-us/articles/42-some-slug#x)", "[B](./b.md#x)"},
      {"[B](https://acme.zendesk.com/hc/EN-US/articles/42)", "[B](./b.md)"},
      // Another locale's page has no relative link: it stays as it is.
      {"[B](https://acme.zendesk.com/hc/de/articles/42-some-slug#x)",
       "[B](https://acme.zendesk.com/hc/de/articles/42-some-slug#x)"},
      {"[B](http://acme.zendesk.com/hc/en-us/articles/42)", "[B](./b.md)"},
      {"[C](https://acme.zendesk.com/hc/en-us/articles/43)", "[C](../other/c.md)"},
      {"[D](https://acme.zendesk.com/hc/en-us/articles/44)", "[D](../../cat2/sec2/d.md)"},
      {"[X](https://other.zendesk.com/hc/en-us/articles/42)", "[X](https://other.zendesk.com/hc/en-us/articles/42)"},
      {"[X](https://ACME.zendesk.com/hc/en-us/articles/42)", "[X](https://ACME.zendesk.com/hc/en-us/articles/42)"},
      {"[X](https://acme.zendesk.com/hc/en-us/articles/42/)", "[X](https://acme.zendesk.com/hc/en-us/articles/42/)"},
      {"[X](https://acme.zendesk.com/hc/en-us/articles/42?a=1)",
       "[X](https://acme.zendesk.com/hc/en-us/articles/42?a=1)"},
      {"[X](https://acme.zendesk.com/hc/en-us/articles/99)", "[X](https://acme.zendesk.com/hc/en-us/articles/99)"},
      {"[](https://acme.zendesk.com/hc/en-us/articles/42) [C](https://acme.zendesk.com/hc/en-us/articles/43)",
       "[](./b.md) [C](../other/c.md)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // SetUp never writes new.md; its place in the tree is enough to work out the relative links,
    // as for an article about to be created.
    EXPECT_EQ(rewrite_links_to_local(c.in, root / "cat/sec/new.md", to_local, "acme", "en-us"), c.out);
  }
}

// A round trip need not restore the original text: http and the slug are lost in ./b.md, so the
// push writes https and the bare id.
TEST_F(Links, PulledThenPushedComesOutCanonical) {
  std::string pulled =
      rewrite_links_to_local("[B](http://acme.zendesk.com/hc/en-us/articles/42-slug)", root / "cat/sec/a.md", to_local,
                             "acme", "en-us");
  EXPECT_EQ(rewrite_links_to_zendesk(pulled, root / "cat/sec/a.md", to_zendesk, "acme", "en-us"),
            "[B](https://acme.zendesk.com/hc/en-us/articles/42)");
  // A link to another locale's page goes out as it came in.
  const std::string french = "[B](http://acme.zendesk.com/hc/fr/articles/42-slug)";
  // Neither direction touches this link, so even its http and slug survive, unlike in
  // links_by_article_id, which normalises them for other locales too.
  pulled = rewrite_links_to_local(french, root / "cat/sec/a.md", to_local, "acme", "en-us");
  EXPECT_EQ(rewrite_links_to_zendesk(pulled, root / "cat/sec/a.md", to_zendesk, "acme", "en-us"), french);
  // The first argument is a directory, not the article file: from cat/sec, one step up reaches
  // cat, then other/c.md.
  EXPECT_EQ(relative_parts(root / "cat/sec", root / "cat/other/c.md"),
            (std::vector<std::string>{"..", "other", "c.md"}));
}

// What the content hash sees: one form for every link to an article,
// whether or not its file is in the tree.
TEST_F(Links, ArticleLinksTakenByIdHaveOneForm) {
  const std::string url = "https://acme.zendesk.com/hc/en-us/articles/";
  struct Case {
    std::string in;
    std::string out;
  };
  // Relative links and article URLs are handled in one pass, so ./b.md#part and the http URL with
  // a slug yield the same text. Article 999 is in no table, yet its URL is accepted, since the id
  // is read from the URL itself.
  const std::vector<Case> cases = {
      {"[B](./b.md#part)", "[B](" + url + "42#part)"},
      {"[B](http://acme.zendesk.com/hc/en-us/articles/42-a-slug#part)", "[B](" + url + "42#part)"},
      // A link keeps its locale: pointing it at another one is an edit.
      {"[B](http://acme.zendesk.com/hc/de/articles/42-a-slug#part)",
       "[B](https://acme.zendesk.com/hc/de/articles/42#part)"},
      {"[X](https://acme.zendesk.com/hc/fr/articles/999)", "[X](https://acme.zendesk.com/hc/fr/articles/999)"},
      {"[C](../other/c.md) [C](" + url + "43)", "[C](" + url + "43) [C](" + url + "43)"},
      {"[A](./a.md)", "[A](./a.md)"},  // no id yet
      {"[O](https://other.zendesk.com/hc/en-us/articles/42)", "[O](https://other.zendesk.com/hc/en-us/articles/42)"},
      {"[T](https://acme.zendesk.com/hc/en-us/articles/42/)", "[T](https://acme.zendesk.com/hc/en-us/articles/42/)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(links_by_article_id(c.in, root / "cat/sec/a.md", to_zendesk, "acme", "en-us"), c.out);
  }
  // The form of the hashes earlier builds stored: every locale as the
  // configured one.
  EXPECT_EQ(links_by_article_id("[B](http://acme.zendesk.com/hc/de/articles/42-a-slug#part)", root / "cat/sec/a.md",
                                to_zendesk, "acme", "en-us", nullptr, true),
            "[B](" + url + "42#part)");
}

}  // namespace
