// What one sync leaves must be what the next one finds: bodies pushed and
// pulled back as they were written, and hashes that stay put when the
// articles a body links to arrive in the tree.
#include <map>

#include "backend/core/json.hpp"
#include "backend/zendesk/sync/markdown.hpp"
#include "backend/zendesk/sync/validator.hpp"
#include "engine_fixture.hpp"

namespace vx::zendesk::sync::test {
namespace {

using vx::test::read_file;

// The requests that change something on the help centre.
std::vector<std::string> writes(const std::vector<std::string>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    if (r.rfind("GET ", 0) != 0) out.push_back(r);
  }
  return out;
}

// Every article file of a folder, by name, as its bytes.
std::map<std::string, std::string> files_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out[entry.path().filename().string()] = read_file(entry.path());
  return out;
}

TEST_F(EngineTest, PushedMarkdownIsPulledBackAsWrittenAndTheNextSyncPlansNothing) {
  struct Feature {
    std::string name;
    std::string body;
  };
  const std::vector<Feature> features = {
      {"aligned-table", "| Left | Centre | Right | Plain |\n| :--- | :---: | ---: | --- |\n| a | b | c | d |"},
      {"fence-with-language", "```sql\nselect *\nfrom t\nwhere a < 1;\n```"},
      {"fence-without-language", "Before.\n\n```\nplain\n\n\ncode\n```\n\nAfter."},
      {"nested-lists", "- one\n- two\n  - two a\n    - deeper\n- three\n\n1. first\n2. second\n   1. nested"},
      {"links-and-images",
       "See [the guide](https://example.com/guide \"Guide\") and <https://example.com/>.\n\n"
       "![A diagram](https://example.com/d.png)"},
      {"emphasis", "*emphasis*, **strong**, `code_span`, snake\\_case and a\\*b."},
      {"headings", "# Title\n\n## Section\n\n### Sub-section\n\nText."},
      {"block-quote", "> quoted\n>\n> second paragraph"},
      {"line-break", "Line one  \nline two"},
      {"non-ascii", "Grüße aus Köln, 日本語のテキスト, emoji 🎉."},
  };
  for (const auto& f : features) write(f.name + ".md", "---\ntitle: " + f.name + "\n---\n\n" + f.body + "\n");
  // A separator as people type it: not the pulled form, but the same article.
  write("typed-table.md", "---\ntitle: typed-table\n---\n\n| A | B |\n|:------|------:|\n| 1 | 2 |\n");

  SyncResult pushed = engine()->execute();
  ASSERT_TRUE(pushed.errors.empty()) << pushed.errors[0];
  EXPECT_EQ(pushed.created, static_cast<std::int64_t>(features.size() + 1));

  // The next sync, with nothing changed on either side, plans nothing and
  // neither sends a change nor touches a file.
  const auto before = files_of(section_dir);
  const std::string state_bytes = read_file(root / "articles/.sync-state.json");
  const std::size_t seen = hc.requests().size();
  auto next = engine();
  auto plan = next->plan();
  ASSERT_EQ(plan.size(), features.size() + 1);
  for (const auto& item : plan) {
    EXPECT_EQ(item.action, SyncAction::UP_TO_DATE) << item.local->path << ": " << item.message;
  }
  SyncResult quiet = next->execute(plan);
  EXPECT_TRUE(quiet.errors.empty()) << quiet.errors[0];
  EXPECT_EQ(writes(requests(seen)), std::vector<std::string>{});
  EXPECT_EQ(files_of(section_dir), before);
  EXPECT_EQ(read_file(root / "articles/.sync-state.json"), state_bytes);

  // Pulled into a second tree, every body comes back byte for byte.
  std::map<std::int64_t, std::string> written;
  for (const auto& f : features) {
    auto fm = parse_frontmatter(read(f.name + ".md")).first;
    ASSERT_TRUE(fm.zendesk_id_value()) << f.name;
    written[*fm.zendesk_id_value()] = f.name;
  }
  const fs::path other_config = root / "copy/zendesk-sync.yaml";
  vx::test::write_file(other_config, "# a second checkout\n");
  SyncConfig other = make_config(
      "categories:\n- name: Guides\n  directory: guides\n  sections:\n  - {name: Basics, directory: basics}\n");
  SyncResult pulled = SyncEngine(other, other_config, client.get()).execute();
  ASSERT_TRUE(pulled.errors.empty()) << pulled.errors[0];
  EXPECT_EQ(pulled.updated_local, static_cast<std::int64_t>(features.size() + 1));
  std::size_t compared = 0;
  for (const auto& file : files_of(root / "copy/articles/guides/basics")) {
    auto [fm, body] = parse_frontmatter(file.second);
    auto it = written.find(fm.zendesk_id_value().value_or(0));
    if (it == written.end()) continue;
    const std::string& feature = it->second;
    SCOPED_TRACE(feature);
    EXPECT_EQ(body, parse_frontmatter(read(feature + ".md")).second);
    ++compared;
  }
  EXPECT_EQ(compared, features.size());
}

