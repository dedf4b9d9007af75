// The engine against the fake help centre over TLS: hierarchy resolution,
// plans, pushes and pulls, conflicts, deletions, and what each run leaves
// for the next.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "backend/core/json.hpp"
#include "backend/core/utf8.hpp"
#include "backend/zendesk/sync/content_hash.hpp"
#include "backend/zendesk/sync/markdown.hpp"
#include "engine_fixture.hpp"

namespace vx::zendesk::sync::test {
namespace {

using vx::test::read_file;

std::string id_text(const std::optional<std::int64_t>& id) { return id ? std::to_string(*id) : "?"; }

std::optional<Value> find_article(const std::vector<Value>& all, std::int64_t id) {
  for (const auto& a : all) {
    if (a.as_map().at("id").as_int() == id) return a;
  }
  return std::nullopt;
}

TEST_F(EngineTest, HierarchyIsCreatedOnceThenValidatedById) {
  std::size_t mark = log_mark();
  engine()->resolve_hierarchy();
  const auto& category = *config.categories[0];
  const auto& section = *category.sections[0];
  ASSERT_TRUE(category.category_id && section.section_id);
  const std::string cid = id_text(category.category_id), sid = id_text(section.section_id);
  EXPECT_EQ(requests(), (std::vector<std::string>{
                            "GET /api/v2/guide/permission_groups",
                            // Missing from two readings alike, each is created.
                            "GET /api/v2/help_center/en-us/categories",
                            "GET /api/v2/help_center/en-us/categories",
                            "POST /api/v2/help_center/en-us/categories",
                            "GET /api/v2/help_center/en-us/categories/" + cid + "/sections",
                            "GET /api/v2/help_center/en-us/categories/" + cid + "/sections",
                            "POST /api/v2/help_center/en-us/categories/" + cid + "/sections",
                        }));
  EXPECT_EQ(logged_since(mark), (std::vector<std::string>{"Default permission group: 'Everyone' (ID: 7)",
                                                          "Created category: 'Guides' (ID: " + cid + ")",
                                                          "Created section: 'Basics' (ID: " + sid + ")"}));
  std::size_t seen = hc.requests().size();
  mark = log_mark();
  auto again = engine();
  again->resolve_hierarchy();
  EXPECT_EQ(requests(seen), (std::vector<std::string>{"GET /api/v2/guide/permission_groups",
                                                      "GET /api/v2/help_center/en-us/categories/" + cid,
                                                      "GET /api/v2/help_center/en-us/sections/" + sid}));
  EXPECT_EQ(logged_since(mark, "INFO"),
            (std::vector<std::string>{"Default permission group: 'Everyone' (ID: 7)",
                                      "Category validated: 'Guides' (ID: " + cid + ")",
                                      "Section validated: 'Basics' (ID: " + sid + ")"}));
  EXPECT_EQ(again->default_permission_group_id(), 7);
}

TEST_F(EngineTest, HierarchyFindsByNameSkipsUnknownIdsAndMovesPositions) {
  hc.add("categories", json::parse(R"({"id": 10, "name": "GUIDES", "position": 4})"));
  hc.add("categories", json::parse(R"({"id": 11, "name": "guides", "position": 0})"));
  hc.add("sections", json::parse(R"({"id": 20, "category_id": 99, "name": "Basics", "position": 0})"));
  config = make_config(
      "categories:\n- name: Guides\n  directory: guides\n  sections:\n  - {name: Basics, directory: basics}\n"
      "- {category_id: 555, directory: gone, sections: [{name: S, directory: s}]}\n- {directory: nameless}\n");
  std::size_t mark = log_mark();
  auto e = engine();
  e->resolve_hierarchy();
  EXPECT_EQ(config.categories[0]->category_id, 10);  // the first listed of the case-insensitive matches
  EXPECT_FALSE(config.categories[1]->category_id);
  EXPECT_NE(config.categories[0]->sections[0]->section_id, 20);  // only the category's own sections count
  const std::string sid = id_text(config.categories[0]->sections[0]->section_id);
  EXPECT_EQ(requests(), (std::vector<std::string>{
                            "GET /api/v2/guide/permission_groups",
                            "GET /api/v2/help_center/en-us/categories",
                            "PUT /api/v2/help_center/categories/10",
                            "GET /api/v2/help_center/en-us/categories/10/sections",
                            "GET /api/v2/help_center/en-us/categories/10/sections",
                            "POST /api/v2/help_center/en-us/categories/10/sections",
                            "GET /api/v2/help_center/en-us/categories/555",
                        }));
  EXPECT_EQ(logged_since(mark), (std::vector<std::string>{
                                    "Default permission group: 'Everyone' (ID: 7)",
                                    "Found existing category: 'Guides' (ID: 10)",
                                    "Updated category 'Guides' position: 4 -> 0",
                                    "Created section: 'Basics' (ID: " + sid + ")",
                                    "Category ID 555 not found (404). Skipping category 'gone'.",
                                    "Category 'nameless' has no ID or name. Skipping.",
                                }));
  auto tracked = e->state().get_tracked_sections();
  ASSERT_EQ(tracked.size(), 1U);
  EXPECT_EQ(tracked[0].category_id(), 10);
}

// Pushing two new articles, one linking to the other, then planning again:
// everything is up to date, also when the help centre typesets the bodies.
TEST_F(EngineTest, PushedArticlesPlanUpToDate) {
  for (bool typography : {false, true}) {
    SCOPED_TRACE(typography);
    hc.set_typography(typography);
    const std::string sub = typography ? "typeset" : "plain";
    config = make_config("categories:\n- name: Guides " + sub + "\n  directory: guides\n  sections:\n  - {name: Basics, directory: " +
                         sub + "}\n");
    section_dir = root / "articles/guides" / sub;
    write("a.md", "---\ntitle: Alpha\nlabels: [x, y]\n---\n\nSee [Beta](./b.md#part) and \"quotes\" -- here...\n");
    write("b.md", "---\ntitle: Beta\ndraft: true\n---\n\n## Part\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```sql\nselect 1\n```\n");
    std::size_t seen = hc.requests().size();
    SyncResult result = engine()->execute();
    EXPECT_EQ(result.created, 2);
    EXPECT_EQ(result.relinked, 1);
    EXPECT_TRUE(result.errors.empty()) << result.errors[0];
    auto [fa, body_a] = parse_frontmatter(read("a.md"));
    auto [fb, body_b] = parse_frontmatter(read("b.md"));
    const std::int64_t a = *fa.zendesk_id_value(), b = *fb.zendesk_id_value();
    const std::string sid = id_text(config.categories[0]->sections[0]->section_id);
    EXPECT_EQ(body_a, "See [Beta](./b.md#part) and \"quotes\" -- here...");  // the file keeps its relative link
    EXPECT_EQ(fa.section_id_value(), *config.categories[0]->sections[0]->section_id);
    auto executed = requests(seen);
    executed.erase(executed.begin(), executed.begin() + 7);  // the hierarchy's seven
    EXPECT_EQ(executed, (std::vector<std::string>{
                            "GET /api/v2/help_center/en-us/sections/" + sid + "/articles",
                            "POST /api/v2/help_center/en-us/sections/" + sid + "/articles",
                            "POST /api/v2/help_center/en-us/sections/" + sid + "/articles",
                            "GET /api/v2/help_center/en-us/articles/" + std::to_string(a),
                            "PUT /api/v2/help_center/articles/" + std::to_string(a) + "/translations/en-us",
                        }));
    auto stored_a = find_article(articles(), a);
    ASSERT_TRUE(stored_a);
    const std::string html = stored_a->as_map().at("body").as_string();
    EXPECT_NE(html.find("https://acme.zendesk.com/hc/en-us/articles/" + std::to_string(b) + "#part"),
              std::string::npos)
        << html;
    EXPECT_EQ(stored_a->as_map().at("permission_group_id"), Value(7));
    EXPECT_EQ(find_article(articles(), b)->as_map().at("draft"), Value(true));

    std::string state_bytes = read_file(root / "articles/.sync-state.json");
    auto next = engine();
    auto plan = next->plan();
    EXPECT_EQ(actions(plan), (std::vector<SyncAction>{SyncAction::UP_TO_DATE, SyncAction::UP_TO_DATE}));
    SyncResult quiet = next->execute(plan);
    EXPECT_EQ(quiet.up_to_date, 2);
    EXPECT_EQ(read_file(root / "articles/.sync-state.json"), state_bytes);
  }
}

TEST_F(EngineTest, PulledArticlesKeepTheirCodeAndReplaceNoFile) {
  auto e = engine();
  e->resolve_hierarchy();
  const std::int64_t sid = *config.categories[0]->sections[0]->section_id;
  hc.set_typography(true);
  hc.add("articles", article_record(5001, sid, "Pulled One",
                                    "<p>Say \u201Chello\u201D \u2014 twice</p><pre><code>a\n\n\nb\n</code></pre>"));
  hc.add("articles", article_record(5002, sid, "Linker",
                                    "<p>To <a href=\"https://acme.zendesk.com/hc/en-us/articles/5001-slug\">one</a> and "
                                    "<a href=\"https://acme.zendesk.com/hc/de/articles/5001-slug\">eins</a></p>",
                                    1));
  write("pulled-one.md", "---\ntitle: Taken\n---\n\nmine\n");
  write("pulled-one-5001.md", "---\ntitle: Taken too\n---\n\nmine too\n");
  SyncResult result = e->execute();
  EXPECT_TRUE(result.errors.empty()) << result.errors[0];
  EXPECT_EQ(result.updated_local, 2);
  EXPECT_EQ(parse_frontmatter(read("pulled-one.md")).second, "mine");
  EXPECT_EQ(parse_frontmatter(read("pulled-one-5001.md")).second, "mine too");
  auto [fm, body] = parse_frontmatter(read("pulled-one-5001-2.md"));
  EXPECT_EQ(fm.zendesk_id_value(), 5001);
  EXPECT_EQ(fm.title_text(), "Pulled One");
  // The article's own characters.
  EXPECT_EQ(body, "Say \u201Chello\u201D \u2014 twice\n\n```\na\n\n\nb\n```");
  // A link to an article pulled earlier in the run is a relative link; one
  // to its page in another locale stays that page's address.
  EXPECT_EQ(parse_frontmatter(read("linker.md")).second,
            "To [one](./pulled-one-5001-2.md) and [eins](https://acme.zendesk.com/hc/de/articles/5001-slug)");
  auto plan = engine()->plan();
  for (const auto& item : plan) {
    if (item.remote && (item.remote->id == 5001 || item.remote->id == 5002)) {
      EXPECT_EQ(item.action, SyncAction::UP_TO_DATE) << item.message;
    }
  }
}

// Which side changed since the last sync decides the action.
TEST_F(EngineTest, ChangesOnEitherSideAreDetected) {
  struct Case {
    bool local;
    bool remote;
    SyncAction action;
    const char* message;
  };
  const Case cases[] = {
      {false, false, SyncAction::UP_TO_DATE, "Content identical."},
      {true, false, SyncAction::UPDATE_REMOTE, "Local content changed."},
      {false, true, SyncAction::UPDATE_LOCAL, "Remote content changed."},
      {true, true, SyncAction::CONFLICT, "Both local and remote changed since last sync."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string name = "article" + std::to_string(n++) + ".md";
    write(name, "---\ntitle: Article\n---\n\nline a\nline b\n");
    (void)engine()->execute();
    auto id = parse_frontmatter(read(name)).first.zendesk_id_value();
    ASSERT_TRUE(id);
    if (c.local) write(name, read(name) + "local line\n");
    if (c.remote) hc.edit("articles", *id, [](Value& r) { r.as_map().set("body", "<p>line a<br>line c</p>"); });
    auto e = engine();
    auto plan = e->plan();
    auto it = std::find_if(plan.begin(), plan.end(), [&](const SyncItem& i) { return i.remote && i.remote->id == *id; });
    ASSERT_NE(it, plan.end());
    EXPECT_EQ(it->action, c.action);
    EXPECT_EQ(it->message, c.message);
    if (c.action == SyncAction::CONFLICT) {
      const std::string label = it->local->path.string();
      EXPECT_EQ(e->get_conflict_diff(*it).rfind("--- " + label + "\n+++ " + label + " (zendesk)\n@@ -1,3 +1,2 @@\n", 0), 0U)
          << e->get_conflict_diff(*it);
      e->resolve_conflict_as_pull(*it);
      EXPECT_EQ(it->action, SyncAction::UPDATE_LOCAL);
      SyncResult r = e->execute(plan);
      EXPECT_EQ(parse_frontmatter(read(name)).second, "line a  \nline c");
      EXPECT_EQ(r.conflicts, 0);
    } else {
      (void)e->execute(plan);
    }
    for (const auto& item : engine()->plan()) EXPECT_EQ(item.action, SyncAction::UP_TO_DATE) << item.message;
  }
}

// A tree last synced by a build that hashed bodies with their links as
// written: the stored hash of an article with a relative link is of the
// body as the file holds it. An edit on one side since then is that side's
// change alone, and the sync stores the hash in the form taken now, so the
// next run has nothing to do.
TEST_F(EngineTest, AHashStoredBeforeLinksWereTakenByIdStillTellsWhichSideChanged) {
  auto e = engine();
  e->resolve_hierarchy();
  const std::int64_t sid = *config.categories[0]->sections[0]->section_id;
  const std::string url = "https://acme.zendesk.com/hc/en-us/articles/8002";
  hc.add("articles", article_record(8001, sid, "A", "", 0));
  hc.add("articles", article_record(8002, sid, "B", markdown_to_html("Bee."), 1));
  // SHA-256 of "See [B](./b.md) first." (white space already single).
  const std::string stored_before = "7a5164270247e180e84c24a40511234adb1fbb8300864e3550d27533eaabc21c";
  struct Case {
    const char* local_body;   // the file's body after the edit
    const char* remote_body;  // Markdown of the help centre's body after the edit
    SyncAction action;
    const char* message;
    const char* stored_after;  // SHA-256 (python3) of the body with the link as the article URL and one LF
  };
  const Case cases[] = {
      {"See [B](./b.md) first. Edited here.", "See [B](URL) first.", SyncAction::UPDATE_REMOTE,
       "Local content changed.", "a1d319139ab68e904c0fc5e5b854a38441bd7619c4e928ac65bf51c905e2f8e4"},
      {"See [B](./b.md) first.", "See [B](URL) first. Edited there.", SyncAction::UPDATE_LOCAL,
       "Remote content changed.", "e64a7aec1c60ce66bf259504e40ce114559a023af81496cd92c7040c86aed3ba"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::string remote_md = c.remote_body;
    remote_md.replace(remote_md.find("URL"), 3, url);
    hc.edit("articles", 8001, [&](Value& r) { r.as_map().set("body", markdown_to_html(remote_md)); });
    write("a.md", "---\ntitle: A\nzendesk_id: 8001\nposition: 0\n---\n\n" + std::string(c.local_body) + "\n");
    write("b.md", "---\ntitle: B\nzendesk_id: 8002\nposition: 1\n---\n\nBee.\n");
    {
      SyncState state(root / "articles");
      state.set_hash(8001, stored_before);
      state.set_hash(8002, "619dff1344ce41bb156dacaebcadad1e8c4cf7ed0a532253d279b42ec15445c5");  // SHA-256 of "Bee."
      state.save();
    }
    auto upgraded = engine();
    auto plan = upgraded->plan();
    auto it = std::find_if(plan.begin(), plan.end(), [](const SyncItem& i) { return i.remote && i.remote->id == 8001; });
    ASSERT_NE(it, plan.end());
    EXPECT_EQ(it->action, c.action) << it->message;
    EXPECT_EQ(it->message, c.message);
    if (it->action != c.action) continue;
    SyncResult result = upgraded->execute(plan);
    ASSERT_TRUE(result.errors.empty()) << result.errors[0];
    EXPECT_EQ(SyncState(root / "articles").get_hash(8001), std::optional<std::string>(c.stored_after));

    const std::string state_bytes = read_file(root / "articles/.sync-state.json");
    const std::size_t seen = hc.requests().size();
    auto again = engine();
    auto next = again->plan();
    for (const auto& item : next) EXPECT_EQ(item.action, SyncAction::UP_TO_DATE) << item.message;
    (void)again->execute(next);
    for (const auto& request : requests(seen)) EXPECT_EQ(request.rfind("GET ", 0), 0U) << request;
    EXPECT_EQ(read_file(root / "articles/.sync-state.json"), state_bytes);
  }
}

TEST_F(EngineTest, AConflictSettledByHandPushesTheEditedFile) {
  write("a.md", "---\ntitle: A\n---\n\nfirst\n");
  (void)engine()->execute();
  const auto id = *parse_frontmatter(read("a.md")).first.zendesk_id_value();
  write("a.md", read("a.md") + "local\n");
  hc.edit("articles", id, [](Value& r) { r.as_map().set("body", "<p>remote</p>"); });
  auto e = engine();
  auto plan = e->plan();
  ASSERT_EQ(plan[0].action, SyncAction::CONFLICT);
  EXPECT_EQ(e->get_remote_markdown(plan[0]), "remote\n");
  write("a.md", "---\ntitle: A merged\nzendesk_id: " + std::to_string(id) + "\n---\n\nmerged by hand\n");
  e->resolve_conflict_after_manual_edit(plan[0]);
  EXPECT_EQ(plan[0].action, SyncAction::UPDATE_REMOTE);
  EXPECT_EQ(plan[0].message, "Conflict resolved: pushing manually edited version.");
  EXPECT_EQ(plan[0].local->body_hash, content_hash("merged by hand"));
  SyncResult result = e->execute(plan);
  EXPECT_EQ(result.updated_remote, 1);
  EXPECT_EQ(find_article(articles(), id)->as_map().at("title"), Value("A merged"));
  EXPECT_EQ(engine()->plan()[0].action, SyncAction::UP_TO_DATE);
}

// Gone on a later page, the pages read are part of the section: that
// listing ends the run (test_engine_listing.cpp). A 404 on the first page
// is the section gone only when the help centre no longer has it; a
// section it still has failed its listing.
TEST_F(EngineTest, ASectionGoneBeforeItsFirstPageListsNothing) {
  struct Case {
    const char* name;
    bool gone;  // removed online before its listing is read
  };
  for (const Case& c : {Case{"still there", false}, Case{"gone", true}}) {
    SCOPED_TRACE(c.name);
    auto e = engine();
    e->resolve_hierarchy();
    const std::int64_t id = *config.categories[0]->sections[0]->section_id;
    const std::string sid = std::to_string(id);
    const std::string path = "/api/v2/help_center/en-us/sections/" + sid + "/articles";
    if (c.gone) {
      hc.rearrange("sections", [&](std::vector<Value>& all) {
        all.erase(std::remove_if(all.begin(), all.end(),
                                 [&](const Value& r) { return r.as_map().at("id").as_int() == id; }),
                  all.end());
      });
    }
    hc.script("GET", path, {vx::test::FixtureAnswer::json(R"({"error": "RecordNotFound"})", 404)});
    std::size_t mark = log_mark();
    if (c.gone) {
      EXPECT_TRUE(e->fetch_remote_articles(*config.categories[0]->sections[0]).empty());
      EXPECT_EQ(logged_since(mark, "WARNING"),
                (std::vector<std::string>{"Section " + sid + " not found (404). Skipping."}));
      continue;
    }
    try {
      (void)e->fetch_remote_articles(*config.categories[0]->sections[0]);
      ADD_FAILURE() << "the listing was taken as the section's";
    } catch (const ZendeskListingError& error) {
      EXPECT_NE(std::string(error.what()).find("(ID: " + sid + ") failed on page 1: "), std::string::npos)
          << error.what();
    }
    EXPECT_EQ(logged_since(mark, "WARNING"), std::vector<std::string>{});
  }
}

TEST_F(EngineTest, EqualContentWithoutStoredHashThenARemoteEditIsPulled) {
  auto e = engine();
  e->resolve_hierarchy();
  const std::int64_t sid = *config.categories[0]->sections[0]->section_id;
  hc.add("articles", article_record(6001, sid, "Same", markdown_to_html("Same text.")));
  write("same.md", "---\ntitle: Same\nzendesk_id: 6001\n---\n\nSame text.\n");
  EXPECT_EQ(e->execute().up_to_date, 1);
  hc.edit("articles", 6001, [](Value& r) { r.as_map().set("body", "<p>Edited on the help centre.</p>"); });
  auto plan = engine()->plan();
  ASSERT_EQ(plan.size(), 1U);
  EXPECT_EQ(plan[0].action, SyncAction::UPDATE_LOCAL) << plan[0].message;
}

TEST_F(EngineTest, AnEditMadeAfterPlanningIsKept) {
  write("a.md", "---\ntitle: A\n---\n\nfirst\n");
  (void)engine()->execute();
  auto id = *parse_frontmatter(read("a.md")).first.zendesk_id_value();
  hc.edit("articles", id, [](Value& r) { r.as_map().set("body", "<p>remote</p>"); });
  auto e = engine();
  auto plan = e->plan();
  ASSERT_EQ(plan[0].action, SyncAction::UPDATE_LOCAL);
  const std::string edited = read("a.md") + "typed after planning\n";
  write("a.md", edited);
  SyncResult result = e->execute(plan);
  EXPECT_EQ(read("a.md"), edited);
  ASSERT_EQ(result.errors.size(), 1U);
  EXPECT_EQ(result.errors[0].rfind("Error syncing " + (section_dir / "a.md").string() + ": ", 0), 0U)
      << result.errors[0];
  EXPECT_NE(result.errors[0].find("changed since planning; not overwritten."), std::string::npos);
  EXPECT_EQ(result.updated_local, 0);
}

TEST_F(EngineTest, ACreationKeepsEditsMadeAfterPlanning) {
  write("a.md", "---\ntitle: A\n---\n\nplanned\n");
  auto e = engine();
  auto plan = e->plan();
  write("a.md", "---\ntitle: A\nextra_key: kept\n---\n\nedited meanwhile\n");
  (void)e->execute(plan);
  auto [fm, body] = parse_frontmatter(read("a.md"));
  EXPECT_TRUE(fm.zendesk_id_value());
  EXPECT_EQ(body, "edited meanwhile");
  EXPECT_EQ(fm.extra.as_map().at("extra_key"), Value("kept"));
  // What was pushed was the planned body, so the next plan pushes the edit.
  auto next = engine()->plan();
  EXPECT_EQ(next[0].action, SyncAction::UPDATE_REMOTE);
}

// (A link to a file elsewhere in the article folder: one out of it is no
// article file.)
TEST_F(EngineTest, AnArticleFileThatIsALinkIsWrittenThrough) {
  vx::test::write_file(root / "articles/shared/a.md", "---\ntitle: A\n---\n\nshared body\n");
  fs::create_symlink(root / "articles/shared/a.md", section_dir / "a.md");
  (void)engine()->execute();
  EXPECT_TRUE(fs::is_symlink(section_dir / "a.md"));
  EXPECT_TRUE(parse_frontmatter(read_file(root / "articles/shared/a.md")).first.zendesk_id_value());
  auto plan = engine()->plan();
  ASSERT_EQ(plan.size(), 1U);
  EXPECT_EQ(plan[0].action, SyncAction::UP_TO_DATE);
  // Typography alone is no difference worth showing.
  hc.edit("articles", plan[0].remote->id, [](Value& r) { r.as_map().set("body", "<p>shared \u201Cbody\u201D</p>"); });
  auto e = engine();
  auto again = e->plan();
  SyncItem item = again[0];
  item.local->body_markdown = "shared \"body\"\n";
  EXPECT_EQ(e->get_conflict_diff(item), "");
}

TEST_F(EngineTest, ALinkLeftByAFailedFixUpIsRepairedNextRun) {
  write("a.md", "---\ntitle: A\n---\n\nTo [B](./b.md)\n");
  write("b.md", "---\ntitle: B\n---\n\nB\n");
  // The fix-up's body update never arrives (the transport retries once on
  // a fresh connection, so every attempt is dropped).
  hc.on_request([&](std::size_t, const vx::test::FixtureRequest& r) {
    return r.method == "PUT" && r.target.find("/translations/") != std::string::npos;
  });
  SyncResult first = engine()->execute();
  hc.on_request(nullptr);
  ASSERT_EQ(first.errors.size(), 1U);
  EXPECT_EQ(first.errors[0].rfind("Error during link fixup pass: ", 0), 0U) << first.errors[0];
  EXPECT_EQ(first.relinked, 0);
  const auto a = *parse_frontmatter(read("a.md")).first.zendesk_id_value();
  const auto b = *parse_frontmatter(read("b.md")).first.zendesk_id_value();
  EXPECT_NE(find_article(articles(), a)->as_map().at("body").as_string().find("href=\"./b.md\""), std::string::npos);
  SyncResult second = engine()->execute();
  EXPECT_EQ(second.relinked, 1);
  EXPECT_NE(find_article(articles(), a)->as_map().at("body").as_string().find("/articles/" + std::to_string(b)),
            std::string::npos);
}

TEST_F(EngineTest, ARemovedSectionIsDeletedWithEveryArticle) {
  config = make_config(
      "categories:\n- name: Guides\n  directory: guides\n  sections:\n  - {name: Basics, directory: basics}\n"
      "  - {name: Old, directory: old}\n");
  auto first = engine();
  (void)first->execute(std::vector<SyncItem>{});  // resolves nothing: tracks nothing yet
  first->resolve_hierarchy();
  const std::int64_t old = *config.categories[0]->sections[1]->section_id;
  (void)first->execute(std::vector<SyncItem>{});  // saves what the resolution tracked
  for (int i = 0; i < 250; ++i) hc.add("articles", article_record(70000 + i, old, "Old " + std::to_string(i), "<p>x</p>"));
  config = make_config(
      "categories:\n- name: Guides\n  directory: guides\n  sections:\n  - {name: Basics, directory: basics}\n"
      "sync: {push_deletes: true}\n");
  std::size_t mark = log_mark();
  auto e = engine();
  SyncResult result = e->execute();
  EXPECT_EQ(result.deleted, 1);
  EXPECT_TRUE(result.errors.empty());
  for (const auto& a : articles()) EXPECT_NE(a.as_map().at("section_id"), Value(old));
  EXPECT_FALSE(hc.record("sections", old));
  for (const auto& s : e->state().get_tracked_sections()) EXPECT_NE(s.id, old);
  auto lines = logged_since(mark, "INFO");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Deleted article 'Old ", 0) == 0; }),
            250);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Deleted section 'Old' (ID: " + std::to_string(old) + ")"), lines.end());
}

TEST_F(EngineTest, ARemovedCategoryGoesWithItsSections) {
  write("a.md", "---\ntitle: A\n---\n\nbody\n");
  (void)engine()->execute();
  const std::int64_t cid = *config.categories[0]->category_id, sid = *config.categories[0]->sections[0]->section_id;
  config = make_config("sync: {push_deletes: true}\n");
  std::size_t mark = log_mark();
  auto e = engine();
  auto plan = e->plan();
  EXPECT_EQ(actions(plan), (std::vector<SyncAction>{SyncAction::DELETE_SECTION, SyncAction::DELETE_CATEGORY}));
  EXPECT_EQ(plan[0].message, "Section 'Basics' (ID: " + std::to_string(sid) + ") removed from config.");
  EXPECT_EQ(plan[1].message, "Category 'Guides' (ID: " + std::to_string(cid) + ") removed from config.");
  SyncResult result = e->execute(plan);
  EXPECT_EQ(result.deleted, 2);
  EXPECT_TRUE(articles().empty());
  EXPECT_FALSE(hc.record("categories", cid));
  auto lines = logged_since(mark, "INFO");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Deleted category 'Guides' (ID: " + std::to_string(cid) + ")"),
            lines.end());
  EXPECT_TRUE(e->state().get_tracked_categories().empty());
  EXPECT_TRUE(e->state().get_tracked_sections().empty());
  EXPECT_TRUE(fs::exists(section_dir / "a.md"));  // the local tree is left alone
}

TEST_F(EngineTest, AMovedPositionAloneIsSent) {
  write("a.md", "---\ntitle: A\n---\n\nbody a\n");
  write("b.md", "---\ntitle: B\n---\n\nbody b\n");
  (void)engine()->execute();
  write("a.md", "---\ntitle: A\nzendesk_id: " + id_text(parse_frontmatter(read("a.md")).first.zendesk_id_value()) +
                    "\nposition: 9\n---\n\nbody a\n");
  write("b.md", "---\ntitle: B\nzendesk_id: " + id_text(parse_frontmatter(read("b.md")).first.zendesk_id_value()) +
                    "\nposition: 0\n---\n\nbody b\n");
  std::size_t mark = log_mark();
  SyncResult result = engine()->execute();
  EXPECT_EQ(result.up_to_date, 2);
  auto lines = logged_since(mark, "INFO");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Updated article 'A' position: 0 -> 1"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Updated article 'B' position: 1 -> 0"), lines.end());
  for (const auto& a : articles()) {
    EXPECT_EQ(a.as_map().at("position"), Value(a.as_map().at("title") == Value("A") ? 1 : 0));
  }
}

