// The HTTP layer on its own: routing, typed query parameters, bodies,
// uploads, the error guard and streams, on an in-process server.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "backend/core/json.hpp"
#include "api/http/server.hpp"
#include "backend/core/errors.hpp"
#include "raw_client.hpp"

namespace {

namespace http = vx::api::http;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// One in-process server answers every test in the suite. Its routes are small probes that send
// back what the layer parsed, so a test can judge parsing from the response alone. The members are
// static because gtest's suite-wide setup is static, and state left by one test, such as
// last_spill_, is visible to the next.
class HttpLayer : public ::testing::Test {
 protected:
  // Runs once, before the first test. Order matters: routes and fallback go into the app before
  // the server gets it, bind() comes before anything asks for port(), and the serving thread
  // starts last.
  static void SetUpTestSuite() {
    auto app = std::make_shared<http::App>();
    http::Router router("/api", "api");
    router.get("/items/{id}", [](http::Request& r) {
      return http::Response::json(http::object({{"id", r.path_param("id")}}));
    }, {});
    router.get("/items/{id}/parts/{part}", [](http::Request& r) {
      return http::Response::json(http::object({{"id", r.path_param("id")}, {"part", r.path_param("part")}}));
    }, {});
    router.del("/items/{id}", [](http::Request&) { return http::Response::json(http::object({{"deleted", true}})); }, {});
    // Answers null when the parameter is absent, so a test can tell "not given" from an explicit
    // false.
    router.get("/flag", [](http::Request& r) {
      auto v = r.query_bool("on");
      return http::Response::json(v ? vx::Value(*v) : vx::Value());
    }, {.summary = "A flag", .query = {{.name = "on", .type = http::QueryParam::Type::Boolean}}});
    router.get("/number", [](http::Request& r) {
      auto v = r.query_int("n");
      return http::Response::json(v ? vx::Value(*v) : vx::Value());
    }, {.summary = "A number", .query = {{.name = "n", .type = http::QueryParam::Type::Integer}}});
    // Reads the same parameter in both ways: query_list gives each occurrence in order, query
    // gives a single value. For tag=a&tag=b&tag=c the answers are the whole list and "c".
    router.get("/tags", [](http::Request& r) {
      const auto all = r.query_list("tag");
      return http::Response::json(http::object(
          {{"all", http::array({all.begin(), all.end()})}, {"one", r.query("tag").value_or("")}}));
    }, {.summary = "Tags", .query = {{.name = "tag", .type = http::QueryParam::Type::StringList}}});
    // Reads its declared parameters, and one its declaration forgot when
    // `declared` asks it to; fails on demand after reading.
    router.get("/drift", [](http::Request& r) {
      // The value is discarded because the read itself is what the declaration check notices. With
      // declared=forgotten this handler touches a name missing from its .query list below.
      if (r.query("declared") == "forgotten") (void)r.query("forgotten");
      // Thrown after the undeclared read, so a request can both break the declaration rule and
      // fail by itself. The test then sees which of the two answers wins.
      if (r.query_bool("fail", false)) throw http::HttpError(418, "teapot");
      return http::Response::json(vx::Value("fine"));
    }, {.summary = "Drift", .query = {{.name = "declared"}, {.name = "fail", .type = http::QueryParam::Type::Boolean}}});
    router.post("/echo", [](http::Request& r) { return http::Response::json(r.json()); }, {});
    // What reached the route: the body's size and the number of parts.
    auto body = [](http::Request& r) {
      // Multipart content is counted under files and not in body(): one uploaded part gives size 0
      // and parts 1, while a plain five-byte body gives size 5 and parts 0.
      return http::Response::json(http::object({{"size", vx::Value::from_uint64(r.body().size())},
                                                {"parts", vx::Value::from_uint64(r.files.size())}}));
    };
    router.get("/body", body, {});
    router.post("/body", body, {});
    router.post("/upload", [](http::Request& r) {
      http::UploadedFile& f = r.file_required("file");
      // Content above kMemoryLimit is the case in which the upload has a file on disk. Only then
      // is path() asked for; a smaller upload stores an empty string in last_spill_.
      const bool spilled = f.size() > http::UploadedFile::kMemoryLimit;
      const std::string data = f.read_all();
      last_spill_ = spilled ? f.path().string() : "";
      // The content is compared here and reported as one boolean, so the response stays small even
      // for a file of several megabytes. The comparison knows just the two contents the upload
      // test sends: a run of 'z' or "small".
      return http::Response::json(http::object({{"name", f.filename()},
                                                {"size", vx::Value::from_uint64(f.size())},
                                                {"intact", data == std::string(f.size(), 'z') || data == "small"},
                                                {"note", r.form("note").value_or("")}}));
    }, {});
    router.get("/fail/{kind}", [](http::Request& r) {
      const std::string kind = r.path_param("kind");
      // The guard turns whatever the lambda throws into a response. The options after the lambda
      // depend on the kind: "value" sets value_error_status to 400, with 500 as the general
      // status, while the other kinds use 502 as the general status and 0 for value errors.
      return http::guard("doing the thing", [&]() -> http::Response {
        if (kind == "notfound") throw vx::NotFound("No such thing: x");
        if (kind == "exists") throw vx::FileExists("Thing already exists: x");
        if (kind == "value") throw vx::ValueError("bad value");
        if (kind == "http") throw http::HttpError(418, "teapot");
        // Reached by any kind not named above, such as "other". It stands for an unexpected error,
        // which takes the general status, and its text is prefixed with the action: "Error doing
        // the thing: boom".
        throw std::runtime_error("boom");
      }, {.status = kind == "value" ? 500 : 502, .value_error_status = kind == "value" ? 400 : 0});
    }, {});
    router.get("/events", [](http::Request&) {
      return http::Response::event_stream([](http::StreamWriter& w) {
        w.event(vx::json::dump(http::object({{"a", "\xC3\xA9"}, {"b", 1}})));
        w.event("second");
      });
    }, {});
    router.get("/wait", [](http::Request&) {
      return http::Response::event_stream([](http::StreamWriter& w) {
        // Each wait lasts up to 500 ms, and the loop goes on for as long as wait() returns true.
        // The handler holds its server thread all this time, so a false result is what gives the
        // thread back.
        while (w.wait(500ms)) {
        }
        w.event("ended");
      });
    }, {});
    app->include(router);
    // Answers GETs outside the router's prefix. Paths under /api that match no route get a JSON
    // 404 instead, and other methods outside /api get a 405.
    app->fallback([](http::Request&) { return http::Response::text("page", "text/html; charset=utf-8"); });

    // Port 0 lets the operating system pick a free port, so parallel runs don't collide; tests
    // must ask port() for the number. The server gets the address of stop_, which therefore has to
    // outlive it.
    server_ = new http::Server(app, {.host = "127.0.0.1", .port = 0, .threads = 8, .stop = &stop_});
    ASSERT_TRUE(server_->bind());
    // serve() runs on a thread of its own so that the tests can act as clients in the same
    // process. The lambda captures nothing because server_ is static.
    thread_ = new std::thread([] { server_->serve(); });
    // Polls until a real request succeeds, pausing 10 ms between tries and giving up after 100 of
    // them. Without this the first test could connect before the server is answering.
    for (int i = 0; i < 100 && !client().Get("/api/items/1"); ++i) std::this_thread::sleep_for(10ms);
  }
  // The stop event is set before stop() is called, and the thread is joined before either object
  // is deleted: it is still inside server_->serve() until then, and destroying a std::thread that
  // is still joinable terminates the program.
  static void TearDownTestSuite() {
    stop_.set();
    server_->stop();
    thread_->join();
    delete thread_;
    delete server_;
  }
  // Each call makes a separate client with its own connection. The ten-second read timeout turns a
  // handler that hangs into a failed request instead of a stuck test run.
  static httplib::Client client() {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(10, 0);
    return c;
  }