// Five help-centre articles, each linking to the next and the last to the
// first, in the link forms the help centre holds (locale, slug, scheme and
// anchor vary). Pulled in one run, the earlier ones keep article URLs
// (their targets were not in the tree yet) and the last a relative link;
// the next run must see no change on either side.
TEST_F(EngineTest, ARingOfLinkedArticlesPulledInOneRunPlansNothingNext) {
  auto e = engine();
  e->resolve_hierarchy();
  const std::int64_t sid = *config.categories[0]->sections[0]->section_id;
  const std::vector<std::string> forms = {
      "https://acme.zendesk.com/hc/en-us/articles/",
      "https://acme.zendesk.com/hc/de/articles/",
      "http://acme.zendesk.com/hc/en-us/articles/",
      "https://acme.zendesk.com/hc/en-gb/articles/",
      "https://acme.zendesk.com/hc/en-us/articles/",
  };
  const std::int64_t first = 7001;
  const int count = static_cast<int>(forms.size());
  for (int k = 0; k < count; ++k) {
    const std::int64_t next = first + (k + 1) % count;
    const std::string slug = k == 1 ? "-ring-" + std::to_string(k + 2) : "";
    const std::string anchor = k == 3 ? "#part" : "";
    hc.add("articles", article_record(first + k, sid, "Ring " + std::to_string(k + 1),
                                      "<p>Next: <a href=\"" + forms[k] + std::to_string(next) + slug + anchor +
                                          "\">ring " + std::to_string((k + 1) % count + 1) + "</a></p>",
                                      k));
  }
  SyncResult pulled = e->execute();
  ASSERT_TRUE(pulled.errors.empty()) << pulled.errors[0];
  EXPECT_EQ(pulled.updated_local, count);
  EXPECT_EQ(parse_frontmatter(read("ring-5.md")).second, "Next: [ring 1](./ring-1.md)");

  auto plans_nothing = [&](const std::string& when) {
    SCOPED_TRACE(when);
    const auto before = files_of(section_dir);
    const std::size_t seen = hc.requests().size();
    auto again = engine();
    auto plan = again->plan();
    EXPECT_EQ(plan.size(), static_cast<std::size_t>(count));
    for (const auto& item : plan) {
      EXPECT_EQ(item.action, SyncAction::UP_TO_DATE) << item.remote->title << ": " << item.message;
    }
    SyncResult quiet = again->execute(plan);
    EXPECT_TRUE(quiet.errors.empty()) << quiet.errors[0];
    EXPECT_EQ(writes(requests(seen)), std::vector<std::string>{});
    EXPECT_EQ(files_of(section_dir), before);
  };
  plans_nothing("the run after the pull");

  // A pull stopped dead after the first three (no state saved): the files
  // there are the help centre's articles as they are, whichever of their
  // links' targets arrived; only the missing two are pulled.
  fs::remove(section_dir / "ring-4.md");
  fs::remove(section_dir / "ring-5.md");
  fs::remove(root / "articles/.sync-state.json");
  auto resumed = engine();
  auto plan = resumed->plan();
  std::map<std::string, SyncAction> by_title;
  for (const auto& item : plan) by_title[item.remote->title] = item.action;
  EXPECT_EQ(by_title, (std::map<std::string, SyncAction>{{"Ring 1", SyncAction::UP_TO_DATE},
                                                         {"Ring 2", SyncAction::UP_TO_DATE},
                                                         {"Ring 3", SyncAction::UP_TO_DATE},
                                                         {"Ring 4", SyncAction::PULL_NEW},
                                                         {"Ring 5", SyncAction::PULL_NEW}}));
  const std::size_t seen = hc.requests().size();
  SyncResult finished = resumed->execute(plan);
  ASSERT_TRUE(finished.errors.empty()) << finished.errors[0];
  EXPECT_EQ(writes(requests(seen)), std::vector<std::string>{});
  plans_nothing("the run after the resumed pull");

  // A rehash stores the hashes a plan computes, relative links included.
  fs::remove(root / "articles/.sync-state.json");
  EXPECT_EQ(SyncEngine(config, config_path, nullptr).rehash(), count);
  SyncState stored(root / "articles");
  for (const auto& item : engine()->plan()) {
    EXPECT_EQ(stored.get_hash(item.remote->id), item.local->body_hash) << item.remote->title;
  }
}

