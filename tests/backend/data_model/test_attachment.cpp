/*
 * Checks an attachment's way from file name and base64 text to a completed object and its JSON
 * form. The constructor fills a missing type from the name and a missing size from the decoded
 * data, so the tests of guessing and decoding come first. Matching, loading from disk and JSON
 * reading then rely on those filled fields.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backend/core/base64.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/attachment.hpp"
#include "backend/data_model/json_form.hpp"

namespace vx {
namespace {

TEST(Mimetype, ByExtensionIgnoringCaseWithAFallback) {
  // The extension is matched without regard to case. A leading dot, as in .bashrc, starts a name
  // and not an extension, so it gets the fallback type.
  const std::pair<const char*, const char*> cases[] = {
      {"report.PDF", "application/pdf"},     {"a/b/photo.jpeg", "image/jpeg"}, {"notes.txt", "text/plain"},
      {"README", "application/octet-stream"}, {"x.unknownext", "application/octet-stream"},
      {".bashrc", "application/octet-stream"}, {"data.csv", "text/csv"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(guess_mimetype(name), type) << name;
}

TEST(Base64, EncodesAndDecodesLeniently) {
  const std::pair<const char*, const char*> round[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}};
  for (const auto& [raw, b64] : round) {
    EXPECT_EQ(base64_encode(raw), b64);
    EXPECT_EQ(base64_decode(b64), raw);
  }
  // Characters outside the standard alphabet are skipped. That includes - and _, which are not
  // read as the URL-safe digits: Y-W_Jj becomes YWJj, which is abc.
  EXPECT_EQ(base64_decode("YW\nJj"), "abc");
  EXPECT_EQ(base64_decode("Y-W_Jj"), "abc");
  try {
    (void)base64_decode("YWJ");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Incorrect padding");
  }
  // Five characters leave one over after a full group of four. One character carries 6 bits, less
  // than a byte, so no padding could complete it and the error differs from the one above.
  try {
    (void)base64_decode("YWJjZ");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4");
  }
}

TEST(Attachment, CompletionFillsTypeAndSize) {
  struct Case {
    const char* name;
    std::optional<std::string> type;
    std::optional<std::int64_t> size;
    const char* data;
    const char* expected_type;
    std::optional<std::int64_t> expected_size;
  };
  // An empty type and a size of 0 count as not given. Given values win even when they disagree
  // with the data: 5 is kept although YWJj decodes to 3 bytes. With empty data the size stays
  // unset.
  const Case cases[] = {
      {"a.png", std::nullopt, std::nullopt, "YWJj", "image/png", 3},
      {"a.png", "", 0, "YWJj", "image/png", 3},
      {"a.png", "text/x-mine", 5, "YWJj", "text/x-mine", 5},
      {"noext", std::nullopt, std::nullopt, "", "application/octet-stream", std::nullopt},
  };
  for (const auto& c : cases) {
    Attachment a(c.name, std::nullopt, c.data, c.type, c.size);
    EXPECT_EQ(a.file_type, c.expected_type);
    EXPECT_EQ(a.file_size, c.expected_size);
  }
  // Without a size the constructor has to decode the data, so bad base64 throws at once. With a
  // size given, as below, the error appears only when the data is decoded.
  EXPECT_THROW(Attachment("a", std::nullopt, "YWJ"), ValueError);
  Attachment sized("a", std::nullopt, "YWJ", std::nullopt, 4);
  EXPECT_THROW((void)sized.decoded_data(), ValueError);
}

TEST(Attachment, MatchByNameAndKnownSizes) {
  const auto meta = [](const char* name, std::optional<std::int64_t> size) {
    AttachmentMetadata m;
    m.file_name = name;
    m.file_size = size;
    return m;
  };
  struct Case {
    AttachmentMetadata a, b;
    bool match;
  };
  // A missing size or a size of 0 means unknown and matches any size. Two known sizes must be
  // equal, and names are compared with case.
  const Case cases[] = {
      {meta("f", std::nullopt), meta("f", 10), true}, {meta("f", 0), meta("f", 10), true},
      {meta("f", 10), meta("f", 11), false},          {meta("f", 10), meta("f", 10), true},
      {meta("F", std::nullopt), meta("f", std::nullopt), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.match(c.b), c.match);
  Attachment file("f", std::nullopt, "YWJj");
  EXPECT_TRUE(meta("f", 3).match(file));
  EXPECT_FALSE(meta("f", 4).match(file));
}

TEST(Attachment, LoadFromPath) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("vx_attach_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto empty = (dir / "empty.txt").string();
  std::ofstream(empty).close();
  const auto full = (dir / "data.bin").string();
  // The length is passed because the text starts with a NUL byte, which would end a C string. The
  // temporary stream closes at the end of the statement, so the file is complete before it is
  // loaded.
  std::ofstream(full, std::ios::binary) << std::string("\x00\x01\xff", 3);
  auto e = Attachment::load_from_path(empty);
  EXPECT_EQ(e.file_name, "empty.txt");
  // An empty file has the known size 0, unlike an attachment built from empty data with no size,
  // where it stays unset.
  EXPECT_EQ(e.file_size, 0);
  EXPECT_EQ(e.base64_data, "");
  EXPECT_EQ(e.file_type, "text/plain");
  EXPECT_EQ(e.url, empty);
  auto f = Attachment::load_from_path(full);
  EXPECT_EQ(f.file_size, 3);
  EXPECT_EQ(f.decoded_data(), std::string("\x00\x01\xff", 3));
  EXPECT_THROW((void)Attachment::load_from_path((dir / "missing").string()), FileNotFound);
  std::filesystem::remove_all(dir);
}

TEST(AttachmentJson, FormsAndRefusals) {
  auto m = AttachmentMetadata::from_json(json::parse(R"({"file_name": "f"})"));
  EXPECT_EQ(json::dump(m.to_json()),
            R"({"record_id": null, "file_name": "f", "file_type": null, "file_size": null, "url": null, "schema_version": 1})");
  auto id = AttachmentMetadata::from_json(json::parse(R"({"file_name": "f", "record_id": 7})"));
  EXPECT_TRUE(id.record_id == Value(7));
  EXPECT_TRUE(id.record_id.is_int());
  // An integer id keeps its kind, but a fractional one is refused instead of being rounded.
  EXPECT_THROW((void)AttachmentMetadata::from_json(json::parse(R"({"file_name": "f", "record_id": 1.5})")), ValidationError);
  EXPECT_THROW((void)AttachmentMetadata::from_json(json::parse(R"({"file_size": 3})")), ValidationError);

  // The url key must be present, though it may be null as in the next case, where the unknown key
  // x is dropped.
  EXPECT_THROW((void)Attachment::from_json(json::parse(R"({"file_name": "f", "base64_data": "YWJj"})")), ValidationError);
  auto a = Attachment::from_json(json::parse(R"({"file_name": "f.txt", "url": null, "base64_data": "YWJj", "x": 1})"));
  const std::string text = json::dump(a.to_json());
  EXPECT_EQ(text,
            R"({"file_name": "f.txt", "file_type": "text/plain", "file_size": 3, "url": null, "base64_data": "YWJj", "record_id": null})");
  // Reading the written form back and writing it again must give the same text, so no field is
  // lost or changed on the way.
  EXPECT_EQ(json::dump(Attachment::from_json(json::parse(text)).to_json()), text);
  // The printed form leaves out the file's data; the repr of a cell below must do the same.
  EXPECT_EQ(a.to_string().find("YWJj"), std::string::npos);
  // Inside a value (a record cell), it is written in its own JSON form.
  const Value cell(std::static_pointer_cast<ObjectBase>(std::make_shared<Attachment>(a)));
  EXPECT_EQ(json::dump(json_ready(Value::list({cell}))), "[" + text + "]");
  EXPECT_EQ(py_repr(cell).find("YWJj"), std::string::npos);
}

}  // namespace
}  // namespace vx
