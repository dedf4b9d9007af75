// The key-mapping upsert on the in-memory connection kind: matching,
// decisions with their texts and debug entries, the conflict check and every
// path of the driver with its progress.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adaptors_fixture.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/projects/execution.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/projects/steps/migrate_records_report/debug_info.hpp"

using vx::RecordPtr;
using vx::Value;
using vx::ValueMap;
using vx::adaptors::Connection;
using vx::adaptors::OperationOptions;
using vx::adaptors::RecordDoesNotExistAction;
using vx::adaptors::RecordExistsAction;
using vx::adaptors::RecordList;
using vx::test::InMemoryConnection;

namespace {

// Gives each test an empty in-memory table "people" with primary key id, and a log that the tests
// read back. Tests seed rows with put(), build unsaved records with incoming(), call the upsert or
// one of its stages on target, then check the record reports, the log, the stored rows and the
// call counters.
class KeyMapping : public vx::test::AdaptorsTest {
 protected:
  static void SetUpTestSuite() { vx::formula::install_formula_expressions(); }
  void SetUp() override {
    AdaptorsTest::SetUp();
    vx::adaptors::CONNECTIONS.clear();
    target = adaptor->connect("Target");
    vx::adaptors::CONNECTIONS.append(target);
    table = target->add_table("people", {"id", "email", "name"}, "id");
    // Opened at DEBUG because several tests check debug messages, which a higher level would leave
    // out.
    log = std::make_unique<vx::Logging>((dir.path() / "run.log").string(), vx::LogLevel::DEBUG);
    // A plain pointer: log owns the logger and must live as long as options or any copy of it is
    // in use.
    options.logger = log.get();
  }
  void TearDown() override {
    vx::adaptors::CONNECTIONS.clear();
    AdaptorsTest::TearDown();
  }

  // A record bound for the target table (not stored).
  RecordPtr incoming(Value id, Value email, Value name = "x") {
    // Value() stands for null, as in a record that has no primary key yet. The name defaults to
    // "x" for tests that do not look at it.
    vx::RecordInit init;
    init.table = table;
    ValueMap m;
    m.set(Value("id"), std::move(id));
    m.set(Value("email"), std::move(email));
    m.set(Value("name"), std::move(name));
    init.data = vx::RecordData::from_map(m);
    return vx::Record::make(std::move(init));
  }
  // Reads the whole log and keeps the messages of exactly this level, in log order, so back() is
  // the latest one.
  std::vector<std::string> log_lines(const std::string& level) {
    std::vector<std::string> out;
    for (const auto& row : log->rows(vx::LogLevel::DEBUG, std::nullopt, std::nullopt)) {
      if (*row.log_level == level) out.push_back(*row.message);
    }
    return out;
  }

