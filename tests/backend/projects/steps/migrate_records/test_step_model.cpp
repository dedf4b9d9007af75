// The Migrate Records step as stored: the golden round trip of every older
// form, the set-up after loading, the options with their upgrade and
// bounds, refusals with dotted locations, and the variable lists handed to
// the connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "backend/formula/formula_expressions.hpp"
#include "backend/lookup/lookup.hpp"
#include "backend/projects/steps/field_mappings/lookup.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/project.hpp"
#include "backend/projects/variables.hpp"
#include "migrate_records_support.hpp"

namespace vx::test {
namespace {

using projects::MigrateRecords;
using projects::MigrateRecordsOptions;
using projects::MigrateRecordsScriptType;

class MigrateRecordsModel : public ::testing::Test {
 protected:
  // Run before each test, so that the formulas and calculations in the steps can be evaluated.
  void SetUp() override { formula::install_formula_expressions(); }
};

// Returns the keys in the order the map holds them. The saved-step test compares that order too,
// not just which keys are present.
std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, x] : v.as_map()) out.push_back(k.as_string());
  return out;
}

// Names per group, to compare orders.
template <class Groups, class NameOf>
std::vector<std::vector<std::string>> names(const Groups& groups, NameOf name_of) {
  // Keeps both the order of the groups and the order within each, so two results are equal only
  // when the grouping and the sequence agree. The elements are pointers, and name_of receives the
  // object behind them.
  std::vector<std::vector<std::string>> out;
  for (const auto& g : groups) {
    out.emplace_back();
    for (const auto& m : g) out.back().push_back(name_of(*m));
  }
  return out;
}

// The order is dereferenced directly, so it has to have been worked out when the step was loaded.
std::vector<std::vector<std::string>> variable_groups(const MigrateRecords& step) {
  return names(*step.ordered_mapping_variables, [](const projects::MappingVariable& v) { return v.name; });
}

std::vector<std::vector<std::string>> field_groups(const MigrateRecords& step) {
  return names(*step.ordered_field_mappings, [](const projects::FieldMapping& m) { return m.target_field; });
}

// A script id made at reading stands for itself in the golden file.
void mark_fresh_script_ids(Value& written, const std::string& stored_text) {
  // An id whose quoted form does not occur in the stored text was made up while reading. It would
  // differ from run to run, so it is replaced by a fixed mark before the golden comparison. Ids
  // that were stored stay as they are and are compared as such.
  Value& options = *written.as_map().find("options");
  for (auto& script : options.as_map().find("migrate_records_scripts")->as_list().items) {
    Value& id = *script.as_map().find("id");
    if (stored_text.find('"' + id.as_string() + '"') == std::string::npos) {
      // The form of a fresh id, twelve lower-case hex digits, is checked here because the mark
      // hides it from the comparison that follows.
      EXPECT_EQ(id.as_string().size(), 12U);
      EXPECT_EQ(id.as_string().find_first_not_of("0123456789abcdef"), std::string::npos);
      id = Value("<fresh id>");
    }
  }
}

TEST_F(MigrateRecordsModel, EveryStoredFormWritesBackInTheCurrentFormByteForByte) {
  const std::string stored_text = migrate_records_fixture("stored.json");
  std::vector<Value> written;
  const Value stored = json::parse(stored_text);
  for (const auto& item : stored.as_list().items) {
    const auto step = projects::read_step(item);
    ASSERT_EQ(step->class_name(), "MigrateRecords");
    Value out = step->to_value();
    // Has to happen before the value joins the list, since that list is both compared with the
    // golden file and used to write it.
    mark_fresh_script_ids(out, stored_text);
    written.push_back(std::move(out));
  }
  // With this variable set, the current output becomes the golden file before the file is read
  // below. Such a run renews the expectation, and the difference in the file is then what shows a
  // change in the stored form.
  if (std::getenv("VX_WRITE_GOLDEN") != nullptr) {
    // Opened in binary mode so that no line end is translated, as the comparison is byte for byte.
    // The temporary stream closes with the statement, before the file is read.
    std::ofstream(std::string(VX_FIXTURES_DIR) + "/projects/steps/migrate_records/written.json", std::ios::binary)
        << project_style(Value::list(written));
  }
  const std::string expected = migrate_records_fixture("written.json");
  EXPECT_EQ(project_style(Value::list(written)), expected);

  // The current form reads back to itself.
  std::vector<Value> again;
  // Reading the golden text and writing it again must change nothing. The marks for fresh ids
  // survive this round because here they are simply stored ids.
  const Value current = json::parse(expected);
  for (const auto& item : current.as_list().items) again.push_back(projects::read_step(item)->to_value());
  EXPECT_EQ(project_style(Value::list(again)), expected);
}

