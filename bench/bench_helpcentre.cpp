// The help-centre client's two hot paths against Python doing the same work
// in the same run:
//
//   build/<type>/bin/bench_helpcentre [articles] [listed articles]
//
// 1. Article HTML: `articles` bodies (default 2,000; ~20 KB each, 40 links
//    and 10 images) through extract_urls, extract_images and replace_urls,
//    beside /usr/bin/python3 doing the same with BeautifulSoup and the lxml
//    builder. Both sides tally every link, image and rewritten body; the
//    tallies must agree before a figure is printed.
// 2. Listing: `listed articles` (default 20,000) read in pages of 100 from
//    the fake help centre over TLS, beside python3 paging the same fake with
//    urllib.request and json (one connection per request, as urllib makes).
//
// The RESULT line is the HTML figure; the listing has a line of its own.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "backend/core/base64.hpp"
#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "backend/zendesk/zendesk.hpp"
#include "bench_check.hpp"
#include "support/fake_help_centre.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vx::zendesk::UrlMap;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The bodies, the keys of the URL map and the listed articles all take their links from here, so a
// mapped link matches the href in a body character for character.
std::string old_link(std::size_t n) { return "https://old.example.com/hc/en-us/articles/" + std::to_string(n); }

// One article body of about 20 KB: headings, 40 paragraphs with a link
// each, 10 images, a list and a table, entities and word-list classes.
std::string make_body(std::size_t index, std::mt19937& rng) {
  // The modulus in sentence below is the length of this array, 16; the two must change together.
  static const char* words[] = {"install", "agent",  "billing", "invoice", "the",    "and",   "configure", "account",
                                "report",  "export", "import",  "status",  "server", "notes", "privacy",   "team"};
  // Joins n random words with single spaces. Each call advances the shared generator by n draws,
  // so adding or removing a call changes all the text that follows.
  const auto sentence = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) s += ' ';
      s += words[rng() % 16];
    }
    return s;
  };
  std::string body = "<h2 id=\"a" + std::to_string(index) + "\">" + sentence(5) + "</h2>\n";
  for (std::size_t p = 0; p < 40; ++p) {
    // Each body takes 40 consecutive link numbers, wrapping at 5000: body 0 uses 0 to 39, body 124
    // ends at 4999 and body 125 starts again at 0. At the default 2,000 bodies each link occurs 16
    // times.
    const std::size_t link = (index * 40 + p) % 5000;
    // The paragraph holds a doubled space in the class, entities and a nested strong inside the
    // link, so extracting text and attributes takes more than copying a run of characters. The
    // order in which the sentence calls of one expression run is not fixed by the language, which
    // does no harm here because Python reads the finished bodies instead of generating them.
    body += "<p class=\"para  lead\">" + sentence(20) + " &amp; " + sentence(8) + " <a href=\"" + old_link(link) +
            "\" title=\"See " + std::to_string(link) + "\" rel=\"noopener noreferrer\" target=\"_blank\">" +
            sentence(3) + " <strong>" + sentence(2) + "</strong></a>&nbsp;" + sentence(15) + ".</p>\n";
    // True for p = 0, 5, ... 35, which makes 8 images. The logo and the footer near the end bring
    // the total to the 10 that main expects of each body.
    if (p % 5 == 0) {
      body += "<p><img src=\"https://old.example.com/images/" + std::to_string(index) + "-" + std::to_string(p) +
              ".png\" alt=\"" + sentence(3) + "\" width=\"600\" height=\"400\" class=\"img-responsive shadow\"></p>\n";
    }
  }
  body += "<ul>\n";
  for (int i = 0; i < 8; ++i) body += "  <li>" + sentence(8) + "</li>\n";
  body += "</ul>\n<table><tr><th>Key</th><th>Value</th></tr>";
  for (int i = 0; i < 6; ++i) body += "<tr><td>" + sentence(2) + "</td><td>" + sentence(4) + "</td></tr>";
  body += "</table>\n<p><img src=\"https://old.example.com/images/logo.png\" alt=\"Logo\"></p>\n";
  // The empty alt gives both sides an attribute that is present but has no value.
  body += "<p><img src=\"https://old.example.com/images/footer.svg\" alt=\"\" title=\"Footer\"></p>\n";
  return body;
}

