// The attachments of a REST connection: each operation handed to the
// action in the table's slot (refused with its message, before any
// request, when there is none), downloads from another host without the
// connection's credentials, and the inline path that reads each record's
// metadata by one filtered extract: its choice of record, its warnings and
// a stop that ends it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/action_set.hpp"
#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/base64.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table_union.hpp"
#include "backend/filter/query.hpp"
#include "backend/logging/csv_logging.hpp"
#include "held_metadata.hpp"
#include "rest_adaptor_fixture.hpp"
#include "support/fixture_service.hpp"

namespace vx::test {
namespace {

using namespace adaptors::api;
using adaptors::ExtractOptions;
using adaptors::RecordList;
using RestTable = adaptors::api::APITable;

std::string text(const std::string& s) { return R"({"value": )" + json::dump(Value(s)) + R"(, "assignment": null})"; }

std::string endpoint_json(const std::string& kind, const std::string& id, const std::string& url,
                          const std::string& extra = "") {
  return R"({"name": ")" + kind + R"(", "id": ")" + id + R"(", "identifier": ")" + id + R"(", "method": "GET", "url": )" +
         text(url) + R"(, "endpoint_info": {}, "inherit_headers": true)" + (extra.empty() ? "" : ", " + extra) + "}";
}

// A REST connection whose record stream the test gives: the inline path
// only needs the records a filtered extract returns.
class ScriptedReadConnection final : public APIConnection {
 public:
  struct Read {
    std::string key_field;
    Value key;
    std::optional<std::int64_t> limit;
  };
  std::function<RecordList(const Read&)> answer;
  std::vector<Read> reads;

  adaptors::RecordChunks extract(const std::shared_ptr<Table>&, const ExtractOptions& options) override {
    Read read;
    if (const auto* basic = dynamic_cast<const filter::BasicQuery*>(options.query.get()); basic && !basic->query_dict.empty()) {
      read.key_field = basic->query_dict[0].first;
      read.key = basic->query_dict[0].second.value;
    }
    read.limit = options.limit;
    reads.push_back(read);
    if (options.stop_check) options.stop_check();
    RecordList chunk = answer(read);
    std::vector<RecordList> chunks;
    if (!chunk.empty()) chunks.push_back(std::move(chunk));
    return from_vector(std::move(chunks));
  }
};

class ConnectionAttachments : public RestAdaptorTest {
 protected:
  void SetUp() override {
    RestAdaptorTest::SetUp();
    adaptor = load(R"({"name": "Files", "id": "files", "version": 1, "endpoints": [)" +
                   endpoint_json("Extract", "list", "items",
                                 R"("record_list_path": )" + text("items") + R"(, "attachment_list_path": )" + text("files")) +
                   ", " +
                   endpoint_json("Extract Attachment Metadata", "meta", "items/<id>/files",
                                 R"("record_list_path": )" + text("files") + R"(, "attachment_file_name_path": )" +
                                     text("name") + R"(, "attachment_url_path": )" + text("url")) +
                   ", " + endpoint_json("Extract Attachment", "down", "<attachment_url>", R"("attachment_response_format": "binary")") +
                   ", " + endpoint_json("Insert Attachment", "up", "items/<record_id>/files", R"("send_attachment_in_data": false)") + "]}");
    auto up = std::static_pointer_cast<InsertAttachmentEndpoint>(adaptor->find_endpoint("up"));
    up->method = "POST";
    up->endpoint_info.add_data(Value("file"), projects::ValueOrFormula::formula("attachment"));
  }

  // A table with `slots` ("slot": {action}) and an integer key `id`
  // (`key` "" for a table without a key field).
  static std::shared_ptr<RestTable> table(const std::string& slots, const std::string& key = "id") {
    auto t = std::dynamic_pointer_cast<RestTable>(read_table_annotated(json::parse(
        R"({"type": "APITable", "name": "items", "id": "t-items", )" +
        (key.empty() ? std::string() : R"("primary_key_field_name": ")" + key + R"(", )") +
        R"("fields": {"id": {"name": "id", "type_name": "Integer"}}, "specific_action_set": {"adaptor_id": "files")" +
        (slots.empty() ? "" : ", " + slots) + "}}")));
    t->adaptor_id = "files";
    return t;
  }
  static std::string endpoint_slot(const std::string& slot, const std::string& id) {
    return json::dump(Value(slot)) + R"(: {"action_type": "endpoint", "endpoint_id": ")" + id + R"("})";
  }