TEST_F(MigrateRecordsModel, OldFormsLoadAsTheirCurrentCounterparts) {
  const auto items = json::parse(migrate_records_fixture("stored.json")).as_list().items;
  // The second stored item is the old form. The assertions below go through what its keys turn
  // into: lookups, parameters, mapping variables and the script list.
  const auto old = read_migrate_records(json::dump(items[1]));
  ASSERT_EQ(old->step_lookups.size(), 1U);
  EXPECT_EQ(old->step_lookups[0]->id, "lk-old");
  // Two mappings read the same field of the lookup, one through a mapping
  // variable: the name counts once.
  EXPECT_EQ(old->step_lookups[0]->fields, (std::optional<std::vector<std::string>>{{"name"}}));
  // The cast picks the LookupStep part of the step, so the back pointer is compared with the same
  // base it was stored as.
  EXPECT_EQ(old->step_lookups[0]->migrate_records_step, static_cast<const lookup::LookupStep*>(old.get()));
  std::vector<std::string> targets;
  for (const auto& [target, mapping] : old->field_mappings) targets.push_back(target);
  EXPECT_EQ(targets, (std::vector<std::string>{"kept_first", "kept_last"}));
  EXPECT_TRUE(old->source_parameters.empty());
  ASSERT_EQ(old->target_parameters.size(), 1U);
  ASSERT_EQ(old->mapping_variable_mappings.size(), 2U);
  EXPECT_FALSE(old->mapping_variable_mappings[0]->field_mapping);
  // The kind-less variable sits in a group that the next variable joins.
  EXPECT_EQ(variable_groups(*old), (std::vector<std::vector<std::string>>{{"legacy", "owner"}}));
  EXPECT_TRUE(old->invalid_reasons.empty());
  ASSERT_EQ(old->options.migrate_records_scripts.size(), 1U);
  const auto& script = old->options.migrate_records_scripts[0];
  EXPECT_EQ(script.script_type, MigrateRecordsScriptType::PER_CHUNK_POST_INSERT);
  EXPECT_EQ(script.timeout_seconds, 120);
  EXPECT_EQ(script.script, "vx.set_batch(vx.batch)");
  // Every mapping knows its step.
  for (const auto& m : old->combined_field_mappings()) {
    // Here the mapping's owner is the step seen as a MappingOwner, so the pointer is cast to that
    // base before the comparison.
    EXPECT_EQ(m->migrate_records, static_cast<const projects::MappingOwner*>(old.get()));
  }
  // Two field mappings and one from the variables make three. Of the two variables, the first has
  // no mapping and contributes nothing.
  EXPECT_EQ(old->combined_field_mappings().size(), 3U);

  // Old and new keys side by side: the new key wins.
  const auto both = read_migrate_records(json::dump(items[2]));
  ASSERT_EQ(both->step_lookups.size(), 1U);
  EXPECT_EQ(both->step_lookups[0]->id, "lk-new");
  // The inner vector is spelled out to get a list that is present but empty. The field list was
  // worked out and found to hold nothing, which differs from having no list at all.
  EXPECT_EQ(both->step_lookups[0]->fields, (std::optional<std::vector<std::string>>{std::vector<std::string>{}}));
  ASSERT_EQ(both->mapping_variable_mappings.size(), 1U);
  EXPECT_EQ(both->mapping_variable_mappings[0]->name, "fresh");
  // A blank old script leaves no trace; the list stays as it was.
  ASSERT_EQ(both->options.migrate_records_scripts.size(), 1U);
  EXPECT_EQ(both->options.migrate_records_scripts[0].id, "sc-post");
}

