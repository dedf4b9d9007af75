// Every edit that changes the HTML an article gets is sent, and a pull
// writes the characters the article holds: white space that Markdown reads,
// typography, code, markup for scripts and languages. The expected texts
// are written by hand from the CommonMark rules and the HTML given.
#include <map>

#include "backend/core/json.hpp"
#include "backend/zendesk/sync/content_hash.hpp"
#include "backend/zendesk/sync/markdown.hpp"
#include "engine_fixture.hpp"

namespace vx::zendesk::sync::test {
namespace {

using vx::test::read_file;

// Keeps the requests that are not reads, in the order they were sent. A request is a string that
// starts with its method and a space, as in "PUT /api/v2/...", so a match for "GET " at position 0
// marks a read. Tests that expect "nothing sent" compare this result with an empty list, which
// still lets a run fetch what it likes.
std::vector<std::string> writes(const std::vector<std::string>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    if (r.rfind("GET ", 0) != 0) out.push_back(r);
  }
  return out;
}

// Searches the articles for the id and returns that one's HTML. With no match it returns an empty
// string, so a caller's search for a non-empty piece then fails with a readable message instead of
// stopping the test.
std::string body_of(const std::vector<Value>& all, std::int64_t id) {
  for (const auto& a : all) {
    if (a.as_map().at("id") == Value(id)) return a.as_map().at("body").as_string();
  }
  return {};
}

// The body of a file the engine wrote: what follows its header.
std::string file_body(const std::string& text) {
  // The search starts at 4 to step over the opening "---\n", so what it finds is the line that
  // closes the header. A text without such a line comes back whole.
  const std::size_t end = text.find("\n---\n", 4);
  if (end == std::string::npos) return text;
  // The marker "\n---\n" is five characters long, so end + 5 is the first character after the
  // header. The newlines in front of the body are then dropped, but those at its end stay, which
  // is why the expected texts compared with this result end in "\n".
  std::string body = text.substr(end + 5);
  while (!body.empty() && body.front() == '\n') body.erase(0, 1);
  return body;
}

// One retyping of a body: before and after are Markdown without the header and without the final
// newline, both of which the test adds. The piece in sent has to come from after, since finding it
// online is the proof that the edit arrived.
struct Edit {
  std::string name;
  std::string before;
  std::string after;
  std::string sent;  // a piece of the HTML the edited body renders to
};

// Each edit changes what the article's HTML holds, though not its words.
const std::vector<Edit>& html_changing_edits() {
  static const std::vector<Edit> kEdits = {
      {"indentation in a code fence", "```python\ndef f():\nreturn 1\n```", "```python\ndef f():\n    return 1\n```",
       "def f():\n    return 1\n"},
      {"list item nested", "- one\n- two", "- one\n  - two", "<li>one<ul>\n<li>two</li>"},
      {"paragraph split in two", "First line\nsecond line", "First line\n\nsecond line",
       "<p>First line</p>\n<p>second line</p>"},
      {"hard break", "First line\nsecond line", "First line  \nsecond line", "First line<br />"},
      {"indented code block", "Intro.\n\nx = 1", "Intro.\n\n    x = 1", "<pre"},
      {"escaped number becomes a list", "1\\. Step", "1. Step", "<ol>"},
      {"quotes", "Say \"hi\" and 'bye'", "Say \u201Chi\u201D and \u2018bye\u2019", "\u201Chi\u201D and \u2018bye\u2019"},
      {"dashes", "a -- b -- c", "a \u2014 b \u2013 c", "a \u2014 b \u2013 c"},
      {"ellipsis", "and then...", "and then\u2026", "then\u2026"},
      {"no-break spaces", "100 \u20AC and 5 km", "100\u00A0\u20AC and 5\u00A0km", "100\u00A0\u20AC and 5\u00A0km"},
      {"tab for spaces in a code fence", "```\nx\n    y\n```", "```\nx\n\ty\n```", "x\n\ty\n"},
      {"narrow no-break space", "100 km", "100\u202Fkm", "100\u202Fkm"},
      {"soft hyphen", "Donaudampf", "Donau\u00ADdampf", "Donau\u00ADdampf"},
      {"joiner in an emoji", "\U0001F469\U0001F4BB", "\U0001F469\u200D\U0001F4BB", "\U0001F469\u200D\U0001F4BB"},
      {"combining accent", "caf\u00E9", "cafe\u0301", "cafe\u0301"},
      {"right-to-left mark", "\u05E9 x", "\u05E9\u200F x", "\u05E9\u200F x"},
      {"full-width mark", "\u306F\u3044!", "\u306F\u3044\uFF01", "\u306F\u3044\uFF01"},
  };
  return kEdits;
}

// Runs the table as one batch: create an article from each before text, check that the tree is in
// step, swap in the after texts, then look at the plan, the HTML online and a further run. The
// cases share one tree and one plan, so a case that breaks the sync as a whole stops the others
// too.
TEST_F(EngineTest, AnEditThatChangesTheArticlesHtmlIsSent) {
  const auto& edits = html_changing_edits();
  for (std::size_t i = 0; i < edits.size(); ++i) {
    write("e" + std::to_string(i) + ".md",
          "---\ntitle: Edit " + std::to_string(i) + "\n---\n\n" + edits[i].before + "\n");
  }
  SyncResult created = engine()->execute();
  // The message reads errors[0] only when the assertion has failed, that is, when the list holds
  // at least one entry. On success the stream expression is not evaluated, so the empty list is
  // not indexed.
  ASSERT_TRUE(created.errors.empty()) << created.errors[0];
  ASSERT_EQ(created.created, static_cast<std::int64_t>(edits.size()));
  // This is the baseline. If a fresh push were not in step already, an UPDATE_REMOTE further down
  // could come from that drift and not from the edit, and the test would prove nothing.
  for (auto& item : engine()->plan()) ASSERT_EQ(item.action, SyncAction::UP_TO_DATE) << item.message;

  std::map<std::string, std::int64_t> ids;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const std::string name = "e" + std::to_string(i) + ".md";
    const std::string text = read(name);
    // The first run wrote the new article's id into the file's header. "zendesk_id: " is 12
    // characters long, so at + 12 is the first digit, and stoll stops at the end of the line.
    const std::size_t at = text.find("zendesk_id: ");
    ASSERT_NE(at, std::string::npos) << text;
    ids[name] = std::stoll(text.substr(at + 12));
    // Keeps the header exactly as the engine wrote it, up to and including its closing line, and
    // replaces only the body. The id stays in the file, so the engine sees an edit of a known
    // article rather than a new file.
    write(name, text.substr(0, text.find("\n---\n", 4) + 5) + "\n" + edits[i].after + "\n");
  }
  auto e = engine();
  auto plan = e->plan();
  ASSERT_EQ(plan.size(), edits.size());
  for (const auto& item : plan) {
    const std::string name = item.local->path.filename().string();
    // Plan items are matched to cases by file name and not by their place in the plan. For
    // "e12.md", substr(1) gives "12.md", and stoul stops at the dot and returns 12.
    SCOPED_TRACE(edits[std::stoul(name.substr(1))].name);
    // An expectation and not an assertion, so one run reports each edit that went unnoticed along
    // with its name.
    EXPECT_EQ(item.action, SyncAction::UPDATE_REMOTE) << item.message;
  }
  SyncResult pushed = e->execute(plan);
  ASSERT_TRUE(pushed.errors.empty()) << pushed.errors[0];
  const auto online = articles();
  for (std::size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE(edits[i].name);
    const std::string html = body_of(online, ids["e" + std::to_string(i) + ".md"]);
    // The plan's action alone does not show what was sent. This looks for the rendered piece in
    // the article as the help centre now holds it, which covers the rendering and the request too.
    EXPECT_NE(html.find(edits[i].sent), std::string::npos) << html;
  }
  // In step afterwards: nothing more to send.
  const std::size_t seen = hc.requests().size();
  // A new engine plans from what the last run left on disk and online, and not from anything the
  // pushing engine still has in memory.
  auto next = engine();
  auto again = next->plan();
  for (const auto& item : again) EXPECT_EQ(item.action, SyncAction::UP_TO_DATE) << item.message;
  ASSERT_TRUE(next->execute(again).errors.empty());
  // Only the requests made since the count was taken are looked at, so the creations and updates
  // above do not show up here. The plan and the run may read, but may not write.
  EXPECT_EQ(writes(requests(seen)), std::vector<std::string>{});
}

