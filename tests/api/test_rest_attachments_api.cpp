// The attachments of a REST connection's record over the explorer API: the
// metadata through the table's Extract Attachment Metadata endpoint, and a
// download from the address the metadata gives, on another host of the
// fixture service (127.0.0.2), which receives no credentials.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "api/services/adaptors.hpp"
#include "backend/core/base64.hpp"
#include "connections_fixture.hpp"
#include "settings/settings.hpp"
#include "support/fixture_service.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// Writes an adaptor with two tables to disk, saves a connection built on it, and reads attachments
// through the explorer's routes while a fixture service journals what it is sent. SetUp must have
// written the adaptor before save() posts a connection naming its id, and save() must have set the
// connection's id before a test builds its URLs. Table items leads to a file on another host and
// docs to one on the connection's own host, so the two tests expect opposite Authorization headers
// on the download. The process id in the names keeps parallel runs apart.
const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorId = "files-" + kSuffix;
const std::string kToken = "tok-41b7d2";

// The JSON is joined as plain text without escaping, so no argument may hold a quote or backslash
// that would end a string early. `extra` is the exception: it is spliced in as ready-made members
// after a comma, and an empty one would leave that comma dangling before the closing brace.
std::string endpoint(const std::string& kind, const std::string& id, const std::string& url, const std::string& extra) {
  return R"({"name": ")" + kind + R"(", "id": ")" + id + R"(", "identifier": ")" + id +
         R"(", "method": "GET", "url": ")" + url +
         R"(", "endpoint_info": {"params": [], "data": [], "headers": [], "custom_data": null}, "inherit_headers": true, )" +
         extra + "}";
}

// A table whose attachments are listed by `meta` and fetched by `down`.
std::string table(const std::string& name, const std::string& meta, const std::string& down) {
  // The actions refer to endpoints by id, so `meta` and `down` must equal ids passed to
  // endpoint(). The endpoints' <id> placeholder takes the record's key: record 5 of items turns
  // items/<id>/files into items/5/files under the root.
  return R"({"type": "APITable", "name": ")" + name + R"(", "primary_key_field_name": "id", )"
         R"("fields": {"id": {"name": "id", "type_name": "Integer"}}, )"
         R"("specific_action_set": {"adaptor_id": ")" + kAdaptorId + R"(", )"
         R"("extract_attachment_metadata": {"action_type": "endpoint", "endpoint_id": ")" + meta + R"("}, )"
         R"("extract_attachment": {"action_type": "endpoint", "endpoint_id": ")" + down + R"("}}})";
}

