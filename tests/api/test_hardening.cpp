// The server as an attacker or a new user meets it: slow clients and many
// streams, oversized bodies, byte ranges, requests from other sites,
// certificates, private files. Each against a real server on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "api/http/server.hpp"
#include "native_process.hpp"
#include "raw_client.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = vx::api::http;
using vx::testing::NativeProcess;
using vx::testing::RawClient;
using vx::testing::body_of;
using vx::testing::header_of;
using vx::testing::status_of;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

// A self-signed certificate made by the openssl command, as PEM text.
std::string make_certificate(const std::string& subject) {
  const fs::path dir = vx::testing::make_temp_dir("vx_cert");
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                          " -subj '" + subject + "' -keyout " + (dir / "key.pem").string() + " -out " +
                          (dir / "cert.pem").string() + " 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::string pem = read_text(dir / "cert.pem");
  fs::remove_all(dir);
  return pem;
}

// ------------------------------------------------------------ the real program

class Hardening : public ::testing::Test {
 protected:
  void start(NativeProcess& p) {
    p.start();
    ASSERT_TRUE(p.wait_ready()) << p.console();
  }
  static std::string host(const NativeProcess& p) { return "Host: localhost:" + std::to_string(p.port()) + "\r\n"; }
  static std::string request(const NativeProcess& p, const std::string& method, const std::string& path,
                             const std::string& more_headers = "") {
    return method + " " + path + " HTTP/1.1\r\n" + host(p) + more_headers + "\r\n";
  }
  // One whole exchange on a fresh connection.
  static std::string exchange(const NativeProcess& p, const std::string& raw,
                              std::chrono::milliseconds timeout = 10s) {
    RawClient c(p.port());
    EXPECT_TRUE(c.connected());
    c.send(raw);
    return c.receive_head(timeout);
  }
};

// Slow clients and open streams each hold a connection for as long as they
// like; the server must go on answering everyone else at once.
TEST_F(Hardening, SlowClientsAndOpenStreamsDoNotStarveOthers) {
  NativeProcess p;
  start(p);
  std::vector<std::unique_ptr<RawClient>> streams, slow;
  for (int i = 0; i < 100; ++i) {
    auto c = std::make_unique<RawClient>(p.port());
    ASSERT_TRUE(c->connected());
    c->send(request(p, "GET", "/api/logs/app"));
    streams.push_back(std::move(c));
  }
  for (auto& c : streams) {
    const std::string head = c->receive_head(20s);
    ASSERT_EQ(status_of(head), 200) << head;
  }
  // Heads sent a byte a second, never finished while the test runs.
  const std::string head = request(p, "GET", "/check-loop");
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_unique<RawClient>(p.port());
    ASSERT_TRUE(c->connected());
    c->send(head.substr(0, 1));
    slow.push_back(std::move(c));
  }
  std::atomic<bool> done{false};
  std::thread dripping([&] {
    for (size_t at = 1; !done && at < head.size() - 1; ++at) {
      for (auto& c : slow) c->send(head.substr(at, 1));
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(1500ms);

  std::vector<double> times_ms;
  for (int i = 0; i < 20; ++i) {
    const auto start_at = Clock::now();
    const std::string answer = exchange(p, request(p, "GET", "/check-loop", "Connection: close\r\n"), 5s);
    times_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start_at).count());
    EXPECT_EQ(status_of(answer), 200) << answer;
    std::this_thread::sleep_for(50ms);
  }
  done = true;
  dripping.join();
  std::sort(times_ms.begin(), times_ms.end());
  // Every request answered within 100 ms; on a loaded machine one stray
  // scheduling delay is forgiven, never a stall.
  EXPECT_LT(times_ms[times_ms.size() - 2], 100.0) << "slowest: " << times_ms.back() << " ms";
  EXPECT_LT(times_ms.back(), 1000.0);
}

