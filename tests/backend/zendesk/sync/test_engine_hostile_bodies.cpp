// Article bodies a help centre may hold that no writer means: elements
// nested thousands deep, bytes that are no UTF-8. Each such article is
// pulled whole or fails alone, named, while the run's other articles sync.
#include <algorithm>
#include <map>

#include "deep_files.hpp"
#include "engine_fixture.hpp"

namespace vx::zendesk::sync::test {
namespace {

using vx::test::read_file;

// The pulled files by article id.
std::map<std::int64_t, std::string> pulled_files(const fs::path& dir) {
  std::map<std::int64_t, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string text = read_file(entry.path());
    const std::size_t at = text.find("zendesk_id: ");
    if (at != std::string::npos) out[std::stoll(text.substr(at + 12))] = text;
  }
  return out;
}

std::string nested(const std::string& open, const std::string& close, std::size_t depth, const std::string& inner) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += inner;
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

// Its innermost text is in the pulled file, or the article failed with an
// error that names it: never a file without it and no word.
TEST_F(EngineTest, ADeeplyNestedBodyKeepsItsInnermostTextOrFailsNamed) {
  struct Case {
    std::string name;
    std::string open;
    std::string close;
    std::size_t depth;
  };
  const std::vector<Case> cases = {
      {"div 300", "<div>", "</div>", 300},
      {"blockquote 300", "<blockquote>", "</blockquote>", 300},
      {"list 300", "<ul><li>", "</li></ul>", 300},
      {"span 300", "<p><span class=\"x\">", "</span></p>", 300},
      {"div 5000", "<div>", "</div>", 5000},
      {"blockquote 5000", "<blockquote>", "</blockquote>", 5000},
      {"list 5000", "<ul><li>", "</li></ul>", 5000},
  };
  auto e = engine();
  e->resolve_hierarchy();
  const std::int64_t sid = *config.categories[0]->sections[0]->section_id;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    hc.add("articles", article_record(9700 + static_cast<std::int64_t>(i), sid, "Deep " + c.name,
                                      "<p>Outer words.</p>" + nested(c.open, c.close, c.depth, "Innermost words.") +
                                          "<p>Closing words.</p>"));
  }
  hc.add("articles", article_record(9799, sid, "Plain article", "<p>Plain words.</p>"));
  // The plan foresees what the sync will fail on.
  std::map<std::int64_t, std::string> foreseen;
  for (const auto& item : engine()->plan()) {
    if (item.remote && !item.error.empty()) foreseen[item.remote->id] = item.error;
  }
  SyncResult result = engine()->execute();
  const auto files = pulled_files(section_dir);
  ASSERT_EQ(files.count(9799), 1U);
  EXPECT_NE(files.at(9799).find("Plain words."), std::string::npos);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::int64_t id = 9700 + static_cast<std::int64_t>(i);
    auto file = files.find(id);
    if (file != files.end()) {
      EXPECT_NE(file->second.find("Innermost words."), std::string::npos) << file->second.substr(0, 2000);
      EXPECT_NE(file->second.find("Closing words."), std::string::npos);
      EXPECT_EQ(foreseen.count(id), 0U) << foreseen[id];
      continue;
    }
    bool named = false;
    for (const auto& error : result.errors) named = named || error.find(std::to_string(id)) != std::string::npos;
    EXPECT_TRUE(named) << "article " << id << " neither pulled nor named in an error";
    EXPECT_NE(foreseen[id].find("article " + std::to_string(id) + ": the body nests elements "), std::string::npos)
        << "the plan did not foresee the failure of article " << id << ": " << foreseen[id];
  }
}

// An article a file already holds, nested too deep to convert online: its
// file is named in an error and left as it is, and the run goes on.
TEST_F(EngineTest, AFileWhoseArticleIsNestedTooDeepIsNamedAndTheRunGoesOn) {
  auto e = engine();
  e->resolve_hierarchy();
  const std::int64_t sid = *config.categories[0]->sections[0]->section_id;
  hc.add("articles", article_record(9801, sid, "Known", "<p>Known words.</p>"));
  hc.add("articles", article_record(9802, sid, "Other", "<p>Other words.</p>"));
  ASSERT_TRUE(engine()->execute().errors.empty());
  const auto files = pulled_files(section_dir);
  ASSERT_EQ(files.size(), 2U);
  fs::path known;
  for (const auto& entry : fs::directory_iterator(section_dir)) {
    if (read_file(entry.path()).find("zendesk_id: 9801") != std::string::npos) known = entry.path();
  }
  ASSERT_FALSE(known.empty());
  const std::string before = read_file(known);
  hc.edit("articles", 9801, [&](Value& a) {
    a.as_map().set("body", nested("<div>", "</div>", 5000, "Innermost words."));
  });
  hc.edit("articles", 9802, [&](Value& a) { a.as_map().set("body", std::string("<p>Other words, edited.</p>")); });
  SyncResult result = engine()->execute();
  bool named = false;
  for (const auto& error : result.errors) named = named || error.find(known.filename().string()) != std::string::npos;
  EXPECT_TRUE(named) << (result.errors.empty() ? std::string("no error") : result.errors[0]);
  EXPECT_EQ(read_file(known), before);
  const auto after = pulled_files(section_dir);
  ASSERT_EQ(after.count(9802), 1U);
  EXPECT_NE(after.at(9802).find("Other words, edited."), std::string::npos);
}

