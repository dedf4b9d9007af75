// Link checks: classification and discovery, the single checks against
// the fake help centre and loopback web sites, and whole runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/zendesk/sync/links.hpp"
#include "backend/zendesk/sync/validator.hpp"
#include "backend/zendesk/sync/yaml.hpp"
#include "support/fake_help_centre.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vx::zendesk::sync;
using vx::test::FixtureAnswer;
using vx::test::FixtureHost;
using vx::test::FixtureService;

constexpr std::string_view kDomain = "helpcentre.test";

TEST(LinkClassification, RulesInOrder) {
  // An article address needs digits after /articles/, and anything may follow them:
  // 123-some-title, 123?x=1 and 123#part all count. It is looked for anywhere in the text, which
  // is why the x.example address with one in its query is taken for an article. The host is
  // compared with its letter case, so ACME is external.
  const std::vector<std::pair<std::string, std::optional<LinkType>>> cases = {
      {"", std::nullopt},
      {"#top", std::nullopt},
      {"mailto:a@b.c", std::nullopt},
      {"tel:123", std::nullopt},
      {"javascript:void(0)", std::nullopt},
      {"./other.md", std::nullopt},
      {"//cdn.example/x", std::nullopt},
      {"ftp://files.example/x", std::nullopt},
      {"HTTPS://example.org/", std::nullopt},
      {"https://acme.helpcentre.test/hc/en-us/articles/123", LinkType::ZENDESK_ARTICLE},
      {"http://acme.helpcentre.test/hc/de/articles/123-some-title", LinkType::ZENDESK_ARTICLE},
      {"https://acme.helpcentre.test/hc/en-us/articles/123?x=1", LinkType::ZENDESK_ARTICLE},
      {"https://acme.helpcentre.test/hc/en-us/articles/123#part", LinkType::ZENDESK_ARTICLE},
      {"https://x.example/?u=https://acme.helpcentre.test/hc/en-us/articles/9", LinkType::ZENDESK_ARTICLE},
      {"https://acme.helpcentre.test/hc/en-us", LinkType::EXTERNAL},
      {"https://acme.helpcentre.test/hc/en-us/sections/5", LinkType::EXTERNAL},
      {"https://acme.helpcentre.test/hc/en-us/categories/5", LinkType::EXTERNAL},
      {"https://acme.helpcentre.test/hc/en-us/articles/", LinkType::EXTERNAL},
      {"https://other.helpcentre.test/hc/en-us/articles/123", LinkType::EXTERNAL},
      {"https://ACME.helpcentre.test/hc/en-us/articles/123", LinkType::EXTERNAL},
      {"http://example.org", LinkType::EXTERNAL},
  };
  for (const auto& [url, type] : cases) EXPECT_EQ(classify_link(url, "acme", kDomain), type) << url;
  // The subdomain's characters stand for themselves.
  EXPECT_EQ(classify_link("https://a.b.helpcentre.test/hc/x/articles/1", "a.b", kDomain), LinkType::ZENDESK_ARTICLE);
  // With the dot read as a wildcard, a.b would match aXb, and another host's page would be looked
  // up as this centre's article.
  EXPECT_EQ(classify_link("https://aXb.helpcentre.test/hc/x/articles/1", "a.b", kDomain), LinkType::EXTERNAL);
}

// Two links are the same when their addresses agree after trimming and dropping the fragment;
// query and letter case still tell them apart. The first one met keeps its place, text and
// fragment.
TEST(LinkDiscovery, FirstOccurrenceOfEachKey) {
  const std::string html =
      "<p><a href=' https://e.example/a#one '>first</a> <a href='https://e.example/a#two'>second</a>"
      "<a href='   '>blank</a><a href='#x'>anchor</a><a href='mailto:m@x'>m</a><a href='mailto:m@x'>again</a>"
      "<a href='https://acme.helpcentre.test/hc/en-us/articles/7#s'><img src='i.png'></a>"
      "<a href='https://e.example/a?q=1'>query</a><a>no href</a><a href='https://E.example/a'>case</a></p>";
  const std::vector<DiscoveredLink> expected = {
      {"https://e.example/a#one", "first", LinkType::EXTERNAL},
      {"https://acme.helpcentre.test/hc/en-us/articles/7#s", "", LinkType::ZENDESK_ARTICLE},
      {"https://e.example/a?q=1", "query", LinkType::EXTERNAL},
      {"https://E.example/a", "case", LinkType::EXTERNAL},
  };
  EXPECT_EQ(extract_article_links(html, "acme", kDomain), expected);
  EXPECT_TRUE(extract_article_links("", "acme", kDomain).empty());
  LinkValidationResult r;
  EXPECT_EQ(r.broken_count(), 0);
  EXPECT_TRUE(r.all_valid());
  r.broken_links.push_back({});
  EXPECT_EQ(r.broken_count(), 1);
  EXPECT_FALSE(r.all_valid());
}

