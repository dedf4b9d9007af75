#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "backend/adaptors/proxy.hpp"
#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "backend/core/model.hpp"
#include "backend/logging/csv_logging.hpp"
#include "encryption/aes.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using vx::Value;
using vx::adaptors::Proxy;

namespace {

Value proxy_json(const std::string& extra = "") {
  return vx::json::parse(R"({"name": "Office", "host": "proxy.local", "port": 3128)" + extra + "}");
}

std::shared_ptr<Proxy> with_credentials(std::optional<std::string> user, std::optional<std::string> pass) {
  auto p = Proxy::load_from_json(proxy_json());
  p->username = std::move(user);
  p->password = std::move(pass);
  return p;
}

TEST(Proxy, UrlsAndCredentialsCountOnlyAsAPair) {
  struct Case {
    std::optional<std::string> user, pass;
    std::string url;
    bool has_auth;
  } cases[] = {
      {"bob", "s:e@c/r", "http://bob:s%3Ae%40c%2Fr@proxy.local:3128", true},
      {"j\xc3\xb6rg", "p w~.-_", "http://j%C3%B6rg:p%20w~.-_@proxy.local:3128", true},
      {"bob", std::nullopt, "http://proxy.local:3128", false},
      {"", "secret", "http://proxy.local:3128", false},
      {std::nullopt, std::nullopt, "http://proxy.local:3128", false},
  };
  for (const auto& c : cases) {
    auto p = with_credentials(c.user, c.pass);
    EXPECT_EQ(p->url(), c.url);
    EXPECT_EQ(p->has_auth(), c.has_auth);
    EXPECT_EQ(p->encrypted_credentials().has_value(), c.has_auth);
    EXPECT_EQ(p->public_url(), "http://proxy.local:3128");
  }
  auto v6 = Proxy::load_from_json(vx::json::parse(R"({"name": "v6", "host": "::1", "port": 8080, "type": "socks5"})"));
  EXPECT_EQ(v6->url(), "socks5://[::1]:8080");
}

TEST(Proxy, FieldLimits) {
  struct Case {
    std::string extra;
    bool ok;
  } cases[] = {
      {R"(, "port": 1)", true},
      {R"(, "port": 65535)", true},
      {R"(, "port": 0)", false},
      {R"(, "port": 65536)", false},
      {R"(, "type": "socks5")", true},
      {R"(, "type": "SOCKS5")", false},
      {R"(, "name": ")" + std::string(100, 'n') + "\"", true},
      {R"(, "name": ")" + std::string(101, 'n') + "\"", false},
      {R"(, "name": "")", false},
      {R"(, "name": "..")", false},
      {R"(, "name": "a/b")", false},
      {R"(, "host": "")", false},
  };
  for (const auto& c : cases) {
    // A later key replaces the earlier one of the same name.
    const Value v = proxy_json(c.extra);
    if (c.ok) {
      EXPECT_NO_THROW((void)Proxy::load_from_json(v)) << c.extra;
    } else {
      EXPECT_THROW((void)Proxy::load_from_json(v), vx::model::ModelValidationError) << c.extra;
    }
  }
  EXPECT_THROW((void)Proxy::load_from_json(vx::json::parse(R"({"name": "x", "port": 1})")),
               vx::model::ModelValidationError);
}

TEST(Proxy, SaveAndLoadKeepCredentialsOnlyEncrypted) {
  auto p = with_credentials("bob", "hunter2");
  p->name = "Saved Proxy";
  p->save();
  const std::string text = vx::test::read_file(p->json_filepath());
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("\"username\""), std::string::npos);
  const Value stored = vx::json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : stored.as_map()) keys.push_back(k.as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "host", "port", "type", "description", "is_active",
                                            "created_at", "updated_at", "url", "encrypted_credentials", "directory",
                                            "json_filepath", "has_auth"}));
  EXPECT_EQ(stored.as_map().find("url")->as_string(), "http://proxy.local:3128");

  auto loaded = Proxy::load_from_file(p->json_filepath());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->id, p->id);
  EXPECT_EQ(loaded->username, std::optional<std::string>("bob"));
  EXPECT_EQ(loaded->password, std::optional<std::string>("hunter2"));
  EXPECT_EQ(loaded->url(), "http://bob:hunter2@proxy.local:3128");
  EXPECT_EQ(loaded->created_at, p->created_at);

  const std::string first = stored.as_map().find("encrypted_credentials")->as_string();
  p->save();
  const Value again = vx::json::parse(vx::test::read_file(p->json_filepath()));
  EXPECT_NE(again.as_map().find("encrypted_credentials")->as_string(), first);

  // A lone user name does not survive a save and reload.
  auto lone = with_credentials("only", std::nullopt);
  lone->name = "Lone";
  lone->save();
  EXPECT_FALSE(Proxy::load_from_file(lone->json_filepath())->username.has_value());

  p->remove();
  lone->remove();
  EXPECT_FALSE(fs::exists(p->directory()));
  p->remove();  // nothing there: nothing happens
}