// Local files nested deeper than a pull converts: each deep one is refused
// in the plan and in the sync, named, before anything is sent for it; the
// shallow ones (whatever their Markdown looks like) are created.
TEST_F(EngineTest, AFileNestedDeeperThanAPullTakesIsRefusedBeforeItIsSent) {
  const std::vector<DeepFile> cases = deep_files();
  for (const auto& c : cases) write(c.name, c.text);
  auto error_of = [&](const std::vector<std::string>& errors, const DeepFile& c) {
    for (const auto& error : errors) {
      if (error.find((section_dir / c.name).string()) != std::string::npos) return error;
    }
    return std::string();
  };
  std::vector<std::string> planned;
  for (const auto& item : engine()->plan()) {
    if (!item.error.empty()) planned.push_back(item.message);
  }
  SyncResult result = engine()->execute();
  std::vector<std::string> titles_sent;
  for (const auto& request : hc.requests()) {
    if (request.method != "POST" && request.method != "PUT") continue;
    for (const auto& c : cases) {
      if (request.body.find("\"" + c.title + "\"") != std::string::npos) titles_sent.push_back(c.title);
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool sent = std::find(titles_sent.begin(), titles_sent.end(), c.title) != titles_sent.end();
    const std::string text = read(c.name);
    if (c.depth.empty()) {
      EXPECT_TRUE(sent);
      EXPECT_EQ(error_of(result.errors, c), "");
      EXPECT_NE(text.find("zendesk_id: "), std::string::npos);
      continue;
    }
    const std::string said = "the body nests elements " + c.depth + " deep, more than the 1000";
    EXPECT_NE(error_of(planned, c).find(said), std::string::npos) << error_of(planned, c);
    EXPECT_NE(error_of(result.errors, c).find(said), std::string::npos) << error_of(result.errors, c);
    EXPECT_FALSE(sent);
    EXPECT_EQ(text, c.text);
  }
  EXPECT_EQ(articles().size(), 2U);
}

// A file nested deeper than the conversion to HTML takes at all (100,000
// quotes): the plan and the sync name it, nothing is sent for it, and the
// run's other file is created.
TEST_F(EngineTest, AFileNestedDeeperThanItsConversionTakesIsNamedAndTheRunGoesOn) {
  write("deep.md", "---\ntitle: Very deep\n---\n\n" + std::string(100000, '>') + " deep\n");
  write("fine.md", "---\ntitle: Fine\n---\n\nfine\n");
  const std::string file = (section_dir / "deep.md").string();
  const std::string said = "the text nests 100003 deep, more than the 20000 its conversion to HTML takes";
  bool planned = false;
  for (const auto& item : engine()->plan()) {
    if (!item.error.empty() && item.message.find(file) != std::string::npos) {
      planned = item.message.find(said) != std::string::npos;
    }
  }
  EXPECT_TRUE(planned);
  SyncResult result = engine()->execute();
  ASSERT_EQ(result.errors.size(), 1U);
  EXPECT_NE(result.errors[0].find(file), std::string::npos) << result.errors[0];
  EXPECT_NE(result.errors[0].find(said), std::string::npos) << result.errors[0];
  ASSERT_EQ(articles().size(), 1U);
  EXPECT_EQ(articles()[0].as_map().at("title").as_string(), "Fine");
}

// Bytes that are no UTF-8 in an article's body, title or labels: that
// article fails with an error naming it, the field and the bytes, and the
// run's others sync.
TEST_F(EngineTest, AnArticleWhoseTextIsNoUtf8FailsNamingItAndTheBytes) {
  struct Case {
    std::string name;
    std::string title;
    std::string body;
    std::vector<std::string> labels;
    std::string field;  // as the error must name it
    std::string bytes;  // as the error must show them
  };
  const std::vector<Case> cases = {
      {"body", "Bad body", "<p>caf\xE9 au lait</p>", {}, "body", "\\xe9"},
      {"body with links", "Links",
       "<p><a href=\"https://example.com/\">x</a> \xFF\xFE <a href=\"https://example.com/y\">y</a></p>", {}, "body",
       "\\xff"},
      {"title", "Titre caf\xE9", "<p>Fine body.</p>", {}, "title", "\\xe9"},
      {"label", "Labelled", "<p>Fine body.</p>", {"fine", "ok\xFF"}, "label", "ok\\xff"},
  };
  auto e = engine();
  e->resolve_hierarchy();
  const std::int64_t sid = *config.categories[0]->sections[0]->section_id;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Value r = article_record(9900 + static_cast<std::int64_t>(i), sid, cases[i].title, cases[i].body);
    Value labels = Value::list();
    for (const auto& label : cases[i].labels) labels.as_list().items.emplace_back(label);
    r.as_map().set("label_names", labels);
    hc.add("articles", r);
  }
  hc.add("articles", article_record(9999, sid, "Plain article", "<p>Plain words.</p>"));
  SyncResult result = engine()->execute();
  const auto files = pulled_files(section_dir);
  ASSERT_EQ(files.count(9999), 1U);
  EXPECT_NE(files.at(9999).find("Plain words."), std::string::npos);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string id = std::to_string(9900 + i);
    EXPECT_EQ(files.count(9900 + static_cast<std::int64_t>(i)), 0U);
    bool named = false;
    for (const auto& error : result.errors) {
      named = named || (error.find(id) != std::string::npos && error.find(cases[i].bytes) != std::string::npos &&
                        error.find(cases[i].field) != std::string::npos);
    }
    EXPECT_TRUE(named) << "no error names article " << id << ", its " << cases[i].field << " and " << cases[i].bytes
                       << "; errors: "
                       << (result.errors.empty() ? std::string("none") : result.errors[0]);
  }
}

}  // namespace
}  // namespace vx::zendesk::sync::test
