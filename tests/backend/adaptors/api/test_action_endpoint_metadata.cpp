// What endpoint actions learn beside records: a REST table's fields and its
// choice fields' options (read by the table's metadata fetch from tagged
// rows of a json-server collection, and faults from the fixture service),
// and the attachment metadata of records, per record on json-server and in
// batches of 50 on the fixture service (matching rows to records, failed
// pages, a stop).
#include "backend/adaptors/api/action_endpoint.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/action_set.hpp"
#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table_union.hpp"
#include "backend/logging/csv_logging.hpp"
#include "held_metadata.hpp"
#include "rest_adaptor_fixture.hpp"
#include "support/curl_request.hpp"
#include "support/fixture_service.hpp"
#include "support/services.hpp"

namespace vx::test {
namespace {

using namespace adaptors::api;
using adaptors::RecordList;
using RestTable = adaptors::api::APITable;

// Wraps a value as a fixed setting with no assignment. The argument must already be JSON text,
// because it is spliced in unquoted.
std::string constant(const std::string& json_value) { return R"({"value": )" + json_value + R"(, "assignment": null})"; }
// Dumping the string as JSON first escapes its quotes, so a path like $[0].suggest or a URL can be
// passed as plain text.
std::string text(const std::string& s) { return constant(json::dump(Value(s))); }

// Only the URL is escaped here; kind and id go in raw and must not hold quotes. extra is a list of
// JSON members without outer braces, and must not be empty, since the text before it ends in a
// comma.
std::string endpoint_json(const std::string& kind, const std::string& id, const std::string& url,
                          const std::string& extra) {
  return R"({"name": ")" + kind + R"(", "id": ")" + id + R"(", "identifier": ")" + id + R"(", "method": "GET", "url": )" +
         text(url) + R"(, "endpoint_info": {}, "inherit_headers": true, )" + extra + "}";
}

// Rows written into json-server's "notes" for one test, removed again.
class Seeded {
 public:
  // Rows are posted one by one, in the order given. The tests lean on that order, since it decides
  // which page a row falls on and which of two duplicates comes last.
  Seeded(std::string root, const std::vector<std::string>& rows) : root_(std::move(root)) {
    for (const auto& row : rows) {
      const auto answer = curl_request({.method = "POST", .url = root_ + "/notes",
                                        .headers = {"Content-Type: application/json"}, .body = row});
      // A refused row marks the test as failed but the rest are still posted. Its id is not kept,
      // so the destructor deletes just the rows that were really created.
      EXPECT_EQ(answer.status, 201) << answer.body;
      if (answer.status == 201) ids_.push_back(json::dump(*json::parse(answer.body).as_map().find("id")));
    }
  }
  ~Seeded() {
    // The answer is dropped on purpose: a delete that fails leaves a row behind but does not
    // change the result of the test.
    for (const auto& id : ids_) (void)curl_request({.method = "DELETE", .url = root_ + "/notes/" + id});
  }
  // A copy would delete the same rows a second time, and could do so while the first object's test
  // still reads them.
  Seeded(const Seeded&) = delete;
  Seeded& operator=(const Seeded&) = delete;

 private:
  std::string root_;
  std::vector<std::string> ids_;
};

// name:Kind(values/labels)!suggested, per field, in the table's order.
std::string describe(const FieldMap& fields) {
  // For example, a choice field colour with values x and b, labels X and Old and nothing else set
  // gives "colour:Choice(x/X,b/Old,); ". The expected strings below depend on each comma and space
  // here.
  std::string out;
  for (const auto& [name, f] : fields) {
    out += name + ":" + std::string(f->type_name());
    if (f->label) out += "'" + *f->label + "'";
    // A choice field's length is written further down, after its options. The expected text holds
    // a single L80 for status, so a choice field must not pass this cast as well.
    if (const auto* s = dynamic_cast<const StringField*>(f.get()); s && s->max_length) out += " L" + std::to_string(*s->max_length);
    if (const auto* c = dynamic_cast<const ChoiceField*>(f.get())) {
      out += "(";
      // Labels are read by the index of their value, so a choice field needs a label list at least
      // as long as its values; at() throws if it is shorter.
      for (std::size_t i = 0; i < c->values.size(); ++i) out += c->values[i] + "/" + c->labels->at(i) + ",";
      out += ")";
      if (c->max_length) out += " L" + std::to_string(*c->max_length);
      if (c->suggested_choices) out += "!";
      // The default is written for choice fields alone. A String field with a default shows no
      // trace of it, so an expected string cannot tell whether such a default was kept.
      if (!c->default_value.is_none()) out += " =" + py_str(c->default_value);
    }
    out += "; ";
  }
  return out;
}

// Builds an adaptor, a connection, tables and records from JSON text, and holds the log so that
// tests can search it. A test calls adaptor_with before connect, because the connection is made by
// the loaded adaptor.
class MetadataActions : public RestAdaptorTest {
 protected:
  void TearDown() override {
    // The entries go before the base class takes down its part, while the connections they were
    // made on are still alive in kept.
    entries.clear();
    RestAdaptorTest::TearDown();
  }

