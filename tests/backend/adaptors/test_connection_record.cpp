#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "adaptors_fixture.hpp"
#include "backend/adaptors/union.hpp"
#include "backend/logging/secret_masking.hpp"
#include "encryption/aes.hpp"

using vx::Value;
using vx::ValueMap;
using vx::adaptors::Connection;
using vx::test::AdaptorsTest;
using vx::test::InMemoryAdaptor;
using vx::test::InMemoryConnection;
using vx::test::details_of;

namespace {

class ConnectionRecord : public AdaptorsTest {
 protected:
  ValueMap fields(const std::string& name) {
    ValueMap m;
    m.set(Value("name"), Value(name));
    m.set(Value("adaptor_id"), Value(adaptor->id));
    m.set(Value("connection_details"), Value::map());
    return m;
  }
  std::shared_ptr<InMemoryConnection> build(const ValueMap& m) {
    auto c = std::make_shared<InMemoryConnection>();
    c->init(m);
    return c;
  }
};

TEST_F(ConnectionRecord, DetailsRoundTripThroughTheirEncryptedForm) {
  const ValueMap cases[] = {
      details_of({{"host", "h\xc3\xa9te"}, {"port", 5432}, {"password", "\xf0\x9f\x94\x91"}}),
      details_of({}),
  };
  for (const auto& details : cases) {
    auto c = build(fields("A"));
    c->connection_details = details;
    const std::string first = c->encrypted_connection_details();
    const std::string second = c->encrypted_connection_details();
    EXPECT_NE(first, second);
    EXPECT_EQ(std::count(first.begin(), first.end(), ','), 2);
    EXPECT_TRUE(std::none_of(first.begin(), first.end(), [](char ch) { return std::isupper(ch); }));

    ValueMap m = fields("B");
    m.set(Value("connection_details"), Value("ignored"));  // the encrypted form wins
    std::string upper = first;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char ch) { return std::toupper(ch); });
    m.set(Value("encrypted_connection_details"), Value(upper));
    EXPECT_EQ(build(m)->connection_details, details);
  }
}

TEST_F(ConnectionRecord, ConstructionFailures) {
  ValueMap m = fields("A");
  m.set(Value("encrypted_connection_details"), Value("00,11,zz"));
  EXPECT_THROW(build(m), vx::ValueError);
  ValueMap other_key = fields("A");
  vx::AesKey key{};
  other_key.set(Value("encrypted_connection_details"),
                Value(vx::encrypted_to_text(vx::encrypt_data("{}", key))));
  EXPECT_THROW(build(other_key), vx::ValueError);

  ValueMap bad_detail = fields("A");
  bad_detail.set(Value("connection_details"), vx::json::parse(R"({"hosts": ["a", "b"]})"));
  EXPECT_THROW(build(bad_detail), vx::model::ModelValidationError);

  ValueMap no_adaptor = fields("A");
  no_adaptor.set(Value("adaptor_id"), Value("zzz"));
  no_adaptor.set(Value("connection_details"), Value::map());
  try {
    build(no_adaptor);
    FAIL();
  } catch (const vx::ValueError& e) {
    EXPECT_STREQ(e.what(), "Adaptor with id 'zzz' not found.");
  }
}

