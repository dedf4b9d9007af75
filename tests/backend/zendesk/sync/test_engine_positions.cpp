// Article positions across runs: a position goes to the help centre only
// for an article whose place the writer changed in the tree (a file named
// with another number, a position set or changed in its header), never
// because the article or another one of its section was pushed or pulled.
#include <cctype>
#include <functional>
#include <map>

#include "backend/core/json.hpp"
#include "engine_fixture.hpp"

namespace vx::zendesk::sync::test {
namespace {

// Runs each row of a case table through three syncs against a fake help centre. The first run
// brings tree and help centre into step, the row's change then alters files or online articles,
// and the second run is planned, has its conflicts settled and is executed. The test compares the
// positions in that run's requests, and those stored online afterwards, with the row's
// expectation; a third run must write nothing. Helpers find files and articles by title, so titles
// must be unique within a row.
class ArticleOrderTest;

// None also states that the case expects no conflict: the test fails if the plan holds one.
enum class Settle { None, Pull, Push, Merge };

// A row fills either titles with online, or files, and leaves the other side empty. An empty sent
// means that no position may go out at all.
struct OrderCase {
  std::string name;
  // Either articles that are online before the first run (titles in the
  // order they were made, and their positions) or files the first run
  // creates online.
  std::vector<std::string> titles;
  // Read by the index of titles, so it needs at least as many entries.
  std::vector<std::int64_t> online;
  // The title comes from the first character that is neither a digit nor a dot, in upper case:
  // "01.a.md" holds article "A". Each name needs such a character, and no two may share it.
  std::vector<std::string> files;
  // What happens between the first run and the second.
  std::function<void(ArticleOrderTest&)> change;
  // How the second run settles its conflicts.
  Settle settle = Settle::None;
  // The positions the second run sends, by title.
  std::map<std::string, std::int64_t> sent;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in its messages.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class ArticleOrderTest : public EngineTest, public ::testing::WithParamInterface<OrderCase> {
 public:
  // The file whose header has the title.
  fs::path file_of(const std::string& title) const {
    // Reads the headers afresh on each call, so a file is still found after a rename.
    for (const auto& entry : fs::directory_iterator(section_dir)) {
      if (parse_frontmatter(vx::test::read_file(entry.path())).first.title == Value(title)) return entry.path();
    }
    // Records a failure without stopping the test; the caller goes on with an empty path.
    ADD_FAILURE() << "no file for " << title;
    return {};
  }

  void edit_body(const std::string& title, const std::string& body) {
    const fs::path path = file_of(title);
    auto [fm, old_body] = parse_frontmatter(vx::test::read_file(path));
    // The header is written back with the new body, so the edit leaves the article's title and
    // position fields as they were.
    vx::test::write_file(path, dump_frontmatter(fm, body + "\n"));
  }

  void set_position(const std::string& title, std::int64_t position) {
    const fs::path path = file_of(title);
    auto [fm, body] = parse_frontmatter(vx::test::read_file(path));
    fm.position = position;
    vx::test::write_file(path, dump_frontmatter(fm, body));
  }

  void rename(const std::string& title, const std::string& name) {
    const fs::path path = file_of(title);
    // Only the name changes, within the same folder; the header is not touched.
    fs::rename(path, path.parent_path() / name);
  }

  void edit_online(const std::string& title, const std::string& html) {
    for (const auto& a : articles()) {
      if (a.as_map().at("title") != Value(title)) continue;
      // Sets the body alone, so the online position stays what it was.
      hc.edit("articles", a.as_map().at("id").as_int(), [&](Value& r) { r.as_map().set("body", html); });
      return;
    }
    ADD_FAILURE() << "no article " << title;
  }

  [[nodiscard]] std::map<std::string, std::int64_t> positions_online() const {
    std::map<std::string, std::int64_t> out;
    for (const auto& a : articles()) out[a.as_map().at("title").as_string()] = a.as_map().at("position").as_int();
    return out;
  }

  // The positions the requests from `from` on sent, by title: position-only
  // updates and pushes alike.
  [[nodiscard]] std::map<std::string, std::int64_t> positions_sent(std::size_t from) const {
    // Request paths carry ids while the cases speak of titles, hence this lookup.
    std::map<std::int64_t, std::string> titles;
    for (const auto& a : articles()) titles[a.as_map().at("id").as_int()] = a.as_map().at("title").as_string();
    std::map<std::string, std::int64_t> out;
    const std::string prefix = "/api/v2/help_center/articles/";
    auto all = hc.requests();
    for (std::size_t i = from; i < all.size(); ++i) {
      const std::string path = vx::test::FakeHelpCentre::path_of(all[i]);
      if (all[i].method != "PUT" || path.rfind(prefix, 0) != 0) continue;
      const std::string id = path.substr(prefix.size());
      if (id.find('/') != std::string::npos) continue;  // a translation: title and body only
      const Value sent = json::parse(all[i].body);  // kept: `position` points into it
      const Value* position = sent.as_map().at("article").as_map().find("position");
      // An update without a position leaves no entry. If an article is sent twice, the later
      // position wins.
      if (position != nullptr) out[titles[std::stoll(id)]] = position->as_int();
    }
    return out;
  }

  [[nodiscard]] std::vector<std::string> writes(std::size_t from) const {
    std::vector<std::string> out;
    for (const auto& r : requests(from)) {
      if (r.rfind("GET ", 0) != 0) out.push_back(r);
    }
    return out;
  }
};

std::vector<std::string> numbered(const std::string& stem, int count) {
  std::vector<std::string> out;
  // Counts from 1, as the edits in the 220-article case do: numbered("Article", 2) gives "Article
  // 1" and "Article 2".
  for (int i = 1; i <= count; ++i) out.push_back(stem + " " + std::to_string(i));
  return out;
}

// The header has no position, so only the file name can say where the article belongs.
std::string file_text(const std::string& title) { return "---\ntitle: " + title + "\n---\n\nbody of " + title + "\n"; }

TEST_P(ArticleOrderTest, OnlyAnArticleTheWriterMovedIsMovedOnline) {
  const OrderCase& c = GetParam();
  auto e = engine();
  e->resolve_hierarchy();
  // The section id is dereferenced unchecked, so the hierarchy has to be resolved first.
  const std::int64_t sid = *config.categories[0]->sections[0]->section_id;
  for (std::size_t i = 0; i < c.titles.size(); ++i) {
    Value r = Value::map();
    r.as_map().set("id", static_cast<std::int64_t>(7700 + i));
    r.as_map().set("section_id", sid);
    r.as_map().set("title", c.titles[i]);
    r.as_map().set("body", "<p>body of " + c.titles[i] + "</p>");
    r.as_map().set("position", c.online[i]);
    r.as_map().set("locale", "en-us");
    hc.add("articles", r);
  }
  for (std::size_t i = 0; i < c.files.size(); ++i) {
    // For "01.a.md" the search stops at index 3, the "a"; for "a.md" at index 0. The cast to
    // unsigned char keeps toupper defined for negative char values.
    const char letter = c.files[i][c.files[i].find_first_not_of("0123456789.")];
    write(c.files[i], file_text(std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(letter))))));
  }