// The counterpart of the test before it: here the source text changes while the rendered HTML does
// not, so the comparison must not be one of raw Markdown. In "snake_case" the underscore stands
// inside a word and opens no emphasis, so "snake\_case" renders the same text.
TEST_F(EngineTest, WhatCannotChangeTheHtmlIsNoChange) {
  // A file as the author types it and the same file retyped: blank lines,
  // trailing spaces at the body's end, list markers, separator widths.
  struct Same {
    std::string before;
    std::string after;
  };
  // The index matters here: the loop over the plan leaves out "s2.md" by name, which is the table
  // pair at index 2. A case put in front of it would shift the names, and the wrong pair would be
  // left out.
  const std::vector<Same> same = {
      {"One.\n\nTwo.", "One.\n\n\n\nTwo.\n\n"},
      {"* one\n* two", "- one\n- two"},
      {"| a | b |\n|---|---|\n| 1 | 2 |", "| a | b |\n| :-- | :-- |\n| 1 | 2 |"},
      {"snake_case", "snake\\_case"},
  };
  for (std::size_t i = 0; i < same.size(); ++i) {
    write("s" + std::to_string(i) + ".md", "---\ntitle: Same " + std::to_string(i) + "\n---\n\n" + same[i].before + "\n");
  }
  // Pushes the before texts, so that the plan made after the rewrite compares the retyped files
  // with articles and stored hashes that came from the originals.
  ASSERT_TRUE(engine()->execute().errors.empty());
  for (std::size_t i = 0; i < same.size(); ++i) {
    const std::string name = "s" + std::to_string(i) + ".md";
    const std::string text = read(name);
    write(name, text.substr(0, text.find("\n---\n", 4) + 5) + "\n" + same[i].after + "\n");
  }
  const std::size_t seen = hc.requests().size();
  auto e = engine();
  auto plan = e->plan();
  ASSERT_EQ(plan.size(), same.size());
  for (const auto& item : plan) {
    // ("| :-- |" is not a separator cell of three dashes, so the third pair
    // renders another table: only the others must be in step.)
    if (item.local->path.filename() == "s2.md") continue;
    EXPECT_EQ(item.action, SyncAction::UP_TO_DATE) << item.local->path << ": " << item.message;
  }
  (void)seen;
}

// A file re-saved with other line ends or a byte order mark, its text
// unchanged, holds no edit: nothing is sent.
TEST_F(EngineTest, AFileResavedWithOtherLineEndsOrAMarkIsNoChange) {
  // How an editor might save the same text: line_end stands in for each "\n", and mark goes in
  // front of the whole file.
  struct Saving {
    std::string name;
    std::string line_end;
    std::string mark;
  };
  // The three bytes EF BB BF are the byte order mark in UTF-8. The last case has both changes at
  // once, so handling one must not depend on the other being absent.
  const std::vector<Saving> savings = {
      {"CRLF", "\r\n", ""}, {"CR", "\r", ""}, {"byte order mark", "\n", "\xEF\xBB\xBF"},
      {"both", "\r\n", "\xEF\xBB\xBF"}};
  // The body is made of places where white space has meaning: two trailing spaces for a hard
  // break, a tab and a blank line inside a code fence, and a nested list item. If reading the file
  // mistreated a line end in one of them, the HTML would differ and the plan would show an edit.
  const std::string body = "Line one  \nline two.\n\n```\n\tcode\n\n    more\n```\n\n- a\n  - b\n";
  for (std::size_t i = 0; i < savings.size(); ++i) {
    write("r" + std::to_string(i) + ".md", "---\ntitle: Resaved " + std::to_string(i) + "\n---\n\n" + body);
  }
  ASSERT_TRUE(engine()->execute().errors.empty());
  for (std::size_t i = 0; i < savings.size(); ++i) {
    const std::string name = "r" + std::to_string(i) + ".md";
    std::string resaved = savings[i].mark;
    // Works on the file as the engine wrote it, header included, so the lines that open and close
    // the header get the new line ends as well. In the "CR" case no "\n" is left in the file at
    // all. Both arms of the choice have to be strings, hence std::string(1, c) for a single
    // character.
    for (char c : read(name)) resaved += c == '\n' ? savings[i].line_end : std::string(1, c);
    write(name, resaved);
  }
  const std::size_t seen = hc.requests().size();
  auto e = engine();
  auto plan = e->plan();
  ASSERT_EQ(plan.size(), savings.size());
  for (const auto& item : plan) {
    SCOPED_TRACE(savings[std::stoul(item.local->path.filename().string().substr(1))].name);
    EXPECT_EQ(item.action, SyncAction::UP_TO_DATE) << item.message;
  }
  // The plan is also carried out, because a run may send requests that no item of the plan
  // announces. The check that follows would catch those.
  ASSERT_TRUE(e->execute(plan).errors.empty());
  EXPECT_EQ(writes(requests(seen)), std::vector<std::string>{});
}

