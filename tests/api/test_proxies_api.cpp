// The proxy routes over real HTTP: request validation, the proxy view (no
// password ever), the registry kept in step with config/Proxies, the
// failures with their status, detail and log lines, connection tests
// against a loopback listener and a closed port, and the note a database
// connection that names a proxy carries in its answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "raw_client.hpp"
#include "support/services.hpp"
#include "workspace_fixture.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// Drives the proxy routes of a server running in the test's own process, and checks a change from
// several sides: the answer, the registry as the listing shows it, the files under the proxies
// folder and the log text. Most requests start from one valid body with single fields laid over
// it, so a refusal can be put down to the changed field. Where the client library would add
// headers of its own, the request is written to a socket by hand. Exact listings and log excerpts
// make order matter: proxies appear in the order they were created, and the log is measured before
// the request under test.
const std::string kPassword = "Pa55-w0rd-proxy-Zq";

// The helpers are static and keep no state; what a test creates lives in the server's registry and
// in the proxies folder. Tests compare whole listings, so they depend on starting with no proxies.
class ProxiesApi : public WorkspaceApi {
 protected:
  // Uses EXPECT because a fatal ASSERT needs a function returning void. After a refusal the test
  // therefore runs on with the refusal's JSON in place of a proxy view, and later checks may fail
  // as a result.
  static Json create(const Json& body) {
    const Answer a = post("/api/proxies", body);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json();
  }
  static Json basic(const std::string& name, Json extra = Json::object()) {
    Json body = {{"name", name}, {"host", "127.0.0.1"}, {"port", 3128}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    return body;
  }
  // A proxy's folder is named after the proxy's name, not its id, which is why a rename has to
  // move it.
  static fs::path folder(const std::string& name) { return settings().PROXIES / name; }
  // Keeps the order of the listing, so comparing the result also checks the order.
  static std::vector<std::string> names(const Answer& list) {
    std::vector<std::string> out;
    for (const auto& p : list.json()) out.push_back(p["name"]);
    return out;
  }
};

// A request sent exactly as given (no client library adds a Content-Type
// or a length): its status and body.
std::pair<int, std::string> sent_raw(const std::string& request) {
  // Opens a new connection for the request, so a request that asks for the connection to be closed
  // cannot disturb the next one.
  vx::testing::RawClient raw(ConnectionsApi::server_->port());
  EXPECT_TRUE(raw.connected());
  EXPECT_TRUE(raw.send(request));
  const std::string answer = raw.receive_head(std::chrono::seconds(10));
  return {vx::testing::status_of(answer), vx::testing::body_of(answer)};
}

// A listening loopback socket, and the port of one that was closed again.
struct Listener {
  // -1 means that no socket is held; close() relies on it.
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port handed to bind is 0 and the kernel picks a free one. Tests running side
    // by side do not compete for a fixed port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    // The chosen port is known only after bind, so it is read back from the socket. The length is
    // passed in as the buffer size and overwritten with the size of the address.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // Converted from network byte order. The value stays in the field after close(), which is how
    // a test gets a port nobody listens on.
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(); }
  // May be called more than once. Resetting fd keeps the destructor from closing the same number
  // again after an early close, when it could already belong to another file or socket.
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

TEST_F(ProxiesApi, CreateBodyLimits) {
  // Each λ takes two bytes in UTF-8, so this is 100 characters in 200 bytes. Its acceptance shows
  // that the name limit of 100 counts characters; a byte count would refuse it.
  const std::string greek100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "λ";
    return s;
  }();
  struct Case {
    const char* what;
    // Laid over an otherwise valid body, so the expected status depends on this field alone.
    Json extra;
    int status;
  };
  // Limits are mostly tested as pairs, the last value accepted and the first refused: 255 and 256
  // for host and username, 500 and 501 for the description, 1 and 0 as well as 65535 and 65536 for
  // the port. The fractional and the 30-digit port must be refused as they stand, not rounded or
  // wrapped into the valid range.
  const std::vector<Case> cases = {
      {"one space as name", {{"name", " "}}, 200},
      {"empty name", {{"name", ""}}, 422},
      {"100 characters", {{"name", std::string(100, 'n')}}, 200},
      {"101 characters", {{"name", std::string(101, 'n')}}, 422},
      {"100 two-byte letters", {{"name", greek100}}, 200},
      {"host of 255", {{"host", std::string(255, 'h')}}, 200},
      {"host of 256", {{"host", std::string(256, 'h')}}, 422},
      {"empty host", {{"host", ""}}, 422},
      {"username of 255", {{"username", std::string(255, 'u')}}, 200},
      {"username of 256", {{"username", std::string(256, 'u')}}, 422},
      {"password of 256", {{"password", std::string(256, 'p')}}, 422},
      {"description of 500", {{"description", std::string(500, 'd')}}, 200},
      {"description of 501", {{"description", std::string(501, 'd')}}, 422},
      {"port 1", {{"port", 1}}, 200},
      {"port 65535", {{"port", 65535}}, 200},
      {"port 0", {{"port", 0}}, 422},
      {"port 65536", {{"port", 65536}}, 422},
      {"port -1", {{"port", -1}}, 422},
      {"port 8080.5", {{"port", 8080.5}}, 422},
      {"port beyond a machine word", {{"port", Json::parse("123456789012345678901234567890")}}, 422},
      {"port as text", {{"port", "abc"}}, 422},
      {"type HTTPS", {{"type", "HTTPS"}}, 422},
      {"type socks", {{"type", "socks"}}, 422},
      {"type socks4", {{"type", "socks4"}}, 200},
      {"name missing", {{"name", nullptr}}, 422},
  };
  // Gives the bodies distinct names p0, p1 and so on. Accepted proxies stay registered, and a
  // repeated name would be refused with 400 for a reason the case is not about.
  int n = 0;
  for (const auto& c : cases) {
    Json body = basic("p" + std::to_string(n++), c.extra);
    // A null name in the table stands for a missing key. Without the erase the case would test a
    // null value instead.
    if (body["name"].is_null()) body.erase("name");
    const Answer a = post("/api/proxies", body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    // Field validation answers with a list of errors as its detail, unlike the 400 refusals, whose
    // detail is one line of text.
    if (c.status == 422) {
      EXPECT_TRUE(a.json()["detail"].is_array()) << c.what;
    }
  }
}

TEST_F(ProxiesApi, ViewShowsNoPassword) {
  // Sends just name, host and port, so the other values checked below are the defaults.
  const Json plain = create(basic("plain"));
  EXPECT_EQ(plain["type"], "http");
  EXPECT_EQ(plain["is_active"], true);
  EXPECT_TRUE(plain["username"].is_null());
  EXPECT_TRUE(plain["description"].is_null());
  EXPECT_EQ(plain["password_length"], 0);
  EXPECT_EQ(plain["has_auth"], false);
  EXPECT_EQ(plain["id"].get<std::string>().size(), 12u);
  std::vector<std::string> keys;
  for (auto& [k, v] : plain.items()) keys.push_back(k);
  // The expected order is not alphabetical. The check therefore covers the order of the fields in
  // the answer too, and needs a Json type that keeps members in the order they arrive.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "host", "port", "type", "description", "is_active",
                                            "has_auth", "username", "password_length", "created_at", "updated_at"}));

  const Json user_only = create(basic("user only", {{"username", "bob"}, {"password", ""}}));
  EXPECT_EQ(user_only["username"], "bob");
  EXPECT_EQ(user_only["password_length"], 0);
  // A username without a password does not count as authentication.
  EXPECT_EQ(user_only["has_auth"], false);

  const Json secret = create(basic("secret", {{"username", "alice"}, {"password", kPassword}}));
  // The byte size can stand for the character count here because the password is plain ASCII; the
  // accented one below separates the two.
  EXPECT_EQ(secret["password_length"], static_cast<int>(kPassword.size()));
  EXPECT_EQ(secret["has_auth"], true);
  const std::string id = secret["id"];
  // The length counts characters, not bytes: python3 gives
  // len("pässwörd😀") == 9 where the UTF-8 text is 14 bytes.
  const Json accented =
      create(basic("accented", {{"username", "zo\xC3\xAB"}, {"password", "p\xC3\xA4ssw\xC3\xB6rd\xF0\x9F\x98\x80"}}));
  EXPECT_EQ(accented["password_length"], 9);

  // The password is part of no answer, no stored file and no log line.
  std::vector<std::string> seen = {get("/api/proxies").body, get("/api/proxies/" + id).body,
                                   put("/api/proxies/" + id, {{"id", id}, {"description", "d"}}).body,
                                   get("/api/proxies/" + id + "/export?include_credentials=true").body,
                                   read_file(folder("secret") / "proxy.json"), log_text()};
  // The entries of a braced list are evaluated from left to right, so the stored file is read
  // after the update and the log is read last, when it holds the lines of the four requests before
  // it.
  for (const auto& text : seen) EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  const std::string stored = read_file(folder("secret") / "proxy.json");
  // Shows that the credentials were really stored, so the missing password above is not explained
  // by the server having dropped it.
  EXPECT_NE(stored.find("encrypted_credentials"), std::string::npos);
  // The quote directly after the port matters: the stored address is built from type, host and
  // port, with no username or password in it.
  EXPECT_NE(stored.find("\"url\": \"http://127.0.0.1:3128\""), std::string::npos) << stored;
}