  void adaptor_with(const std::string& endpoints, const std::string& schemes = "[]") {
    // The same id "desk" may be loaded twice in one test, once per merge strategy, so the registry
    // is emptied before each load.
    adaptors::ADAPTORS.clear();
    adaptor = load(R"({"name": "Desk", "id": "desk", "version": 1, "pagination_schemes": )" + schemes +
                   R"(, "endpoints": [)" + endpoints + "]}");
  }

  // The root is joined with the endpoints' relative URLs, so callers pass it with a closing slash,
  // as in "/api/" plus "files". It is spliced in raw and must not contain quotes.
  std::shared_ptr<APIConnection> connect(const std::string& root) {
    const std::string params = R"({"id": "c1", "name": "Desk", "max_threads": 4, "connection_details": {"api_root": ")" +
                               root + R"("}})";
    auto made = std::dynamic_pointer_cast<APIConnection>(adaptor->make_connection(json::parse(params).as_map()));
    // The entry is stored beside the connection and lives until TearDown, so the connection stays
    // entered for the whole test.
    entries.push_back(std::make_unique<APIConnection::Entry>(*made));
    kept.push_back(made);
    return made;
  }

  // A table whose slots hold endpoint actions ("slot": "endpoint id"), with
  // `fields` as its JSON field map.
  static std::shared_ptr<RestTable> table(const std::string& slots, const std::string& fields) {
    std::string actions;
    const Value parsed = json::parse("{" + slots + "}");
    // Each pair such as "field_metadata": "fields" becomes one action object naming that endpoint.
    // The comma is written in front because the adaptor id already stands first in the set.
    for (const auto& [slot, id] : parsed.as_map()) {
      actions += ", " + json::dump(slot) + R"(: {"action_type": "endpoint", "endpoint_id": )" + json::dump(id) + "}";
    }
    auto t = std::dynamic_pointer_cast<RestTable>(read_table_annotated(json::parse(
        R"({"type": "APITable", "name": "tickets", "id": "t-1", "primary_key_field_name": "id", "fields": )" + fields +
        R"(, "specific_action_set": {"adaptor_id": "desk")" + actions + "}}")));
    t->adaptor_id = "desk";
    return t;
  }

  // The key goes in as given, with its type: the number 1 and the text "1" make different keys. An
  // empty Value makes a record without a key.
  static RecordPtr record(const std::shared_ptr<Table>& t, Value id) {
    RecordInit init;
    init.table = t;
    ValueMap data;
    data.set(Value("id"), std::move(id));
    init.data = RecordData::from_map(data);
    return Record::make(std::move(init));
  }

  // The logger is handed over as a bare pointer owned by the fixture, so the options must not
  // outlive the test. Without an argument max_threads stays unset.
  adaptors::OperationOptions options(std::optional<int> max_threads = std::nullopt) {
    adaptors::OperationOptions o;
    o.logger = log.get();
    o.max_threads = max_threads;
    return o;
  }

  // The lines logged so far that contain `needle`.
  std::vector<std::string> lines_with(const std::string& needle) {
    // Taking the held lines empties the log, so they are moved into logged first. Without that, a
    // second search would miss the lines the first one had already drained.
    for (auto& line : log->take_held()) logged.push_back(std::move(line.message));
    std::vector<std::string> out;
    for (const auto& line : logged) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  std::shared_ptr<APIAdaptor> adaptor;
  std::vector<std::shared_ptr<APIConnection>> kept;
  // Declared after kept, so that even without TearDown the entries are destroyed before the
  // connections.
  std::vector<std::unique_ptr<APIConnection::Entry>> entries;
  // Holds messages from DEBUG upwards in memory, so that lines_with can find the minor ones too.
  std::unique_ptr<Logging> log = Logging::holding(LogLevel::DEBUG);
  std::vector<std::string> logged;
  adaptors::ConnectionsRootOverride connections_root{dir.path() / "Connections"};
};

