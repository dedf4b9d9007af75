// The resource operations against the fake help centre: each call and the
// requests the fake saw (paths, queries in order, bodies, form parts).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <unistd.h>

#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "help_centre_test.hpp"

namespace vx::zendesk {
namespace {

using testing::drain;
using testing::HelpCentreTest;
using vx::test::FixtureAnswer;

class Resources : public HelpCentreTest {
 protected:
  Resources() : client(make_client()), open(client->scope()) {}
  // The bodies of the requests that arrived, as one-line JSON ("" for none).
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    // Parsing and dumping again evens out whitespace. A body that is not JSON would throw here, so
    // the upload tests look at the form parts instead.
    for (const auto& r : hc.requests()) out.push_back(r.body.empty() ? "" : json::dump(json::parse(r.body)));
    return out;
  }
  // Must stay declared before `open`: members are initialised in this order and destroyed in
  // reverse, so the scope is taken from an existing client and ends before that client is
  // destroyed.
  std::unique_ptr<ZendeskHelpCenterClient> client;
  ZendeskHelpCenterClient::Scope open;
};

// Carries the client's default locale, en-us, so scripts on this path apply to listings that name
// no other locale.
constexpr const char* kArticles = "/api/v2/help_center/en-us/articles";

TEST_F(Resources, ListingsAskForTheirPathsAndQueries) {
  struct Case {
    std::string name;
    std::function<std::size_t(ZendeskHelpCenterClient&)> list;
    std::string request;
    std::size_t records;
  };
  // Draining is what makes the request happen, since a pager that is never pulled sends nothing.
  // The pager is taken by value and moved on, and auto lets one lambda serve the pagers of every
  // record type.
  const auto count = [](auto pager) { return drain(std::move(pager)).size(); };
  // An id of 0 counts as given: it selects /categories/0/sections and finds nothing, rather than
  // falling back to the full listing. The locale is part of the path for categories, sections and
  // articles, but not for attachments or permission groups. `page` comes last in the query.
  const std::vector<Case> cases = {
      {"categories", [&](auto& c) { return count(c.list_categories()); },
       "GET /api/v2/help_center/en-us/categories?per_page=100&page=1", 2},
      {"categories 250 de", [&](auto& c) { return count(c.list_categories({.per_page = 250, .locale = "de"})); },
       "GET /api/v2/help_center/de/categories?per_page=250&page=1", 2},
      {"sections", [&](auto& c) { return count(c.list_sections()); },
       "GET /api/v2/help_center/en-us/sections?per_page=100&page=1", 2},
      {"sections of 11", [&](auto& c) { return count(c.list_sections({.category_id = 11})); },
       "GET /api/v2/help_center/en-us/categories/11/sections?per_page=100&page=1", 1},
      {"sections of 0", [&](auto& c) { return count(c.list_sections({.category_id = 0})); },
       "GET /api/v2/help_center/en-us/categories/0/sections?per_page=100&page=1", 0},
      {"articles", [&](auto& c) { return count(c.list_articles()); },
       "GET /api/v2/help_center/en-us/articles?per_page=100&page=1", 3},
      {"articles of section 0", [&](auto& c) { return count(c.list_articles({.section_id = 0})); },
       "GET /api/v2/help_center/en-us/sections/0/articles?per_page=100&page=1", 0},
      {"articles sorted and labelled",
       [&](auto& c) {
         // The empty sort_by is dropped from the query while sort_order is still sent, and the
         // comma between the labels is encoded as %2C.
         return count(c.list_articles(
             {.section_id = 21, .locale = "fr", .sort_by = "", .sort_order = "desc", .label_names = "install,config"}));
       },
       "GET /api/v2/help_center/fr/sections/21/articles?per_page=100&sort_order=desc&label_names=install%2Cconfig&page=1",
       2},
      {"articles by title", [&](auto& c) { return count(c.list_articles({.sort_by = "title"})); },
       "GET /api/v2/help_center/en-us/articles?per_page=100&sort_by=title&page=1", 3},
      {"attachments", [&](auto& c) { return count(c.list_attachments(31)); },
       "GET /api/v2/help_center/articles/31/attachments?per_page=100&page=1", 2},
      {"permission groups", [&](auto& c) { return count(c.list_permission_groups()); },
       "GET /api/v2/guide/permission_groups?per_page=100&page=1", 2},
      {"permission groups by 25", [&](auto& c) { return count(c.list_permission_groups(25)); },
       "GET /api/v2/guide/permission_groups?per_page=25&page=1", 2},
  };
  // The fake keeps its requests across the cases, so `seen` holds the total so far and each call
  // must add exactly one.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.list(*client), c.records) << c.name;
    const auto lines = request_lines();
    ASSERT_EQ(lines.size(), seen + 1) << c.name;
    EXPECT_EQ(lines.back(), c.request) << c.name;
    seen = lines.size();
  }
}