// The fake help centre with two published articles and a client open on it.
class HelpCentreLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    vx::test::isolate_process_data_root();
    client = std::make_unique<vx::zendesk::ZendeskHelpCenterClient>(hc.subdomain(), hc.credentials(),
                                                                     hc.client_options());
    client->open();
  }
  // The record is built as JSON text, but the body is set afterwards through edit: its HTML may
  // hold quotes, which would end the JSON string early if it were joined in here.
  void add_article(std::int64_t id, std::int64_t section, const std::string& body) {
    hc.add("articles", vx::json::parse(R"({"id": )" + std::to_string(id) + R"(, "section_id": )" +
                                       std::to_string(section) + R"(, "title": "Article )" + std::to_string(id) +
                                       R"(", "locale": "en-us", "html_url": "https://acme.helpcentre.test/a/)" +
                                       std::to_string(id) + "\"}"));
    hc.edit("articles", id, [&](vx::Value& a) { a.as_map().set("body", body); });
  }
  [[nodiscard]] std::size_t article_gets() const {
    std::size_t n = 0;
    for (const auto& r : hc.requests()) n += vx::test::FakeHelpCentre::path_of(r).find("/articles/") != std::string::npos;
    return n;
  }
  // Declared before client so that it outlives it: members are destroyed in reverse order, and the
  // client talks to this fake.
  vx::test::FakeHelpCentre hc;
  std::unique_ptr<vx::zendesk::ZendeskHelpCenterClient> client;
};

// The check returns no value for an article that exists and otherwise a reason as text. The id is
// read as a number, so 0042-title asks for article 42. An address without an article id gets its
// reason from the parsing.
TEST_F(HelpCentreLinks, ArticleChecks) {
  add_article(42, 1, "");
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://acme.helpcentre.test/hc/en-us/articles/42", std::nullopt},
      {"https://acme.helpcentre.test/hc/de/articles/0042-title#x", std::nullopt},
      {"https://acme.helpcentre.test/hc/en-us/articles/43", "Zendesk article 43 not found (404)"},
      {"https://acme.helpcentre.test/hc/en-us/sections/1", "Cannot parse article ID from URL: "
                                                           "https://acme.helpcentre.test/hc/en-us/sections/1"},
  };
  for (const auto& [url, reason] : cases) EXPECT_EQ(check_zendesk_link(url, *client), reason) << url;
  // The link's locale plays no part: the client's own is asked.
  auto paths = hc.requests();
  // Index 1 is the request of the second case, the de link: it went out as en-us, with the leading
  // zeros dropped.
  EXPECT_EQ(vx::test::FakeHelpCentre::path_of(paths[1]), "/api/v2/help_center/en-us/articles/42");
  vx::zendesk::ZendeskHelpCenterClient refused(hc.subdomain(), {.email = "x@y", .api_token = "wrong"},
                                               hc.client_options());
  auto open = refused.scope();
  // The 401 comes back as a reason too instead of an exception, so the caller needs no handler for
  // it.
  auto reason = check_zendesk_link("https://acme.helpcentre.test/hc/en-us/articles/42", refused);
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->rfind("Error checking Zendesk article 42: Zendesk API error (401): ", 0), 0u) << *reason;
}

