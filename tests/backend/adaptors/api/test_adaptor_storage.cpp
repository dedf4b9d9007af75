// Adaptor files (save, load, rename, delete) and the connections an adaptor
// makes, with its endpoints and procedure of a special role.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints/adaptor_endpoint.hpp"
#include "backend/adaptors/api/retry.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/core/errors.hpp"
#include "rest_adaptor_fixture.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using adaptors::api::APIAdaptor;
using adaptors::api::APIConnection;

// Follows adaptors through their files and through the connections they make. The storage tests
// build an adaptor with from_value or load_from_json, then save, rename or delete it and compare
// the files under root() with what it reports; its folder follows from its name. The connection
// tests share the MakeConnection fixture, which loads one adaptor in SetUp and turns JSON
// parameters into an APIConnection with make. That step finds the adaptor through ADAPTORS, so it
// has to be listed there at that moment.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Cuts from the key to the end of its line and keeps the line break, so two saves can be compared
// apart from their time. The text must contain the key: without it, erase gets a position past the
// end and throws.
std::string without_updated_at(std::string text) {
  const std::size_t at = text.find("\"updated_at\"");
  return text.erase(at, text.find('\n', at) - at);
}

// The stored filename ends in .xml although the file itself is .json; both are part of the written
// form. The text is indented by four spaces, starts with type_name, keeps non-ASCII letters as
// they are and has no final line break.
TEST_F(RestAdaptorTest, SaveWritesTheFileNamedAfterTheAdaptor) {
  auto adaptor = APIAdaptor::from_value(json::parse(R"({"name": "Acme", "description": "Grüße — naïve"})"));
  adaptor->save();
  const std::string first = read_text(root() / "Acme" / "Acme.json");
  const Value stored = json::parse(first);
  EXPECT_EQ(*stored.as_map().find("filename"), Value("Acme.xml"));
  EXPECT_EQ(*stored.as_map().find("filepath"), Value((root() / "Acme" / "Acme.json").string()));
  EXPECT_NE(first.find("Grüße — naïve"), std::string::npos);
  EXPECT_TRUE(first.starts_with("{\n    \"type_name\": \"API Adaptor\",\n"));
  EXPECT_FALSE(first.ends_with("\n"));
  adaptor->save();
  // Saving again without a change may alter the updated_at line and nothing else.
  EXPECT_EQ(without_updated_at(read_text(root() / "Acme" / "Acme.json")), without_updated_at(first));
  auto loaded = APIAdaptor::load_from_json(root() / "Acme" / "Acme.json");
  EXPECT_EQ(loaded->description, "Grüße — naïve");
}

