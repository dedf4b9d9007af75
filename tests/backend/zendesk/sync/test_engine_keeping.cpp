// What a sync keeps of each side: a header field edited on one side is not
// undone from the other, a file whose header breaks keeps its article, and
// a file whose id could not be written back keeps the article made for it.
#include <sys/resource.h>

#include <cctype>
#include <csignal>
#include <set>

#include "backend/core/json.hpp"
#include "engine_fixture.hpp"

namespace vx::zendesk::sync::test {
namespace {

using vx::test::read_file;

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

std::vector<std::string> label_list(const Value& record) {
  std::vector<std::string> out;
  const Value* labels = record.as_map().find("label_names");
  if (labels == nullptr || !labels->is_list()) return out;
  for (const auto& l : labels->as_list().items) out.push_back(l.as_string());
  return out;
}

// ------------------------------------------------------------ header fields

// One side edits header fields, the other the body (or another field):
// each field ends on both sides as the side that changed it left it; a
// field that both sides changed to different values is a conflict.
struct HeaderCase {
  const char* name;
  bool local_body;    // else the body is edited online
  const char* local_title;   // nullptr: the file's title is not touched
  const char* remote_title;  // nullptr: the online title is not touched
  bool remote_publishes;     // draft true -> false online, label "reviewed" added online
  SyncAction action;
  const char* title;  // the title both sides hold after the sync (conflict: nothing changes)
  bool draft;
  std::vector<std::string> labels;
};

class HeaderFieldTest : public EngineTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderFieldTest, AFieldChangedOnOneSideGoesToTheOther) {
  const HeaderCase& c = GetParam();
  write("01.doc.md", "---\ntitle: Doc\ndraft: true\n---\n\nThe body with a tpyo.\n");
  SyncResult first = engine()->execute();
  ASSERT_TRUE(first.errors.empty()) << first.errors[0];
  const std::int64_t id = *parse_frontmatter(read("01.doc.md")).first.zendesk_id_value();
  ASSERT_EQ(hc.record("articles", id)->as_map().at("draft"), Value(true));

  hc.edit("articles", id, [&](Value& r) {
    if (c.remote_publishes) {
      r.as_map().set("draft", false);
      Value labels = Value::list();
      labels.as_list().items.emplace_back("reviewed");
      r.as_map().set("label_names", labels);
    }
    if (c.remote_title != nullptr) r.as_map().set("title", c.remote_title);
    if (!c.local_body) r.as_map().set("body", "<p>The body with a tpyo, and more online.</p>");
  });
  std::string text = read("01.doc.md");
  if (c.local_body) text.replace(text.find("tpyo"), 4, "typo");
  if (c.local_title != nullptr) text.replace(text.find("title: Doc"), 10, std::string("title: ") + c.local_title);
  write("01.doc.md", text);

  const std::size_t seen = hc.requests().size();
  auto e = engine();
  auto plan = e->plan();
  ASSERT_EQ(plan.size(), 1U);
  EXPECT_EQ(plan[0].action, c.action) << plan[0].message;
  SyncResult result = e->execute(plan);
  EXPECT_TRUE(result.errors.empty()) << result.errors[0];
  const Value online = *hc.record("articles", id);
  auto [fm, body] = parse_frontmatter(read("01.doc.md"));
  if (c.action == SyncAction::CONFLICT) {
    EXPECT_EQ(read("01.doc.md"), text);
    for (const auto& r : requests(seen)) EXPECT_EQ(r.rfind("GET ", 0), 0U) << r;
    return;
  }
  EXPECT_EQ(online.as_map().at("title"), Value(c.title));
  EXPECT_EQ(online.as_map().at("draft"), Value(c.draft));
  EXPECT_EQ(label_list(online), c.labels);
  EXPECT_EQ(fm.title, Value(c.title));
  EXPECT_EQ(fm.draft, Value(c.draft));
  EXPECT_EQ(fm.label_names(), c.labels);
  // The body went where it did not change.
  const std::string expected_body =
      c.local_body ? "The body with a typo." : "The body with a tpyo, and more online.";
  EXPECT_EQ(body, expected_body);
  EXPECT_NE(online.as_map().at("body").as_string().find(expected_body), std::string::npos);