// Writes the attributes in list order as "name=value;", the form that line() in the Python script
// builds. Any difference in order, name or value therefore shows up in the tally.
std::string attrs_text(const vx::zendesk::AttributeList& attrs) {
  std::string out;
  for (const auto& [k, v] : attrs) out += k + "=" + v + ";";
  return out;
}

// The same functions as the golden table's generator, imported from it.
constexpr const char* kHtmlReference = R"PY(
import json, sys, time
sys.path.insert(0, sys.argv[2])
from make_html_golden import extract_images, extract_urls, rewrite

def replace_urls(html, url_map):
    return rewrite(html, url_map, "a", "href")

def line(first, second, third, attrs):
    return first + "\x1f" + second + "\x1f" + third + "\x1f" + "".join(k + "=" + v + ";" for k, v in attrs)

with open(sys.argv[1], encoding="utf-8") as f:
    data = json.load(f)
bodies, url_map = data["bodies"], data["url_map"]
tally = Tally()
t0 = time.perf_counter()
for body in bodies:
    for u in extract_urls(body):
        tally.add(line(u["href"], u["text"], u["title"], u["attrs"]))
    for i in extract_images(body):
        tally.add(line(i["src"], i["alt"], i["title"], i["attrs"]))
    tally.add(replace_urls(body, url_map))
print("seconds", time.perf_counter() - t0)
print("tally", tally)
)PY";

// Follows next_page until it is empty. Requests go to the loopback port while the Host header
// names the fake's host, and the context is given the fake's CA file so that the TLS handshake can
// succeed. A null body counts as empty text, as it does on our side.
constexpr const char* kListReference = R"PY(
import json, ssl, sys, time, urllib.request
port, ca_file, host, authorization, per_page = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
context = ssl.create_default_context(cafile=ca_file)
tally = Tally()
t0 = time.perf_counter()
page = 1
while True:
    url = "https://127.0.0.1:%s/api/v2/help_center/en-us/articles?per_page=%s&page=%d" % (port, per_page, page)
    request = urllib.request.Request(url, headers={"Host": host, "Authorization": authorization,
                                                   "Accept": "application/json", "Content-Type": "application/json"})
    with urllib.request.urlopen(request, context=context) as answer:
        data = json.loads(answer.read())
    for article in data.get("articles", []):
        tally.add("%d\x1f%s\x1f%s" % (article["id"], article["title"], article.get("body") or ""))
    if not data.get("next_page"):
        break
    page += 1
print("seconds", time.perf_counter() - t0)
print("tally", tally)
)PY";

