// A section's listing that misses articles which are there: read while
// another writer reorders the section, cut off by a failed page, paged by
// cursor, or never turning the page. Nothing listed short is taken for the
// section's whole content.
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "backend/core/json.hpp"
#include "engine_fixture.hpp"

namespace vx::zendesk::sync::test {
namespace {

using vx::test::FakeHelpCentre;
using vx::test::FixtureAnswer;
using vx::test::read_file;

constexpr int kArticles = 35;
constexpr std::int64_t kPageSize = 10;

std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::int64_t int_of(const Value& record, const char* member) { return record.as_map().at(member).as_int(); }

// The section's records in the order the store lists them.
std::vector<Value> of_section(const FakeHelpCentre& hc, std::int64_t sid) {
  std::vector<Value> out;
  for (const auto& r : hc.records("articles")) {
    if (int_of(r, "section_id") == sid) out.push_back(r);
  }
  return out;
}

// Reorders the section's records among the slots they hold in the store.
void reorder_section(FakeHelpCentre& hc, std::int64_t sid, const std::function<void(std::vector<Value>&)>& change) {
  hc.rearrange("articles", [&](std::vector<Value>& all) {
    std::vector<std::size_t> slots;
    std::vector<Value> mine;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (int_of(all[i], "section_id") == sid) {
        slots.push_back(i);
        mine.push_back(all[i]);
      }
    }
    change(mine);
    for (std::size_t i = 0; i < slots.size(); ++i) all[slots[i]] = mine[i];
  });
}

Value list_of(const std::vector<Value>& records, std::size_t from, std::size_t n) {
  std::vector<Value> items(records.begin() + static_cast<std::ptrdiff_t>(from),
                           records.begin() + static_cast<std::ptrdiff_t>(std::min(records.size(), from + n)));
  return Value::list(std::move(items));
}

// Page `page` of the records as the help centre pages them by kPageSize,
// with its paging members; `page_count` 0 leaves that member out.
std::string page_of(const FakeHelpCentre& h, const std::string& path, const std::vector<Value>& records,
                    std::int64_t page, std::int64_t page_count, bool next) {
  const auto from = static_cast<std::size_t>((page - 1) * kPageSize);
  Value answer = Value::map();
  answer.as_map().set("articles", from < records.size() ? list_of(records, from, kPageSize) : Value::list());
  answer.as_map().set("page", page);
  answer.as_map().set("per_page", kPageSize);
  if (page_count != 0) answer.as_map().set("page_count", page_count);
  answer.as_map().set("count", static_cast<std::int64_t>(records.size()));
  answer.as_map().set("next_page", next ? Value("https://" + h.host() + path + "?page=" + std::to_string(page + 1) +
                                                "&per_page=10")
                                        : Value());
  return json::dump(answer);
}

// Every article file of a folder: name -> bytes.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out[entry.path().filename().string()] = read_file(entry.path());
  return out;
}

struct Listing {
  const char* name;
  // Before the run: answers scripted for the listing's path.
  std::function<void(FakeHelpCentre&, const std::string& path, const std::vector<Value>& records)> before;
  // Once page `page` of the listing has been answered.
  std::function<void(FakeHelpCentre&, std::int64_t sid, const std::string& path, std::int64_t page)> after_page;
  int edited_here;    // article number edited in its file (0: none)
  int edited_online;  // article number edited on the help centre (0: none)
  // Empty: the run syncs every article as found. Otherwise the texts the
  // run's error holds, and nothing may be written.
  std::vector<std::string> error;
};

