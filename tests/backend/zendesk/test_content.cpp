// Image and link extraction and rewriting against the golden table made
// from the Python soup with the lxml builder (make_html_golden.py beside
// the table): every case byte for byte.
#include <gtest/gtest.h>

#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "backend/zendesk/content.hpp"

namespace vx::zendesk {
namespace {

// Turns rows of a JSON table into parameterised tests: golden_cases() loads the rows, and
// HtmlGolden runs the extractors and rewriters on a row's `html` and compares the results with the
// row's other members. attrs_of and map_of convert JSON into the types the rewriting code takes,
// and show flattens attributes into text for comparison. The lookups dereference what find()
// returns, so a row must carry each member that is read from it. A last test covers equality
// between records built by hand.
struct GoldenCase {
  Value row;
  [[nodiscard]] std::string name() const { return row.as_map().find("name")->as_string(); }
  [[nodiscard]] const Value& at(const char* key) const { return *row.as_map().find(key); }
  [[nodiscard]] std::string text(const char* key) const { return at(key).as_string(); }
};

// Runs while gtest registers the suite, before any test body, so the table must be readable at
// that point.
std::vector<GoldenCase> golden_cases() {
  std::vector<GoldenCase> out;
  const Value rows = json::parse_file(std::string(VX_FIXTURES_DIR) + "/help_centre/html_golden.json");
  for (const auto& row : rows.as_list().items) out.push_back({row});
  return out;
}

// An attribute is a two-item list, name then value, because its place in the tag matters to the
// comparison.
AttributeList attrs_of(const Value& list) {
  AttributeList out;
  for (const auto& pair : list.as_list().items)
    out.emplace_back(pair.as_list().items[0].as_string(), pair.as_list().items[1].as_string());
  return out;
}

UrlMap map_of(const Value& object) {
  UrlMap out;
  for (const auto& [k, v] : object.as_map()) out.emplace(k.as_string(), v.as_string());
  return out;
}

// A list of width 1 and height 2 becomes "width=1; height=2; ". The same pairs in another order
// give another string, which comparing the records themselves would not reveal.
std::string show(const AttributeList& attrs) {
  std::string out;
  for (const auto& [k, v] : attrs) out += k + "=" + v + "; ";
  return out;
}

class HtmlGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(HtmlGolden, MatchesTheTable) {
  const GoldenCase& c = GetParam();
  const std::string html = c.text("html");

  const auto images = extract_images(html);
  const auto& want_images = c.at("images").as_list().items;
  // Stops here on a mismatch, since the loop indexes want_images by the position in images.
  ASSERT_EQ(images.size(), want_images.size()) << "images of " << html;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto& w = want_images[i].as_map();
    EXPECT_EQ(images[i].src, w.find("src")->as_string());
    EXPECT_EQ(images[i].alt, w.find("alt")->as_string());
    EXPECT_EQ(images[i].title, w.find("title")->as_string());
    // Start-tag order, exactly.
    EXPECT_EQ(show(images[i].attrs), show(attrs_of(*w.find("attrs")))) << "image " << i;
  }

  const auto urls = extract_urls(html);
  const auto& want_urls = c.at("urls").as_list().items;
  ASSERT_EQ(urls.size(), want_urls.size()) << "links of " << html;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const auto& w = want_urls[i].as_map();
    EXPECT_EQ(urls[i].href, w.find("href")->as_string());
    EXPECT_EQ(urls[i].text, w.find("text")->as_string()) << "link " << i;
    EXPECT_EQ(urls[i].title, w.find("title")->as_string());
    EXPECT_EQ(show(urls[i].attrs), show(attrs_of(*w.find("attrs")))) << "link " << i;
  }

  EXPECT_EQ(replace_image_urls(html, map_of(c.at("image_map"))), c.text("replace_image_urls"));
  EXPECT_EQ(replace_urls(html, map_of(c.at("url_map"))), c.text("replace_urls"));
  // The result for an empty map comes from the table too; it is not assumed to equal the input.
  EXPECT_EQ(replace_urls(html, {}), c.text("empty_map"));
}

INSTANTIATE_TEST_SUITE_P(Table, HtmlGolden, ::testing::ValuesIn(golden_cases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) {
                           // gtest takes letters, digits and underscores in a parameter name, and
                           // names must be unique: rows called "a-b" and "a b" would both become
                           // "a_b".
                           std::string name;
                           // isalnum is undefined for negative values, which a plain char can hold
                           // for non-ASCII bytes, hence the cast.
                           for (char ch : info.param.name())
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

TEST(HtmlRecords, CompareAttributesAsMappingsAndKeepTheirOwnMaps) {
  EmbeddedImage a{"x.png", "", "", {{"width", "1"}, {"height", "2"}}};
  EmbeddedImage b{"x.png", "", "", {{"height", "2"}, {"width", "1"}}};
  EXPECT_EQ(a, b);
  EmbeddedUrl first{"#", "", "", {}};
  EmbeddedUrl second{"#", "", "", {}};
  first.attrs.emplace_back("id", "k");
  EXPECT_TRUE(second.attrs.empty());
  EXPECT_FALSE(first == second);
}

}  // namespace
}  // namespace vx::zendesk