// Files written the way people write Markdown, each in a construct the
// converter spells its own way when the pushed HTML comes back (or has no
// Markdown for at all). After the push, with nothing edited online, the
// next sync has nothing to do and rewrites no file; an edit on either side
// afterwards is that side's change alone.
TEST_F(EngineTest, AFileInTheAuthorsOwnSpellingIsInStepAfterItsPush) {
  const std::vector<std::string> bodies = {
      "* one\n* two",
      "+ one\n+ two",
      "1. one\n1. two\n1. three",
      "_em_ and __strong__",
      "Above.\n\n***\n\nBelow.",
      "Title\n=====\n\nText.",
      "Sub-title\n---------\n\nText.",
      "## Closed ##\n\nText.",
      "See [the site][ref].\n\n[ref]: https://example.com/",
      "~~~\ncode\n~~~",
      "Text.\n\n    indented code\n\nMore.",
      "[TOC]\n\n# One\n\n## Two",
      "Before.\n\n<!-- a note -->\n\nAfter.",
      "Some <span style=\"color: red\">red</span> text.",
      "<div class=\"note\">\nA note.\n</div>",
      "> quoted\nlazily continued",
      "&copy; 2024 &amp; more",
      "A | B\n--- | ---\n1 | 2",
      "Plain text, as the converter writes it.",
  };
  auto name_of = [](std::size_t i) { return "c" + std::to_string(100 + i) + ".md"; };
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    write(name_of(i), "---\ntitle: Construct " + std::to_string(i) + "\n---\n\n" + bodies[i] + "\n");
  }
  SyncResult pushed = engine()->execute();
  ASSERT_TRUE(pushed.errors.empty()) << pushed.errors[0];
  ASSERT_EQ(pushed.created, static_cast<std::int64_t>(bodies.size()));

  const auto files = files_of(section_dir);
  const std::string state_bytes = read_file(root / "articles/.sync-state.json");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const std::size_t seen = hc.requests().size();
    auto next = engine();
    auto plan = next->plan();
    ASSERT_EQ(plan.size(), bodies.size());
    for (const auto& item : plan) {
      EXPECT_EQ(item.action, SyncAction::UP_TO_DATE) << item.local->body_markdown << ": " << item.message;
    }
    SyncResult quiet = next->execute(plan);
    EXPECT_TRUE(quiet.errors.empty()) << quiet.errors[0];
    EXPECT_EQ(writes(requests(seen)), std::vector<std::string>{});
    EXPECT_EQ(files_of(section_dir), files);
    EXPECT_EQ(read_file(root / "articles/.sync-state.json"), state_bytes);
  }

  // One edit on each side of two of them: each is its side's change.
  const std::int64_t local_id = *parse_frontmatter(read(name_of(0))).first.zendesk_id_value();
  const std::int64_t remote_id = *parse_frontmatter(read(name_of(1))).first.zendesk_id_value();
  write(name_of(0), files.at(name_of(0)) + "* three\n");
  hc.edit("articles", remote_id, [](Value& r) { r.as_map().set("body", "<ul><li>one</li><li>two, online</li></ul>"); });
  std::map<std::int64_t, SyncAction> changed;
  for (const auto& item : engine()->plan()) {
    if (item.action != SyncAction::UP_TO_DATE) changed[item.remote->id] = item.action;
  }
  EXPECT_EQ(changed, (std::map<std::int64_t, SyncAction>{{local_id, SyncAction::UPDATE_REMOTE},
                                                         {remote_id, SyncAction::UPDATE_LOCAL}}));
}