class RestAttachmentsApi : public ConnectionsApi {
 protected:
  void SetUp() override {
    ConnectionsApi::SetUp();
    adaptor_dir = settings().ADAPTORS / ("Files " + kSuffix);
    fs::create_directories(adaptor_dir);
    // Wraps a member name as a path without an assignment: path("url") gives {"value": "url",
    // "assignment": null}.
    const auto path = [](const std::string& p) { return R"({"value": ")" + p + R"(", "assignment": null})"; };
    // Both download endpoints have <attachment_url> as their whole URL, so the address in the
    // metadata decides which host is asked. The second pair differs in reading a file type too and
    // in declaring the body base64.
    write_file(adaptor_dir / ("Files " + kSuffix + ".json"),
               R"({"type_name": "API Adaptor", "name": "Files )" + kSuffix + R"(", "id": ")" + kAdaptorId +
                   R"(", "auth_schemes": [{"type_name": "Bearer Token", "id": "bearer"}], "endpoints": [)" +
                   endpoint("Extract Attachment Metadata", "meta", "items/<id>/files",
                            R"("record_list_path": )" + path("files") + R"(, "attachment_file_name_path": )" +
                                path("name") + R"(, "attachment_url_path": )" + path("url")) +
                   ", " + endpoint("Extract Attachment", "down", "<attachment_url>", R"("attachment_response_format": "binary")") +
                   ", " +
                   endpoint("Extract Attachment Metadata", "meta64", "docs/<id>/files",
                            R"("record_list_path": )" + path("files") + R"(, "attachment_file_name_path": )" +
                                path("name") + R"(, "attachment_url_path": )" + path("url") +
                                R"(, "attachment_file_type_path": )" + path("type")) +
                   ", " + endpoint("Extract Attachment", "down64", "<attachment_url>", R"("attachment_response_format": "base64")") +
                   R"(], "tables": {"items": )" + table("items", "meta", "down") + R"(, "docs": )" +
                   table("docs", "meta64", "down64") + "}}");
    (void)api::AdaptorService::all(true);
    // The metadata names an absolute address on the other host. Only the items routes are set
    // here; the docs test adds its own.
    service.route(FixtureHost::primary, "GET", "/api/items/5/files",
                  {FixtureAnswer::json(R"({"files": [{"name": "a.txt", "url": ")" +
                                       service.url(FixtureHost::other, "/cdn/a.txt") + R"("}]})")});
    service.route(FixtureHost::other, "GET", "/cdn/a.txt", {FixtureAnswer::text("from elsewhere", "text/plain")});
  }
  // A failed ASSERT leaves only this function, which is why callers check HasFatalFailure() before
  // going on. `id` then stays empty, and TearDown takes that to mean there is nothing to delete.
  void save() {
    Answer saved = post("/api/connections/save",
                        Json{{"type", "APIConnection"},
                             {"adaptor_id", kAdaptorId},
                             {"name", "Files API " + kSuffix},
                             {"auth_scheme_id", "bearer"},
                             {"connection_details",
                              {{"api_root", service.url(FixtureHost::primary, "/api/")}, {"bearer_token", kToken}}}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    id = saved.json()["id"].get<std::string>();
  }
  void TearDown() override {
    // The connection is deleted while its adaptor still exists, and the base class is torn down
    // last, the reverse of SetUp.
    if (!id.empty()) (void)del("/api/connections/" + id + "/delete");
    fs::remove_all(adaptor_dir);
    ConnectionsApi::TearDown();
  }

  FixtureService service;
  fs::path adaptor_dir;
  std::string id;
};

TEST_F(RestAttachmentsApi, ARecordsFilesAreListedAndComeDownWithoutCredentialsElsewhere) {
  save();
  if (HasFatalFailure()) return;
  const std::string base = "/api/connections/" + id + "/records/items/5/attachments";

  Answer listed = get(base);
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.json().size(), 1U);
  EXPECT_EQ(listed.json()[0]["file_name"], "a.txt");
  // Checked before the download, while the metadata request is still the last one in the journal.
  EXPECT_EQ(service.journal().back().header("Authorization"), "Bearer " + kToken);

  Answer downloaded = get(base + "/a.txt/download");
  ASSERT_EQ(downloaded.status, 200) << downloaded.body;
  EXPECT_EQ(downloaded.body, "from elsewhere");
  // Exactly one request reached the other host; the count also guards back() against an empty
  // journal.
  ASSERT_EQ(service.journal(FixtureHost::other).size(), 1U);
  EXPECT_EQ(service.journal(FixtureHost::other).back().header("Authorization"), "");

  // A file the record does not have.
  EXPECT_EQ(get(base + "/missing.txt/download").status, 404);
}

TEST_F(RestAttachmentsApi, ABase64FileFromTheConnectionsOwnHostComesDownAsItsBytes) {
  // Every byte value, NUL and the high ones included, as the service sends
  // it: base64 text in the body.
  std::string bytes;
  // The string carries its length, so the NUL at index 0 does not cut it short, and the later
  // comparison covers all 256 bytes.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  service.route(FixtureHost::primary, "GET", "/api/docs/9/files",
                {FixtureAnswer::json(R"({"files": [{"name": "all.bin", "type": "application/octet-stream", "url": ")" +
                                     service.url(FixtureHost::primary, "/api/blobs/all") + R"("}]})")});
  // 256 is 85 groups of three bytes plus one, so the encoded text also ends in an incomplete group
  // that the decoder has to handle.
  service.route(FixtureHost::primary, "GET", "/api/blobs/all", {FixtureAnswer::text(base64_encode(bytes), "text/plain")});
  save();
  if (HasFatalFailure()) return;
  const std::string base = "/api/connections/" + id + "/records/docs/9/attachments";

  Answer listed = get(base);
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.json().size(), 1U) << listed.body;
  EXPECT_EQ(listed.json()[0]["file_name"], "all.bin");
  Answer downloaded = get(base + "/all.bin/download");
  ASSERT_EQ(downloaded.status, 200) << downloaded.body;
  EXPECT_EQ(downloaded.body, bytes);
  // The connection's own host gets its credentials with the download.
  EXPECT_EQ(service.journal().back().target, "/api/blobs/all");
  EXPECT_EQ(service.journal().back().header("Authorization"), "Bearer " + kToken);
  // The route SetUp placed on the other host stays unused, so the bytes came from the connection's
  // own host alone.
  EXPECT_TRUE(service.journal(FixtureHost::other).empty());
}

}  // namespace
}  // namespace vx::test