// One section where some articles are pushed and some pulled: once a sync
// has run, a second one with no change on either side changes nothing,
// positions included, and so does a sync after a pull into an existing
// file. The articles the tree created stand online where the files put
// them once the pulled ones were written; the pulled ones keep the places
// the help centre gave them (no file of theirs was moved).
TEST_F(EngineTest, ASecondSyncWithoutChangesSendsNothing) {
  auto e = engine();
  e->resolve_hierarchy();
  const std::int64_t sid = *config.categories[0]->sections[0]->section_id;
  hc.add("articles", article_record(9501, sid, "Billing & invoices", "<p>billing</p>", 1));
  hc.add("articles", article_record(9502, sid, "Zed", "<p>zed</p>", 0));
  hc.add("articles", article_record(9503, sid, "Later", "<p>later</p>", 7));
  write("a.md", "---\ntitle: A\n---\n\nbody a\n");
  write("c.md", "---\ntitle: C\n---\n\nbody c\n");
  write("05.prefixed.md", "---\ntitle: Prefixed\n---\n\nbody p\n");
  auto positions = [&] {
    std::map<std::string, std::int64_t> out;
    for (const auto& a : articles()) out[a.as_map().at("title").as_string()] = a.as_map().at("position").as_int();
    return out;
  };
  // Files by name: Zed (0), Billing (1), Prefixed (5), Later (7), then A
  // and C, which give none.
  const std::map<std::string, std::int64_t> placed{{"Zed", 0},      {"Billing & invoices", 1}, {"Prefixed", 2},
                                                   {"Later", 7},    {"A", 4},                  {"C", 5}};
  auto quiet = [&](const char* when) {
    SCOPED_TRACE(when);
    const std::size_t seen = hc.requests().size();
    SyncResult again = engine()->execute();
    EXPECT_TRUE(again.errors.empty()) << again.errors[0];
    for (const auto& r : requests(seen)) EXPECT_EQ(r.rfind("GET ", 0), 0U) << r;
    EXPECT_EQ(positions(), placed);
  };
  SyncResult first = e->execute();
  ASSERT_TRUE(first.errors.empty()) << first.errors[0];
  EXPECT_EQ(first.created, 3);
  EXPECT_EQ(first.updated_local, 3);
  quiet("after pushes and pulls");
  // A remote edit pulled into a file whose header has no position moves
  // no article.
  write("c.md", "---\ntitle: C\nzendesk_id: " + std::to_string(*parse_frontmatter(read("c.md")).first.zendesk_id_value()) +
                    "\n---\n\nbody c\n");
  const std::int64_t c = *parse_frontmatter(read("c.md")).first.zendesk_id_value();
  hc.edit("articles", c, [](Value& r) { r.as_map().set("body", "<p>body c, edited</p>"); });
  const auto before = positions();
  const std::size_t seen = hc.requests().size();
  SyncResult pulled = engine()->execute();
  EXPECT_EQ(pulled.updated_local, 1);
  for (const auto& r : requests(seen)) EXPECT_EQ(r.rfind("GET ", 0), 0U) << r;
  EXPECT_EQ(positions(), before);
  EXPECT_EQ(parse_frontmatter(read("c.md")).first.position, Value());
  quiet("after a pull into an existing file");
}

