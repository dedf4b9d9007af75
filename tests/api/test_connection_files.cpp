// The files of a CSV connection, and connections exported and imported as
// ZIP or JSON files, over HTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include "support/zip_builder.hpp"

#include <cstring>
#include <fstream>

#include "backend/data_model/unicode_text.hpp"
#include "api/native_process.hpp"
#include "api/raw_client.hpp"
#include "connections_fixture.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// The folder need not exist yet: the upload test saves a connection on a folder it never creates
// itself. The check is an EXPECT because GoogleTest's fatal ASSERT macros cannot be used in a
// function that returns a value.
std::string save_csv(const std::string& name, const fs::path& folder) {
  Answer r = ConnectionsApi::post("/api/connections/save", Json{{"type", "CSVConnection"},
                                                                {"adaptor_id", "csv"},
                                                                {"name", name},
                                                                {"connection_details", {{"path", folder.string()}}}});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json()["id"];
}

// The content type is the same for each import, so `filename` alone tells the service whether it
// gets a ZIP or a JSON file.
Answer import_file(const std::string& filename, const std::string& content) {
  return ConnectionsApi::upload("/api/connections/import", {{"file", content, filename, "application/octet-stream"}});
}

// Looks for names with a leading dot directly in `root`, not in its subfolders. The import test
// uses it to see that a refused import left no staged entry behind.
bool hidden_entries(const fs::path& root) {
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path().filename().string().starts_with(".")) return true;
  }
  return false;
}