// A check sends HEAD first and turns to GET when HEAD is answered with 405. The status at the end
// of any redirects decides: below 400 the link is good, from 400 on the reason is "HTTP" and the
// number. Failures without a status have their own wording.
TEST(ExternalLinks, ReasonsByAnswer) {
  FixtureService web(FixtureService::Options{.https = true});
  web.route("HEAD", "/ok", {FixtureAnswer::text("", "text/html")});
  // 399 and 400 are the two sides of the limit. 403 and 501 have a HEAD route alone and are
  // expected unchanged, so neither counts as a call for GET.
  for (int status : {204, 304, 399, 400, 404, 500, 403, 501}) {
    FixtureAnswer a = FixtureAnswer::text("", "text/html");
    a.status = status;
    web.route("HEAD", "/s" + std::to_string(status), {a});
  }
  web.route("HEAD", "/moved", {FixtureAnswer::redirect("/ok")});
  web.route("HEAD", "/moved-gone", {FixtureAnswer::redirect("/s404")});
  FixtureAnswer not_allowed = FixtureAnswer::text("", "text/html");
  not_allowed.status = 405;
  // A 405 says only that HEAD is not offered, so the GET answer decides: a page here, another 405
  // for /never, which is then final.
  web.route("HEAD", "/get-only", {not_allowed});
  web.route("GET", "/get-only", {FixtureAnswer::text("<p>body</p>", "text/html")});
  web.route("HEAD", "/never", {not_allowed});
  web.route("GET", "/never", {not_allowed});
  FixtureAnswer slow = FixtureAnswer::text("", "text/html");
  slow.header_delay = std::chrono::milliseconds(2500);
  web.route("HEAD", "/slow", {slow});
  web.route("HEAD", "/get-slow", {not_allowed});
  web.route("GET", "/get-slow", {slow});
  // A GET whose body stalls past the inactivity bound: the status settled it.
  FixtureAnswer stalling = FixtureAnswer::text("<p>a long body</p>", "text/html");
  // The body has 18 characters and goes out one at a time with 2.5 seconds between them, so
  // reading it to the end would break the bound of 1.0.
  stalling.chunk_size = 1;
  stalling.chunk_delay = std::chrono::milliseconds(2500);
  web.route("HEAD", "/get-stalling", {not_allowed});
  web.route("GET", "/get-stalling", {stalling});
  // Each /rN leads to the next, up to /r21. From /r1 that makes 20 redirects, the most that are
  // followed; from /r0 it makes 21, one too many.
  for (int i = 0; i < 21; ++i) web.route("HEAD", "/r" + std::to_string(i), {FixtureAnswer::redirect("/r" + std::to_string(i + 1))});
  web.route("HEAD", "/r21", {FixtureAnswer::text("", "text/html")});
  web.route("HEAD", "/ftp", {FixtureAnswer::redirect("ftp://127.0.0.1/x")});
  FixtureAnswer reset;
  reset.reset = true;
  web.route("HEAD", "/reset", {reset});

  // One second for connecting and one for silence keep the slow cases short. The fixture's
  // authority has to be named, or the good https address would fail on its certificate.
  ExternalCheckOptions options{.connect_timeout = 1.0, .inactivity_timeout = 1.0, .extra_ca_file = web.ca_file()};
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {web.url(FixtureHost::primary, "/ok#frag"), std::nullopt},
      {web.https_url("/ok"), std::nullopt},
      {web.url(FixtureHost::primary, "/s204"), std::nullopt},
      {web.url(FixtureHost::primary, "/s304"), std::nullopt},
      {web.url(FixtureHost::primary, "/s399"), std::nullopt},
      {web.url(FixtureHost::primary, "/s400"), "HTTP 400"},
      {web.url(FixtureHost::primary, "/s404"), "HTTP 404"},
      {web.url(FixtureHost::primary, "/s500"), "HTTP 500"},
      {web.url(FixtureHost::primary, "/s403"), "HTTP 403"},
      {web.url(FixtureHost::primary, "/s501"), "HTTP 501"},
      {web.url(FixtureHost::primary, "/moved"), std::nullopt},
      {web.url(FixtureHost::primary, "/moved-gone"), "HTTP 404"},
      {web.url(FixtureHost::primary, "/get-only"), std::nullopt},
      {web.url(FixtureHost::primary, "/never"), "HTTP 405"},
      {web.url(FixtureHost::primary, "/slow"), "Connection timed out"},
      {web.url(FixtureHost::primary, "/get-slow"), "Connection timed out"},
      {web.url(FixtureHost::primary, "/get-stalling"), std::nullopt},
      {web.url(FixtureHost::primary, "/r1"), std::nullopt},  // 20 redirections
      {web.url(FixtureHost::primary, "/r0"), "Request error: Maximum (20) redirects followed"},
      {web.url(FixtureHost::primary, "/ftp"), "Request error: Protocol \"ftp\" not supported or disabled in libcurl"},
      {web.refused_url("/x"), "Connection failed"},
      {web.wrong_host_https_url("/ok"), "Connection failed"},
  };
  for (const auto& [url, reason] : cases) EXPECT_EQ(check_external_link(url, options), reason) << url;
  // The journal holds the HEAD and GET requests of the cases above, redirected ones included. The
  // fragment stays behind although /ok was asked for with #frag, and no credentials go to these
  // sites.
  for (const auto& r : web.journal()) {
    EXPECT_EQ(r.header("User-Agent"), "VX-LinkValidator/1.0");
    EXPECT_EQ(r.target.find('#'), std::string::npos);
    EXPECT_EQ(r.header("Authorization"), "");
  }
}