TEST_F(EngineTest, LocalReadingAndWrittenNames) {
  write("B.md", "---\ntitle: B\n---\n\nb\n");
  write("a.md", "---\ntitle: A\nposition: 9\n---\n\na\n");
  write("05.setup.md", "---\ntitle: Setup\n---\n\ns\n");
  write("notes.txt", "not an article");
  write("bad.md", "---\ntitle: [unclosed\n---\n");
  write("flag.md", "---\ndraft: 'yes'\n---\n");
  fs::create_directories(section_dir / "old.md");
  std::size_t mark = log_mark();
  auto e = engine();
  auto read_back = e->read_local_articles(*config.categories[0], *config.categories[0]->sections[0]);
  std::vector<std::string> names;
  for (const auto& a : read_back) {
    names.push_back(a->path.filename().string() + "@" + std::to_string(*a->frontmatter.position_value()));
  }
  // A header value of another kind is no reason to skip a file: it is kept
  // as read ('yes' quoted is text, not a flag).
  ASSERT_EQ(names, (std::vector<std::string>{"05.setup.md@0", "a.md@1", "B.md@2", "flag.md@3"}));
  EXPECT_EQ(read_back[3]->frontmatter.draft, Value("yes"));
  auto warnings = logged_since(mark, "WARNING");
  ASSERT_EQ(warnings.size(), 2U);
  for (const char* f : {"bad.md", "old.md"}) {
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
      return w.rfind("Failed to read " + (section_dir / f).string() + ": ", 0) == 0;
    })) << f;
  }
  struct Name {
    const char* title;
    std::int64_t id;
    const char* file;
  };
  const fs::path out = root / "articles/guides/written";
  SectionMapping written;
  written.directory = "written";
  for (const Name& n : {Name{"Getting Started", 42, "getting-started.md"}, Name{"What's new? (2024)", 42, "whats-new-2024.md"},
                        Name{"\u00DCber uns", 42, "\u00FCber-uns.md"}, Name{"???", 42, "article-42.md"},
                        Name{"Getting Started", 43, "getting-started-43.md"}, Name{"  Hello  World  ", 42, "hello--world.md"},
                        Name{"FAQ", 7, "faq.md"}, Name{"FAQ", 8, "faq-8.md"}, Name{"FAQ", 9, "faq-9.md"}}) {
    ArticleFrontmatter fm;
    fm.title = std::string(n.title);
    fm.zendesk_id = n.id;
    EXPECT_EQ(e->write_local_article(*config.categories[0], written, fm, "body"), out / n.file) << n.title;
  }
}