TEST_F(ConnectionRecord, DerivedValuesAndTexts) {
  auto c = adaptor->connect("Sales");
  EXPECT_EQ(c->table_count(), 0);
  EXPECT_EQ(c->adaptor_name(), std::optional<std::string>("Memory DB"));
  EXPECT_EQ(c->directory(), root() / "Sales");
  EXPECT_EQ(c->relationships_cache_filepath(), root() / "Sales" / "relationships.json");
  EXPECT_EQ(c->repr(), "Connection(name=Sales, adaptor=Memory DB, id=" + c->id + ")");
  EXPECT_EQ(c->to_string(), "Sales (Memory DB)");
  EXPECT_TRUE(c->supports_create_tables());
  auto twin = adaptor->connect("Other");
  twin->id = c->id;
  EXPECT_EQ(twin->hash(), c->hash());
  c->set_tables(vx::adaptors::TableMap{});
  EXPECT_EQ(c->table_count(), 0);

  // The proxy: read anew each time, first of equal ids, never its secrets.
  EXPECT_EQ(c->proxy(), nullptr);
  c->proxy_id = "";
  EXPECT_EQ(c->proxy(), nullptr);
  c->proxy_id = "p1";
  EXPECT_EQ(c->proxy(), nullptr);
  auto first = vx::adaptors::Proxy::load_from_json(
      vx::json::parse(R"({"id": "p1", "name": "One", "host": "h", "port": 1, "username": "u", "password": "pw9"})"));
  auto second = vx::adaptors::Proxy::load_from_json(
      vx::json::parse(R"({"id": "p1", "name": "Two", "host": "h", "port": 2})"));
  vx::adaptors::PROXIES.append_all({first, second});
  EXPECT_EQ(c->proxy(), first);
  const Value json = c->to_json();
  const Value& proxy = *json.as_map().find("proxy");
  EXPECT_EQ(proxy.as_map().find("name")->as_string(), "One");
  EXPECT_EQ(proxy.as_map().find("encrypted_credentials"), nullptr);
  EXPECT_EQ(vx::json::dump(json).find("pw9"), std::string::npos);
}

TEST_F(ConnectionRecord, RedirectLocalhostFollowsTheModeWhenBuilt) {
  {
    vx::adaptors::ContainerModeOverride on(true);
    EXPECT_TRUE(adaptor->connect("A")->redirect_localhost);
  }
  vx::adaptors::ContainerModeOverride off(false);
  EXPECT_FALSE(adaptor->connect("B")->redirect_localhost);
  ValueMap m = fields("C");
  m.set(Value("connection_details"), Value::map());
  m.set(Value("redirect_localhost"), Value(true));
  EXPECT_TRUE(build(m)->redirect_localhost);
}

TEST(ResolveLocalhost, WholeWordsInContainerModeOnly) {
  const std::string alias = "host.docker.internal";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"http://LocalHost:8080/api", "http://host.docker.internal:8080/api"},
      {"127.0.0.1:5432", "host.docker.internal:5432"},
      {"127.0.0.10", "127.0.0.10"},
      {"127.0.0.1.5", "host.docker.internal.5"},
      {"mylocalhost", "mylocalhost"},
      {"localhost_db", "localhost_db"},
      {"db-localhost.x", "db-host.docker.internal.x"},
      {"localhost,localhost", "host.docker.internal,host.docker.internal"},
      {"postgresql://u:p@localhost/db", "postgresql://u:p@host.docker.internal/db"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vx::adaptors::resolve_localhost(c.in, true, alias), c.out) << c.in;
    EXPECT_EQ(vx::adaptors::resolve_localhost(c.in, false, alias), c.in) << c.in;
  }
  vx::adaptors::ContainerModeOverride off(false);
  EXPECT_EQ(vx::adaptors::resolve_localhost("localhost"), "localhost");
}