// Four articles hold 31 links but only 28 distinct targets: 26 web addresses and the articles 2
// and 99. The result counts links, the fakes count requests for targets, and the test holds the
// two apart.
TEST_F(HelpCentreLinks, RunChecksEachKeyOnceAndKeepsTenInFlight) {
  FixtureService web;
  FixtureAnswer slow = FixtureAnswer::text("", "text/html");
  // The delay makes requests overlap. With immediate answers the number in flight might not climb
  // to ten, and the peak checked below would prove nothing.
  slow.header_delay = std::chrono::milliseconds(150);
  for (int i = 0; i < 25; ++i) web.route("HEAD", "/p" + std::to_string(i), {slow});
  FixtureAnswer gone = FixtureAnswer::text("", "text/html");
  gone.status = 404;
  web.route("HEAD", "/gone", {gone});
  std::string many;
  for (int i = 0; i < 25; ++i) many += "<a href='" + web.url(FixtureHost::primary, "/p" + std::to_string(i)) + "'>p</a>";
  const std::string art = "https://acme.helpcentre.test/hc/en-us/articles/";
  // Targets come back under different fragments: article 2 as #a here and #b in the next body,
  // /gone with #x here and bare there. Each pair must share one check.
  add_article(1, 10, many + "<a href='" + art + "2#a'>two</a><a href='" + web.url(FixtureHost::primary, "/gone") +
                         "#x'>gone</a>");
  add_article(2, 10, "<a href='" + art + "2#b'>self</a><a href='" + art + "99'>missing</a><a href='" +
                         web.url(FixtureHost::primary, "/gone") + "'>gone again</a>");
  add_article(3, 10, "");
  add_article(4, 11, "<a href='" + art + "99#z'>missing too</a>");
  // The sections cover three outcomes: 10 and 11 are listed, "none" has no id and is passed over,
  // and 12 is skipped with a warning.
  SyncConfig config = SyncConfig::from_value(yaml::load(
      "subdomain: acme\nauth: {oauth_token: t}\ncategories:\n- directory: c\n  sections:\n"
      "  - {directory: a, section_id: 10}\n  - {directory: none}\n  - {directory: lost, section_id: 12}\n"
      "  - {directory: b, section_id: 11}\n"));
  // A 404 for a listing does not end the run: section 11 comes after this one in the
  // configuration, and its article is still checked.
  hc.script("GET", "/api/v2/help_center/en-us/sections/12/articles", {FixtureAnswer::json(R"({"error": "x"})", 404)});
  // The log may already hold rows from earlier tests in this process, so the search below starts
  // from this size.
  auto mark = vx::logger.get().rows(vx::LogLevel::DEBUG, std::nullopt, std::nullopt).size();
  std::vector<std::int64_t> progress;
  LinkValidator validator(config, *client);
  LinkValidationResult r = validator.validate_all([&](std::int64_t done, std::int64_t) { progress.push_back(done); });

  EXPECT_EQ(r.articles_checked, 4);
  // 27 links in article 1, three in article 2 and one in article 4. A target that several articles
  // share is counted in each of them.
  EXPECT_EQ(r.total_links, 31);
  EXPECT_EQ(r.valid_links, 27);
  EXPECT_EQ(r.skipped_links, 0);
  std::vector<std::string> broken;
  for (const auto& b : r.broken_links) broken.push_back(std::to_string(b.article_id) + " " + b.link_text + ": " + b.reason);
  // Help-centre links come before web links whatever their article, and within each kind the
  // articles' order holds. A broken target is listed for each article that links to it, with that
  // article's own link text.
  const std::vector<std::string> expected = {
      "2 missing: Zendesk article 99 not found (404)", "4 missing too: Zendesk article 99 not found (404)",
      "1 gone: HTTP 404", "2 gone again: HTTP 404"};
  EXPECT_EQ(broken, expected);
  // The shared check ran without the fragment, yet the entry keeps the address as article 1 wrote
  // it.
  EXPECT_EQ(r.broken_links[2].url, web.url(FixtureHost::primary, "/gone") + "#x");
  // One call for each link, not for each of the 28 checks, so the progress reaches the total.
  EXPECT_EQ(progress.size(), 31u);
  // One look-up per distinct article, one request per distinct address.
  std::size_t gets_2 = 0, gets_99 = 0;
  for (const auto& q : hc.requests()) {
    auto path = vx::test::FakeHelpCentre::path_of(q);
    gets_2 += path == "/api/v2/help_center/en-us/articles/2";
    gets_99 += path == "/api/v2/help_center/en-us/articles/99";
  }
  EXPECT_EQ(gets_2, 1u);
  EXPECT_EQ(gets_99, 1u);
  // 25 pages and /gone, each asked once by HEAD; a second request for the shared address would
  // make 27.
  EXPECT_EQ(web.journal().size(), 26u);
  EXPECT_EQ(web.peak_in_flight(), 10);
  auto rows = vx::logger.get().rows(vx::LogLevel::DEBUG, std::nullopt, std::nullopt);
  bool warned = false;
  for (std::size_t i = mark; i < rows.size(); ++i)
    warned |= rows[i].message.value_or("") == "Section 12 not found (404). Skipping.";
  EXPECT_TRUE(warned);
}