// A title longer than a file name may be (255 bytes) is pulled under a name
// cut where a character ends; a second article of the same title keeps the
// id suffix that tells the two apart. The next plan finds all of them.
TEST_F(EngineTest, LongTitlesArePulledUnderNamesThatFit) {
  auto e = engine();
  e->resolve_hierarchy();
  const std::int64_t sid = *config.categories[0]->sections[0]->section_id;
  const std::string long_latin(400, 'A');
  std::string cjk;  // 95 characters of 3 bytes each: 285 bytes
  for (int i = 0; i < 95; ++i) utf8::append(cjk, static_cast<char32_t>(0x4E00 + i));
  hc.add("articles", article_record(8001, sid, long_latin, "<p>latin</p>"));
  hc.add("articles", article_record(8002, sid, long_latin, "<p>latin again</p>", 1));
  hc.add("articles", article_record(8003, sid, cjk, "<p>cjk</p>", 2));
  hc.add("articles", article_record(8004, sid, cjk, "<p>cjk again</p>", 3));
  SyncResult result = e->execute();
  ASSERT_TRUE(result.errors.empty()) << result.errors[0];
  EXPECT_EQ(result.updated_local, 4);
  auto cjk_prefix = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) utf8::append(out, static_cast<char32_t>(0x4E00 + i));
    return out;
  };
  // 252 bytes hold 84 whole characters; the 247 left beside "-8004.md"
  // hold 82 (246 bytes), never a piece of the 83rd.
  const std::string cjk_cut = cjk_prefix(84);
  const std::set<std::string> expected = {std::string(252, 'a') + ".md", std::string(247, 'a') + "-8002.md",
                                          cjk_cut + ".md", cjk_prefix(82) + "-8004.md"};
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(section_dir)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, expected);
  for (const auto& name : names) EXPECT_LE(name.size(), 255U);
  EXPECT_EQ(parse_frontmatter(read(cjk_cut + ".md")).first.title, Value(cjk));
  EXPECT_EQ(parse_frontmatter(read(std::string(247, 'a') + "-8002.md")).first.zendesk_id, Value(8002));
  for (const auto& item : engine()->plan()) EXPECT_EQ(item.action, SyncAction::UP_TO_DATE) << item.message;
}