TEST_F(Resources, WalksPagesUntilNextPageRunsOut) {
  const std::string a = R"({"id": 1, "title": "a"})";
  const std::string b = R"({"id": 2, "title": "b"})";
  const std::string c = R"({"id": 3, "title": "c"})";
  const std::string d = R"({"id": 4, "title": "d"})";
  // The walk asks for the listing's own next page, wherever next_page
  // points, and ends at an empty next_page; a last page may lack the list.
  hc.script("GET", kArticles,
            {FixtureAnswer::json(R"({"articles": [)" + a + "," + b + R"(], "next_page": "https://elsewhere.test/p2"})"),
             FixtureAnswer::json(R"({"articles": [)" + c + R"(], "next_page": "https://elsewhere.test/p3"})"),
             FixtureAnswer::json(R"({"articles": [)" + d + R"(], "page": 3, "next_page": "x"})"),
             FixtureAnswer::json(R"({"next_page": ""})")});
  // Page 2 holds one record although two were asked for, and the walk still goes on: a short page
  // does not end it while next_page is set.
  const auto articles = drain(client->list_articles({.per_page = 2}));
  // The pages give 2 + 1 + 1 + 0 records; the fourth answer has no `articles` member and counts as
  // an empty page.
  ASSERT_EQ(articles.size(), 4u);
  EXPECT_EQ(articles[1].title, "b");
  EXPECT_EQ(request_lines(), (std::vector<std::string>{
                                 "GET /api/v2/help_center/en-us/articles?per_page=2&page=1",
                                 "GET /api/v2/help_center/en-us/articles?per_page=2&page=2",
                                 "GET /api/v2/help_center/en-us/articles?per_page=2&page=3",
                                 "GET /api/v2/help_center/en-us/articles?per_page=2&page=4",
                             }));
}

// The last page of a listing that also carries cursor members says no
// more follows: the walk ends there as on any last page.
TEST_F(Resources, ALastPageWithCursorMembersEndsTheWalk) {
  hc.script("GET", kArticles,
            {FixtureAnswer::json(R"({"articles": [{"id": 1, "title": "a"}], "next_page": "n"})"),
             FixtureAnswer::json(R"({"articles": [{"id": 2, "title": "b"}], "next_page": null,
                                     "meta": {"has_more": false, "after_cursor": "c2"}, "links": {"next": null}})")});
  EXPECT_EQ(drain(client->list_articles()).size(), 2u);
  EXPECT_EQ(hc.requests().size(), 2u);
}

TEST_F(Resources, AWalkSendsNothingAheadOfItsConsumer) {
  // One page is scripted, but its next_page promises another, so a pager that fetched ahead would
  // show up as a second request.
  hc.script("GET", kArticles,
            {FixtureAnswer::json(R"({"articles": [{"id": 1, "title": "a"}, {"id": 2, "title": "b"}], "next_page": "n"})")});
  auto pager = client->list_articles();
  // Creating the pager sends nothing; the first next() does.
  EXPECT_TRUE(hc.requests().empty());
  ASSERT_TRUE(pager.next());
  ASSERT_TRUE(pager.next());
  EXPECT_EQ(hc.requests().size(), 1u);  // page 2 only when asked for after the last record
}

// Checks three things about a walk that goes wrong: how many records came out first, which error
// was raised, and that the pager is finished afterwards.
TEST_F(Resources, AWalkFailsAtThePullAndThenEnds) {
  struct Case {
    std::string name;
    std::vector<FixtureAnswer> pages;
    // Shows when a check runs. Records before a bad one are still handed out: in the first case 1,
    // 2 and 3 arrive, then id 4 lacks its title and id 5 is never reached. A next_page of 7 fails
    // after the page's record, whereas a malformed `count` or `page_count` fails before any record
    // of that page is given out.
    std::size_t records_before;
    // Compared with kind(), as the expected errors come from unrelated classes: JSON, type,
    // validation, API and listing errors.
    std::string kind;
    // Includes the request whose answer caused the failure. It doubles as the page number expected
    // in the listing errors, as a walk starts at page 1 and asks for each page once.
    std::size_t requests;
  };
  // Has no `count` on purpose, so the cases built on it cannot be settled by adding up records and
  // must be caught by comparing pages.
  const std::string page1 = R"({"articles": [{"id": 1, "title": "a"}, {"id": 2, "title": "b"}], "next_page": "n"})";
  // Empty pages are judged by what is known. With a count of 5 and 2 records taken, one empty page
  // is followed and a second identical one fails, after 3 requests. With all 3 counted records
  // taken, or with no count, the first empty page that names another fails at once. A page equal
  // to the one before gives ZendeskListingError; an earlier page coming back, a repeated record or
  // a changed count gives ZendeskListingChangedError. In the growing-count case, 4 becomes 5 and
  // records 3 and 4 are withheld.
  const std::vector<Case> cases = {
      {"bad record on page 2",
       {FixtureAnswer::json(page1),
        FixtureAnswer::json(R"({"articles": [{"id": 3, "title": "c"}, {"id": 4}, {"id": 5, "title": "e"}], "next_page": "n"})")},
       3, "ValidationError", 2},
      {"failed page 2", {FixtureAnswer::json(page1), FixtureAnswer::json(R"({"error": "Boom"})", 500)}, 2,
       "ZendeskAPIError", 2},
      {"bad paging members", {FixtureAnswer::json(R"({"articles": [{"id": 1, "title": "a"}], "next_page": 7})")}, 1,
       "ValidationError", 1},
      {"not json", {FixtureAnswer::text("<html>", "text/html")}, 0, "JSONDecodeError", 1},
      {"not a list", {FixtureAnswer::json(R"({"articles": {"id": 1}})")}, 0, "TypeError", 1},
      // A help centre that ignores `page` answers page 1 for ever.
      {"page 2 is page 1 again", {FixtureAnswer::json(page1), FixtureAnswer::json(page1)}, 2, "ZendeskListingError", 2},
      {"page 2 holds page 1's records",
       {FixtureAnswer::json(page1),
        FixtureAnswer::json(R"({"articles": [{"id": 1, "title": "a"}, {"id": 2, "title": "b"}], "page": 2, "next_page": "n"})")},
       2, "ZendeskListingError", 2},
      {"an empty page again",
       {FixtureAnswer::json(R"({"articles": [{"id": 1, "title": "a"}, {"id": 2, "title": "b"}], "count": 5,
                                "next_page": "n"})"),
        FixtureAnswer::json(R"({"articles": [], "count": 5, "next_page": "n"})"),
        FixtureAnswer::json(R"({"articles": [], "count": 5, "next_page": "n"})")},
       2, "ZendeskListingError", 3},
      // Past its last page, a listing that names a next page for ever.
      {"a next page past page_count",
       {FixtureAnswer::json(R"({"articles": [{"id": 1, "title": "a"}, {"id": 2, "title": "b"}], "page": 1,
                                "page_count": 2, "count": 3, "next_page": "n"})"),
        FixtureAnswer::json(R"({"articles": [{"id": 3, "title": "c"}], "page": 2, "page_count": 2, "count": 3,
                                "next_page": "n"})")},
       3, "ZendeskListingError", 2},
      {"an empty page after every counted record",
       {FixtureAnswer::json(R"({"articles": [{"id": 1, "title": "a"}, {"id": 2, "title": "b"}], "count": 3,
                                "next_page": "n"})"),
        FixtureAnswer::json(R"({"articles": [{"id": 3, "title": "c"}], "count": 3, "next_page": "n"})"),
        FixtureAnswer::json(R"({"articles": [], "count": 3, "next_page": "n"})")},
       3, "ZendeskListingError", 3},
      // Without a count, empty pages that each name the next one (and
      // differ by their page number) would be followed for ever.
      {"empty pages past the end of an uncounted listing",
       {FixtureAnswer::json(page1),
        FixtureAnswer::json(R"({"articles": [{"id": 3, "title": "c"}], "page": 2, "next_page": "n"})"),
        FixtureAnswer::json(R"({"articles": [], "page": 3, "next_page": "n"})"),
        FixtureAnswer::json(R"({"articles": [], "page": 4, "next_page": "n"})"),
        FixtureAnswer::json(R"({"articles": [], "page": 5, "next_page": null})")},
       3, "ZendeskListingError", 3},
      {"a last page before page_count, no count",
       {FixtureAnswer::json(R"({"articles": [{"id": 1, "title": "a"}, {"id": 2, "title": "b"}], "page": 1,
                                "page_count": 3, "next_page": "n"})"),
        FixtureAnswer::json(R"({"articles": [{"id": 3, "title": "c"}, {"id": 4, "title": "d"}], "page": 2,
                                "page_count": 3, "next_page": null})")},
       4, "ZendeskListingError", 2},
      {"a string count",
       {FixtureAnswer::json(R"({"articles": [{"id": 1, "title": "a"}], "count": "15", "page_count": 3,
                                "next_page": "n"})")},
       0, "ZendeskListingError", 1},
      {"a negative count",
       {FixtureAnswer::json(R"({"articles": [{"id": 1, "title": "a"}], "count": -1, "page_count": 3,
                                "next_page": "n"})")},
       0, "ZendeskListingError", 1},
      {"a fractional page_count",
       {FixtureAnswer::json(R"({"articles": [{"id": 1, "title": "a"}], "count": 5, "page_count": 2.5,
                                "next_page": "n"})")},
       0, "ZendeskListingError", 1},
      // Page 3 is page 1 again, page 4 page 2, ...
      {"a listing that goes round",
       {FixtureAnswer::json(page1),
        FixtureAnswer::json(R"({"articles": [{"id": 3, "title": "c"}, {"id": 4, "title": "d"}], "next_page": "n"})"),
        FixtureAnswer::json(page1)},
       4, "ZendeskListingChangedError", 3},
      {"a last page short of the count",
       {FixtureAnswer::json(R"({"articles": [{"id": 1, "title": "a"}, {"id": 2, "title": "b"}], "count": 5,
                                "next_page": "n"})"),
        FixtureAnswer::json(R"({"articles": [{"id": 3, "title": "c"}], "count": 5, "next_page": null})")},
       3, "ZendeskListingError", 2},
      // A record added between pages.
      {"a count that grows between pages",
       {FixtureAnswer::json(R"({"articles": [{"id": 1, "title": "a"}, {"id": 2, "title": "b"}], "count": 4,
                                "next_page": "n"})"),
        FixtureAnswer::json(R"({"articles": [{"id": 3, "title": "c"}, {"id": 4, "title": "d"}], "count": 5,
                                "next_page": "n"})")},
       2, "ZendeskListingChangedError", 2},
      {"a record listed twice",
       {FixtureAnswer::json(R"({"articles": [{"id": 1, "title": "a"}, {"id": 2, "title": "b"}], "count": 4,
                                "next_page": "n"})"),
        FixtureAnswer::json(R"({"articles": [{"id": 2, "title": "b"}, {"id": 3, "title": "c"}], "count": 4,
                                "next_page": null})")},
       2, "ZendeskListingChangedError", 2},
      // Paged by cursor: no next_page, though more follows.
      {"more by cursor",
       {FixtureAnswer::json(R"({"articles": [{"id": 1, "title": "a"}], "meta": {"has_more": true, "after_cursor": "c1"}})")},
       1, "ZendeskListingError", 1},
      {"a next link only",
       {FixtureAnswer::json(R"({"articles": [{"id": 1, "title": "a"}], "links": {"next": "https://x.test/a?page[after]=c1"}})")},
       1, "ZendeskListingError", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake and client for each case, so that request counts start at zero and unused answers
    // cannot reach the next case.
    vx::test::FakeHelpCentre fresh;
    fresh.script("GET", kArticles, c.pages);
    ZendeskHelpCenterClient other(fresh.subdomain(), fresh.credentials(), fresh.client_options());
    // Held until the end of the iteration, because the pager sends its requests through the open
    // client.
    auto opened = other.scope();
    auto pager = other.list_articles();
    std::size_t taken = 0;
    try {
      while (pager.next()) ++taken;
      // Reached when next() reports an ordinary end, which would mean a partial listing had passed
      // for a whole one.
      ADD_FAILURE() << "the walk did not fail";
    } catch (const vx::Error& e) {
      // STREQ compares the characters; a plain comparison of two C strings would compare
      // addresses.
      EXPECT_STREQ(e.kind(), c.kind.c_str());
      // The walk's own errors name the listing and the page.
      if (c.kind.rfind("ZendeskListing", 0) == 0) {
        // The prefix test also takes in ZendeskListingChangedError. For a case with 3 requests the
        // text must contain "/api/v2/help_center/en-us/articles, page 3: ".
        EXPECT_NE(std::string(e.what()).find(std::string(kArticles) + ", page " + std::to_string(c.requests) + ": "),
                  std::string::npos)
            << e.what();
      }
    }
    EXPECT_EQ(taken, c.records_before);
    EXPECT_FALSE(pager.next());  // ended: nothing more is sent
    EXPECT_EQ(fresh.requests().size(), c.requests);
  }
}

// A count or page_count that is no whole number >= 0 cannot tell a whole
// listing from part of one; the error names the member.
TEST_F(Resources, APagingMemberThatIsNoWholeNumberFailsNamingIt) {
  // A null count is refused here, while leaving the member out is accepted by other walks.
  // Booleans and fractions are refused as well, so nothing is rounded or converted into a number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("count": "15")", "count"},   {R"("count": -1)", "count"},         {R"("count": 1.5)", "count"},
      {R"("count": null)", "count"},   {R"("page_count": "3")", "page_count"}, {R"("page_count": -2)", "page_count"},
      {R"("page_count": true)", "page_count"},
  };
  for (const auto& [member, name] : cases) {
    SCOPED_TRACE(member);
    vx::test::FakeHelpCentre fresh;
    // next_page is null, so the page would otherwise be an ordinary last one and the failure can
    // be put down to the member under test.
    fresh.script("GET", kArticles, {FixtureAnswer::json(R"({"articles": [{"id": 1, "title": "a"}], )" + member +
                                                        R"(, "next_page": null})")});
    ZendeskHelpCenterClient other(fresh.subdomain(), fresh.credentials(), fresh.client_options());
    auto opened = other.scope();
    try {
      (void)drain(other.list_articles());
      ADD_FAILURE() << "the walk did not fail";
    } catch (const vx::zendesk::ZendeskListingError& e) {
      // The backticks matter: "count" alone would also be found inside "page_count", and an error
      // naming the wrong member would pass.
      EXPECT_NE(std::string(e.what()).find("`" + name + "`"), std::string::npos) << e.what();
    }
  }
}