  static inline http::Server* server_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline http::Event stop_;
  // Written by the upload handler on a server thread and read by the test after the response has
  // arrived. It holds the path of the latest upload, or an empty string if that one stayed in
  // memory.
  static inline std::string last_spill_;
};

TEST_F(HttpLayer, RoutesMatchSegmentsInOrder) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // The table fixes the edges of matching. Segments are percent-decoded, an empty segment does not
  // fill {id}, and a trailing slash makes a different path. The prefix is compared by whole
  // segments, so /apiary lies outside /api and gets the page. A known path with the wrong method
  // gives 405, not 404.
  const std::vector<Case> cases = {
      {"GET", "/api/items/7", 200, R"({"id":"7"})"},
      {"GET", "/api/items/a%20b", 200, R"({"id":"a b"})"},
      {"GET", "/api/items/7/parts/x", 200, R"({"id":"7","part":"x"})"},
      {"DELETE", "/api/items/7", 200, R"({"deleted":true})"},
      // API paths that no route serves are not the page.
      {"GET", "/api/items/", 404, R"({"detail":"Not Found"})"},
      {"GET", "/api/items/7/", 404, R"({"detail":"Not Found"})"},
      {"POST", "/api/nothing", 404, R"({"detail":"Not Found"})"},
      {"GET", "/api", 404, R"({"detail":"Not Found"})"},
      {"GET", "/apiary", 200, "page"},
      {"PUT", "/api/items/7", 405, R"({"detail":"Method Not Allowed"})"},
      {"POST", "/nowhere", 405, R"({"detail":"Method Not Allowed"})"},
      {"PATCH", "/", 405, R"({"detail":"Method Not Allowed"})"},
  };
  auto c = client();
  for (const auto& k : cases) {
    // Any method not named in this chain is sent as a POST, so a new row with another method needs
    // a branch here as well.
    httplib::Result res = k.method == "GET"      ? c.Get(k.path)
                          : k.method == "DELETE" ? c.Delete(k.path)
                          : k.method == "PUT"    ? c.Put(k.path, "", "text/plain")
                          : k.method == "PATCH"  ? c.Patch(k.path, "", "text/plain")
                                                 : c.Post(k.path, "", "text/plain");
    // Has to be an ASSERT: a failed request leaves no response behind the result, and the lines
    // below dereference it.
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, k.status) << k.method << " " << k.path;
    EXPECT_EQ(res->body, k.body) << k.method << " " << k.path;
  }
}