// A pull that cannot be written is reported with the article it was for.
TEST_F(EngineTest, AFailedPullNamesItsArticle) {
  config = make_config(
      "categories:\n- name: Guides\n  directory: guides\n  sections:\n  - {name: Blocked, directory: blocked}\n");
  vx::test::write_file(root / "articles/guides/blocked", "a file where the section's folder would be");
  auto e = engine();
  e->resolve_hierarchy();
  const std::int64_t sid = *config.categories[0]->sections[0]->section_id;
  const std::string title(400, 'B');
  hc.add("articles", article_record(8101, sid, title, "<p>x</p>"));
  SyncResult result = e->execute();
  ASSERT_EQ(result.errors.size(), 1U);
  const std::string expected = "Error syncing '" + title + "' (ID: 8101): ";
  EXPECT_EQ(result.errors[0].substr(0, expected.size()), expected);
}

// A header value of a kind its field cannot hold is kept as read: the file
// still claims its article, which is never pulled into a second file; a
// push that would have to send the value is reported instead of made, and
// once the header is mended the article syncs as before.
TEST_F(EngineTest, AHeaderValueOfAnotherKindKeepsItsArticle) {
  struct Case {
    const char* name;
    const char* line;    // of the header as the first sync wrote it
    const char* header;  // what replaces it
    const char* error;
  };
  const Case cases[] = {
      {"flag.md", "draft: false", "draft: 1", "draft: expected a boolean, got 1"},
      {"untitled.md", "title: untitled.md", "title:", "title: expected text, got None"},
      {"labels.md", "draft: false", "draft: false\nlabels: x", "labels: expected a list, got 'x'"},
  };
  for (const Case& c : cases) write(c.name, std::string("---\ntitle: ") + c.name + "\n---\n\nfirst\n");
  ASSERT_TRUE(engine()->execute().errors.empty());
  std::map<std::string, std::int64_t> ids;
  std::map<std::string, Value> bodies;
  for (const Case& c : cases) {
    auto [fm, body] = parse_frontmatter(read(c.name));
    ids[c.name] = *fm.zendesk_id_value();
    bodies[c.name] = find_article(articles(), ids[c.name])->as_map().at("body");
    std::string text = read(c.name);
    text.replace(text.find(c.line), std::strlen(c.line), c.header);
    write(c.name, text);
  }
  // A new file that cannot be sent, and one whose id is no id (named to
  // come last, so that no position moves).
  write("x-new.md", "---\ntitle: New\ndraft: 1\n---\n\nnew\n");
  write("y-noid.md", "---\ntitle: No id\nzendesk_id: abc\n---\n\nno id\n");
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(section_dir)) out.insert(entry.path().filename().string());
    return out;
  };
  const std::set<std::string> files = names();
  const std::size_t articles_before = articles().size();

  // Unchanged bodies: the odd values are read as they are and nothing moves.
  {
    auto e = engine();
    auto plan = e->plan();
    for (const auto& item : plan) {
      EXPECT_NE(item.action, SyncAction::PULL_NEW) << item.message;
      const std::string file = item.local ? item.local->path.filename().string() : "";
      if (file == "x-new.md" || file == "y-noid.md") {
        EXPECT_EQ(item.error, file == "x-new.md" ? "draft: expected a boolean, got 1"
                                               : "zendesk_id: expected an integer, got 'abc'");
        EXPECT_EQ(item.message, (section_dir / file).string() + ": " + item.error);
      } else {
        EXPECT_EQ(item.action, SyncAction::UP_TO_DATE) << file << ": " << item.message;
        EXPECT_EQ(item.error, "") << file;
      }
    }
    const std::size_t seen = hc.requests().size();
    SyncResult result = e->execute(plan);
    EXPECT_EQ(result.errors.size(), 2U);
    for (const auto& r : requests(seen)) EXPECT_EQ(r.rfind("GET ", 0), 0U) << r;
  }
  // Edited bodies: the push that would send the value is an error of the
  // run, and the article on the help centre stays as it was.
  for (const Case& c : cases) write(c.name, read(c.name) + "edited\n");
  {
    auto e = engine();
    auto plan = e->plan();
    const std::size_t seen = hc.requests().size();
    SyncResult result = e->execute(plan);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto it = std::find_if(plan.begin(), plan.end(), [&](const SyncItem& i) {
        return i.local && i.local->path.filename() == c.name;
      });
      ASSERT_NE(it, plan.end());
      EXPECT_EQ(it->error, c.error);
      EXPECT_EQ(it->message, (section_dir / c.name).string() + ": " + c.error);
      EXPECT_TRUE(std::any_of(result.errors.begin(), result.errors.end(), [&](const std::string& err) {
        return err == "Error syncing " + (section_dir / c.name).string() + ": " + c.error &&
               err.size() > std::strlen(c.error) && err.substr(err.size() - std::strlen(c.error)) == c.error;
      })) << c.error;
      EXPECT_EQ(find_article(articles(), ids[c.name])->as_map().at("body"), bodies[c.name]);
    }
    EXPECT_EQ(result.errors.size(), 5U);
    for (const auto& r : requests(seen)) EXPECT_EQ(r.rfind("GET ", 0), 0U) << r;
  }
  EXPECT_EQ(names(), files);
  EXPECT_EQ(articles().size(), articles_before);

  // Mended, each pushes its edit to its own article.
  for (const Case& c : cases) {
    write(c.name, "---\ntitle: " + std::string(c.name) + "\nzendesk_id: " + std::to_string(ids[c.name]) +
                      "\n---\n\nfirst\nedited\n");
  }
  fs::remove(section_dir / "x-new.md");
  fs::remove(section_dir / "y-noid.md");
  SyncResult mended = engine()->execute();
  EXPECT_TRUE(mended.errors.empty()) << mended.errors[0];
  EXPECT_EQ(mended.updated_remote, 3);
  EXPECT_EQ(mended.created, 0);
  EXPECT_EQ(articles().size(), articles_before);
}

