#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "adaptors_fixture.hpp"
#include "backend/adaptors/proxy.hpp"
#include "backend/core/model.hpp"
#include "backend/core/pytext.hpp"
#include "encryption/aes.hpp"

namespace fs = std::filesystem;
using vx::Value;
using vx::ValueMap;
using vx::adaptors::Connection;
using vx::test::AdaptorsTest;
using vx::test::InMemoryAdaptor;
using vx::test::details_of;
using vx::test::read_file;
using vx::test::write_file;

namespace {

const fs::path kSecrets = fs::path(VX_FIXTURES_DIR) / "secrets";

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << command;
  return out;
}

Value parse_file(const fs::path& p) { return vx::json::parse(read_file(p)); }

class ConnectionFiles : public AdaptorsTest {};

TEST_F(ConnectionFiles, SaveThenLoadGivesTheSameConnectionUntested) {
  auto conn = adaptor->connect("Sales", details_of({{"host", "db.local"}, {"port", 5432}, {"password", "p\xc3\xa4ss!"}}));
  conn->proxy_id = "px1";
  conn->max_threads = 4;
  conn->metadata_cache_enabled = false;
  conn->small_table_max_records = 10;
  conn->is_production = true;
  conn->redirect_localhost = true;
  conn->valid = true;
  conn->errors = std::vector<std::string>{"old"};
  conn->save();

  const std::string text = read_file(root() / "Sales" / "connection.json");
  EXPECT_EQ(text.find("p\xc3\xa4ss"), std::string::npos);
  EXPECT_EQ(text.find("\"connection_details\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  const Value stored = vx::json::parse(text);
  for (const char* key : {"encrypted_connection_details", "adaptor_name", "proxy", "table_count", "directory",
                          "json_filepath", "cache_filepath", "relationships_cache_filepath", "filepath", "server",
                          "supports_create_tables"}) {
    EXPECT_NE(stored.as_map().find(key), nullptr) << key;
  }
  EXPECT_TRUE(stored.as_map().find("proxy")->is_none());

  auto loaded = Connection::load_from_json(stored);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->id, conn->id);
  EXPECT_EQ(loaded->name, "Sales");
  EXPECT_EQ(loaded->connection_details, conn->connection_details);
  EXPECT_EQ(loaded->proxy_id, std::optional<std::string>("px1"));
  EXPECT_EQ(loaded->max_threads, 4);
  EXPECT_FALSE(loaded->metadata_cache_enabled);
  EXPECT_EQ(loaded->small_table_max_records, 10);
  EXPECT_TRUE(loaded->is_production);
  EXPECT_TRUE(loaded->redirect_localhost);
  EXPECT_EQ(loaded->created_at, conn->created_at);
  EXPECT_EQ(loaded->updated_at, conn->updated_at);
  EXPECT_FALSE(loaded->valid.has_value());
  EXPECT_FALSE(loaded->errors.has_value());
  EXPECT_FALSE(loaded->warnings.has_value());

  const std::string first = stored.as_map().find("encrypted_connection_details")->as_string();
  conn->save();
  const Value again = parse_file(root() / "Sales" / "connection.json");
  EXPECT_NE(again.as_map().find("encrypted_connection_details")->as_string(), first);
}

TEST_F(ConnectionFiles, OlderFormsLoad) {
  // Details in clear, no cache flag, no thread count, no times.
  Value old = vx::json::parse(
      R"({"id": "c1", "name": "Old", "adaptor_id": "fixture-adaptor", "db_type": "SQLITE",
          "metadata_cache_enabled": null, "connection_details": {"file_path": "/tmp/x.db"}})");
  auto conn = Connection::load_from_json(old);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->connection_details, details_of({{"file_path", "/tmp/x.db"}}));
  EXPECT_TRUE(conn->metadata_cache_enabled);
  EXPECT_EQ(conn->max_threads, 1);
  EXPECT_EQ(adaptor->last_params.find("db_type")->as_string(), "SQLITE");
  EXPECT_TRUE(adaptor->last_params.find("db_driver")->is_none());
  conn->save();
  const std::string text = read_file(root() / "Old" / "connection.json");
  EXPECT_EQ(text.find("/tmp/x.db"), std::string::npos);

  // A database file without db_type cannot say its kind.
  old.as_map().erase(Value("db_type"));
  EXPECT_THROW((void)Connection::load_from_json(old), vx::KeyError);
}