TEST_F(MigrateRecordsModel, AProjectWithAKindlessMappingVariableInAGroupLoads) {
  // Older files hold mapping variables without a kind on purpose; one of
  // them sits in a group that the next variable joins.
  const auto items = json::parse(migrate_records_fixture("stored.json")).as_list().items;
  // Wraps the same old step in a minimal project, so that the whole project loading path is
  // covered and not just the reading of a single step.
  const std::string text = R"({"path": "/tmp/Old", "procedures": [{"id": "p1", "name": "Main", "steps": [)" +
                           json::dump(items[1]) + "]}]}";
  const auto project = projects::Project::from_json(text, {});
  ASSERT_EQ(project->procedures.size(), 1U);
  ASSERT_EQ(project->procedures[0]->steps.size(), 1U);
  const auto step = std::dynamic_pointer_cast<MigrateRecords>(project->procedures[0]->steps[0]);
  ASSERT_TRUE(step);
  // Loading through a project ties the step to it. The steps read on their own in other tests have
  // no such link.
  EXPECT_EQ(step->project(), project.get());
  EXPECT_EQ(variable_groups(*step), (std::vector<std::vector<std::string>>{{"legacy", "owner"}}));
  EXPECT_EQ(step->correlation_target_fields("any"), std::vector<std::string>{});
}

TEST_F(MigrateRecordsModel, ASavedStepHoldsNoOrderAndReloadsWithTheSameGroups) {
  const auto items = json::parse(migrate_records_fixture("stored.json")).as_list().items;
  const auto step = read_migrate_records(json::dump(items[0]));
  EXPECT_EQ(variable_groups(*step), (std::vector<std::vector<std::string>>{{"gross"}, {"net"}}));
  // Two lookup mappings of one connection never share a group; the stored
  // order was ignored.
  EXPECT_EQ(field_groups(*step), (std::vector<std::vector<std::string>>{{"full_name", "company_id", "email"}}));
  const Value saved = step->to_value();
  const auto keys = keys_of(saved);
  // The orders are derived from the mappings and therefore not saved. The reload below has to work
  // them out anew and arrive at the same groups.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "ordered_field_mappings"), 0);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "ordered_mapping_variables"), 0);
  // Names the full set of keys in their written order, so a key that is added, dropped or moved
  // fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"type_name", "id", "identifier", "description", "condition", "enabled",
                                            "output_variables", "variables_used", "validation_issues",
                                            "source_connection_id", "target_connection_id", "source_parameters",
                                            "target_parameters", "source_table_name", "target_table_name", "lookups",
                                            "field_mappings", "mapping_variable_mappings", "options"}));
  // Read from the saved value and not from the original item, so nothing that was lost in saving
  // can help to restore the groups.
  const auto reloaded = read_migrate_records(json::dump(saved));
  EXPECT_EQ(variable_groups(*reloaded), variable_groups(*step));
  EXPECT_EQ(field_groups(*reloaded), field_groups(*step));
  // The lookup's stored field list is replaced by what its mappings read.
  EXPECT_EQ(reloaded->step_lookups[0]->fields, (std::optional<std::vector<std::string>>{{"id"}}));
}

