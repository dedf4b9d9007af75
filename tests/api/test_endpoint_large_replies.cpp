// An endpoint test of a reply of tens of megabytes, as a hostile service
// sends it: a JSON array of 25,000,000 zeros (50 MB) gzipped to some tens
// of kilobytes, tried through the running program. The answer shows of it
// what the shown body shows, says how many rows it left out, and the
// server's memory stays far below a gigabyte: the rows are read one at a
// time and only those shown are kept. Expected texts and counts are
// python3's.
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/rest_adaptor_files.hpp"
#include "support/child_process.hpp"
#include "support/fixture_service.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Zeros " + kSuffix;
const std::string kAdaptorId = "zeros-" + kSuffix;

constexpr std::int64_t kRows = 25'000'000;
constexpr std::size_t kGiB = std::size_t{1} << 30;

// "[0,0,...,0]" of `rows` zeros, gzipped.
std::string gzipped_zeros(std::int64_t rows) {
  std::string body;
  body.reserve(static_cast<std::size_t>(rows) * 2 + 1);
  body += '[';
  for (std::int64_t i = 0; i < rows; ++i) body += i == 0 ? "0" : ",0";
  body += ']';
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, body.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(body.data());
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// "VmHWM" of process `pid`, in bytes.
std::size_t peak_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmHWM for process " << pid;
  return 0;
}

// What python3 shows of `rows` zeros by the answer's rule: the body
// json.dumps(indent=2) cut after 10,000,000 characters with the marker,
// written to `body_file`, and the number of leading rows whose list,
// written the same way, stays within 10,000,000 characters (at most the
// rows the cut body shows).
std::int64_t python_shown(std::int64_t rows, const fs::path& body_file) {
  const std::string code =
      "import json, sys\n"
      "rows, limit = int(sys.argv[1]), 10_000_000\n"
      "text = json.dumps([0] * min(rows, limit), indent=2)\n"
      "if len(text) > limit: text = text[:limit] + '\\n\\n... [truncated at 10MB]'\n"
      "open(sys.argv[2], 'w').write(text)\n"
      "shown = min(rows, text.count('0'))\n"
      "while len(json.dumps([0] * shown, indent=2)) > limit: shown -= 1\n"
      "print(shown)\n";
  ChildProcess py("/usr/bin/python3", {"-c", code, std::to_string(rows), body_file.string()});
  py.close_stdin();
  const ChildResult r = py.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0 ? std::stoll(r.out) : -1;
}

class EndpointLargeReplies : public JsonApiServer {
 protected:
  FixtureService service;
};

TEST_F(EndpointLargeReplies, AGzippedPageOfTensOfMegabytesIsShownAsFarAsTheBodyIsAndInBoundedMemory) {
  FixtureAnswer zeros;
  zeros.body = gzipped_zeros(kRows);
  // A type the fixture's server does not compress once more itself.
  zeros.content_type = "application/json; charset=utf-8";
  zeros.headers = {{"Content-Encoding", "gzip"}, {"X-Total-Count", std::to_string(kRows)}};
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
  const std::size_t peak = peak_of(server.pid());
  ASSERT_EQ(tried.status, 200) << tried.text.substr(0, 2000);

  TempDir dir;
  const fs::path expected_body = dir.path() / "body.txt";
  const std::int64_t shown_rows = python_shown(kRows, expected_body);
  ASSERT_GT(shown_rows, 0);
  ASSERT_LT(shown_rows, kRows);

  const OJson answer = tried.json();
  ASSERT_EQ(answer["success"], true) << answer["errors"].dump();
  const std::string& body = answer["response_body"].get_ref<const std::string&>();
  EXPECT_TRUE(body == slurp(expected_body)) << "the shown body is not python3's: it begins "
                                            << body.substr(0, 200) << " and ends " << body.substr(body.size() - 200);
  const OJson& interpreted = answer["interpreted"];
  ASSERT_TRUE(interpreted.is_object()) << answer.dump().substr(0, 2000);
  const OJson& records = interpreted["records"];
  ASSERT_TRUE(records.is_array());
  EXPECT_EQ(static_cast<std::int64_t>(records.size()), shown_rows);
  EXPECT_EQ(interpreted["record_count"], shown_rows);
  EXPECT_EQ(interpreted["records_left_out"], kRows - shown_rows);
  std::int64_t zeros_seen = 0;
  for (const auto& r : records) zeros_seen += r == 0 ? 1 : 0;
  EXPECT_EQ(zeros_seen, shown_rows);
  // The paging report reads the whole page's total, not what is shown.
  ASSERT_TRUE(answer["pagination"].is_object()) << answer["pagination"].dump();
  EXPECT_EQ(answer["pagination"]["total_records"], kRows);
  EXPECT_EQ(answer["pagination"]["total_pages"], kRows / 50);

  EXPECT_LT(peak, kGiB) << "the server's peak memory was " << peak / (1024 * 1024) << " MiB";
}

}  // namespace
}  // namespace vx::test