TEST_F(EngineTest, AListingThatMissesArticlesCreatesNoneAndLosesNone) {
  hc.set_max_per_page(kPageSize);
  const auto fail_page_3 = [](int status, const char* body) {
    return [status, body](FakeHelpCentre& h, std::int64_t, const std::string& path, std::int64_t page) {
      if (page == 2) h.script("GET", path, {FixtureAnswer::json(body, status)});
    };
  };
  const std::vector<Listing> cases = {
      // Pages of 10: 1-10 are read, then the order turns round, so the
      // second page holds 25-16 and articles 26-35 are never shown.
      {"the section renumbered after the first page", nullptr,
       [](FakeHelpCentre& h, std::int64_t sid, const std::string&, std::int64_t page) {
         if (page == 1) reorder_section(h, sid, [](std::vector<Value>& v) { std::reverse(v.begin(), v.end()); });
       },
       30, 27, {}},
      // Article 25 goes first once two pages are read: page 3 starts at 20.
      {"one article moved to an earlier page", nullptr,
       [](FakeHelpCentre& h, std::int64_t sid, const std::string&, std::int64_t page) {
         if (page != 2) return;
         reorder_section(h, sid, [](std::vector<Value>& v) { std::rotate(v.begin(), v.begin() + 24, v.begin() + 25); });
       },
       0, 25, {}},
      {"a 404 on page 3", nullptr, fail_page_3(404, R"({"error": "RecordNotFound"})"), 12, 0,
       {"page 3", "RecordNotFound"}},
      {"a 500 on page 3", nullptr, fail_page_3(500, R"({"error": "InternalError"})"), 12, 0,
       {"page 3", "(500)", "InternalError"}},
      {"a listing answered by cursor only",
       [](FakeHelpCentre& h, const std::string& path, const std::vector<Value>& records) {
         Value page = Value::map();
         page.as_map().set("articles", list_of(records, 0, 25));
         page.as_map().set("meta", json::parse(R"({"has_more": true, "after_cursor": "c25", "before_cursor": "c1"})"));
         Value links = Value::map();
         links.as_map().set("first", "https://" + h.host() + path + "?page[size]=25");
         links.as_map().set("next", "https://" + h.host() + path + "?page[after]=c25&page[size]=25");
         links.as_map().set("prev", Value());
         page.as_map().set("links", links);
         h.script("GET", path, {FixtureAnswer::json(json::dump(page))});
       },
       nullptr, 12, 0, {"page 1", "cursor"}},
      {"a listing that ignores page",
       [](FakeHelpCentre& h, const std::string& path, const std::vector<Value>& records) {
         Value page = Value::map();
         page.as_map().set("articles", list_of(records, 0, kPageSize));
         page.as_map().set("page", 1);
         page.as_map().set("per_page", kPageSize);
         page.as_map().set("page_count", 4);
         page.as_map().set("count", kArticles);
         page.as_map().set("next_page", "https://" + h.host() + path + "?page=2&per_page=10");
         page.as_map().set("previous_page", Value());
         h.script("GET", path, {FixtureAnswer::json(json::dump(page)), FixtureAnswer::json(json::dump(page))});
       },
       nullptr, 12, 0, {"page 2", "repeats page 1"}},
      // Its last page still names a next one, and so would every page after.
      {"a next page past the last",
       [](FakeHelpCentre& h, const std::string& path, const std::vector<Value>& records) {
         std::vector<FixtureAnswer> pages;
         for (std::int64_t p = 1; p <= 4; ++p) pages.push_back(FixtureAnswer::json(page_of(h, path, records, p, 4, true)));
         h.script("GET", path, pages);
       },
       nullptr, 12, 0, {"page 4", "names a next page, but the listing has 4 page(s)"}},
      {"empty pages past the last, without a page count",
       [](FakeHelpCentre& h, const std::string& path, const std::vector<Value>& records) {
         std::vector<FixtureAnswer> pages;
         for (std::int64_t p = 1; p <= 5; ++p) pages.push_back(FixtureAnswer::json(page_of(h, path, records, p, 0, true)));
         h.script("GET", path, pages);
       },
       nullptr, 12, 0, {"page 5", "holds no records and names a next page after all 35 record(s)"}},
      // Page 2 names no next page, though the listing counts 35.
      {"a listing that stops before its count",
       [](FakeHelpCentre& h, const std::string& path, const std::vector<Value>& records) {
         h.script("GET", path,
                  {FixtureAnswer::json(page_of(h, path, records, 1, 4, true)),
                   FixtureAnswer::json(page_of(h, path, records, 2, 4, false))});
       },
       nullptr, 12, 0, {"page 2", "ends after 20 record(s), but its count is 35"}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Listing& listing = cases[c];
    SCOPED_TRACE(listing.name);
    const std::string name = "Listed " + std::to_string(c);
    config = make_config("categories:\n- name: Guides " + std::to_string(c) +
                         "\n  directory: guides\n  sections:\n  - {name: " + name + ", directory: case" +
                         std::to_string(c) + "}\n");
    section_dir = root / "articles/guides" / ("case" + std::to_string(c));
    auto first = engine();
    first->resolve_hierarchy();
    const std::int64_t sid = *config.categories[0]->sections[0]->section_id;
    const std::string path = "/api/v2/help_center/en-us/sections/" + std::to_string(sid) + "/articles";
    std::map<int, std::int64_t> ids;  // article number -> id
    for (int n = 1; n <= kArticles; ++n) {
      ids[n] = 4400000000000 + static_cast<std::int64_t>(c) * 100 + n;
      Value r = Value::map();
      r.as_map().set("id", ids[n]);
      r.as_map().set("section_id", sid);
      r.as_map().set("title", "Article " + two_digits(n));
      r.as_map().set("body", "<p>Body of article " + two_digits(n) + ".</p>");
      r.as_map().set("position", n - 1);
      r.as_map().set("locale", "en-us");
      hc.add("articles", r);
    }
    SyncResult pulled = first->execute();
    ASSERT_TRUE(pulled.errors.empty()) << pulled.errors[0];
    std::map<std::int64_t, std::string> file_of;  // id -> file name
    for (const auto& [file, text] : tree(section_dir)) file_of[*parse_frontmatter(text).first.zendesk_id_value()] = file;
    ASSERT_EQ(file_of.size(), static_cast<std::size_t>(kArticles));

    if (listing.edited_here != 0) {
      const std::string file = file_of.at(ids[listing.edited_here]);
      write(file, read(file) + "\nEdited here.\n");
    }
    if (listing.edited_online != 0) {
      hc.edit("articles", ids[listing.edited_online], [](Value& r) { r.as_map().set("body", "<p>Edited online.</p>"); });
    }
    if (listing.before) listing.before(hc, path, of_section(hc, sid));
    std::set<std::int64_t> answered;  // pages of the listing, each hooked once
    if (listing.after_page) {
      hc.on_answer([&](std::size_t, const vx::test::FixtureRequest& request) {
        if (request.method != "GET" || FakeHelpCentre::path_of(request) != path) return false;
        std::int64_t page = 1;
        for (const auto& [key, value] : FakeHelpCentre::query_of(request)) {
          if (key == "page") page = std::stoll(value);
        }
        if (answered.insert(page).second) listing.after_page(hc, sid, path, page);
        return false;
      });
    }
    const auto files_before = tree(section_dir);
    const std::string state_before = read_file(root / "articles/.sync-state.json");
    const std::size_t mark = hc.requests().size();
    std::optional<SyncResult> result;
    std::string error;
    try {
      result = engine()->execute();
    } catch (const std::exception& e) {
      error = e.what();
    }
    hc.on_answer(nullptr);
    std::vector<std::string> writes;
    for (const auto& request : requests(mark)) {
      if (request.rfind("GET ", 0) != 0) writes.push_back(request);
    }
    EXPECT_EQ(of_section(hc, sid).size(), static_cast<std::size_t>(kArticles));

    if (listing.error.empty()) {
      ASSERT_TRUE(result) << error;
      EXPECT_TRUE(result->errors.empty()) << result->errors[0];
      EXPECT_EQ(result->created, 0);
      EXPECT_EQ(result->updated_remote, listing.edited_here != 0 ? 1 : 0);
      EXPECT_EQ(result->updated_local, listing.edited_online != 0 ? 1 : 0);
      for (const auto& w : writes) EXPECT_EQ(w.rfind("POST ", 0), std::string::npos) << w;
      // Every file still holds its own article.
      std::map<std::int64_t, std::string> now;
      for (const auto& [file, text] : tree(section_dir)) now[*parse_frontmatter(text).first.zendesk_id_value()] = file;
      EXPECT_EQ(now, file_of);
      if (listing.edited_here != 0) {
        const auto online = hc.record("articles", ids[listing.edited_here]);
        EXPECT_NE(online->as_map().at("body").as_string().find("Edited here."), std::string::npos);
      }
      if (listing.edited_online != 0) {
        EXPECT_NE(read(file_of.at(ids[listing.edited_online])).find("Edited online."), std::string::npos);
      }
    } else {
      EXPECT_FALSE(result) << "the run ended without an error: " << (result ? result->created : 0) << " created";
      for (const auto& part : listing.error) EXPECT_NE(error.find(part), std::string::npos) << part << " in: " << error;
      EXPECT_NE(error.find("section '" + name + "' (ID: " + std::to_string(sid) + ")"), std::string::npos) << error;
      EXPECT_EQ(writes, std::vector<std::string>{});
      EXPECT_EQ(tree(section_dir), files_before);
      EXPECT_EQ(read_file(root / "articles/.sync-state.json"), state_before);
      // Once the help centre lists the section whole, the edit goes out.
      SyncResult again = engine()->execute();
      EXPECT_TRUE(again.errors.empty()) << again.errors[0];
      EXPECT_EQ(again.created, 0);
      EXPECT_EQ(again.updated_remote, 1);
    }
    // Listed whole, both sides agree and nothing is doubled.
    for (const auto& item : engine()->plan()) EXPECT_EQ(item.action, SyncAction::UP_TO_DATE) << item.message;
    EXPECT_EQ(of_section(hc, sid).size(), static_cast<std::size_t>(kArticles));
  }
}

// An article created online at the front of the section while its pages
// are read shifts every later record back: page 2 lists page 1's last
// again, and the count grows. Read again, the listing holds the new one,
// which is pulled like any article new online.
TEST_F(EngineTest, AnArticleCreatedOnlineWhileTheSectionIsListedIsPulled) {
  hc.set_max_per_page(5);
  for (int n = 1; n <= 12; ++n) {
    write(two_digits(n) + ".a.md", "---\ntitle: Article " + two_digits(n) + "\n---\n\nBody " + two_digits(n) + ".\n");
  }
  ASSERT_EQ(engine()->execute().created, 12);
  const std::int64_t sid = *config.categories[0]->sections[0]->section_id;
  const std::string path = "/api/v2/help_center/en-us/sections/" + std::to_string(sid) + "/articles";
  const auto files_before = tree(section_dir);
  bool inserted = false;
  hc.on_answer([&](std::size_t, const vx::test::FixtureRequest& request) {
    if (inserted || request.method != "GET" || FakeHelpCentre::path_of(request) != path) return false;
    inserted = true;
    hc.rearrange("articles", [&](std::vector<Value>& all) {
      Value r = Value::map();
      r.as_map().set("id", 4500000000001);
      r.as_map().set("section_id", sid);
      r.as_map().set("title", "Inserted");
      r.as_map().set("body", "<p>Inserted online.</p>");
      r.as_map().set("position", -1);
      r.as_map().set("locale", "en-us");
      all.insert(all.begin(), r);
    });
    return false;
  });
  const std::size_t mark = hc.requests().size();
  SyncResult result = engine()->execute();
  hc.on_answer(nullptr);
  ASSERT_TRUE(inserted);
  EXPECT_TRUE(result.errors.empty()) << result.errors[0];
  EXPECT_EQ(result.created, 0);
  EXPECT_EQ(result.updated_remote, 0);
  EXPECT_EQ(result.updated_local, 1);
  for (const auto& request : requests(mark)) EXPECT_EQ(request.rfind("GET ", 0), 0U) << request;
  auto files = tree(section_dir);
  std::vector<std::string> added;
  for (const auto& [file, text] : files) {
    if (files_before.count(file) == 0) added.push_back(file);
  }
  ASSERT_EQ(added.size(), 1U);
  EXPECT_EQ(parse_frontmatter(files.at(added[0])).first.zendesk_id_value(), 4500000000001);
  EXPECT_NE(files.at(added[0]).find("Inserted online."), std::string::npos);
  files.erase(added[0]);
  EXPECT_EQ(files, files_before);
  EXPECT_EQ(of_section(hc, sid).size(), 13U);
}

// What an unlisted article's own GET answers decides: gone (404), the file
// makes it anew; any other failure ends the run, for nothing can be told.
TEST_F(EngineTest, AnUnlistedArticleIsCreatedOnlyWhenItsGetSaysItIsGone) {
  struct Case {
    const char* name;
    FixtureAnswer get;
    std::string error;  // empty: the run creates the article again
  };
  const std::vector<Case> cases = {
      {"gone", FixtureAnswer::json(R"({"error": "RecordNotFound"})", 404), ""},
      {"failed", FixtureAnswer::json(R"({"error": "InternalError"})", 500), "Zendesk API error (500): InternalError"},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].name);
    config = make_config("categories:\n- name: Guides " + std::to_string(c) +
                         "\n  directory: guides\n  sections:\n  - {name: Unlisted " + std::to_string(c) +
                         ", directory: unlisted" + std::to_string(c) + "}\n");
    section_dir = root / "articles/guides" / ("unlisted" + std::to_string(c));
    write("a.md", "---\ntitle: A\n---\n\nBody.\n");
    ASSERT_EQ(engine()->execute().created, 1);
    const std::int64_t id = *parse_frontmatter(read("a.md")).first.zendesk_id_value();
    const std::int64_t sid = *config.categories[0]->sections[0]->section_id;
    hc.script("GET", "/api/v2/help_center/en-us/sections/" + std::to_string(sid) + "/articles",
              {FixtureAnswer::json(R"({"articles": []})")});
    hc.script("GET", "/api/v2/help_center/en-us/articles/" + std::to_string(id), {cases[c].get});
    const std::string file = read("a.md");
    const std::size_t mark = hc.requests().size();
    auto e = engine();
    if (cases[c].error.empty()) {
      auto plan = e->plan();
      ASSERT_EQ(plan.size(), 1U);
      EXPECT_EQ(plan[0].action, SyncAction::CREATE_REMOTE);
      EXPECT_EQ(plan[0].message, "Remote article " + std::to_string(id) + " not found; will create new.");
      continue;
    }
    try {
      (void)e->execute();
      ADD_FAILURE() << "the run went on";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(cases[c].error), std::string::npos) << error.what();
    }
    for (const auto& request : requests(mark)) EXPECT_EQ(request.rfind("GET ", 0), 0U) << request;
    EXPECT_EQ(read("a.md"), file);
  }
}