// ---- fields and choices ------------------------------------------------------------

// The table's own fields: a choice field with options of its own, a plain
// field that may not become a choice field, and one that may.
const char* kTicketFields =
    R"({"id": {"name": "id", "type_name": "Integer"},
        "colour": {"name": "colour", "type_name": "Choice", "values": ["x", "b"], "labels": ["X", "Old"]},
        "locked": {"name": "locked", "type_name": "String", "allow_conversion_to_choice_field": false},
        "owner": {"name": "owner", "type_name": "String", "default": "b"}})";

TEST_F(MetadataActions, TheTableFetchLearnsFieldsAndChoicesFromJsonServer) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  // The notes collection is shared, so both endpoint URLs filter by this tag and see just the rows
  // seeded here.
  const std::string tag = "rm-fields";
  // Two pages of definitions; "status" is defined again on the second.
  const Seeded rows(json_server, {
      R"({"tag": ")" + tag + R"(", "kind": "field", "name": "status", "label": "Status"})",
      R"({"tag": ")" + tag + R"(", "kind": "field", "name": "zeta", "type": "integer"})",
      R"({"tag": ")" + tag + R"(", "kind": "field", "name": "size"})",
      R"({"tag": ")" + tag + R"(", "kind": "field", "name": "status", "label": "State", "len": 80})",
      R"({"tag": ")" + tag + R"(", "kind": "choice", "field": "status", "value": "a", "label": "A", "suggest": false})",
      R"({"tag": ")" + tag + R"(", "kind": "choice", "field": "status", "value": "b", "label": "B", "suggest": false})",
      R"({"tag": ")" + tag + R"(", "kind": "choice", "field": "status", "value": "a", "label": "A2", "suggest": false})",
      R"({"tag": ")" + tag + R"(", "kind": "choice", "field": "colour", "value": "a", "label": "A", "suggest": false})",
      R"({"tag": ")" + tag + R"(", "kind": "choice", "field": "colour", "value": "b", "label": "B", "suggest": false})",
      R"({"tag": ")" + tag + R"(", "kind": "choice", "field": "colour", "value": "a", "label": "A2", "suggest": false})",
      R"({"tag": ")" + tag + R"(", "kind": "choice", "field": "locked", "value": "1", "label": "Yes", "suggest": false})",
      R"({"tag": ")" + tag + R"(", "kind": "choice", "field": "owner", "value": "b", "label": "Bo", "table": "people", "suggest": false})",
      R"({"tag": ")" + tag + R"(", "kind": "choice", "field": "ghost", "value": "z", "label": "Z", "suggest": true})",
  });
  struct Case {
    std::string strategy;
    std::string expected;
  };
  // Overwrite drops colour's own x and b and keeps the rows as they come, duplicates included:
  // a/A, b/B, a/A2. Merge keeps x/X, relabels b from Old to B, appends a once and lets its last
  // label A2 win. In both, status keeps its first position but takes label and length from its
  // second definition, and a definition without a label is labelled with its name.
  for (const Case& tc : std::vector<Case>{
           {"overwrite",
            "id:Integer; colour:Choice(a/A,b/B,a/A2,)!; locked:String; owner:Choice(b/Bo,)! =b; "
            "status:Choice'State'(a/A,b/B,a/A2,) L80!; zeta:Integer'zeta'; size:String'size'; "},
           {"merge",
            "id:Integer; colour:Choice(x/X,b/B,a/A2,)!; locked:String; owner:Choice(b/Bo,)! =b; "
            "status:Choice'State'(a/A2,b/B,) L80!; zeta:Integer'zeta'; size:String'size'; "}}) {
    SCOPED_TRACE(tc.strategy);
    // With two rows a page, the four field rows take two pages and the nine choice rows take five.
    // The suggest flag is read from the first row of each page: false on four pages, true on the
    // last, whose one row is for the unknown field ghost. That last true marks all converted
    // fields, hence the "!" on each.
    adaptor_with(
        endpoint_json("Metadata Fields", "fields", "notes?tag=" + tag + "&kind=field",
                      R"("pagination_id": "js", "record_list_path": )" + text("$") +
                          R"(, "field_name_path": "name", "field_label_path": "label", "field_type_path": "type", )"
                          R"("primary_key": )" + text("id") + R"(, "max_length_path": )" + text("len")) +
            ", " +
            // Paged too: the suggestion of the last page with options wins.
            endpoint_json("Metadata Choice Fields", "choices", "notes?tag=" + tag + "&kind=choice",
                          R"("pagination_id": "js", "record_list_path": )" + text("$") + R"(, "choice_value_path": )" + text("value") +
                              R"(, "choice_label_path": )" + text("label") + R"(, "choice_field_path": )" +
                              text("field") + R"(, "choice_table_path": )" + text("table") +
                              R"(, "suggested_choices": )" + text("$[0].suggest") + R"(, "merge_strategy": ")" +
                              tc.strategy + R"(")"),
        R"([{"id": "js", "name": "json-server", "per_page_value": 2, "per_page_parameter": "_limit",
            "offset_parameter": "_start", "total_entries_header": "X-Total-Count"}])");
    auto connection = connect(json_server + "/");
    auto t = table(R"("field_metadata": "fields", "choice_field_metadata": "choices")", kTicketFields);
    // Runs both slots in one go. The definitions have to be applied before the options, because
    // status does not exist in the table until then and its options would find no field. The row
    // naming table "people" still gives owner its option.
    t->fetch(*connection, false);
    EXPECT_EQ(describe(t->fields), tc.expected);
    EXPECT_TRUE(t->metadata_fields_fetched);
  }
}