TEST_F(Hardening, BodiesOverTheirLimitAreRefusedUnread) {
  NativeProcess p;
  p.set_env("VX_MAX_JSON_BODY_BYTES", "1000");
  p.set_env("VX_MAX_UPLOAD_BYTES", "3000000");
  start(p);
  const std::string json = "Content-Type: application/json\r\n";
  const std::string multipart = "Content-Type: multipart/form-data; boundary=XyZ\r\n";
  struct Case {
    std::string name, headers, body;
    int status;
  };
  const std::string part_head = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.pem\"\r\n\r\n";
  const std::vector<Case> cases = {
      // Only the head is sent: the answer must come without the body.
      {"declared json", json + "Content-Length: 100000000\r\n", "", 413},
      {"declared json, expecting continue", json + "Content-Length: 5000\r\nExpect: 100-continue\r\n", "", 413},
      {"declared upload", multipart + "Content-Length: 300000000\r\n", "", 413},
      {"declared GET body", "Content-Length: 200000000\r\n", "", 413},
      {"chunked json", json + "Transfer-Encoding: chunked\r\n",
       "7d0\r\n" + std::string(2000, 'x') + "\r\n", 413},
      {"chunked upload", multipart + "Transfer-Encoding: chunked\r\n",
       "30d400\r\n" + part_head + std::string(3200000 - part_head.size(), 'x') + "\r\n", 413},
      {"json within the limit", json + "Content-Length: 2\r\n", "{}", 422},
  };
  for (const auto& c : cases) {
    const std::string method = c.name == "declared GET body" ? "GET" : "POST";
    const std::string path = method == "GET" ? "/check-loop" : "/api/certificates";
    const std::string answer = exchange(p, request(p, method, path, c.headers) + c.body);
    EXPECT_EQ(status_of(answer), c.status) << c.name << ": " << answer;
    // The answer to "Expect: 100-continue" is a bare status.
    if (c.status == 413 && c.headers.find("Expect") == std::string::npos) {
      EXPECT_NE(answer.find("Request body too large"), std::string::npos) << c.name << answer;
    }
  }
  // Uploads spill to temporary files; none outlives its request, whatever
  // became of it.
  auto cli = p.client();
  httplib::MultipartFormDataItems items = {{"file", std::string(2000000, 'y'), "big.der", "text/plain"}};
  auto refused = cli.Post("/api/certificates", p.own_host(), items);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  {
    RawClient gone(p.port());
    gone.send(request(p, "POST", "/api/certificates", multipart + "Content-Length: 2900000\r\n") + part_head +
              std::string(1500000, 'z'));
    std::this_thread::sleep_for(300ms);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(files_in(p.home() / "tmp").empty()) << ::testing::PrintToString(files_in(p.home() / "tmp"));
  EXPECT_EQ(cli.Get("/check-loop", p.own_host())->status, 200);
}

TEST_F(Hardening, ByteRangesOfStaticFiles) {
  NativeProcess p;
  start(p);
  const auto file = vx::testing::bin_dir() / "frontend" / "build" / "_app" / "vx_range_test.txt";
  { std::ofstream(file) << "0123456789"; }
  struct Case {
    std::string range;
    int status;
    std::string content_range, body;
  };
  const std::vector<Case> cases = {
      {"bytes=100000000-", 416, "bytes */10", R"({"detail":"Range Not Satisfiable"})"},
      {"bytes=10-", 416, "bytes */10", R"({"detail":"Range Not Satisfiable"})"},
      {"bytes=-0", 416, "bytes */10", R"({"detail":"Range Not Satisfiable"})"},
      {"bytes=2-5", 206, "bytes 2-5/10", "2345"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=8-100", 206, "bytes 8-9/10", "89"},
      {"bytes=-100", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=0-1,4-5", 200, "", "0123456789"},
  };
  for (const auto& c : cases) {
    const std::string answer = exchange(
        p, request(p, "GET", "/_app/vx_range_test.txt", "Range: " + c.range + "\r\nConnection: close\r\n"));
    EXPECT_EQ(status_of(answer), c.status) << c.range << ": " << answer;
    EXPECT_EQ(header_of(answer, "Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(header_of(answer, "Content-Length"), std::to_string(c.body.size())) << c.range;
    EXPECT_EQ(body_of(answer), c.body) << c.range;
  }
  // Ranges belong to files: an API answer is whole.
  const std::string api = exchange(p, request(p, "GET", "/check-loop", "Range: bytes=5-9\r\nConnection: close\r\n"));
  EXPECT_EQ(status_of(api), 200);
  EXPECT_TRUE(body_of(api).starts_with("{\"loop_type\"")) << api;
  fs::remove(file);
}

TEST_F(Hardening, RequestsFromOtherSitesAreRefused) {
  NativeProcess p;
  start(p);
  const std::string own = "http://localhost:" + std::to_string(p.port());
  struct Case {
    std::string method, path, headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/formula-functions", "Origin: http://evil.example\r\n", 403},
      {"GET", "/api/logs/app", "Origin: null\r\n", 403},
      {"HEAD", "/check-loop", "Origin: http://localhost:1\r\n", 403},
      {"GET", "/check-loop", "Origin: " + own + "\r\nOrigin: http://evil.example\r\n", 403},
      {"GET", "/api/formula-functions", "Origin: " + own + "\r\n", 200},
      {"GET", "/api/formula-functions", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n", 403},
      {"GET", "/api/logs/app", "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: no-cors\r\n", 403},
      {"GET", "/check-loop", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n", 403},
      {"GET", "/api/certificates",
       "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n", 403},
      {"GET", "/projects/1",
       "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n", 200},
      {"GET", "/projects/1", "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n",
       403},
      {"POST", "/projects/1", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nContent-Length: 0\r\n", 403},
      {"GET", "/api/certificates", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n", 200},
      {"GET", "/api/certificates", "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n", 200},
  };
  for (const auto& c : cases) {
    const std::string answer = exchange(p, request(p, c.method, c.path, c.headers + "Connection: close\r\n"));
    EXPECT_EQ(status_of(answer), c.status) << c.method << " " << c.path << " " << c.headers << answer;
  }
  const std::string two_hosts = exchange(p, "GET /check-loop HTTP/1.1\r\n" + host(p) + "Host: evil.example\r\n\r\n");
  EXPECT_EQ(status_of(two_hosts), 400) << two_hosts;
  EXPECT_EQ(body_of(two_hosts), R"({"detail":"Invalid host header"})");
}

// Whatever is refused before its request was read whole (its head cut off,
// its body left unread), the bytes after it are never served as a request:
// they could be anything a foreign page chose to send as its "body". Each
// refusal below is followed on its connection by requests that would save a
// connection and run a script; the refusal must be the only answer, say
// that it closes, and close.
TEST_F(Hardening, NothingAfterARefusalOfAnUnreadRequestIsServed) {
  NativeProcess p;
  start(p);
  const std::string port = std::to_string(p.port());
  const std::string ip_host = "Host: 127.0.0.1:" + port + "\r\n";
  const fs::path proof = p.home() / "proof.txt";
  const std::string marker = "smuggled " + port;
  const nlohmann::json script = {{"script", "open('" + proof.string() + "','w').write('x')"}};
  auto post = [&](const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\n" + ip_host + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Runs the script, then saves a connection named for the case (names of
  // one length, so that every case's requests are as long).
  auto name_for = [&](size_t i) { return marker + " " + std::to_string(10 + i); };
  auto smuggled = [&](size_t i) {
    const nlohmann::json connection = {{"type", "CSVConnection"},
                                       {"adaptor_id", "csv"},
                                       {"name", name_for(i)},
                                       {"connection_details", {{"path", p.home().string()}}}};
    return post("/api/run-script/test", script.dump()) + post("/api/connections/save", connection.dump());
  };
  const std::string smuggled_length = std::to_string(smuggled(0).size());
  const std::string length = "Content-Length: " + smuggled_length + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string save = "POST /api/connections/save HTTP/1.1\r\n" + ip_host + json;

  struct Case {
    std::string name, head;
    std::vector<int> statuses;  // any of these
    size_t answered_before = 0;  // requests of `head` before the refused one, each answered
  };
  const std::vector<Case> cases = {
      // A page's ordinary no-cors POST with a text body.
      {"target over 8 KB with a body",
       "POST /api/x?" + std::string(9000, 'a') + " HTTP/1.1\r\n" + ip_host +
           "Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n"
           "Content-Type: text/plain;charset=UTF-8\r\n" + length + "\r\n",
       {414}},
      {"unknown method", "BREW /api/connections HTTP/1.1\r\n" + ip_host + "\r\n", {400, 405, 501}},
      {"method without a route, with a body", "TRACE /api/connections HTTP/1.1\r\n" + ip_host + length + "\r\n",
       {400, 404, 405, 501}},
      {"request line without a version", "GET /api/connections\r\n" + ip_host + "\r\n", {400}},
      {"header over the limit",
       "POST /api/connections/save HTTP/1.1\r\n" + ip_host + "X-Filler: " + std::string(100000, 'a') + "\r\n" + json +
           length + "\r\n",
       {400, 431}},
      {"NUL in the path", std::string("GET /api/conn") + '\0' + "ections HTTP/1.1\r\n" + ip_host + "\r\n", {400}},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {400, 505}},
      {"bare LF line ends", "POST /api/connections/save HTTP/1.1\nHost: 127.0.0.1:" + port + "\n" +
                                "Content-Type: application/json\n" + "Content-Length: " + smuggled_length +
                                "\n\n",
       {400}},
      {"unreadable byte range", "POST /api/connections/save HTTP/1.1\r\n" + ip_host + "Range: bytes=x\r\n" + json +
                                    length + "\r\n",
       {416}},
      {"declared body over the limit",
       "POST /api/connections/save HTTP/1.1\r\n" + ip_host + json + "Content-Length: 900000000\r\n\r\n", {413}},
      {"body over the limit, expecting continue",
       "POST /api/connections/save HTTP/1.1\r\n" + ip_host + json +
           "Content-Length: 900000000\r\nExpect: 100-continue\r\n\r\n",
       {413, 417}},
      {"two differing lengths", "POST /api/connections/save HTTP/1.1\r\n" + ip_host + json + length +
                                    "Content-Length: 3\r\n\r\n",
       {400}},
      // Read by its chunks, the body ends at once; read by its length, it
      // holds the requests after it.
      {"chunked and a length",
       "POST /api/connections/save HTTP/1.1\r\n" + ip_host + json + "Transfer-Encoding: chunked\r\nContent-Length: " +
           std::to_string(5 + smuggled(0).size()) + "\r\n\r\n0\r\n\r\n",
       {400, 422}},
      {"unknown transfer coding",
       "POST /api/connections/save HTTP/1.1\r\n" + ip_host + json + "Transfer-Encoding: gzip\r\n\r\n", {400}},
      // Heads whose length a lenient reader passes over, reading the body
      // that holds the requests after it as none.
      {"space before a colon", save + "Content-Length : " + smuggled_length + "\r\n\r\n", {400}},
      {"tab before a colon", save + "Content-Length\t: " + smuggled_length + "\r\n\r\n", {400}},
      {"tab inside a name", save + "Content\tLength: " + smuggled_length + "\r\n\r\n", {400}},
      {"length folded onto a line of its own", save + "Content-Length:\r\n " + smuggled_length + "\r\n\r\n", {400}},
      {"length header folded onto another", save + "X-A: b\r\n " + length + "\r\n", {400}},
      {"empty length", save + "Content-Length:\r\n\r\n", {400}},
      {"line without a colon", save + "Content-Length " + smuggled_length + "\r\n\r\n", {400}},
      {"length as a percent escape", save + "Content-Length: %3" + smuggled_length + "\r\n\r\n", {400}},
      {"bare LF after a header", save + "Content-Length: " + smuggled_length + "\n\r\n", {400}},
      {"bare LF after the transfer coding", save + "Transfer-Encoding: chunked\n\r\n", {400}},
      {"bare CR inside a header value", save + "X-A: b\r" + length + "\r\n", {400}},
      {"bare CR before the end of a line", save + length + "X-A: b\r\r\n\r\n", {400}},
      // Two headers are one list of codings, as the same value in one
      // header is: the chunked coding is not the last.
      {"chunked then identity in two headers",
       save + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n0\r\n\r\n", {400}},
      {"chunked then identity in one header", save + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
       {400}},
      // A request read whole first: what the connection knows of it must not
      // carry over to the refusal after it, which cpp-httplib gives before
      // reading anything of its own.
      {"refusal after a request read whole",
       "GET /check-loop HTTP/1.1\r\n" + ip_host + "\r\nGET /api/connections\r\n" + ip_host + "\r\n", {400}, 1},
      // Chunks a lenient reader ends early: the request is answered by what
      // it read, and the rest is no request.
      {"junk after a chunk's data", save + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}XX\r\n", {400, 422}},
      {"bare LF after a chunk's data", save + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\n", {400, 422}},
      {"chunked HTTP/1.0 kept alive",
       "POST /api/connections/save HTTP/1.0\r\n" + ip_host + json +
           "Connection: Keep-Alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {400, 422}},
  };
  auto cli = p.client();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    RawClient raw(p.port());
    ASSERT_TRUE(raw.connected());
    raw.send(c.head + smuggled(i));
    const std::string received = raw.receive_all(15s);
    const std::vector<std::string> answers = vx::testing::answers_in(received);
    ASSERT_GT(answers.size(), c.answered_before) << c.name << ": no answer";
    EXPECT_EQ(answers.size(), c.answered_before + 1) << c.name << ": " << received;
    for (size_t k = 0; k < c.answered_before; ++k) EXPECT_EQ(status_of(answers[k]), 200) << c.name << ": " << answers[k];
    const std::string& refusal = answers[c.answered_before];
    const int status = status_of(refusal);
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), status), c.statuses.end()) << c.name << ": " << refusal;
    EXPECT_EQ(header_of(refusal, "Connection"), "close") << c.name << ": " << refusal;
    EXPECT_TRUE(raw.closed_by_server(1s)) << c.name;
    EXPECT_FALSE(fs::exists(proof)) << c.name << ": the smuggled script ran";
    fs::remove(proof);
    auto listed = cli.Get("/api/connections", p.own_host());
    ASSERT_TRUE(listed && listed->status == 200);
    EXPECT_EQ(listed->body.find(name_for(i)), std::string::npos) << c.name << ": the smuggled connection was saved";
  }

  // A refusal that read its body whole leaves the connection to the next
  // request, and the requests above would have done their work.
  RawClient raw(p.port());
  ASSERT_TRUE(raw.connected());
  raw.send(post("/api/run-script/test", "{") + smuggled(cases.size()));
  const std::vector<std::string> answers = vx::testing::answers_in(raw.receive_all(15s));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(status_of(answers[0]), 422) << answers[0];
  EXPECT_EQ(status_of(answers[1]), 200) << answers[1];
  EXPECT_EQ(status_of(answers[2]), 200) << answers[2];
  EXPECT_TRUE(fs::exists(proof));
  EXPECT_NE(cli.Get("/api/connections", p.own_host())->body.find(name_for(cases.size())), std::string::npos);
}

// The Host check answers before any operation is chosen, so every
// operation of the description answers it, and each declares it.
TEST_F(Hardening, EveryOperationDeclaresTheRefusalOfAForeignHost) {
  NativeProcess p;
  start(p);
  httplib::Client cli("127.0.0.1", p.port());
  const auto described = cli.Get("/openapi.json", p.own_host());
  ASSERT_TRUE(described);
  ASSERT_EQ(described->status, 200);
  const auto document = nlohmann::json::parse(described->body);
  std::size_t operations = 0;
  for (const auto& [path, methods] : document["paths"].items()) {
    std::string target = path;
    for (std::size_t open; (open = target.find('{')) != std::string::npos;) {
      target.replace(open, target.find('}', open) - open + 1, "x");
    }
    for (const auto& [method, operation] : methods.items()) {
      std::string upper = method;
      std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
      const std::string answer =
          exchange(p, upper + " " + target + " HTTP/1.1\r\nHost: evil.example:" + std::to_string(p.port()) +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(status_of(answer), 400) << upper << " " << path << answer;
      EXPECT_EQ(body_of(answer), R"({"detail":"Invalid host header"})") << upper << " " << path;
      const auto& responses = operation["responses"];
      ASSERT_TRUE(responses.contains("400")) << upper << " " << path << " does not declare 400";
      EXPECT_EQ(responses["400"]["content"]["application/json"]["schema"]["$ref"], "#/components/schemas/HTTPError")
          << upper << " " << path;
      ++operations;
    }
  }
  EXPECT_GT(operations, 0u);
}

TEST_F(Hardening, UnknownApiPathsAreNotFound) {
  NativeProcess p;
  start(p);
  auto cli = p.client();
  for (const char* path : {"/api/nothing-here", "/api/certificates/", "/api", "/api/logs/app/x"}) {
    auto res = cli.Get(path, p.own_host());
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, R"({"detail":"Not Found"})") << path;
  }
  auto post = cli.Post("/api/nothing-here", p.own_host(), "{}", "application/json");
  EXPECT_EQ(post->status, 404);
  auto page = cli.Get("/projects/api/x", p.own_host());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(Hardening, FunctionDocumentationIsEscaped) {
  NativeProcess p;
  const fs::path functions = p.data_root() / "Custom Functions";
  fs::create_directories(functions);
  std::ofstream(functions / "shady.py") << "def shady(x: int = 1):\n"
                                           "    \"\"\"Says <script>alert(1)</script> & more.\n\n"
                                           "    :param x: an <img src=x onerror=alert(1)>\n"
                                           "    :return: a \"quoted\" 'thing'\n"
                                           "    \"\"\"\n"
                                           "    return x\n";
  start(p);
  auto res = p.client().Get("/api/formula-functions", p.own_host());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const auto docs = nlohmann::ordered_json::parse(res->body);
  std::string html;
  for (const auto& d : docs) {
    if (d["name"] == "shady") html = d["doc_html"].get<std::string>();
  }
  EXPECT_EQ(html,
            "<h5>shady</h5><p>Says &lt;script&gt;alert(1)&lt;/script&gt; &amp; more.</p><h6>Arguments</h6><ul>"
            "<li><code>x</code>: int = 1 - an &lt;img src=x onerror=alert(1)&gt;</li></ul>"
            "<h6>Returns</h6><p>a &quot;quoted&quot; &#x27;thing&#x27;</p>");
}

TEST_F(Hardening, OnlyRealCertificatesWithinTheLimitAreTrusted) {
  NativeProcess p;
  p.set_env("VX_MAX_CERTIFICATE_BYTES", "4000");
  const std::string first = make_certificate("/CN=First"), second = make_certificate("/CN=Second");
  const fs::path certs = p.data_root() / "config" / "certificates";
  const fs::path bundles = p.data_root() / "config" / "ca_bundles";
  fs::create_directories(certs);
  fs::create_directories(bundles);
  // What a process killed half-way left behind, and a truncated certificate.
  std::ofstream(certs / ".root.pem.tmp-999999999-12345") << first.substr(0, 100);
  std::ofstream(bundles / "vx_ca_bundle_999999999_abcdef.pem") << first;
  std::ofstream(bundles / ".vx_ca_bundle_999999999_ghijkl") << first.substr(0, 50);
  std::ofstream(certs / "truncated.pem") << first.substr(0, first.size() / 2);
  start(p);
  EXPECT_FALSE(fs::exists(certs / ".root.pem.tmp-999999999-12345"));
  EXPECT_FALSE(fs::exists(bundles / "vx_ca_bundle_999999999_abcdef.pem"));
  EXPECT_FALSE(fs::exists(bundles / ".vx_ca_bundle_999999999_ghijkl"));
  const auto log = p.log();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Skipping truncated.pem: does not appear to be a PEM-encoded certificate"),
            log.end());

  auto upload = [&](const std::string& name, const std::string& content) {
    httplib::MultipartFormDataItems items = {{"file", content, name, "application/x-pem-file"}};
    return p.client().Post("/api/certificates", p.own_host(), items);
  };
  const std::string not_x509 = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name, content;
    int status;
    std::string detail;
  };
  const std::string invalid =
      "File is not a valid certificate: every -----BEGIN CERTIFICATE----- block must hold an X.509 certificate in "
      "PEM format.";
  const std::vector<Case> cases = {
      {"fake.pem", not_x509, 400, invalid},
      {"half.pem", second.substr(0, second.size() - 40), 400, invalid},
      {"tail.pem", first + not_x509, 400, invalid},
      {"huge.pem", first + std::string(5000, '#'), 400, "Certificate file is too large: the limit is 4000 bytes"},
      {"chain.pem", "issued by us\n" + first + second, 200, ""},
  };
  for (const auto& c : cases) {
    auto res = upload(c.name, c.content);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
    if (!c.detail.empty()) {
      EXPECT_EQ(nlohmann::ordered_json::parse(res->body)["detail"], c.detail) << c.name;
    }
    EXPECT_EQ(fs::exists(certs / c.name), c.status == 200) << c.name;
  }
  // The bundle is built in our own folder and renamed into place; nothing
  // goes to the system's temporary folder.
  std::vector<std::string> built = files_in(bundles);
  ASSERT_EQ(built.size(), 1u) << ::testing::PrintToString(built);
  EXPECT_TRUE(built[0].starts_with("vx_ca_bundle_")) << built[0];
  const std::string bundle = read_text(bundles / built[0]);
  EXPECT_NE(bundle.find(first), std::string::npos);
  EXPECT_EQ(bundle.find(first.substr(0, first.size() / 2) + "\n-"), std::string::npos);
  EXPECT_TRUE(files_in(p.home() / "tmp").empty()) << ::testing::PrintToString(files_in(p.home() / "tmp"));
  EXPECT_TRUE(files_in(certs) == std::vector<std::string>({"chain.pem", "truncated.pem"}) ||
              files_in(certs) == std::vector<std::string>({"truncated.pem", "chain.pem"}))
      << ::testing::PrintToString(files_in(certs));
}

TEST_F(Hardening, DataAndKeysArePrivate) {
  NativeProcess p;
  start(p);
  auto mode = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  };
  for (const fs::path& dir : {p.data_root(), p.data_root() / "Projects", p.data_root() / "Connections",
                              p.data_root() / "config" / "Logs"}) {
    EXPECT_EQ(mode(dir), 0700u) << dir;
  }
  EXPECT_EQ(mode(p.log_file()), 0600u);
  // The key file is made on first use, 0600 (the encryption tests check it).
  p.signal(SIGINT);
  ASSERT_EQ(p.wait_exit(), 0);

  // A key file others can read is refused at start.
  NativeProcess again;
  fs::create_directories(again.home() / ".config" / "Vexilon");
  const fs::path shared_key = again.home() / ".config" / "Vexilon" / "secret.key";
  std::ofstream(shared_key) << "00112233445566778899aabbccddeeff\n";
  fs::permissions(shared_key, fs::perms(0644));
  again.start();
  EXPECT_EQ(again.wait_exit(), 1);
  const std::string expected = "Permissions 0644 for the encryption key file '" + shared_key.string() +
                               "' are too open: other users could read it. Run: chmod 600 '" +
                               shared_key.string() + "'";
  const auto log = again.log();
  EXPECT_NE(std::find(log.begin(), log.end(), expected), log.end()) << again.console();
}

// ------------------------------------------------------------ options of the layer

// The request deadline and the stream cap, with small figures so the test
// runs in seconds.
class ServerOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto app = std::make_shared<http::App>();
    http::Router router("/api");
    router.get("/wait", [](http::Request&) {
      return http::Response::event_stream([](http::StreamWriter& w) {
        w.event("open");
        while (w.wait(100ms)) {
        }
      });
    }, {});
    router.get("/ping", [](http::Request&) { return http::Response::json(http::object({{"ok", true}})); }, {});
    app->include(router);
    server_ = std::make_unique<http::Server>(
        app, http::ServerOptions{.port = 0, .threads = 2, .max_streams = 2, .request_deadline = 1s, .stop = &stop_});
    ASSERT_TRUE(server_->bind());
    thread_ = std::thread([this] { server_->serve(); });
    for (int i = 0; i < 100 && !ping(); ++i) std::this_thread::sleep_for(10ms);
  }
  void TearDown() override {
    stop_.set();
    server_->stop();
    thread_.join();
  }
  bool ping() {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(5, 0);
    auto res = c.Get("/api/ping", {{"Host", "localhost:" + std::to_string(server_->port())}});
    return res && res->status == 200;
  }
  std::string get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(server_->port()) + "\r\n\r\n";
  }

  http::Event stop_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

TEST_F(ServerOptionsTest, AHeadSentTooSlowlyIsCutOff) {
  RawClient slow(server_->port());
  const std::string head = get("/api/ping");
  const auto started = Clock::now();
  bool cut = false;
  // A byte every 100 ms: every single read is quick, the whole is not.
  for (size_t i = 0; i < head.size() - 2 && !cut; ++i) {
    slow.send(head.substr(i, 1));
    cut = slow.closed_by_server(100ms);
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_TRUE(ping());
}

TEST_F(ServerOptionsTest, OpenStreamsAreCapped) {
  auto open_stream = [&] {
    auto c = std::make_unique<RawClient>(server_->port());
    c->send(get("/api/wait"));
    return c;
  };
  auto first = open_stream();
  auto second = open_stream();
  EXPECT_EQ(status_of(first->receive_head(5s)), 200);
  EXPECT_EQ(status_of(second->receive_head(5s)), 200);
  auto third = open_stream();
  const std::string refused = third->receive_head(5s);
  EXPECT_EQ(status_of(refused), 503) << refused;
  EXPECT_NE(refused.find("Too many open streams"), std::string::npos);
  EXPECT_TRUE(ping());
  first.reset();  // its stream notices and ends, giving the place back
  bool reopened = false;
  for (int i = 0; i < 50 && !reopened; ++i) {
    auto again = open_stream();
    reopened = status_of(again->receive_head(5s)) == 200;
    if (!reopened) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(reopened);
}

}  // namespace