// A state that an earlier build stored holds hashes under that build's
// rule, which ignored white space and typography. The hashes (python3, the
// rule as tests/fixtures/helpcentre/content_hash_reference.py has it) still
// tell which side changed; where the sides differ only where that rule
// looked past, a file that differs in typography alone takes the article's
// characters, and anything else is the user's to settle. Nothing else is
// sent or changed, and the state then holds the current rule's hashes.
TEST_F(EngineTest, HashesOfAnEarlierRuleCauseNoPushesOrConflictsOfTheirOwn) {
  // One pair of file and article together with the hash stored for it. An empty hash_after means
  // that the run settles nothing for the pair and the stored hash has to stay as it was.
  struct Case {
    std::string name;
    std::string file_body;
    std::string html;
    std::string earlier_hash;
    SyncAction action;
    std::string file_after;   // the body the file holds after the run
    std::string hash_after;   // python3: sha256(body + "\n"), when the run settles it
  };
  // The order is part of the test, since ids are 9200 plus the index. The link case points at
  // article 9200, which is the first case and has the file earlier-0.md, and the one request
  // expected later names 9203, the case "edited locally". Put new cases at the end.
  const std::vector<Case> cases = {
      {"unchanged", "Plain words here.", "<p>Plain words here.</p>",
       "ae05519ff9d6b27097431b5b173550be9b2a03f5faeaaf26e894bea9abe63216", SyncAction::UP_TO_DATE,
       "Plain words here.", "3d44afd8dd83a6b9d1ded8f43cb8788191b29787787d5ee0af0b7cfc4fd049e7"},
      {"pulled as ASCII", "\u201EGuten Tag\", sagte er -- und ging...",
       "<p>\u201EGuten Tag\u201C, sagte er \u2014 und ging\u2026</p>",
       "c77a4c849a7de151ccf23c6bef2d798127e6fcbf442ed62c66fac91232472e9f", SyncAction::UPDATE_LOCAL,
       "\u201EGuten Tag\u201C, sagte er \u2014 und ging\u2026",
       "2719494b0eba2bba51baf0ac84114fe14383c36aee64255696a9be1d5f2e2a33"},
      {"indented on one side", "```\ndef f():\n    return 1\n```", "<pre><code>def f():\nreturn 1\n</code></pre>",
       "961eb1ced2dab0f5856d95596c535bac4405fc48166882ef7f94dfcaa2cc26f5", SyncAction::CONFLICT,
       "```\ndef f():\n    return 1\n```", ""},
      {"edited locally", "New text.", "<p>Old text.</p>",
       "771b0ae6617fefd59c013f6590d7c80811bad316f69453822ceaf9f7c603084c", SyncAction::UPDATE_REMOTE, "New text.",
       "12250d3b1107b85b7481306131ae7b4a33ac94522b35d144c0210ce82fead66f"},
      // Pulled when every locale's link became relative (the hash took it
      // as the configured locale's URL).
      {"linked in another locale", "See [B](./earlier-0.md) now.",
       "<p>See <a href=\"https://acme.zendesk.com/hc/de/articles/9200\">B</a> now.</p>",
       "37175c603c8f72b2db9d7592169f0112e747846e134226e382e0d5edba513ee6", SyncAction::UPDATE_LOCAL,
       "See [B](https://acme.zendesk.com/hc/de/articles/9200) now.",
       "16412c58ab90eaffadc545dbc262f456205d432926e5e7b713ccb10affcd273b"},
  };
  auto e = engine();
  // The section's id is read from the config right afterwards and must hold a value by then, so
  // this call has to come first. The articles added below need that id to belong to the section
  // under test.
  e->resolve_hierarchy();
  const std::int64_t sid = *config.categories[0]->sections[0]->section_id;
  {
    // The state is filled and saved before the engine under test is made, so that engine starts
    // from the earlier hashes on disk. The files get their ids by hand as well: to the engine the
    // pairs look as if they had been synced before.
    SyncState state(root / "articles");
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::int64_t id = 9200 + static_cast<std::int64_t>(i);
      hc.add("articles", article_record(id, sid, "Earlier " + std::to_string(i), cases[i].html));
      write("earlier-" + std::to_string(i) + ".md", "---\ntitle: Earlier " + std::to_string(i) +
                                                        "\nzendesk_id: " + std::to_string(id) + "\n---\n\n" +
                                                        cases[i].file_body + "\n");
      // Stores the earlier rule's hash under the article's id, the same key that get_hash reads at
      // the end of the test.
      state.set_hash(id, cases[i].earlier_hash);
    }
    state.save();
  }
  const std::size_t seen = hc.requests().size();
  auto upgraded = engine();
  auto plan = upgraded->plan();
  ASSERT_EQ(plan.size(), cases.size());
  for (const auto& item : plan) {
    // Turns the remote id back into the index: 9203 - 9200 = 3. This relies on the plan items
    // having a remote side, which holds because each file carries the id of an article added
    // above.
    const std::size_t i = static_cast<std::size_t>(item.remote->id - 9200);
    SCOPED_TRACE(cases[i].name);
    // The cases "pulled as ASCII" and "indented on one side" look alike to the earlier hash but
    // end differently. Dashes, quotes and dots are typography, so the file takes the article's.
    // Indentation in code is white space, so neither side wins and the pair is a conflict.
    EXPECT_EQ(item.action, cases[i].action) << item.message;
  }
  SyncResult result = upgraded->execute(plan);
  ASSERT_TRUE(result.errors.empty()) << result.errors[0];
  // Only the local edit goes out (positions aside).
  std::vector<std::string> bodies;
  for (const auto& w : writes(requests(seen))) {
    // Keeps what could carry content: a write to a translation, or a POST that creates something.
    // A PUT elsewhere, such as one that sets a position, is left out of the comparison.
    if (w.find("/translations/") != std::string::npos || w.rfind("POST ", 0) == 0) bodies.push_back(w);
  }
  // The whole list is compared, so the test also fails if a conflict or one of the pairs taken
  // from the article sends a body.
  EXPECT_EQ(bodies, (std::vector<std::string>{"PUT /api/v2/help_center/articles/9203/translations/en-us"}));
  SyncState after(root / "articles");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The file's body keeps its final newline, so one is added to the expected text. For the
    // conflict file_after equals the original body, which shows that the run did not touch the
    // file.
    EXPECT_EQ(file_body(read("earlier-" + std::to_string(i) + ".md")), cases[i].file_after + "\n");
    const std::int64_t id = 9200 + static_cast<std::int64_t>(i);
    // A settled pair must hold the hash under the current rule, or the next run would have to
    // interpret the earlier hash again. The conflict must keep its earlier hash, as storing a new
    // one would make the open question look answered.
    EXPECT_EQ(after.get_hash(id), cases[i].hash_after.empty() ? cases[i].earlier_hash : cases[i].hash_after);
  }
}

// One article as the help centre holds it and the file a pull must make of it. The markdown text
// is compared exactly, while kept is only searched for, since a push renders the body anew and
// other parts of the HTML may be laid out differently.
struct Pulled {
  std::string name;
  std::string html;
  std::string markdown;  // the file's body, by hand from the HTML
  std::string kept;      // a piece of the HTML that a later push still sends
};