TEST_F(HttpLayer, BooleanQueryParameters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"true", "true"}, {"TRUE", "true"}, {"1", "true"},   {"yes", "true"}, {"On", "true"},
      {"false", "false"}, {"0", "false"}, {"No", "false"}, {"off", "false"},
  };
  auto c = client();
  for (const auto& [text, value] : cases) {
    auto res = c.Get("/api/flag?on=" + text);
    EXPECT_EQ(res->status, 200) << text;
    EXPECT_EQ(res->body, value) << text;
  }
  // Absent is not the same as false: the handler receives an empty optional and answers null.
  EXPECT_EQ(c.Get("/api/flag")->body, "null");
  auto bad = c.Get("/api/flag?on=maybe");
  EXPECT_EQ(bad->status, 422);
  // Compared as exact text, so the order of the keys in the error detail is part of what this test
  // holds fixed.
  EXPECT_EQ(bad->body,
            R"({"detail":[{"loc":["query","on"],"msg":"Input should be a valid boolean, unable to interpret input","type":"bool_parsing"}]})");
}

TEST_F(HttpLayer, IntegerAndRepeatedQueryParameters) {
  auto c = client();
  // Spaces around the number are accepted: %207%20 decodes to " 7 " and yields 7. An empty value
  // is refused, not treated as absent. The twenty nines exceed 9223372036854775807, the largest
  // signed 64-bit value, and must give 422 rather than a wrapped number.
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"42", 200, "42"}, {"-3", 200, "-3"}, {"+5", 200, "5"}, {"%207%20", 200, "7"},
      {"1.5", 422, ""},  {"x", 422, ""},    {"", 422, ""},    {"99999999999999999999", 422, ""},
  };
  for (const auto& [text, status, body] : cases) {
    auto res = c.Get("/api/number?n=" + text);
    EXPECT_EQ(res->status, status) << text;
    if (status == 200) { EXPECT_EQ(res->body, body) << text; }
  }
  // The list keeps the order of the query string, while the single-value read takes the last
  // occurrence. With no tag at all, the list is empty and the route's own value_or supplies the
  // empty string.
  EXPECT_EQ(c.Get("/api/tags?tag=a&tag=b&tag=c")->body, R"({"all":["a","b","c"],"one":"c"})");
  EXPECT_EQ(c.Get("/api/tags")->body, R"({"all":[],"one":""})");
}