std::filesystem::path write_script(const std::filesystem::path& dir, const char* name, const char* body) {
  const auto path = dir / name;
  // The tally class is put ahead of the body, which uses it without defining it. The temporary
  // stream closes at the end of the statement, so the file is complete before its path is
  // returned.
  std::ofstream(path) << vx::bench::kPythonTally << body;
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t articles = vx::bench::size_arg<std::size_t>(argc, argv, 1, 2000, 20);
  const std::size_t listed = vx::bench::size_arg<std::size_t>(argc, argv, 2, 20000, 250);
  // Holds the folder for the scripts and the JSON file. dir below refers into this object, which
  // therefore has to live as long as main uses it.
  const vx::bench::WorkDir work("helpcentre");
  const std::filesystem::path& dir = work.path();

  // --- article HTML -------------------------------------------------------
  std::mt19937 rng(20261219);
  std::vector<std::string> bodies;
  std::size_t total_bytes = 0;
  for (std::size_t i = 0; i < articles; ++i) {
    // One generator with a fixed seed runs through all bodies, so repeated runs of the same build
    // get the same text, and each body depends on those made before it.
    bodies.push_back(make_body(i, rng));
    total_bytes += bodies.back().size();
  }
  UrlMap url_map;
  // Maps every fourth link, 1,250 of the 5,000, for example 4 to article 900004. Each body's 40
  // consecutive links thus include 10 with an entry and 30 without, so replace_urls meets both
  // cases.
  for (std::size_t n = 0; n < 5000; n += 4) url_map.emplace(old_link(n), "https://acme.zendesk.com/hc/en-us/articles/" + std::to_string(900000 + n));
  {
    // Hands Python the very bodies and map used here. The block ends the life of the document and
    // its copies of the bodies before anything is timed.
    vx::Value doc = vx::Value::map();
    std::vector<vx::Value> items;
    for (const auto& b : bodies) items.emplace_back(b);
    doc.as_map().set("bodies", vx::Value::list(std::move(items)));
    vx::Value map = vx::Value::map();
    for (const auto& [k, v] : url_map) map.as_map().set(vx::Value(k), vx::Value(v));
    doc.as_map().set("url_map", map);
    vx::json::WriteOptions options;
    // Characters outside ASCII are written as they are, which fits the script opening the file as
    // UTF-8.
    options.ensure_ascii = false;
    std::ofstream(dir / "bodies.json") << vx::json::dump(doc, options);
  }
  std::printf("%zu bodies, %.1f KB each on average, %zu mapped links\n", articles,
              static_cast<double>(total_bytes) / static_cast<double>(articles) / 1024.0, url_map.size());

  // The reference first: every round of ours must agree with it before its
  // time counts.
  const auto html_ref = vx::bench::run_reference(
      "/usr/bin/python3 " + vx::bench::shell_quote(write_script(dir, "reference_html.py", kHtmlReference).string()) + " " +
      vx::bench::shell_quote((dir / "bodies.json").string()) + " " +
      vx::bench::shell_quote(std::string(VX_SOURCE_DIR) + "/tests/fixtures/help_centre"));
  // Larger than any real time, so the first round always replaces it.
  double ours = 1e300;
  for (int round = 0; round < 3; ++round) {
    // A new tally for each round, because the reference's tally covers one pass over the bodies.
    vx::bench::Tally tally;
    std::size_t links = 0;
    std::size_t images = 0;
    const auto t0 = Clock::now();
    for (const auto& body : bodies) {
      for (const auto& u : vx::zendesk::extract_urls(body)) {
        // Same fields, separator and order as line() in the script. The control character does not
        // occur in the generated text, so two neighbouring fields cannot shift into each other and
        // still look equal.
        tally.add(u.href + "\x1f" + u.text + "\x1f" + u.title + "\x1f" + attrs_text(u.attrs));
        ++links;
      }
      for (const auto& im : vx::zendesk::extract_images(body)) {
        tally.add(im.src + "\x1f" + im.alt + "\x1f" + im.title + "\x1f" + attrs_text(im.attrs));
        ++images;
      }
      // Adds the whole rewritten body, so a change anywhere in the markup counts, not just one in
      // a link.
      tally.add(vx::zendesk::replace_urls(body, url_map));
    }
    // Read before the checks below, so they cost nothing. Building the tally is inside the time,
    // as it is in the Python script.
    const double took = seconds_since(t0);
    const std::string r = "round " + std::to_string(round + 1) + ": ";
    // With 20 bodies this expects 800 links and 200 images. A wrong count is reported by kind,
    // which says more than two differing digests.
    vx::bench::expect(r + "links", links, articles * 40);
    vx::bench::expect(r + "images", images, articles * 10);
    vx::bench::agree(r + "html tally", tally.str(), html_ref["tally"]);
    // Comes after the checks, so a time is taken into the result only once the round's output has
    // been compared.
    ours = std::min(ours, took);
  }
  const double theirs = html_ref.positive("seconds");
  // Articles per second from the best round: 2,000 articles in 4 s would be 500 per second, or 2
  // ms each.
  const double our_rate = static_cast<double>(articles) / ours;
  const double their_rate = static_cast<double>(articles) / theirs;
  std::printf("article HTML: ours %.3f s (%.0f articles/s, %.2f ms each), python3 bs4+lxml %.3f s (%.1f articles/s)\n",
              ours, our_rate, 1000.0 * ours / static_cast<double>(articles), theirs, their_rate);

  // --- listing -------------------------------------------------------------
  vx::test::FakeHelpCentre hc;
  // Only the id, title and body reach the tally; the other fields give each article more JSON to
  // carry and parse. Section ids cycle through 21 to 27.
  for (std::size_t i = 0; i < listed; ++i) {
    vx::Value a = vx::Value::map();
    a.as_map().set("id", static_cast<std::int64_t>(100000 + i));
    a.as_map().set("title", "Article " + std::to_string(i) + " about " + (i % 2 ? "billing" : "installing"));
    a.as_map().set("body", "<p>Body of article " + std::to_string(i) + " with <a href=\"" + old_link(i) + "\">a link</a>.</p>");
    a.as_map().set("locale", "en-us");
    a.as_map().set("section_id", static_cast<std::int64_t>(21 + i % 7));
    a.as_map().set("author_id", 7);
    a.as_map().set("draft", false);
    a.as_map().set("position", static_cast<std::int64_t>(i));
    a.as_map().set("label_names", vx::Value::list({vx::Value("guide"), vx::Value("v2")}));
    a.as_map().set("created_at", "2025-03-01T09:00:00Z");
    // Uses a numeric offset where created_at uses Z, so the listing carries both ways of writing a
    // time.
    a.as_map().set("updated_at", "2025-03-05T12:00:00+02:00");
    a.as_map().set("permission_group_id", 501);
    a.as_map().set("user_segment_id", vx::Value());
    hc.add("articles", a);
  }
  // Declared after hc and so destroyed before it, which keeps the fake help centre running for as
  // long as the client exists.
  vx::zendesk::ZendeskHelpCenterClient client(hc.subdomain(), hc.credentials(), hc.client_options());
  // Basic authentication with an API token: the user part is the email followed by "/token". The
  // script sends this header itself, since it does not go through the client.
  const std::string authorization =
      "Basic " + vx::base64_encode(hc.credentials().email + "/token:" + hc.credentials().api_token);
  // The arguments follow the order in which the script unpacks sys.argv: port, CA file, host,
  // authorization, page size. The final 100 must equal per_page in the loop below, or the two
  // sides would make different numbers of requests.
  const auto list_ref = vx::bench::run_reference(
      "/usr/bin/python3 " + vx::bench::shell_quote(write_script(dir, "reference_listing.py", kListReference).string()) + " " +
      std::to_string(hc.service().https_port()) + " " + vx::bench::shell_quote(hc.service().ca_file().string()) + " " +
      vx::bench::shell_quote(hc.host()) + " " + vx::bench::shell_quote(authorization) + " 100");
  double list_ours = 1e300;
  for (int round = 0; round < 3; ++round) {
    // Opened before the clock starts and kept until the round ends, so opening it is not counted.
    auto open = client.scope();
    vx::bench::Tally tally;
    const auto t0 = Clock::now();
    // Each round starts a new pager at the beginning of the listing. next() gives one article at a
    // time and ends the loop with an empty result; 250 articles take three pages, the last one
    // half full.
    auto pager = client.list_articles({.per_page = 100});
    while (auto a = pager.next()) tally.add(std::to_string(a->id) + "\x1f" + a->title + "\x1f" + a->body.value_or(""));
    const double took = seconds_since(t0);
    vx::bench::agree("round " + std::to_string(round + 1) + ": listing tally", tally.str(), list_ref["tally"]);
    list_ours = std::min(list_ours, took);
  }
  // The reference makes one pass over the listing, while ours is the best of three.
  const double list_theirs = list_ref.positive("seconds");
  std::printf("listing: %zu articles in pages of 100: ours %.3f s (%.0f articles/s), python3 urllib+json %.3f s "
              "(%.0f articles/s), ratio %.2f\n",
              listed, list_ours, static_cast<double>(listed) / list_ours, list_theirs,
              static_cast<double>(listed) / list_theirs, list_theirs / list_ours);

  // The ratio is Python's seconds over ours, which equals our rate over theirs because both
  // handled the same number of articles; above 1 means this side is faster.
  std::printf("RESULT helpcentre_html %.1f articles/s vs python_bs4_lxml %.1f articles/s ratio %.2f\n", our_rate,
              their_rate, theirs / ours);
  return 0;
}