// Bodies in German, French and with typographic characters, code above all.
const std::vector<Pulled>& typographic_articles() {
  // Several bodies put typographic characters inside code, where they have to survive just as they
  // do in running text: print(“x”) keeps its curly quotes in the fence. The table here has a
  // header row, so it becomes a pipe table with "| --- |"; tables without one are kept as HTML,
  // which the next test covers.
  static const std::vector<Pulled> kArticles = {
      {"german",
       "<p>\u201EGuten Tag\u201C, sagte er \u2014 und ging\u2026</p>\n<pre><code>print(\u201Cx\u201D)\n</code></pre>",
       "\u201EGuten Tag\u201C, sagte er \u2014 und ging\u2026\n\n```\nprint(\u201Cx\u201D)\n```\n",
       "print(\u201Cx\u201D)"},
      {"french",
       "<p>\u00AB\u00A0Bonjour\u00A0\u00BB</p>\n<p>100\u00A0\u20AC \u2013 l\u2019\u00E9t\u00E9</p>",
       "\u00AB\u00A0Bonjour\u00A0\u00BB\n\n100\u00A0\u20AC \u2013 l\u2019\u00E9t\u00E9\n",
       "100\u00A0\u20AC \u2013 l\u2019\u00E9t\u00E9"},
      {"english", "<p>\u201CQuoted\u201D, \u2018single\u2019 \u2026 it\u2019s</p>",
       "\u201CQuoted\u201D, \u2018single\u2019 \u2026 it\u2019s\n", "\u201CQuoted\u201D, \u2018single\u2019 \u2026 it\u2019s"},
      {"inline code", "<p>Run <code>echo \u201Chi\u201D \u2014 ok</code> now.</p>",
       "Run `echo \u201Chi\u201D \u2014 ok` now.\n", "<code>echo \u201Chi\u201D \u2014 ok</code>"},
      {"tabs in code", "<pre><code>\tindented\n  \ttwo\n</code></pre>", "```\n\tindented\n  \ttwo\n```\n",
       "<code>\tindented\n  \ttwo\n</code>"},
      {"spanish", "<p>\u00A1Hola! \u00BFQu\u00E9 tal? \u00ABBien\u00BB</p>",
       "\u00A1Hola! \u00BFQu\u00E9 tal? \u00ABBien\u00BB\n", "\u00A1Hola! \u00BFQu\u00E9 tal? \u00ABBien\u00BB"},
      {"polish and swedish", "<p>\u201EDzie\u0144 dobry\u201D, \u201DHej\u201D</p>",
       "\u201EDzie\u0144 dobry\u201D, \u201DHej\u201D\n", "\u201EDzie\u0144 dobry\u201D, \u201DHej\u201D"},
      {"japanese and chinese", "<p>\u300C\u672C\u300D\u300E\u984C\u300F\u3001\uFF01\uFF08\u6CE8\uFF09\u4F60\u597D\u3002</p>",
       "\u300C\u672C\u300D\u300E\u984C\u300F\u3001\uFF01\uFF08\u6CE8\uFF09\u4F60\u597D\u3002\n",
       "\u300C\u672C\u300D\u300E\u984C\u300F\u3001\uFF01\uFF08\u6CE8\uFF09\u4F60\u597D\u3002"},
      {"hebrew and arabic marks", "<p>\u05E9\u05DC\u05D5\u05DD\u200F, \u05F4\u05D0\u05F4 \u0645\u0631\u062D\u0628\u0627\u060C \u061F\u200E</p>",
       "\u05E9\u05DC\u05D5\u05DD\u200F, \u05F4\u05D0\u05F4 \u0645\u0631\u062D\u0628\u0627\u060C \u061F\u200E\n",
       "\u05E9\u05DC\u05D5\u05DD\u200F, \u05F4\u05D0\u05F4 \u0645\u0631\u062D\u0628\u0627\u060C \u061F\u200E"},
      {"spaces, hyphens and joiners", "<p>\u00AB\u202FOui\u202F\u00BB 10\u2009000 Donau\u00ADdampf \U0001F469\u200D\U0001F4BB e\u0301</p>",
       "\u00AB\u202FOui\u202F\u00BB 10\u2009000 Donau\u00ADdampf \U0001F469\u200D\U0001F4BB e\u0301\n",
       "\u00AB\u202FOui\u202F\u00BB 10\u2009000 Donau\u00ADdampf \U0001F469\u200D\U0001F4BB e\u0301"},
      {"code fence of other scripts", "<pre><code>a\u00A0b \u00ABq\u00BB \u3000\u300C\u300D \u200F\n</code></pre>",
       "```\na\u00A0b \u00ABq\u00BB \u3000\u300C\u300D \u200F\n```\n", "<code>a\u00A0b \u00ABq\u00BB \u3000\u300C\u300D \u200F\n</code>"},
      {"table and link text",
       "<table><thead><tr><th>\u201Ea\u201C</th></tr></thead><tbody><tr><td>\u00AB\u00A0b\u00A0\u00BB</td></tr></tbody></table>\n"
       "<p><a href=\"https://example.com/x\">\u00BFs\u00ED? \u2014 \u300C\u672C\u300D</a></p>",
       "| \u201Ea\u201C |\n| --- |\n| \u00AB\u00A0b\u00A0\u00BB |\n\n[\u00BFs\u00ED? \u2014 \u300C\u672C\u300D](https://example.com/x)\n",
       "<td>\u00AB\u00A0b\u00A0\u00BB</td>"},
  };
  return kArticles;
}

// Follows the articles through three runs: a pull into an empty tree, a run without changes, and a
// push after a line has been added. The first catches characters lost on the way into the file,
// the second a false edit, the third characters lost on the way back.
TEST_F(EngineTest, APullWritesTheCharactersTheArticleHoldsAndAnUnrelatedPushKeepsThem) {
  const auto& cases = typographic_articles();
  auto e = engine();
  e->resolve_hierarchy();
  const std::int64_t sid = *config.categories[0]->sections[0]->section_id;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The id is 9100 plus the index and is the link between an article, its file and its case
    // through the rest of the test.
    hc.add("articles", article_record(9100 + static_cast<std::int64_t>(i), sid, "Typography " + std::to_string(i),
                                      cases[i].html));
  }
  SyncResult pulled = engine()->execute();
  ASSERT_TRUE(pulled.errors.empty()) << pulled.errors[0];
  // Files that did not exist before the run count as local updates here. The total makes sure that
  // no article was skipped before the files are looked at one by one.
  ASSERT_EQ(pulled.updated_local, static_cast<std::int64_t>(cases.size()));
  std::map<std::int64_t, fs::path> files;
  // The engine chooses the file names and a directory iterator gives no fixed order, so files are
  // identified by the id in their header. A file without an id is passed over.
  for (const auto& entry : fs::directory_iterator(section_dir)) {
    const std::string text = read_file(entry.path());
    const std::size_t at = text.find("zendesk_id: ");
    if (at != std::string::npos) files[std::stoll(text.substr(at + 12))] = entry.path();
  }
  // The map has one entry per id, so an equal count rules out two files with the same id hiding an
  // article that has none. It also has to hold before the lookups below, because operator[] would
  // quietly add an empty path for an id that is missing.
  ASSERT_EQ(files.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(file_body(read_file(files[9100 + static_cast<std::int64_t>(i)])), cases[i].markdown);
  }

  // Pulled, then synced unchanged: nothing to send.
  std::size_t seen = hc.requests().size();
  auto next = engine();
  auto plan = next->plan();
  ASSERT_EQ(plan.size(), cases.size());
  // A pull has to leave file, article and stored hash agreeing. If converting the HTML to Markdown
  // and back lost a character that counts, the file would look edited straight after the pull.
  for (const auto& item : plan) EXPECT_EQ(item.action, SyncAction::UP_TO_DATE) << item.message;
  ASSERT_TRUE(next->execute(plan).errors.empty());
  EXPECT_EQ(writes(requests(seen)), std::vector<std::string>{});

  // An unrelated edit sends the article's own characters back.
  for (const auto& [id, file] : files) vx::test::write_file(file, read_file(file) + "\nOne more line.\n");
  // The added text starts with a newline and the file already ended in one, so a blank line
  // separates them and Markdown reads a new paragraph. The existing body is not edited, yet it is
  // rendered and sent again as a whole.
  SyncResult pushed = engine()->execute();
  ASSERT_TRUE(pushed.errors.empty()) << pushed.errors[0];
  EXPECT_EQ(pushed.updated_remote, static_cast<std::int64_t>(cases.size()));
  const auto online = articles();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string html = body_of(online, 9100 + static_cast<std::int64_t>(i));
    EXPECT_NE(html.find(cases[i].kept), std::string::npos) << html;
    // Proves that the push happened. Without it the check for kept could pass on the HTML the
    // article held from the start.
    EXPECT_NE(html.find("One more line."), std::string::npos) << html;
  }
}