// The hashes the previous build stored after such a push were of the files
// themselves (their links by article id): read so, nothing has changed
// until an edit online, which is the help centre's change alone.
TEST_F(EngineTest, HashesOfThePushedFilesThemselvesStillReadAsInStep) {
  auto e = engine();
  e->resolve_hierarchy();
  const std::int64_t sid = *config.categories[0]->sections[0]->section_id;
  const std::string a_body = "* one\n* two";
  const std::string b_body = "Title\n=====\n\nSee [A](./a.md).";
  // What that build sent for them.
  hc.add("articles", article_record(8101, sid, "A", markdown_to_html(a_body), 0));
  hc.add("articles", article_record(8102, sid, "B",
                                    markdown_to_html("Title\n=====\n\nSee [A](https://acme.zendesk.com/hc/en-us/"
                                                     "articles/8101)."),
                                    1));
  write("a.md", "---\ntitle: A\nzendesk_id: 8101\n---\n\n" + a_body + "\n");
  write("b.md", "---\ntitle: B\nzendesk_id: 8102\n---\n\n" + b_body + "\n");
  // SHA-256 (python3's hashlib) of each body with white space single and
  // its link as the article URL.
  auto store_previous = [&] {
    SyncState state(root / "articles");
    state.set_hash(8101, "b7b11a5f0e5e6fb098c5410296cd7538a82b7cf54b5676db0bbfff410c24e469");
    state.set_hash(8102, "a7a87dd19e86d27e2098e265dbeb8d3e17060634b61d94d7ffa702f9c91a053e");
    state.save();
  };
  store_previous();
  const auto files = files_of(section_dir);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const std::size_t seen = hc.requests().size();
    auto next = engine();
    auto plan = next->plan();
    ASSERT_EQ(plan.size(), 2U);
    for (const auto& item : plan) EXPECT_EQ(item.action, SyncAction::UP_TO_DATE) << item.message;
    ASSERT_TRUE(next->execute(plan).errors.empty());
    EXPECT_EQ(writes(requests(seen)), std::vector<std::string>{});
    EXPECT_EQ(files_of(section_dir), files);
  }
  store_previous();
  hc.edit("articles", 8101, [](Value& r) { r.as_map().set("body", "<ul><li>one</li><li>two, online</li></ul>"); });
  std::map<std::int64_t, std::string> plan;
  for (const auto& item : engine()->plan()) plan[item.remote->id] = item.message;
  EXPECT_EQ(plan, (std::map<std::int64_t, std::string>{{8101, "Remote content changed."}, {8102, "Content identical."}}));
}


// The help centre's copy of one article, by id.
std::string stored_body(const std::vector<Value>& all, std::int64_t id) {
  for (const auto& a : all) {
    if (a.as_map().at("id") == Value(id)) return a.as_map().at("body").as_string();
  }
  return {};
}

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Links are checked under the stand-in's domain: article addresses the
// sync writes must be the ones the check takes for the help centre's.
struct DomainOfTheStandIn {
  explicit DomainOfTheStandIn(const std::string& domain) { set_help_centre_domain(domain); }
  ~DomainOfTheStandIn() { set_help_centre_domain(std::string(kHelpCentreDomain)); }
};