TEST_F(MetadataActions, ChoicesFromFailedOrEmptyPagesChangeNothing) {
  FixtureService service;
  // No pagination and no merge strategy are given here, so each case reads one answer and the
  // endpoint keeps its default strategy until the last case changes it.
  adaptor_with(endpoint_json("Metadata Fields", "fields", "fields",
                             R"("record_list_path": )" + text("fields") + R"(, "field_name_path": "name", )"
                             R"("primary_key": )" + text("id")) +
               ", " +
               endpoint_json("Metadata Choice Fields", "choices", "choices",
                             R"("record_list_path": )" + text("items") + R"(, "choice_value_path": )" + text("v") +
                                 R"(, "choice_label_path": )" + text("l") + R"(, "choice_field_path": )" + text("f") +
                                 R"(, "choice_table_path": )" + text("t")));
  auto connection = connect(service.url(FixtureHost::primary, "/api/"));
  const std::string unchanged = "id:Integer; colour:Choice(x/X,b/O,); owner:String; locked:String; ";
  struct Case {
    std::string name;
    FixtureAnswer answer;
    std::string expected;
    std::string error;  // "" for none
  };
  // A 500 answer to the choice read is not raised as an error; it counts as no options. The order
  // matters, because the strategy case alters the shared endpoint and so has to come last.
  const std::vector<Case> cases = {
      {"refused", FixtureAnswer::json(R"({"error": "no"})", 500), unchanged, ""},
      {"empty", FixtureAnswer::json(R"({"items": []})"), unchanged, ""},
      // A field the table lacks, and one that may not become a choice field.
      {"skipped", FixtureAnswer::json(R"({"items": [{"f": "ghost", "v": "z", "l": "Z"}, {"f": "locked", "v": "1", "l": "Y"}]})"),
       unchanged, ""},
      // A default that is not among the options is not kept (a warning).
      {"default", FixtureAnswer::json(R"({"items": [{"f": "owner", "v": "a", "l": "A"}]})"),
       "id:Integer; colour:Choice(x/X,b/O,); owner:Choice(a/A,); locked:String; ", ""},
      {"strategy", FixtureAnswer::json(R"({"items": [{"f": "colour", "v": "a", "l": "A"}]})"), unchanged,
       "Unknown merge strategy 'replace', expected 'overwrite' or 'merge'."},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The route is set again for each case and the table is built afresh, so a conversion made by
    // one case cannot leak into the next.
    service.route("GET", "/api/choices", {tc.answer});
    auto t = table(R"("choice_field_metadata": "choices")",
                   R"({"id": {"name": "id", "type_name": "Integer"},
                       "colour": {"name": "colour", "type_name": "Choice", "values": ["x", "b"], "labels": ["X", "O"]},
                       "owner": {"name": "owner", "type_name": "String", "default": "q"},
                       "locked": {"name": "locked", "type_name": "String", "allow_conversion_to_choice_field": false}})");
    auto action = t->action_set()->choice_field_metadata;
    if (!tc.error.empty()) {
      // The unknown name is written straight into the loaded endpoint, which is the object the
      // action will look up. The row is for colour, a field that can take options, so the strategy
      // is really needed.
      std::static_pointer_cast<ChoiceFieldEndpoint>(adaptor->find_endpoint("choices"))->merge_strategy = "replace";
      try {
        action->apply_choice_field_metadata(*t, connection.get(), options());
        ADD_FAILURE() << "no error";
      } catch (const ValueError& e) {
        EXPECT_EQ(e.what(), tc.error);
      }
      continue;
    }
    action->apply_choice_field_metadata(*t, connection.get(), options());
    EXPECT_EQ(describe(t->fields), tc.expected);
  }
  // Counted over all cases together: the default warning comes from one case, and the ghost and
  // locked lines from the "skipped" one. A count of two would mean that a case logged twice.
  EXPECT_EQ(lines_with("The default value 'q' of field 'owner' in table 'tickets' is not one of its choices").size(), 1U);
  EXPECT_EQ(lines_with("Failed to find field 'ghost' in table 'tickets' for loading choice field options.").size(), 1U);
  EXPECT_EQ(lines_with("Skipping choice field conversion for 'locked' - conversion disabled").size(), 1U);

  // No successful page gives no fields; the wrong kind fails before any
  // request.
  service.route("GET", "/api/fields", {FixtureAnswer::json(R"({"error": "no"})", 500)});
  // Both slots name the field endpoint. That suits the first action, while the second one must
  // refuse it by its kind.
  auto t = table(R"("field_metadata": "fields", "choice_field_metadata": "fields")", R"({})");
  EXPECT_TRUE(t->action_set()->field_metadata->extract_field_metadata(*t, connection.get(), options()).empty());
  // Taken after the failed field read, so that the comparison below covers just the call with the
  // wrong kind.
  const auto sent = service.journal().size();
  try {
    t->action_set()->choice_field_metadata->apply_choice_field_metadata(*t, connection.get(), options());
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Endpoint 'fields' is a 'Metadata Fields' endpoint; the 'apply_choice_field_metadata' action needs a "
              "'Metadata Choice Fields' endpoint.");
  }
  EXPECT_EQ(service.journal().size(), sent);
}

