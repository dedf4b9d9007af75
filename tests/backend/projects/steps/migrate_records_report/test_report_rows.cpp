// Report rows: made from a chunk's records, and read from report file lines.
#include <gtest/gtest.h>

#include "backend/projects/steps/migrate_records_report/record_report.hpp"
#include "backend/projects/steps/migrate_records_report/report_support.hpp"

namespace vx::projects {
namespace {

using test::at;
using test::attachment;
using test::mark;
using test::Tables;

// Each case gets fresh tables, a source with key "A1" and, if asked for, a target with key 42. A
// source status of SKIPPED or ERROR wins over the target's status. Otherwise the target's status
// is taken as it is, even when it has none, and a source without a target gives ERROR. The
// timestamp follows a simpler rule: it is the target's whenever a target exists, even where the
// status came from the source.
TEST(MigrateRecordsRecordReport, StatusAndTimestampPrecedence) {
  struct Case {
    const char* name;
    std::optional<RecordStatus> source;
    bool has_target;
    std::optional<RecordStatus> target;
    // The status expected in the row. None is expected just for a target that exists without a
    // status; a missing target gives ERROR instead.
    std::optional<RecordStatus> status;
    int stamp_second;  // 1: the source's timestamp, 2: the target's
  };
  using S = RecordStatus;
  const std::vector<Case> cases = {
      {"skipped source, created target", S::SKIPPED, true, S::CREATED, S::SKIPPED, 2},
      {"failed source, updated target", S::ERROR, true, S::UPDATED, S::ERROR, 2},
      {"no target, no status", std::nullopt, false, std::nullopt, S::ERROR, 1},
      {"no target, created source", S::CREATED, false, std::nullopt, S::ERROR, 1},
      {"target without status", std::nullopt, true, std::nullopt, std::nullopt, 2},
      {"target updated", S::CREATED, true, S::UPDATED, S::UPDATED, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tables t;
    auto src = t.source_record(Value("A1"));
    mark(src->record_report(), c.source, at(10, 0, 1, 0));
    // The target is stamped one second after the source, so comparing with stamp_second shows
    // which record supplied the row's time.
    if (c.has_target) mark(t.target_of(src, Value(42))->record_report(), c.target, at(10, 0, 2, 0));
    MigrateRecordsRecordReport row;
    // The call returns the row it was made on, so it can be chained.
    EXPECT_EQ(&row.initialize_report(src), &row);
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.timestamp, at(10, 0, c.stamp_second, 0));
    EXPECT_EQ(row.source_id, std::optional<std::string>("A1"));
    // The numeric key 42 is held as text, and a missing target leaves no value rather than an
    // empty text.
    EXPECT_EQ(row.target_id, c.has_target ? std::optional<std::string>("42") : std::nullopt);
    EXPECT_EQ(row.source_record, src);
  }
}

// Texts are joined with line breaks in a fixed order: the source's, the target's, then those of
// the target's attachments. Messages, warnings and errors are collected separately.
TEST(MigrateRecordsRecordReport, MessagesOfBothRecordsAndTheirAttachments) {
  Tables t;
  auto src = t.source_record(Value("1"));
  src->record_report().message("a");
  src->record_report().message("b");
  src->record_report().warning("sw");
  auto tgt = t.target_of(src, Value("2"));
  mark(tgt->record_report(), RecordStatus::CREATED, at(1, 0, 0, 0));
  tgt->record_report().message("c");
  // After the status come the attachment's message, warning and error. The first one has an empty
  // warning, the second no message at all, and neither may leave a blank line in the joined text.
  tgt->record_report().attachments = {attachment(AttachmentStatus::SKIPPED, "d", "", "ae"),
                                      attachment(AttachmentStatus::CREATED, std::nullopt, "aw")};
  MigrateRecordsRecordReport row;
  row.initialize_report(src);
  EXPECT_EQ(row.message, std::optional<std::string>("a\nb\nc\nd"));
  EXPECT_EQ(row.warning_message, std::optional<std::string>("sw\naw"));  // the empty warning adds nothing
  EXPECT_EQ(row.error_message, std::optional<std::string>("ae"));
  EXPECT_EQ(row.attachments_created, 1);
  EXPECT_EQ(row.attachments_skipped, 1);
  // Attachments are counted by status, not by text: the first carries the error text "ae" but is
  // SKIPPED, so it adds to the skipped count and not to the errors.
  EXPECT_EQ(row.attachments_errors, 0);
  EXPECT_TRUE(row.has_messages());
  EXPECT_TRUE(row.has_warnings());
  // This follows the collected error text, not the row's status, which here comes from a CREATED
  // target.
  EXPECT_TRUE(row.has_errors());

  // A record without texts or target leaves all three text fields unset instead of empty.
  auto quiet = t.source_record(Value("3"));
  MigrateRecordsRecordReport empty;
  empty.initialize_report(quiet);
  EXPECT_FALSE(empty.message.has_value());
  EXPECT_FALSE(empty.warning_message.has_value());
  EXPECT_FALSE(empty.error_message.has_value());
  EXPECT_FALSE(empty.has_messages() || empty.has_warnings() || empty.has_errors());
  // The same text on both records shows twice.
  auto twice = t.source_record(Value("4"));
  twice->record_report().message("same");
  t.target_of(twice, Value("5"))->record_report().message("same");
  MigrateRecordsRecordReport both;
  both.initialize_report(twice);
  EXPECT_EQ(both.message, std::optional<std::string>("same\nsame"));
}

// A source key that cannot be turned into text ends the filling early with an ERROR row, while an
// unreadable target key costs just the target id. A null source is the one case here that throws.
TEST(MigrateRecordsRecordReport, KeysThatCannotBeRead) {
  Tables t;
  // This call proves that something is thrown; the second call checks the wording, which a catch
  // block alone would not do if nothing were thrown.
  EXPECT_THROW(MigrateRecordsRecordReport().initialize_report(nullptr), ValueError);
  try {
    MigrateRecordsRecordReport().initialize_report(nullptr);
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Source record must be defined to initialize the report");
  }

  // No source id: a row all the same, with the source's timestamp.
  auto src = t.source_record(Value(std::make_shared<test::UnprintableKey>()));
  // This text must not reach the row: the failure text takes the place of the record's own
  // messages.
  src->record_report().message("ignored");
  src->record_report().set_timestamp(at(9, 0, 0, 0));
  auto tgt = t.target_of(src, Value("7"));
  // The target is readable, CREATED and half an hour later, so any use of it would show in the
  // status, time or target id checked below.
  mark(tgt->record_report(), RecordStatus::CREATED, at(9, 30, 0, 0));
  MigrateRecordsRecordReport row;
  row.initialize_report(src);
  EXPECT_EQ(row.source_id, std::optional<std::string>("(unknown)"));
  EXPECT_EQ(row.status, RecordStatus::ERROR);
  EXPECT_EQ(row.message, std::optional<std::string>("Failed to set source_id: no key"));
  EXPECT_EQ(row.timestamp, at(9, 0, 0, 0));
  // Key "7" could be read, but the row is finished before the target is looked at.
  EXPECT_FALSE(row.target_id.has_value());
  EXPECT_FALSE(row.warning_message.has_value());
  EXPECT_EQ(row.attachments_created, 0);

  // No target id: the rest of the row as usual.
  auto src2 = t.source_record(Value("8"));
  auto tgt2 = t.target_of(src2, Value(std::make_shared<test::UnprintableKey>()));
  mark(tgt2->record_report(), RecordStatus::UPDATED, at(9, 45, 0, 0));
  tgt2->record_report().message("m");
  MigrateRecordsRecordReport row2;
  row2.initialize_report(src2);
  // Nothing is reported about the unreadable target key: the message below is just the target's
  // own "m".
  EXPECT_FALSE(row2.target_id.has_value());
  EXPECT_EQ(row2.status, RecordStatus::UPDATED);
  EXPECT_EQ(row2.timestamp, at(9, 45, 0, 0));
  EXPECT_EQ(row2.message, std::optional<std::string>("m"));
}

// Makes a small mapping entry whose name tells which side it came from after a merge.
FieldMappingDebugEntry entry(const std::string& name) {
  FieldMappingDebugEntry e;
  e.field_name = name;
  e.mapping_type = "Simple";
  return e;
}

// The merge treats each part differently. Field mappings come from the source alone, the key
// mapping from the target whenever it has debug information, and attachments and output variables
// are joined with the source's first. The five cases cover both sides, each side alone, a target
// lacking a key entry, and neither.
TEST(MigrateRecordsRecordReport, DebugInformationOfBothSidesMerged) {
  Tables t;
  KeyMappingDebugEntry source_key;
  source_key.reason = "source";
  KeyMappingDebugEntry target_key;
  target_key.reason = "target";
  // Each call builds a new object, so no case shares state with another and a fresh one can serve
  // as the unchanged reference further down.
  auto source_info = [&] {
    auto s = std::make_shared<RecordDebugInfo>();
    s->field_mappings = {entry("Name")};
    s->key_mapping = source_key;
    s->attachments = {AttachmentDebugEntry{"s.pdf", 1, "pdf", "CREATED", std::nullopt, std::nullopt}};
    s->output_variables = {OutputVariableDebugEntry{"ids", "__source_ids__", "1"}};
    return s;
  };
  auto target_info = [&] {
    auto d = std::make_shared<RecordDebugInfo>();
    d->field_mappings = {entry("Ignored")};
    d->key_mapping = target_key;
    d->attachments = {AttachmentDebugEntry{"t.pdf", std::nullopt, std::nullopt, "SKIPPED", "exists", "t.pdf"}};
    d->output_variables = {OutputVariableDebugEntry{"tids", "__target_ids__", "2"}};
    return d;
  };
  struct Case {
    const char* name;
    bool source;
    bool target;
    bool target_without_key;
  };
  for (const Case& c : std::vector<Case>{{"both", true, true, false},
                                         {"target only", false, true, false},
                                         {"source only", true, false, false},
                                         {"target without key entry", true, true, true},
                                         {"neither", false, false, false}}) {
    SCOPED_TRACE(c.name);
    auto src = t.source_record(Value("1"));
    auto tgt = t.target_of(src, Value("2"));
    mark(tgt->record_report(), RecordStatus::CREATED, at(1, 0, 0, 0));
    if (c.source) src->record_report().debug_info = source_info();
    if (c.target) tgt->record_report().debug_info = target_info();
    // This relies on the case also setting target, since the line above is what fills the pointer
    // used here.
    if (c.target_without_key) tgt->record_report().debug_info->key_mapping.reset();
    MigrateRecordsRecordReport row;
    row.initialize_report(src);
    if (!c.source && !c.target) {
      // With nothing on either side the row holds no object at all, so the case must end before
      // the pointer is followed.
      EXPECT_FALSE(row.debug_info);
      continue;
    }
    ASSERT_TRUE(row.debug_info);
    const RecordDebugInfo& d = *row.debug_info;
    // The slots stay as they were: a merge is a new value, and a source
    // alone is the row's as it is, not copied (a row only writes it out).
    if (c.target) {
      EXPECT_NE(row.debug_info, src->record_report().debug_info);
      EXPECT_NE(row.debug_info, tgt->record_report().debug_info);
    } else {
      EXPECT_EQ(row.debug_info, src->record_report().debug_info);
    }
    if (c.source) {
      const RecordDebugInfo& s = *src->record_report().debug_info;
      EXPECT_EQ(s, *source_info());
    }
    // Within this block t is the target's debug information and hides the tables of the same name.
    if (c.target) {
      const RecordDebugInfo& t = *tgt->record_report().debug_info;
      ASSERT_EQ(t.field_mappings.size(), 1u);
      EXPECT_EQ(t.field_mappings[0].field_name, "Ignored");
      EXPECT_EQ(t.attachments.size(), 1u);
      EXPECT_EQ(t.key_mapping.has_value(), !c.target_without_key);
    }
    // For "target only" this must be 0: the target's "Ignored" entry is not used even when the
    // source offers none.
    EXPECT_EQ(d.field_mappings.size(), c.source ? 1u : 0u);
    // A target with debug information but no key entry does not fall back to the source's entry;
    // the row has none. The reason "source" shows only when the target has no debug information.
    if (c.target_without_key) {
      EXPECT_FALSE(d.key_mapping.has_value());
    } else {
      EXPECT_EQ(d.key_mapping->reason, c.target ? "target" : "source");
    }
    std::vector<std::string> files;
    for (const auto& a : d.attachments) files.push_back(a.file_name);
    std::vector<std::string> expected;
    if (c.source) expected.push_back("s.pdf");
    if (c.target) expected.push_back("t.pdf");
    EXPECT_EQ(files, expected);
    // Each side brings one variable and one file, so the counts agree: 2 for both sides, 1 for a
    // single side.
    EXPECT_EQ(d.output_variables.size(), expected.size());
  }
}

// --- lines of the file ------------------------------------------------------------------

using Line = std::vector<std::pair<std::string, std::string>>;

// A line that reads without error, as column names with their text. Tests change one column at a
// time, so a failure can be tied to that column.
Line good_line() {
  return {{"source_id", "S1"},           {"target_id", "T1"},        {"status", "UPDATED"},
          {"timestamp", "2024-03-01 10:00:00.123"}, {"message", "m"},   {"warning_message", ""},
          {"error_message", ""},         {"attachments_created", "1"}, {"attachments_skipped", ""},
          {"attachments_errors", "0"},   {"debug_info", ""}};
}

// Works on its own copy of the line. A value replaces the column's text, none removes the column,
// and an unknown key leaves the line unchanged.
Line with(Line line, const std::string& key, std::optional<std::string> value) {
  for (auto it = line.begin(); it != line.end(); ++it) {
    if (it->first != key) continue;
    if (value) {
      it->second = *value;
    } else {
      // Erasing makes the iterator invalid, so the function has to return before the loop would
      // advance it.
      line.erase(it);
    }
    return line;
  }
  return line;
}

TEST(MigrateRecordsRecordReport, LinesOfTheFile) {
  const auto row = MigrateRecordsRecordReport::create_record_report(good_line());
  EXPECT_EQ(row.source_id, std::optional<std::string>("S1"));
  EXPECT_EQ(row.target_id, std::optional<std::string>("T1"));
  EXPECT_EQ(row.status, RecordStatus::UPDATED);
  // The fraction .123 is 123 milliseconds, given here as 123000 microseconds.
  EXPECT_EQ(row.timestamp, at(10, 0, 0, 123000));
  EXPECT_EQ(row.message, std::optional<std::string>("m"));
  EXPECT_FALSE(row.warning_message.has_value());  // an empty field reads as none
  EXPECT_FALSE(row.error_message.has_value());
  EXPECT_EQ(row.attachments_created, 1);
  EXPECT_EQ(row.attachments_skipped, 0);  // empty: 0
  EXPECT_FALSE(row.debug_info);
  EXPECT_FALSE(row.source_record);

  // Unlike the message fields, an empty target_id stays an empty text; only a missing column reads
  // as none.
  EXPECT_EQ(MigrateRecordsRecordReport::create_record_report(with(good_line(), "target_id", "")).target_id,
            std::optional<std::string>(""));
  EXPECT_FALSE(MigrateRecordsRecordReport::create_record_report(with(good_line(), "target_id", std::nullopt)).target_id);
  // A single fraction digit counts as tenths: .5 becomes 500000 microseconds, not 5.
  EXPECT_EQ(MigrateRecordsRecordReport::create_record_report(with(good_line(), "timestamp", "2024-03-01 10:00:00.5"))
                .timestamp,
            at(10, 0, 0, 500000));

  struct Invalid {
    const char* key;
    std::optional<std::string> value;  // none: the column is missing
    const char* message;
  };
  // An empty required column is reported as missing, not as invalid. The timestamp needs a
  // fraction and a real calendar day, status names are case-sensitive, and a count must be a whole
  // number.
  const std::vector<Invalid> invalid = {
      {"source_id", "", "Missing source_id"},
      {"source_id", std::nullopt, "Missing source_id"},
      {"timestamp", "", "Missing timestamp"},
      {"timestamp", "2024-03-01 10:00:00", "Invalid timestamp '2024-03-01 10:00:00'"},
      {"timestamp", "2024-02-30 10:00:00.000", "Invalid timestamp '2024-02-30 10:00:00.000'"},
      {"status", "", "Missing status"},
      {"status", "created", "Invalid status 'created'"},
      {"attachments_errors", "1.5", "invalid literal for int() with base 10: '1.5'"},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.message);
    try {
      (void)MigrateRecordsRecordReport::create_record_report(with(good_line(), c.key, c.value));
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The first failure in field order decides.
  try {
    (void)MigrateRecordsRecordReport::create_record_report(with(with(good_line(), "status", "x"), "timestamp", ""));
  } catch (const ValueError& e) {
    // Both columns are bad here; the timestamp is checked before the status, so its message is the
    // one thrown.
    EXPECT_STREQ(e.what(), "Missing timestamp");
  }
}

// Debug information is optional to a row: if it cannot be read, the row is still returned without
// it and a warning naming the source id is logged.
TEST(MigrateRecordsRecordReport, DebugInfoThatDoesNotReadIsDroppedWithAWarning) {
  // Warnings logged earlier in the same process are left out by counting from here.
  const std::size_t before = test::app_warning_count();
  // The first text is not JSON; the second is, but its mapping entry has nothing except a name.
  for (const char* text : {"{not json", "{\"field_mappings\": [{\"field_name\": \"x\"}]}"}) {
    SCOPED_TRACE(text);
    const auto row = MigrateRecordsRecordReport::create_record_report(with(good_line(), "debug_info", text),
                                                                      &logger.get());
    EXPECT_FALSE(row.debug_info);
    EXPECT_EQ(row.source_id, std::optional<std::string>("S1"));
  }
  const auto warnings = test::app_warnings(before);
  ASSERT_EQ(warnings.size(), 2u);
  // A search from position 0 that returns 0 means the warning starts with this text; what follows
  // is left open.
  EXPECT_EQ(warnings[0].rfind("Failed to deserialize debug_info for record 'S1': Expecting property name", 0), 0u)
      << warnings[0];
  EXPECT_EQ(warnings[1].rfind("Failed to deserialize debug_info for record 'S1': ", 0), 0u);

  // No logger is passed here. The unknown key "extra" is ignored, and a list left out of the text
  // reads as empty.
  const auto good = MigrateRecordsRecordReport::create_record_report(
      with(good_line(), "debug_info", "{\"key_mapping\":{\"match_count\":2},\"extra\":1}"));
  ASSERT_TRUE(good.debug_info);
  EXPECT_EQ(good.debug_info->key_mapping->match_count, 2);
  EXPECT_TRUE(good.debug_info->field_mappings.empty());
}

}  // namespace
}  // namespace vx::projects
