// The help-centre sync's body conversion: 2,000 generated articles (~8 KB:
// headings, lists, a table, a fence, 20 links) through markdown_to_html
// and content_hash, beside Debian's python3 doing the same in a child
// process (python3-markdown with the articles' settings, Pygments blocked,
// the hash in re and hashlib). Both sides must give the same hashes and
// the same HTML (white space between tags collapsed) before RESULT.
// Extra lines, without a goal: html_to_markdown over our HTML, and a plan
// of the 2,000 articles against the fake help centre. One goal beside the
// ratio: a pull's link rewrite is linear in the article's links, and so is
// the local reading of a file showing image syntax between links.
//
//   build/relwithdebinfo/bin/bench_helpcentre_sync [articles]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "backend/zendesk/client.hpp"
#include "backend/zendesk/sync/content_hash.hpp"
#include "backend/zendesk/sync/engine.hpp"
#include "backend/zendesk/sync/frontmatter.hpp"
#include "backend/zendesk/sync/markdown.hpp"
#include "backend/zendesk/sync/yaml.hpp"
#include "bench_check.hpp"
#include "support/fake_help_centre.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace bench = vx::bench;
using namespace vx::zendesk::sync;

namespace {

std::string article(int n, int total) {
  static const char* kWords[] = {"sync", "article", "section", "help", "centre", "local", "remote", "hash",
                                 "change", "plan", "push", "pull", "state", "file", "link", "table"};
  auto words = [&](int seed, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) {
      if (i) s += ' ';
      s += kWords[(seed * 7 + i * 3) % 16];
    }
    return s;
  };
  std::string md = "# Article " + std::to_string(n) + "\n\n";
  int link = 0;
  auto with_link = [&](int seed) {
    int target = (n + seed * 13 + 1) % total;
    ++link;
    return words(seed, 12) + " see [the " + words(seed + 1, 2) + " guide](./article-" + std::to_string(target) +
           ".md" + (seed % 3 == 0 ? "#part" : "") + ") and *more* **text** with `code_" + std::to_string(seed) +
           "`.";
  };
  for (int part = 0; part < 5; ++part) {
    md += "## Part " + std::to_string(part) + " of " + words(n + part, 3) + "\n\n";
    for (int p = 0; p < 3; ++p) md += with_link(part * 10 + p) + " " + words(n + p, 30) + "\n\n";
    md += "- " + words(part, 6) + "\n- " + with_link(part * 10 + 5) + "\n  - " + words(part + 1, 5) + "\n\n";
  }
  md += "1. " + words(n, 8) + "\n2. " + words(n + 1, 8) + "\n\n";
  md += "| Name | Value | Note |\n|---|---|---|\n";
  for (int r = 0; r < 8; ++r) md += "| " + words(r, 1) + " | " + std::to_string(r * n) + " | " + words(r + n, 4) + " |\n";
  md += "\n```python\ndef f(x):\n    return x * " + std::to_string(n) + "\n\n\nprint(f(2))\n```\n\n";
  while (link < 20) md += with_link(100 + link) + "\n\n";
  md += "Closing " + words(n, 200) + ".\n";
  return md;
}

std::string collapsed(std::string_view html) {
  std::string out;
  bool space = false;
  for (char c : html) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty() && !(out.back() == '>' && c == '<')) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

constexpr const char* kReference = R"PY(
import hashlib, os, re, sys, time
sys.modules["pygments"] = None
import markdown

EXT = ["tables", "fenced_code", "codehilite", "toc", "sane_lists"]
CFG = {"codehilite": {"css_class": "code-block", "guess_lang": False}}
WS = "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000"
def content_hash(t):
    t = t.replace("\r\n", "\n").replace("\r", "\n").strip(WS)
    return hashlib.sha256((t + "\n" if t else "").encode("utf-8")).hexdigest()

def render(t):
    if not t.strip(WS):
        return ""
    return markdown.markdown(t.strip(WS), extensions=EXT, extension_configs=CFG, tab_length=2)

def collapsed(html):
    out = []
    space = False
    for c in html:
        if c in " \n\t\r":
            space = True
            continue
        if space and out and not (out[-1] == ">" and c == "<"):
            out.append(" ")
        space = False
        out.append(c)
    return "".join(out)