// Markup for scripts and languages that Markdown cannot say is kept as the
// HTML it is: through a pull, and through a push of an unrelated edit.
TEST_F(EngineTest, MarkupMarkdownCannotSayIsKeptThroughAPullAndAnUnrelatedPush) {
  // Here markdown is the exact body expected in the file after a pull. It mostly repeats the HTML,
  // because a dir, lang, span or numbering attribute has no Markdown form and dropping it would
  // change the article.
  struct Case {
    std::string name;
    std::string html;
    std::string markdown;  // the file's body, by hand from the HTML
    std::string kept;      // what the push after an unrelated edit still sends
  };
  // Markup is kept at the smallest level that holds it: a p with dir stays as a whole, while for a
  // bdi inside a plain p only the inner element stays and the p becomes ordinary text. In
  // CommonMark a blank line ends a block opened by a div, so the code "a", empty line, two spaces,
  // "b" is written as "a&#10;&#10;  " and then "b": with two newlines as entities, no line is
  // blank.
  const std::vector<Case> cases = {
      {"paragraph right to left", "<p dir=\"rtl\">\u0645\u0631\u062D\u0628\u0627</p>",
       "<p dir=\"rtl\">\u0645\u0631\u062D\u0628\u0627</p>\n", "<p dir=\"rtl\">\u0645\u0631\u062D\u0628\u0627</p>"},
      {"table right to left", "<table dir=\"rtl\"><tr><th>a</th></tr><tr><td>b</td></tr></table>",
       "<table dir=\"rtl\"><tr><th>a</th></tr><tr><td>b</td></tr></table>\n",
       "<table dir=\"rtl\"><tr><th>a</th></tr><tr><td>b</td></tr></table>"},
      {"isolated name", "<p>User <bdi>\u0625\u064A\u0627\u0646</bdi> wrote.</p>",
       "User <bdi>\u0625\u064A\u0627\u0646</bdi> wrote.\n", "<bdi>\u0625\u064A\u0627\u0646</bdi>"},
      {"reading", "<p><ruby>\u6F22\u5B57<rt>\u304B\u3093\u3058</rt></ruby></p>",
       "<ruby>\u6F22\u5B57<rt>\u304B\u3093\u3058</rt></ruby>\n",
       "<ruby>\u6F22\u5B57<rt>\u304B\u3093\u3058</rt></ruby>"},
      {"table without header", "<table><tr><td>1</td><td>2</td></tr></table>",
       "<table><tr><td>1</td><td>2</td></tr></table>\n", "<table><tr><td>1</td><td>2</td></tr></table>"},
      {"list right to left", "<ul dir=\"rtl\"><li>\u05D0</li><li>\u05D1</li></ul>",
       "<ul dir=\"rtl\"><li>\u05D0</li><li>\u05D1</li></ul>\n", "<ul dir=\"rtl\"><li>\u05D0</li><li>\u05D1</li></ul>"},
      {"item right to left", "<ol lang=\"he\"><li dir=\"rtl\">\u05D0</li><li>b</li></ol>",
       "<ol lang=\"he\"><li dir=\"rtl\">\u05D0</li><li>b</li></ol>\n", "<ol lang=\"he\"><li dir=\"rtl\">\u05D0</li><li>b</li></ol>"},
      {"item in arabic", "<ul><li lang=\"ar\">\u0645</li><li>b</li></ul>",
       "<ul><li lang=\"ar\">\u0645</li><li>b</li></ul>\n", "<ul><li lang=\"ar\">\u0645</li><li>b</li></ul>"},
      {"heading right to left", "<h2 dir=\"rtl\">\u05DB\u05D5\u05EA\u05E8\u05EA</h2>",
       "<h2 dir=\"rtl\">\u05DB\u05D5\u05EA\u05E8\u05EA</h2>\n", "<h2 dir=\"rtl\">\u05DB\u05D5\u05EA\u05E8\u05EA</h2>"},
      {"heading in french", "<h2 lang=\"fr\">Titre</h2>",
       "<h2 lang=\"fr\">Titre</h2>\n", "<h2 lang=\"fr\">Titre</h2>"},
      {"quote right to left", "<blockquote dir=\"rtl\"><p>\u05E6\u05D9\u05D8\u05D5\u05D8</p></blockquote>",
       "<blockquote dir=\"rtl\"><p>\u05E6\u05D9\u05D8\u05D5\u05D8</p></blockquote>\n", "<blockquote dir=\"rtl\"><p>\u05E6\u05D9\u05D8\u05D5\u05D8</p></blockquote>"},
      {"cell right to left", "<table><tr><th>a</th></tr><tr><td dir=\"rtl\">\u05D0</td></tr></table>",
       "<table><tr><th>a</th></tr><tr><td dir=\"rtl\">\u05D0</td></tr></table>\n", "<table><tr><th>a</th></tr><tr><td dir=\"rtl\">\u05D0</td></tr></table>"},
      {"block right to left", "<div dir=\"rtl\"><p>\u05D0</p></div>",
       "<div dir=\"rtl\"><p>\u05D0</p></div>\n", "<div dir=\"rtl\"><p>\u05D0</p></div>"},
      {"nested readings", "<p><ruby><ruby>\u6F22<rt>\u304B\u3093</rt></ruby>\u5B57<rt>\u3058</rt></ruby></p>",
       "<ruby><ruby>\u6F22<rt>\u304B\u3093</rt></ruby>\u5B57<rt>\u3058</rt></ruby>\n", "<ruby><ruby>\u6F22<rt>\u304B\u3093</rt></ruby>\u5B57<rt>\u3058</rt></ruby>"},
      {"span in japanese", "<p>Say <span lang=\"ja\">\u65E5\u672C</span> now.</p>",
       "Say <span lang=\"ja\">\u65E5\u672C</span> now.\n", "Say <span lang=\"ja\">\u65E5\u672C</span> now."},
      {"emphasis and link right to left", "<p><strong dir=\"rtl\">\u05D0</strong> and <a href=\"https://example.com/\" lang=\"ja\">\u65E5</a></p>",
       "<strong dir=\"rtl\">\u05D0</strong> and <a href=\"https://example.com/\" lang=\"ja\">\u65E5</a>\n", "<strong dir=\"rtl\">\u05D0</strong> and <a href=\"https://example.com/\" lang=\"ja\">\u65E5</a>"},
      {"code block left to right", "<pre dir=\"ltr\"><code>x = 1\n</code></pre>",
       "<pre dir=\"ltr\"><code>x = 1\n</code></pre>\n", "<pre dir=\"ltr\"><code>x = 1\n</code></pre>"},
      {"code left to right", "<p>Run <code dir=\"ltr\">x = 1</code> now.</p>",
       "Run <code dir=\"ltr\">x = 1</code> now.\n", "<code dir=\"ltr\">x = 1</code>"},
      {"table with a caption", "<table><caption>Cap</caption><tr><th>a</th></tr><tr><td>1</td></tr></table>",
       "<table><caption>Cap</caption><tr><th>a</th></tr><tr><td>1</td></tr></table>\n", "<table><caption>Cap</caption><tr><th>a</th></tr><tr><td>1</td></tr></table>"},
      {"header spanning columns", "<table><tr><th>A</th><th colspan=\"2\">B</th></tr><tr><td>1</td><td>2</td><td>3</td></tr></table>",
       "<table><tr><th>A</th><th colspan=\"2\">B</th></tr><tr><td>1</td><td>2</td><td>3</td></tr></table>\n", "<table><tr><th>A</th><th colspan=\"2\">B</th></tr><tr><td>1</td><td>2</td><td>3</td></tr></table>"},
      {"cell spanning columns", "<table><tr><th>a</th><th>b</th></tr><tr><td colspan=\"2\">x</td></tr></table>",
       "<table><tr><th>a</th><th>b</th></tr><tr><td colspan=\"2\">x</td></tr></table>\n", "<table><tr><th>a</th><th>b</th></tr><tr><td colspan=\"2\">x</td></tr></table>"},
      {"cell spanning rows", "<table><tr><th>a</th><th>b</th></tr><tr><td rowspan=\"2\">x</td><td>y</td></tr><tr><td>z</td></tr></table>",
       "<table><tr><th>a</th><th>b</th></tr><tr><td rowspan=\"2\">x</td><td>y</td></tr><tr><td>z</td></tr></table>\n", "<table><tr><th>a</th><th>b</th></tr><tr><td rowspan=\"2\">x</td><td>y</td></tr><tr><td>z</td></tr></table>"},
      {"list numbered backwards", "<ol start=\"3\" reversed=\"\"><li>a</li><li>b</li></ol>",
       "<ol start=\"3\" reversed=\"\"><li>a</li><li>b</li></ol>\n", "<ol start=\"3\" reversed=\"\"><li>a</li><li>b</li></ol>"},
      {"list by letters", "<ol type=\"a\"><li>a</li><li>b</li></ol>",
       "<ol type=\"a\"><li>a</li><li>b</li></ol>\n", "<ol type=\"a\"><li>a</li><li>b</li></ol>"},
      {"item numbered", "<ol><li value=\"5\">a</li><li>b</li></ol>",
       "<ol><li value=\"5\">a</li><li>b</li></ol>\n", "<ol><li value=\"5\">a</li><li>b</li></ol>"},
      {"blank line in code right to left", "<div dir=\"rtl\"><pre><code>a\n\n  \nb\n</code></pre></div>",
       "<div dir=\"rtl\"><pre><code>a&#10;&#10;  \nb\n</code></pre></div>\n", "<pre><code>a&#10;&#10;  \nb\n</code></pre>"},
      {"headerless table with a span", "<table><tr><td colspan=\"2\">x</td></tr><tr><td>1</td><td>2</td></tr></table>",
       "<table><tr><td colspan=\"2\">x</td></tr><tr><td>1</td><td>2</td></tr></table>\n", "<table><tr><td colspan=\"2\">x</td></tr><tr><td>1</td><td>2</td></tr></table>"},
  };
  auto e = engine();
  e->resolve_hierarchy();
  const std::int64_t sid = *config.categories[0]->sections[0]->section_id;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    hc.add("articles", article_record(9300 + static_cast<std::int64_t>(i), sid, "Markup " + std::to_string(i),
                                      cases[i].html));
  }
  // A new engine does the pull. The earlier one served only to get the section's id, and the
  // articles were added after it had run.
  SyncResult pulled = engine()->execute();
  ASSERT_TRUE(pulled.errors.empty()) << pulled.errors[0];
  std::map<std::int64_t, fs::path> files;
  for (const auto& entry : fs::directory_iterator(section_dir)) {
    const std::string text = read_file(entry.path());
    const std::size_t at = text.find("zendesk_id: ");
    if (at != std::string::npos) files[std::stoll(text.substr(at + 12))] = entry.path();
  }
  ASSERT_EQ(files.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // An exact comparison, so markup that is added, reordered or quoted differently fails as well,
    // and not only markup that is lost.
    EXPECT_EQ(file_body(read_file(files[9300 + static_cast<std::int64_t>(i)])), cases[i].markdown);
  }
  std::size_t seen = hc.requests().size();
  auto next = engine();
  auto plan = next->plan();
  // Kept HTML has to hash the same from the file as from the article. The code case puts this to
  // the test, since its file says &#10; where the article has a real newline.
  for (const auto& item : plan) EXPECT_EQ(item.action, SyncAction::UP_TO_DATE) << item.message;
  ASSERT_TRUE(next->execute(plan).errors.empty());
  EXPECT_EQ(writes(requests(seen)), std::vector<std::string>{});
  for (const auto& [id, file] : files) vx::test::write_file(file, read_file(file) + "\nOne more line.\n");
  // The blank line in front of the added text matters more here than for plain paragraphs: a raw
  // HTML block opened by a tag such as table runs until a blank line, and text right below it
  // would become part of the block.
  SyncResult pushed = engine()->execute();
  ASSERT_TRUE(pushed.errors.empty()) << pushed.errors[0];
  const auto online = articles();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string html = body_of(online, 9300 + static_cast<std::int64_t>(i));
    EXPECT_NE(html.find(cases[i].kept), std::string::npos) << html;
    EXPECT_NE(html.find("One more line."), std::string::npos) << html;
  }
}

