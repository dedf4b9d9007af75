// The replies of attachment downloads, attachment metadata pages, HTML pages
// and batch writes, on fixture replies.
#include "backend/adaptors/api/endpoint_response/attachment_responses.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/endpoints/registry.hpp"
#include "backend/core/base64.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "http_reply.hpp"

namespace vx::adaptors::api {
namespace {

using test::FixtureAnswer;

// Reads an endpoint through the registry and casts it to the expected class. Kinds with "Multiple"
// in their name get the members that describe how records are sent; the others get a schema
// version in that place.
template <class Kind>
std::shared_ptr<Kind> endpoint_of(const std::string& kind, const std::string& extra = "") {
  auto e = std::dynamic_pointer_cast<Kind>(endpoint_from_json(json::parse(
      R"({"name": ")" + kind + R"(", "identifier": "e", "method": "GET", "endpoint_info": {}, "inherit_headers": true)" +
      (extra.empty() ? "" : ", " + extra) + ", " + (kind.find("Multiple") != std::string::npos
          ? R"("record_format_method": {"type": "Field-Value Dictionary"}, "remove_null_fields": false, "send_record_list_in_data": true)"
          : R"("schema_version": 1)") + "}")));
  // A function that returns a value cannot use ASSERT, so a wrong kind is reported here and null
  // is still returned.
  EXPECT_TRUE(e) << kind;
  return e;
}

// A path setting as a fixed value with no assignment. The text is pasted in unescaped.
std::string constant(const std::string& text) { return R"({"value": ")" + text + R"(", "assignment": null})"; }

class AttachmentResponsesTest : public ::testing::Test {
 protected:
  // Declared before replies, which is built from it; members are initialised in order of
  // declaration.
  test::FixtureService service;
  test_support::ReplySource replies{service};
};

TEST_F(AttachmentResponsesTest, DownloadsRoundTrip) {
  // The length is passed because the text contains a zero byte: 8 + 1 + 8 characters, then the
  // zero and 0xFF make 19. Without it the string would stop at 17.
  const std::string bytes("line one\nline two\0\xFF", 19);
  struct Case {
    std::string format;
    std::string body;
    std::optional<std::int64_t> given_size;
    std::string base64;
    std::int64_t size;
  };
  // A binary body is encoded for storage, while a base64 body is already in that form. Both give
  // the same base64_data and 19 decoded bytes. In the third case the size of 4 stands although 19
  // bytes arrived.
  const std::vector<Case> cases{
      {"binary", bytes, std::nullopt, base64_encode(bytes), 19},
      {"base64", base64_encode(bytes), std::nullopt, base64_encode(bytes), 19},
      {"binary", bytes, 4, base64_encode(bytes), 4},  // a size given is kept
  };
  for (const auto& c : cases) {
    auto endpoint = endpoint_of<ExtractAttachmentEndpoint>(
        "Extract Attachment", R"("attachment_response_format": ")" + c.format + "\"");
    AttachmentMetadata wanted;
    wanted.file_name = "notes.txt";
    wanted.file_size = c.given_size;
    wanted.record_id = Value(7);
    ExtractAttachmentResponse r(*endpoint, nullptr, replies.of(FixtureAnswer::text(c.body, "application/octet-stream")),
                                wanted);
    // These two stop the test at once, since the lines below dereference the attachment.
    ASSERT_TRUE(r.is_success) << ::testing::PrintToString(r.errors);
    ASSERT_TRUE(r.attachment);
    EXPECT_EQ(r.attachment->base64_data, c.base64) << c.format;
    EXPECT_EQ(r.attachment->decoded_data(), bytes);
    EXPECT_EQ(r.attachment->file_size, c.size);
    // The type follows the file name notes.txt, not the reply's application/octet-stream.
    EXPECT_EQ(r.attachment->file_type, "text/plain");
    EXPECT_EQ(r.attachment->record_id, Value(7));
  }
  auto endpoint = endpoint_of<ExtractAttachmentEndpoint>("Extract Attachment", R"("attachment_response_format": "base64")");
  AttachmentMetadata wanted;
  wanted.file_name = "bad.bin";
  // Spaces and "!" lie outside the base64 alphabet. The failure shows in is_success and errors,
  // with no attachment, and is not thrown from the constructor.
  ExtractAttachmentResponse bad(*endpoint, nullptr, replies.of(FixtureAnswer::text("not base64!", "text/plain")), wanted);
  EXPECT_FALSE(bad.is_success) << "content that does not decode";
  EXPECT_FALSE(bad.attachment);
  EXPECT_FALSE(bad.errors.empty());
  ExtractAttachmentResponse missing(*endpoint, nullptr, replies.of(FixtureAnswer::json("{}", 404)), wanted);
  EXPECT_FALSE(missing.is_success);
  EXPECT_FALSE(missing.attachment);
}

TEST_F(AttachmentResponsesTest, DescribesAttachmentsOfAPage) {
  // No paths are set for size or record id, so those stay empty even though the first file's reply
  // includes a size of 3.
  const std::string paths = R"("record_list_path": )" + constant("files") + R"(, "attachment_file_name_path": )" +
                            constant("name") + R"(, "attachment_url_path": )" + constant("href");
  auto endpoint = endpoint_of<AttachmentMetadataEndpoint>("Extract Attachment Metadata", paths);
  ExtractAttachmentMetadataResponse page(
      *endpoint, nullptr,
      replies.of(FixtureAnswer::json(R"({"files": [{"name": "a.txt", "href": "http://h/a", "size": 3}, {"name": "b.txt"}]})")),
      0);
  ASSERT_TRUE(page.is_success);
  ASSERT_EQ(page.attachment_metadata_list.size(), 2U);
  EXPECT_EQ(page.attachment_metadata_list[0].url, "http://h/a");
  EXPECT_EQ(page.attachment_metadata_list[0].file_size, std::nullopt) << "no size path configured";
  EXPECT_TRUE(page.attachment_metadata_list[0].record_id.is_none());
  // A missing address is allowed and leaves url unset; a missing file name is not, as the last
  // page below shows.
  EXPECT_EQ(page.attachment_metadata_list[1].url, std::nullopt);

  // A page without files is a success with an empty list, not a failure.
  ExtractAttachmentMetadataResponse empty(*endpoint, nullptr, replies.of(FixtureAnswer::json(R"({"files": []})")), 0);
  EXPECT_TRUE(empty.is_success);
  EXPECT_TRUE(empty.attachment_metadata_list.empty());

  // The second entry has no name. The whole page fails with it, and the valid "a.txt" is dropped
  // as well.
  ExtractAttachmentMetadataResponse nameless(
      *endpoint, nullptr, replies.of(FixtureAnswer::json(R"({"files": [{"name": "a.txt"}, {"href": "x"}]})")), 0);
  EXPECT_FALSE(nameless.is_success) << "a description without a file name";
  EXPECT_TRUE(nameless.attachment_metadata_list.empty()) << "none survives";
  EXPECT_FALSE(nameless.errors.empty());
}

TEST_F(AttachmentResponsesTest, HtmlIsTheReplyText) {
  // An XPath is configured, yet the response keeps the whole reply text, tags included.
  auto endpoint = endpoint_of<ExtractHTMLEndpoint>("Extract HTML", R"("html_xpath": "//div")");
  ExtractHTMLEndpointResponse r(*endpoint, nullptr, replies.of(FixtureAnswer::text("<div>hi</div>", "text/html")));
  EXPECT_TRUE(r.is_success);
  EXPECT_EQ(r.text, "<div>hi</div>");
  EXPECT_EQ(r.response_type, ResponseType::OTHER);
}

TEST_F(AttachmentResponsesTest, BatchWritesGiveFivePositionalLists) {
  struct Case {
    std::string paths;
    std::string body;
    int status;
    std::string expected;  // the five lists' reprs
  };
  // Just record "b" has an error member, so the path over the errors finds one value for three
  // records. The warnings are a plain list whose empty strings must survive.
  const std::string body = R"({"results": [{"id": "a", "ok": true}, {"id": "b", "ok": false, "error": "bad"},
      {"id": "c", "ok": true}], "warnings": ["", "w", ""]})";
  // A plain key that is absent ("ids") gives None, while a "$" path without matches gives an empty
  // list. Paths left unset give empty lists too. With status 500 the body is not read and the five
  // lists are None, although the same body yields ids at status 200.
  const std::vector<Case> cases{
      {R"("ids_path": )" + constant("$.results[*].id"), body, 200, "['a', 'b', 'c'] [] [] [] []"},
      {R"("ids_path": )" + constant("$.results[*].id") + R"(, "error_messages_path": )" + constant("$.results[*].error") +
           R"(, "warning_messages_path": )" + constant("warnings") + R"(, "success_flags_path": )" +
           constant("$.results[*].ok"),
       body, 200, "['a', 'b', 'c'] ['bad'] ['', 'w', ''] [True, False, True] []"},
      {R"("ids_path": )" + constant("ids"), body, 200, "None [] [] [] []"},
      {R"("ids_path": )" + constant("$.nothing[*]"), body, 200, "[] [] [] [] []"},
      {R"("ids_path": )" + constant("$.results[*].id"), body, 500, "None None None None None"},
  };
  for (const char* kind : {"Insert Multiple", "Update Multiple"}) {
    for (const auto& c : cases) {
      // Both kinds cast to InsertMultipleEndpoint, and the update response reads either of them,
      // so one table of cases serves both.
      auto endpoint = endpoint_of<InsertMultipleEndpoint>(kind, c.paths);
      UpdateMultipleEndpointResponse r(*endpoint, nullptr, replies.of(FixtureAnswer::json(c.body, c.status)));
      // The lists are joined as Python reprs, which keeps None and [] apart in the comparison.
      EXPECT_EQ(py_repr(r.target_ids) + " " + py_repr(r.error_messages) + " " + py_repr(r.warning_messages) + " " +
                    py_repr(r.success_flags) + " " + py_repr(r.skipped_flags),
                c.expected)
          << kind << " " << c.paths;
    }
  }
  // The malformed path passes when the endpoint is read. It is refused with ValueError once a
  // response applies it, which is why just the response is built inside EXPECT_THROW.
  auto invalid = endpoint_of<InsertMultipleEndpoint>("Insert Multiple", R"("ids_path": )" + constant("$[?("));
  EXPECT_THROW(InsertMultipleEndpointResponse(*invalid, nullptr, replies.of(FixtureAnswer::json(body))), ValueError);
}

}  // namespace
}  // namespace vx::adaptors::api