TEST_F(Resources, CategoriesAndSections) {
  struct Case {
    std::string name;
    std::function<void(ZendeskHelpCenterClient&)> call;
    std::string request;
    std::string body;
  };
  // The locale set here describes the new category and travels in the body; the path keeps the
  // client's own en-us.
  CategoryCreate french{.name = "Nouveau", .locale = "fr"};
  // The cases run in order against one fake and change its records: category 12 is read, updated
  // and then deleted, which the checks after the loop rely on. Reads and creates carry a locale in
  // the path, updates and deletes do not. A section update with nothing set still sends its PUT,
  // with an empty object as the member.
  const std::vector<Case> cases = {
      {"get", [](auto& c) { EXPECT_EQ(c.get_category(11).name, "Getting started"); },
       "GET /api/v2/help_center/en-us/categories/11", ""},
      {"get de", [](auto& c) { EXPECT_EQ(c.get_category(12, "de").id, 12); },
       "GET /api/v2/help_center/de/categories/12", ""},
      {"create keeps the client's locale", [&](auto& c) { EXPECT_EQ(c.create_category(french).locale, "fr"); },
       "POST /api/v2/help_center/en-us/categories",
       R"({"category": {"name": "Nouveau", "description": "", "locale": "fr"}})"},
      {"update", [](auto& c) { EXPECT_EQ(c.update_category(12, CategoryUpdate{.position = 4}).position, 4); },
       "PUT /api/v2/help_center/categories/12", R"({"category": {"position": 4}})"},
      {"delete", [](auto& c) { c.delete_category(12); }, "DELETE /api/v2/help_center/categories/12", ""},
      {"get section", [](auto& c) { EXPECT_EQ(c.get_section(21).category_id, 11); },
       "GET /api/v2/help_center/en-us/sections/21", ""},
      {"create section", [](auto& c) { EXPECT_EQ(c.create_section(11, SectionCreate{.name = "New"}).category_id, 11); },
       "POST /api/v2/help_center/en-us/categories/11/sections",
       R"({"section": {"name": "New", "description": "", "locale": "en-us", "sorting": "manual"}})"},
      {"update section with nothing", [](auto& c) { EXPECT_EQ(c.update_section(21, SectionUpdate{}).id, 21); },
       "PUT /api/v2/help_center/sections/21", R"({"section": {}})"},
      {"delete section", [](auto& c) { c.delete_section(22); }, "DELETE /api/v2/help_center/sections/22", ""},
  };
  // Looks at the last request only, as earlier cases have left theirs in the same record.
  for (const auto& c : cases) {
    c.call(*client);
    EXPECT_EQ(request_lines().back(), c.request) << c.name;
    EXPECT_EQ(bodies().back(), c.body) << c.name;
  }
  // Confirms that the delete took effect in the fake's store; the second delete below therefore
  // ends in a not-found error.
  EXPECT_FALSE(hc.record("categories", 12));
  EXPECT_THROW(client->delete_category(12), ZendeskNotFoundError);
  EXPECT_THROW((void)client->get_section(999), ZendeskNotFoundError);
  EXPECT_THROW((void)client->update_category(999, CategoryUpdate{}), ZendeskNotFoundError);
  // A category whose name was never set is refused with a validation error.
  EXPECT_THROW((void)client->create_category(CategoryCreate{}), ZendeskValidationError);
}