// Relative links to files, as a published body holds them: online each
// leads nowhere, so every one is broken, with the reason the sync sent no
// address for it. The path is looked up as a browser would ask for it,
// percent-escapes decoded (the names below are python3's
// urllib.parse.unquote of the hrefs).
TEST_F(HelpCentreLinks, EveryRelativeLinkToAFileIsBrokenWithItsReason) {
  vx::test::TempDir dir;
  const std::filesystem::path root = resolve_path(dir.path());
  // The file's content plays no part, as the settings are given as a value further down. Its path
  // does: the articles directory beside it is where links are looked up.
  const std::filesystem::path config_path = root / "zendesk-sync.yaml";
  vx::test::write_file(config_path, "# beside the tree\n");
  const std::filesystem::path section = root / "articles/c/a";
  // The id 1 ties this file to the published article 1, whose relative links therefore start from
  // this file's directory.
  vx::test::write_file(section / "holder.md", "---\ntitle: Holder\nzendesk_id: 1\n---\n\nbody\n");
  vx::test::write_file(section / "sibling.md", "---\ntitle: Sibling\nzendesk_id: 2\n---\n\nbody\n");
  vx::test::write_file(section / "02.file(1).md", "---\ntitle: Parens\nzendesk_id: 3\n---\n\nbody\n");
  vx::test::write_file(section / "03.my file.md", "---\ntitle: Spaces\nzendesk_id: 4\n---\n\nbody\n");
  // Front matter that cannot be parsed yields no id, so this file gets the same reason as the next
  // one, which parses but has no id yet.
  vx::test::write_file(section / "noid.md", "---\ntitle: [unclosed\n---\n\nbody\n");
  vx::test::write_file(section / "new one.md", "---\ntitle: Not yet created\n---\n\nbody\n");
  // These lie outside the section directories, so the reason is that they are no articles, not
  // that an id is missing. The last name holds a bare percent sign, which decoding must leave
  // alone.
  for (const char* name : {"my notes.md", "plain.md", "caf\u00e9.md", "100% sure.md"}) {
    vx::test::write_file(root / "articles/shared" / name, "notes\n");
  }
  const std::string sent_as_path = "Sent as a file path, not as its article's address: ";
  const std::string not_article = "Not an article of the help centre: ";
  struct Case {
    std::string href;
    std::string problem;  // the reason's start
    std::string file;     // the file it names
  };
  // In 100%%20sure.md the first percent sign starts no valid escape and stays, while %20 becomes a
  // space: 100% sure.md. The forms ./sibling.md and sibling.md name one file but are two keys, so
  // both are reported; a link that differs by its fragment alone is not.
  const std::vector<Case> cases = {
      {"../../shared/my%20notes.md", not_article, "articles/shared/my notes.md"},
      {"../../shared/plain.md", not_article, "articles/shared/plain.md"},
      {"../../shared/caf%C3%A9.md", not_article, "articles/shared/caf\u00e9.md"},
      {"../../shared/100%%20sure.md", not_article, "articles/shared/100% sure.md"},
      {"./sibling.md", sent_as_path, "articles/c/a/sibling.md"},
      {"./sibling.md#part", "", ""},  // the same link as the one before
      {"./02.file(1).md", sent_as_path, "articles/c/a/02.file(1).md"},
      {"./03.my file.md", sent_as_path, "articles/c/a/03.my file.md"},
      {"sibling.md", sent_as_path, "articles/c/a/sibling.md"},
      {"./later%20on.md", "No such file: ", "articles/c/a/later on.md"},
      {"./noid.md", "No article for file: ", "articles/c/a/noid.md"},
      {"../a/new%20one.md#top", "No article for file: ", "articles/c/a/new one.md"},
  };
  std::string html;
  for (const Case& c : cases) html += "<p><a href=\"" + c.href + "\">" + c.href + "</a></p>";
  add_article(1, 10, html);
  SyncConfig config = SyncConfig::from_value(yaml::load(
      "subdomain: acme\nauth: {oauth_token: t}\ncategories:\n- {directory: c, sections: [{directory: a, section_id: 10}]}\n"));
  LinkValidationResult r = LinkValidator(config, *client, {}, config_path).validate_all();

  std::vector<std::string> broken, expected;
  for (const auto& b : r.broken_links) broken.push_back(b.url + ": " + b.reason);
  for (const Case& c : cases) {
    if (c.problem.empty()) continue;
    expected.push_back(c.href + ": " + c.problem + (root / c.file).string() + ", linked as \"" + c.href + "\" from " +
                       (section / "holder.md").string());
  }
  EXPECT_EQ(broken, expected);
  // Twelve hrefs with one repeat leave eleven links, all of them broken.
  EXPECT_EQ(r.total_links, static_cast<std::int64_t>(expected.size()));
  EXPECT_EQ(r.valid_links, 0);
  EXPECT_EQ(r.skipped_links, 0);
}