TEST_F(RestAdaptorTest, TheLoadedAdaptorsPlaceFollowsItsName) {
  // Stored elsewhere, under another file name, naming other places.
  const fs::path elsewhere = dir.path() / "upload" / "whatever.json";
  write_text(elsewhere, R"({"name": "Moved", "directory": "/nowhere", "filepath": "/nowhere/x.json"})");
  auto adaptor = APIAdaptor::load_from_json(elsewhere);
  // Neither the path it was read from nor the stored directory and filepath count; the name
  // "Moved" alone gives the folder.
  EXPECT_EQ(adaptor->directory(), root() / "Moved");
  // The folder is already there before the first save.
  EXPECT_TRUE(fs::is_directory(root() / "Moved"));
  adaptor->save();
  EXPECT_TRUE(fs::is_regular_file(root() / "Moved" / "Moved.json"));

  struct Bad {
    const char* what;
    std::string text;
  };
  const std::vector<Bad> bad = {
      {"byte-order mark", "\xEF\xBB\xBF{\"name\": \"Bom\"}"},
      {"an array", R"([{"name": "List"}])"},
      {"no name", R"({"description": "nameless"})"},
      {"not JSON", "{name"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    write_text(dir.path() / "bad.json", b.text);
    EXPECT_ANY_THROW((void)APIAdaptor::load_from_json(dir.path() / "bad.json"));
  }
  // A refused file must leave no trace: the folder is named after the adaptor, so reading has to
  // fail before that folder is made.
  EXPECT_FALSE(fs::exists(root() / "Bom"));
  EXPECT_FALSE(fs::exists(root() / "List"));
}

TEST_F(RestAdaptorTest, RenameMovesTheFolderAndKeepsItsPlaceWhenRefused) {
  auto adaptor = APIAdaptor::from_value(json::parse(R"({"name": "Old"})"));
  adaptor->save();
  write_text(root() / "Old" / "scripts" / "count.py", "def count(): pass\n");
  adaptor->rename("New");
  EXPECT_FALSE(fs::exists(root() / "Old"));
  // The whole folder moves, with files the adaptor did not write itself, while the JSON file named
  // after the old name is gone and its stored places are rewritten.
  EXPECT_TRUE(fs::is_regular_file(root() / "New" / "scripts" / "count.py"));
  EXPECT_FALSE(fs::exists(root() / "New" / "Old.json"));
  const Value saved = json::parse(read_text(root() / "New" / "New.json"));
  EXPECT_EQ(*saved.as_map().find("name"), Value("New"));
  EXPECT_EQ(*saved.as_map().find("directory"), Value((root() / "New").string()));
  EXPECT_EQ(*saved.as_map().find("filename"), Value("New.xml"));
  EXPECT_EQ(*saved.as_map().find("filepath"), Value((root() / "New" / "New.json").string()));

  // Another adaptor's folder: nothing moves, and the adaptor keeps its name,
  // so a later save cannot write into the other adaptor's folder.
  auto other = APIAdaptor::from_value(json::parse(R"({"name": "Other", "id": "other"})"));
  other->save();
  const std::string other_text = read_text(root() / "Other" / "Other.json");
  EXPECT_ANY_THROW(adaptor->rename("Other"));
  EXPECT_EQ(adaptor->name, "New");
  EXPECT_TRUE(fs::is_regular_file(root() / "New" / "New.json"));
  adaptor->save();
  EXPECT_EQ(read_text(root() / "Other" / "Other.json"), other_text);

  // The name becomes one folder name directly under root(). Separators or ".." would lead to
  // another place, so these names are refused before the name or the folder changes.
  for (const char* refused : {"", ".", "..", "a/b", "a\\b"}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(adaptor->rename(refused), ValueError);
    EXPECT_EQ(adaptor->name, "New");
  }
  EXPECT_TRUE(fs::is_regular_file(root() / "New" / "New.json"));
  adaptor->rename("New");  // the same name only saves
  EXPECT_TRUE(fs::is_regular_file(root() / "New" / "New.json"));
}

TEST_F(RestAdaptorTest, DeleteRemovesTheFolderAndFailsWithoutOne) {
  auto adaptor = APIAdaptor::from_value(json::parse(R"({"name": "Gone"})"));
  adaptor->save();
  write_text(root() / "Gone" / "scripts" / "a.py", "");
  adaptor->delete_folder();
  EXPECT_FALSE(fs::exists(root() / "Gone"));
  // With the folder gone, a second delete fails, and so does a save: save does not bring the
  // folder back.
  EXPECT_ANY_THROW(adaptor->delete_folder());
  EXPECT_ANY_THROW(adaptor->save());
}

// ---- connections ---------------------------------------------------------------

const std::string kHeaders =
    R"("default_headers": [[{"value": "Accept", "assignment": null, "schema_version": 1}, )"
    R"({"value": "text/plain", "assignment": null, "schema_version": 1}], )"
    R"([{"value": "X-Key", "assignment": null, "schema_version": 1}, {"value": "k", "assignment": null, "schema_version": 1}], )"
    R"([{"value": "accept", "assignment": null, "schema_version": 1}, {"value": "application/json", "assignment": null, "schema_version": 1}], )"
    R"([{"value": "", "assignment": null, "schema_version": 1}, {"value": "dropped", "assignment": null, "schema_version": 1}]])";

// The two metadata kinds get extra members, since an endpoint without a member its kind requires
// makes the whole adaptor fail to read.
std::string endpoint(const std::string& kind, const std::string& id) {
  return R"({"name": ")" + kind + R"(", "id": ")" + id + R"(", "identifier": ")" + id +
         R"(", "method": "GET", "url": "x", "endpoint_info": {"params": [], "data": [], "headers": [], "custom_data": null}, "inherit_headers": true)" +
         (kind == "Metadata Tables" ? R"(, "action_set": {"adaptor_id": "rest"}, "table_name_path": "name")" : "") +
         (kind == "Metadata Fields"
              ? R"(, "primary_key": {"value": "id", "assignment": null, "schema_version": 1}, "field_name_path": "name")"
              : "") +
         "}";
}