  static RecordPtr record(const std::shared_ptr<Table>& t, Value id,
                          std::optional<std::vector<AttachmentMetadata>> metadata = std::nullopt) {
    RecordInit init;
    init.table = t;
    ValueMap data;
    data.set(Value("id"), std::move(id));
    init.data = RecordData::from_map(data);
    init.attachment_metadata = std::move(metadata);
    return Record::make(std::move(init));
  }
  static std::vector<AttachmentMetadata> files(const std::vector<std::string>& names) {
    std::vector<AttachmentMetadata> out;
    for (const auto& n : names) {
      AttachmentMetadata m;
      m.file_name = n;
      out.push_back(m);
    }
    return out;
  }

  std::shared_ptr<APIConnection> connect(const std::string& root) {
    return std::dynamic_pointer_cast<APIConnection>(adaptor->make_connection(json::parse(
        R"({"id": "c1", "name": "Files", "connection_details": {"api_root": ")" + root + R"("}})").as_map()));
  }
  std::shared_ptr<ScriptedReadConnection> scripted() {
    auto c = std::make_shared<ScriptedReadConnection>();
    ValueMap fields;
    fields.set(Value("type"), Value("APIConnection"));
    fields.set(Value("id"), Value("c2"));
    fields.set(Value("name"), Value("Inline"));
    fields.set(Value("adaptor_id"), Value("files"));
    fields.set(Value("adaptor_version"), Value(1));
    fields.set(Value("connection_details"), json::parse(R"({"api_root": "http://127.0.0.1:9/"})"));
    c->init(fields);
    return c;
  }

  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& line : log->take_held()) {
      if (line.level == LogLevel::WARNING) out.push_back(line.message);
    }
    return out;
  }

  adaptors::OperationOptions options() {
    adaptors::OperationOptions o;
    o.logger = log.get();
    return o;
  }

  std::shared_ptr<APIAdaptor> adaptor;
  std::unique_ptr<Logging> log = Logging::holding(LogLevel::DEBUG);
};

TEST_F(ConnectionAttachments, EachOperationGoesToItsSlotOrIsRefusedBeforeAnyRequest) {
  FixtureService service;
  service.route("GET", "/api/items/5/files",
                {FixtureAnswer::json(R"({"files": [{"name": "a.txt", "url": ")" + service.url(FixtureHost::other, "/cdn/a") + R"("}]})")});
  service.route(FixtureHost::other, "GET", "/cdn/a", {FixtureAnswer::text("from elsewhere", "text/plain")});
  service.route("POST", "/api/items/5/files", {FixtureAnswer::json(R"({"ok": true})")});
  auto connection = connect(service.url(FixtureHost::primary, "/api/"));
  constexpr const char* kToken = "tok-e3a91f";
  connection->update_request_state([&](EndpointInfo& info, ValueMap&) {
    info.add_header(Value("Authorization"), Value(std::string("Bearer ") + kToken));
  });
  connection->credentials().add(kToken);

  // The metadata action wins over the inline paths of the extract endpoint.
  const auto full = table(endpoint_slot("extract", "list") + ", " + endpoint_slot("extract_attachment_metadata", "meta") +
                          ", " + endpoint_slot("extract_attachment", "down") + ", " + endpoint_slot("insert_attachment", "up"));
  const auto owner = record(full, Value(5));
  connection->extract_attachment_metadata({owner}, options());
  ASSERT_EQ(held_metadata({owner}), "a.txt");
  EXPECT_EQ(service.journal().back().header("Authorization"), std::string("Bearer ") + kToken);

  // The address the remote metadata gave is on another host: no credentials.
  const auto got = connection->extract_attachment(owner, owner->attachment_metadata()->front(), log.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->decoded_data(), "from elsewhere");
  EXPECT_EQ(service.journal(FixtureHost::other).back().header("Authorization"), "");
  EXPECT_EQ(owner->attachments().size(), 1U);

  connection->insert_attachment(owner, Attachment("n.txt", std::nullopt, base64_encode("up")), log.get());
  EXPECT_EQ(service.journal().back().parts.at(0).content, "up");
  EXPECT_EQ(owner->attachments().size(), 2U);
  EXPECT_EQ(connection->context_manager_depth(), 0);

  // Refusals, each before anything is sent.
  const auto sent = service.journal().size();
  const auto bare = table(R"("extract": {"action_type": "procedure", "procedure_id": "p"})");
  auto plain = std::dynamic_pointer_cast<Table>(
      read_table_annotated(json::parse(R"({"type": "Table", "name": "plain", "fields": {}})")));
  const auto stranger = record(plain, Value(1));
  const AttachmentMetadata meta;
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"metadata", [&] { connection->extract_attachment_metadata({record(bare, Value(1))}, options()); },
       "Cannot extract attachment metadata for target table 'items' - no extract attachment metadata action has been "
       "specified for this table in the 'Files' adaptor."},
      {"download", [&] { (void)connection->extract_attachment(record(bare, Value(1)), meta, log.get()); },
       "No extract attachment action specified for 'items' in the 'Files' adaptor."},
      {"upload", [&] { connection->insert_attachment(record(bare, Value(1)), Attachment(), log.get()); },
       "No insert attachment action specified for 'items' in the 'Files' adaptor."},
      {"download elsewhere", [&] { (void)connection->extract_attachment(stranger, meta, log.get()); },
       "Cannot extract attachments for record 'Record(table='plain', pk='None')' - the table is not an APITable."},
      {"upload elsewhere", [&] { connection->insert_attachment(stranger, Attachment(), log.get()); },
       "Cannot insert attachments for record 'Record(table='plain', pk='None')' - the table is not an APITable."},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    try {
      tc.call();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), tc.message);
    }
  }
  // No records: nothing at all, even without a metadata action.
  connection->extract_attachment_metadata({}, options());
  EXPECT_EQ(service.journal().size(), sent);
  EXPECT_EQ(connection->attachment_extract_methods(*bare), std::vector<std::string>{"Attachment Endpoint"});
  EXPECT_EQ(connection->attachment_insert_methods(*bare), std::vector<std::string>{"Attachment Endpoint"});
}