TEST_F(MigrateRecordsModel, SetUpPreparesTheSourceFilterAndTheLookups) {
  // Mapping "a" reads lookup l1 with an empty field name, "b" names the unlisted lookup l9, "c"
  // and "v3" both read "y" of l2, and "v1" reads its "z". That leaves l1 with no fields and l2
  // with y and z, the repeated y counted once.
  const auto step = read_migrate_records(R"({"type_name": "Migrate Records", "identifier": "Q",
      "lookups": [{"id": "l1", "name": "One", "connection_id": "c"}, {"id": "l2", "name": "Two", "connection_id": "c"}],
      "field_mappings": {
        "a": {"type_name": "Lookup", "target_field": "a", "lookup_id": "l1", "lookup_field": ""},
        "b": {"type_name": "Lookup", "target_field": "b", "lookup_id": "l9", "lookup_field": "x"},
        "c": {"type_name": "Lookup", "target_field": "c", "lookup_id": "l2", "lookup_field": "y"}},
      "mapping_variable_mappings": [
        {"name": "v1", "data_type": {"name": "string"}, "field_mapping": {"type_name": "Lookup", "target_field": "v1", "lookup_id": "l2", "lookup_field": "z"}},
        {"name": "v2", "data_type": {"name": "string"}},
        {"name": "v3", "data_type": {"name": "string"}, "field_mapping": {"type_name": "Lookup", "target_field": "v3", "lookup_id": "l2", "lookup_field": "y"}}],
      "options": {"query": {"type_name": "basic", "connection_id": "elsewhere", "table_name": "t", "query_dict": {}}}})");
  // An empty field name or another lookup's id adds nothing.
  EXPECT_EQ(step->step_lookups[0]->fields, (std::optional<std::vector<std::string>>{std::vector<std::string>{}}));
  auto l2 = *step->step_lookups[1]->fields;
  // The order in which the fields were gathered is not part of what is tested, so they are sorted
  // before the comparison.
  std::sort(l2.begin(), l2.end());
  EXPECT_EQ(l2, (std::vector<std::string>{"y", "z"}));
  // The source filter belongs to the step and to its (absent) source
  // connection.
  ASSERT_TRUE(step->options.query);
  EXPECT_EQ(step->options.query->step, static_cast<const filter::QueryStep*>(step.get()));
  // The stored query names the connection "elsewhere". Loading overrides that with the step's own
  // source connection, and as the step has none, the id becomes null.
  EXPECT_EQ(step->options.query->connection_id, std::nullopt);
  // Two mappings first, then those of the variables that have one.
  const auto combined = step->combined_field_mappings();
  std::vector<std::string> targets;
  for (const auto& m : combined) targets.push_back(m->target_field);
  // Mappings come in their stored order, followed by v1 and v3. The variable v2 has no mapping and
  // is left out.
  EXPECT_EQ(targets, (std::vector<std::string>{"a", "b", "c", "v1", "v3"}));
  // Without a project nothing resolves, and nothing fails.
  EXPECT_FALSE(step->source_connection());
  EXPECT_FALSE(step->source_table());
  EXPECT_FALSE(step->record_update_procedure());
}