TEST(Proxy, EncryptedCredentialsWinUnlessEmpty) {
  auto source = with_credentials("enc", "pw");
  Value v = proxy_json(R"(, "username": "plain", "password": "plainpw")");
  v.as_map().set(Value("encrypted_credentials"), Value(*source->encrypted_credentials()));
  EXPECT_EQ(Proxy::load_from_json(v)->username, std::optional<std::string>("enc"));
  v.as_map().set(Value("encrypted_credentials"), Value(""));
  EXPECT_EQ(Proxy::load_from_json(v)->username, std::optional<std::string>("plain"));
  v.as_map().set(Value("encrypted_credentials"), Value("00,11"));
  try {
    (void)Proxy::load_from_json(v);
    ADD_FAILURE() << "no error";
  } catch (const vx::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Expected 3 parts (nonce, tag, ciphertext), got 2");
  }
}

TEST(Proxy, LoadFromFileGivesNothingForEveryBadFile) {
  vx::test::TempDir dir;
  EXPECT_EQ(Proxy::load_from_file(dir / "missing.json"), nullptr);
  vx::test::write_file(dir / "bad.json", "{not json");
  EXPECT_EQ(Proxy::load_from_file(dir / "bad.json"), nullptr);
  vx::test::write_file(dir / "nohost.json", R"({"name": "n", "port": 1})");
  EXPECT_EQ(Proxy::load_from_file(dir / "nohost.json"), nullptr);
  // Written under another key: the tag does not verify.
  vx::AesKey other{};
  other[0] = 1;
  const std::string foreign = vx::encrypted_to_text(vx::encrypt_data(R"({"username": "a", "password": "b"})", other));
  vx::test::write_file(dir / "foreign.json",
                       R"({"name": "n", "host": "h", "port": 1, "encrypted_credentials": ")" + foreign + "\"}");
  EXPECT_EQ(Proxy::load_from_file(dir / "foreign.json"), nullptr);
  // No id: a new one on every load.
  vx::test::write_file(dir / "noid.json", R"({"name": "n", "host": "h", "port": 1})");
  EXPECT_NE(Proxy::load_from_file(dir / "noid.json")->id, Proxy::load_from_file(dir / "noid.json")->id);
}

TEST(Proxy, TextsNeverShowThePassword) {
  auto p = with_credentials("b@b", "topsecret");
  EXPECT_EQ(p->to_string(), "Office (http://b%40b:***@proxy.local:3128)");
  EXPECT_EQ(p->repr(), "Proxy(id=" + p->id + ", name=Office, type=http, host=proxy.local, port=3128)");
}

TEST(Proxy, ConnectionTestOnALoopbackListenerAndAClosedPort) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int open_port = ntohs(addr.sin_port);

  vx::test::TempDir dir;
  vx::Logging log((dir / "log.csv").string(), vx::LogLevel::DEBUG);
  auto p = Proxy::load_from_json(vx::json::parse(R"({"name": "L", "host": "127.0.0.1", "port": )" +
                                                 std::to_string(open_port) + "}"));
  EXPECT_TRUE(p->test_connection(&log));
  ::close(listener);  // the port is closed now
  EXPECT_FALSE(p->test_connection(&log));
  const auto rows = log.rows(vx::LogLevel::DEBUG, std::nullopt, std::nullopt);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(*rows[0].log_level, "ERROR");
  EXPECT_EQ(rows[0].message->rfind("Proxy connection test failed: ", 0), 0u);
  EXPECT_EQ(*rows[1].log_level, "INFO");
}

}  // namespace