TEST_F(Resources, SingleAnswersWithoutTheirMemberOrWithABadOne) {
  // The first answer lacks the `category` member, which gives a KeyError; the second has it but
  // without a name, so the record itself fails to validate. The two calls below must keep this
  // order.
  hc.script("GET", "/api/v2/help_center/en-us/categories/11",
            {FixtureAnswer::json(R"({"categories": []})"), FixtureAnswer::json(R"({"category": {"id": 11}})")});
  EXPECT_THROW((void)client->get_category(11), vx::KeyError);
  EXPECT_THROW((void)client->get_category(11), vx::model::ModelValidationError);
  FixtureAnswer anything = FixtureAnswer::text("not json at all", "text/plain");
  hc.script("DELETE", "/api/v2/help_center/articles/33", {anything});
  client->delete_article(33);  // the body of a delete is never read
}

TEST_F(Resources, CreatesArticlesWithTheirPermissionMembers) {
  // With nothing set, `body` and `position` are left out, yet permission_group_id and
  // user_segment_id are still written as null. A plain dump that skips unset members would lose
  // those two, so create_article has to treat them separately.
  ArticleCreate plain{.title = "T"};
  // Position 0 is a real value and must be sent. The locale de goes into the body, while the path
  // stays on en-us.
  ArticleCreate placed{.title = "P", .locale = "de", .position = 0, .permission_group_id = 501};
  (void)client->create_article(21, plain);
  (void)client->create_article(22, placed);
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"POST /api/v2/help_center/en-us/sections/21/articles",
                                                       "POST /api/v2/help_center/en-us/sections/22/articles"}));
  EXPECT_EQ(bodies()[0],
            R"({"article": {"title": "T", "locale": "en-us", "draft": true, "promoted": false, "comments_disabled": )"
            R"(false, "label_names": [], "permission_group_id": null, "user_segment_id": null, "content_tag_ids": []}})");
  EXPECT_EQ(bodies()[1],
            R"({"article": {"title": "P", "locale": "de", "draft": true, "promoted": false, "position": 0, )"
            R"("comments_disabled": false, "label_names": [], "permission_group_id": 501, "user_segment_id": null, )"
            R"("content_tag_ids": []}})");
}