TEST_F(MigrateRecordsModel, RefusedStepsNameEveryBadField) {
  // One character over the limit. The text of exactly 200000 characters further down has to load.
  const std::string long_script(200001, 'x');
  struct Case {
    std::string step_fields;
    std::vector<std::string> locations;
  };
  // The rows with the old single script expect an error at position 0 of the script list, so the
  // upgrade runs before the bounds are checked. Rows with two mistakes expect both locations,
  // which means that loading gathers the errors and does not end at the first.
  const std::vector<Case> cases = {
      {R"("options": {"migrate_records_scripts": [{"script_type": "per_chunk_pre_insert", "script": ")" + long_script +
           R"("}]})",
       {"Migrate Records.options.migrate_records_scripts.0.script"}},
      {R"("options": {"migrate_records_scripts": [{"script_type": "per_chunk_pre_insert", "timeout_seconds": 0},
                                                   {"script_type": "per_chunk_post_insert", "timeout_seconds": 3601}]})",
       {"Migrate Records.options.migrate_records_scripts.0.timeout_seconds",
        "Migrate Records.options.migrate_records_scripts.1.timeout_seconds"}},
      {R"("options": {"migrate_records_scripts": [{"script": "pass"}]})",
       {"Migrate Records.options.migrate_records_scripts.0.script_type"}},
      {R"("options": {"migrate_records_script": "pass", "migrate_records_script_timeout_seconds": 5000})",
       {"Migrate Records.options.migrate_records_scripts.0.timeout_seconds"}},
      {R"("options": {"migrate_records_script": "pass", "migrate_records_script_type": "per_record"})",
       {"Migrate Records.options.migrate_records_scripts.0.script_type"}},
      {R"("options": {"record_exists_action": "Overwrite", "limit": "ten"})",
       {"Migrate Records.options.limit", "Migrate Records.options.record_exists_action"}},
      {R"("options": {"validation_settings": {"sampling_percentage": 101, "custom_validations": [{"name": "n"}]}})",
       {"Migrate Records.options.validation_settings.sampling_percentage",
        "Migrate Records.options.validation_settings.custom_validations.0.formula"}},
      {R"("field_mappings": {"a": {"type_name": "Guess", "target_field": "a"}})",
       {"Migrate Records.field_mappings.a"}},
      {R"("field_mappings": null)", {"Migrate Records.field_mappings"}},
      {R"("field_mappings": {"a": 3})", {"Migrate Records.field_mappings.a"}},
      {R"("mapping_variable_mappings": [{"name": "v", "data_type": {"name": "text"}}])",
       {"Migrate Records.mapping_variable_mappings.0.data_type"}},
  };
  for (const auto& c : cases) {
    auto locations = issue_locations(R"({"type_name": "Migrate Records", "identifier": "Bad", )" + c.step_fields + "}");
    // Both lists are sorted, so the test fixes which fields are named and not the order in which
    // they are found.
    std::sort(locations.begin(), locations.end());
    auto expected = c.locations;
    std::sort(expected.begin(), expected.end());
    // The fragment is cut for the message, since the first case alone holds more than 200000
    // characters.
    EXPECT_EQ(locations, expected) << c.step_fields.substr(0, 120);
  }
  // The bounds themselves load.
  const std::string longest(200000, 'x');
  // Covers the longest script and the timeouts 1 and 3600, whose neighbours 0 and 3601 are refused
  // above. The second entry also shows that the script text may be left out, while script_type may
  // not.
  const auto ok = read_migrate_records(R"({"type_name": "Migrate Records", "identifier": "Ok", "options":
      {"migrate_records_scripts": [{"script_type": "per_chunk_pre_insert", "script": ")" + longest +
                                   R"(", "timeout_seconds": 1}, {"script_type": "per_chunk_pre_insert", "timeout_seconds": 3600}]}})");
  EXPECT_EQ(ok->options.migrate_records_scripts.size(), 2U);
}

