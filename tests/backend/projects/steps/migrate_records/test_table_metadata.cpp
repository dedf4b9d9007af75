// Table fetching and field matching against a real SQLite file (source)
// and a CSV folder (target): only missing table lists are fetched, details
// on every call, unclaimed field kinds offered as "string", and the
// matcher's answer passed through.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "../data_step_support.hpp"
#include "backend/data_model/field_types.hpp"
#include "backend/data_model/table.hpp"
#include "migrate_records_support.hpp"

namespace vx::test {
namespace {

using projects::MigrateRecords;

class MigrateRecordsTables : public DataStepTest {
 protected:
  void SetUp() override {
    DataStepTest::SetUp();
    lite = sqlite_connection("Lite", "lite.db");
    sql(*lite, {"CREATE TABLE companies (id INTEGER PRIMARY KEY, name TEXT)",
                "CREATE TABLE contacts (id INTEGER PRIMARY KEY, full_name TEXT, email_address TEXT, age INTEGER, "
                "company_id INTEGER REFERENCES companies(id))"});
    files = csv_connection("Files", "csv");
    std::ofstream(dir.path() / "csv" / "people.csv") << "id,FullName,Email,Age\n1,Ann,a@x,3\n";
  }
  std::shared_ptr<MigrateRecords> step(const std::string& target_id, const std::string& target_table = "people") {
    return add_step<MigrateRecords>(R"({"type_name": "Migrate Records", "identifier": "Copy", "source_connection_id": ")" +
                                    lite->id + R"(", "source_table_name": "contacts", "target_connection_id": ")" +
                                    target_id + R"(", "target_table_name": ")" + target_table + R"("})");
  }
  std::shared_ptr<adaptors::database::DatabaseConnection> lite;
  std::shared_ptr<adaptors::csv::CSVConnection> files;
};

std::vector<std::string> field_names(const Table& t) {
  std::vector<std::string> out;
  for (const auto& [key, field] : t.fields) out.push_back(field->name);
  return out;
}

TEST_F(MigrateRecordsTables, ListsOnlyWhenMissingDetailsEveryTime) {
  const auto s = step(files->id);
  s->fetch_tables();
  ASSERT_TRUE(s->source_table() && s->target_table());
  EXPECT_EQ(field_names(*s->source_table()), (std::vector<std::string>{"id", "full_name", "email_address", "age", "company_id"}));
  EXPECT_EQ(field_names(*s->target_table()), (std::vector<std::string>{"id", "FullName", "Email", "Age"}));

  // A list the connection holds is not fetched again: a file added since
  // stays unseen. (That details are fetched on every call is seen on the
  // in-memory kind below.)
  std::ofstream(dir.path() / "csv" / "later.csv") << "id\n1\n";
  s->fetch_tables();
  const auto tables = files->tables();
  ASSERT_TRUE(tables);
  const bool has_later = std::any_of(tables->begin(), tables->end(), [](const auto& e) { return e.first == "later"; });
  EXPECT_FALSE(has_later);
  EXPECT_EQ(field_names(*s->target_table()), (std::vector<std::string>{"id", "FullName", "Email", "Age"}));
}

TEST_F(MigrateRecordsTables, MatchFieldsPassesTheMatchersAnswerThrough) {
  const auto s = step(files->id);
  const std::vector<std::string> wanted = {"FullName", "Email", "Age", "Nope"};
  const auto response = s->match_fields(wanted);
  projects::FieldTypeList source = {{"id", "integer"}, {"full_name", "string"}, {"email_address", "string"},
                                    {"age", "integer"}, {"company_id", "integer"}};
  projects::FieldTypeList target = {{"id", "string"}, {"FullName", "string"}, {"Email", "string"}, {"Age", "string"}};
  const auto expected = projects::match_fields(source, target, wanted, "compatible", 80.0);
  EXPECT_EQ(json::dump(model::to_value(response)), json::dump(model::to_value(expected)));
  ASSERT_EQ(response.matches.size(), 4U);
  EXPECT_EQ(response.matches[0].source_field, std::optional<std::string>("full_name"));

  const auto loose = s->match_fields({"FullName"}, "any", 10.0);
  EXPECT_EQ(json::dump(model::to_value(loose)),
            json::dump(model::to_value(projects::match_fields(source, target, {"FullName"}, "any", 10.0))));
}

TEST_F(MigrateRecordsTables, MissingSidesAreNoFailure) {
  // No target connection, and a source table the list does not hold.
  const auto s = add_step<MigrateRecords>(R"({"type_name": "Migrate Records", "identifier": "Half", "source_connection_id": ")" +
                                          lite->id + R"(", "source_table_name": "ghosts"})");
  const auto response = s->match_fields({"a", "b"});
  ASSERT_EQ(response.matches.size(), 2U);
  for (const auto& m : response.matches) {
    EXPECT_FALSE(m.source_field);
    EXPECT_FALSE(m.score);
  }
  EXPECT_TRUE(lite->tables_loaded());  // the list was fetched to look the table up

  // Both sides on one connection are each handled.
  const auto same = add_step<MigrateRecords>(R"({"type_name": "Migrate Records", "identifier": "Same", "source_connection_id": ")" +
                                             lite->id + R"(", "source_table_name": "contacts", "target_connection_id": ")" +
                                             lite->id + R"(", "target_table_name": "companies"})");
  same->fetch_tables();
  EXPECT_EQ(field_names(*same->target_table()), (std::vector<std::string>{"id", "name"}));
}

// In-memory tables let a test see each detail fetch, hold a field kind no
// data type claims, and fail one side while the other is still fetching.
TEST_F(MigrateRecordsTables, UnclaimedKindsAndAFailureThatWaitsForTheOtherSide) {
  auto a = memory_connection("A");
  auto b = memory_connection("B");
  auto source = a->add_table("accounts", {"id", "name"}, "id");
  auto owner = FieldTypes::kind(FieldKindId::Reference).make();
  owner->name = "owner";
  source->fields.set("owner", std::move(owner));
  auto target = b->add_table("clients", {"id", "Owner"}, "id");
  std::atomic<int> source_fetches{0};
  source->on_fetch = [&](const std::string&) { ++source_fetches; };
  const auto s = add_step<MigrateRecords>(R"({"type_name": "Migrate Records", "identifier": "Mem", "source_connection_id": ")" +
                                          a->id + R"(", "source_table_name": "accounts", "target_connection_id": ")" +
                                          b->id + R"(", "target_table_name": "clients"})");
  const auto response = s->match_fields({"Owner"}, "exact");
  ASSERT_EQ(response.matches.size(), 1U);
  EXPECT_EQ(response.matches[0].source_field, std::optional<std::string>("owner"));
  EXPECT_EQ(response.matches[0].source_data_type, std::optional<std::string>("string"));
  s->fetch_tables();
  EXPECT_EQ(source_fetches.load(), 2);  // details on every call

  // The source fails at once; the target is still fetching. The failure
  // reaches the caller only after the target's fetch has ended.
  std::atomic<bool> target_done{false};
  source->on_fetch = [](const std::string&) { throw RuntimeError("source metadata unavailable"); };
  target->on_fetch = [&](const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    target_done = true;
  };
  try {
    s->fetch_tables();
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "source metadata unavailable");
  }
  EXPECT_TRUE(target_done.load());
}

}  // namespace
}  // namespace vx::test