folder = sys.argv[1]
names = sorted(os.listdir(folder), key=lambda s: int(s.split("-")[1].split(".")[0]))
texts = [open(os.path.join(folder, n), encoding="utf-8").read() for n in names]
start = time.perf_counter()
results = [(render(t), content_hash(t)) for t in texts]
seconds = time.perf_counter() - start
hashes, html = Tally(), Tally()
for page, h in results:
    hashes.add(h)
    html.add(collapsed(page))
print("seconds %.6f" % seconds)
print("hashes", hashes)
print("html", html)
)PY";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int total = vx::bench::size_arg(argc, argv, 1, 2000, 20);
  bench::require(total > 0, "the number of articles must be positive");
  vx::bench::remove_at_exit(vx::test::isolate_process_data_root());
  vx::bench::WorkDir work;
  const fs::path sources = work.path() / "sources";
  fs::create_directories(sources);
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  for (int n = 0; n < total; ++n) {
    texts.push_back(article(n, total));
    bytes += texts.back().size();
    std::ofstream(sources / ("article-" + std::to_string(n) + ".md"), std::ios::binary) << texts.back();
  }
  std::printf("articles: %d, %.1f KB each on average\n", total, bytes / 1024.0 / total);

  // Ours: best of three; every round's output is the one compared with the
  // reference, so a round that converts differently fails the benchmark.
  std::vector<std::string> html(texts.size()), hashes(texts.size());
  double ours = 1e300;
  std::string hash_sum, html_sum;
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      html[i] = markdown_to_html(texts[i]);
      hashes[i] = content_hash(texts[i]);
    }
    ours = std::min(ours, seconds_since(start));
    bench::Tally hash_tally, html_tally;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      hash_tally.add(hashes[i]);
      html_tally.add(collapsed(html[i]));
    }
    if (round == 0) {
      hash_sum = hash_tally.str();
      html_sum = html_tally.str();
    } else {
      bench::agree("content hashes of round " + std::to_string(round + 1), hash_tally.str(), hash_sum);
      bench::agree("HTML of round " + std::to_string(round + 1), html_tally.str(), html_sum);
    }
  }

  const fs::path script = work.path() / "reference.py";
  std::ofstream(script) << bench::kPythonTally << kReference;
  bench::Reference ref = bench::run_reference("/usr/bin/python3 " + bench::shell_quote(script.string()) + " " +
                                              bench::shell_quote(sources.string()));
  bench::agree("content hashes", hash_sum, ref["hashes"]);
  bench::agree("HTML", html_sum, ref["html"]);
  const double theirs = ref.positive("seconds");

  // Extra: the way back, and what a push makes of what comes back.
  auto start = std::chrono::steady_clock::now();
  std::size_t round_trip_equal = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (markdown_to_html(html_to_markdown(html[i])) == html[i]) ++round_trip_equal;
  }
  const double back = seconds_since(start);
  bench::expect("round trips keeping the HTML", round_trip_equal, texts.size());
  std::printf("html_to_markdown + markdown_to_html: %.0f articles/s\n", texts.size() / back);

  // Extra: a plan of every article against the fake help centre, all of
  // them up to date.
  {
    vx::test::FakeHelpCentre hc;
    hc.add("permission_groups", vx::json::parse(R"({"id": 7, "name": "Everyone"})"));
    hc.add("categories", vx::json::parse(R"({"id": 100, "name": "Guides", "position": 0})"));
    hc.add("sections", vx::json::parse(R"({"id": 200, "category_id": 100, "name": "Basics", "position": 0})"));
    const fs::path tree = work.path() / "tree";
    const fs::path section = tree / "articles/guides/basics";
    fs::create_directories(section);
    for (int n = 0; n < total; ++n) {
      ArticleFrontmatter fm;
      fm.title = "Article " + std::to_string(n);
      fm.zendesk_id = 10000 + n;
      fm.position = n;
      std::ofstream(section / ("article-" + std::to_string(n) + ".md"), std::ios::binary) << dump_frontmatter(fm, texts[n]);
    }
    SyncConfig config = SyncConfig::from_value(yaml::load(
        "subdomain: acme\nauth: {oauth_token: t}\ncategories:\n- name: Guides\n  directory: guides\n  sections:\n"
        "  - {name: Basics, directory: basics}\n"));
    vx::zendesk::ZendeskHelpCenterClient client(hc.subdomain(), hc.credentials(), hc.client_options());
    auto open = client.scope();
    SyncEngine engine(config, tree / "cfg.yaml", &client);
    engine.build_link_maps();
    for (int n = 0; n < total; ++n) {
      // What the help centre holds: the pushed body, its links as article URLs.
      vx::Value r = vx::Value::map();
      r.as_map().set("id", 10000 + n);
      r.as_map().set("section_id", 200);
      r.as_map().set("title", "Article " + std::to_string(n));
      r.as_map().set("position", n);
      r.as_map().set("body", markdown_to_html(engine.rewrite_to_zendesk(texts[n], section / ("article-" + std::to_string(n) + ".md"))));
      hc.add("articles", r);
    }
    start = std::chrono::steady_clock::now();
    auto plan = engine.plan();
    const double planned = seconds_since(start);
    std::size_t up_to_date = 0;
    for (const auto& item : plan) up_to_date += item.action == SyncAction::UP_TO_DATE ? 1 : 0;
    bench::expect("planned up to date", up_to_date, texts.size());
    std::printf("plan of %d articles against the fake: %.2f s (%.0f articles/s)\n", total, planned, total / planned);

    // A pull of one article linking to others many times over: its links
    // are rewritten in time linear in their number. Four times the links
    // must take well under eight times as long (a rewrite that rescans
    // the rest of the body per link takes sixteen).
    const fs::path target = section / "article-0.md";
    auto pull_seconds = [&](int links) {
      std::string md;
      for (int i = 0; i < links; ++i) md += "[link " + std::to_string(i) + "](./article-" + std::to_string(i % total) + ".md) ";
      const std::string body = markdown_to_html(engine.rewrite_to_zendesk(md, target));
      double best = 1e9;
      for (int round = 0; round < 3; ++round) {
        const auto began = std::chrono::steady_clock::now();
        const std::string pulled = engine.rewrite_to_local(html_to_markdown(body), target);
        best = std::min(best, seconds_since(began));
        std::size_t local_links = 0;
        for (std::size_t at = pulled.find(".md)"); at != std::string::npos; at = pulled.find(".md)", at + 1)) ++local_links;
        bench::expect("links pulled as local paths", local_links, static_cast<std::size_t>(links));
      }
      return best;
    };
    const double few = pull_seconds(2000);
    const double many = pull_seconds(8000);
    std::printf("pull of one article with 2,000 / 8,000 links: %.4f s / %.4f s (ratio %.1f, linear 4)\n", few, many,
                many / few);
    if (many > 8 * few) {
      std::fprintf(stderr, "FAIL: the link rewrite grows faster than the links (%.1f times for 4 times the links)\n",
                   many / few);
      return 1;
    }

    // The local reading of a file that shows image syntax as text between
    // links ("!\[i](x)", as a pull writes it): linear in its length too.
    SectionMapping shown = *config.categories[0]->sections[0];
    shown.directory = "shown";
    const fs::path shown_dir = tree / "articles/guides/shown";
    fs::create_directories(shown_dir);
    auto reading_seconds = [&](int times) {
      std::string md;
      for (int i = 0; i < times; ++i) md += "[link " + std::to_string(i) + "](./x-" + std::to_string(i) + ".md) !\\[i](x) ";
      ArticleFrontmatter fm;
      fm.title = "Shown";
      std::ofstream(shown_dir / "shown.md", std::ios::binary) << dump_frontmatter(fm, md);
      double best = 1e9;
      for (int round = 0; round < 3; ++round) {
        const auto began = std::chrono::steady_clock::now();
        const auto read = engine.read_local_articles(*config.categories[0], shown);
        best = std::min(best, seconds_since(began));
        bench::expect("files read", read.size(), static_cast<std::size_t>(1));
      }
      return best;
    };
    const double short_text = reading_seconds(2000);
    const double long_text = reading_seconds(8000);
    std::printf("reading of one file with 2,000 / 8,000 shown images between links: %.4f s / %.4f s (ratio %.1f, "
                "linear 4)\n",
                short_text, long_text, long_text / short_text);
    if (long_text > 8 * short_text) {
      std::fprintf(stderr, "FAIL: the local reading grows faster than the text (%.1f times for 4 times the text)\n",
                   long_text / short_text);
      return 1;
    }
  }

  const double ours_rate = texts.size() / ours;
  const double theirs_rate = texts.size() / theirs;
  std::printf("markdown_to_html + content_hash: ours %.3f s, python_markdown %.3f s\n", ours, theirs);
  std::printf("RESULT helpcentre_convert %.0f articles/s vs python_markdown %.0f articles/s ratio %.2f\n", ours_rate,
              theirs_rate, theirs / ours);
  return 0;
}