// The test programs run with the check on: a handler that reads a query
// parameter its route does not declare is answered 500 naming it, whether
// it then answers or fails.
TEST_F(HttpLayer, AQueryParameterReadButNotDeclaredIsRefused) {
  // The check depends on this environment variable, which the test's environment must supply.
  // Asserting it first makes a run without it stop here with a clear cause instead of failing on
  // the 500 rows below. ASSERT_STREQ also copes with the null that getenv returns for an unset
  // name.
  ASSERT_STREQ(std::getenv("VX_CHECK_QUERY_DECLARATIONS"), "1");
  const std::string refusal =
      R"({"detail":"GET /api/drift reads the query parameter 'forgotten', which its route does not declare"})";
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"/api/drift", 200, R"("fine")"},
      {"/api/drift?declared=x&fail=false", 200, R"("fine")"},
      {"/api/drift?fail=true", 418, R"({"detail":"teapot"})"},
      // Asking for an absent parameter is reading it all the same.
      {"/api/drift?declared=forgotten", 500, refusal},
      {"/api/drift?declared=forgotten&forgotten=1&fail=true", 500, refusal},
  };
  auto c = client();
  for (const auto& [target, status, body] : cases) {
    auto res = c.Get(target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, status) << target;
    EXPECT_EQ(res->body, body) << target;
  }
}

TEST_F(HttpLayer, JsonBodies) {
  auto c = client();
  struct Case {
    std::string body, type;
    int status;
  };
  // The media type is judged without its parameters, so a charset changes nothing. Valid JSON
  // under another type is refused with 415, whereas a truncated document under the right type
  // gives 422.
  const std::vector<Case> cases = {
      {R"({"a":[1,2]})", "application/json", 200},
      {R"({"a":[1,2]})", "application/json; charset=utf-8", 200},
      {R"({"a":[1,2]})", "text/plain", 415},
      {R"({"a":[1,2]})", "application/x-www-form-urlencoded", 415},
      {R"({"a":)", "application/json", 422},
  };
  for (const auto& k : cases) {
    auto res = c.Post("/api/echo", k.body, k.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status) << k.type << " " << k.body;
    // The sent text is already in the compact form the server writes, which is why the echo can be
    // compared byte for byte.
    if (k.status == 200) { EXPECT_EQ(res->body, k.body); }
  }
}

// The text in one of the encodings JSON may come in: UTF-16 or UTF-32 code
// units of `bytes_per_unit` bytes, in either order, with or without a mark.
std::string encoded(const std::u32string& text, int bytes_per_unit, bool big_endian, bool mark) {
  std::u32string units;
  // The mark is put in front as an ordinary character, so it passes through the same byte ordering
  // as the text: U+FEFF becomes FF FE in little-endian UTF-16 and FE FF in big-endian.
  for (const char32_t c : (mark ? U"\uFEFF" : U"") + text) {
    // UTF-16 needs two units for characters beyond U+FFFF. For U+1F600 the offset is 0xF600; its
    // upper bits, 0x3D, give 0xD83D and its lower ten bits, 0x200, give 0xDE00. UTF-32 keeps the
    // character as one unit.
    if (bytes_per_unit == 2 && c > 0xFFFF) {
      units += static_cast<char32_t>(0xD800 + ((c - 0x10000) >> 10));
      units += static_cast<char32_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      units += c;
    }
  }
  std::string out;
  for (const char32_t u : units) {
    for (int i = 0; i < bytes_per_unit; ++i) {
      // Picks which byte of the unit goes out next. With two bytes, big-endian uses shifts 8 then
      // 0 and little-endian 0 then 8; with four bytes, big-endian runs 24, 16, 8, 0.
      const int shift = 8 * (big_endian ? bytes_per_unit - 1 - i : i);
      out += static_cast<char>((u >> shift) & 0xFF);
    }
  }
  return out;
}