  std::size_t mark = hc.requests().size();
  SyncResult first = e->execute();
  ASSERT_TRUE(first.errors.empty()) << first.errors[0];
  // Rows with files create articles in the first run, so only the pulling rows can demand silence.
  if (c.files.empty()) {
    EXPECT_EQ(writes(mark), std::vector<std::string>{}) << "a fresh pull sends nothing";
  }
  // Taken after the first run, so it includes the positions given to articles created there.
  const std::map<std::string, std::int64_t> before = positions_online();

  c.change(*this);
  auto second = engine();
  std::vector<SyncItem> items = second->plan();
  for (auto& item : items) {
    if (item.action != SyncAction::CONFLICT) continue;
    ASSERT_NE(c.settle, Settle::None) << item.message;
    if (c.settle == Settle::Pull) second->resolve_conflict_as_pull(item);
    if (c.settle == Settle::Push) second->resolve_conflict_as_push(item);
    if (c.settle == Settle::Merge) {
      // The merged text must be in the file before the conflict is declared settled by hand.
      edit_body(item.local->frontmatter.title_text(), "merged by hand");
      second->resolve_conflict_after_manual_edit(item);
    }
  }
  // Marked after planning and settling, so only requests made by execute are checked.
  mark = hc.requests().size();
  SyncResult result = second->execute(std::move(items));
  ASSERT_TRUE(result.errors.empty()) << result.errors[0];
  EXPECT_EQ(result.conflicts, 0);
  EXPECT_EQ(positions_sent(mark), c.sent);
  std::map<std::string, std::int64_t> expected = before;
  // Articles missing from sent keep their earlier position in the expectation, so an unwanted move
  // of a neighbour fails too.
  for (const auto& [title, position] : c.sent) expected[title] = position;
  EXPECT_EQ(positions_online(), expected);