TEST_F(ConnectionsApi, CsvFilesUploadListDelete) {
  const fs::path data = dir.path() / "data";
  const std::string id = save_csv("Files", data);
  // Both files are planted so that their removal can be seen: what was derived from the old set of
  // files is stale once new ones arrive, and the upload has to drop it.
  write_file(root() / "Files" / "cache.json", "{}");
  write_file(root() / "Files" / "relationships.json", "{}");

  // Name cleaning: what the client sends and what is stored.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"my file (1).csv", "my file _1_.csv"}, {"../../x.csv", ".._.._x.csv"}, {"C:\\temp\\a.csv", "C__temp_a.csv"},
      {"a/b.csv", "a_b.csv"},                 {"résumé.csv", "résumé.csv"},   {"data.txt", "data.txt.csv"},
      {"DATA.CSV", "DATA.CSV"}};
  httplib::MultipartFormDataItems items;
  for (const auto& [sent, stored] : names) items.push_back({"files", "1,2\n", sent, "text/csv"});
  // A part without a file name is passed over and does not fail the request, which is why the
  // answer has exactly as many entries as `names`.
  items.push_back({"files", "ignored", "", "text/csv"});
  Answer up = upload("/api/connections/" + id + "/csv-files/upload", items);
  ASSERT_EQ(up.status, 200) << up.body;
  const Json stored = up.json();
  ASSERT_EQ(stored.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Entries are answered in the order sent. In "../../x.csv" each slash becomes an underscore
    // while the dots stay, giving the single component ".._.._x.csv". "data.txt" gets .csv added,
    // but "DATA.CSV" does not, as the extension is compared without regard to case.
    EXPECT_EQ(stored[i]["name"], names[i].second);
    EXPECT_EQ(stored[i]["size"], 4);
    EXPECT_TRUE(fs::exists(data / names[i].second)) << names[i].second;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "x.csv"));
  EXPECT_FALSE(fs::exists(root() / "Files" / "cache.json"));
  EXPECT_FALSE(fs::exists(root() / "Files" / "relationships.json"));
  for (const auto& e : fs::directory_iterator(data)) EXPECT_FALSE(e.path().filename().string().starts_with(".upload"));

  // Listing: .csv of any case, regular files only, by lower-cased name;
  // `modified` is local time, microseconds only when there are some.
  fs::create_directories(data / "folder.csv");
  write_file(data / "notes.txt", "x");
  write_file(data / "B.csv", "b");
  const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Cutting the time to whole seconds makes the listed `modified` predictable in length:
  // 2025-01-02T03:04:05 has 19 characters, and a fraction would make it longer.
  fs::last_write_time(data / "B.csv", std::chrono::floor<std::chrono::seconds>(stamp));
  Answer listed = get("/api/connections/" + id + "/csv-files");
  ASSERT_EQ(listed.status, 200);
  std::vector<std::string> order;
  for (const auto& f : listed.json()) order.push_back(f["name"]);
  // Plain byte order would put B.csv, C__temp_a.csv and DATA.CSV before a_b.csv. Lower-cased,
  // B.csv falls after a_b.csv, and DATA.CSV comes before data.txt.csv because "c" sorts before "t"
  // after the shared "data.".
  EXPECT_EQ(order, (std::vector<std::string>{".._.._x.csv", "a_b.csv", "B.csv", "C__temp_a.csv", "DATA.CSV",
                                             "data.txt.csv", "my file _1_.csv", "résumé.csv"}));
  for (const auto& f : listed.json()) {
    if (f["name"] == "B.csv") {
      EXPECT_EQ(f["modified"].get<std::string>().size(), 19u) << f.dump();
    }
  }

  // Deletion: names that leave the folder or are no file.
  const fs::path outside = dir.path() / "outside.csv";
  write_file(outside, "secret");
  // The link's name lies inside the folder but its target does not, so the check must follow links
  // and not only compare names.
  fs::create_symlink(outside, data / "link.csv");
  struct Case {
    std::string name;
    int status;
    std::string detail;
  };
  // 400 means the name does not resolve to a place below the folder, 404 that it does but no
  // regular file is there. That is why the directory folder.csv is "not found" and is not removed.
  for (const auto& c : std::vector<Case>{{"..", 400, "Invalid file name"},
                                         {"link.csv", 400, "Invalid file name"},
                                         {".", 400, "Invalid file name"},
                                         {"missing.csv", 404, "File 'missing.csv' not found"},
                                         {"folder.csv", 404, "File 'folder.csv' not found"}}) {
    Answer r = del("/api/connections/" + id + "/csv-files/" + c.name);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.detail(), c.detail) << c.name;
  }
  // Names holding separators never arrive as one path segment; the service
  // refuses them all the same.
  api::ConnectionService service(id);
  // Three ways out of the folder: climbing directly, an absolute path, which replaces the base
  // when std::filesystem joins the two, and climbing after first entering a subfolder.
  for (const std::string& name : std::vector<std::string>{"../outside.csv", outside.string(), "sub/../../outside.csv"}) {
    EXPECT_THROW(service.delete_csv_file(name), ValueError) << name;
  }
  EXPECT_TRUE(fs::exists(outside));
  // The upload removed the earlier cache.json, so a new one is needed to show that a deletion
  // drops it too.
  write_file(root() / "Files" / "cache.json", "{}");
  // Deletion is not limited to .csv: notes.txt is left out of the listing and can still be removed
  // by name.
  Answer removed = del("/api/connections/" + id + "/csv-files/notes.txt");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.json()["message"], "File 'notes.txt' deleted successfully");
  EXPECT_FALSE(fs::exists(data / "notes.txt"));
  EXPECT_FALSE(fs::exists(root() / "Files" / "cache.json"));
  EXPECT_NE(log_text().find("Deleted CSV file 'notes.txt' from connection " + id), std::string::npos);

  // A symlinked upload target outside is refused as well.
  Answer via_link = upload("/api/connections/" + id + "/csv-files/upload", {{"files", "new", "link.csv", "text/csv"}});
  EXPECT_EQ(via_link.status, 400);
  // Had the upload written through the link, the file outside would now read "new".
  EXPECT_EQ(read_file(outside), "secret");
}