  std::shared_ptr<InMemoryConnection> target;
  std::shared_ptr<vx::test::InMemoryTable> table;
  std::unique_ptr<vx::Logging> log;
  // Tests that need an execution or a progress callback change a copy and leave this one as it is.
  OperationOptions options;
};

// The rows overlap on purpose: 1 and 2 share the email, 1 and 3 share the name, so one key field
// finds two rows and both together find one.
TEST_F(KeyMapping, MatchesByEveryKeyFieldPerRecordObject) {
  target->put(table, {{"id", 1}, {"email", "a@x"}, {"name", "A"}});
  target->put(table, {{"id", 2}, {"email", "a@x"}, {"name", "B"}});
  target->put(table, {{"id", 3}, {"email", "c@x"}, {"name", "A"}});
  auto one = incoming(Value(), "a@x", "A");
  // Equal in content to the record before it but a separate object; each must get its own full
  // list of matches.
  auto twin = incoming(Value(), "a@x", "A");
  auto none = incoming(Value(), "zz@x");
  // A null key still gets an entry in the result, an empty one; at() below would throw if it were
  // left out.
  auto missing = incoming(Value(), Value());

  auto by_email = target->get_key_mapping_matches(table, {one, twin, none, missing}, {"email"}, options);
  EXPECT_EQ(by_email.at(one).size(), 2u);
  EXPECT_EQ(by_email.at(twin).size(), 2u);
  EXPECT_TRUE(by_email.at(none).empty());
  EXPECT_TRUE(by_email.at(missing).empty());
  auto by_both = target->get_key_mapping_matches(table, {one}, {"email", "name"}, options);
  // Row 2 fails on the name and row 3 on the email, which leaves row 1.
  ASSERT_EQ(by_both.at(one).size(), 1u);
  EXPECT_EQ(by_both.at(one)[0]->data().at("id"), Value(1));

  // No records means no read either, as the count below shows: two reads for the first call, one
  // for the second, none for this.
  EXPECT_TRUE(target->get_key_mapping_matches(table, {}, {"email"}, options).empty());
  // One merged read per call, and one more for the first call's NULL key,
  // which is read by a condition of its own.
  EXPECT_EQ(target->extract_calls.load(), 3);
  // Results are kept per record object, so the same object given twice yields fewer entries than
  // inputs and is refused. Equal but separate records, as above, are fine.
  try {
    (void)target->get_key_mapping_matches(table, {one, one}, {"email"}, options);
    FAIL();
  } catch (const vx::AssertionError& e) {
    EXPECT_STREQ(e.what(), "Mismatch between lookup records and input records.");
  }
  // A key field the table does not have raises an error and is not treated as "no match".
  EXPECT_THROW((void)target->get_key_mapping_matches(table, {one}, {"nope"}, options), vx::KeyError);
}

// One row of the decision table: the number of matches and both configured actions, then the
// expected action, report and log line. An empty string means that nothing of that sort is
// expected.
struct DecisionCase {
  int matches;
  RecordExistsAction exists;
  RecordDoesNotExistAction missing;
  const char* action;  // "" for none
  const char* report_status;
  const char* report_text;
  const char* log_level;
  const char* log_text;
};

// Calls the decision step directly with made-up matches, so neither a lookup nor a write is
// involved.
TEST_F(KeyMapping, DecisionTable) {
  // Error and Skip are settled before the matches are counted: three matches under Error report
  // that the record exists, not that several match. Several matches become an error of their own
  // under Update. Warning does not stop a record; it goes on to the update or the create with a
  // note in its report and in the log.
  const DecisionCase cases[] = {
      {3, RecordExistsAction::Error, RecordDoesNotExistAction::Create, "", "ERROR", "Record exists in target table",
       "ERROR", "Record '7' exists in target table."},
      {3, RecordExistsAction::Skip, RecordDoesNotExistAction::Create, "", "SKIPPED",
       "Record exists in target table and record exists action is set to skip.", "", ""},
      {2, RecordExistsAction::Update, RecordDoesNotExistAction::Create, "", "ERROR",
       "Multiple record match on key mapping.", "ERROR", "Multiple record match on key mapping for target record: '7'."},
      {1, RecordExistsAction::Update, RecordDoesNotExistAction::Create, "update", "", "", "", ""},
      {1, RecordExistsAction::Warning, RecordDoesNotExistAction::Create, "update", "",
       "Record exists in target table and record exists action is set to warning.", "WARNING",
       "Record '7' exists in target table and record exists action is set to warning."},
      {0, RecordExistsAction::Update, RecordDoesNotExistAction::Error, "", "ERROR",
       "Record does not exist in target table", "ERROR",
       "Record '5' does not exist in target table and record does not exist action is set to error."},
      {0, RecordExistsAction::Update, RecordDoesNotExistAction::Skip, "", "SKIPPED",
       "Record does not exist in target table and record does not exist action is set to skip.", "", ""},
      {0, RecordExistsAction::Update, RecordDoesNotExistAction::Create, "create", "", "", "", ""},
      {0, RecordExistsAction::Update, RecordDoesNotExistAction::Warning, "create", "",
       "Record does not exist in target table and record does not exist action is set to warning.", "WARNING",
       "Record '5' does not exist in target table and record does not exist action is set to warning."},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(row++);
    // The record brings primary key 5 and the matches have 7, 8 and 9, so the key in a text tells
    // which record it was taken from.
    auto record = incoming(5, "e");
    RecordList matches;
    for (int i = 0; i < c.matches; ++i) matches.push_back(incoming(7 + i, "e"));
    // The log grows over all rows of the table, so each row compares against the count taken just
    // before its own call.
    const auto before = log->rows(vx::LogLevel::DEBUG, std::nullopt, std::nullopt).size();
    auto action = Connection::apply_key_mapping_action(record, matches, c.exists, c.missing, log.get());
    EXPECT_EQ(action ? action->action : "", std::string(c.action));
    if (action && action->action == "update") {
      // The action must carry the first match itself, compared by pointer, as the record to
      // update.
      EXPECT_EQ(action->existing_record, matches[0]);
    }
    // With any match the record takes over the first match's key, even where the outcome is an
    // error or a skip. That is why those log texts say '7', while the texts for records without a
    // match say '5'.
    EXPECT_EQ(record->primary_key_value(), Value(c.matches > 0 ? 7 : 5));
    const auto& report = record->record_report();
    EXPECT_EQ(report.status ? std::string(vx::to_string(*report.status)) : "", std::string(c.report_status));
    // Takes the latest entry of the most severe list that has any: errors, then warnings, then
    // messages. Skip texts are found among the messages.
    const std::string text = !report.errors.empty()     ? report.errors.back()
                             : !report.warnings.empty() ? report.warnings.back()
                             : !report.messages.empty() ? report.messages.back()
                                                        : "";
    EXPECT_EQ(text, c.report_text);
    const auto rows = log->rows(vx::LogLevel::DEBUG, std::nullopt, std::nullopt);
    // Looks at the first character: an empty level means that this decision must log nothing at
    // all.
    if (*c.log_level) {
      ASSERT_EQ(rows.size(), before + 1);
      EXPECT_EQ(*rows.back().log_level, c.log_level);
      EXPECT_EQ(*rows.back().message, c.log_text);
    } else {
      EXPECT_EQ(rows.size(), before);
    }
  }
  // Only the action that applies is consulted.
  auto record = incoming(5, "e");
  // 42 is no valid action, yet it does no harm here because a match was found. Without a match,
  // below, the same value is read and raises the error.
  EXPECT_TRUE(Connection::apply_key_mapping_action(record, {incoming(7, "e")}, RecordExistsAction::Update,
                                                   static_cast<RecordDoesNotExistAction>(42), log.get()));
  try {
    (void)Connection::apply_key_mapping_action(record, {}, RecordExistsAction::Update,
                                               static_cast<RecordDoesNotExistAction>(42), log.get());
    FAIL();
  } catch (const vx::ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid record does not exist action: '42'.");
  }
}

// Checks the debug entry for several matches, one match and none, then lowers the run's level and
// expects no entry.
TEST_F(KeyMapping, DebugEntriesOnlyAtTheRunsDebugLevel) {
  target->put(table, {{"id", 10}, {"email", "two@x"}});
  target->put(table, {{"id", 11}, {"email", "two@x"}});
  target->put(table, {{"id", 12}, {"email", "one@x"}});
  auto two = incoming(Value(), "two@x");
  auto one = incoming(Value(), "one@x");
  auto fresh = incoming(99, "new@x");
  // The test keeps its own pointer to the settings, so the level can be changed later while the
  // same run is in use.
  auto settings = std::make_shared<vx::projects::ExecutionSettings>();
  settings->log_level = vx::LogLevel::DEBUG;
  // run owns the execution and at_debug holds a bare pointer to it, so run has to outlive the
  // calls below.
  auto run = vx::projects::Execution::create({.settings = settings});
  OperationOptions at_debug = options;
  at_debug.execution = run.get();
  // Returns a decision for each record. Records decided away stay in the result, with an empty
  // action.
  auto actions = target->process_record_upserts(table, {two, one, fresh}, {"email"}, RecordExistsAction::Update,
                                                RecordDoesNotExistAction::Warning, at_debug);
  auto entry = [](const RecordPtr& r) {
    // value() throws if no entry was written, so a missing entry fails the test instead of reading
    // as blank.
    return r->record_report().debug_info->key_mapping.value();
  };
  EXPECT_FALSE(actions.at(two).has_value());
  EXPECT_EQ(entry(two).reason, "2 matches found; action: Update");
  EXPECT_EQ(entry(two).action_taken, "none");
  // Both matches are listed, and the first of them is also named as the existing record although
  // no update follows.
  EXPECT_EQ(entry(two).multiple_match_ids, (std::vector<std::string>{"10", "11"}));
  EXPECT_EQ(entry(two).existing_record_id, std::optional<std::string>("10"));
  EXPECT_EQ(entry(one).reason, "1 match found; action: Update");
  EXPECT_EQ(entry(one).existing_record_id, std::optional<std::string>("12"));
  // The warning shows in the reason only; the action taken is still a plain create.
  EXPECT_EQ(entry(fresh).reason, "No matches found; action: Create with warning");
  EXPECT_EQ(entry(fresh).action_taken, "create");
  EXPECT_EQ(entry(fresh).key_fields[0], (std::pair<std::string, std::optional<std::string>>{"email", "new@x"}));

  // The run reads the level from the shared settings, so this change reaches it without a new
  // execution.
  settings->log_level = vx::LogLevel::INFO;
  auto quiet = incoming(Value(), "one@x");
  (void)target->process_record_upserts(table, {quiet}, {"email"}, RecordExistsAction::Update,
                                       RecordDoesNotExistAction::Create, at_debug);
  EXPECT_FALSE(quiet->record_report().debug_info);
}

// Compares the serialized text as a whole, which pins the field names, their order and how absent
// values are written.
TEST_F(KeyMapping, DebugEntriesAsTheReportWritesThem) {
  target->put(table, {{"id", 7}, {"email", "dup@x"}});
  target->put(table, {{"id", 9}, {"email", "dup@x"}});
  auto twice = incoming(Value(), "dup@x");
  // A null key field is written as the text "None", whereas an absent record id or id list becomes
  // a JSON null.
  auto fresh = incoming(Value(), Value());
  auto settings = std::make_shared<vx::projects::ExecutionSettings>();
  settings->log_level = vx::LogLevel::DEBUG;
  auto run = vx::projects::Execution::create({.settings = settings});
  OperationOptions at_debug = options;
  at_debug.execution = run.get();
  (void)target->process_record_upserts(table, {twice, fresh}, {"email"}, RecordExistsAction::Update,
                                       RecordDoesNotExistAction::Create, at_debug);
  // Goes through the model conversion and the JSON dump, the two steps that turn an entry into
  // text.
  auto json_of = [](const RecordPtr& r) {
    return vx::json::dump(vx::model::to_value(r->record_report().debug_info->key_mapping.value()));
  };
  EXPECT_EQ(json_of(twice),
            R"({"key_fields": {"email": "dup@x"}, "match_count": 2, "action_taken": "none", )"
            R"("reason": "2 matches found; action: Update", "existing_record_id": "7", "multiple_match_ids": ["7", "9"]})");
  EXPECT_EQ(json_of(fresh),
            R"({"key_fields": {"email": "None"}, "match_count": 0, "action_taken": "create", )"
            R"("reason": "No matches found; action: Create", "existing_record_id": null, "multiple_match_ids": null})");
}

// None of the three records has a match, so the invalid action 9 is consulted at the first one and
// raises.
TEST_F(KeyMapping, AFailureOnOneRecordEndsTheDecisions) {
  auto first = incoming(1, "a");
  auto second = incoming(2, "b");
  auto third = incoming(3, "c");
  EXPECT_THROW((void)target->process_record_upserts(table, {first, second, third}, {"email"}, RecordExistsAction::Update,
                                                    static_cast<RecordDoesNotExistAction>(9), options),
               vx::ValueError);
  // rfind with position 0 tests whether the text starts with the prefix, whatever cause follows
  // it.
  EXPECT_EQ(first->record_report().errors.at(0).rfind("Failed to apply key mapping action to record ", 0), 0u);
  // The loop ended at the first record: the second has no error and the log holds a single line.
  EXPECT_TRUE(second->record_report().errors.empty());
  const auto errors = log_lines("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  // The log line names the record and the cause, and the exception still reaches the caller.
  EXPECT_EQ(errors[0], "Failed to apply key mapping action to record Record(table='people', pk='1'): "
                       "Invalid record does not exist action: '9'.");
}

// A key lookup whose read ended early decides nothing it could not see.
// With the chunk's merged read cut short, each record is looked up by its
// own key and updated or created as the target holds it; where that read
// ended early too and found nothing, the record fails naming the cut read
// and nothing is written, whichever action a missing key would take.
TEST_F(KeyMapping, ARecordWhoseKeyLookupEndedEarlyIsNeverCreated) {
  // One round of the test, with its own emails and ids.
  struct Case {
    const char* what;
    // The first round leaves a1, b1 and the newly created z1 in the table; with a suffix of its
    // own, the second round cannot match them.
    const char* suffix;  // of the emails, one set of records a case
    bool own_cut;        // each record's own read ends before any record
  };
  // The first round cuts only the merged read, so the lookups by single key can still answer. The
  // second cuts those as well, before their first record.
  for (const Case& c : {Case{"merged read cut", "1", false}, Case{"every read cut", "2", true}}) {
    SCOPED_TRACE(c.what);
    const std::string a = std::string("a") + c.suffix;
    const std::string b = std::string("b") + c.suffix;
    const std::string z = std::string("z") + c.suffix;
    target->put(table, {{"id", c.own_cut ? 21 : 11}, {"email", a}, {"name", "old"}});
    target->put(table, {{"id", c.own_cut ? 22 : 12}, {"email", b}, {"name", "old"}});
    // The merged read of the chunk's keys gives one of its two rows.
    target->cut_short_when = [&c](const vx::adaptors::ExtractOptions& o) -> std::optional<std::size_t> {
      // Tells the two reads apart: here the merged read carries no variables and a record's own
      // lookup does. The returned number is how many records come through before the read ends;
      // nullopt lets it run to its end.
      if (o.variables.empty()) return 1;
      if (c.own_cut) return 0;
      return std::nullopt;
    };
    // Taken after the seeding, so the differences below come from the upsert alone.
    const std::size_t held = target->stored("people").size();
    const int inserts = target->insert_calls.load();
    const int updates = target->update_calls.load();
    // The first two emails are in the target and the third is not, so a full lookup gives two
    // updates and one create.
    std::vector<RecordPtr> records = {incoming(Value(), a, "new"), incoming(Value(), b, "new"),
                                      incoming(Value(), z, "new")};
    target->upsert_with_key_mapping_actions(table, records, {"email"}, RecordExistsAction::Update,
                                            RecordDoesNotExistAction::Create, options);
    // The merged read showed only one of the two stored rows. Taken at its word, the other record
    // would have been created a second time; a growth of exactly one row shows that only z1 was
    // added.
    if (!c.own_cut) {
      EXPECT_EQ(records[0]->record_report().status, vx::RecordStatus::UPDATED);
      EXPECT_EQ(records[1]->record_report().status, vx::RecordStatus::UPDATED);
      EXPECT_EQ(records[2]->record_report().status, vx::RecordStatus::CREATED);
      EXPECT_EQ(target->stored("people").size(), held + 1);
      continue;
    }
    // All three fail, also the one that truly is absent, because a read that ended after 0 records
    // cannot tell the two situations apart.
    for (const auto& record : records) {
      EXPECT_EQ(record->record_report().status, vx::RecordStatus::ERROR);
      // Stops here if there is no error, since the next check reads the first one.
      ASSERT_EQ(record->record_report().errors.size(), 1u);
      EXPECT_EQ(record->record_report().errors[0].rfind(
                    "Could not look the record up in target table: Lookup 'Key Mapping Lookup' ended "
                    "before it could find the related records, so whether they exist is not known: Read 0 of ",
                    0),
                0u)
          << record->record_report().errors[0];
    }
    // The counters show that the write calls were not made at all, not merely that they changed
    // nothing.
    EXPECT_EQ(target->insert_calls.load(), inserts);
    EXPECT_EQ(target->update_calls.load(), updates);
    EXPECT_EQ(target->stored("people").size(), held);
  }
}

// Records whose primary key is already stored get an error and are left out; the others are
// returned in their input order.
TEST_F(KeyMapping, PrimaryKeyConflicts) {
  target->put(table, {{"id", 1}, {"email", "old"}});
  auto clash = incoming(1, "x");
  // Shares key 1 with the first record. Each of them gets its own error, hence two error lines in
  // the log.
  auto clash_twin = incoming(1, "y");
  auto free_key = incoming(2, "z");
  // A null key cannot clash with a stored one, so the record passes.
  auto no_key = incoming(Value(), "w");
  auto kept = target->check_primary_key_conflicts(table, {clash, free_key, no_key, clash_twin}, options);
  EXPECT_EQ(kept, (RecordList{free_key, no_key}));
  EXPECT_EQ(clash->record_report().errors, std::vector<std::string>{"Primary key '1' already exists on target table 'people'"});
  EXPECT_EQ(log_lines("DEBUG").back(), "2 records passed primary key conflict check, 2 records had conflicts.");
  EXPECT_EQ(log_lines("ERROR").size(), 2u);
  // With only null keys there is nothing to look up, and the target must not be read.
  const int reads = target->extract_calls.load();
  EXPECT_EQ(target->check_primary_key_conflicts(table, {no_key}, options), RecordList{no_key});
  EXPECT_EQ(target->extract_calls.load(), reads);
}

// Covers the cases in which no record is matched: both actions set to skip, no key fields, all
// records in conflict, and a table that cannot be read. The steps build on each other, as the rows
// stored by the warning step cause the later conflict.
TEST_F(KeyMapping, DriverPathsWithoutMatching) {
  // Makes new records for each step, because reports stay on a record and would mix the outcomes.
  // The keys are 1 and 2 every time.
  auto records = [&] { return RecordList{incoming(1, "a"), incoming(2, "b")}; };
  auto both_skip = records();
  target->upsert_with_key_mapping_actions(table, both_skip, {"email"}, RecordExistsAction::Skip,
                                          RecordDoesNotExistAction::Skip, options);
  EXPECT_EQ(both_skip[0]->record_report().messages,
            std::vector<std::string>{"Key mapping actions set to skip for both create and update."});

  // An empty list of key fields means no matching; every record counts as not existing and follows
  // that action. Under Warning they are noted and then inserted.
  auto warn = records();
  std::vector<int> progress;
  OperationOptions with_progress = options;
  with_progress.progress_fn = [&](int p) { progress.push_back(p); };
  target->upsert_with_key_mapping_actions(table, warn, {}, RecordExistsAction::Update,
                                          RecordDoesNotExistAction::Warning, with_progress);
  EXPECT_EQ(warn[1]->record_report().warnings,
            std::vector<std::string>{"No key mapping and record does not exist action set to warning."});
  EXPECT_EQ(progress, (std::vector<int>{50, 100}));  // the insert's own progress, unchanged
  // Two rows in all: the skip step before stored nothing, and this one stored both records.
  EXPECT_EQ(target->stored("people").size(), 2u);

  // These keys are now stored, but the conflict check was not asked for, so the report shows the
  // action's error and not a conflict.
  auto refused = records();
  target->upsert_with_key_mapping_actions(table, refused, {}, RecordExistsAction::Update,
                                          RecordDoesNotExistAction::Error, options);
  EXPECT_EQ(refused[0]->record_report().errors,
            std::vector<std::string>{"No key mapping and record does not exist action set to error."});
  // One log line for both refused records, while each record has the error in its own report.
  EXPECT_EQ(log_lines("ERROR").size(), 1u);

  // Every record conflicts: nothing is applied.
  auto conflicting = records();
  // Keys 1 and 2 come from the warning step. The last argument asks for the conflict check, which
  // runs before the action: with both records removed, not even the skip message is written.
  const int inserts = target->insert_calls.load();
  target->upsert_with_key_mapping_actions(table, conflicting, {}, RecordExistsAction::Update,
                                          RecordDoesNotExistAction::Skip, options, true);
  EXPECT_TRUE(conflicting[0]->record_report().messages.empty());
  EXPECT_EQ(target->insert_calls.load(), inserts);

  // A table that cannot be read back: key mapping ignored.
  table->extract_supported = false;
  auto blind = records();
  target->upsert_with_key_mapping_actions(table, blind, {"email"}, RecordExistsAction::Update,
                                          RecordDoesNotExistAction::Skip, options, true);
  EXPECT_EQ(blind[0]->record_report().messages,
            std::vector<std::string>{
                "Key mapping ignored (table does not support extraction) and record does not exist action set to skip."});
  EXPECT_EQ(log_lines("WARNING").back(),
            "Key mapping is configured but the target table 'people' does not support extraction. The key mapping "
            "will be ignored and all records will be processed as inserts (following the 'record does not exist' "
            "action).");
}

// Matching takes progress to 50, and the other half is shared out by each part's portion of all
// 200 records, rounded down. Records decided away keep their portion, so the last value stays
// below 100.
TEST_F(KeyMapping, DriverWithMatchingSharesProgressByWeight) {
  // 200 records: 100 to create, 50 to update, 50 skipped (as errors).
  RecordList records;
  for (int i = 0; i < 50; ++i) target->put(table, {{"id", 1000 + i}, {"email", "u" + std::to_string(i)}});
  // Each of these 25 emails is stored twice, and two incoming records ask for each: 50 records
  // that end as errors for multiple matches.
  for (int i = 0; i < 25; ++i) {
    target->put(table, {{"id", 2000 + 2 * i}, {"email", "d" + std::to_string(i)}});
    target->put(table, {{"id", 2001 + 2 * i}, {"email", "d" + std::to_string(i)}});
  }
  for (int i = 0; i < 100; ++i) records.push_back(incoming(5000 + i, "n" + std::to_string(i)));
  // These bring no id and take it from the stored row they match. The new name makes the update
  // visible.
  for (int i = 0; i < 50; ++i) records.push_back(incoming(Value(), "u" + std::to_string(i), "new"));
  for (int i = 0; i < 25; ++i) {
    records.push_back(incoming(Value(), "d" + std::to_string(i)));
    records.push_back(incoming(Value(), "d" + std::to_string(i)));
  }
  std::vector<int> progress;
  OperationOptions opts = options;
  opts.progress_fn = [&](int p) { progress.push_back(p); };
  target->upsert_with_key_mapping_actions(table, records, {"email"}, RecordExistsAction::Update,
                                          RecordDoesNotExistAction::Create, opts, true);
  ASSERT_FALSE(progress.empty());
  // Creating 100 of 200 is worth 25 and leads from 50 to 75; updating 50 of 200 is worth 12.5, cut
  // to 12, and leads to 87.
  EXPECT_EQ(progress.back(), 87);
  EXPECT_NE(std::find(progress.begin(), progress.end(), 75), progress.end());
  EXPECT_EQ(records[0]->record_report().status, vx::RecordStatus::CREATED);
  EXPECT_EQ(records[100]->record_report().status, vx::RecordStatus::UPDATED);
  // The first stored row is the one seeded with id 1000 and email u0, which the first update
  // record matches.
  EXPECT_EQ(target->stored("people")[0]->data().at("name"), Value("new"));
  const auto info = log_lines("INFO");
  EXPECT_NE(std::find(info.begin(), info.end(), "Identified 100 records to be created and 50 to be updated"), info.end());

  // The same split when 10 of the records to create clash on their key:
  // the insert spans 50 to 72 and the update starts there.
  for (int i = 0; i < 10; ++i) target->put(table, {{"id", 7000 + i}, {"email", "other"}});
  // These ids belong to the rows just added under another email, so the records match nothing by
  // key mapping and fail in the conflict check afterwards.
  for (int i = 0; i < 10; ++i) records[i]->data().set("id", Value(7000 + i));
  for (int i = 10; i < 100; ++i) {
    // The first call stored the old emails. Without new ones these records would now match and be
    // updated instead of created.
    records[i]->data().set("email", Value("m" + std::to_string(i)));
    // Ids from 8010 upward are not in use, so these 90 records pass the conflict check.
    records[i]->data().set("id", Value(8000 + i));
  }
  for (int i = 0; i < 10; ++i) records[i]->data().set("email", Value("m" + std::to_string(i)));
  // Reports from the first call would otherwise remain and blur the statuses checked below.
  for (auto& r : records) r->record_report() = vx::RecordReport();
  progress.clear();
  target->upsert_with_key_mapping_actions(table, records, {"email"}, RecordExistsAction::Update,
                                          RecordDoesNotExistAction::Create, opts, true);
  ASSERT_FALSE(progress.empty());
  // 90 of 200 is worth 22.5, cut to 22, so the insert ends at 72. The ten in conflict still count
  // in the 200, but their portion is never reported.
  EXPECT_NE(std::find(progress.begin(), progress.end(), 72), progress.end());
  EXPECT_EQ(progress.back(), 84);  // 72 + 12
  EXPECT_EQ(records[0]->record_report().status, vx::RecordStatus::ERROR);
}

// Inserts run before updates, and an exception from the insert leaves the driver at once.
TEST_F(KeyMapping, AFailingInsertStopsBeforeTheUpdate) {
  target->put(table, {{"id", 1}, {"email", "old"}});
  target->fail_insert = "disk full";
  // One record to update and one to create, so an update really is waiting when the insert fails.
  RecordList records{incoming(Value(), "old"), incoming(9, "new")};
  EXPECT_THROW(target->upsert_with_key_mapping_actions(table, records, {"email"}, RecordExistsAction::Update,
                                                       RecordDoesNotExistAction::Create, options),
               vx::ValueError);
  EXPECT_EQ(target->update_calls.load(), 0);
}

// Neither email is stored and the missing action is Skip, so both lists of work end up empty.
TEST_F(KeyMapping, EveryRecordDecidedAwayStillLogsTheSplit) {
  RecordList records{incoming(1, "a"), incoming(2, "b")};
  target->upsert_with_key_mapping_actions(table, records, {"email"}, RecordExistsAction::Update,
                                          RecordDoesNotExistAction::Skip, options);
  // With nothing to do, neither the insert nor the update is called, yet the summary line is
  // logged.
  EXPECT_EQ(target->insert_calls.load() + target->update_calls.load(), 0);
  const auto info = log_lines("INFO");
  EXPECT_EQ(info.back(), "Identified 0 records to be created and 0 to be updated");
  // Counts the records that were decided on, not those that led to a write.
  EXPECT_EQ(log_lines("DEBUG").back(), "Processed record upserts for 2 records");
}

}  // namespace
