// Plan lines, the plan's count line and the link report, as golden texts.
#include <gtest/gtest.h>

#include <sstream>

#include "backend/zendesk/sync/cli/printing.hpp"

namespace {

using namespace vx::zendesk::sync;
using namespace vx::zendesk::sync::cli;

// Fills in only the name and the directory. Printed lines use the name and fall back to the
// directory when the name is empty, which is why ItemLines passes both kinds.
std::shared_ptr<CategoryMapping> category(std::string name, std::string dir) {
  auto c = std::make_shared<CategoryMapping>();
  c->name = std::move(name);
  c->directory = std::move(dir);
  return c;
}
std::shared_ptr<SectionMapping> section(std::string name, std::string dir) {
  auto s = std::make_shared<SectionMapping>();
  s->name = std::move(name);
  s->directory = std::move(dir);
  return s;
}
// An empty title is a case of its own: the printed line then shows the last part of the path, so
// "/a/03.welcome.md" prints as "03.welcome.md".
std::shared_ptr<LocalArticle> local(std::string path, std::string title) {
  auto l = std::make_shared<LocalArticle>();
  l->path = std::move(path);
  l->frontmatter.title = std::move(title);
  return l;
}
vx::zendesk::Article remote(std::string title) {
  vx::zendesk::Article a;
  a.title = std::move(title);
  return a;
}

// Each expected text is the whole line without a newline at its end, since format_item returns the
// line and leaves ending it to the caller. A change of padding, dash or label therefore fails
// here.
TEST(Printing, ItemLines) {
  auto guides = category("Guides", "guides");
  auto faq = section("", "faq");
  struct Case {
    SyncItem item;
    std::string line;
  };
  // The place before the colon needs a category: PULL_NEW with a section but no category prints
  // just "New", and a category without a section prints "Guides: ". The local title wins over the
  // remote one ("Both", not "B"). A remote article with an empty title prints nothing after the
  // colon, while an item with neither article prints "(unknown)". Short tags are padded to six
  // characters, and longer ones such as CONFLICT are not cut. The optional seventh value of an
  // item is its error; when set, the tag becomes ERROR whatever the action is.
  const std::vector<Case> cases = {
      {{SyncAction::UPDATE_REMOTE, local("/a/x.md", "Resetting a password"), std::nullopt, guides, faq,
        "Local content changed"},
       "  [PUSH  ] Guides/faq: Resetting a password  \u2014 Local content changed"},
      {{SyncAction::CREATE_REMOTE, local("/a/03.welcome.md", ""), std::nullopt, guides, nullptr, ""},
       "  [CREATE] Guides: 03.welcome.md"},
      {{SyncAction::UPDATE_LOCAL, nullptr, remote(""), guides, faq, ""}, "  [PULL  ] Guides/faq: "},
      {{SyncAction::PULL_NEW, nullptr, remote("New"), nullptr, faq, ""}, "  [PULL  ] New"},
      {{SyncAction::UP_TO_DATE, nullptr, std::nullopt, nullptr, nullptr, ""}, "  [OK    ] (unknown)"},
      {{SyncAction::CONFLICT, local("/a/c.md", "Both"), remote("B"), guides, faq, "m"},
       "  [CONFLICT] Guides/faq: Both  \u2014 m"},
      {{SyncAction::DELETE_REMOTE, nullptr, remote("Gone"), guides, faq, ""}, "  [DELETE] Guides/faq: Gone"},
      {{SyncAction::DELETE_CATEGORY, nullptr, std::nullopt, category("Old", ""), nullptr, "Removed"},
       "  [DEL-CAT] Old  \u2014 Removed"},
      {{SyncAction::DELETE_SECTION, nullptr, std::nullopt, category("", ""), section("Sec", ""), "Removed"},
       "  [DEL-SEC] /Sec: Sec  \u2014 Removed"},
      {{SyncAction::DELETE_SECTION, nullptr, std::nullopt, nullptr, nullptr, ""}, "  [DEL-SEC] (unknown)"},
      {{SyncAction::DELETE_CATEGORY, nullptr, std::nullopt, nullptr, nullptr, ""}, "  [DEL-CAT] (unknown)"},
      // A file whose header the push cannot send.
      {{SyncAction::UPDATE_REMOTE, local("/a/x.md", "X"), remote("X"), guides, faq,
        "/a/x.md: draft: expected a boolean, got 1", "draft: expected a boolean, got 1"},
       "  [ERROR ] Guides/faq: X  \u2014 /a/x.md: draft: expected a boolean, got 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_item(c.item), c.line);
}

TEST(Printing, PlanSummaries) {
  // Builds items that have an action and nothing else, so the summary has to work with null
  // articles and mappings.
  auto plan = [](std::vector<SyncAction> actions) {
    std::vector<SyncItem> items;
    for (auto a : actions) items.push_back({a, nullptr, std::nullopt, nullptr, nullptr, ""});
    std::ostringstream out;
    print_plan_summary(items, out);
    return out.str();
  };
  using A = SyncAction;
  // An empty plan still prints its count line, with "nothing to do" where the groups would stand.
  EXPECT_EQ(plan({}), "\nPlan: 0 item(s) \u2014 nothing to do\n");
  EXPECT_EQ(plan({A::UP_TO_DATE, A::UP_TO_DATE, A::UP_TO_DATE, A::UP_TO_DATE}), "\nPlan: 4 item(s) \u2014 4 up to date\n");
  // Updating a local file and pulling a new one share one count: 1 + 1 gives "2 to pull".
  EXPECT_EQ(plan({A::UPDATE_LOCAL, A::PULL_NEW}), "\nPlan: 2 item(s) \u2014 2 to pull\n");
  // Twelve mixed actions: 2 creates, 1 push, 1 local update plus 2 new pulls making 3, and 6 up to
  // date. Groups with a count of zero are left out.
  EXPECT_EQ(plan({A::CREATE_REMOTE, A::UP_TO_DATE, A::CREATE_REMOTE, A::UPDATE_REMOTE, A::UPDATE_LOCAL, A::PULL_NEW,
                  A::PULL_NEW, A::UP_TO_DATE, A::UP_TO_DATE, A::UP_TO_DATE, A::UP_TO_DATE, A::UP_TO_DATE}),
            "\nPlan: 12 item(s) \u2014 2 to create, 1 to push, 3 to pull, 6 up to date\n");
  // The actions go in as conflict, category, section, article and come out in another order, so
  // the groups have a fixed order that does not follow the items.
  EXPECT_EQ(plan({A::CONFLICT, A::DELETE_CATEGORY, A::DELETE_SECTION, A::DELETE_REMOTE}),
            "\nPlan: 4 item(s) \u2014 1 to delete, 1 section(s) to delete, 1 category(ies) to delete, 1 conflict(s)\n");
  // Items that cannot be carried out count as errors, not as their action.
  std::vector<SyncItem> with_errors = {{A::UPDATE_REMOTE, nullptr, std::nullopt, nullptr, nullptr, "m", "bad"},
                                       {A::CREATE_REMOTE, nullptr, std::nullopt, nullptr, nullptr, "m", "bad"},
                                       {A::CONFLICT, nullptr, std::nullopt, nullptr, nullptr, ""},
                                       {A::UP_TO_DATE, nullptr, std::nullopt, nullptr, nullptr, ""}};
  // The push and the create both carry an error, so neither "to push" nor "to create" appears and
  // "2 error(s)" does. The total still counts all 4 items.
  std::ostringstream out;
  print_plan_summary(with_errors, out);
  EXPECT_EQ(out.str(), "\nPlan: 4 item(s) \u2014 1 conflict(s), 2 error(s), 1 up to date\n");
}

// A result with no broken links ends in "All links verified!", even when no link was found at all.
// The skipped count appears only when it is above zero.
TEST(Printing, LinkReports) {
  LinkValidationResult empty;
  std::ostringstream a;
  print_validation_result(empty, a);
  EXPECT_EQ(a.str(), "Link validation: 0 article(s) checked, 0 link(s) found, 0 valid, 0 broken\nAll links verified!\n");

  // The numbers add up as a real run's would: 1 valid + 2 broken + 3 skipped = 6 links. No broken
  // count is set here; the printed 2 comes from the length of broken_links.
  LinkValidationResult r;
  r.articles_checked = 2;
  r.total_links = 6;
  r.valid_links = 1;
  r.skipped_links = 3;
  r.broken_links = {{7, "Intro", "", "https://x.example/a#b", "t", LinkType::EXTERNAL, "HTTP 404"},
                    {8, "Two", "", "https://acme.zendesk.com/hc/en-us/articles/9", "", LinkType::ZENDESK_ARTICLE,
                     "Zendesk article 9 not found (404)"}};
  std::ostringstream b;
  print_validation_result(r, b);
  // Broken links come before the count line, and the closing "All links verified!" is gone. The
  // link type is right-aligned to 15 characters, the length of "zendesk_article", so "external"
  // gets 7 blanks before it.
  EXPECT_EQ(b.str(),
            "\nBroken links found (2):\n\n"
            "  [       external] Intro (ID: 7)\n"
            "                    -> https://x.example/a#b\n"
            "                    Reason: HTTP 404\n\n"
            "  [zendesk_article] Two (ID: 8)\n"
            "                    -> https://acme.zendesk.com/hc/en-us/articles/9\n"
            "                    Reason: Zendesk article 9 not found (404)\n\n"
            "Link validation: 2 article(s) checked, 6 link(s) found, 1 valid, 2 broken, 3 skipped\n");
}

}  // namespace
