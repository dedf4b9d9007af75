// The help centre's records: reading answers, writing request bodies.
#include <gtest/gtest.h>

#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "backend/zendesk/models.hpp"

namespace vx::zendesk {
namespace {

// Reads JSON text into records with model_validate and writes records back with model_dump,
// comparing the JSON text exactly. reads() reduces a read to true or false so that one table can
// cover several record types. It counts ModelValidationError alone as a refusal; any other
// exception escapes and fails the test that called it. The later tests fix the defaults, the
// precision of ids and timestamps, and which members a request body leaves out.
template <class T>
bool reads(const std::string& text) {
  try {
    (void)model_validate<T>(json::parse(text));
    return true;
  } catch (const vx::model::ModelValidationError&) {
    return false;
  }
}

TEST(HelpCentreRecords, ReadOrRefuseAnswers) {
  struct Case {
    std::string name;
    // A plain function pointer is enough: each reads<T> has the same signature and carries no
    // state.
    bool (*read)(const std::string&);
    std::string json;
    bool valid;
  };
  // Absent and null are different things here. A category may lack `description` but may not have
  // it as null, while an article's `body` may be null. Unknown members are accepted, and a number
  // is not converted to text for `name` or for a label.
  const std::vector<Case> cases = {
      {"category id and name", reads<Category>, R"({"id": 1, "name": "c"})", true},
      {"category without name", reads<Category>, R"({"id": 1})", false},
      {"category null description", reads<Category>, R"({"id": 1, "name": "c", "description": null})", false},
      {"category number as name", reads<Category>, R"({"id": 1, "name": 5})", false},
      {"category bad timestamp", reads<Category>, R"({"id": 1, "name": "c", "created_at": "soon"})", false},
      {"category object as id", reads<Category>, R"({"id": {}, "name": "c"})", false},
      {"not an object", reads<Category>, R"([1, 2])", false},
      {"section without category", reads<Section>, R"({"id": 1, "name": "s"})", false},
      {"section without name", reads<Section>, R"({"id": 1, "category_id": 2})", false},
      {"section", reads<Section>, R"({"id": 1, "name": "s", "category_id": 2})", true},
      {"article without title", reads<Article>, R"({"id": 1})", false},
      {"article nullable members", reads<Article>,
       R"({"id": 1, "title": "t", "body": null, "section_id": null, "user_segment_id": null})", true},
      {"article null labels", reads<Article>, R"({"id": 1, "title": "t", "label_names": null})", false},
      {"article label not text", reads<Article>, R"({"id": 1, "title": "t", "label_names": ["a", 2]})", false},
      {"article unknown members", reads<Article>, R"({"id": 1, "title": "t", "outdated_locales": [], "x": {}})", true},
      {"permission group without name", reads<PermissionGroup>, R"({"id": 1})", true},
      {"attachment", reads<ArticleAttachment>, R"({"id": 1, "inline": true, "size": 10})", true},
      {"paging of nothing", reads<PaginatedResponse>, R"({})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.valid) << c.name;
}

TEST(HelpCentreRecords, TakeDefaultsAndKeepIdsAndOffsets) {
  // The id is 2^53 + 1, which a double cannot represent: a detour through floating point would
  // give 9007199254740992.
  const auto category = model_validate<Category>(json::parse(R"({"id": 9007199254740993, "name": "c"})"));
  EXPECT_EQ(category.id, 9007199254740993);
  EXPECT_EQ(category.description, "");
  EXPECT_EQ(category.url, "");
  EXPECT_EQ(category.html_url, "");
  EXPECT_EQ(category.locale, "en-us");
  EXPECT_EQ(category.source_locale, "en-us");
  EXPECT_EQ(category.position, 0);
  EXPECT_FALSE(category.outdated);
  // Absent timestamps stay unset rather than becoming some default time.
  EXPECT_FALSE(category.created_at || category.updated_at);

  const auto article = model_validate<Article>(
      json::parse(R"({"id": 1, "title": "t", "updated_at": "2025-03-02T10:30:00+02:00", "extra": 1})"));
  // Checked first so that a missing timestamp stops the test before the dump is compared.
  ASSERT_TRUE(article.updated_at);
  // The offset has to survive the round trip: the same instant written as 08:30 in UTC would not
  // match.
  EXPECT_EQ(json::dump(model_dump(article).as_map().find("updated_at") ? *model_dump(article).as_map().find("updated_at")
                                                                       : Value()),
            R"("2025-03-02T10:30:00+02:00")");
  EXPECT_TRUE(article.label_names.empty());
  // An unknown member is accepted on reading but not carried along, so it cannot turn up in a
  // later dump.
  EXPECT_FALSE(model_dump(article).as_map().find("extra"));

  // The whole listing answer is passed in, records included. The paging record picks out its own
  // members and drops `articles`, as the dump below shows.
  const auto paging = model_validate<PaginatedResponse>(json::parse(
      R"({"articles": [{"id": 1}], "page": 2, "per_page": 100, "page_count": 3, "count": 250,
          "next_page": "https://x/a?page=3", "previous_page": "https://x/a?page=1", "sort_by": "position",
          "sort_order": "asc"})"));
  EXPECT_EQ(json::dump(model_dump(paging)),
            R"({"page": 2, "per_page": 100, "page_count": 3, "count": 250, "next_page": "https://x/a?page=3", )"
            R"("previous_page": "https://x/a?page=1", "sort_by": "position", "sort_order": "asc"})");
  // An empty answer reads as page 1 with 30 per page and a count of 0. Members without a value are
  // written as null because the second argument of model_dump is not given.
  EXPECT_EQ(json::dump(model_dump(model_validate<PaginatedResponse>(json::parse("{}")))),
            R"({"page": 1, "per_page": 30, "page_count": 0, "count": 0, "next_page": null, "previous_page": null, )"
            R"("sort_by": null, "sort_order": null})");
}

TEST(HelpCentreRecords, WriteRequestBodies) {
  ArticleUpdate flags;
  // An empty list and a false flag are values that were set, so they must reach the body: clearing
  // the labels is a different request from leaving them alone.
  flags.label_names = std::vector<std::string>{};
  flags.draft = false;
  ArticleUpdate title_only;
  title_only.title = "T";
  struct Case {
    std::string name;
    Value written;
    std::string json;
  };
  // With true as second argument, members that hold no value are left out, while defaults such as
  // "" or `draft` true are written. An untouched update therefore gives {}, and a create with only
  // a title still sends its locale and flags. The last case dumps the same kind of article without
  // the argument, and `body`, `position` and the two permission ids appear as null.
  const std::vector<Case> cases = {
      {"category create", model_dump(CategoryCreate{.name = "N"}, true),
       R"({"name": "N", "description": "", "locale": "en-us"})"},
      {"section create", model_dump(SectionCreate{.name = "N"}, true),
       R"({"name": "N", "description": "", "locale": "en-us", "sorting": "manual"})"},
      {"category update", model_dump(CategoryUpdate{}, true), "{}"},
      {"section update", model_dump(SectionUpdate{}, true), "{}"},
      {"article update title", model_dump(title_only, true), R"({"title": "T"})"},
      {"article update flags", model_dump(flags, true), R"({"draft": false, "label_names": []})"},
      {"article create", model_dump(ArticleCreate{.title = "T"}, true),
       R"({"title": "T", "locale": "en-us", "draft": true, "promoted": false, "comments_disabled": false, )"
       R"("label_names": [], "content_tag_ids": []})"},
      {"article create in full", model_dump(ArticleCreate{.title = "T"}),
       R"({"title": "T", "body": null, "locale": "en-us", "draft": true, "promoted": false, "position": null, )"
       R"("comments_disabled": false, "label_names": [], "permission_group_id": null, "user_segment_id": null, )"
       R"("content_tag_ids": []})"},
  };
  // Compares text, so the order of the members counts as well as their values.
  for (const auto& c : cases) EXPECT_EQ(json::dump(c.written), c.json) << c.name;
}

}  // namespace
}  // namespace vx::zendesk