// A holder linking to its neighbours in every form Markdown has for a
// link: a reference, a title, angle brackets around a name with a space,
// parentheses in a name. Each goes out as the article's address, the
// check finds nothing broken, and the runs after the first send nothing.
TEST_F(EngineTest, EveryFormOfALinkToAnArticleFileGoesOutAsItsAddress) {
  DomainOfTheStandIn domain(hc.client_options().domain);
  write("01.target.md", "---\ntitle: Target\n---\n\nThe target.\n");
  write("02.file(1).md", "---\ntitle: File one\n---\n\nWith parentheses.\n");
  write("03.my file.md", "---\ntitle: My file\n---\n\nWith a space.\n");
  write("04.holder.md",
        "---\ntitle: Holder\n---\n\nSee [the target][t], [this](./01.target.md \"Its title\"), "
        "[that](<./03.my file.md>) and [the other](./02.file(1).md).\n\n[t]: ./01.target.md\n");
  std::vector<std::vector<std::string>> sent;
  std::vector<std::int64_t> relinked;
  for (int run = 0; run < 3; ++run) {
    const std::size_t seen = hc.requests().size();
    SyncResult r = engine()->execute();
    ASSERT_TRUE(r.errors.empty()) << r.errors[0];
    sent.push_back(writes(requests(seen)));
    relinked.push_back(r.relinked);
  }
  auto id = [&](const std::string& name) { return *parse_frontmatter(read(name)).first.zendesk_id_value(); };
  auto url = [&](const std::string& name) {
    return "href=\"" + article_url(hc.subdomain(), "en-us", id(name)) + "\"";
  };
  const std::string body = stored_body(articles(), id("04.holder.md"));
  EXPECT_EQ(body.find("href=\"./"), std::string::npos) << body;
  EXPECT_EQ(count_of(body, url("01.target.md")), 2U) << body;
  EXPECT_EQ(count_of(body, url("01.target.md") + " title=\"Its title\""), 1U) << body;
  EXPECT_EQ(count_of(body, url("02.file(1).md")), 1U) << body;
  EXPECT_EQ(count_of(body, url("03.my file.md")), 1U) << body;
  EXPECT_EQ(sent[1], std::vector<std::string>{});
  EXPECT_EQ(sent[2], std::vector<std::string>{});
  EXPECT_EQ(relinked[1], 0);
  EXPECT_EQ(relinked[2], 0);
  for (const auto& item : engine()->plan()) EXPECT_EQ(item.action, SyncAction::UP_TO_DATE) << item.message;

  LinkValidationResult links = LinkValidator(config, *client, {}, config_path).validate_all();
  EXPECT_EQ(links.broken_count(), 0) << links.broken_links[0].url << ": " << links.broken_links[0].reason;
  EXPECT_EQ(links.valid_links, links.total_links);
  EXPECT_EQ(links.total_links, 3);  // the target's two links are one address
}

// A link written as HTML goes out as the article's address, like every
// Markdown link; one the rewrite cannot reach (its ".md" percent-encoded)
// goes out as it is: it is reported broken, and no later run pushes the
// same body again for it.
TEST_F(EngineTest, ALinkWrittenAsHtmlGoesOutAsItsAddress) {
  struct Case {
    std::string href;
    bool reached;
  };
  for (const Case& c : {Case{"./01.target.md", true}, Case{"./01.target%2Emd", false}}) {
    SCOPED_TRACE(c.href);
    DomainOfTheStandIn domain(hc.client_options().domain);
    const std::string holder = "02.holder" + std::string(c.reached ? "" : "-unreached") + ".md";
    write("01.target.md", "---\ntitle: Target\n---\n\nThe target.\n");
    write(holder, "---\ntitle: Holder\n---\n\nSee <a href=\"" + c.href + "\">the target</a>.\n");
    std::vector<std::vector<std::string>> sent;
    for (int run = 0; run < 3; ++run) {
      const std::size_t seen = hc.requests().size();
      SyncResult r = engine()->execute();
      ASSERT_TRUE(r.errors.empty()) << r.errors[0];
      sent.push_back(writes(requests(seen)));
    }
    EXPECT_EQ(sent[1], std::vector<std::string>{});
    EXPECT_EQ(sent[2], std::vector<std::string>{});
    const std::int64_t target = *parse_frontmatter(read("01.target.md")).first.zendesk_id_value();
    const std::string body = stored_body(articles(), *parse_frontmatter(read(holder)).first.zendesk_id_value());
    LinkValidationResult links = LinkValidator(config, *client, {}, config_path).validate_all();
    if (c.reached) {
      EXPECT_EQ(body, "<p>See <a href=\"" + article_url(hc.subdomain(), "en-us", target) + "\">the target</a>.</p>");
      EXPECT_EQ(links.broken_count(), 0) << links.broken_links[0].url << ": " << links.broken_links[0].reason;
      continue;
    }
    ASSERT_EQ(links.broken_count(), 1);
    EXPECT_EQ(links.broken_links[0].url, c.href);
    EXPECT_EQ(links.broken_links[0].reason, "Sent as a file path, not as its article's address: " +
                                                (section_dir / "01.target.md").string() +
                                                ", linked as \"the target\" from " + (section_dir / holder).string());
  }
}