// Bodies are read as bytes, as Python's json.loads reads them: a UTF-8
// byte-order mark is skipped, UTF-16 and UTF-32 are told by their mark or
// their zero bytes, and JSON nested beyond the parser's depth is bad JSON
// like any other.
TEST_F(HttpLayer, JsonBodiesAreReadAsBytes) {
  // The three non-ASCII characters take two, three and four bytes in UTF-8, and the last needs a
  // surrogate pair in UTF-16, so each width is covered by one text.
  const std::u32string text = U"{\"a\":[\"\u00e9\u20ac\U0001F600\",1]}";
  // The same document as UTF-8 bytes. It is the expected answer for every accepted encoding, since
  // the server replies in UTF-8 with the characters unescaped.
  const std::string as_utf8 = "{\"a\":[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",1]}";
  auto c = client();
  struct Case {
    std::string name, body;
    int status;
  };
  // Two rows are damaged by byte position. Nine bytes of UTF-16 are four whole units and half of a
  // fifth. In the UTF-32 row, offset 8 lies just after the bracket and the quote, four bytes each,
  // and 00 11 00 00 is 0x110000, one past the last code point. That string needs its explicit
  // length because it contains NUL bytes.
  const std::vector<Case> cases = {
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + as_utf8, 200},
      {"UTF-16 LE with its mark", encoded(text, 2, false, true), 200},
      {"UTF-16 BE with its mark", encoded(text, 2, true, true), 200},
      {"UTF-16 LE", encoded(text, 2, false, false), 200},
      {"UTF-16 BE", encoded(text, 2, true, false), 200},
      {"UTF-32 LE with its mark", encoded(text, 4, false, true), 200},
      {"UTF-32 BE with its mark", encoded(text, 4, true, true), 200},
      {"UTF-32 LE", encoded(text, 4, false, false), 200},
      {"UTF-32 BE", encoded(text, 4, true, false), 200},
      {"UTF-16 cut inside a unit", encoded(text, 2, false, true).substr(0, 9), 422},
      {"UTF-32 beyond U+10FFFF", encoded(U"[\"\"]", 4, true, false).insert(8, std::string("\x00\x11\x00\x00", 4)),
       422},
      {"nested 5000 deep", std::string(5000, '[') + std::string(5000, ']'), 422},
      {"objects nested 2000 deep", [] {
         std::string s;
         for (int i = 0; i < 2000; ++i) s += "{\"a\":";
         return s + "1" + std::string(2000, '}');
       }(), 422},
  };
  for (const auto& k : cases) {
    auto res = c.Post("/api/echo", k.body, "application/json");
    ASSERT_TRUE(res) << k.name;
    // Only the first 300 characters are printed, as an echoed body from one of the deeply nested
    // rows would flood the failure message.
    EXPECT_EQ(res->status, k.status) << k.name << ": " << res->body.substr(0, 300);
    if (k.status == 200) {
      EXPECT_EQ(res->body, as_utf8) << k.name;
    } else {
      const Json detail = Json::parse(res->body)["detail"];
      EXPECT_EQ(detail[0]["type"], "json_invalid") << k.name;
      EXPECT_EQ(detail[0]["loc"], Json::array({"body"})) << k.name;
    }
  }
  // A lone surrogate passes, as the same character escaped in UTF-8 does.
  auto lone = c.Post("/api/echo", encoded(U"[\"", 2, false, true) + std::string("\x00\xD8", 2) +
                                      encoded(U"\"]", 2, false, false), "application/json");
  // The same code unit, U+D800, written as an escape in plain ASCII. Comparing the two answers
  // shows that both spellings are read alike, without fixing what the server writes for such a
  // character.
  auto escaped = c.Post("/api/echo", R"(["\ud800"])", "application/json");
  ASSERT_TRUE(lone && escaped);
  EXPECT_EQ(lone->status, 200) << lone->body;
  EXPECT_EQ(lone->body, escaped->body);
}

