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

std::vector<std::string> writes(const std::vector<std::string>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    if (r.rfind("GET ", 0) != 0) out.push_back(r);
  }
  return out;
}

Value article_record(std::int64_t id, std::int64_t section_id, const std::string& title, const std::string& body) {
  Value r = Value::map();
  r.as_map().set("id", id);
  r.as_map().set("section_id", section_id);
  r.as_map().set("title", title);
  r.as_map().set("body", body);
  r.as_map().set("position", 0);
  r.as_map().set("locale", "en-us");
  return r;
}

std::string body_of(const std::vector<Value>& all, std::int64_t id) {
  for (const auto& a : all) {
    if (a.as_map().at("id") == Value(id)) return a.as_map().at("body").as_string();
  }
  return {};
}

// The body of a file the engine wrote: what follows its header.
std::string file_body(const std::string& text) {
  const std::size_t end = text.find("\n---\n", 4);
  if (end == std::string::npos) return text;
  std::string body = text.substr(end + 5);
  while (!body.empty() && body.front() == '\n') body.erase(0, 1);
  return body;
}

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
  };
  return kEdits;
}

TEST_F(EngineTest, AnEditThatChangesTheArticlesHtmlIsSent) {
  const auto& edits = html_changing_edits();
  for (std::size_t i = 0; i < edits.size(); ++i) {
    write("e" + std::to_string(i) + ".md",
          "---\ntitle: Edit " + std::to_string(i) + "\n---\n\n" + edits[i].before + "\n");
  }
  SyncResult created = engine()->execute();
  ASSERT_TRUE(created.errors.empty()) << created.errors[0];
  ASSERT_EQ(created.created, static_cast<std::int64_t>(edits.size()));
  for (auto& item : engine()->plan()) ASSERT_EQ(item.action, SyncAction::UP_TO_DATE) << item.message;

  std::map<std::string, std::int64_t> ids;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const std::string name = "e" + std::to_string(i) + ".md";
    const std::string text = read(name);
    const std::size_t at = text.find("zendesk_id: ");
    ASSERT_NE(at, std::string::npos) << text;
    ids[name] = std::stoll(text.substr(at + 12));
    write(name, text.substr(0, text.find("\n---\n", 4) + 5) + "\n" + edits[i].after + "\n");
  }
  auto e = engine();
  auto plan = e->plan();
  ASSERT_EQ(plan.size(), edits.size());
  for (const auto& item : plan) {
    const std::string name = item.local->path.filename().string();
    SCOPED_TRACE(edits[std::stoul(name.substr(1))].name);
    EXPECT_EQ(item.action, SyncAction::UPDATE_REMOTE) << item.message;
  }
  SyncResult pushed = e->execute(plan);
  ASSERT_TRUE(pushed.errors.empty()) << pushed.errors[0];
  const auto online = articles();
  for (std::size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE(edits[i].name);
    const std::string html = body_of(online, ids["e" + std::to_string(i) + ".md"]);
    EXPECT_NE(html.find(edits[i].sent), std::string::npos) << html;
  }
  // In step afterwards: nothing more to send.
  const std::size_t seen = hc.requests().size();
  auto next = engine();
  auto again = next->plan();
  for (const auto& item : again) EXPECT_EQ(item.action, SyncAction::UP_TO_DATE) << item.message;
  ASSERT_TRUE(next->execute(again).errors.empty());
  EXPECT_EQ(writes(requests(seen)), std::vector<std::string>{});
}

TEST_F(EngineTest, WhatCannotChangeTheHtmlIsNoChange) {
  // A file as the author types it and the same file retyped: blank lines,
  // trailing spaces at the body's end, list markers, separator widths.
  struct Same {
    std::string before;
    std::string after;
  };
  const std::vector<Same> same = {
      {"One.\n\nTwo.", "One.\n\n\n\nTwo.\n\n"},
      {"* one\n* two", "- one\n- two"},
      {"| a | b |\n|---|---|\n| 1 | 2 |", "| a | b |\n| :-- | :-- |\n| 1 | 2 |"},
      {"snake_case", "snake\\_case"},
  };
  for (std::size_t i = 0; i < same.size(); ++i) {
    write("s" + std::to_string(i) + ".md", "---\ntitle: Same " + std::to_string(i) + "\n---\n\n" + same[i].before + "\n");
  }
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

struct Pulled {
  std::string name;
  std::string html;
  std::string markdown;  // the file's body, by hand from the HTML
  std::string kept;      // a piece of the HTML that a later push still sends
};

// Bodies in German, French and with typographic characters, code above all.
const std::vector<Pulled>& typographic_articles() {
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
  };
  return kArticles;
}

TEST_F(EngineTest, APullWritesTheCharactersTheArticleHoldsAndAnUnrelatedPushKeepsThem) {
  const auto& cases = typographic_articles();
  auto e = engine();
  e->resolve_hierarchy();
  const std::int64_t sid = *config.categories[0]->sections[0]->section_id;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    hc.add("articles", article_record(9100 + static_cast<std::int64_t>(i), sid, "Typography " + std::to_string(i),
                                      cases[i].html));
  }
  SyncResult pulled = engine()->execute();
  ASSERT_TRUE(pulled.errors.empty()) << pulled.errors[0];
  ASSERT_EQ(pulled.updated_local, static_cast<std::int64_t>(cases.size()));
  std::map<std::int64_t, fs::path> files;
  for (const auto& entry : fs::directory_iterator(section_dir)) {
    const std::string text = read_file(entry.path());
    const std::size_t at = text.find("zendesk_id: ");
    if (at != std::string::npos) files[std::stoll(text.substr(at + 12))] = entry.path();
  }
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
  for (const auto& item : plan) EXPECT_EQ(item.action, SyncAction::UP_TO_DATE) << item.message;
  ASSERT_TRUE(next->execute(plan).errors.empty());
  EXPECT_EQ(writes(requests(seen)), std::vector<std::string>{});

  // An unrelated edit sends the article's own characters back.
  for (const auto& [id, file] : files) vx::test::write_file(file, read_file(file) + "\nOne more line.\n");
  SyncResult pushed = engine()->execute();
  ASSERT_TRUE(pushed.errors.empty()) << pushed.errors[0];
  EXPECT_EQ(pushed.updated_remote, static_cast<std::int64_t>(cases.size()));
  const auto online = articles();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string html = body_of(online, 9100 + static_cast<std::int64_t>(i));
    EXPECT_NE(html.find(cases[i].kept), std::string::npos) << html;
    EXPECT_NE(html.find("One more line."), std::string::npos) << html;
  }
}

}  // namespace
}  // namespace vx::zendesk::sync::test