// Each form a connection string takes, its password masked and found for
// masking by value (as written and as the driver receives it).
TEST(SecretMasking, ConnectionStringsInEveryForm) {
  struct Case {
    std::string in, out;
    std::vector<std::string> secrets;
  } cases[] = {
      {"postgresql://ann:Pw0rd@db:5432/x", "postgresql://ann:***@db:5432/x", {"Pw0rd"}},
      {"postgresql://ann:p%40ss@db/x", "postgresql://ann:***@db/x", {"p%40ss", "p@ss"}},
      {"postgresql://ann:p@ss@db/x@y", "postgresql://ann:***@db/x@y", {"p@ss"}},
      {"postgresql://ann:pa/ss@db/x", "postgresql://ann:***@db/x", {"pa/ss"}},
      {"mysql://ann:p?ss@db/x", "mysql://ann:***@db/x", {"p?ss"}},
      {"ann:Pw0rd@db:5432/x", "ann:***@db:5432/x", {"Pw0rd"}},
      {"ann:Pw0rd@db", "ann:***@db", {"Pw0rd"}},
      {"host=db port=5432 password=Pw0rd dbname=x", "host=db port=5432 password=*** dbname=x", {"Pw0rd"}},
      {"host=db password = 'p w\\'d' user=ann", "host=db password = *** user=ann", {"'p w\\'d'", "p w'd"}},
      {"host=db password=pw;x user=ann", "host=db password=*** user=ann", {"pw;x"}},
      {"Server=db;User ID=ann;Password=my secret;Database=x", "Server=db;User ID=ann;Password=***;Database=x",
       {"my secret"}},
      {"DRIVER={x};UID=ann;PWD={se;}}cret};", "DRIVER={x};UID=ann;PWD=***;", {"{se;}}cret}", "se;}cret"}},
      {"Server=db;Password=\"a;b\";", "Server=db;Password=***;", {"\"a;b\"", "a;b"}},
      {"postgresql://db/x?sslmode=require&sslpassword=Pw0rd", "postgresql://db/x?sslmode=require&sslpassword=***",
       {"Pw0rd"}},
      {"mssql+pyodbc://?odbc_connect=DRIVER%3D%7Bx%7D%3BUID%3Dann%3BPWD%3DPw0rd", "mssql+pyodbc://?odbc_connect=***",
       {"Pw0rd"}},
      {"postgresql://db:5432/x?application_name=a@b", "postgresql://db:5432/x?application_name=a@b", {}},
      {"postgresql://ann@db/x", "postgresql://ann@db/x", {}},
      {"host=db user=ann dbname=x", "host=db user=ann dbname=x", {}},
      {"sqlite:///C:/data/a.db", "sqlite:///C:/data/a.db", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vx::mask_connection_string(c.in), c.out) << c.in;
    EXPECT_EQ(vx::connection_string_secrets(c.in), c.secrets) << c.in;
  }
  // By value: the details' own password and those inside a connection
  // string, wherever a message quotes them; short values stay.
  vx::ValueMap details;
  details.set(vx::Value("password"), vx::Value("Pw0rd-1"));
  details.set(vx::Value("connection_string"), vx::Value("host=db password='Pw0rd 2'"));
  details.set(vx::Value("api_key"), vx::Value("abc"));
  EXPECT_EQ(vx::mask_secrets("FATAL: 'Pw0rd-1' and Pw0rd 2 and abc", vx::connection_secrets(details)),
            "FATAL: '***' and *** and abc");
}

// A URL edited as it was shown keeps the stored password in place of its
// masked one, whatever else of it changed; any other URL is its own.
TEST(SecretMasking, AMaskedPasswordInAnEditedUrlTakesTheStoredOne) {
  const std::string stored = "http://bob:s3cr@t@old.example:81/v1/";
  struct Case {
    std::string edited;
    std::optional<std::string> restored;
  } cases[] = {
      {"http://bob:***@new.example:82/v2/", "http://bob:s3cr@t@new.example:82/v2/"},
      {"https://ann:***@old.example:81/v1/?x=1", "https://ann:s3cr@t@old.example:81/v1/?x=1"},
      // The mask as a URL-building client writes it (python3: quote("***", safe="")).
      {"http://bob:%2A%2A%2A@new.example:82/v2/", "http://bob:s3cr@t@new.example:82/v2/"},
      {"http://bob:%2a%2a%2a@new.example:82/v2/", "http://bob:s3cr@t@new.example:82/v2/"},
      {"http://bob:n3w@new.example/", std::nullopt},
      {"http://bob@new.example/", std::nullopt},
      {"http://new.example/", std::nullopt},
      {"bob:***@new.example/db", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vx::restore_url_password(c.edited, stored), c.restored) << c.edited;
  }
  EXPECT_EQ(vx::restore_url_password("http://bob:***@new.example/", "http://bob@old.example/"), std::nullopt);
}