TEST_F(ConnectionFiles, EachBranchPassesItsNamedValues) {
  auto rest = InMemoryAdaptor::make("API Adaptor", "Shop API");
  auto csv = InMemoryAdaptor::make("CSV Adaptor", "Files");
  vx::adaptors::ADAPTORS.append_all({rest, csv});

  Value api = vx::json::parse(
      R"({"id": "a1", "name": "Shop", "api_root": "https://top/", "verify_ssl": null, "auth_scheme_id": "basic",
          "connection_details": {"api_root": "https://inner/", "user": "u"}})");
  api.as_map().set(Value("adaptor_id"), Value(rest->id));
  ASSERT_TRUE(Connection::load_from_json(api));
  const ValueMap& p = rest->last_params;
  EXPECT_EQ(p.find("connection_details")->as_map().find("api_root")->as_string(), "https://top/");
  EXPECT_TRUE(p.find("verify_ssl")->as_bool());
  EXPECT_EQ(p.find("auth_scheme_id")->as_string(), "basic");
  EXPECT_TRUE(p.find("adaptor_version")->is_none());
  EXPECT_TRUE(p.find("default_timeout_seconds")->is_none());

  Value files = vx::json::parse(
      R"({"id": "f1", "name": "Files", "path": "", "proxy_id": "px", "connection_details": {"path": "/data/csv"}})");
  files.as_map().set(Value("adaptor_id"), Value(csv->id));
  auto conn = Connection::load_from_json(files);
  ASSERT_TRUE(conn);
  EXPECT_EQ(csv->last_params.find("path")->as_string(), "/data/csv");
  EXPECT_EQ(csv->last_params.find("proxy_id"), nullptr);
  EXPECT_EQ(conn->proxy_id, std::optional<std::string>("px"));  // restored afterwards
  EXPECT_EQ(conn->type(), "CSVConnection");

  auto odd = InMemoryAdaptor::make("Spreadsheet Adaptor");
  vx::adaptors::ADAPTORS.append(odd);
  files.as_map().set(Value("adaptor_id"), Value(odd->id));
  try {
    (void)Connection::load_from_json(files);
    FAIL();
  } catch (const vx::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown adaptor type: Spreadsheet Adaptor");
  }
}

TEST_F(ConnectionFiles, RestoredSettingsAndTimes) {
  Value data = vx::json::parse(
      R"({"id": "c9", "name": "T", "adaptor_id": "fixture-adaptor", "db_type": "POSTGRESQL",
          "connection_details": {}, "created_at": "2024-01-02T03:04:05Z", "updated_at": ""})");
  {
    vx::adaptors::ContainerModeOverride container(true);
    auto conn = Connection::load_from_json(data);
    EXPECT_TRUE(conn->redirect_localhost);
    EXPECT_EQ(vx::model::timestamp_text(conn->created_at), "2024-01-02T03:04:05Z");
    EXPECT_NE(conn->updated_at, conn->created_at);  // the time of loading
  }
  vx::adaptors::ContainerModeOverride desktop(false);
  EXPECT_FALSE(Connection::load_from_json(data)->redirect_localhost);
  data.as_map().set(Value("created_at"), Value("yesterday"));
  EXPECT_THROW((void)Connection::load_from_json(data), vx::model::ModelValidationError);
}

TEST_F(ConnectionFiles, MissingAdaptorGivesNothingAndOneErrorLine) {
  const std::string line = "Failed to open connection 'Lost' - adaptor 'Gone' with id 'nope' could not be found.";
  const int before = app_log_count(line);
  Value data = vx::json::parse(
      R"({"id": "x", "name": "Lost", "adaptor_id": "nope", "adaptor_name": "Gone",
          "encrypted_connection_details": "zz,zz,zz"})");
  EXPECT_EQ(Connection::load_from_json(data), nullptr);
  EXPECT_EQ(app_log_count(line), before + 1);
}

TEST_F(ConnectionFiles, NamesThatAreNotOneFolderAreRefusedBeforeAnyFileWork) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "../escape"}) {
    ValueMap params;
    params.set(Value("name"), Value(bad));
    params.set(Value("connection_details"), Value::map());
    EXPECT_THROW((void)adaptor->make_connection(params), vx::model::ModelValidationError) << bad;

    auto conn = adaptor->connect("Fine");
    conn->name = bad;
    EXPECT_THROW(conn->save(), vx::ValueError) << bad;
    EXPECT_THROW(conn->remove(), vx::ValueError) << bad;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "escape"));
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(ConnectionFiles, AFolderHoldingAnotherConnectionIsNotOverwritten) {
  auto first = adaptor->connect("Same", details_of({{"host", "one"}}));
  first->save();
  const std::string before = read_file(root() / "Same" / "connection.json");
  auto second = adaptor->connect("Same", details_of({{"host", "two"}}));
  EXPECT_THROW(second->save(), vx::FileExists);
  EXPECT_EQ(read_file(root() / "Same" / "connection.json"), before);
  first->save();  // its own folder: fine
}