// An image whose source is a path of the tree was published with that
// path, which online leads nowhere: reported as a relative link is. Sources
// that are addresses, or paths of the help centre itself, are not files.
TEST_F(HelpCentreLinks, AnImageWithARelativeSourceIsBrokenWithItsReason) {
  vx::test::TempDir dir;
  const std::filesystem::path root = resolve_path(dir.path());
  const std::filesystem::path config_path = root / "zendesk-sync.yaml";
  vx::test::write_file(config_path, "# beside the tree\n");
  const std::filesystem::path section = root / "articles/c/a";
  vx::test::write_file(section / "holder.md", "---\ntitle: Holder\nzendesk_id: 1\n---\n\nbody\n");
  // Three letters will do for a picture: the reasons below turn on whether the file exists, not on
  // what it holds.
  vx::test::write_file(section / "img/d.png", "png");
  vx::test::write_file(section / "img/my pic.png", "png");
  vx::test::write_file(section / "img/\u5199\u771F.png", "png");
  struct Case {
    std::string src;
    std::string reason;  // empty: not a file of the tree
  };
  // The first five are paths in the tree and each gets an entry, d.png twice because ./img and
  // ../a/img are different sources. A missing file has its own reason. An escaped name appears
  // decoded in the path and as written in the quotation.
  const std::vector<Case> cases = {
      {"./img/d.png", "Image published with its file's path, not an address: " + (section / "img/d.png").string() +
                          ", shown as \"./img/d.png\" from " + (section / "holder.md").string()},
      {"img/missing.png", "No such file: " + (section / "img/missing.png").string() +
                              ", shown as \"img/missing.png\" from " + (section / "holder.md").string()},
      {"../a/img/d.png", "Image published with its file's path, not an address: " + (section / "img/d.png").string() +
                             ", shown as \"../a/img/d.png\" from " + (section / "holder.md").string()},
      {"img/my%20pic.png", "Image published with its file's path, not an address: " +
                               (section / "img/my pic.png").string() + ", shown as \"img/my%20pic.png\" from " +
                               (section / "holder.md").string()},
      {"img/\u5199\u771F.png", "Image published with its file's path, not an address: " +
                               (section / "img/\u5199\u771F.png").string() + ", shown as \"img/\u5199\u771F.png\" from " +
                               (section / "holder.md").string()},
      {"./img/d.png#x", ""},  // the first one again
      {"https://cdn.example.test/x.png", ""},
      {"//cdn.example.test/y.png", ""},
      {"/hc/article_attachments/5/z.png", ""},
      {"data:image/png;base64,AAAA", ""},
  };
  std::string html;
  for (const Case& c : cases) html += "<p><img src=\"" + c.src + "\" alt=\"" + c.src + "\"></p>";
  add_article(1, 10, html);
  SyncConfig config = SyncConfig::from_value(yaml::load(
      "subdomain: acme\nauth: {oauth_token: t}\ncategories:\n- {directory: c, sections: [{directory: a, section_id: 10}]}\n"));
  LinkValidationResult r = LinkValidator(config, *client, {}, config_path).validate_all();
  std::vector<std::string> broken, expected;
  for (const auto& b : r.broken_links) broken.push_back(b.url + ": " + b.reason);
  for (const Case& c : cases) {
    if (!c.reason.empty()) expected.push_back(c.src + ": " + c.reason);
  }
  // Comparing the full lists also shows that the repeated source and the four address-like ones
  // add nothing.
  EXPECT_EQ(broken, expected);
  EXPECT_FALSE(r.all_valid());
}