// A code sample that shows a fence, pulled into a second tree and pushed
// from there after an unrelated edit, is still one code block online.
TEST_F(EngineTest, ACodeSampleShowingAFenceSurvivesAPullAndAPush) {
  struct Case {
    std::string name;
    std::string code;  // the sample, as the code block holds it
  };
  const std::vector<Case> cases = {
      {"three", "```\ninner\n```"},
      {"four", "````\n```\ninner\n```\n````"},
      {"tilde-and-ticks", "~~~\n```sh\nrun\n```\n~~~"},
      {"inline-run", "a ``` b ```` c"},
  };
  for (const auto& c : cases) {
    std::string fence(c.name == "four" ? 5 : 4, '`');
    write(c.name + ".md", "---\ntitle: " + c.name + "\n---\n\n" + fence + "\n" + c.code + "\n" + fence +
                              "\n\nOne word here.\n");
  }
  ASSERT_TRUE(engine()->execute().errors.empty());
  const fs::path other_config = root / "b/zendesk-sync.yaml";
  vx::test::write_file(other_config, "# tree B\n");
  SyncConfig other = make_config(
      "categories:\n- name: Guides\n  directory: guides\n  sections:\n  - {name: Basics, directory: basics}\n");
  ASSERT_TRUE(SyncEngine(other, other_config, client.get()).execute().errors.empty());
  for (const auto& entry : fs::directory_iterator(root / "b/articles/guides/basics")) {
    if (entry.path().extension() != ".md") continue;
    std::string text = read_file(entry.path());
    const std::size_t word = text.find("One word here.");
    ASSERT_NE(word, std::string::npos) << text;
    vx::test::write_file(entry.path(), text.replace(word, 14, "One term here."));
  }
  ASSERT_TRUE(SyncEngine(other, other_config, client.get()).execute().errors.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = *parse_frontmatter(read(c.name + ".md")).first.zendesk_id_value();
    const std::string body = stored_body(articles(), id);
    std::string escaped;
    for (char ch : c.code) escaped += ch == '<' ? "&lt;" : ch == '>' ? "&gt;" : std::string(1, ch);
    EXPECT_EQ(body, "<pre class=\"code-block\"><code>" + escaped + "\n</code></pre>\n<p>One term here.</p>");
  }
}

// Fifty-five one-construct articles (tests/fixtures/helpcentre/
// constructs.json) pushed from one tree and pulled into a fresh one: each
// pulled file renders to the HTML the help centre holds, so a push from
// the second tree changes no article, and its next sync sends nothing.
TEST_F(EngineTest, FiftyFiveConstructsPulledIntoAFreshTreeKeepTheirHtml) {
  const auto rows = vx::json::parse_file(VX_FIXTURES_DIR "/helpcentre/constructs.json").as_list().items;
  ASSERT_EQ(rows.size(), 55U);
  for (const Value& row : rows) {
    const std::string& name = row.as_map().at("name").as_string();
    write(name + ".md", "---\ntitle: " + name + "\n---\n\n" + row.as_map().at("markdown").as_string() + "\n");
  }
  SyncResult pushed = engine()->execute();
  ASSERT_TRUE(pushed.errors.empty()) << pushed.errors[0];
  ASSERT_EQ(pushed.created, 55);

  const fs::path other_config = root / "fresh/zendesk-sync.yaml";
  vx::test::write_file(other_config, "# a fresh tree\n");
  SyncConfig other = make_config(
      "categories:\n- name: Guides\n  directory: guides\n  sections:\n  - {name: Basics, directory: basics}\n");
  SyncResult pulled = SyncEngine(other, other_config, client.get()).execute();
  ASSERT_TRUE(pulled.errors.empty()) << pulled.errors[0];
  ASSERT_EQ(pulled.updated_local, 55);
  std::size_t compared = 0;
  for (const auto& file : files_of(root / "fresh/articles/guides/basics")) {
    if (file.first.size() < 3 || file.first.substr(file.first.size() - 3) != ".md") continue;
    auto [fm, body] = parse_frontmatter(file.second);
    SCOPED_TRACE(file.first);
    EXPECT_EQ(markdown_to_html(body), stored_body(articles(), fm.zendesk_id_value().value_or(0))) << body;
    ++compared;
  }
  EXPECT_EQ(compared, 55U);
  const std::size_t seen = hc.requests().size();
  SyncResult again = SyncEngine(other, other_config, client.get()).execute();
  EXPECT_TRUE(again.errors.empty());
  EXPECT_EQ(again.up_to_date, 55);
  EXPECT_EQ(writes(requests(seen)), std::vector<std::string>{});
}

}  // namespace
}  // namespace vx::zendesk::sync::test
