// The report of a real Migrate Records step in a project: the names it
// copies, its file, and a chunk at the DEBUG log level whose debug
// information comes from the step's own mappings and the key-mapping upsert
// of the target connection, written and read back.
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/adaptors/connection.hpp"
#include "backend/projects/steps/migrate_records/migrate_records.hpp"
#include "backend/projects/steps/migrate_records_report/debug_fillers.hpp"
#include "backend/projects/steps/migrate_records_report/debug_steps.hpp"
#include "backend/projects/steps/migrate_records_report/report_step.hpp"
#include "backend/projects/steps/data_step_support.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using projects::MigrateRecords;

// Gives each test two in-memory connections with one table each, keyed by Id and TId, and a way to
// add a step that copies Name into FullName.
class MigrateRecordsStepReport : public DataStepTest {
 protected:
  void SetUp() override {
    DataStepTest::SetUp();
    a = memory_connection("Shop");
    b = memory_connection("Warehouse");
    contacts = a->add_table("contacts", {"Id", "Name"}, "Id");
    people = b->add_table("people", {"TId", "FullName"}, "TId");
  }
  // The connection ids are spliced into the JSON because they are known only once SetUp has made
  // the connections. Targets are matched on FullName, not on the key TId, which is what lets one
  // name match several records.
  std::shared_ptr<MigrateRecords> step(bool attachments) {
    return add_step<MigrateRecords>(
        R"({"type_name": "Migrate Records", "identifier": "Copy", "source_connection_id": ")" + a->id +
        R"(", "target_connection_id": ")" + b->id +
        R"(", "source_table_name": "contacts", "target_table_name": "people",
            "field_mappings": {"FullName": {"type_name": "Formula", "target_field": "FullName", "expression": "[Name]"}},
            "options": {"key_mapping": ["FullName"], "migrate_attachments": )" +
        (attachments ? "true" : "false") + "}}");
  }
  std::shared_ptr<InMemoryConnection> a;
  std::shared_ptr<InMemoryConnection> b;
  std::shared_ptr<InMemoryTable> contacts;
  std::shared_ptr<InMemoryTable> people;
};

// Making the report also attaches it to the step's record, which then returns the same object. The
// names are those of the connections and tables, not their ids.
TEST_F(MigrateRecordsStepReport, NamesAndFileComeFromTheStep) {
  const auto s = step(true);
  auto report = projects::make_migrate_records_report(*record_of(*s), *s);
  EXPECT_EQ(record_of(*s)->report(), report);
  EXPECT_EQ(report->source_connection_name, std::optional<std::string>("Shop"));
  EXPECT_EQ(report->target_connection_name, std::optional<std::string>("Warehouse"));
  EXPECT_EQ(report->source_table_name, std::optional<std::string>("contacts"));
  EXPECT_EQ(report->target_table_name, std::optional<std::string>("people"));
  EXPECT_TRUE(report->attachments_enabled);
  // The file name is the step's identifier with .csv added.
  EXPECT_EQ(report->filename(), std::optional<std::string>("Copy.csv"));

  // A step without its tables leaves those names out.
  const auto bare = add_step<MigrateRecords>(R"({"type_name": "Migrate Records", "identifier": "Bare"})");
  auto empty = projects::make_migrate_records_report(*record_of(*bare), *bare);
  EXPECT_FALSE(empty->source_connection_name.has_value());
  EXPECT_FALSE(empty->target_table_name.has_value());
  EXPECT_FALSE(empty->attachments_enabled);
}