// ---- attachment metadata ------------------------------------------------------------

TEST_F(MetadataActions, AttachmentMetadataPerRecordOnJsonServer) {
  VX_REQUIRE_SERVICE("VX_TEST_JSON_SERVER", json_server);
  const std::string tag = "rm-files";
  const Seeded rows(json_server, {
      R"({"tag": ")" + tag + R"(", "owner": 1, "claims": 1, "file": "a.txt", "size": 3})",
      R"({"tag": ")" + tag + R"(", "owner": 1, "claims": 99, "file": "b.txt"})",
      R"({"tag": ")" + tag + R"(", "owner": 3, "claims": 3, "file": "c.txt"})",
  });
  // The <id> in the URL is filled with the record's key, which gives one request per record. The
  // claimed id is read from another column than the one filtered on, so the two can disagree.
  adaptor_with(endpoint_json("Extract Attachment Metadata", "files", "notes?tag=" + tag + "&owner=<id>",
                             R"("record_list_path": )" + text("$") + R"(, "attachment_record_id_path": )" +
                                 text("claims") + R"(, "attachment_file_name_path": )" + text("file") +
                                 R"(, "attachment_file_size_path": )" + text("size")));
  auto connection = connect(json_server + "/");
  auto t = table(R"("extract_attachment_metadata": "files")", R"({"id": {"name": "id", "type_name": "Integer"}})");
  const auto action = t->action_set()->extract_attachment_metadata;
  // Key 1 has two rows, key 2 has none and key 3 has one. Key 2 shows that a read without rows
  // still leaves an empty list.
  RecordList records{record(t, Value(1)), record(t, Value(2)), record(t, Value(3)), record(t, Value(4))};
  // Already read: left alone.
  records[3]->attachment_metadata() = std::vector<AttachmentMetadata>{};
  action->extract_attachment_metadata(records, connection.get(), options(2));
  // Every row of a record's read is its own, whatever record it names.
  EXPECT_EQ(held_metadata(records, true), "a.txt@1 b.txt@99 |  | c.txt@3 | ");
  EXPECT_EQ(*(*records[0]->attachment_metadata())[0].file_size, 3);
  // All four records now hold a list, so the repeat must neither add files a second time nor drop
  // them.
  action->extract_attachment_metadata(records, connection.get(), options(2));
  EXPECT_EQ(held_metadata(records, true), "a.txt@1 b.txt@99 |  | c.txt@3 | ");

  // A record without a key fails the call; it keeps its empty list.
  RecordList keyless{record(t, Value())};
  try {
    action->extract_attachment_metadata(keyless, connection.get(), options());
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Record from table 'tickets' has no primary key value set. Cannot extract attachment metadata without a "
              "record identifier.");
  }
  EXPECT_EQ(held_metadata(keyless, true), "");
}

