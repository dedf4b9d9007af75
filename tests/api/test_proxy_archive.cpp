// Proxy export and import over real HTTP: the download name and header, the
// exported document (credentials only encrypted, and only when asked), and
// the import's name rules, refusals and warnings; nothing is left in the
// temporary folder.
#include <filesystem>
#include <string>
#include <vector>

#include "backend/adaptors/proxy.hpp"
#include "support/zip_builder.hpp"
#include "workspace_fixture.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// Follows a proxy out of the registry into a zip archive and back in through an upload. Proxies
// are created over HTTP or put straight into the registry the server shares with the test, and
// archives are opened in memory to read their proxy.json. The same registry is used to look at
// passwords, which the HTTP answers do not show. The import cases build on each other: an accepted
// one leaves a proxy and a folder that can make a later name count as taken.
const std::string kPassword = "Exp0rt-Secret-77";

class ProxyArchive : public WorkspaceApi {
 protected:
  // Returns just the id, which the export routes take; a refused body is reported here and the
  // test goes on.
  static std::string create(const Json& body) {
    const Answer a = post("/api/proxies", body);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json()["id"];
  }
  // A registered proxy, as a fill from disk would register it.
  static std::string register_named(const std::string& name) {
    // Goes around the create route and its name rules, which refuse a name that begins with a
    // drive letter. That allows names here whose characters matter only for the download header.
    // No folder is written.
    auto p = std::make_shared<adaptors::Proxy>();
    p->name = name;
    p->host = "h";
    p->port = 1;
    api::PROXIES.append(p);
    return p->id;
  }
  // Throws when the archive has no proxy.json, which fails the test at that point.
  static Json exported(const Answer& a) { return Json::parse(zip_members(a.body).at("proxy.json")); }
};

TEST_F(ProxyArchive, DownloadNames) {
  struct Case {
    std::string name, disposition;
  };
  // The colon, the semicolon and both quotes turn into underscores while spaces stay, so A: B; "C"
  // becomes A_ B_ _C_. A dot in the name is kept and .zip is added after it. Names outside ASCII
  // switch to the filename* form.
  const std::vector<Case> cases = {
      {"A: B; \"C\"", R"(attachment; filename="A_ B_ _C_.zip")"},
      {"plain-name.v2", R"(attachment; filename="plain-name.v2.zip")"},
      // Sent percent-encoded; the test client decodes header values.
      {"Zürich", "attachment; filename*=utf-8''Zürich.zip"},
      {"Αθήνα", "attachment; filename*=utf-8''Αθήνα.zip"},
  };
  for (const auto& c : cases) {
    const Answer a = get("/api/proxies/" + register_named(c.name) + "/export");
    ASSERT_EQ(a.status, 200) << c.name << a.body;
    EXPECT_EQ(a.headers.find("Content-Type")->second, "application/zip");
    EXPECT_EQ(a.headers.find("Content-Disposition")->second, c.disposition) << c.name;
  }
  EXPECT_TRUE(temp_leftovers().empty());
}

TEST_F(ProxyArchive, ExportedDocument) {
  const std::string id =
      create({{"name", "Büro"}, {"host", "10.0.0.1"}, {"port", 8080}, {"username", "u"}, {"password", kPassword}});
  // Has a username but no password, for the case where credentials are asked for and there are
  // none to encrypt.
  const std::string user_only = create({{"name", "user only"}, {"host", "h"}, {"port", 1}, {"username", "u"}});

  const Answer plain = get("/api/proxies/" + id + "/export");
  const auto members = zip_members(plain.body);
  ASSERT_EQ(members.size(), 1u);
  const std::string text = members.at("proxy.json");
  EXPECT_NE(text.find("\"name\": \"B\\u00fcro\""), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  Json doc = Json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  // Neither the username nor any credentials field appears when credentials were not asked for;
  // has_auth alone tells that the proxy has some.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "host", "port", "type", "description", "is_active",
                                            "created_at", "updated_at", "url", "directory", "json_filepath",
                                            "has_auth"}));
  EXPECT_EQ(doc["url"], "http://10.0.0.1:8080");

  const Json first = exported(get("/api/proxies/" + id + "/export?include_credentials=true"));
  const Json second = exported(get("/api/proxies/" + id + "/export?include_credentials=true"));
  EXPECT_TRUE(first["encrypted_credentials"].is_string());
  // The same credentials encrypt to a different text each time, so two exports cannot be compared
  // to see whether the password is the same.
  EXPECT_NE(first["encrypted_credentials"], second["encrypted_credentials"]);
  // The username alone is not exported as credentials, even on request.
  EXPECT_TRUE(exported(get("/api/proxies/" + user_only + "/export?include_credentials=true"))["encrypted_credentials"]
                  .is_null());
  for (const auto& text : {plain.body, first.dump(), log_text()}) EXPECT_EQ(text.find(kPassword), std::string::npos);

  // Both encrypted exports bring the same credentials back.
  for (const Json& doc_with : {first, second}) {
    const Answer a = upload_file("/api/proxies/import", "p.json", doc_with.dump());
    ASSERT_EQ(a.status, 200) << a.body;
    // The original still holds the name, hence one warning. A second one would mean that the
    // credentials were not taken from the file.
    EXPECT_TRUE(a.json()["warnings"].size() == 1);  // renamed only
    // Looks in the registry because the proxy view gives no more than the password's length.
    auto imported = api::PROXIES.find_first([&](const adaptors::Proxy& p) { return p.id == a.json()["entity_id"]; });
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->password, kPassword);
    EXPECT_EQ(imported->username, "u");
  }

  // A value that is not a boolean is refused and not read as false.
  EXPECT_EQ(get("/api/proxies/" + id + "/export?include_credentials=maybe").status, 422);
  // Stored on disk but not in the registry: the export does not look.
  api::PROXIES.clear();
  const Answer missing = get("/api/proxies/" + id + "/export");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.detail(), "Proxy " + id + " not found");
}