// An id written as a float (a hand edit, or a tool that writes numbers
// that way) is no usable id, but it still names its article: the file is
// an error of the plan and the article is neither pulled into a second file
// nor adopted by another one with the same title and body.
TEST_F(EngineTest, AnIdWrittenAsAFloatStillKeepsItsArticle) {
  write("one.md", "---\ntitle: One\n---\n\nsame body\n");
  ASSERT_TRUE(engine()->execute().errors.empty());
  const std::int64_t id = *parse_frontmatter(read("one.md")).first.zendesk_id_value();
  const std::string float_id = std::to_string(id) + ".0";
  std::string text = read("one.md");
  const std::string line = "zendesk_id: " + std::to_string(id);
  ASSERT_NE(text.find(line), std::string::npos) << text;
  text.replace(text.find(line), line.size(), "zendesk_id: " + float_id);
  write("one.md", text);
  // A copy without an id that could otherwise adopt the article.
  write("two.md", "---\ntitle: One\n---\n\nsame body\n");
  const std::size_t articles_before = articles().size();

  auto e = engine();
  auto plan = e->plan();
  ASSERT_EQ(plan.size(), 2U);
  for (const auto& item : plan) {
    EXPECT_NE(item.action, SyncAction::PULL_NEW) << item.message;
    ASSERT_TRUE(item.local);
    if (item.local->path.filename() == "one.md") {
      EXPECT_EQ(item.error, "zendesk_id: expected an integer, got " + float_id);
    } else {
      EXPECT_EQ(item.action, SyncAction::CREATE_REMOTE) << item.message;
      EXPECT_EQ(item.message, "New local article: One");
    }
  }
  SyncResult result = e->execute(plan);
  EXPECT_EQ(result.errors.size(), 1U);
  EXPECT_EQ(result.created, 1);
  EXPECT_EQ(articles().size(), articles_before + 1);
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(section_dir)) files.insert(entry.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"one.md", "two.md"}));
  EXPECT_NE(parse_frontmatter(read("two.md")).first.zendesk_id_value(), std::optional<std::int64_t>(id));
}