TEST_F(MigrateRecordsModel, OptionsDefaultsAndTheActionFlags) {
  // Nothing but type and identifier is given, so every option checked below comes from its
  // default.
  const auto step = read_migrate_records(R"({"type_name": "Migrate Records", "identifier": "New"})");
  const MigrateRecordsOptions& o = step->options;
  EXPECT_TRUE(o.key_mapping.empty());
  EXPECT_FALSE(o.query);
  EXPECT_FALSE(o.limit);
  EXPECT_EQ(o.max_attachment_size_mb, 32);
  EXPECT_FALSE(o.validation_settings);
  EXPECT_TRUE(o.migrate_records_scripts.empty());
  // The exact text also fixes the key order, the wording of the two default actions and that unset
  // options are written as null and not left out.
  EXPECT_EQ(json::dump(model::to_value(o)),
            R"({"key_mapping": [], "query": null, "limit": null, "record_exists_action": "Update", )"
            R"("record_does_not_exist_action": "Create", "migrate_attachments": false, "max_attachment_size_mb": 32, )"
            R"("attachment_extract_method": null, "attachment_insert_method": null, "record_update_procedure_id": null, )"
            R"("save_correlation": false, "correlation_id": null, "validation_settings": null, )"
            R"("override_retrieve_size": false, "retrieve_size": null, "override_insert_size": false, "insert_size": null, )"
            R"("override_update_size": false, "update_size": null, "use_keyset_pagination": false, )"
            R"("migrate_records_scripts": []})");

  struct Case {
    const char* exists;
    const char* missing;
    bool insert_only;
    bool update_only;
  };
  // Insert-only means that missing records are created while existing ones are not updated, and
  // update-only is the reverse. The "with warning" forms count like the plain ones. Pairs that do
  // both, such as Update and Create, or neither, such as Skip and Skip, set no flag.
  const Case cases[] = {
      {"Update", "Create", false, false},           {"Update", "Create with warning", false, false},
      {"Update", "Skip", false, true},              {"Update with warning", "Log Error", false, true},
      {"Skip", "Create", true, false},              {"Skip", "Create with warning", true, false},
      {"Log Error", "Create", true, false},         {"Skip", "Skip", false, false},
      {"Log Error", "Log Error", false, false},     {"Update with warning", "Create", false, false},
  };
  for (const auto& c : cases) {
    const auto options = model::from_value<MigrateRecordsOptions>(json::parse(
        std::string(R"({"record_exists_action": ")") + c.exists + R"(", "record_does_not_exist_action": ")" +
        c.missing + R"("})"));
    EXPECT_EQ(options.is_insert_only(), c.insert_only) << c.exists << " / " << c.missing;
    EXPECT_EQ(options.is_update_only(), c.update_only) << c.exists << " / " << c.missing;
  }
}

TEST_F(MigrateRecordsModel, TheSingleScriptUpgrade) {
  struct Case {
    std::string input;
    std::vector<std::string> timings;  // of the resulting list, in order
    std::vector<std::int64_t> timeouts;
  };
  // A type that is empty or absent becomes per_chunk_pre_insert. A timeout that is null, text or a
  // fraction gives 60, so "120" as text is not converted. An integer out of range is not replaced
  // but refused, as the test of refused steps shows. A script that is blank, null or not text
  // makes no entry.
  const std::vector<Case> cases = {
      {R"({"migrate_records_script": "x = 1"})", {"per_chunk_pre_insert"}, {60}},
      {R"({"migrate_records_script": "x = 1", "migrate_records_script_type": "", "migrate_records_script_timeout_seconds": null})",
       {"per_chunk_pre_insert"}, {60}},
      {R"({"migrate_records_script": "x", "migrate_records_script_type": "per_chunk_post_insert", "migrate_records_script_timeout_seconds": 120})",
       {"per_chunk_post_insert"}, {120}},
      {R"({"migrate_records_script": "x", "migrate_records_script_timeout_seconds": "120"})", {"per_chunk_pre_insert"}, {60}},
      {R"({"migrate_records_script": "x", "migrate_records_script_timeout_seconds": 12.5})", {"per_chunk_pre_insert"}, {60}},
      {R"({"migrate_records_script": ""})", {}, {}},
      {R"({"migrate_records_script": " \n\t"})", {}, {}},
      {R"({"migrate_records_script": null, "migrate_records_script_type": "per_chunk_post_insert"})", {}, {}},
      {R"({"migrate_records_script": 7})", {}, {}},
      // The list wins over the old keys for a timing it already has.
      {R"({"migrate_records_script": "old", "migrate_records_scripts": [{"script_type": "per_chunk_pre_insert", "script": "new", "timeout_seconds": 9}]})",
       {"per_chunk_pre_insert"}, {9}},
      // Scripts of the other timing keep their place, the old one follows.
      {R"({"migrate_records_script": "old", "migrate_records_scripts": [{"script_type": "per_chunk_post_insert", "timeout_seconds": 9}]})",
       {"per_chunk_post_insert", "per_chunk_pre_insert"}, {9, 60}},
  };
  for (const auto& c : cases) {
    const Value input = json::parse(c.input);
    // The input is dumped before and after reading, because the upgrade moves keys around and must
    // do so on its own copy.
    const std::string before = json::dump(input);
    const auto options = model::from_value<MigrateRecordsOptions>(input);
    EXPECT_EQ(json::dump(input), before) << "the caller's map stays as it was";
    std::vector<std::string> timings;
    std::vector<std::int64_t> timeouts;
    for (const auto& s : options.migrate_records_scripts) {
      timings.emplace_back(projects::script_type_value(s.script_type));
      timeouts.push_back(s.timeout_seconds);
    }
    EXPECT_EQ(timings, c.timings) << c.input;
    EXPECT_EQ(timeouts, c.timeouts) << c.input;
    // Once upgraded, the script is written in the list form alone. If the old keys came back as
    // well, the next load would have two sources for the same script.
    const auto written = keys_of(model::to_value(options));
    EXPECT_EQ(std::count(written.begin(), written.end(), "migrate_records_script"), 0);
    EXPECT_EQ(std::count(written.begin(), written.end(), "migrate_records_script_type"), 0);
  }
  // The body is kept exactly as stored, not trimmed.
  const auto padded = model::from_value<MigrateRecordsOptions>(json::parse(R"({"migrate_records_script": "  x = 1\n"})"));
  // Blank text is dropped as a whole, but the blanks around a real script belong to it: leading
  // spaces carry meaning in an indented language.
  EXPECT_EQ(padded.migrate_records_scripts.at(0).script, "  x = 1\n");
}