// An article's title and body are written through its translation, its other fields through the
// article itself. The cases check which of the two requests are sent, in what order, and what the
// returned article then contains.
TEST_F(Resources, UpdatesArticlesInTheirOrder) {
  struct Case {
    std::string name;
    ArticleUpdate update;
    std::vector<std::string> requests;
    std::vector<std::string> bodies;
    std::string title;
    std::optional<std::string> body;
  };
  const std::string article = "PUT /api/v2/help_center/articles/32";
  const std::string read = "GET /api/v2/help_center/en-us/articles/32";
  // The translation is addressed by the client's locale, even in the case where the update itself
  // sets de.
  const std::string translation = "PUT /api/v2/help_center/articles/32/translations/en-us";
  // All cases update article 32 in the same fake, so each starts from what the previous ones left:
  // "nothing" expects the title T2 and the body written by "both kinds". Reordering them changes
  // the expected results.
  std::vector<Case> cases;
  cases.push_back({"other fields only", ArticleUpdate{.position = 3}, {article}, {R"({"article": {"position": 3}})"},
                   "Configuration guide", "<h1>Configure</h1>"});
  // With no article field to send, the article is read first, so that there is a record for the
  // new title to be put on.
  cases.push_back({"title only", ArticleUpdate{.title = "Setup"}, {read, translation},
                   {"", R"({"translation": {"title": "Setup"}})"}, "Setup", "<h1>Configure</h1>"});
  // Here the answer to the article PUT supplies the record, so no separate read is sent.
  cases.push_back({"both kinds", ArticleUpdate{.title = "T2", .body = "<p>b</p>", .draft = true},
                   {article, translation},
                   {R"({"article": {"draft": true}})", R"({"translation": {"title": "T2", "body": "<p>b</p>"}})"}, "T2",
                   "<p>b</p>"});
  // An update with nothing set writes nothing, but still has to return an article, hence the
  // single read.
  cases.push_back({"nothing", ArticleUpdate{}, {read}, {""}, "T2", "<p>b</p>"});
  // The locale counts as an article field, so this title change sends an article PUT where "title
  // only" sent a read.
  cases.push_back({"other locale", ArticleUpdate{.title = "Titel", .locale = "de"}, {article, translation},
                   {R"({"article": {"locale": "de"}})", R"({"translation": {"title": "Titel"}})"}, "Titel", "<p>b</p>"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake's log keeps growing, so the requests of this case are those from this index on.
    const std::size_t before = hc.requests().size();
    const Article result = client->update_article(32, c.update);
    const auto lines = request_lines();
    const auto sent = bodies();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()), c.requests);
    EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<long>(before), sent.end()), c.bodies);
    EXPECT_EQ(result.title, c.title);
    EXPECT_EQ(result.body, c.body);
  }
  // A translation answer without its member leaves the article as read.
  hc.script("PUT", "/api/v2/help_center/articles/32/translations/en-us", {FixtureAnswer::json("{}")});
  // "Titel" is what the last case left behind. The new title is not copied from the request into
  // the result: without a translation in the answer, the article keeps the title it was read with.
  EXPECT_EQ(client->update_article(32, ArticleUpdate{.title = "Ignored"}).title, "Titel");
  // A failed article step sends no translation.
  hc.script("PUT", "/api/v2/help_center/articles/32", {FixtureAnswer::json(R"({"error": "Nope"})", 403)});
  // Both kinds of field are set below, so success would take two requests; the 403 on the first
  // must leave it at one.
  const std::size_t before = hc.requests().size();
  EXPECT_THROW((void)client->update_article(32, ArticleUpdate{.title = "X", .draft = false}), ZendeskAPIError);
  EXPECT_EQ(hc.requests().size(), before + 1);
}