// Sends the ids of many records in one request and has the fixture service answer from those ids.
// Here a row must be matched to its record by the id it carries, unlike the read per record above.
class BatchedAttachmentMetadata : public MetadataActions {
 protected:
  void SetUp() override {
    MetadataActions::SetUp();
    adaptor_with(endpoint_json("Extract Attachment Metadata", "files", "files",
                               R"("supports_batching": true, "error_path": {"expression_string": "json['error']"}, )"
                               R"("record_list_path": )" + text("files") +
                                   R"(, "attachment_record_id_path": )" + text("rid") +
                                   R"(, "attachment_file_name_path": )" + text("name")));
    auto files = std::static_pointer_cast<AttachmentMetadataEndpoint>(adaptor->find_endpoint("files"));
    // The formula yields the list of ids of one batch, sent as a repeated parameter: ids=1&ids=2
    // and so on. Without it the service would see no ids and answer with no files.
    files->endpoint_info.add_param(Value("ids"), projects::ValueOrFormula::formula("id_list"));
    connection = connect(service.url(FixtureHost::primary, "/api/"));
    t = table(R"("extract_attachment_metadata": "files")", R"({"id": {"name": "id", "type_name": "Integer"}})");
  }

  // The ids of one request, in the order sent.
  static std::vector<std::string> ids_of(const FixtureRequest& r) {
    std::vector<std::string> out;
    const auto q = r.target.find('?');
    std::string rest = q == std::string::npos ? "" : r.target.substr(q + 1);
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const std::string pair = rest.substr(0, amp);
      if (pair.rfind("ids=", 0) == 0) out.push_back(pair.substr(4));
      rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
    }
    return out;
  }

  // Answers one file per id; `text_ids` sends the ids back as texts.
  void answer_files(bool text_ids = false, int failing_request = 0) {
    service.route(FixtureHost::primary, "GET", "/api/files", [this, text_ids, failing_request](const FixtureRequest& r) {
      // Counting starts at 1, so the default failing_request of 0 never matches, and 2 fails the
      // second batch.
      const int n = ++requests;
      if (n == failing_request) return FixtureAnswer::json(R"({"error": "busy"})", 503);
      std::string files;
      for (const auto& id : ids_of(r)) {
        // Id 7 goes back as the number 7, or as the quoted text "7" when text_ids is set.
        const std::string rid = text_ids ? json::dump(Value(id)) : id;
        files += (files.empty() ? "" : ", ") + std::string(R"({"rid": )") + rid + R"(, "name": "f)" + id + R"(.txt"})";
      }
      return FixtureAnswer::json(R"({"files": [)" + files + "]}");
    });
  }

  // Keys run from 1 to count, so the record at index i has key i + 1. They are integers, to equal
  // the JSON numbers the service sends back.
  RecordList numbered(int count) {
    RecordList out;
    for (int i = 1; i <= count; ++i) out.push_back(record(t, Value(static_cast<std::int64_t>(i))));
    return out;
  }

  FixtureService service;
  std::shared_ptr<APIConnection> connection;
  std::shared_ptr<RestTable> t;
  // Atomic because the service's handler counts it up while a stop check on the calling side may
  // read it.
  std::atomic<int> requests{0};
};