TEST_F(MigrateRecordsModel, ParameterVariablesSeeTheInputVariablesOnly) {
  // "doubled" is computed from an input variable and should work, while "sees_param" refers to the
  // parameter "size" and should fail. The parameter "size" has a fixed value and no calculation.
  const auto step = read_migrate_records(R"({"type_name": "Migrate Records", "identifier": "P",
      "source_parameters": [
        {"id": "p1", "name": "size", "data_type": {"name": "integer"}, "calculation": null, "value": 7},
        {"id": "p2", "name": "doubled", "data_type": {"name": "integer"}, "calculation": "base * 2", "value": null}],
      "target_parameters": [
        {"id": "p3", "name": "sees_param", "data_type": {"name": "integer"}, "calculation": "size + 1", "value": null}]})");
  // Two input variables share the name "base". With 1 the formula base * 2 would give 2 and with
  // 20 it gives 40, so the result tells which one was used.
  auto base1 = input_variable("base", "integer", Value(1));
  auto base2 = input_variable("base", "integer", Value(20));
  // Fills the existing list behind the pointer in place, through the member of the Step base.
  step->Step::input_variables->assign({base1, base2});

  const auto source = step->source_variables();
  ASSERT_EQ(source.size(), 4U);
  // The input variables are passed on as the very same objects, in their order and with the
  // repeated name kept. The parameters follow after them.
  EXPECT_EQ(source[0], base1);
  EXPECT_EQ(source[1], base2);
  EXPECT_EQ(source[2]->value, Value(7));
  EXPECT_EQ(source[2]->calculation, std::nullopt);
  // A parameter is handed over as a new variable with an id of its own, so the connection does not
  // receive the stored object.
  EXPECT_NE(source[2]->id, "p1");
  // The later input variable of a name is the one a formula sees.
  EXPECT_EQ(source[3]->value, Value(40));
  EXPECT_EQ(source[3]->calculation, std::optional<std::string>("base * 2"));
  // A new list each time; the stored parameters stay as they were.
  EXPECT_NE(step->source_variables()[3], source[3]);
  // The value 40 was put on the copy alone. The stored parameter keeps its null value, so a later
  // call evaluates the formula again and saving the step does not carry a computed value.
  EXPECT_EQ(step->source_parameters[1]->value, Value());
  // Another parameter is not visible to a formula.
  try {
    (void)step->target_variables();
    // Reached only when target_variables() returns without an error. The ValueError handler then
    // checks the full text, which names both the expression and the name that could not be
    // resolved.
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Error evaluating expression 'size + 1' - could not parse value 'size'.");
  }
}

}  // namespace
}  // namespace vx::test