// Source records carry the field-mapping entries and targets the key-mapping decision. The chunk
// report merges them into rows and writes the file, and loading it back must give equal entries.
TEST_F(MigrateRecordsStepReport, DebugInformationOfAChunkWrittenAndReadBack) {
  const auto s = step(false);
  // The level has to be DEBUG before the upsert runs; the assertion stops the test here if debug
  // information would not be captured.
  run->settings()->log_level = LogLevel::DEBUG;
  ASSERT_TRUE(projects::captures_debug_info(run.get()));
  auto& step_record = *record_of(*s);
  auto report = projects::make_migrate_records_report(step_record, *s);

  // Two people share the name Ann and nobody is called Bo, so the upsert below meets one ambiguous
  // match and one missing match.
  b->put(people, {{"TId", Value(7)}, {"FullName", Value("Ann")}});
  b->put(people, {{"TId", Value(9)}, {"FullName", Value("Ann")}});
  // A reference into the step's own mapping, valid while the step is held by s.
  const auto& mapping = *s->field_mappings.at(0).second;
  std::vector<RecordPtr> sources;
  adaptors::RecordList targets;
  for (const auto& [id, name] : std::vector<std::pair<int, std::string>>{{1, "Ann"}, {2, "Bo"}}) {
    auto src = a->put(contacts, {{"Id", Value(id)}, {"Name", Value(name)}});
    RecordInit init;
    init.table = people;
    init.data.set("FullName", Value(name));
    auto tgt = Record::make(std::move(init));
    // The report is given only the sources, so this link is how it reaches each target's status
    // and key-mapping entry.
    src->set_target_record(tgt);
    // What the target-record build records for the step's formula mapping.
    const Value details = projects::build_expression_debug("[Name]", *src, ValueMap{});
    // The entry goes on the source because field mappings in a row are taken from that side.
    projects::set_field_mapping_debug_info(
        *src, {projects::build_field_mapping_entry(0, "FullName", std::string(mapping.type_name()), Value(name), details,
                                                   &mapping)});
    sources.push_back(src);
    targets.push_back(tgt);
  }
  adaptors::OperationOptions options;
  // The upsert gets the run through its options; it is this call that leaves the key-mapping
  // entries on the targets.
  options.execution = run.get();
  (void)b->process_record_upserts(people, targets, {"FullName"}, adaptors::RecordExistsAction::Update,
                                  adaptors::RecordDoesNotExistAction::Create, options);
  // The outcomes are set by hand: an error for Ann's two matches and a creation for Bo, hence one
  // created and one error in the report's counts.
  targets[0]->record_report().error("2 matches");
  targets[1]->record_report().created();

  report->construct_chunk_report(sources, step_record);
  EXPECT_EQ(report->created, 1);
  EXPECT_EQ(report->errors, 1);
  // From here on the rows come from the file, so the checks cover writing as well as reading.
  report->load_report_from_csv();
  const auto& rows = report->record_reports.value();
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_TRUE(rows[0].debug_info);
  const projects::RecordDebugInfo& first = *rows[0].debug_info;
  ASSERT_EQ(first.field_mappings.size(), 1u);
  EXPECT_EQ(first.field_mappings[0].mapping_type, "Formula");
  EXPECT_EQ(first.field_mappings[0].formula, std::optional<std::string>("[Name]"));
  // The result is kept in quoted form, so the text Ann shows as 'Ann'.
  EXPECT_EQ(first.field_mappings[0].result_value, std::optional<std::string>("'Ann'"));
  ASSERT_FALSE(first.field_mappings[0].steps.empty());
  EXPECT_EQ(first.field_mappings[0].steps[0].description, "Expression: [Name]");
  ASSERT_TRUE(first.key_mapping.has_value());
  EXPECT_EQ(first.key_mapping->reason, "2 matches found; action: Update");
  // These are the keys of the two Ann records put into the table above, as text.
  EXPECT_EQ(first.key_mapping->multiple_match_ids, (std::vector<std::string>{"7", "9"}));
  ASSERT_TRUE(rows[1].debug_info && rows[1].debug_info->key_mapping);
  EXPECT_EQ(rows[1].debug_info->key_mapping->reason, "No matches found; action: Create");
  // Without a match there is no existing record to name.
  EXPECT_FALSE(rows[1].debug_info->key_mapping->existing_record_id.has_value());
  // What was read back is what the records held: the source's mapping
  // entries and the target's key-mapping decision.
  EXPECT_EQ(first.field_mappings, sources[0]->record_report().debug_info->field_mappings);
  // The key-mapping entry is compared with the target's, as the merge prefers that side.
  EXPECT_EQ(first.key_mapping, targets[0]->record_report().debug_info->key_mapping);
}

}  // namespace
}  // namespace vx::test