TEST_F(BatchedAttachmentMetadata, FiftyRecordsARequestEachRowOnItsRecord) {
  answer_files();
  auto records = numbered(120);
  // The last record repeats the first one's key: rows go to the first.
  records[119] = record(t, Value(1));
  t->action_set()->extract_attachment_metadata->extract_attachment_metadata(records, connection.get(), options());
  const auto journal = service.journal();
  // Stops the test on a wrong count, because the checks below index the journal up to its third
  // entry.
  ASSERT_EQ(journal.size(), 3U);
  std::vector<std::size_t> sizes;
  for (const auto& r : journal) sizes.push_back(ids_of(r).size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_EQ(ids_of(journal[0]).front(), "1");
  EXPECT_EQ(ids_of(journal[1]).front(), "51");
  EXPECT_EQ(ids_of(journal[2]).back(), "1");
  // Key 1 is asked for in the first and third batches, and both rows land on records[0], giving
  // f1.txt twice. Matching therefore spans all records of the call, not just the batch that sent
  // the request, and records[119] keeps an empty list.
  EXPECT_EQ(held_metadata({records[0], records[1], records[119]}, true), "f1.txt@1 f1.txt@1 | f2.txt@2 | ");
  EXPECT_EQ(held_metadata({records[118]}, true), "f119.txt@119");
}

TEST_F(BatchedAttachmentMetadata, AFailedRequestAStopOrAStrangerRowEndsTheCall) {
  struct Case {
    std::string name;
    bool text_ids;
    int failing_request;
    bool stop_after_first;
    std::string error;
  };
  // The refused text is the value found by the endpoint's error_path, "busy", shown in list form.
  // The first request succeeds in the refused and stop cases, while text ids fails on a row of the
  // first answer.
  const std::vector<Case> cases = {
      // The text "1" is not the number 1.
      {"text ids", true, 0, false, "Attachment metadata for record id '1' matches none of the records requested."},
      {"refused", false, 2, false, "['busy']"},
      {"stop", false, 0, true, "Execution stopped by user."},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The service and its counter outlive a case. Without the reset, the second request of a later
    // case would not be number 2, and the stop check would fire before anything was sent.
    requests = 0;
    answer_files(tc.text_ids, tc.failing_request);
    auto records = numbered(120);
    auto o = options();
    // Throws once the service has seen a request, so the first batch goes out and the stop takes
    // effect after it. The lambda refers to the loop's own variables and must not be used beyond
    // this round.
    o.stop_check = [&] {
      if (tc.stop_after_first && requests >= 1) throw ExecutionCancelled();
    };
    try {
      t->action_set()->extract_attachment_metadata->extract_attachment_metadata(records, connection.get(), o);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), tc.error);
    }
    // Rows already placed stay; every record taken up holds a list.
    const bool first_batch_landed = tc.name != "text ids";
    EXPECT_EQ(held_metadata({records[0]}, true), first_batch_landed ? "f1.txt@1" : "");
    // This record belongs to the third batch, yet it too holds an empty list after the failure.
    EXPECT_EQ(held_metadata({records[119]}, true), "");
    // A second call asks for nothing more.
    const auto sent = service.journal().size();
    // Fresh options leave the stop check behind, so it cannot end this call. Nothing is sent
    // because all 120 records hold a list, even those whose batch failed or was never asked for: a
    // failed read is not retried on the same records.
    t->action_set()->extract_attachment_metadata->extract_attachment_metadata(records, connection.get(), options());
    EXPECT_EQ(service.journal().size(), sent);
  }
  // The log is searched once, after all cases, so this asks for at least one such line among them
  // and not for one per case.
  EXPECT_FALSE(lines_with("Error processing task in extract_record_attachment_metadata_batch").empty());
}

}  // namespace
}  // namespace vx::test