TEST_F(ProxyArchive, ImportCases) {
  const std::string base_id = create({{"name", "Base"}, {"host", "h"}, {"port", 3128}});
  const std::string archive = get("/api/proxies/" + base_id + "/export").body;
  // A folder without a registered proxy. It is enough to make the name count as taken, so
  // importing "X (1)" has to yield "X (1) (1)".
  fs::create_directories(settings().PROXIES / "X (1)");
  // Exactly at the limit of 100 characters. The suffix " (1)" would bring it to 104, so a conflict
  // on this name cannot be solved by renaming and the import is refused.
  const std::string name100(100, 'n');
  create({{"name", name100}, {"host", "h"}, {"port", 1}});
  const std::string other_key_credentials =
      "00112233445566778899aabbccddeeff,00112233445566778899aabbccddeeff,0011223344";
  // Left without its closing brace on purpose: a case adds further members and the brace, or the
  // brace alone.
  const std::string doc = R"({"host": "h", "port": 1)";
  const std::string bom = "\xEF\xBB\xBF";
  const std::string creds_warning = "Credentials not included in import. Please configure credentials manually.";

  struct Case {
    std::string what, filename, content;
    int status;
    // For a refusal this is the beginning of the detail, so wording that comes from the JSON
    // parser need not be repeated.
    std::string name_or_detail;  // the stored name, or the refusal's detail
    std::vector<std::string> warnings;
  };
  // The order matters: "own export again" gets (2) because the case before it took (1), and "no
  // name again" works the same way. An empty name, "." and ".." lead to folders that already
  // exist, so they are given a suffix and not refused. A credentials key set to null brings no
  // warning, while a clear username and password do. A byte order mark is accepted inside an
  // archive and refused in a plain .json upload.
  const std::vector<Case> cases = {
      {"own export", "Base.zip", archive, 200, "Base (1)", {"Proxy renamed to 'Base (1)' to avoid conflict", creds_warning}},
      {"own export again", "Base.zip", archive, 200, "Base (2)", {"Proxy renamed to 'Base (2)' to avoid conflict", creds_warning}},
      {"suffix on a suffixed name", "x.json", doc + R"J(, "name": "X (1)"})J", 200, "X (1) (1)",
       {"Proxy renamed to 'X (1) (1)' to avoid conflict", creds_warning}},
      {"no name", "x.json", doc + "}", 200, "Imported Proxy", {creds_warning}},
      {"no name again", "x.json", doc + "}", 200, "Imported Proxy (1)",
       {"Proxy renamed to 'Imported Proxy (1)' to avoid conflict", creds_warning}},
      {"empty name", "x.json", doc + R"(, "name": ""})", 200, " (1)",
       {"Proxy renamed to ' (1)' to avoid conflict", creds_warning}},
      {"dot", "x.json", doc + R"(, "name": "."})", 200, ". (1)", {"Proxy renamed to '. (1)' to avoid conflict", creds_warning}},
      {"dot dot", "x.json", doc + R"(, "name": ".."})", 200, ".. (1)",
       {"Proxy renamed to '.. (1)' to avoid conflict", creds_warning}},
      {"upper-case extension", "proxy.JSON", doc + R"(, "name": "Upper"})", 200, "Upper", {creds_warning}},
      {"null credentials", "x.json", doc + R"(, "name": "NullCreds", "encrypted_credentials": null})", 200,
       "NullCreds", {}},
      {"clear credentials", "x.json", doc + R"(, "name": "Clear", "username": "a", "password": "b"})", 200, "Clear",
       {creds_warning}},
      {"BOM inside an archive", "b.zip", make_zip({{"proxy.json", bom + doc + R"(, "name": "Bom"})"}}), 200, "Bom",
       {creds_warning}},
      {"taken 100 characters", "x.json", doc + R"(, "name": ")" + name100 + R"("})", 400,
       "Error importing proxy: 1 validation error for Proxy", {}},
      {"other installation's key", "x.json",
       doc + R"(, "name": "Foreign", "encrypted_credentials": ")" + other_key_credentials + R"("})", 400,
       "Error importing proxy: The credentials in this file cannot be decrypted here: they were exported by another "
       "installation. Export the proxy again without credentials.",
       {}},
      {"BOM in a .json upload", "x.json", bom + doc + "}", 400,
       "Error importing proxy: Unexpected UTF-8 BOM (decode using utf-8-sig)", {}},
      {"invalid JSON", "x.json", "{", 400, "Error importing proxy: ", {}},
      {"not a zip", "x.zip", "PK nothing", 400, "Error importing proxy: File is not a zip file", {}},
      {"no file name", "", doc + "}", 400, "Filename is required", {}},
      {"txt after json", "proxy.json.txt", doc + "}", 400, "Invalid file type. Must be .zip or .json", {}},
      {"only an extension", ".json", doc + "}", 400, "Invalid file type. Must be .zip or .json", {}},
      {"member in a folder", "e.zip", make_zip({{"export/proxy.json", doc + "}"}}), 400,
       "ZIP file must contain proxy.json", {}},
      {"a list", "x.json", "[1]", 400, "Proxy data must be a JSON object", {}},
      {"no host", "x.json", R"({"port": 1})", 400, "Proxy data must include host", {}},
      {"no port", "x.json", R"({"host": "h"})", 400, "Proxy data must include port", {}},
      {"slash in the name", "x.json", doc + R"(, "name": "a/b"})", 400, "Invalid proxy name 'a/b'", {}},
      {"drive in the name", "x.json", doc + R"(, "name": "C:evil"})", 400, "Invalid proxy name 'C:evil'", {}},
      {"a lone surrogate in the name", "x.json", doc + R"(, "name": "a\ud800"})", 400,
       "Invalid proxy name: the value is not valid UTF-8 text", {}},
      {"a NUL in the name", "x.json", doc + R"(, "name": "a\u0000b"})", 400,
       "Invalid proxy name: the value cannot contain a NUL character", {}},
  };
  for (const auto& c : cases) {
    const auto before = api::PROXIES.size();
    const Answer a = upload_file("/api/proxies/import", c.filename, c.content);
    // Fatal, because later cases count on the names taken by earlier ones.
    ASSERT_EQ(a.status, c.status) << c.what << ": " << a.body;
    // Checked before the branch, so refused uploads must clean up their temporary files as well.
    EXPECT_TRUE(temp_leftovers().empty()) << c.what;
    if (c.status != 200) {
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(a.detail().rfind(c.name_or_detail, 0), 0u) << c.what << ": " << a.detail();
      EXPECT_EQ(api::PROXIES.size(), before) << c.what;
      continue;
    }
    const Json r = a.json();
    EXPECT_EQ(r["entity_type"], "proxy");
    EXPECT_EQ(r["entity_name"], c.name_or_detail) << c.what;
    // The archive carries the id of the proxy it was exported from. Keeping it would give two
    // registered proxies the same id.
    EXPECT_NE(r["entity_id"], base_id);
    EXPECT_EQ(r["message"], "Proxy '" + c.name_or_detail + "' imported successfully");
    // Having no warnings is reported as null, not as an empty list.
    if (c.warnings.empty()) {
      EXPECT_TRUE(r["warnings"].is_null()) << c.what;
    } else {
      EXPECT_EQ(r["warnings"], Json(c.warnings)) << c.what;
    }
    // The folder carries the final name, with its suffix, not the name found in the file.
    EXPECT_TRUE(fs::exists(settings().PROXIES / c.name_or_detail / "proxy.json")) << c.what;
    EXPECT_EQ(get("/api/proxies/" + r["entity_id"].get<std::string>()).status, 200) << c.what;
  }
  // Nothing was ever written into the proxies folder itself or above it.
  EXPECT_FALSE(fs::exists(settings().PROXIES / "proxy.json"));
  EXPECT_FALSE(fs::exists(settings().PROXIES.parent_path() / "proxy.json"));
  auto clear = api::PROXIES.find_first([](const adaptors::Proxy& p) { return p.name == "Clear"; });
  ASSERT_TRUE(clear);
  // The clear password was taken over even though the import warned that credentials were not
  // included.
  EXPECT_EQ(clear->password, "b");
}

}  // namespace
}  // namespace vx::test