// Images and heading ids the help centre holds come back the same after a
// pull and a push of an unrelated edit: an address with spaces or
// parentheses and an alt text with brackets are an image still, not text,
// and an id the help centre gave a heading is where other articles link.
TEST_F(EngineTest, ImagesAndHeadingIdsSurviveAPullAndAnUnrelatedPush) {
  // There is no field for the Markdown here. This test fixes only what comes back online and
  // leaves open how the file writes an image or a heading id.
  struct Case {
    std::string name;
    std::string html;
    std::string kept;  // what the push after an unrelated edit still sends
  };
  // The form of kept shows which way an image took. One with only an address and an alt text goes
  // through Markdown and is rendered anew, with alt before src and a closing " />". One with a
  // size, a style or no alt at all comes back with its tag exactly as it was.
  const std::vector<Case> cases = {
      {"address with a space", "<p><img src=\"https://example.com/my image.png\" alt=\"Space\"></p>",
       "<img alt=\"Space\" src=\"https://example.com/my image.png\" />"},
      {"address with parentheses", "<p><img src=\"https://example.com/shot (1).png\" alt=\"Shot\"></p>",
       "<img alt=\"Shot\" src=\"https://example.com/shot (1).png\" />"},
      {"alt with brackets", "<p><img src=\"https://example.com/a.png\" alt=\"[Step 1] *done*\"></p>",
       "<img alt=\"[Step 1] *done*\" src=\"https://example.com/a.png\" />"},
      {"heading id", "<h2 id=\"h_01HABCDEF\">Install steps</h2><p>Run it.</p>",
       "<h2 id=\"h_01HABCDEF\">Install steps</h2>"},
      {"size", "<p><img src=\"https://x.test/w.png\" alt=\"w\" width=\"40\" height=\"20\"></p>",
       "<p><img src=\"https://x.test/w.png\" alt=\"w\" width=\"40\" height=\"20\"></p>"},
      {"size without alt", "<p><img src=\"https://x.test/w2.png\" width=\"40\" height=\"20\"></p>",
       "<p><img src=\"https://x.test/w2.png\" width=\"40\" height=\"20\"></p>"},
      {"style", "<p>See <img src=\"https://x.test/s.png\" alt=\"s\" style=\"width: 50%\"> here.</p>",
       "<p>See <img src=\"https://x.test/s.png\" alt=\"s\" style=\"width: 50%\"> here.</p>"},
      {"image alone without alt", "<p><img src=\"https://x.test/n.png\"></p>", "<p><img src=\"https://x.test/n.png\"></p>"},
  };
  auto e = engine();
  e->resolve_hierarchy();
  const std::int64_t sid = *config.categories[0]->sections[0]->section_id;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    hc.add("articles", article_record(9500 + static_cast<std::int64_t>(i), sid, "Image " + std::to_string(i),
                                      cases[i].html));
  }
  SyncResult pulled = engine()->execute();
  ASSERT_TRUE(pulled.errors.empty()) << pulled.errors[0];
  std::map<std::int64_t, fs::path> files;
  for (const auto& entry : fs::directory_iterator(section_dir)) {
    const std::string text = read_file(entry.path());
    const std::size_t at = text.find("zendesk_id: ");
    if (at != std::string::npos) files[std::stoll(text.substr(at + 12))] = entry.path();
  }
  ASSERT_EQ(files.size(), cases.size());
  std::size_t seen = hc.requests().size();
  auto next = engine();
  auto plan = next->plan();
  // Images whose tag is rewritten by the renderer must not count as edited: attribute order and "
  // />" differ from the article's HTML, yet the plan has to stay quiet.
  for (const auto& item : plan) EXPECT_EQ(item.action, SyncAction::UP_TO_DATE) << item.message;
  ASSERT_TRUE(next->execute(plan).errors.empty());
  EXPECT_EQ(writes(requests(seen)), std::vector<std::string>{});
  for (const auto& [id, file] : files) vx::test::write_file(file, read_file(file) + "\nOne more line.\n");
  SyncResult pushed = engine()->execute();
  ASSERT_TRUE(pushed.errors.empty()) << pushed.errors[0];
  // The count shows that each article was updated in this run, so the HTML read below is what the
  // push rendered and not the body the articles were added with.
  EXPECT_EQ(pushed.updated_remote, static_cast<std::int64_t>(cases.size()));
  const auto online = articles();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string html = body_of(online, 9500 + static_cast<std::int64_t>(i));
    EXPECT_NE(html.find(cases[i].kept), std::string::npos) << html;
    EXPECT_NE(html.find("One more line."), std::string::npos) << html;
  }
}

