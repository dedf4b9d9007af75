// An endpoint test of a reply of tens of megabytes, as a hostile service
// sends it: 25,000,000 zeros (50 MB) gzipped to some tens of kilobytes,
// as the page's rows or as one row holding them all, tried through the
// running program. The answer shows of it what the shown body shows, says
// how many rows it left out, and the server's memory stays far below a
// gigabyte: the rows are read one at a time, only those shown are kept,
// and a row too long to show is never built. Expected texts and counts are
// python3's.
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"
#include "support/gzip_text.hpp"
#include "support/process_state.hpp"
#include "support/python_prints.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Zeros " + kSuffix;
const std::string kAdaptorId = "zeros-" + kSuffix;

constexpr std::int64_t kZeros = 25'000'000;
constexpr std::size_t kGiB = std::size_t{1} << 30;

// `rows` zeros as a JSON array, inside another when `nested`, gzipped.
std::string gzipped_zeros(std::int64_t rows, bool nested) {
  std::string body;
  body.reserve(static_cast<std::size_t>(rows) * 2 + 3);
  body += nested ? "[[" : "[";
  for (std::int64_t i = 0; i < rows; ++i) body += i == 0 ? "0" : ",0";
  body += nested ? "]]" : "]";
  return gzip_text(body, Z_BEST_COMPRESSION);
}

// What python3 shows of `rows` zeros (inside another list when `nested`)
// by the answer's rule: the body json.dumps(indent=2) cut after 10,000,000
// characters with the marker, written to `body_file`, and the number of
// leading rows whose list, written the same way, stays within 10,000,000
// characters. Each row shows at least four characters ("\n  0"), so the
// first 2,500,001 zeros are all the cut can reach.
std::int64_t python_shown(std::int64_t rows, bool nested, const fs::path& body_file) {
  const std::string code =
      "import json, sys\n"
      "rows, nested, limit = int(sys.argv[1]), sys.argv[2] == 'nested', 10_000_000\n"
      "reach = limit // 4 + 1\n"
      "zeros = [0] * min(rows, reach)\n"
      "page = [zeros] if nested else zeros\n"
      "text = json.dumps(page, indent=2)\n"
      "if rows > reach or len(text) > limit: text = text[:limit] + '\\n\\n... [truncated at 10MB]'\n"
      "open(sys.argv[3], 'w').write(text)\n"
      "fits = lambda n: len(json.dumps(page[:n], indent=2)) <= limit\n"
      "lo, hi = 0, len(page)\n"
      "while lo < hi:\n"
      "    mid = (lo + hi + 1) // 2\n"
      "    lo, hi = (mid, hi) if fits(mid) else (lo, mid - 1)\n"
      "print(lo)\n";
  const std::string out = python3_prints(code, {std::to_string(rows), nested ? "nested" : "flat", body_file.string()});
  return out.empty() ? -1 : std::stoll(out);
}

struct LargeReply {
  const char* name;
  bool nested;          // one row holding every zero
  std::int64_t rows;    // of the page
};

void PrintTo(const LargeReply& c, std::ostream* os) { *os << c.name; }

class EndpointLargeReplies : public JsonApiServer, public ::testing::WithParamInterface<LargeReply> {
 protected:
  FixtureService service;
};

TEST_P(EndpointLargeReplies, AreShownAsFarAsTheBodyIsAndInBoundedMemory) {
  const LargeReply& c = GetParam();
  FixtureAnswer zeros;
  zeros.body = gzipped_zeros(kZeros, c.nested);
  // A type the fixture's server does not compress once more itself.
  zeros.content_type = "application/json; charset=utf-8";
  zeros.headers = {{"Content-Encoding", "gzip"}, {"X-Total-Count", std::to_string(c.rows)}};
  ASSERT_LT(zeros.body.size(), 200'000U);
  service.route(FixtureHost::primary, "GET", "/zeros", {zeros});

  OJson list = endpoint("Extract", "zeros", "GET", "zeros");
  list["record_list_path"] = constant("$");
  list["pagination_id"] = "offsets";
  const OJson adaptor = api_adaptor(kAdaptorName, kAdaptorId,
                                    {{"pagination_schemes", OJson::array({offsets_pagination()})},
                                     {"endpoints", OJson::array({endpoint("Test", "ping", "GET", "ping"), list})}});
  write_adaptor_file(server.data_root(), adaptor);
  start();
  const HttpAnswer saved = post_json("/api/connections/save",
                                     rest_connection_body(kAdaptorId, "Zeros",
                                                          {{"api_root", service.url(FixtureHost::primary, "/")}}));
  ASSERT_EQ(saved.status, 200) << saved.text;

  const HttpAnswer tried = post_json("/api/adaptors/test-endpoint", {{"adaptor", adaptor},
                                                                    {"connection_id", saved.json()["id"]},
                                                                    {"endpoint_id", "zeros"}});
  const std::size_t peak = process_memory(server.pid(), "VmHWM");
  ASSERT_EQ(tried.status, 200) << tried.text.substr(0, 2000);

  TempDir dir;
  const fs::path expected_body = dir.path() / "body.txt";
  const std::int64_t shown_rows = python_shown(kZeros, c.nested, expected_body);
  ASSERT_GE(shown_rows, 0);
  ASSERT_LT(shown_rows, c.rows);

  const OJson answer = tried.json();
  ASSERT_EQ(answer["success"], true) << answer["errors"].dump();
  const std::string& body = answer["response_body"].get_ref<const std::string&>();
  EXPECT_TRUE(body == slurp(expected_body)) << "the shown body is not python3's: it begins "
                                            << body.substr(0, 200) << " and ends " << body.substr(body.size() - 200);
  const OJson& interpreted = answer["interpreted"];
  ASSERT_TRUE(interpreted.is_object()) << answer.dump().substr(0, 2000);
  const OJson& records = interpreted["records"];
  ASSERT_TRUE(records.is_array()) << interpreted.dump().substr(0, 2000);
  EXPECT_EQ(static_cast<std::int64_t>(records.size()), shown_rows);
  EXPECT_EQ(interpreted["record_count"], shown_rows);
  EXPECT_EQ(interpreted["records_left_out"], c.rows - shown_rows);
  std::int64_t zeros_seen = 0;
  for (const auto& r : records) zeros_seen += r == 0 ? 1 : 0;
  EXPECT_EQ(zeros_seen, shown_rows);
  // The paging report reads the page's total as the service gave it, not
  // what is shown.
  ASSERT_TRUE(answer["pagination"].is_object()) << answer["pagination"].dump();
  EXPECT_EQ(answer["pagination"]["total_records"], c.rows);
  EXPECT_EQ(answer["pagination"]["total_pages"], (c.rows + 49) / 50);  // pages of 50

  EXPECT_LT(peak, kGiB) << "the server's peak memory was " << peak / (1024 * 1024) << " MiB";
}

INSTANTIATE_TEST_SUITE_P(Zeros, EndpointLargeReplies,
                         ::testing::Values(LargeReply{"AsThePagesRows", false, kZeros},
                                           LargeReply{"AsOneRowHoldingThemAll", true, 1}),
                         [](const ::testing::TestParamInfo<LargeReply>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vx::test