// A body ends where the head says: at its Content-Length, at its last
// chunk, or, without either, before it begins. A head that cannot say is
// refused before anything is read, and a body that ends early (or whose
// parts never close) is refused whole; either ends the connection. A
// second request sent in the same write is answered only when the first
// one's body was found to end where it did.
TEST_F(HttpLayer, BodyEndsWhereTheHeadSays) {
  // The raw requests need a Host header the server accepts; a wrong one is refused with 400, which
  // would hide the result a row is after.
  const std::string host = "Host: localhost:" + std::to_string(server_->port()) + "\r\n";
  // The follow-up request asks for the connection to be closed, so reading to the end finishes
  // once it has been answered.
  const std::string next = "GET /api/items/1 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  auto head = [&](const std::string& request_line, const std::string& headers) {
    return request_line + " HTTP/1.1\r\n" + host + headers + "\r\n";
  };
  const std::string multipart = "Content-Type: multipart/form-data; boundary=XyZ\r\n";
  const std::string part =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.csv\"\r\n\r\nid,name\r\n1,Ann\r\n";
  const std::string parts = part + "--XyZ--\r\n";
  // `more` overstates the length on purpose: the row that passes 15 promises fifteen bytes that
  // are not sent.
  auto length = [](const std::string& body, size_t more = 0) {
    return "Content-Length: " + std::to_string(body.size() + more) + "\r\n";
  };
  struct Case {
    std::string name, bytes;
    bool then_stop_sending;
    std::vector<int> statuses;
    std::string first_body;
  };
  const std::string incomplete = R"({"detail":"Incomplete request body"})";
  const std::string invalid_length = R"({"detail":"Invalid Content-Length header"})";
  // Two statuses mean the follow-up was read as a request of its own; a single 400 means the bytes
  // after the refusal were not answered. In "GET with a body", an unread "hello" would run into
  // the next request line. 18446744073709551616 is 2^64, which would wrap to 0 in 64-bit
  // arithmetic and pass for an empty body. The chunk size "a" is hexadecimal for ten, of which
  // three bytes arrive.
  const std::vector<Case> cases = {
      {"POST without a length", head("POST /api/body", "") + next, false, {200, 200}, R"({"size":0,"parts":0})"},
      {"DELETE without a length", head("DELETE /api/items/7", "") + next, false, {200, 200}, R"({"deleted":true})"},
      {"GET with a body", head("GET /api/body", "Content-Length: 5\r\n") + "hello" + next, false, {200, 200},
       R"({"size":5,"parts":0})"},
      {"chunked POST", head("POST /api/body", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n" + next,
       false, {200, 200}, R"({"size":5,"parts":0})"},
      {"whole parts", head("POST /api/body", multipart + length(parts)) + parts + next, false, {200, 200},
       R"({"size":0,"parts":1})"},
      {"negative length", head("POST /api/body", "Content-Length: -1\r\n") + next, false, {400}, invalid_length},
      {"length beyond 64 bits", head("POST /api/body", "Content-Length: 18446744073709551616\r\n") + next, false,
       {400}, invalid_length},
      {"length beyond 64 bits on a GET", head("GET /api/body", "Content-Length: 18446744073709551616\r\n") + next,
       false, {400}, invalid_length},
      {"two lengths", head("POST /api/body", "Content-Length: 1\r\nContent-Length: 2\r\n") + "ab" + next, false,
       {400}, invalid_length},
      {"unknown transfer coding", head("POST /api/body", "Transfer-Encoding: gzip\r\n") + next, false, {400},
       R"({"detail":"Unsupported Transfer-Encoding"})"},
      {"chunked then identity in two headers",
       head("POST /api/body", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n") + "0\r\n\r\n" + next,
       false, {400}, R"({"detail":"Unsupported Transfer-Encoding"})"},
      {"bare CR inside a header value", head("POST /api/body", "X-A: b\rContent-Length: 5\r\n") + "hello" + next,
       false, {400}, R"({"detail":"Malformed request head"})"},
      {"body cut short", head("POST /api/body", "Content-Length: 10\r\n") + "abc", true, {400}, incomplete},
      {"GET body cut short", head("GET /api/body", "Content-Length: 10\r\n") + "abc", true, {400}, incomplete},
      {"chunk cut short", head("POST /api/body", "Transfer-Encoding: chunked\r\n") + "a\r\nabc", true, {400},
       incomplete},
      {"parts 15 bytes short", head("POST /api/body", multipart + length(parts, 15)) + parts, true, {400}, incomplete},
      {"parts without the closing boundary", head("POST /api/body", multipart + length(part)) + part + next, false,
       {400}, incomplete},
  };
  for (const auto& k : cases) {
    // Each row opens its own connection, since a refusal ends the one it came on.
    vx::testing::RawClient raw(server_->port());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send(k.bytes)) << k.name;
    // Ends the client's input while the answer can still be read. In "body cut short" three of ten
    // promised bytes were sent, and without this the server would have reason to go on waiting for
    // the other seven.
    if (k.then_stop_sending) raw.finish_sending();
    const auto answers = vx::testing::answers_in(raw.receive_all(30s));
    std::vector<int> statuses;
    for (const auto& a : answers) statuses.push_back(vx::testing::status_of(a));
    EXPECT_EQ(statuses, k.statuses) << k.name;
    // With no answer at all there is no first element to look at; the comparison of statuses above
    // has already reported that failure.
    if (!answers.empty()) { EXPECT_EQ(vx::testing::body_of(answers[0]), k.first_body) << k.name; }
  }
}