  // Both sides are in step: the next run sends nothing.
  mark = hc.requests().size();
  SyncResult third = engine()->execute();
  EXPECT_TRUE(third.errors.empty()) << third.errors[0];
  EXPECT_EQ(writes(mark), std::vector<std::string>{});
  EXPECT_EQ(positions_online(), expected);
}

// Body edits, conflicts on either side, renames and header positions.
const OrderCase kOrderCases[] = {
    {"BodyEditsInABigSection", numbered("Article", 220), std::vector<std::int64_t>(220, 0), {},
     [](ArticleOrderTest& t) {
       // Twenty articles stay unedited, and all 220 share position 0.
       for (int i = 1; i <= 200; ++i) t.edit_body("Article " + std::to_string(i), "edited text " + std::to_string(i));
     },
     Settle::None, {}},
    // Shown online in the order they were made; their files sort otherwise.
    {"ATypoFixAmongEqualPositions", {"Step 1", "Step 2", "Step 3", "Step 10", "Step 11"}, {0, 0, 0, 0, 0}, {},
     [](ArticleOrderTest& t) { t.edit_body("Step 2", "The second stpe, fixed: step."); }, Settle::None, {}},
    {"AConflictSettledByPulling", {"A", "B", "C", "D", "E"}, {10, 20, 30, 40, 50}, {},
     [](ArticleOrderTest& t) {
       // C is changed on both sides and becomes the conflict; B is changed only locally and goes
       // out as a plain push. Neither may carry a position.
       t.edit_body("C", "local C");
       t.edit_online("C", "<p>online C</p>");
       t.edit_body("B", "local B");
     },
     Settle::Pull, {}},
    {"AConflictSettledByPushing", {"A", "B", "C", "D", "E"}, {10, 20, 30, 40, 50}, {},
     [](ArticleOrderTest& t) {
       t.edit_body("C", "local C");
       t.edit_online("C", "<p>online C</p>");
       t.edit_body("B", "local B");
     },
     Settle::Push, {}},
    {"AConflictSettledByHand", {"A", "B", "C", "D", "E"}, {10, 20, 30, 40, 50}, {},
     [](ArticleOrderTest& t) {
       t.edit_body("C", "local C");
       t.edit_online("C", "<p>online C</p>");
       t.edit_body("B", "local B");
     },
     Settle::Merge, {}},
    {"AFileRenamedToAnEarlierNumber", {}, {}, {"01.a.md", "02.b.md", "03.c.md", "04.d.md", "05.e.md"},
     [](ArticleOrderTest& t) { t.rename("E", "00.e.md"); }, Settle::None, {{"E", 0}}},
    {"AFileRenamedAndEdited", {}, {}, {"01.a.md", "02.b.md", "03.c.md", "04.d.md", "05.e.md"},
     [](ArticleOrderTest& t) {
       // The names now sort a, c, d, e, b, so B is fifth and its zero-based place is 4, not the 9
       // in its name. The body edit after the rename still finds the file by title.
       t.rename("B", "09.b.md");
       t.edit_body("B", "moved last and edited");
       t.edit_body("D", "edited in place");
     },
     Settle::None, {{"B", 4}}},
    {"AHeaderPositionChanged", {"A", "B", "C", "D", "E"}, {0, 1, 2, 3, 4}, {},
     [](ArticleOrderTest& t) { t.set_position("C", 9); }, Settle::None, {{"C", 4}}},
    {"AHeaderPositionSetWhereThereWasNone", {}, {}, {"a.md", "b.md", "c.md", "d.md", "e.md"},
     [](ArticleOrderTest& t) {
       // E moves from last to first and sends 0; the edit to A must not add a position for A.
       t.set_position("E", 0);
       t.edit_body("A", "edited");
     },
     Settle::None, {{"E", 0}}},
};

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ArticleOrderTest, ::testing::ValuesIn(kOrderCases),
                         [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vx::zendesk::sync::test