// An article moved online to another section while its file stayed in
// its own folder is the one article still: wherever that file now stands
// in the folder, and whether or not the state still says where the last
// sync left it, the run says where the article went and makes no second
// one, neither online nor as a second file. A file the writer moved into
// another section's folder, as the state records, goes with its section.
TEST_F(EngineTest, AnArticleMovedOnlineStaysOneArticleWhateverBecameOfItsFile) {
  struct Case {
    const char* name;
    // Where the article is moved online: "other" (the configured section
    // Connections), "hidden" (a section this configuration does not sync),
    // "" (left where it is).
    std::string moved_to;
    bool renamed;          // the file renamed in its folder
    bool moved_here;       // the file moved into Connections' folder
    bool state_lost;       // .sync-state.json deleted
    bool rehashed;         // ... and the hashes made again from the files
  };
  const std::vector<Case> cases = {
      {"moved online, the file kept its name", "other", false, false, false, false},
      {"moved online, the file renamed", "other", true, false, false, false},
      {"moved to an unsynced section, the file renamed", "hidden", true, false, false, false},
      {"moved online, the state lost", "other", false, false, true, false},
      {"moved online, the state lost and rehashed", "other", false, false, true, true},
      {"moved online, the file renamed, the state lost and rehashed", "other", true, false, true, true},
      {"moved to an unsynced section, the state lost", "hidden", false, false, true, false},
      // Without the state a file moved by hand cannot be told from an
      // article moved online: it is said, and nothing is made.
      {"the file moved by hand, the state lost", "", false, true, true, false},
      // As the state records: a move by hand, made anew where it went.
      {"the file moved by hand", "", false, true, false, false},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Case& t = cases[c];
    SCOPED_TRACE(t.name);
    const std::string n = std::to_string(c);
    config = make_config("categories:\n- name: Moves " + n + "\n  directory: moves" + n +
                         "\n  sections:\n  - {name: First " + n + ", directory: first}\n  - {name: Connections " + n +
                         ", directory: connections}\n");
    section_dir = root / ("articles/moves" + n) / "first";
    const fs::path other_dir = root / ("articles/moves" + n) / "connections";
    fs::create_directories(other_dir);
    write("01.a.md", "---\ntitle: Moving " + n + "\n---\n\nBody " + n + ".\n");
    write("02.b.md", "---\ntitle: Staying " + n + "\n---\n\nBody of b.\n");
    SyncResult first = engine()->execute();
    ASSERT_TRUE(first.errors.empty()) << first.errors[0];
    const std::int64_t id = *parse_frontmatter(read("01.a.md")).first.zendesk_id_value();
    const std::int64_t home = *config.categories[0]->sections[0]->section_id;
    const std::int64_t other = *config.categories[0]->sections[1]->section_id;

    if (t.moved_to == "other") hc.edit("articles", id, [&](Value& a) { a.as_map().set("section_id", other); });
    if (t.moved_to == "hidden") {
      hc.edit("articles", id, [&](Value& a) { a.as_map().set("section_id", std::int64_t{990000 + static_cast<int>(c)}); });
    }
    fs::path file = section_dir / "01.a.md";
    if (t.renamed) {
      fs::rename(file, section_dir / "05.a.md");
      file = section_dir / "05.a.md";
    }
    if (t.moved_here) {
      fs::rename(file, other_dir / "01.a.md");
      file = other_dir / "01.a.md";
    }
    if (t.state_lost) fs::remove(root / "articles/.sync-state.json");
    if (t.rehashed) {
      EXPECT_EQ(SyncEngine(config, config_path, nullptr).rehash(), 2);
    }

    const std::size_t online = articles().size();
    const std::string text = vx::test::read_file(file);
    const std::size_t mark = hc.requests().size();
    auto plan = engine()->plan();
    std::vector<std::string> writes;
    for (const auto& request : requests(mark)) {
      if (request.rfind("GET ", 0) != 0) writes.push_back(request);
    }
    EXPECT_EQ(writes, std::vector<std::string>{});

    if (t.moved_to.empty() && !t.state_lost) {
      // Made anew in Connections; the article, still in First, pulled there.
      bool created = false;
      bool pulled = false;
      for (const auto& item : plan) {
        EXPECT_EQ(item.error, "") << item.message;
        if (item.action == SyncAction::CREATE_REMOTE) {
          created = true;
          EXPECT_EQ(item.local->path, file);
          EXPECT_EQ(item.section_mapping->section_id, other);
          EXPECT_EQ(item.message, "Remote article " + std::to_string(id) + " not found; will create new.");
        }
        if (item.action == SyncAction::PULL_NEW) {
          pulled = true;
          EXPECT_EQ(item.remote->id, id);
          EXPECT_EQ(item.section_mapping->section_id, home);
        }
      }
      EXPECT_TRUE(created);
      EXPECT_TRUE(pulled);
      continue;
    }

    const std::string where =
        t.moved_to == "hidden"
            ? "the section " + std::to_string(990000 + c) + ", which this configuration does not sync"
            : t.moved_to == "other"
                  ? "the section 'Moves " + n + "' / 'Connections " + n + "'; move this file into " + other_dir.string()
                  : "the section 'Moves " + n + "' / 'First " + n + "'; move this file into " + section_dir.string();
    const std::string said = "article " + std::to_string(id) + " was moved online to " + where;
    std::size_t errors = 0;
    for (const auto& item : plan) {
      EXPECT_NE(item.action, SyncAction::PULL_NEW) << item.message;
      if (item.error.empty()) {
        EXPECT_EQ(item.action, SyncAction::UP_TO_DATE) << item.message;
        continue;
      }
      ++errors;
      EXPECT_EQ(item.local->path, file);
      EXPECT_NE(item.error.find(said), std::string::npos) << item.error;
    }
    EXPECT_EQ(errors, 1U);

    SyncResult run = engine()->execute();
    EXPECT_EQ(run.errors.size(), 1U);
    for (const auto& e : run.errors) EXPECT_NE(e.find(said), std::string::npos) << e;
    EXPECT_EQ(run.created, 0);
    writes.clear();
    for (const auto& request : requests(mark)) {
      if (request.rfind("GET ", 0) != 0) writes.push_back(request);
    }
    EXPECT_EQ(writes, std::vector<std::string>{});
    EXPECT_EQ(articles().size(), online);
    EXPECT_EQ(vx::test::read_file(file), text);
    std::size_t files = 0;
    for (const auto& folder : {section_dir, other_dir}) {
      for (const auto& entry : fs::directory_iterator(folder)) files += entry.path().extension() == ".md" ? 1 : 0;
    }
    EXPECT_EQ(files, 2U);
  }
}

}  // namespace
}  // namespace vx::zendesk::sync::test