// An upload that ends before its declared length, or whose part never
// reaches its closing boundary, is refused whole: no file is stored under
// the part's name, nor anything else in the folder.
TEST_F(ConnectionsApi, CutShortUploadsStoreNothing) {
  const fs::path data = dir.path() / "data";
  // Made beforehand because fs::is_empty throws on a path that does not exist, and the folder must
  // be seen to stay empty.
  fs::create_directories(data);
  const std::string id = save_csv("Cut", data);
  const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"people.csv\"\r\n"
                           "Content-Type: text/csv\r\n\r\nid,name\r\n1,Ann\r\n2,Bob\r\n";
  const std::string whole = part + "--XyZ--\r\n";
  // The declared length is a parameter of its own so that it can differ from the body. An ordinary
  // HTTP client would work it out itself and could not send such a request.
  auto request = [&](const std::string& body, size_t declared) {
    return "POST /api/connections/" + id + "/csv-files/upload HTTP/1.1\r\nHost: localhost:" +
           std::to_string(server_->port()) +
           "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " + std::to_string(declared) +
           "\r\n\r\n" + body;
  };
  struct Case {
    std::string name, bytes;
  };
  // The first case is a well-formed form whose header promises 15 bytes more than are sent. The
  // second keeps to its declared length, but the form itself is unfinished. They fail at different
  // levels and must get the same answer.
  for (const auto& c : std::vector<Case>{{"15 bytes short", request(whole, whole.size() + 15)},
                                         {"no closing boundary", request(part, part.size())}}) {
    vx::testing::RawClient raw(server_->port());
    ASSERT_TRUE(raw.send(c.bytes)) << c.name;
    raw.finish_sending();
    const std::string answer = raw.receive_all(std::chrono::seconds(30));
    EXPECT_EQ(vx::testing::status_of(answer), 400) << c.name << ": " << answer;
    EXPECT_EQ(vx::testing::body_of(answer), R"({"detail":"Incomplete request body"})") << c.name;
    // An empty folder rules out temporary files as well as people.csv.
    EXPECT_TRUE(fs::is_empty(data)) << c.name;
  }
  // The same bytes, complete, are stored.
  vx::testing::RawClient raw(server_->port());
  ASSERT_TRUE(raw.send(request(whole, whole.size())));
  // Only the head is read here, as an HTTP/1.1 server may keep the connection open after a
  // complete request.
  const std::string answer = raw.receive_head(std::chrono::seconds(30));
  EXPECT_EQ(vx::testing::status_of(answer), 200) << answer;
  // The line break before the boundary belongs to the boundary.
  EXPECT_EQ(read_file(data / "people.csv"), "id,name\r\n1,Ann\r\n2,Bob");
}

// A name cut short by a NUL names another file: refused before the service
// sees it, and by the service's path check for its own callers.
TEST_F(ConnectionsApi, CsvFileNamesWithNulDeleteNothing) {
  const fs::path data = dir.path() / "data";
  const std::string id = save_csv("Zero", data);
  write_file(data / "f.csv", "a\n1\n");
  // "%00" decodes to a NUL. Taken as a C string the name would end there and mean f.csv, a file
  // that does exist.
  Answer r = del("/api/connections/" + id + "/csv-files/f.csv%00");
  EXPECT_EQ(r.status, 422) << r.body;
  // The length 10 is given because a std::string made from the bare literal would stop at the NUL
  // and hold only "f.csv", which could be deleted.
  try {
    api::ConnectionService(id).delete_csv_file(std::string("f.csv\0.txt", 10));
    ADD_FAILURE() << "a name holding a NUL was taken";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid file name");
  }
  EXPECT_TRUE(fs::exists(data / "f.csv"));
}

TEST(ContentDisposition, QuotedOnlyWhenEncodingChangesNothing) {
  namespace http = api::http;
  // Percent-encoding would leave this name as it is, so it goes quoted. In the others a quote
  // would end the quoted string early, a line break would start a new header, and each é becomes
  // its two UTF-8 bytes, %C3%A9.
  EXPECT_EQ(http::content_disposition("log-20250101_101010.csv"), "attachment; filename=\"log-20250101_101010.csv\"");
  EXPECT_EQ(http::content_disposition("a\"b.csv"), "attachment; filename*=utf-8''a%22b.csv");
  EXPECT_EQ(http::content_disposition("x\r\nSet-Cookie: y"), "attachment; filename*=utf-8''x%0D%0ASet-Cookie%3A%20y");
  EXPECT_EQ(http::content_disposition("résumé.csv"), "attachment; filename*=utf-8''r%C3%A9sum%C3%A9.csv");
}

