// The link validator against Python doing the same work in the same run:
//
//   build/<type>/bin/bench_link_validator [articles]
//
// `articles` (default 500) articles on the fake help centre, in 10
// sections, hold 10 distinct links each to a loopback site (5,000 links
// for the default); one address in five answers HEAD with 405, so its
// check ends with a GET. Ours: LinkValidator::validate_all over the fake's
// TLS. The reference: /usr/bin/python3 listing the same sections over the
// same TLS, finding links with BeautifulSoup and lxml, and checking them
// HEAD then GET through ThreadPoolExecutor(10) and http.client. Both sides
// must report the same counts and send the same requests (as the site's
// journal shows) before a figure is printed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "backend/core/base64.hpp"
#include "backend/core/value_map.hpp"
#include "backend/zendesk/sync/validator.hpp"
#include "backend/zendesk/sync/yaml.hpp"
#include "bench_check.hpp"
#include "support/fake_help_centre.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Section ids run from 1 to this number. The article loop, the configuration text and the
// reference's range(1, sections + 1) all rely on that numbering, so an id outside it would be
// listed by neither side.
constexpr std::int64_t kSections = 10;
// Also fixes the total that is checked after the run: 500 articles give 5,000 links.
constexpr std::size_t kLinksPerArticle = 10;

// The arguments are read by position: port, CA file, host, authorization, sections. The clock
// starts after the imports and the TLS context, so interpreter start-up is not timed. Addresses
// lose their fragment, are deduplicated within an article and then across articles, so each is
// checked once, while "valid" still counts every occurrence. A 405 to HEAD leads to GET, and a 405
// to that as well makes the link invalid. The printed names are the keys main looks up in the
// answer.
constexpr const char* kReference = R"PY(
import http.client, json, ssl, sys, time, urllib.request
from concurrent.futures import ThreadPoolExecutor
from bs4 import BeautifulSoup
port, ca_file, host, authorization, sections = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
context = ssl.create_default_context(cafile=ca_file)
t0 = time.perf_counter()
articles = 0
links = []
for section in range(1, sections + 1):
    page = 1
    while True:
        url = "https://127.0.0.1:%s/api/v2/help_center/en-us/sections/%d/articles?per_page=100&page=%d" % (port, section, page)
        request = urllib.request.Request(url, headers={"Host": host, "Authorization": authorization,
                                                       "Accept": "application/json"})
        with urllib.request.urlopen(request, context=context) as answer:
            data = json.loads(answer.read())
        for article in data.get("articles", []):
            articles += 1
            seen = set()
            for a in BeautifulSoup(article.get("body") or "", "lxml").find_all("a", href=True):
                href = a["href"].strip()
                key = href.split("#", 1)[0]
                if not href or key in seen:
                    continue
                seen.add(key)
                if href.startswith("http://") or href.startswith("https://"):
                    links.append(key)
        if not data.get("next_page"):
            break
        page += 1

def check(url):
    rest = url.split("://", 1)[1]
    hostport, path = rest.split("/", 1)
    h, p = hostport.split(":")
    for method in ("HEAD", "GET"):
        connection = http.client.HTTPConnection(h, int(p), timeout=15)
        try:
            connection.request(method, "/" + path, headers={"User-Agent": "VX-LinkValidator/1.0"})
            answer = connection.getresponse()
            answer.read()
            status = answer.status
        finally:
            connection.close()
        if status != 405:
            return 200 <= status <= 399
    return False

distinct = list(dict.fromkeys(links))
with ThreadPoolExecutor(10) as pool:
    results = dict(zip(distinct, pool.map(check, distinct)))
valid = sum(1 for url in links if results[url])
print("seconds", time.perf_counter() - t0)
print("articles", articles)
print("links", len(links))
print("valid", valid)
)PY";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// "METHOD target" of the site's journal from `from` on, as one tally in
// sorted order (the two sides send in different orders).
std::string journal_tally(const vx::test::FixtureService& site, std::size_t from) {
  std::vector<std::string> lines;
  auto journal = site.journal();
  // A start at or past the end of the journal adds nothing and gives an empty tally.
  for (std::size_t i = from; i < journal.size(); ++i) lines.push_back(journal[i].method + " " + journal[i].target);
  // Sorting keeps repeated lines, so an address requested twice still changes the tally.
  std::sort(lines.begin(), lines.end());
  vx::bench::Tally tally;
  for (const auto& l : lines) tally.add(l);
  return tally.str();
}

}  // namespace