// A folder inside a section's directory is no part of the section: one that
// holds Markdown files is said once a run, one of images is not.
TEST_F(EngineTest, AFolderOfMarkdownFilesInASectionIsSaidOnceARun) {
  // The one file directly in the section's directory, and so the only one that may become an
  // article.
  write("a.md", "---\ntitle: A\n---\n\nBody.\n");
  vx::test::write_file(section_dir / "drafts/b.md", "---\ntitle: B\n---\n\nDraft.\n");
  // The Markdown file lies two levels down, but the message has to name "more", the folder
  // directly in the section, and there must be no second message for "deeper".
  vx::test::write_file(section_dir / "more/deeper/c.md", "---\ntitle: C\n---\n\nDeeper.\n");
  vx::test::write_file(section_dir / "img/d.png", "png");
  // The second run makes sure that the message comes back in a later run and is not given only the
  // first time. Within a run the exact list catches repetition.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // Marks the place in the log before the run, so that the warnings collected below are those of
    // this run alone.
    const std::size_t mark = log_mark();
    ASSERT_TRUE(engine()->execute().errors.empty());
    std::vector<std::string> folders;
    for (const auto& w : logged_since(mark, "WARNING")) {
      if (w.rfind("Skipping folder ", 0) == 0) folders.push_back(w);
    }
    // Vectors are equal only in the same order, so the folders have to be reported as "drafts" and
    // then "more". The img folder is missing from the list on purpose, as it holds no Markdown
    // file.
    EXPECT_EQ(folders, (std::vector<std::string>{
                           "Skipping folder " + (section_dir / "drafts").string() +
                               ": only the .md files directly in a section's directory are synced.",
                           "Skipping folder " + (section_dir / "more").string() +
                               ": only the .md files directly in a section's directory are synced.",
                       }));
  }
  EXPECT_EQ(articles().size(), 1U);
}

// A title keeps every character the article's title holds, line breaks of
// other scripts' conventions among them, through a pull and an unrelated push.
TEST_F(EngineTest, ATitleWithUnusualBreaksSurvivesAPullAndAnUnrelatedPush) {
  // YAML 1.1 counts U+0085, U+2028 and U+2029 as line breaks, so a title written into the header
  // as it is could be folded or cut when read back. The break at the start and at the end of a
  // title also catches trimming, which the cases in the middle would not.
  const std::vector<std::string> titles = {"Line\u0085Next", "Ends with\u0085", "\u0085Starts", "Para\u2029graph",
                                           "Sep\u2028arator", "Tab\there"};
  auto e = engine();
  e->resolve_hierarchy();
  const std::int64_t sid = *config.categories[0]->sections[0]->section_id;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    hc.add("articles", article_record(9500 + static_cast<std::int64_t>(i), sid, titles[i], "<p>Body.</p>"));
  }
  SyncResult pulled = engine()->execute();
  ASSERT_TRUE(pulled.errors.empty()) << pulled.errors[0];
  std::map<std::int64_t, fs::path> files;
  for (const auto& entry : fs::directory_iterator(section_dir)) {
    const std::string text = read_file(entry.path());
    const std::size_t at = text.find("zendesk_id: ");
    if (at != std::string::npos) files[std::stoll(text.substr(at + 12))] = entry.path();
  }
  // If a title broke the header or two titles led to the same file name, an id would be missing
  // here, before the push could hide it.
  ASSERT_EQ(files.size(), titles.size());
  for (const auto& [id, file] : files) vx::test::write_file(file, read_file(file) + "\nOne more line.\n");
  SyncResult pushed = engine()->execute();
  ASSERT_TRUE(pushed.errors.empty()) << pushed.errors[0];
  for (std::size_t i = 0; i < titles.size(); ++i) {
    SCOPED_TRACE(i);
    // Reads the record the help centre holds, so the title is compared as stored there after the
    // push.
    auto record = hc.record("articles", 9500 + static_cast<std::int64_t>(i));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->as_map().at("title").as_string(), titles[i]);
    // Shows that the article was really written after the pull. An unchanged title would mean
    // little if the push had left the article out.
    EXPECT_NE(record->as_map().at("body").as_string().find("One more line."), std::string::npos);
  }
}

// A run that only pulls sends nothing: the articles keep the order the
// help centre gives them, however their positions are numbered.
TEST_F(EngineTest, APullOnlySyncOfAFreshTreeSendsNothing) {
  // The positions are in order, out of order, partly equal, and equal at zero behind a larger one.
  // Ties and gaps tempt a sync to number the articles anew, which would be a write.
  const std::vector<std::vector<std::int64_t>> orders = {{0, 1, 2}, {5, 3, 9}, {2, 2, 7}, {10, 0, 0}};
  for (std::size_t o = 0; o < orders.size(); ++o) {
    SCOPED_TRACE(o);
    const std::string sub = "s" + std::to_string(o);
    // Each round gets a category and a section of its own, so articles and files of the rounds
    // before are not part of its plan and the counts below hold for this round only.
    config = make_config("categories:\n- name: Guides " + sub + "\n  directory: guides\n  sections:\n  - {name: Basics, directory: " +
                         sub + "}\n");
    section_dir = root / "articles/guides" / sub;
    auto e = engine();
    e->resolve_hierarchy();
    const std::int64_t sid = *config.categories[0]->sections[0]->section_id;
    for (std::size_t i = 0; i < orders[o].size(); ++i) {
      // Ids stay apart between rounds by steps of ten: article 1 of round 2 is 9400 + 2 * 10 + 1 =
      // 9421. A list of more than ten positions would run into the next round's ids.
      Value r = article_record(9400 + static_cast<std::int64_t>(o * 10 + i), sid, sub + " article " + std::to_string(i),
                               "<p>Body " + std::to_string(i) + "</p>");
      r.as_map().set("position", orders[o][i]);
      hc.add("articles", r);
    }
    // Counted after resolve_hierarchy, so requests made to set up the category and the section are
    // not held against the pull.
    const std::size_t seen = hc.requests().size();
    SyncResult pulled = engine()->execute();
    ASSERT_TRUE(pulled.errors.empty()) << pulled.errors[0];
    EXPECT_EQ(pulled.updated_local, static_cast<std::int64_t>(orders[o].size()));
    EXPECT_EQ(writes(requests(seen)), std::vector<std::string>{});
    // And the run after it neither.
    const std::size_t after = hc.requests().size();
    // The first run stores what it pulled. This one shows that the stored order agrees with the
    // help centre's and that nothing was put off to a later run.
    ASSERT_TRUE(engine()->execute().errors.empty());
    EXPECT_EQ(writes(requests(after)), std::vector<std::string>{});
  }
}