// A file that another one links to is renamed or deleted after a sync:
// the holder's link, which the help centre has as the article's link, is
// still that article's link. The holder is not pushed with a dead link;
// once the article is in a file again (the renamed one, or the one the
// deleted article is pulled back into in the same run) the holder's link
// is rewritten to that file, and nothing else of the file changes. An edit of the holder
// is pushed with the article's link, and its file follows the rename too.
TEST_F(EngineTest, ALinkToARenamedOrDeletedFileStaysItsArticlesLink) {
  struct Case {
    const char* name;
    bool deleted;       // else renamed to 01.target-renamed.md
    bool holder_edited;
    const char* target_file;  // where the article's file is once the run is over
  };
  for (const Case& c : {Case{"renamed", false, false, "01.target-renamed.md"},
                        Case{"deleted", true, false, "target.md"},
                        Case{"renamed-and-edited", false, true, "01.target-renamed.md"}}) {
    SCOPED_TRACE(c.name);
    config = make_config("categories:\n- name: Guides " + std::string(c.name) +
                         "\n  directory: guides\n  sections:\n  - {name: Basics, directory: " + c.name + "}\n");
    section_dir = root / "articles/guides" / c.name;
    write("01.target.md", "---\ntitle: Target\n---\n\nThe target.\n");
    write("02.ref.md", "---\ntitle: Ref\n---\n\nSee [the target](./01.target.md#part).\n\n- one\n- two\n");
    SyncResult first = engine()->execute();
    ASSERT_TRUE(first.errors.empty()) << first.errors[0];
    const std::int64_t target = *parse_frontmatter(read("01.target.md")).first.zendesk_id_value();
    const std::int64_t ref = *parse_frontmatter(read("02.ref.md")).first.zendesk_id_value();
    const std::string target_link = "/articles/" + std::to_string(target) + "#part\"";
    const std::string online = hc.record("articles", ref)->as_map().at("body").as_string();
    ASSERT_NE(online.find(target_link), std::string::npos) << online;

    if (c.deleted) {
      fs::remove(section_dir / "01.target.md");
    } else {
      fs::rename(section_dir / "01.target.md", section_dir / "01.target-renamed.md");
    }
    std::string holder = read("02.ref.md");
    if (c.holder_edited) {
      holder.replace(holder.find("- one"), 5, "- one, edited");
      write("02.ref.md", holder);
    }
    const std::size_t seen = hc.requests().size();
    auto e = engine();
    auto plan = e->plan();
    auto item = std::find_if(plan.begin(), plan.end(), [&](const SyncItem& i) { return i.remote && i.remote->id == ref; });
    ASSERT_NE(item, plan.end());
    const SyncAction expected = c.holder_edited ? SyncAction::UPDATE_REMOTE
                                : c.deleted     ? SyncAction::UP_TO_DATE
                                                : SyncAction::UPDATE_LOCAL;
    EXPECT_EQ(item->action, expected) << item->message;
    SyncResult result = e->execute(plan);
    ASSERT_TRUE(result.errors.empty()) << result.errors[0];
    const std::string now_online = hc.record("articles", ref)->as_map().at("body").as_string();
    EXPECT_NE(now_online.find(target_link), std::string::npos) << now_online;
    EXPECT_EQ(now_online.find(".md"), std::string::npos) << now_online;
    if (!c.holder_edited) {
      // Nothing of the holder's body is sent (a deleted file's neighbours
      // move up and back while its article is pulled again).
      const auto sent = hc.requests();
      for (std::size_t i = seen; i < sent.size(); ++i) {
        if (vx::test::FakeHelpCentre::path_of(sent[i]).find("/articles/" + std::to_string(ref)) == std::string::npos) continue;
        EXPECT_EQ(sent[i].body.find("\"body\""), std::string::npos) << sent[i].method << " " << sent[i].body;
      }
    }

    // The holder ends up linking to the article's file, byte for byte the
    // same otherwise, and the run after that has nothing to do.
    auto settled = [&] {
      std::string expected_text = holder;
      expected_text.replace(expected_text.find("./01.target.md"), 14, std::string("./") + c.target_file);
      return expected_text;
    }();
    // (A deleted file's article is pulled back into a file in the run, and
    // the holder follows it in the same run.)
    EXPECT_EQ(read("02.ref.md"), settled);
    const std::size_t quiet_from = hc.requests().size();
    auto last = engine();
    auto quiet = last->plan();
    for (const auto& i : quiet) EXPECT_EQ(i.action, SyncAction::UP_TO_DATE) << i.message;
    (void)last->execute(quiet);
    for (const auto& request : requests(quiet_from)) EXPECT_EQ(request.rfind("GET ", 0), 0U) << request;
    EXPECT_EQ(read("02.ref.md"), settled);
  }
}

// A synced file whose header breaks while its article is edited online:
// the file is an error of the run, and its header's id line still names
// its article, which is neither pulled into a second file nor overwritten,
// and a link to the file stays that article's link. Once the header is
// mended, the usual comparison applies.
TEST_F(EngineTest, AFileWhoseHeaderBreaksKeepsItsArticle) {
  write("good.md", "---\ntitle: Good\n---\n\nGood body.\n");
  write("ref.md", "---\ntitle: Ref\n---\n\nSee [good](./good.md).\n");
  SyncResult first = engine()->execute();
  ASSERT_TRUE(first.errors.empty()) << first.errors[0];
  const std::int64_t id = *parse_frontmatter(read("good.md")).first.zendesk_id_value();
  std::string text = read("good.md");
  ASSERT_NE(text.find("title: Good\n"), std::string::npos) << text;
  text.replace(text.find("title: Good\n"), 12, "title: Good: now [broken\n");
  text.replace(text.find("Good body."), 10, "Good body, edited here.");
  write("good.md", text);
  hc.edit("articles", id, [](Value& r) { r.as_map().set("body", "<p>Good body, edited online.</p>"); });

  const std::size_t seen = hc.requests().size();
  auto e = engine();
  auto plan = e->plan();
  std::map<std::string, std::string> by_file;  // file (or pulled title): action, or the error
  for (const auto& item : plan) {
    const std::string name = item.local ? item.local->path.filename().string() : "pull " + item.remote->title;
    by_file[name] = item.error.empty() ? std::string(action_value(item.action)) : "error";
  }
  EXPECT_EQ(by_file, (std::map<std::string, std::string>{{"good.md", "error"}, {"ref.md", "up_to_date"}}));
  SyncResult result = e->execute(plan);
  EXPECT_EQ(result.errors.size(), 1U);
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(section_dir)) files.insert(entry.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"good.md", "ref.md"}));
  // No body is sent (a neighbour's position may move: the unreadable file
  // takes no place in the section's order).
  const auto sent = hc.requests();
  for (std::size_t i = seen; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].body.find("\"body\""), std::string::npos) << sent[i].method << " " << sent[i].body;
  }
  EXPECT_EQ(hc.record("articles", id)->as_map().at("body").as_string(), "<p>Good body, edited online.</p>");
  EXPECT_EQ(read("good.md"), text);

  // Mended: both sides changed since the last sync.
  text.replace(text.find("title: Good: now [broken\n"), 25, "title: 'Good: now mended'\n");
  write("good.md", text);
  auto mended = engine()->plan();
  auto it = std::find_if(mended.begin(), mended.end(), [&](const SyncItem& i) { return i.remote && i.remote->id == id; });
  ASSERT_NE(it, mended.end());
  EXPECT_EQ(it->action, SyncAction::CONFLICT) << it->message;
  EXPECT_EQ(it->message, "Both local and remote changed since last sync.");
  EXPECT_EQ(mended.size(), 2U);
}