  // In step: the next run sends nothing.
  const std::size_t quiet_from = hc.requests().size();
  auto again = engine();
  auto quiet = again->plan();
  for (const auto& i : quiet) EXPECT_EQ(i.action, SyncAction::UP_TO_DATE) << i.message;
  (void)again->execute(quiet);
  for (const auto& r : requests(quiet_from)) EXPECT_EQ(r.rfind("GET ", 0), 0U) << r;
}

INSTANTIATE_TEST_SUITE_P(
    Sides, HeaderFieldTest,
    ::testing::Values(
        // Published, retitled and labelled online while the author fixes a typo.
        HeaderCase{"push_keeps_online_fields", true, nullptr, "Doc, reviewed", true, SyncAction::UPDATE_REMOTE,
                   "Doc, reviewed", false, {"reviewed"}},
        // The author retitles; the body is edited online.
        HeaderCase{"pull_keeps_local_title", false, "Doc renamed", nullptr, false, SyncAction::UPDATE_LOCAL,
                   "Doc renamed", true, {}},
        // The author retitles and fixes the typo; the editor publishes.
        HeaderCase{"push_sends_local_title_only", true, "Doc renamed", nullptr, true, SyncAction::UPDATE_REMOTE,
                   "Doc renamed", false, {"reviewed"}},
        // Both retitle, differently.
        HeaderCase{"both_retitle", true, "Doc mine", "Doc theirs", false, SyncAction::CONFLICT, "", true, {}},
        HeaderCase{"both_retitle_body_online", false, "Doc mine", "Doc theirs", false, SyncAction::CONFLICT, "",
                   true, {}}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// A state file written before the synced header was kept still reads, and
// an article synced under it is pushed as before (every header field).
TEST_F(EngineTest, AStateFileWithoutSyncedHeadersStillReads) {
  write("01.doc.md", "---\ntitle: Doc\ndraft: true\n---\n\nbody one\n");
  SyncResult first = engine()->execute();
  ASSERT_TRUE(first.errors.empty()) << first.errors[0];
  const std::int64_t id = *parse_frontmatter(read("01.doc.md")).first.zendesk_id_value();
  const fs::path state_file = root / "articles/.sync-state.json";
  Value doc = vx::json::parse(read_file(state_file));
  const std::string hash = doc.as_map().at("articles").as_map().at(std::to_string(id)).as_string();
  vx::test::write_file(state_file, "{\n  \"articles\": {\n    \"" + std::to_string(id) + "\": \"" + hash + "\"\n  }\n}\n");
  EXPECT_EQ(SyncState(root / "articles").get_hash(id), hash);

  std::string text = read("01.doc.md");
  text.replace(text.find("body one"), 8, "body two");
  write("01.doc.md", text);
  hc.edit("articles", id, [](Value& r) { r.as_map().set("draft", false); });
  SyncResult result = engine()->execute();
  ASSERT_TRUE(result.errors.empty()) << result.errors[0];
  EXPECT_EQ(result.updated_remote, 1);
  EXPECT_EQ(hc.record("articles", id)->as_map().at("draft"), Value(true));
}

// A body synced by the build before pulled bodies were escaped: the HTML it
// sent and the hash it stored (tests/fixtures/helpcentre/
// earlier_build_bodies.json, written by that build). The Markdown that
// build made of the HTML is not the one made now, which alone is no edit
// of either side: an edit on one side goes to the other, never a conflict.
struct EarlierBuild {
  std::string name;
  std::string markdown;
  std::string html;
  std::string hash;
  std::string edit;  // "none", "local" or "online"
};

void PrintTo(const EarlierBuild& c, std::ostream* os) { *os << c.edit << ": " << c.name; }

std::vector<EarlierBuild> earlier_build_cases() {
  std::vector<EarlierBuild> out;
  const auto rows = vx::json::parse_file(VX_FIXTURES_DIR "/helpcentre/earlier_build_bodies.json").as_list().items;
  for (const char* edit : {"none", "local", "online"}) {
    for (const auto& row : rows) {
      const auto& m = row.as_map();
      out.push_back({m.at("name").as_string(), m.at("markdown").as_string(), m.at("html").as_string(),
                     m.at("hash").as_string(), edit});
    }
  }
  return out;
}

class EarlierBuildTest : public EngineTest, public ::testing::WithParamInterface<EarlierBuild> {};

TEST_P(EarlierBuildTest, AnEditOnOneSideIsNoConflict) {
  const EarlierBuild& c = GetParam();
  write("01.doc.md", "---\ntitle: Doc\n---\n\n" + c.markdown);
  SyncResult first = engine()->execute();
  ASSERT_TRUE(first.errors.empty()) << first.errors[0];
  const std::int64_t id = *parse_frontmatter(read("01.doc.md")).first.zendesk_id_value();
  // As the earlier build left it: its HTML online, its hash in the state.
  hc.edit("articles", id, [&](Value& r) { r.as_map().set("body", c.html); });
  vx::test::write_file(root / "articles/.sync-state.json",
                       "{\n  \"articles\": {\n    \"" + std::to_string(id) + "\": \"" + c.hash + "\"\n  }\n}\n");
  std::string expected_online = c.html;
  if (c.edit == "local") write("01.doc.md", read("01.doc.md") + "\nA local addition.\n");
  if (c.edit == "online") {
    expected_online = c.html + "\n<p>An online addition.</p>";
    hc.edit("articles", id, [&](Value& r) { r.as_map().set("body", expected_online); });
  }
  const std::string file_before = read("01.doc.md");

  const std::size_t seen = hc.requests().size();
  auto e = engine();
  auto plan = e->plan();
  ASSERT_EQ(plan.size(), 1U);
  const SyncAction expected = c.edit == "local"    ? SyncAction::UPDATE_REMOTE
                              : c.edit == "online" ? SyncAction::UPDATE_LOCAL
                                                   : SyncAction::UP_TO_DATE;
  EXPECT_EQ(plan[0].action, expected) << plan[0].message;
  SyncResult result = e->execute(plan);
  EXPECT_TRUE(result.errors.empty()) << result.errors[0];
  const std::string online = hc.record("articles", id)->as_map().at("body").as_string();
  if (c.edit == "local") {
    EXPECT_NE(online.find("A local addition."), std::string::npos) << online;
    EXPECT_EQ(read("01.doc.md"), file_before);
  } else {
    EXPECT_EQ(online, expected_online);
    if (c.edit == "online") {
      EXPECT_NE(read("01.doc.md").find("An online addition."), std::string::npos) << read("01.doc.md");
    } else {
      EXPECT_EQ(read("01.doc.md"), file_before);
      for (const auto& r : requests(seen)) EXPECT_EQ(r.rfind("GET ", 0), 0U) << r;
    }
  }
  // Settled: the next run finds nothing to do.
  auto again = engine();
  for (const auto& i : again->plan()) EXPECT_EQ(i.action, SyncAction::UP_TO_DATE) << i.message;
}

INSTANTIATE_TEST_SUITE_P(Bodies, EarlierBuildTest, ::testing::ValuesIn(earlier_build_cases()),
                         [](const ::testing::TestParamInfo<EarlierBuild>& info) {
                           std::string name = info.param.edit + "_";
                           for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// ------------------------------------------------------- a broken header

// A synced file whose header loses its closing line, or whose id line
// loses a closing quote, while its article is edited online: the file
// keeps its article (nothing created or pulled for it), the link to it
// stays the article's address, and the file is reported with what is
// wrong with its header. Mended, the online edit is pulled.
struct BrokenHeader {
  const char* name;
  const char* from;
  const char* to;
  const char* problem;  // part of the reported text
};

class BrokenHeaderTest : public EngineTest, public ::testing::WithParamInterface<BrokenHeader> {};

TEST_P(BrokenHeaderTest, TheFileKeepsItsArticle) {
  const BrokenHeader& c = GetParam();
  write("01.good.md", "---\ntitle: Good\n---\n\nGood body.\n");
  write("02.other.md", "---\ntitle: Other\n---\n\nSee [good](./01.good.md).\n");
  for (int run = 0; run < 2; ++run) {
    SyncResult synced = engine()->execute();
    ASSERT_TRUE(synced.errors.empty()) << synced.errors[0];
  }
  const std::int64_t good = *parse_frontmatter(read("01.good.md")).first.zendesk_id_value();
  const std::int64_t other = *parse_frontmatter(read("02.other.md")).first.zendesk_id_value();
  const std::string other_online = hc.record("articles", other)->as_map().at("body").as_string();
  ASSERT_NE(other_online.find("/articles/" + std::to_string(good)), std::string::npos) << other_online;
  const std::string synced_text = read("01.good.md");
  std::string text = synced_text;
  ASSERT_NE(text.find(c.from), std::string::npos) << text;
  text.replace(text.find(c.from), std::string(c.from).size(), c.to);
  write("01.good.md", text);
  hc.edit("articles", good, [](Value& r) { r.as_map().set("body", "<p>Good body, edited online.</p>"); });

  const std::size_t seen = hc.requests().size();
  auto e = engine();
  auto plan = e->plan();
  std::size_t errors = 0;
  for (const auto& item : plan) {
    if (!item.error.empty()) {
      ++errors;
      ASSERT_TRUE(item.local);
      EXPECT_EQ(item.local->path.filename(), "01.good.md");
      EXPECT_NE(item.error.find(c.problem), std::string::npos) << item.error;
      continue;
    }
    EXPECT_EQ(item.action, SyncAction::UP_TO_DATE) << item.message;
  }
  EXPECT_EQ(errors, 1U);
  SyncResult result = e->execute(plan);
  ASSERT_EQ(result.errors.size(), 1U);
  EXPECT_NE(result.errors[0].find("01.good.md"), std::string::npos) << result.errors[0];
  EXPECT_EQ(result.created, 0);
  EXPECT_EQ(files_in(section_dir), (std::set<std::string>{"01.good.md", "02.other.md"}));
  for (const auto& r : requests(seen)) EXPECT_EQ(r.rfind("POST ", 0), std::string::npos) << r;
  const auto sent = hc.requests();
  for (std::size_t i = seen; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].body.find("\"body\""), std::string::npos) << sent[i].method << " " << sent[i].body;
  }
  EXPECT_EQ(hc.record("articles", other)->as_map().at("body").as_string(), other_online);
  EXPECT_EQ(hc.record("articles", good)->as_map().at("body").as_string(), "<p>Good body, edited online.</p>");
  EXPECT_EQ(read("01.good.md"), text);

  // Mended: the online edit is pulled, not pushed over.
  write("01.good.md", synced_text);
  auto mended = engine()->plan();
  for (const auto& item : mended) {
    ASSERT_TRUE(item.remote);
    EXPECT_EQ(item.action, item.remote->id == good ? SyncAction::UPDATE_LOCAL : SyncAction::UP_TO_DATE)
        << item.message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, BrokenHeaderTest,
    ::testing::Values(BrokenHeader{"closing_line_deleted", "---\n\nGood body.", "\nGood body.",
                                   "the header has no closing '---' line"},
                      BrokenHeader{"id_quote_unclosed", "zendesk_id: ", "zendesk_id: \"", "quoted scalar"}),
    [](const ::testing::TestParamInfo<BrokenHeader>& info) { return std::string(info.param.name); });

// A synced file that an editor saved with a byte-order mark before its
// header (and maybe CR LF line ends), while its article is edited online:
// the mark is no text, so the header is found, the file keeps its article
// and the online edit is pulled; nothing is created or pushed.
struct MarkedFile {
  const char* name;
  bool crlf;
};

void PrintTo(const MarkedFile& c, std::ostream* os) { *os << c.name; }

class MarkedFileTest : public EngineTest, public ::testing::WithParamInterface<MarkedFile> {};

TEST_P(MarkedFileTest, TheHeaderIsFound) {
  const MarkedFile& c = GetParam();
  write("01.good.md", "---\ntitle: Good\n---\n\nGood body.\n");
  write("02.other.md", "---\ntitle: Other\n---\n\nSee [good](./01.good.md).\n");
  for (int run = 0; run < 2; ++run) {
    SyncResult synced = engine()->execute();
    ASSERT_TRUE(synced.errors.empty()) << synced.errors[0];
  }
  const std::int64_t good = *parse_frontmatter(read("01.good.md")).first.zendesk_id_value();
  const std::int64_t other = *parse_frontmatter(read("02.other.md")).first.zendesk_id_value();
  const std::string other_online = hc.record("articles", other)->as_map().at("body").as_string();
  std::string text = read("01.good.md");
  if (c.crlf) {
    std::string crlf;
    for (char ch : text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    text = crlf;
  }
  write("01.good.md", "\xEF\xBB\xBF" + text);
  hc.edit("articles", good, [](Value& r) { r.as_map().set("body", "<p>Good body, edited online.</p>"); });

  const std::size_t seen = hc.requests().size();
  auto e = engine();
  auto plan = e->plan();
  ASSERT_EQ(plan.size(), 2U);
  for (const auto& item : plan) {
    ASSERT_TRUE(item.local);
    EXPECT_TRUE(item.error.empty()) << item.error;
    EXPECT_EQ(item.action, item.local->path.filename() == "01.good.md" ? SyncAction::UPDATE_LOCAL
                                                                        : SyncAction::UP_TO_DATE)
        << item.local->path << ": " << item.message;
  }
  SyncResult result = e->execute(plan);
  EXPECT_TRUE(result.errors.empty()) << result.errors[0];
  for (const auto& r : requests(seen)) EXPECT_EQ(r.rfind("POST ", 0), std::string::npos) << r;
  EXPECT_EQ(articles().size(), 2U);
  EXPECT_EQ(files_in(section_dir), (std::set<std::string>{"01.good.md", "02.other.md"}));
  EXPECT_EQ(hc.record("articles", other)->as_map().at("body").as_string(), other_online);
  auto [fm, body] = parse_frontmatter(read("01.good.md"));
  EXPECT_EQ(fm.zendesk_id_value(), good);
  EXPECT_EQ(body, "Good body, edited online.");
}

INSTANTIATE_TEST_SUITE_P(Marks, MarkedFileTest,
                         ::testing::Values(MarkedFile{"byte_order_mark", false}, MarkedFile{"byte_order_mark_crlf", true}),
                         [](const ::testing::TestParamInfo<MarkedFile>& info) { return std::string(info.param.name); });

// ------------------------------------------------ an id not written back

// Writes beyond `bytes` fail as on a full disk, for the scope's length.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previous_signal_)(int) = nullptr;
};

// A new 60 KB file is created on the help centre but its id cannot be
// written into it (the disk is full): the state does not take the article
// as synced, and the next run adopts it for the file instead of creating a
// second one and pulling the first into another file.
TEST_F(EngineTest, AnIdThatCouldNotBeWrittenBackIsAdoptedNextRun) {
  std::string body;
  for (int i = 0; body.size() < 60 * 1024; ++i) {
    body += "Paragraph " + std::to_string(i) + " of a long article, with enough words to fill the line.\n\n";
  }
  const std::string text = "---\ntitle: Big\n---\n\n" + body;
  write("big.md", text);
  {
    FileSizeLimit full(40 * 1024);
    SyncResult first = engine()->execute();
    ASSERT_EQ(first.errors.size(), 1U);
    EXPECT_EQ(first.created, 0);
  }
  EXPECT_EQ(read("big.md"), text);
  ASSERT_EQ(articles().size(), 1U);
  const std::int64_t id = articles()[0].as_map().at("id").as_int();
  EXPECT_FALSE(SyncState(root / "articles").get_hash(id));

  const std::size_t seen = hc.requests().size();
  SyncResult second = engine()->execute();
  EXPECT_TRUE(second.errors.empty()) << second.errors[0];
  EXPECT_EQ(second.created, 0);
  for (const auto& r : requests(seen)) EXPECT_EQ(r.rfind("POST ", 0), std::string::npos) << r;
  EXPECT_EQ(articles().size(), 1U);
  EXPECT_EQ(files_in(section_dir), (std::set<std::string>{"big.md"}));
  EXPECT_EQ(parse_frontmatter(read("big.md")).first.zendesk_id_value(), id);
}

// ----------------------------------------------------------------- settling

// Every body request a run sent for one article.
std::vector<std::string> bodies_sent(const vx::test::FakeHelpCentre& hc, std::size_t from, std::int64_t id) {
  std::vector<std::string> out;
  const auto sent = hc.requests();
  for (std::size_t i = from; i < sent.size(); ++i) {
    const std::string path = vx::test::FakeHelpCentre::path_of(sent[i]);
    if (path.find("/articles/" + std::to_string(id)) == std::string::npos) continue;
    if (sent[i].body.find("\"body\"") != std::string::npos) out.push_back(sent[i].method + " " + sent[i].body);
  }
  return out;
}

std::vector<std::string> non_gets(const std::vector<std::string>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    if (r.rfind("GET ", 0) != 0) out.push_back(r);
  }
  return out;
}

// A linked file renamed, the holder linking to it in a form other than a
// plain inline link: the holder's file follows it, nothing of the holder is
// sent (its article links by address already), and the run after has
// nothing to do.
struct RenamedTarget {
  const char* name;
  const char* link;      // in the holder, to "./02.b.md"
  const char* renamed;   // the linked file's new name
  const char* followed;  // the holder's link after the run
};

void PrintTo(const RenamedTarget& c, std::ostream* os) { *os << c.name; }

class RenamedTargetTest : public EngineTest, public ::testing::WithParamInterface<RenamedTarget> {};

TEST_P(RenamedTargetTest, TheHolderFollowsAndIsNotSent) {
  const RenamedTarget& c = GetParam();
  write("02.b.md", "---\ntitle: Beta\n---\n\nBeta body.\n");
  write("04.holder.md", std::string("---\ntitle: Holder\n---\n\nSee ") + c.link + "\n");
  for (int run = 0; run < 2; ++run) {
    SyncResult synced = engine()->execute();
    ASSERT_TRUE(synced.errors.empty()) << synced.errors[0];
  }
  const std::int64_t holder = *parse_frontmatter(read("04.holder.md")).first.zendesk_id_value();
  const std::string holder_online = hc.record("articles", holder)->as_map().at("body").as_string();
  ASSERT_EQ(holder_online.find("href=\"./"), std::string::npos) << holder_online;
  const std::string beta = read("02.b.md");
  fs::remove(section_dir / "02.b.md");
  write(c.renamed, beta);

  const std::size_t seen = hc.requests().size();
  SyncResult moved = engine()->execute();
  ASSERT_TRUE(moved.errors.empty()) << moved.errors[0];
  EXPECT_EQ(bodies_sent(hc, seen, holder), std::vector<std::string>{});
  EXPECT_EQ(hc.record("articles", holder)->as_map().at("body").as_string(), holder_online);
  EXPECT_EQ(parse_frontmatter(read("04.holder.md")).second, std::string("See ") + c.followed);

  const std::size_t quiet = hc.requests().size();
  SyncResult after = engine()->execute();
  ASSERT_TRUE(after.errors.empty()) << after.errors[0];
  EXPECT_EQ(after.up_to_date, 2);
  EXPECT_EQ(non_gets(requests(quiet)), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RenamedTargetTest,
    ::testing::Values(
        RenamedTarget{"title", "[b](./02.b.md \"T\").", "05.b.md", "[b](./05.b.md \"T\")."},
        RenamedTarget{"reference", "[b][r].\n\n[r]: ./02.b.md", "05.b.md", "[b][r].\n\n[r]: ./05.b.md"},
        RenamedTarget{"html", "<a href=\"./02.b.md#part\">b</a>.", "05.b.md", "<a href=\"./05.b.md#part\">b</a>."},
        RenamedTarget{"angle_to_a_space", "[b](<./02.b.md>).", "05.my b.md", "[b](<./05.my b.md>)."},
        RenamedTarget{"bare_to_a_space", "[b](./02.b.md#part).", "05.my b.md", "[b](<./05.my b.md#part>)."}),
    [](const ::testing::TestParamInfo<RenamedTarget>& info) { return std::string(info.param.name); });

// Two files swap names: each link stays on the article it named (the
// files' links follow their articles), nothing is pushed, and the run
// after has nothing to do.
TEST_F(EngineTest, TwoFilesSwappingNamesKeepEveryLinkOnItsArticle) {
  write("01.a.md", "---\ntitle: Alpha\n---\n\nAlpha links [beta](./02.b.md).\n");
  write("02.b.md", "---\ntitle: Beta\n---\n\nBeta body.\n");
  write("03.holder.md", "---\ntitle: Holder\n---\n\nSee [alpha](./01.a.md) and [beta](./02.b.md).\n");
  SyncResult first = engine()->execute();
  ASSERT_TRUE(first.errors.empty()) << first.errors[0];
  const std::int64_t a = *parse_frontmatter(read("01.a.md")).first.zendesk_id_value();
  const std::int64_t b = *parse_frontmatter(read("02.b.md")).first.zendesk_id_value();
  const std::int64_t holder = *parse_frontmatter(read("03.holder.md")).first.zendesk_id_value();
  const std::string a_online = hc.record("articles", a)->as_map().at("body").as_string();
  const std::string holder_online = hc.record("articles", holder)->as_map().at("body").as_string();

  fs::rename(section_dir / "01.a.md", section_dir / "swap.tmp");
  fs::rename(section_dir / "02.b.md", section_dir / "01.a.md");
  fs::rename(section_dir / "swap.tmp", section_dir / "02.b.md");
  const std::size_t seen = hc.requests().size();
  SyncResult result = engine()->execute();
  ASSERT_TRUE(result.errors.empty()) << result.errors[0];
  EXPECT_EQ(bodies_sent(hc, seen, a), std::vector<std::string>{});
  EXPECT_EQ(bodies_sent(hc, seen, holder), std::vector<std::string>{});
  EXPECT_EQ(hc.record("articles", a)->as_map().at("body").as_string(), a_online);
  EXPECT_EQ(hc.record("articles", holder)->as_map().at("body").as_string(), holder_online);
  EXPECT_EQ(parse_frontmatter(read("02.b.md")).first.zendesk_id_value(), a);
  EXPECT_EQ(parse_frontmatter(read("02.b.md")).second, "Alpha links [beta](./01.a.md).");
  EXPECT_EQ(parse_frontmatter(read("03.holder.md")).second, "See [alpha](./02.b.md) and [beta](./01.a.md).");
  EXPECT_EQ(parse_frontmatter(read("01.a.md")).first.zendesk_id_value(), b);

  const std::size_t quiet_from = hc.requests().size();
  auto again = engine();
  auto quiet = again->plan();
  for (const auto& i : quiet) EXPECT_EQ(i.action, SyncAction::UP_TO_DATE) << i.message;
  (void)again->execute(quiet);
  EXPECT_EQ(non_gets(requests(quiet_from)), std::vector<std::string>{});
}

// A linked file moved into another section: the holder, which nobody
// edited, is not pushed, and one run settles the tree.
TEST_F(EngineTest, AFileMovedToAnotherSectionPushesNoHolder) {
  config = make_config(
      "categories:\n- name: Guides\n  directory: guides\n  sections:\n  - {name: Basics, directory: basics}\n"
      "  - {name: Advanced, directory: advanced}\n");
  fs::create_directories(root / "articles/guides/advanced");
  write("01.target.md", "---\ntitle: Target\n---\n\nThe target.\n");
  write("02.holder.md", "---\ntitle: Holder\n---\n\nSee [the target](./01.target.md).\n");
  SyncResult first = engine()->execute();
  ASSERT_TRUE(first.errors.empty()) << first.errors[0];
  const std::int64_t holder = *parse_frontmatter(read("02.holder.md")).first.zendesk_id_value();
  const std::string holder_online = hc.record("articles", holder)->as_map().at("body").as_string();

  fs::rename(section_dir / "01.target.md", root / "articles/guides/advanced/01.target.md");
  const std::size_t seen = hc.requests().size();
  SyncResult moved = engine()->execute();
  ASSERT_TRUE(moved.errors.empty()) << moved.errors[0];
  EXPECT_EQ(bodies_sent(hc, seen, holder), std::vector<std::string>{});

  const std::size_t quiet_from = hc.requests().size();
  auto again = engine();
  auto quiet = again->plan();
  for (const auto& i : quiet) EXPECT_EQ(i.action, SyncAction::UP_TO_DATE) << i.message;
  (void)again->execute(quiet);
  EXPECT_EQ(non_gets(requests(quiet_from)), std::vector<std::string>{});
  EXPECT_EQ(hc.record("articles", holder)->as_map().at("body").as_string(), holder_online);
}

}  // namespace
}  // namespace vx::zendesk::sync::test