// No path segment may hold a NUL character: the operating system would end
// a name there ("f.csv\0" names "f.csv").
TEST_F(HttpLayer, NulInAPathSegmentIsRefused) {
  auto c = client();
  // %00 becomes a NUL only once the segment is decoded. The rows place it inside a value, as the
  // whole value, and at the end of a second parameter, so the rule is seen to cover more than the
  // first one.
  for (const std::string path : {"/api/items/a%00b", "/api/items/%00", "/api/items/7/parts/x%00"}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 422) << path << ": " << res->body;
    const Json detail = Json::parse(res->body)["detail"];
    EXPECT_EQ(detail[0]["loc"][0], "path") << path;
    EXPECT_EQ(detail[0]["msg"], "Value error, the value cannot contain a NUL character") << path;
  }
}

TEST_F(HttpLayer, UploadsSmallInMemoryLargeOnDisk) {
  auto c = client();
  // 3 MiB plus 17 bytes, 3145745 in all, so the content does not end on a round block size. It
  // must stay above kMemoryLimit for the disk case to be exercised.
  const std::string large(3 * 1024 * 1024 + 17, 'z');
  // The order counts: the handler overwrites last_spill_ on each upload, and the small one sets it
  // to empty. The large upload must come last for the check after the loop to have a path.
  for (const auto& content : {std::string("small"), large}) {
    httplib::MultipartFormDataItems items = {{"note", "hello", "", ""},
                                             {"file", content, "data.bin", "application/octet-stream"}};
    auto res = c.Post("/api/upload", items);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const auto body = Json::parse(res->body);
    EXPECT_EQ(body["name"], "data.bin");
    EXPECT_EQ(body["size"], content.size());
    EXPECT_TRUE(body["intact"].get<bool>());
    EXPECT_EQ(body["note"], "hello");
  }
  // The spilled temporary file went with its request.
  ASSERT_FALSE(last_spill_.empty());
  // An empty path does not exist either, so this would prove nothing without the assertion before
  // it.
  EXPECT_FALSE(std::filesystem::exists(last_spill_));
}