TEST_F(Resources, ReadsAndDeletesArticles) {
  EXPECT_EQ(client->get_article(31, "de").label_names, (std::vector<std::string>{"install", "agent"}));
  client->delete_article(33);
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"GET /api/v2/help_center/de/articles/31",
                                                       "DELETE /api/v2/help_center/articles/33"}));
  // The delete above removed this article from the fake, so reading it again is a not-found error.
  EXPECT_THROW((void)client->get_article(33), ZendeskNotFoundError);
}

// Gives each test a directory of its own to upload from and removes it with its contents
// afterwards, also when an assertion has failed.
class Attachments : public Resources {
 protected:
  Attachments() {
    // The process id keeps test processes running side by side apart. Tests within one process
    // follow one another, so they can reuse the name once the destructor has removed the
    // directory.
    dir = std::filesystem::temp_directory_path() / ("vx-hc-upload-" + std::to_string(::getpid()));
    // Creates the parent as well, which makes `nested` available for the case that uploads from a
    // subdirectory.
    std::filesystem::create_directories(dir / "nested");
  }
  ~Attachments() override { std::filesystem::remove_all(dir); }
  std::filesystem::path write(const std::string& name, const std::string& content) {
    const auto path = dir / name;
    // Binary mode keeps the bytes as they are on every platform. The temporary stream is closed at
    // the end of the statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::filesystem::path dir;
};

TEST_F(Attachments, UploadsOneFilePartAndInlineOnlyWhenAsked) {
  struct Case {
    std::string file;
    bool inline_image;
    std::string file_name;
    std::string content_type;
  };
  // The content type follows from the extension without regard to case: .JPG gives image/jpeg. No
  // extension or an unknown one gives application/octet-stream. The file name sent is the last
  // part of the path, so nested/deep.pdf goes out as deep.pdf.
  const std::vector<Case> cases = {
      {"shot.png", false, "shot.png", "image/png"},
      {"Photo.JPG", true, "Photo.JPG", "image/jpeg"},
      {"README", false, "README", "application/octet-stream"},
      {"data.xyz", false, "data.xyz", "application/octet-stream"},
      {"nested/deep.pdf", false, "deep.pdf", "application/pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Ends in a zero byte and 0xFF to show that content is not treated as text. The length 2 is
    // needed, as the constructor would otherwise stop at the zero and add nothing.
    const std::string content = "bytes of " + c.file + std::string("\0\xff", 2);
    const auto path = write(c.file, content);
    const ArticleAttachment made =
        c.inline_image ? client->upload_inline_image(31, path) : client->upload_attachment(31, path);
    EXPECT_EQ(made.file_name, c.file_name);
    EXPECT_EQ(made.inline_, c.inline_image);
    const auto request = hc.requests().back();
    EXPECT_EQ(request.method + " " + request.target, "POST /api/v2/help_center/articles/31/attachments");
    // An ordinary upload has no `inline` part at all, rather than one that says false.
    ASSERT_EQ(request.parts.size(), c.inline_image ? 2u : 1u);
    const auto file = std::find_if(request.parts.begin(), request.parts.end(), [](auto& p) { return p.name == "file"; });
    // Guards the dereferences below when no part is called "file".
    ASSERT_NE(file, request.parts.end());
    EXPECT_EQ(file->filename, c.file_name);
    EXPECT_EQ(file->content_type, c.content_type);
    EXPECT_EQ(file->content, content);
    if (c.inline_image) {
      const auto flag =
          std::find_if(request.parts.begin(), request.parts.end(), [](auto& p) { return p.name == "inline"; });
      ASSERT_NE(flag, request.parts.end());
      EXPECT_EQ(flag->content, "true");
    }
    // What was uploaded comes back from its content URL unchanged.
    EXPECT_EQ(client->download_attachment(made), content);
  }
  // A missing file must be noticed before anything is sent, so the request count may not move.
  const std::size_t before = hc.requests().size();
  EXPECT_THROW((void)client->upload_attachment(31, dir / "missing.png"), vx::FileNotFound);
  EXPECT_EQ(hc.requests().size(), before);
}

TEST_F(Attachments, ReadsAndDeletesWithoutALocale) {
  // A locale other than the default would show in the paths below if these calls used one.
  ClientOptions german = hc.client_options();
  german.locale = "de";
  auto de = make_client(german, hc.credentials());
  auto opened = de->scope();
  EXPECT_EQ(de->get_attachment(31, 42).file_name, "notes.txt");
  de->delete_attachment(31, 42);
  // This client shares the fake with the fixture's own, which has sent nothing, so the log holds
  // exactly these two requests.
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"GET /api/v2/help_center/articles/31/attachments/42",
                                                       "DELETE /api/v2/help_center/articles/31/attachments/42"}));
  EXPECT_THROW((void)de->get_attachment(31, 42), ZendeskNotFoundError);
}

