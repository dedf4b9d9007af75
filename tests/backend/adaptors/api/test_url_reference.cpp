// Next-page addresses written relative to the page that gave them: each
// reference form of RFC 3986's examples, and a few a service writes,
// resolved as python3's urllib.parse.urljoin resolves them.
#include "backend/adaptors/api/url_reference.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/python_urljoin.hpp"

namespace vx::adaptors::api {
namespace {

TEST(UrlReference, EveryReferenceFormResolvesAsABrowserResolvesIt) {
  struct Base {
    std::string url;
    std::vector<std::string> references;
  };
  // The first base has a parameter and a query in its path, for the reference forms that replace
  // or keep them. The others add a port, a base with no path at all and one with only the root,
  // where climbing further has nowhere to go.
  const std::vector<Base> bases = {
      {"http://a/b/c/d;p?q",
       {"g:h",       "g",         "./g",        "g/",        "/g",          "//g",        "?y",        "g?y",
        "#s",        "g#s",       "g?y#s",      ";x",        "g;x",         "g;x?y#s",    "",          ".",
        "./",        "..",        "../",        "../g",      "../..",       "../../",     "../../g",   "../../../g",
        "../../../../g", "/./g",  "/../g",      "g.",        ".g",          "g..",        "..g",       "./../g",
        "./g/.",     "g/./h",     "g/../h",     "g;x=1/./y", "g;x=1/../y",  "g?y/./x",    "g?y/../x",  "g#s/./x",
        "g#s/../x"}},
      {"https://api.example.test:8443/api/v1/items?size=5&page=1",
       {"?page=2", "/api/v1/items?page=2", "items?page=2", "../v2/items?page=2", "//other.example.test/x?page=2",
        "http://plain.example.test/api/v1/items?page=2", "./", "/", "next/2", "items?cursor=a%2Fb&size=5"}},
      {"http://127.0.0.1:8000", {"items?page=2", "?page=2", "../items", "/"}},
      {"http://127.0.0.1:8000/", {"items?page=2", "../../items"}},
  };
  for (const Base& base : bases) {
    for (const std::string& reference : base.references) {
      SCOPED_TRACE("\"" + reference + "\" on " + base.url);
      // The expected address is worked out by Python during the run, so the test needs python3 on
      // the machine.
      const std::string expected = test::python_urljoin(base.url, reference);
      // urljoin returns the base for an empty reference, so even that case gives a text, and an
      // empty answer can only mean that Python failed.
      ASSERT_FALSE(expected.empty()) << "python3 did not answer";
      EXPECT_EQ(resolve_reference(base.url, reference), expected);
    }
  }
}

TEST(UrlReference, AnEmptyOrBlankNextAddressNamesNoPage) {
  const std::string page = "http://127.0.0.1:8000/api/v1/items?page=1";
  // Resolved as a reference, an empty text would give the page itself, and paging would ask for
  // the same page again; hence nullopt.
  for (const std::string written : {"", " ", "\t", " \r\n "}) {
    EXPECT_EQ(next_page_address(page, written), std::nullopt) << "\"" << written << "\"";
  }
  // Surrounding white space is cut before resolving, and the new query replaces "page=1" whole.
  EXPECT_EQ(next_page_address(page, "  ?page=2\n"), "http://127.0.0.1:8000/api/v1/items?page=2");
}

}  // namespace
}  // namespace vx::adaptors::api