// The help centre stores a new article but its answer never arrives: the
// next run adopts that article for the file instead of creating another.
// An article of the same title that is not the run's own (other content,
// or one the state knows) is never adopted.
TEST_F(EngineTest, AnArticleLeftByAnInterruptedCreateIsAdopted) {
  auto e = engine();
  e->resolve_hierarchy();
  const std::int64_t sid = *config.categories[0]->sections[0]->section_id;
  // Somebody's article under the title of a new file, with other content.
  hc.add("articles", article_record(9001, sid, "Other", "<p>their text</p>"));
  write("a.md", "---\ntitle: Lost answer\n---\n\nThe body that was sent.\n");
  write("other.md", "---\ntitle: Other\n---\n\nmy text\n");
  hc.on_answer([](std::size_t, const vx::test::FixtureRequest& r) {
    return r.method == "POST" && r.body.find("Lost answer") != std::string::npos;
  });
  SyncResult first = e->execute();
  hc.on_answer(nullptr);
  ASSERT_EQ(first.errors.size(), 1U) << first.errors[0];
  EXPECT_FALSE(parse_frontmatter(read("a.md")).first.zendesk_id_value());
  std::int64_t orphan = 0;
  for (const auto& a : articles()) {
    if (a.as_map().at("title") == Value("Lost answer")) orphan = a.as_map().at("id").as_int();
  }
  ASSERT_NE(orphan, 0);

  const std::size_t seen = hc.requests().size();
  std::size_t mark = log_mark();
  SyncResult second = engine()->execute();
  EXPECT_TRUE(second.errors.empty()) << second.errors[0];
  EXPECT_EQ(second.created, 0);
  for (const auto& r : requests(seen)) EXPECT_EQ(r.rfind("POST ", 0), std::string::npos) << r;
  auto lines = logged_since(mark, "INFO");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Adopted article " + std::to_string(orphan) + " 'Lost answer' left by an interrupted run."),
            lines.end());
  auto [fm, body] = parse_frontmatter(read("a.md"));
  EXPECT_EQ(fm.zendesk_id_value(), orphan);
  EXPECT_EQ(fm.section_id_value(), sid);
  EXPECT_EQ(body, "The body that was sent.");
  std::size_t lost = 0;
  for (const auto& a : articles()) lost += a.as_map().at("title") == Value("Lost answer");
  EXPECT_EQ(lost, 1U);
  // The other title's article was pulled beside the file, which got its own.
  EXPECT_EQ(parse_frontmatter(read("other-9001.md")).first.zendesk_id_value(), 9001);
  EXPECT_NE(parse_frontmatter(read("other.md")).first.zendesk_id_value(), 9001);

  // A known article whose file was removed is pulled back, not adopted by a
  // new file of its title and content.
  fs::remove(section_dir / "a.md");
  write("again.md", "---\ntitle: Lost answer\n---\n\nThe body that was sent.\n");
  auto plan = engine()->plan();
  for (const auto& item : plan) {
    if (item.local && item.local->path.filename() == "again.md") {
      EXPECT_EQ(item.action, SyncAction::CREATE_REMOTE);
    }
    if (item.remote && item.remote->id == orphan) {
      EXPECT_EQ(item.action, SyncAction::PULL_NEW);
    }
  }
}

TEST_F(EngineTest, RehashStoresWhatTheFilesHold) {
  write("a.md", "---\ntitle: A\n---\n\nbody a\n");
  write("b.md", "---\ntitle: B\n---\n\nbody b\n");
  (void)engine()->execute();
  fs::remove(root / "articles/.sync-state.json");
  SyncEngine offline(config, config_path, nullptr);
  EXPECT_EQ(offline.rehash(), 2);
  const auto a = *parse_frontmatter(read("a.md")).first.zendesk_id_value();
  EXPECT_EQ(SyncState(root / "articles").get_hash(a), content_hash("body a"));
  for (const auto& item : engine()->plan()) EXPECT_EQ(item.action, SyncAction::UP_TO_DATE);
}

TEST_F(EngineTest, AnAbortEndsATransferUnderWay) {
  write("a.md", "---\ntitle: A\n---\n\nbody\n");
  auto e = engine();
  auto plan = e->plan();
  const std::string sid = id_text(config.categories[0]->sections[0]->section_id);
  // The creation's answer comes slowly; the abort arrives while it does.
  vx::test::FixtureAnswer slow = vx::test::FixtureAnswer::json(R"({"article": {"id": 1, "title": "A"}})", 201);
  slow.chunk_size = 1;
  slow.chunk_delay = std::chrono::milliseconds(200);
  hc.script("POST", "/api/v2/help_center/en-us/sections/" + sid + "/articles", {slow});
  SyncToken token;
  hc.on_request([&](std::size_t, const vx::test::FixtureRequest& r) {
    if (r.method == "POST") token.request_abort();
    return false;
  });
  EXPECT_THROW((void)e->execute(plan, &token), Interrupted);
  // Unsaved, and the file as it was.
  EXPECT_FALSE(fs::exists(root / "articles/.sync-state.json"));
  EXPECT_EQ(read("a.md"), "---\ntitle: A\n---\n\nbody\n");
}

// A run stopped or killed at any request loses no local article, and the
// next run finishes the work without creating any article twice.
TEST(EngineResume, EveryRequestOfARunCanBeTheLast) {
  vx::test::isolate_process_data_root();
  auto scenario = [](vx::test::FakeHelpCentre& hc, const fs::path& tree) {
    hc.add("permission_groups", json::parse(R"({"id": 7, "name": "Everyone"})"));
    hc.add("categories", json::parse(R"({"id": 100, "name": "Guides", "position": 0})"));
    hc.add("sections", json::parse(R"({"id": 200, "category_id": 100, "name": "Basics", "position": 0})"));
    hc.add("articles", article_record(300, 200, "Remote Only", "<p>From the help centre.</p>", 3));
    hc.add("articles", article_record(301, 200, "Changed", "<p>old</p>", 2));
    fs::path dir = tree / "articles/guides/basics";
    vx::test::write_file(dir / "a.md", "---\ntitle: A\n---\n\nTo [B](./b.md) and [R](./remote-only.md)\n");
    vx::test::write_file(dir / "b.md", "---\ntitle: B\n---\n\nB body\n");
    vx::test::write_file(dir / "c.md", "---\ntitle: Changed\nzendesk_id: 301\n---\n\nnew\n");
  };
  auto make = [] {
    return SyncConfig::from_value(yaml::load(
        "subdomain: acme\nauth: {oauth_token: t}\ncategories:\n- name: Guides\n  directory: guides\n  sections:\n"
        "  - {name: Basics, directory: basics}\n"));
  };
  std::size_t total = 0;
  {
    vx::test::FakeHelpCentre hc;
    vx::test::TempDir dir;
    scenario(hc, dir.path());
    SyncConfig config = make();
    ZendeskHelpCenterClient client(hc.subdomain(), hc.credentials(), hc.client_options());
    auto open = client.scope();
    SyncResult clean = SyncEngine(config, dir.path() / "cfg.yaml", &client).execute();
    ASSERT_TRUE(clean.errors.empty()) << clean.errors[0];
    total = hc.requests().size();
  }
  ASSERT_GT(total, 5U);
  for (bool abort : {true, false}) {
    for (std::size_t k = 1; k <= total; ++k) {
      SCOPED_TRACE((abort ? "abort at request " : "stop at request ") + std::to_string(k));
      vx::test::FakeHelpCentre hc;
      vx::test::TempDir dir;
      scenario(hc, dir.path());
      ZendeskHelpCenterClient client(hc.subdomain(), hc.credentials(), hc.client_options());
      auto open = client.scope();
      SyncToken token;
      hc.on_request([&](std::size_t number, const vx::test::FixtureRequest&) {
        if (number == k) abort ? token.request_abort() : token.request_stop();
        // A killed run: request k and everything after it never arrive. A
        // stop lets them all through.
        return abort && number >= k;
      });
      {
        SyncConfig config = make();
        try {
          (void)SyncEngine(config, dir.path() / "cfg.yaml", &client).execute(std::nullopt, &token);
        } catch (const std::exception&) {
        }
      }
      hc.on_request(nullptr);
      {
        SyncConfig config = make();
        SyncResult again = SyncEngine(config, dir.path() / "cfg.yaml", &client).execute();
        EXPECT_TRUE(again.errors.empty()) << again.errors[0];
      }
      SyncConfig config = make();
      for (const auto& item : SyncEngine(config, dir.path() / "cfg.yaml", &client).plan()) {
        EXPECT_EQ(item.action, SyncAction::UP_TO_DATE) << item.message;
      }
      std::map<std::string, int> titles;
      for (const auto& a : hc.records("articles")) ++titles[a.as_map().at("title").as_string()];
      for (const auto& [title, count] : titles) EXPECT_EQ(count, 1) << title;
      EXPECT_EQ(titles.size(), 4U);
      for (const auto& entry : fs::directory_iterator(dir.path() / "articles/guides/basics")) {
        if (entry.path().extension() == ".md") {
          EXPECT_NO_THROW((void)parse_frontmatter(read_file(entry.path()))) << entry.path();
        }
      }
    }
  }
}

}  // namespace
}  // namespace vx::zendesk::sync::test