TEST_F(ConnectionFiles, SaveWritesTheTableCacheOnlyWhenMissing) {
  auto conn = adaptor->connect("Cached");
  conn->save();
  EXPECT_FALSE(fs::exists(root() / "Cached" / "cache.json"));  // no tables yet
  (void)conn->add_table("people", {"id", "name"}, "id");
  conn->save();
  const fs::path cache = root() / "Cached" / "cache.json";
  ASSERT_TRUE(fs::exists(cache));
  write_file(cache, R"({"tables": {}})");
  conn->save();
  EXPECT_EQ(read_file(cache), R"({"tables": {}})");
}

TEST_F(ConnectionFiles, RemoveTakesTheFolderAndTheLegacyFile) {
  auto conn = adaptor->connect("Gone");
  conn->remove();  // nothing there: no error
  conn->save();
  write_file(root() / "Gone.xml", "<c/>");
  conn->remove();
  EXPECT_FALSE(fs::exists(root() / "Gone"));
  EXPECT_FALSE(fs::exists(root() / "Gone.xml"));
  EXPECT_EQ(conn->filepath(), root() / "Gone.xml");
}

// --- the legacy XML form -------------------------------------------------

std::string xml(const std::string& attrs) { return "<connection " + attrs + "/>"; }

TEST_F(ConnectionFiles, LegacyXmlAttributes) {
  const std::string base = R"(adaptor_id="fixture-adaptor" adaptor_name="A" name="L" id="l1" )";
  const std::string plain_details = R"(connection_details="{&quot;connection_string&quot;: &quot;postgresql+asyncpg://h/db&quot;}" )";
  struct Case {
    std::string attrs;
    bool cache;
    std::int64_t threads;
    std::string db_type;
    std::string driver;
  } cases[] = {
      {base + plain_details + R"(metadata_cache_enabled="true")", false, 1, "POSTGRESQL", "asyncpg"},
      {base + plain_details + R"(metadata_cache_enabled="True" max_threads="None")", true, 1, "POSTGRESQL", "asyncpg"},
      {base + plain_details + R"(metadata_cache_enabled="True" max_threads="4" db_type="mysql" db_driver="aiomysql")",
       true, 4, "MYSQL", "aiomysql"},
      // db_type without db_driver: both from the connection string.
      {base + plain_details + R"(metadata_cache_enabled="False" db_type="mysql")", false, 1, "POSTGRESQL", "asyncpg"},
      {base + R"(connection_details="{&quot;connection_string&quot;: &quot;mssql+aioodbc://h/db&quot;}" )" +
           R"(metadata_cache_enabled="False")",
       false, 1, "SQL_SERVER", "aioodbc"},
  };
  for (const auto& c : cases) {
    auto conn = Connection::load_from_xml(vx::adaptors::ADAPTORS.snapshot(), xml(c.attrs));
    ASSERT_TRUE(conn) << c.attrs;
    EXPECT_EQ(conn->metadata_cache_enabled, c.cache) << c.attrs;
    EXPECT_EQ(conn->max_threads, c.threads) << c.attrs;
    EXPECT_EQ(adaptor->last_params.find("db_type")->as_string(), c.db_type) << c.attrs;
    EXPECT_EQ(adaptor->last_params.find("db_driver")->as_string(), c.driver) << c.attrs;
  }
  // No "+" before the first ":": the conversion fails.
  EXPECT_THROW((void)Connection::load_from_xml(
                   vx::adaptors::ADAPTORS.snapshot(),
                   xml(base + R"(connection_details="{&quot;connection_string&quot;: &quot;sqlite:///x&quot;}" )" +
                       R"(metadata_cache_enabled="True")")),
               vx::ValueError);
  // A missing required attribute fails.
  EXPECT_THROW((void)Connection::load_from_xml(vx::adaptors::ADAPTORS.snapshot(), xml(base + plain_details)),
               vx::KeyError);
}

TEST_F(ConnectionFiles, LegacyXmlRestAndCsvBranches) {
  auto rest = InMemoryAdaptor::make("API Adaptor");
  auto csv = InMemoryAdaptor::make("CSV Adaptor");
  const std::string common = R"(adaptor_name="A" name="L" id="l1" metadata_cache_enabled="True" )"
                             R"(connection_details="{&quot;path&quot;: &quot;/csv&quot;}" )";
  const auto adaptors = std::vector<vx::adaptors::AdaptorPtr>{rest, csv};
  vx::adaptors::ADAPTORS.append_all(adaptors);
  ASSERT_TRUE(Connection::load_from_xml(adaptors, xml(common + "adaptor_id=\"" + rest->id + "\"")));
  EXPECT_TRUE(rest->last_params.find("verify_ssl")->as_bool());
  EXPECT_EQ(rest->last_params.find("adaptor_version")->as_int(), 1);
  EXPECT_EQ(rest->last_params.find("default_timeout_seconds")->as_int(), 60);
  ASSERT_TRUE(Connection::load_from_xml(
      adaptors, xml(common + "adaptor_id=\"" + rest->id + R"(" verify_ssl="true" default_timeout_seconds="5")")));
  EXPECT_FALSE(rest->last_params.find("verify_ssl")->as_bool());
  EXPECT_EQ(rest->last_params.find("default_timeout_seconds")->as_int(), 5);

  auto conn = Connection::load_from_xml(
      adaptors, xml(common + "adaptor_id=\"" + csv->id + R"(" max_threads="8" proxy_id="p")"));
  ASSERT_TRUE(conn);
  EXPECT_EQ(csv->last_params.find("path")->as_string(), "/csv");
  EXPECT_EQ(conn->max_threads, 1);
  EXPECT_FALSE(conn->proxy_id.has_value());
}

TEST_F(ConnectionFiles, LegacyXmlWithoutItsAdaptorOrWithADocumentTypeIsNotRead) {
  EXPECT_EQ(Connection::load_from_xml({}, xml(R"(adaptor_id="x" adaptor_name="A" name="L" id="1" )"
                                              R"(metadata_cache_enabled="True" encrypted_connection_details="!!")")),
            nullptr);
  const std::string bomb =
      R"(<?xml version="1.0"?><!DOCTYPE c [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]>)"
      R"(<c adaptor_id="fixture-adaptor" adaptor_name="&b;" name="L" id="1" metadata_cache_enabled="True" )"
      R"(connection_details="{}"/>)";
  EXPECT_THROW((void)Connection::load_from_xml(vx::adaptors::ADAPTORS.snapshot(), bomb), vx::ValueError);
  const std::string external =
      R"(<?xml version="1.0"?><!DOCTYPE c SYSTEM "http://127.0.0.1:9/x.dtd"><c adaptor_id="fixture-adaptor"/>)";
  EXPECT_THROW((void)Connection::load_from_xml(vx::adaptors::ADAPTORS.snapshot(), external), vx::ValueError);
}

// --- files another implementation of the encryption wrote and reads --------

TEST_F(ConnectionFiles, FilesWrittenElsewhereLoadAndOursDecryptElsewhere) {
  auto conn = Connection::load_from_json(parse_file(kSecrets / "connection.json"));
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->connection_details, details_of({{"host", "db.example.com"},
                                                  {"port", 5432},
                                                  {"username", "ann"},
                                                  {"password", "s\xc3\xa9" "cret:@/"}}));
  EXPECT_EQ(conn->max_threads, 3);
  EXPECT_TRUE(conn->is_production);
  EXPECT_EQ(conn->small_table_max_records, 250);

  auto proxy = vx::adaptors::Proxy::load_from_file(kSecrets / "proxy.json");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->username, std::optional<std::string>("bob"));
  EXPECT_EQ(proxy->password, std::optional<std::string>("p\xc3\xa4ss w/rd"));

  auto legacy = Connection::load_from_xml(vx::adaptors::ADAPTORS.snapshot(), read_file(kSecrets / "Legacy.xml"));
  ASSERT_TRUE(legacy);
  EXPECT_EQ(adaptor->last_params.find("db_type")->as_string(), "SQL_SERVER");

  conn->save();
  proxy->name = "Office Here";
  proxy->save();
  const std::string out = run("/usr/bin/python3 " + (kSecrets / "secrets.py").string() + " " +
                              vx::test::kTestEncryptionKey + " read '" + conn->json_filepath().string() + "' '" +
                              proxy->json_filepath().string() + "'");
  EXPECT_EQ(out,
            "{\"connection_details\": {\"host\": \"db.example.com\", \"password\": \"s\xc3\xa9" "cret:@/\", \"port\": "
            "5432, \"username\": \"ann\"}}\n"
            "{\"credentials\": {\"password\": \"p\xc3\xa4ss w/rd\", \"username\": \"bob\"}}\n");
  proxy->remove();
}

}  // namespace