class MakeConnection : public RestAdaptorTest {
 protected:
  std::shared_ptr<APIAdaptor> adaptor;
  // The data holds deliberate clashes: "Accept" and "accept" among the headers, two tables named
  // "orders" under the keys "a" and "b", and two "Test" endpoints. The version 7 differs from the
  // one a test passes in, which shows whose version wins.
  void SetUp() override {
    RestAdaptorTest::SetUp();
    adaptor = load(R"({"name": "Rest", "id": "rest", "version": 7, )" + kHeaders +
                   R"(, "auth_schemes": [{"type_name": "Basic", "id": "basic"}], )"
                   R"("variables": [{"id": "r", "name": "region", "data_type": {"name": "string"}}], )"
                   R"("tables": {"a": {"type": "APITable", "name": "orders", "label": "First"}, )"
                   R"("b": {"type": "APITable", "name": "orders", "label": "Second"}, "c": {"type": "APITable", "name": "users"}}, )"
                   R"("endpoints": [)" + endpoint("Test", "t1") + ", " + endpoint("Metadata Fields", "f1") + ", " +
                   endpoint("Test", "t2") + ", " + endpoint("Metadata Tables", "mt") + "]}");
  }
  // Gives null if make_connection returns another type of connection; the tests use the result
  // without checking it.
  std::shared_ptr<APIConnection> make(const std::string& params) {
    return std::dynamic_pointer_cast<APIConnection>(adaptor->make_connection(json::parse(params).as_map()));
  }
};