TEST_F(ProxiesApi, ListingFillsFromTheFolder) {
  create(basic("on"));
  create(basic("off", {{"is_active", false}}));
  // Without a parameter the listing leaves out inactive proxies, although they are registered.
  EXPECT_EQ(names(get("/api/proxies")), std::vector<std::string>{"on"});
  EXPECT_EQ(names(get("/api/proxies?active_only=false")), (std::vector<std::string>{"on", "off"}));

  // Entries without a proxy file are skipped without a word; a file that
  // cannot be read is listed after the good ones as invalid, with its reason.
  fs::create_directories(folder("no file"));
  write_file(folder("bad json") / "proxy.json", "{not json");
  // Valid JSON with a port outside 1 to 65535, so this file fails on its values where the one
  // before fails on its syntax.
  write_file(folder("bad port") / "proxy.json", R"({"name": "bad port", "host": "h", "port": 0})");
  write_file(settings().PROXIES / "plain.txt", "x");
  // A proxy placed by hand is found by a forced fill, not while the
  // registry is filled.
  write_file(folder("by hand") / "proxy.json", R"({"id": "aaaaaaaaaaaa", "name": "by hand", "host": "h", "port": 1})");
  // Still one entry, the active "on". The folder now holds more, but a filled registry is answered
  // from memory.
  EXPECT_EQ(names(get("/api/proxies")).size(), 1u);
  // Remembers the log length, so the search below sees just the lines written by the forced fill.
  const std::string before = log_text();
  const Answer filled = get("/api/proxies?force_fetch=true&active_only=false");
  std::vector<std::string> good, invalid;
  for (const auto& p : filled.json()) {
    (p.value("is_invalid", false) ? invalid : good).push_back(p["name"]);
    // An invalid entry has to help the user find the file, so it carries the full path of
    // proxy.json and one error for it.
    if (p.value("is_invalid", false)) {
      EXPECT_EQ(p["source_file"], (folder(p["name"].get<std::string>()) / "proxy.json").string()) << filled.body;
      EXPECT_EQ(p["errors"].size(), 1u) << filled.body;
    }
  }
  // The standard library does not define the order in which a directory is read, so both lists are
  // sorted before they are compared.
  std::sort(good.begin(), good.end());
  std::sort(invalid.begin(), invalid.end());
  EXPECT_EQ(good, (std::vector<std::string>{"by hand", "off", "on"}));
  EXPECT_EQ(invalid, (std::vector<std::string>{"bad json", "bad port"}));
  const std::string logged = log_text().substr(before.size());
  EXPECT_NE(logged.find("Failed to load proxy 'bad json' from JSON"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Failed to load proxy 'bad port' from JSON"), std::string::npos) << logged;

  // With nothing stored, every listing reads the folder again.
  reset_proxies();
  // Removes the folder itself, not just its contents. The listing has to cope with that, answer an
  // empty array and create the folder again.
  fs::remove_all(settings().PROXIES);
  EXPECT_EQ(get("/api/proxies").body, "[]");
  EXPECT_TRUE(fs::is_directory(settings().PROXIES));
}

TEST_F(ProxiesApi, RouteFailures) {
  const Json p = create(basic("one"));
  const std::string id = p["id"];
  create(basic("two"));
  struct Case {
    std::string method, path;
    Json body;
    int status;
    std::string detail;
    // Whether an ERROR line with the same text as the detail must appear. The 400 refusals in the
    // table are logged, the 404 answers are not.
    bool logged;
  };
  // An unknown id gives 404 on GET and DELETE but 400 on PUT, where the same message comes wrapped
  // in the update's own prefix. On GET, "import" is taken as an id like any other.
  const std::vector<Case> cases = {
      {"GET", "/api/proxies/nope", {}, 404, "Proxy with ID 'nope' not found", false},
      {"GET", "/api/proxies/import", {}, 404, "Proxy with ID 'import' not found", false},
      {"DELETE", "/api/proxies/nope", {}, 404, "Proxy with ID 'nope' not found", false},
      {"PUT", "/api/proxies/nope", {{"id", "nope"}}, 400,
       "Error updating proxy nope: Proxy with ID 'nope' not found", true},
      {"POST", "/api/proxies", basic("one"), 400, "Error creating proxy: Proxy with name 'one' already exists", true},
      {"PUT", "/api/proxies/" + id, {{"id", id}, {"name", "two"}}, 400,
       "Error updating proxy " + id + ": Proxy with name 'two' already exists", true},
      {"POST", "/api/proxies", basic("a/b"), 400,
       "Error creating proxy: Invalid proxy name 'a/b': the name cannot contain '/' or '\\'.", true},
      {"POST", "/api/proxies", basic("C:x"), 400,
       "Error creating proxy: Invalid proxy name 'C:x': the name cannot begin with a drive letter.", true},
      {"POST", "/api/proxies", basic(".."), 400,
       "Error creating proxy: Invalid proxy name '..': the name cannot be '.' or '..'.", true},
  };
  for (const auto& c : cases) {
    // Taken again for each case, because the same words could already be in the log from an
    // earlier request.
    const std::string before = log_text();
    Answer a;
    if (c.method == "GET") a = get(c.path);
    if (c.method == "DELETE") a = del(c.path);
    if (c.method == "PUT") a = put(c.path, c.body);
    if (c.method == "POST") a = post(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << a.body;
    EXPECT_EQ(a.detail(), c.detail);
    const std::string added = log_text().substr(before.size());
    // The message may or may not be quoted in the log line, so both spellings are searched. For a
    // case that must not be logged, both have to be absent.
    EXPECT_EQ(added.find("ERROR," + c.detail) != std::string::npos ||
                  added.find("ERROR,\"" + c.detail) != std::string::npos,
              c.logged)
        << c.detail << "\n" << added;
    // A logged failure also leaves at least one DEBUG line beside its ERROR line.
    if (c.logged) {
      EXPECT_NE(added.find("DEBUG"), std::string::npos) << added;
    }
  }
  // Refused names leave no folder behind; the registry holds the two.
  for (const char* gone : {"C:x", "a"}) EXPECT_FALSE(fs::exists(folder(gone))) << gone;
  // The order counts here too: a successful update moves a proxy to the end, so "one" still being
  // first shows that its refused rename did not touch the registry.
  EXPECT_EQ(names(get("/api/proxies")), (std::vector<std::string>{"one", "two"}));
  // An empty object is a body, but one without the required fields, so these two calls fail in
  // validation and not as a missing body.
  EXPECT_EQ(post("/api/proxies/" + id + "/test", Json::object()).status, 422);
  EXPECT_EQ(put("/api/proxies/" + id, Json::object()).status, 422);
}

TEST_F(ProxiesApi, UpdateAndDelete) {
  const Json p = create(basic("first", {{"username", "u"}, {"password", kPassword}, {"description", "keep"}}));
  const std::string id = p["id"];
  create(basic("second"));

  // Only the description: folder, credentials and creation time stay; the
  // proxy moves to the end of the listing.
  Answer a = put("/api/proxies/" + id, {{"id", "other-id"}, {"description", "changed"}, {"host", nullptr}});
  ASSERT_EQ(a.status, 200) << a.body;
  // The id in the path decides which proxy is changed. The "other-id" in the body is neither
  // looked up nor stored.
  EXPECT_EQ(a.json()["id"], id);
  EXPECT_EQ(a.json()["description"], "changed");
  // A null host counts as not given and leaves the stored value alone.
  EXPECT_EQ(a.json()["host"], "127.0.0.1");
  // The password was left out of the update and is kept. Sending it empty, as further down, is
  // what removes it.
  EXPECT_EQ(a.json()["password_length"], static_cast<int>(kPassword.size()));
  EXPECT_EQ(a.json()["created_at"], p["created_at"]);
  // Holds only while the timestamps are fine enough to tell two requests in quick succession
  // apart.
  EXPECT_NE(a.json()["updated_at"], p["updated_at"]);
  EXPECT_EQ(names(get("/api/proxies")), (std::vector<std::string>{"second", "first"}));

  // Its own name is allowed; a new name moves the folder.
  EXPECT_EQ(put("/api/proxies/" + id, {{"id", id}, {"name", "first"}}).status, 200);
  a = put("/api/proxies/" + id, {{"id", id}, {"name", "renamed"}, {"is_active", false}});
  ASSERT_EQ(a.status, 200) << a.body;
  // The old folder must be gone, or the next fill from disk would find the same proxy twice.
  EXPECT_FALSE(fs::exists(folder("first")));
  EXPECT_NE(read_file(folder("renamed") / "proxy.json").find("\"name\": \"renamed\""), std::string::npos);
  EXPECT_EQ(a.json()["is_active"], false);

  // A folder of the wanted name left from outside refuses the rename, and
  // nothing changes.
  fs::create_directories(folder("taken"));
  // The registry knows no proxy called "taken", so the refusal comes from the folder alone. Moving
  // onto it could mix a proxy with files it does not own.
  a = put("/api/proxies/" + id, {{"id", id}, {"name", "taken"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.detail(), "Error updating proxy " + id + ": Proxy with name 'taken' already exists");
  // Disk and registry must both still have the old name. If just one of them had changed, the
  // proxy and its folder would no longer belong together.
  EXPECT_TRUE(fs::exists(folder("renamed") / "proxy.json"));
  EXPECT_FALSE(fs::exists(folder("taken") / "proxy.json"));
  EXPECT_EQ(get("/api/proxies/" + id).json()["name"], "renamed");

  // An empty password clears the stored one.
  a = put("/api/proxies/" + id, {{"id", id}, {"password", ""}});
  EXPECT_EQ(a.json()["password_length"], 0);
  EXPECT_EQ(a.json()["has_auth"], false);

  // Compared as raw text, which pins the compact JSON form as well as the message.
  EXPECT_EQ(del("/api/proxies/" + id).body, R"({"message":"Proxy )" + id + R"( deleted successfully"})");
  EXPECT_FALSE(fs::exists(folder("renamed")));
  // The first delete removed the registry entry, so a repeated one finds nothing.
  EXPECT_EQ(del("/api/proxies/" + id).status, 404);
}

TEST_F(ProxiesApi, ConnectionTests) {
  // Nothing accepts on this socket. The kernel completes the connection from the listen queue, so
  // a successful result below means that the TCP connect alone is enough and no answer from the
  // proxy is awaited.
  Listener open;
  Listener closed;
  // Closed before use, which leaves a port number that was free a moment ago and refuses
  // connections.
  closed.close();
  const Json stored = create(basic("stored", {{"username", "u"}, {"password", kPassword}}));
  const std::string id = stored["id"];
  struct Case {
    std::string id;
    int port;
    std::string json;
  };
  // The second case shows that the id need not exist, the third that a failed connection is still
  // a 200 answer, with success false. The error field is null in all three.
  const std::vector<Case> cases = {
      {id, open.port, R"({"success":true,"message":"Proxy connection successful","error":null})"},
      {"no-such-proxy", open.port, R"({"success":true,"message":"Proxy connection successful","error":null})"},
      {id, closed.port, R"({"success":false,"message":"Proxy connection failed","error":null})"},
  };
  for (const auto& c : cases) {
    // The port comes from the request: the stored proxy has 3128, yet the result follows the
    // listener's port. The empty password stands for a form in which the user did not type it
    // again.
    const Answer a = post("/api/proxies/" + c.id + "/test",
                          {{"name", "probe"}, {"host", "127.0.0.1"}, {"port", c.port}, {"password", ""}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.json);
  }
  // The reason for the failure is found in the log, since the answer leaves its error field null.
  EXPECT_NE(log_text().find("Proxy connection test failed: Connection refused"), std::string::npos);
  EXPECT_EQ(log_text().find(kPassword), std::string::npos);
}

// A database connection that names a proxy connects to the database
// directly: every answer about it says so (save, test, update, listing),
// and clearing the proxy clears the note.
class ProxiesApiDatabase : public ProxiesApi, public ::testing::WithParamInterface<const char*> {};

TEST_P(ProxiesApiDatabase, ADatabaseConnectionSaysItsProxyIsNotUsed) {
  // The macro also declares address, the connection string used in the bodies below.
  VX_REQUIRE_SERVICE("VX_TEST_PG", address);
  const std::string type = GetParam();
  const Json proxy = create(basic("Gate " + type, {{"type", type}}));
  const std::string note =
      "Proxy 'Gate " + type + "' is not used for database connections: this connection goes to the database directly.";
  // A missing key yields a null value, so answers with no warnings, null warnings and other
  // warnings are all read as not noted.
  const auto noted = [&note](const Json& answer) {
    const Json warnings = answer.value("warnings", Json());
    return warnings.is_array() && std::find(warnings.begin(), warnings.end(), Json(note)) != warnings.end();
  };
  const Json body = {{"type", "DatabaseConnection"},
                     {"adaptor_id", "database"},
                     {"name", "Direct " + type},
                     {"db_type", "POSTGRESQL"},
                     {"connection_details", {{"connection_string", address}}},
                     {"proxy_id", proxy["id"]}};
  const Answer saved = post("/api/connections/save", body);
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The proxy points at port 3128, where this test starts nothing. The connection is valid all the
  // same because the database is reached without it.
  EXPECT_EQ(saved.json()["valid"], true) << saved.body;
  EXPECT_TRUE(noted(saved.json())) << saved.body;
  const std::string id = saved.json()["id"];

  // Sent without a body, which this route accepts; the proxy test route refuses that with 422.
  const Answer tested = post("/api/connections/" + id + "/test?force_fetch=true");
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_TRUE(noted(tested.json())) << tested.body;

  // Not const, because the same body is sent a second time with just the proxy removed.
  Json change = {{"id", id},
                 {"name", "Direct " + type},
                 {"db_type", "POSTGRESQL"},
                 {"connection_details", {{"connection_string", address}}},
                 {"max_threads", 2},
                 {"metadata_cache_enabled", true},
                 {"proxy_id", proxy["id"]}};
  const Answer updated = put("/api/connections/" + id + "/update", change);
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_TRUE(noted(updated.json())) << updated.body;

  const Answer listed = get("/api/connections?force_fetch=true");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json all = listed.json()["connections"];
  const auto entry = std::find_if(all.begin(), all.end(), [&id](const Json& c) { return c["id"] == id; });
  // Must be fatal: the next line dereferences the iterator.
  ASSERT_NE(entry, all.end()) << listed.body;
  EXPECT_TRUE(noted(*entry)) << listed.body;

  // Here null removes the stored proxy, whereas a null host in a proxy update leaves the field as
  // it was.
  change["proxy_id"] = nullptr;
  const Answer cleared = put("/api/connections/" + id + "/update", change);
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_FALSE(noted(cleared.json())) << cleared.body;
  // Asks again through another route, so the note must be gone from the stored connection and not
  // just from the answer to the update.
  const Answer untested = post("/api/connections/" + id + "/test?force_fetch=true");
  EXPECT_FALSE(noted(untested.json())) << untested.body;
}

// The parameter becomes the end of the test name. Test names may hold only letters, digits and
// underscores, so a kind with other characters would need converting here.
INSTANTIATE_TEST_SUITE_P(Kinds, ProxiesApiDatabase, ::testing::Values("socks5", "http"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A JSON route sent no body at all is refused as a missing value, whatever
// the Content-Type says: there is nothing in it to slip past the media-type
// rule. A body that is not declared JSON, a body without any Content-Type
// among them (what a cross-site page can send), is still refused with 415
// before anything reads it.
TEST_F(ProxiesApi, BodilessAndForeignBodies) {
  const std::string id = create(basic("held"))["id"];
  // HTTP/1.1 requires a Host header, and with raw requests no library supplies it.
  const std::string host = "Host: localhost:" + std::to_string(server_->port()) + "\r\n";
  const std::string missing = R"({"detail":[{"loc":["body"],"msg":"Field required","type":"missing"}]})";
  const std::string foreign = R"({"detail":"Unsupported Media Type: expected application/json"})";
  // A complete body that the test route would accept as JSON, so a 415 can come from nothing but
  // the declared type.
  const std::string body = R"({"name":"probe","host":"127.0.0.1","port":1})";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // The boundary XyZ must match the one in the Content-Type header of the multipart case.
  const std::string form = "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nprobe\r\n--XyZ--\r\n";
  struct Case {
    // The headers text is pasted in front of the blank line, so each header in it ends with its
    // own line break; an empty text adds none.
    std::string what, method, path, headers, body;
    int status;
    std::string answer;
  };
  const std::string test = "/api/proxies/" + id + "/test";
  const std::vector<Case> cases = {
      {"test route, no Content-Type, no length", "POST", test, "", "", 422, missing},
      {"test route, no Content-Type, length 0", "POST", test, "Content-Length: 0\r\n", "", 422, missing},
      {"test route, JSON type, length 0", "POST", test, "Content-Type: application/json\r\nContent-Length: 0\r\n", "",
       422, missing},
      {"test route, no chunks", "POST", test, "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", 422, missing},
      {"test route, text/plain body", "POST", test, "Content-Type: text/plain\r\n" + length, body, 415, foreign},
      {"test route, body without Content-Type", "POST", test, length, body, 415, foreign},
      {"test route, form body", "POST", test,
       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 25\r\n", "name=probe&host=127.0.0.1", 415,
       foreign},
      {"test route, multipart body", "POST", test,
       "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " + std::to_string(form.size()) + "\r\n",
       form, 415, foreign},
      {"create, no body", "POST", "/api/proxies", "", "", 422, missing},
      {"update, no body", "PUT", "/api/proxies/" + id, "", "", 422, missing},
      {"connection save, no body", "POST", "/api/connections/save", "", "", 422, missing},
      {"formula validation, no body", "POST", "/api/formula/validate", "", "", 422, missing},
      {"formula validation, text/plain body", "POST", "/api/formula/validate",
       "Content-Type: text/plain\r\nContent-Length: 2\r\n", "{}", 415, foreign},
  };
  for (const auto& c : cases) {
    // The order is fixed by HTTP: request line, headers, blank line, body. Connection: close asks
    // the server to hang up after its answer.
    const auto [status, answer] =
        sent_raw(c.method + " " + c.path + " HTTP/1.1\r\n" + host + "Connection: close\r\n" + c.headers + "\r\n" + c.body);
    EXPECT_EQ(status, c.status) << c.what << "\n" << answer;
    EXPECT_EQ(answer, c.answer) << c.what;
  }
  // Nothing was created or changed by the refused requests.
  EXPECT_EQ(names(get("/api/proxies")), std::vector<std::string>{"held"});
}

}  // namespace
}  // namespace vx::test