TEST_F(ConnectionsApi, PathCheckComparesWholeComponents) {
  const fs::path base = dir.path() / "csv";
  fs::create_directories(base);
  fs::create_directories(dir.path() / "csv2");
  // Compared as text, ".../csv2/a.csv" begins with ".../csv" and would pass. Compared by
  // component, "csv2" is not "csv".
  EXPECT_THROW(api::ConnectionService::validate_path_within_directory(dir.path() / "csv2" / "a.csv", base), ValueError);
  // The folder itself is refused too: a path must lie below it. The next line shows that a path
  // need not exist to be accepted, as "sub" is never created.
  EXPECT_THROW(api::ConnectionService::validate_path_within_directory(base, base), ValueError);
  EXPECT_NO_THROW(api::ConnectionService::validate_path_within_directory(base / "sub" / "a.csv", base));
}

TEST_F(ConnectionsApi, ExportNamesAndMembers) {
  // Download names keep letters and numbers of any script, ". _ -" and
  // spaces; quotes, separators and colons become "_".
  EXPECT_EQ(unicode::replace_unsafe_name_characters("Sales / EU: Q4"), "Sales _ EU_ Q4");
  EXPECT_EQ(unicode::replace_unsafe_name_characters("a\"b\\c"), "a_b_c");
  const std::string crm = save_csv("CRM (1)", dir.path());
  const std::string umlaut = save_csv("Müller-Daten", dir.path());
  // The line ends are CRLF on purpose; the exported member is expected with plain LF.
  write_file(root() / "CRM (1)" / "cache.json", "{\r\n \"t\": 1\r\n}");

  Answer plain = get("/api/connections/" + crm + "/export");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.headers.find("Content-Type")->second, "application/zip");
  EXPECT_EQ(plain.headers.find("Content-Disposition")->second, "attachment; filename=\"CRM _1_.zip\"");
  auto members = zip_members(plain.body);
  // cache.json exists for this connection but is left out, since it was not asked for.
  ASSERT_EQ(members.size(), 1u);
  const Json conn = Json::parse(members["connection.json"]);
  EXPECT_FALSE(conn.contains("connection_details"));
  EXPECT_FALSE(conn.contains("encrypted_connection_details"));
  EXPECT_EQ(conn["name"], "CRM (1)");

  Answer full = get("/api/connections/" + crm + "/export?include_credentials=true&include_cache=true");
  members = zip_members(full.body);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_TRUE(Json::parse(members["connection.json"]).contains("encrypted_connection_details"));
  // Asking for credentials adds them in encrypted form only. The readable details appear in
  // neither kind of export.
  EXPECT_FALSE(Json::parse(members["connection.json"]).contains("connection_details"));
  EXPECT_EQ(members["cache.json"], "{\n \"t\": 1\n}");

  Answer other = get("/api/connections/" + umlaut + "/export?include_cache=true");
  // The header is taken from the raw response so that no client parsing can change the encoded
  // name.
  EXPECT_NE(testing::raw_head(server_->port(), "/api/connections/" + umlaut + "/export")
                .find("Content-Disposition: attachment; filename*=utf-8''M%C3%BCller-Daten.zip\r\n"),
            std::string::npos);
  // The cache was asked for but this connection has none: the member is left out and the export
  // still succeeds.
  EXPECT_EQ(zip_members(other.body).size(), 1u);
  const std::string text = zip_members(other.body)["connection.json"];
  EXPECT_NE(text.find("M\\u00fcller-Daten"), std::string::npos);
}