TEST_F(MakeConnection, RootDetailsHeadersAndTables) {
  struct Case {
    std::string details;
    std::string root;
  };
  // The root is trimmed first and then given a final slash if it has none, so a missing or blank
  // one becomes "/" and one that already ends in a slash gets no second.
  const std::vector<Case> cases = {
      {"{}", "/"},
      {R"({"api_root": "   "})", "/"},
      {R"({"api_root": "  https://acme.example/api  "})", "https://acme.example/api/"},
      {R"({"api_root": " https://acme.example/api/ "})", "https://acme.example/api/"},
  };
  for (const auto& c : cases) {
    auto connection = make(R"({"id": "c1", "name": "Acme", "connection_details": )" + c.details + "}");
    EXPECT_EQ(*connection->connection_details.find("api_root"), Value(c.root)) << c.details;
  }
  auto connection = make(R"({"id": "c1", "name": "Acme", "adaptor_version": 1, "max_threads": 3, )"
                         R"("connection_details": {"z": "1", "api_root": "https://x", "region": "eu", "a": 2}})");
  // The details are wrapped in a Value so that the dump shows their order too: api_root comes
  // first, the rest follow as given, and the number 2 stays a number.
  Value details = Value::map();
  details.as_map() = connection->connection_details;
  EXPECT_EQ(json::dump(details),
            R"({"api_root": "https://x/", "z": "1", "region": "eu", "a": 2})");
  // The parameters say 1, but the adaptor's own version replaces it.
  EXPECT_EQ(connection->adaptor_version, 7);
  EXPECT_EQ(connection->max_threads, 3);
  EXPECT_EQ(connection->type(), "APIConnection");
  EXPECT_EQ(connection->auth_scheme_id, "basic");
  EXPECT_EQ(*connection->variable_dictionary.find("region"), Value("eu"));
  // Four default headers become two. Names are compared without regard to case: "accept" replaces
  // "Accept" in name and value but keeps its first place, ahead of "X-Key". The pair with the
  // value "dropped" is left out.
  ASSERT_EQ(connection->endpoint_info.headers.size(), 2U);
  EXPECT_EQ(connection->endpoint_info.headers[0].first.value, Value("accept"));
  EXPECT_EQ(connection->endpoint_info.headers[0].second.value, Value("application/json"));
  EXPECT_EQ(connection->endpoint_info.headers[1].first.value, Value("X-Key"));

  // Tables are keyed by name here, not by "a", "b" and "c", so three become two and the later
  // "orders" wins.
  ASSERT_EQ(connection->hardcoded_tables.size(), 2U);
  EXPECT_EQ(connection->hardcoded_tables[0].first, "orders");
  EXPECT_EQ(connection->hardcoded_tables[0].second->label, "Second");
  // The connection has its own copies of the tables; a change to one must not reach the adaptor,
  // which other connections are made from.
  connection->hardcoded_tables[0].second->label = "Changed";
  EXPECT_EQ(adaptor->tables[1].second->label, "Second");
}

TEST_F(MakeConnection, DefaultRetryStrategyAndFailures) {
  auto slow = make(R"({"id": "c2", "name": "Slow", "connection_details": {}, "default_timeout_seconds": 120})");
  // The strategy is derived from the connection: its timeout, its id after "default-" and its
  // name. Without default_timeout_seconds the timeout is 60.
  EXPECT_EQ(slow->default_retry_strategy->timeout, 120);
  EXPECT_EQ(slow->default_retry_strategy->id, "default-c2");
  EXPECT_EQ(slow->default_retry_strategy->name, "Slow - Default Retry Strategy");
  EXPECT_EQ(make(R"({"id": "c3", "name": "Plain", "connection_details": {}})")->default_retry_strategy->timeout, 60);

  EXPECT_ANY_THROW((void)make(R"({"id": "c4", "name": "Bad", "connection_details": {"api_root": 5}})"));
  EXPECT_THROW((void)make(R"({"id": "c5", "name": "Bad", "max_threads": "many", "connection_details": {}})"),
               model::ModelValidationError);
  // The fixture's pointer keeps the adaptor alive, so the call itself still works; what fails is
  // the lookup by id in the emptied list.
  adaptors::ADAPTORS.clear();
  try {
    (void)make(R"({"id": "c6", "name": "Orphan", "connection_details": {}})");
    ADD_FAILURE() << "made without its adaptor";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Adaptor with id 'rest' not found.");
  }
}

TEST_F(MakeConnection, RecordOperationsOfATableWithoutActionsAreRefused) {
  auto connection = make(R"({"id": "c7", "name": "Pending", "connection_details": {}})");
  // Puts the copied tables in place for the lookup by name that follows.
  connection->apply_hardcoded_tables();
  const auto table = connection->get_table_by_name("orders");
  EXPECT_EQ(table->connection_id, "c7");
  struct Case {
    std::string refusal;
    std::function<void()> call;
  };
  const std::string adaptor_part = " has been specified for this table in the 'Rest' adaptor.";
  // next() is called on the extraction so that an error raised only when the first record is
  // fetched is caught too. The lambdas capture by reference and therefore have to run inside this
  // test. The source count message does not name the adaptor, unlike the other three.
  const std::vector<Case> cases = {
      {"Cannot extract records from target table 'orders' - no extract action" + adaptor_part,
       [&] { (void)connection->extract(table)->next(); }},
      {"Cannot insert records into target table 'orders' - no insert or insert multiple action" + adaptor_part,
       [&] { connection->insert(table, {}); }},
      {"Cannot update records on target table 'orders' - no update or update multiple action" + adaptor_part,
       [&] { connection->update(table, {}, {}); }},
      {"Cannot perform source count for table 'orders' - no source_count or extract action configured.",
       [&] { (void)connection->source_count(table); }},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.refusal;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal);
    }
  }
}

TEST_F(MakeConnection, EndpointsAndProcedureOfARole) {
  ASSERT_TRUE(adaptor->test_endpoint());
  // "t2" is a test endpoint as well; the first in the adaptor's order is taken.
  EXPECT_EQ(adaptor->test_endpoint()->id, "t1");
  ASSERT_EQ(adaptor->metadata_fields_endpoints().size(), 1U);
  ASSERT_EQ(adaptor->metadata_tables_endpoints().size(), 1U);
  EXPECT_TRUE(adaptor->metadata_relationship_endpoints().empty());
  // A role that nothing fills gives null or an empty list, not an error.
  EXPECT_EQ(adaptor->execution_setup_procedure(), nullptr);
  auto bare = APIAdaptor::from_value(json::parse(R"({"name": "Bare"})"));
  EXPECT_EQ(bare->test_endpoint(), nullptr);
  EXPECT_TRUE(bare->metadata_tables_endpoints().empty());
}

}  // namespace
}  // namespace vx::test