TEST_F(ConnectionAttachments, InlineMetadataComesFromOneFilteredExtractPerRecord) {
  auto connection = scripted();
  const auto t = table(endpoint_slot("extract", "list"));
  ASSERT_TRUE(APIConnection::has_inline_attachments(*t));
  // What the service returns for each key asked for.
  connection->answer = [&](const ScriptedReadConnection::Read& read) -> RecordList {
    const std::string key = read.key.as_string();
    if (key == "1") return {record(t, Value(9), files({"one.pdf"}))};           // a differing key: taken all the same
    if (key == "2") throw RuntimeError("service down");                           // a warning, then the next record
    if (key == "42") return {record(t, Value(41), files({"x"})), record(t, Value(42), files({"answer.txt"}))};
    if (key == "43") return {record(t, Value(1), files({"x"})), record(t, Value(2), files({"y"}))};
    if (key == "44") return {record(t, Value(44))};                               // chosen, without metadata
    return {};
  };
  RecordList records{record(t, Value(1)), record(t, Value(2)), record(t, Value(42)), record(t, Value(43)),
                     record(t, Value(44)), record(t, Value(45)), record(t, Value()), record(t, Value(7), files({}))};
  connection->extract_attachment_metadata(records, options());
  EXPECT_EQ(held_metadata(records), "one.pdf |  | answer.txt |  |  |  |  | ");
  // One read per record with a key and no list yet: its key as text, one record.
  std::vector<std::string> asked;
  for (const auto& read : connection->reads) {
    EXPECT_EQ(read.key_field, "id");
    EXPECT_EQ(read.limit, 1);
    asked.push_back(read.key.as_string());
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"1", "2", "42", "43", "44", "45"}));
  const auto seen = warnings();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].rfind("Failed to fetch inline attachment metadata for items[id=2]:\n", 0), 0U) << seen[0];
  EXPECT_NE(seen[0].find("service down"), std::string::npos);
  EXPECT_EQ(seen[1], "Inline attachment fetch for items[id=43] returned 2 records but none with a matching PK \u2014 "
                     "leaving attachments empty.");

  // A table without a key field: every record gets an empty list at once.
  const auto keyless = table(endpoint_slot("extract", "list"), "");
  RecordList two{record(keyless, Value(1)), record(keyless, Value(2))};
  connection->reads.clear();
  connection->extract_attachment_metadata(two, options());
  EXPECT_EQ(held_metadata(two), " | ");
  EXPECT_TRUE(connection->reads.empty());
  EXPECT_EQ(warnings(), std::vector<std::string>{"Cannot fetch inline attachment metadata for 'items' \u2014 table has no "
                                                 "primary key field configured."});
}

TEST_F(ConnectionAttachments, AStopEndsTheInlinePath) {
  auto connection = scripted();
  const auto t = table(endpoint_slot("extract", "list"));
  // The stop arrives while the second record is read.
  connection->answer = [&](const ScriptedReadConnection::Read& read) -> RecordList {
    if (read.key.as_string() == "2") throw ExecutionCancelled();
    return {record(t, Value(1), files({"first.txt"}))};
  };
  RecordList records{record(t, Value(1)), record(t, Value(2)), record(t, Value(3))};
  EXPECT_THROW(connection->extract_attachment_metadata(records, options()), ExecutionCancelled);
  // The record under way keeps its empty list; the one after it is still
  // unread, so a later call reads it.
  EXPECT_EQ(held_metadata(records), "first.txt |  | -");
  EXPECT_EQ(connection->reads.size(), 2U);
  EXPECT_TRUE(warnings().empty());
}

}  // namespace
}  // namespace vx::test