TEST_F(ConnectionsApi, ImportRenamesWarnsAndStagesNothingOnFailure) {
  const std::string crm = save_csv("CRM", dir.path());
  write_file(root() / "CRM" / "cache.json", "{\"cached\": true}");
  const std::string archive = get("/api/connections/" + crm + "/export?include_cache=true").body;
  // An empty folder without a connection is enough to take the name "CRM (1)", so the import has
  // to go on to "CRM (2)".
  fs::create_directories(root() / "CRM (1)");

  Answer first = import_file("Backup.ZIP", archive);
  ASSERT_EQ(first.status, 200) << first.body;
  const Json result = first.json();
  EXPECT_EQ(result["entity_type"], "connection");
  EXPECT_EQ(result["entity_name"], "CRM (2)");
  EXPECT_NE(result["entity_id"], crm);
  EXPECT_EQ(result["message"], "Connection 'CRM (2)' imported successfully");
  EXPECT_EQ(result["warnings"], Json::array({"Connection renamed to 'CRM (2)' to avoid conflict",
                                             "Credentials not included in import. Please configure credentials manually.",
                                             "Metadata cache imported from export file."}));
  EXPECT_EQ(read_file(root() / "CRM (2)" / "cache.json"), "{\"cached\": true}");
  EXPECT_EQ(api::CONNECTIONS.size(), 2u);

  // With credentials, as JSON, under a free name: no warnings.
  Json with_keys = Json::parse(zip_members(get("/api/connections/" + crm + "/export?include_credentials=true").body)
                                   ["connection.json"]);
  with_keys["name"] = "Fresh";
  Answer json_import = import_file("conn.json", with_keys.dump());
  ASSERT_EQ(json_import.status, 200) << json_import.body;
  // No warnings is a null, not an empty list.
  EXPECT_TRUE(json_import.json()["warnings"].is_null());

  // Refusals: nothing stored, nothing staged.
  Json foreign = with_keys;
  // The name is used nowhere else, so a folder called Foreign could only come from this refused
  // import.
  foreign["name"] = "Foreign";
  foreign["encrypted_connection_details"] =
      "00112233445566778899aabbccddeeff,00112233445566778899aabbccddeeff,abcd";
  Json no_adaptor = with_keys;
  no_adaptor.erase("adaptor_id");
  Json unknown_adaptor = with_keys;
  unknown_adaptor["adaptor_id"] = "nope";
  struct Case {
    std::string filename, content;
    std::string detail_part;
  };
  // A member that declares more than the limit is refused before reading.
  std::string oversized = make_zip({{"connection.json", with_keys.dump()}}, true);
  for (const char* sig : {"PK\x03\x04", "PK\x01\x02"}) {
    const std::size_t at = oversized.find(sig);
    // In a ZIP file the uncompressed size stands 22 bytes into a local header ("PK", 3, 4) and 24
    // bytes into a central directory entry ("PK", 1, 2). Both are overwritten so that the two
    // agree, whichever one a reader uses. The field may be unaligned, hence memcpy.
    const std::size_t field = at + (sig[2] == 3 ? 22 : 24);
    const std::uint32_t huge = 0x7FFFFFFF;
    std::memcpy(oversized.data() + field, &huge, 4);
  }
  // A name is judged by its last extension: ".json" has only a leading dot, and "conn.json.txt"
  // ends in .txt. In nested.zip connection.json lies in a subfolder, which does not count. The
  // name and content checks stop the rest before anything is stored.
  for (const auto& c : std::vector<Case>{
           {"connection", "{}", "Invalid file type. Must be .zip or .json"},
           {".json", "{}", "Invalid file type. Must be .zip or .json"},
           {"conn.json.txt", "{}", "Invalid file type. Must be .zip or .json"},
           {"nested.zip", make_zip({{"export/connection.json", "{}"}}), "ZIP file must contain connection.json"},
           {"no-adaptor.json", no_adaptor.dump(), "Connection data must include adaptor_id"},
           {"unknown.json", unknown_adaptor.dump(), "Adaptor with id 'nope' not found. Install the adaptor first."},
           {"foreign.json", foreign.dump(), "cannot be decrypted here"},
           {"broken.json", "{oops", "Error importing connection: "},
           {"notzip.zip", "not a zip", "Error importing connection: "},
           {"big.zip", oversized, "larger than"},
       }) {
    Answer r = import_file(c.filename, c.content);
    EXPECT_EQ(r.status, 400) << c.filename << ": " << r.body;
    // Only a part of the message is compared, because some go on with text of their own, such as
    // the parser's error after "Error importing connection: ".
    EXPECT_NE(r.detail().find(c.detail_part), std::string::npos) << c.filename << ": " << r.body;
  }
  EXPECT_FALSE(fs::exists(root() / "Foreign"));
  EXPECT_FALSE(hidden_entries(root()));
  // The three are CRM, CRM (2) and Fresh; the ten refused files added none.
  EXPECT_EQ(api::CONNECTIONS.size(), 3u);

  // The new connections come back after a restart.
  const Json listed = get("/api/connections?force_fetch=true").json();
  // The empty list of invalid connections shows that no refused import left a folder that fails to
  // load.
  EXPECT_EQ(listed["connections"].size(), 3u);
  EXPECT_TRUE(listed["invalid_connections"].empty());
}

}  // namespace
}  // namespace vx::test