int main(int argc, char** argv) {
  // Two articles a section in a smoke run.
  const std::size_t articles = vx::bench::size_arg<std::size_t>(argc, argv, 1, 500, 2 * kSections);
  const vx::bench::WorkDir work("links");
  const std::filesystem::path& dir = work.path();

  // Serves the link targets only. The article listing goes to the fake help centre's own service,
  // which keeps listing requests out of the journal compared below.
  vx::test::FixtureService site;
  site.fallback(vx::test::FixtureHost::primary, [](const vx::test::FixtureRequest& r) {
    // Takes the number after the last slash: "/l/15" gives 15. Without a slash, npos + 1 wraps to
    // 0 and the whole target is parsed; text that is not a number gives 0.
    const std::size_t n = std::strtoul(r.target.c_str() + r.target.rfind('/') + 1, nullptr, 10);
    vx::test::FixtureAnswer a = vx::test::FixtureAnswer::text(r.method == "GET" ? "<p>page</p>" : "", "text/html");
    // Only HEAD is refused, so link 15 needs HEAD and then GET, while link 16 is settled by HEAD.
    // For 5,000 links the reference therefore sends 6,000 requests.
    if (r.method == "HEAD" && n % 5 == 0) a.status = 405;
    return a;
  });
  vx::test::FakeHelpCentre hc;
  // Counts on across articles and is never reset, so no address occurs twice and neither side can
  // save work by remembering an earlier result.
  std::size_t link = 0;
  for (std::size_t i = 0; i < articles; ++i) {
    std::string body = "<h2>Article " + std::to_string(i) + "</h2>";
    for (std::size_t k = 0; k < kLinksPerArticle; ++k, ++link) {
      // Links 0, 3, 6 and 9 of each article carry a fragment. The reference cuts it off before
      // checking, and the requests agree only if our side sends the same bare target.
      body += "<p>See <a href=\"" + site.url(vx::test::FixtureHost::primary, "/l/" + std::to_string(link)) +
              (k % 3 == 0 ? "#part" : "") + "\">page " + std::to_string(link) + "</a>.</p>";
    }
    vx::Value a = vx::Value::map();
    a.as_map().set("id", static_cast<std::int64_t>(100000 + i));
    a.as_map().set("title", "Article " + std::to_string(i));
    a.as_map().set("body", body);
    a.as_map().set("locale", "en-us");
    a.as_map().set("html_url", "https://" + hc.host() + "/hc/en-us/articles/" + std::to_string(100000 + i));
    // Deals the articles out in turn: article 0 goes to section 1, article 9 to section 10 and
    // article 10 to section 1 again.
    a.as_map().set("section_id", static_cast<std::int64_t>(1 + static_cast<std::int64_t>(i) % kSections));
    hc.add("articles", a);
  }
  // One category holds all the sections, with the same ids the articles were given. The client
  // below takes its credentials from the fake, not from this auth entry.
  std::string yaml = "subdomain: acme\nauth: {oauth_token: t}\ncategories:\n- directory: c\n  sections:\n";
  for (std::int64_t s = 1; s <= kSections; ++s) yaml += "  - {directory: s" + std::to_string(s) + ", section_id: " + std::to_string(s) + "}\n";
  const auto config = vx::zendesk::sync::SyncConfig::from_value(vx::zendesk::sync::yaml::load(yaml));

  vx::zendesk::ZendeskHelpCenterClient client(hc.subdomain(), hc.credentials(), hc.client_options());
  // Kept in a named variable so that it lasts until main returns, and taken before the clock
  // starts so that its cost is not timed.
  auto open = client.scope();
  const auto t0 = Clock::now();
  const auto result = vx::zendesk::sync::LinkValidator(config, client).validate_all();
  const double ours = seconds_since(t0);
  // Read before the reference runs, because its ten threads use the same site and could raise the
  // peak.
  const int peak = site.peak_in_flight();
  const std::string our_requests = journal_tally(site, 0);
  // Everything in the journal up to here is ours; the reference's requests start at this index.
  // The site must therefore get no other traffic between the two runs.
  const std::size_t mark = site.journal().size();

  // Zendesk's API token form of Basic authentication: the user name is the email followed by
  // "/token", and the token stands in for the password.
  const std::string authorization =
      "Basic " + vx::base64_encode(hc.credentials().email + "/token:" + hc.credentials().api_token);
  const auto script = dir / "reference_links.py";
  // The temporary stream is closed at the end of this statement, so the script is completely
  // written before python3 opens it.
  std::ofstream(script) << kReference;
  // The authorization value contains a space, so without quoting the shell would split it and
  // shift the section count out of its position.
  const auto ref = vx::bench::run_reference(
      "/usr/bin/python3 " + vx::bench::shell_quote(script.string()) + " " + std::to_string(hc.service().https_port()) +
      " " + vx::bench::shell_quote(hc.service().ca_file().string()) + " " + vx::bench::shell_quote(hc.host()) + " " +
      vx::bench::shell_quote(authorization) + " " + std::to_string(kSections));
  const double theirs = ref.positive("seconds");
  // Compares with the number of links generated, since agreement alone would not show links that
  // both sides missed.
  vx::bench::expect("links", result.total_links, static_cast<std::int64_t>(articles * kLinksPerArticle));
  vx::bench::agree("articles", std::to_string(result.articles_checked), ref["articles"]);
  vx::bench::agree("links", std::to_string(result.total_links), ref["links"]);
  vx::bench::agree("valid", std::to_string(result.valid_links), ref["valid"]);
  vx::bench::agree("requests", our_requests, journal_tally(site, mark));
  const double n = static_cast<double>(result.total_links);
  std::printf("link validation: %lld links, ours %.3f s, python3 threadpool %.3f s\n",
              static_cast<long long>(result.total_links), ours, theirs);
  std::printf("peak in flight: ours %d\n", peak);
  // The ratio is the reference's time over ours, so above 1 means ours was faster: 2 s against 4 s
  // for 5,000 links prints 2500.0, 1250.0 and 2.00.
  std::printf("RESULT link_validation %.1f links/s vs python_threadpool %.1f links/s ratio %.2f\n", n / ours,
              n / theirs, theirs / ours);
  return 0;
}