TEST_F(Attachments, DownloadsCheckTheirAttachmentAndAnswer) {
  ArticleAttachment own = client->get_attachment(31, 41);
  EXPECT_EQ(client->download_attachment(own), "PNGBYTES");
  // rfind with position 0 tests for a prefix; the credentials themselves are not compared.
  EXPECT_EQ(hc.requests().back().header("Authorization").rfind("Basic ", 0), 0u);

  // Content on another host is fetched without the credentials.
  ArticleAttachment elsewhere = own;
  elsewhere.content_url = "https://" + hc.other_host() + "/hc/article_attachments/42/notes.txt";
  EXPECT_EQ(client->download_attachment(elsewhere), "plain notes");
  // Shows that the request really went to the other host, so the missing header below is not the
  // result of a different route.
  EXPECT_EQ(hc.requests().back().header("Host"), hc.other_host());
  EXPECT_EQ(hc.requests().back().header("Authorization"), "");

  struct Case {
    FixtureAnswer answer;
    std::string kind;
    long status;
  };
  // A redirect is reported as an error with status 302 instead of being followed. A 429 arrives
  // here as a plain ZendeskAPIError, not as ZendeskRateLimitError, while a 404 keeps its own
  // class; comparing kind() is what tells them apart, since the handler below catches them all.
  const std::vector<Case> cases = {
      {FixtureAnswer::json("{}", 429), "ZendeskAPIError", 429},
      {FixtureAnswer::json(R"({"error": "RecordNotFound"})", 404), "ZendeskNotFoundError", 404},
      {FixtureAnswer::redirect("https://cdn.elsewhere.test/x"), "ZendeskAPIError", 302},
  };
  for (const auto& c : cases) {
    // Scripted anew in each round, with one answer for the one request the download may make.
    hc.script("GET", "/hc/article_attachments/41/screen.png", {c.answer});
    const std::size_t before = hc.requests().size();
    try {
      (void)client->download_attachment(own);
      ADD_FAILURE() << "downloaded through " << c.status;
    } catch (const ZendeskAPIError& e) {
      EXPECT_STREQ(e.kind(), c.kind.c_str());
      EXPECT_EQ(e.status_code(), c.status);
    }
    EXPECT_EQ(hc.requests().size(), before + 1);  // never retried
  }

  // An attachment without a URL is refused before any request, so the count is taken first and
  // compared after the call.
  const std::size_t before = hc.requests().size();
  ArticleAttachment empty = own;
  empty.content_url.clear();
  try {
    (void)client->download_attachment(empty);
    ADD_FAILURE() << "downloaded nothing";
  } catch (const vx::ValueError& e) {
    EXPECT_STREQ(e.what(), "Attachment has no content_url.");
  }
  EXPECT_EQ(hc.requests().size(), before);
  // Closes the client while the fixture's scope still exists, to make the next call run on a
  // client that is not open.
  client->close();
  // The attachment has no URL either, so two errors are possible; a ValueError would mean the
  // checks had changed places.
  EXPECT_THROW((void)client->download_attachment(empty), vx::RuntimeError);  // not open comes first
}

}  // namespace
}  // namespace vx::zendesk
