// The conflict walk with scripted answers over real conflicts planned
// against the fake help centre, and the colour rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <sstream>

#include "backend/core/errors.hpp"
#include "backend/zendesk/sync/cli/conflicts.hpp"
#include "backend/zendesk/sync/engine_fixture.hpp"

namespace vx::zendesk::sync::test {
namespace {

using cli::resolve_conflicts;

// Sets both colour variables for the length of a scope, so a test does not depend on the shell
// that started it. The destructor unsets both and does not put earlier values back.
class ColourEnv {
 public:
  ColourEnv(const char* no_color, const char* force_color) {
    set("NO_COLOR", no_color);
    set("FORCE_COLOR", force_color);
  }
  ~ColourEnv() {
    ::unsetenv("NO_COLOR");
    ::unsetenv("FORCE_COLOR");
  }

 private:
  static void set(const char* name, const char* value) {
    // A null pointer removes the variable, while an empty string sets it to empty. The colour
    // cases need both states.
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
};

TEST(ConflictColour, EnvironmentDecides) {
  // Standard output of a test run is no terminal.
  struct Case {
    const char* no_color;
    const char* force_color;
    bool colour;
  };
  // A non-empty NO_COLOR wins even over FORCE_COLOR, and an empty one counts as absent.
  // FORCE_COLOR works by being non-empty, so "0" still turns colour on. With neither in force the
  // terminal check decides, which gives false here.
  const Case cases[] = {
      {"1", "1", false}, {"", "1", true}, {nullptr, "0", true}, {nullptr, nullptr, false}, {"", "", false},
  };
  for (const auto& c : cases) {
    ColourEnv env(c.no_color, c.force_color);
    EXPECT_EQ(cli::supports_color(), c.colour) << (c.no_color ? c.no_color : "-") << (c.force_color ? c.force_color : "-");
  }
  ColourEnv on(nullptr, "1");
  // Each coloured line is wrapped together with its line ending, and context lines get no codes.
  // The three-character prefixes are matched before the single ones, so "---dashes" is cyan like a
  // header and not red. The last line has no newline and none is added.
  EXPECT_EQ(cli::colorize_diff("--- a\n+++ b\n@@ -1 +1 @@\n context\n-old\n+new\n---dashes\r\n+++plus"),
            "\x1b[36m--- a\n\x1b[0m\x1b[36m+++ b\n\x1b[0m\x1b[36m@@ -1 +1 @@\n\x1b[0m context\n"
            "\x1b[31m-old\n\x1b[0m\x1b[32m+new\n\x1b[0m\x1b[36m---dashes\r\n\x1b[0m\x1b[36m+++plus\x1b[0m");
  // This overrides the values set by the object above, which is still alive. With colour off the
  // text must come back unchanged.
  ColourEnv off("1", nullptr);
  EXPECT_EQ(cli::colorize_diff("-old\n"), "-old\n");
}

class ConflictWalk : public EngineTest {
 protected:
  // Three synced articles changed on both sides since.
  std::vector<SyncItem> three_conflicts() {
    for (const char* name : {"one.md", "two.md", "three.md"}) write(name, "---\ntitle: T " + std::string(name) + "\n---\n\nbase\n");
    // A fourth article, whose title is emptied below to test the fallback name. It also stays in
    // the plan as a conflict that no walk is given.
    write("untitled.md", "---\ntitle: U\n---\n\nbase\n");
    (void)engine()->execute();
    for (const char* name : {"one.md", "two.md", "three.md", "untitled.md"}) {
      // The first run wrote the article id into the frontmatter, so it can be read back here. The
      // dereference relies on that run having succeeded.
      auto id = *parse_frontmatter(read(name)).first.zendesk_id_value();
      write(name, read(name) + "local\n");
      if (std::string(name) == "untitled.md")
        write(name, "---\ntitle: ''\nzendesk_id: " + std::to_string(id) + "\n---\n\nbase\nlocal\n");
      hc.edit("articles", id, [](Value& r) { r.as_map().set("body", "<p>remote</p>"); });
    }
    // Planned only after both sides have changed, and kept in the fixture because the tests go on
    // to use this same engine for diffs, walks and execution.
    engine_ = engine();
    return engine_->plan();
  }
  // Returns pointers into the plan, in the order of the names given. The plan must outlive them
  // and must not be resized. A name with no match is silently left out, so callers that index
  // several items check the size first.
  std::vector<SyncItem*> conflicts(std::vector<SyncItem>& plan, std::initializer_list<const char*> names) {
    std::vector<SyncItem*> out;
    for (const char* n : names) {
      for (auto& item : plan) {
        if (item.local && item.local->path.filename() == n) out.push_back(&item);
      }
    }
    return out;
  }
  std::unique_ptr<SyncEngine> engine_;
};

// Answers in turn; `on_prompt` sees each prompt before its answer goes.
cli::InputFn scripted(std::deque<std::string>& answers, std::vector<std::string>& prompts,
                      std::function<void(const std::string&)> on_prompt = {}) {
  // Answers and prompts are captured by reference and must outlive the returned function. The
  // prompt is recorded before the empty check, so one that meets the end of input is still
  // counted.
  return [&answers, &prompts, on_prompt](const std::string& prompt) {
    prompts.push_back(prompt);
    if (on_prompt) on_prompt(prompt);
    if (answers.empty()) throw vx::RuntimeError("EOF when reading a line");
    std::string a = answers.front();
    answers.pop_front();
    return a;
  };
}

TEST_F(ConflictWalk, PullSkipAndMergeByHand) {
  ColourEnv no_colour(nullptr, nullptr);
  auto plan = three_conflicts();
  auto items = conflicts(plan, {"one.md", "two.md", "three.md"});
  ASSERT_EQ(items.size(), 3u);
  // The first five go to one.md: two diffs, two invalid choices, then a pull. "x" and "s" go to
  // two.md, "m" and the empty Enter to three.md. That makes nine prompts, and shows that case and
  // surrounding blanks are ignored but whole words are not accepted.
  std::deque<std::string> answers = {"D", " d ", "diff", "", "R", "x", "s", "m", ""};
  std::vector<std::string> prompts;
  const fs::path ref = section_dir / "three.remote.md";
  // A stale reference file must be overwritten, which the comparison inside the callback proves.
  write("three.remote.md", "left over from an earlier run");
  bool saw_reference = false;
  // Plays the user at the pause: it checks the reference file while it exists, then saves a merged
  // file that keeps its article id.
  auto input = scripted(answers, prompts, [&](const std::string& prompt) {
    if (prompt != "\n  Press Enter when done editing...") return;
    saw_reference = vx::test::read_file(ref) == engine_->get_remote_markdown(*items[2]);
    auto id = *parse_frontmatter(read("three.md")).first.zendesk_id_value();
    write("three.md", "---\ntitle: T three.md\nzendesk_id: " + std::to_string(id) + "\n---\n\nmerged\n");
  });
  std::ostringstream out;
  // Counts the pull and the merge; the skipped item is not counted as resolved.
  EXPECT_EQ(resolve_conflicts(*engine_, items, input, out), 2u);
  EXPECT_TRUE(saw_reference);
  EXPECT_FALSE(fs::exists(ref));
  // The walk only changes the action in the plan through the pointers; the work itself is done by
  // the later execute call.
  EXPECT_EQ(items[0]->action, SyncAction::UPDATE_LOCAL);
  EXPECT_EQ(items[1]->action, SyncAction::CONFLICT);
  EXPECT_EQ(items[2]->action, SyncAction::UPDATE_REMOTE);
  // The body comes from the file as saved during the pause, so the item was read again after
  // Enter.
  EXPECT_EQ(items[2]->local->body_markdown, "merged");

  const std::string text = out.str();
  const std::string rule = [] {
    std::string r;
    for (int i = 0; i < 60; ++i) r += "\u2500";
    return r;
  }();
  const std::string diff = engine_->get_conflict_diff(*items[0]);
  const std::string shown_diff = "\n  --- = local file\n  +++ = zendesk remote\n\n" + diff + "\n";
  const std::string menu_tail =
      "  [d] View diff         \u2014 show differences between local and remote\n"
      "  [r] Pull remote       \u2014 accept the remote version (overwrites local file)\n"
      "  [l] Push local        \u2014 accept your local version (overwrites remote)\n"
      "  [m] Merge manually    \u2014 edit the file yourself, then continue\n"
      "  [s] Skip              \u2014 leave unresolved for now\n";
  const std::string invalid = "  Invalid choice. Enter d, r, l, m, or s.\n";
  const std::string expected =
      "\n" + rule + "\n  Conflict 1/3: T one.md\n" + rule + "\n" + menu_tail + shown_diff + shown_diff + invalid +
      invalid + "  \u2713 Pulled remote version for: T one.md\n" +
      "\n" + rule + "\n  Conflict 2/3: T two.md\n" + rule + "\n" + menu_tail + invalid +
      "  \u2013 Skipped: T two.md\n" +
      "\n" + rule + "\n  Conflict 3/3: T three.md\n" + rule + "\n" + menu_tail +
      "\n  Local file:  " + items[2]->local->path.string() + "\n  Remote ref:  " + ref.string() +
      "\n  Edit your local file to resolve the conflict.\n"
      "  The remote version has been saved to three.remote.md for reference.\n"
      "  \u2713 Resolved manually: T three.md\n";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(prompts.size(), 9u);
  EXPECT_EQ(prompts[0], "\n  Choice [d/r/l/m/s]: ");
  // The engine's diff is plain text; colour is added only when the walk shows it.
  EXPECT_EQ(diff.find('\x1b'), std::string::npos);

  // The walk carried out: pulled, left alone, and the merge pushed.
  SyncResult result = engine_->execute(plan);
  EXPECT_EQ(result.conflicts, 2);  // two.md and untitled.md, never walked
  EXPECT_EQ(result.updated_remote, 1);
  EXPECT_EQ(result.updated_local, 1);
}

TEST_F(ConflictWalk, NamesNoMergeWithoutAFileAndFailures) {
  ColourEnv colour(nullptr, "1");
  auto plan = three_conflicts();
  // Named by the file when the title is empty; by the remote title without
  // a local file; "(unknown)" with neither.
  auto untitled = conflicts(plan, {"untitled.md"});
  EXPECT_EQ(cli::conflict_title(*untitled[0]), "untitled.md");
  SyncItem remote_only{SyncAction::CONFLICT, nullptr, untitled[0]->remote, nullptr, nullptr, ""};
  EXPECT_EQ(cli::conflict_title(remote_only), untitled[0]->remote->title);
  EXPECT_EQ(cli::conflict_title(SyncItem{SyncAction::CONFLICT, nullptr, std::nullopt, nullptr, nullptr, ""}), "(unknown)");

  std::deque<std::string> answers = {"m", "d", "l"};
  std::vector<std::string> prompts;
  std::ostringstream out;
  auto one = conflicts(plan, {"one.md"});
  // "m" ends the item without a local file and leaves it a conflict, so "d" and "l" both go to
  // one.md. Had the walk asked again, "l" would have changed the first item's action.
  EXPECT_EQ(resolve_conflicts(*engine_, {&remote_only, one[0]}, scripted(answers, prompts), out), 1u);
  EXPECT_EQ(remote_only.action, SyncAction::CONFLICT);
  EXPECT_EQ(one[0]->action, SyncAction::UPDATE_REMOTE);
  EXPECT_NE(out.str().find("  \x1b[31m---\x1b[0m (red)    = local file\n  \x1b[32m+++\x1b[0m (green)  = zendesk remote\n"),
            std::string::npos);
  EXPECT_NE(out.str().find("  Cannot merge \u2014 no local file available.\n"), std::string::npos);
  EXPECT_NE(out.str().find("  \u2713 Pushed local version for: T one.md\n"), std::string::npos);

  // The end of input during the pause ends the walk; the reference file
  // stays for the merge the user has not finished.
  std::deque<std::string> merge_only = {"m"};
  auto two = conflicts(plan, {"two.md"});
  EXPECT_THROW((void)resolve_conflicts(*engine_, two, scripted(merge_only, prompts), out), vx::RuntimeError);
  EXPECT_TRUE(fs::exists(section_dir / "two.remote.md"));
  // The action changes only once the pause is over, so an interrupted merge is still a conflict.
  EXPECT_EQ(two[0]->action, SyncAction::CONFLICT);
  std::ostringstream quiet;
  // No answers are left, so a single prompt would throw; an empty list must neither ask nor print.
  EXPECT_EQ(resolve_conflicts(*engine_, {}, scripted(merge_only, prompts), quiet), 0u);
  EXPECT_EQ(quiet.str(), "");
}

}  // namespace
}  // namespace vx::zendesk::sync::test