TEST_F(HttpLayer, GuardMapsErrorKinds) {
  // Not found, already exists and HttpError keep their own status and message unchanged. The value
  // error takes the 400 its route passes in, and everything else becomes the general 502 with the
  // action named in front.
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"notfound", 404, R"({"detail":"No such thing: x"})"},
      {"exists", 409, R"({"detail":"Thing already exists: x"})"},
      {"value", 400, R"({"detail":"bad value"})"},
      {"http", 418, R"({"detail":"teapot"})"},
      {"other", 502, R"({"detail":"Error doing the thing: boom"})"},
  };
  auto c = client();
  for (const auto& [kind, status, body] : cases) {
    auto res = c.Get("/api/fail/" + kind);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status) << kind;
    EXPECT_EQ(res->body, body) << kind;
  }
}

TEST_F(HttpLayer, EventStreamsAreDataLines) {
  auto res = client().Get("/api/events");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream; charset=utf-8");
  // Each event is one "data: " line closed by a blank line, which is how a reader of the stream
  // tells where an event ends. The client has already removed any transfer framing from the body.
  EXPECT_EQ(res->body, "data: {\"a\": \"\\u00e9\", \"b\": 1}\n\ndata: second\n\n");
}

TEST_F(HttpLayer, AWaitingStreamEndsWhenItsClientLeaves) {
  // The client goes away after the headers; the stream notices within its
  // next waits and frees its thread (8 threads serve this whole suite).
  for (int i = 0; i < 12; ++i) {
    auto c = client();
    // 300000 microseconds, so each request is given up after 0.3 s. Its result is ignored, and the
    // client closes its connection when it goes out of scope at the end of the iteration.
    c.set_read_timeout(0, 300000);
    (void)c.Get("/api/wait");
  }
  // Longer than one 500 ms wait, so that even the last stream has come round to look at its
  // client. Twelve streams on eight threads means that, if none were freed, the request below
  // would find no thread and time out.
  std::this_thread::sleep_for(800ms);
  auto res = client().Get("/api/items/1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace

namespace {

// A connection's bytes answered in process go through the same parsing,
// policy and routes as a socket's: requests one after another, a refusal
// that ends the connection, and a stream that ends once the client's input
// has (nobody is left to wait for).
TEST_F(HttpLayer, BytesAnsweredInProcessAsOneConnection) {
  const std::string host = "Host: localhost:" + std::to_string(server_->port()) + "\r\n";
  // The first request does not ask for the connection to close, so the second is read from the
  // same input. Its length of 7 counts the final newline after the six characters of [1, 2].
  const std::string two = "GET /api/items/1 HTTP/1.1\r\n" + host + "\r\n" +
                          "POST /api/echo HTTP/1.1\r\n" + host +
                          "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n[1, 2]\n";
  std::string answer = server_->answer_bytes(two);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  // Both answers come back in one string, so the bodies are searched for instead of compared
  // whole. The echo is looked for right after a blank line, which ties it to the start of a body.
  EXPECT_NE(answer.find(R"({"id":"1"})"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\n[1,2]"), std::string::npos) << answer;

  answer = server_->answer_bytes("GET /api/items/1 HTTP/1.1\r\nHost: elsewhere\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  EXPECT_NE(answer.find("Invalid host header"), std::string::npos) << answer;

  answer = server_->answer_bytes("GET /api/events HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_NE(answer.find("data: second\n\n"), std::string::npos) << answer;
  // Waiting forever for a client that has gone would never return here.
  answer = server_->answer_bytes("GET /api/wait HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  // The zero-length chunk is the regular end of a chunked body. Finding it last shows that the
  // handler left its loop and the stream was finished properly, not just cut off.
  EXPECT_TRUE(answer.ends_with("\r\n0\r\n\r\n")) << answer;

  // No input is not a bad request: a connection that sends nothing gets nothing back, while bytes
  // that form no request line are answered with a 400.
  EXPECT_EQ(server_->answer_bytes(""), "");
  EXPECT_TRUE(server_->answer_bytes("\x01\x02 garbage\r\n\r\n").starts_with("HTTP/1.1 400 "));
}

}  // namespace