TEST(SecretMasking, OneRuleForKeysAndOneMaskedText) {
  for (const char* key : {"password", "DB_PASS", "bearer_token", "client_secret", "api_key", "Authorization", "pwd",
                          "private_key", "code", "connection_string", "credentials", "auth", "X-Auth-User"}) {
    EXPECT_TRUE(vx::is_credential_key(key)) << key;
  }
  for (const char* key : {"username", "client_id", "api_root", "host", "port", "database", "path", "codec"}) {
    EXPECT_FALSE(vx::is_credential_key(key)) << key;
  }
  struct Case {
    std::string in, out;
  } texts[] = {
      {"postgresql+asyncpg://ann:s3cret@db:5432/x", "postgresql+asyncpg://ann:***@db:5432/x"},
      {"https://user@host/path", "https://user@host/path"},
      {"Driver={ODBC};Server=h;UID=sa;PWD=abc;Password=x;", "Driver={ODBC};Server=h;UID=sa;PWD=***;Password=***;"},
      {"no secrets here", "no secrets here"},
  };
  for (const auto& t : texts) EXPECT_EQ(vx::mask_connection_string(t.in), t.out) << t.in;

  const Value masked = vx::mask_details(vx::json::parse(
      R"({"host": "h", "port": 5432, "password": "pw", "token": "", "connection_string": "mysql://a:b@h/db",
          "api_root": "https://u:p@api/", "nested": {"client_secret": "s"}})"));
  EXPECT_EQ(vx::json::dump(masked),
            R"({"host": "h", "port": 5432, "password": "***", "token": "", "connection_string": "mysql://a:***@h/db", )"
            R"("api_root": "https://u:***@api/", "nested": {"client_secret": "***"}})");
}

TEST_F(ConnectionRecord, UnionsChooseTheKindByItsTag) {
  for (auto tag : vx::adaptors::CONNECTION_TAGS) {
    const std::string type(tag);
    auto previous = vx::adaptors::register_connection_kind(
        type, [type] { return std::make_shared<InMemoryConnection>(type); });
    ValueMap m = fields("U");
    m.set(Value("type"), Value(type));
    m.set(Value("connection_details"), Value::map());
    Value v = Value::map();
    v.as_map() = m;
    auto c = vx::adaptors::read_connection_annotated(v);
    EXPECT_EQ(c->type(), type);
    EXPECT_EQ(c->to_json().as_map().find("type")->as_string(), type);
    vx::adaptors::register_connection_kind(type, previous);
  }
  ValueMap m = fields("U");
  m.set(Value("connection_details"), Value::map());
  Value v = Value::map();
  v.as_map() = m;
  EXPECT_THROW((void)vx::adaptors::read_connection_annotated(v), vx::model::ModelValidationError);  // no tag
  v.as_map().set(Value("type"), Value("databaseconnection"));
  EXPECT_THROW((void)vx::adaptors::read_connection_annotated(v), vx::model::ModelValidationError);
  v.as_map().set(Value("type"), Value("DatabaseConnection"));  // known, but no kind registered here
  EXPECT_THROW((void)vx::adaptors::read_connection_annotated(v), vx::model::ModelValidationError);
  EXPECT_THROW(vx::adaptors::register_connection_kind("MemoryConnection", nullptr), vx::ValueError);

  auto previous = vx::adaptors::register_adaptor_kind("CSV Adaptor", [] { return InMemoryAdaptor::make("CSV Adaptor"); });
  auto a = vx::adaptors::read_adaptor_annotated(
      vx::json::parse(R"({"type_name": "CSV Adaptor", "name": "Files", "image_url": null, "status": "on_hold"})"));
  EXPECT_EQ(a->type_name(), "CSV Adaptor");
  EXPECT_EQ(a->status, vx::adaptors::AdaptorStatus::on_hold);
  EXPECT_EQ(a->id.size(), 12u);
  const Value written = a->to_json();
  EXPECT_EQ(written.as_map().find("description")->as_string(), "");
  EXPECT_TRUE(written.as_map().find("created_at")->as_string().ends_with("Z"));
  EXPECT_THROW((void)vx::adaptors::read_adaptor_annotated(
                   vx::json::parse(R"({"type_name": "CSV Adaptor", "name": "Files", "image_url": null, "status": "x"})")),
               vx::model::ModelValidationError);
  EXPECT_THROW((void)vx::adaptors::read_adaptor_annotated(vx::json::parse(R"({"type_name": "CSV Adaptor", "name": "F"})")),
               vx::model::ModelValidationError);  // image_url must be given for this kind
  EXPECT_THROW((void)vx::adaptors::read_adaptor_annotated(
                   vx::json::parse(R"({"type_name": "csv adaptor", "name": "F", "image_url": null})")),
               vx::model::ModelValidationError);
  vx::adaptors::register_adaptor_kind("CSV Adaptor", previous);
}

}  // namespace