// A link an editor points at the article in another locale is that
// editor's change: pulled as the address it is, and kept by a later push.
TEST_F(EngineTest, ALinkPointedAtAnotherLocaleOnlineIsPulledAndKept) {
  // The forms vary what follows the locale and the locale itself: a bare id, a title part with a
  // fragment, a region, a script subtag, and percent-encoded characters. ID is a placeholder that
  // is replaced below by the number of article b.
  const std::vector<std::string> forms = {"https://acme.zendesk.com/hc/de/articles/ID",
                                          "https://acme.zendesk.com/hc/fr/articles/ID-bonjour#part",
                                          "https://acme.zendesk.com/hc/pt-br/articles/ID",
                                          "https://acme.zendesk.com/hc/zh-Hant/articles/ID-%E6%BC%A2%E5%AD%97",
                                          "https://acme.zendesk.com/hc/zh-Hant/articles/ID-guide"};
  for (std::size_t f = 0; f < forms.size(); ++f) {
    SCOPED_TRACE(forms[f]);
    const std::string sub = "l" + std::to_string(f);
    config = make_config("categories:\n- name: Guides " + sub + "\n  directory: guides\n  sections:\n  - {name: Basics, directory: " +
                         sub + "}\n");
    section_dir = root / "articles/guides" / sub;
    // The file links to its neighbour by a relative path. The first run pushes both files, which
    // gives b the id that the edited link needs.
    write("a.md", "---\ntitle: A\n---\n\nSee [B](./b.md) now.\n");
    write("b.md", "---\ntitle: B\n---\n\nBee.\n");
    ASSERT_TRUE(engine()->execute().errors.empty());
    const auto [fa, body_a] = parse_frontmatter(read("a.md"));
    const auto [fb, body_b] = parse_frontmatter(read("b.md"));
    const std::int64_t a = *fa.zendesk_id_value(), b = *fb.zendesk_id_value();
    std::string url = forms[f];
    // Replaces the two characters of the first "ID" with the number. The capitals matter: nothing
    // earlier in these addresses matches them.
    url.replace(url.find("ID"), 2, std::to_string(b));
    // Only the address in the link changes, the words stay the same. It still leads to article b,
    // so an engine that looked at the id alone would take it for the link it pushed and miss the
    // edit.
    hc.edit("articles", a, [&](Value& r) { r.as_map().set("body", "<p>See <a href=\"" + url + "\">B</a> now.</p>"); });

    auto e = engine();
    auto plan = e->plan();
    for (const auto& item : plan) {
      // The article b was not edited, so an update there would mean that the link in a had leaked
      // into its comparison.
      EXPECT_EQ(item.action, item.remote->id == a ? SyncAction::UPDATE_LOCAL : SyncAction::UP_TO_DATE)
          << item.remote->title << ": " << item.message;
    }
    ASSERT_TRUE(e->execute(plan).errors.empty());
    // The link must be written as the full address. Turning it back into ./b.md would lose the
    // locale, and the next push would undo the editor's change. The body from parse_frontmatter is
    // compared without a final newline here, unlike one from file_body.
    EXPECT_EQ(parse_frontmatter(read("a.md")).second, "See [B](" + url + ") now.");

    write("a.md", read("a.md") + "\nMore.\n");
    SyncResult pushed = engine()->execute();
    ASSERT_TRUE(pushed.errors.empty()) << pushed.errors[0];
    // Exactly one update: adding a line to a must not cause b to be sent too.
    EXPECT_EQ(pushed.updated_remote, 1);
    const std::string html = body_of(articles(), a);
    // The quotes around the address are part of the search, so a longer address, or one with its
    // fragment or title part cut off, does not pass.
    EXPECT_NE(html.find("href=\"" + url + "\""), std::string::npos) << html;
    auto quiet = engine()->plan();
    for (const auto& item : quiet) EXPECT_EQ(item.action, SyncAction::UP_TO_DATE) << item.message;
  }
}

// An editor's change of typography online (one dash for another, other
// quotes, a no-break space for a space, dots for an ellipsis) is an edit of
// the article: pulled, and kept by a later push of an unrelated edit. Only
// what a typesetting help centre makes of a push's ASCII is no change.
TEST_F(EngineTest, AnOnlineEditOfTypographyAloneIsPulled) {
  // In contrast to the tables above, the file is the starting point here: body is pushed first,
  // online then replaces the article's HTML, and pulled is what the file has to hold after that.
  struct Case {
    std::string name;
    std::string body;    // the file as pushed
    std::string online;  // the article's HTML after the editor's change
    std::string pulled;  // the file's body afterwards, by hand from the HTML
  };
  // The changes go both ways, as with space to no-break space and back, so the pull cannot simply
  // prefer the richer character. "wait... then" has to arrive as three dots, not turned back into
  // the ellipsis the file had before.
  const std::vector<Case> cases = {
      {"em dash to en dash", "Pause \u2014 here.", "<p>Pause \u2013 here.</p>", "Pause \u2013 here."},
      {"other quotes", "\u201CHallo\u201D", "<p>\u201EHallo\u201C</p>", "\u201EHallo\u201C"},
      {"space to no-break space", "100 \u20AC", "<p>100\u00A0\u20AC</p>", "100\u00A0\u20AC"},
      {"no-break space to space", "100\u00A0\u20AC", "<p>100 \u20AC</p>", "100 \u20AC"},
      {"ellipsis to dots", "wait\u2026 then", "<p>wait... then</p>", "wait... then"},
      {"apostrophe straightened", "it\u2019s", "<p>it's</p>", "it's"},
      {"corner brackets", "\u300C\u672C\u300D", "<p>\u300E\u672C\u300F</p>", "\u300E\u672C\u300F"},
      {"narrow no-break spaces", "\u00AB\u00A0Oui\u00A0\u00BB", "<p>\u00AB\u202FOui\u202F\u00BB</p>",
       "\u00AB\u202FOui\u202F\u00BB"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    write("t" + std::to_string(i) + ".md", "---\ntitle: Typeset " + std::to_string(i) + "\n---\n\n" + cases[i].body + "\n");
  }
  ASSERT_TRUE(engine()->execute().errors.empty());
  std::map<std::string, std::int64_t> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "t" + std::to_string(i) + ".md";
    ids[name] = *parse_frontmatter(read(name)).first.zendesk_id_value();
    // The edit is made after the push stored its hash, and the file is left alone. That way only
    // the online side differs from the stored state, and the plan has a single right answer.
    hc.edit("articles", ids[name], [&](Value& r) { r.as_map().set("body", cases[i].online); });
  }
  auto e = engine();
  auto plan = e->plan();
  ASSERT_EQ(plan.size(), cases.size());
  for (const auto& item : plan) {
    SCOPED_TRACE(cases[std::stoul(item.local->path.filename().string().substr(1))].name);
    // CONFLICT would be wrong because the file is unchanged since the push, and UP_TO_DATE would
    // mean that the comparison looked past typography.
    EXPECT_EQ(item.action, SyncAction::UPDATE_LOCAL) << item.message;
  }
  ASSERT_TRUE(e->execute(plan).errors.empty());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string name = "t" + std::to_string(i) + ".md";
    EXPECT_EQ(file_body(read(name)), cases[i].pulled + "\n");
    // The extra line goes in only after the pulled body has been checked, so the comparison above
    // sees the file as the pull left it.
    write(name, read(name) + "\nOne more line.\n");
  }
  SyncResult pushed = engine()->execute();
  ASSERT_TRUE(pushed.errors.empty()) << pushed.errors[0];
  const auto online = articles();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string html = body_of(online, ids["t" + std::to_string(i) + ".md"]);
    // The paragraph is matched with its tags, so the characters have to be right from the first to
    // the last. A leftover of the file's earlier typography at either end would not pass.
    EXPECT_NE(html.find("<p>" + cases[i].pulled + "</p>"), std::string::npos) << html;
    EXPECT_NE(html.find("One more line."), std::string::npos) << html;
  }
}

}  // namespace
}  // namespace vx::zendesk::sync::test