TEST_F(HelpCentreLinks, RunWithoutLinksOrSectionsSendsNothingOutside) {
  add_article(5, 10, "<p>no links</p>");
  SyncConfig without_ids = SyncConfig::from_value(
      yaml::load("subdomain: acme\nauth: {oauth_token: t}\ncategories:\n- {directory: c, sections: [{directory: a}]}\n"));
  auto before = hc.requests().size();
  LinkValidationResult none = LinkValidator(without_ids, *client).validate_all();
  // A section without an id has no listing to ask for, so not a single request goes out.
  EXPECT_EQ(hc.requests().size(), before);
  EXPECT_EQ(none.articles_checked, 0);
  SyncConfig with_id = SyncConfig::from_value(yaml::load(
      "subdomain: acme\nauth: {oauth_token: t}\ncategories:\n- {directory: c, sections: [{directory: a, section_id: 10}]}\n"));
  LinkValidationResult r = LinkValidator(with_id, *client).validate_all();
  EXPECT_EQ(r.articles_checked, 1);
  EXPECT_EQ(r.total_links, 0);
  EXPECT_TRUE(r.all_valid());
  // Any other listing failure ends the run.
  hc.script("GET", "/api/v2/help_center/en-us/sections/10/articles", {FixtureAnswer::json(R"({"error": "no"})", 500)});
  EXPECT_THROW((void)LinkValidator(with_id, *client).validate_all(), vx::zendesk::ZendeskListingError);
}

}  // namespace
