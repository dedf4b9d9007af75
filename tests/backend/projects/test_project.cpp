/*
 * Checks how a project is read from its JSON, bound to the connections of the machine, written
 * back and saved. Reading validates the record and names the fields it refuses. Binding then
 * matches the stored slots with a registry passed in by the caller, which fills the project's
 * connections, its missing connections and the warnings on the slots. Golden files fix the written
 * form byte for byte, while the other cases use short inline JSON. Saving needs a real folder and
 * swaps the loaded entry for the same path. The last part covers stored versions and turning one
 * back into a project.
 */
#include "backend/projects/project.hpp"
#include "backend/projects/table_correlation/table_correlation.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "backend/core/json.hpp"
#include "backend/projects/procedure.hpp"
#include "support/in_memory_connection.hpp"
#include "support/temp_dir.hpp"

namespace {

using vx::Value;
using vx::projects::ConnectionList;
using vx::projects::Project;
using vx::projects::ProjectService;
using vx::test::InMemoryConnection;
using vx::test::TempDir;

// Read in binary mode, so line ends are not altered and the comparison holds byte for byte. A file
// that cannot be opened gives an empty text, which then fails in the parse or the comparison.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VX_FIXTURES_DIR) + "/projects/project_file/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// c2 is sound; c1 reports errors and a warning.
ConnectionList machine_connections() {
  // c2 stands before c1, so the tests can tell registry order from the order of ids or of slots.
  auto c2 = InMemoryConnection::bare("c2", "db", "Warehouse DB");
  auto c1 = InMemoryConnection::bare("c1", "mem", "Shop");
  c1->errors = std::vector<std::string>{"e1", "e2"};
  c1->warnings = std::vector<std::string>{"w1"};
  return {c2, c1};
}

Value parse(const std::string& text) { return vx::json::parse(text); }

// Runs the call and returns the locations of the issues in the order they were reported. If
// nothing is thrown it records a failure and returns an empty list; exceptions of other types pass
// through.
std::vector<std::string> issue_locations(const std::function<void()>& f) {
  try {
    f();
  } catch (const vx::model::ModelValidationError& e) {
    std::vector<std::string> out;
    for (const auto& issue : e.issues()) out.push_back(issue.loc_text());
    return out;
  }
  ADD_FAILURE() << "no validation error";
  return {};
}

TEST(ProjectFile, GoldenReadWriteAndRoundTrip) {
  const ConnectionList registry = machine_connections();
  // Input and expected output are separate files, because the stored form and the written form
  // need not be equal.
  auto project = Project::from_json(fixture("stored.json"), registry);
  const std::string written = project->to_json();
  EXPECT_EQ(written, fixture("written.json"));
  // Written again after reading its own output: byte for byte the same.
  EXPECT_EQ(Project::from_json(written, registry)->to_json(), written);

  // What binding found.
  ASSERT_EQ(project->connections.size(), 2u);
  EXPECT_EQ(project->connections[0]->id, "c2");  // registry order
  ASSERT_EQ(project->missing_connections.size(), 1u);
  // Each entry is a pair, and its first part is the name of the slot that found no connection.
  EXPECT_EQ(project->missing_connections[0].first, "Legacy");
  // Back-references.
  for (const auto& p : project->procedures) {
    // The links upward are compared as plain pointers: a child does not keep its project alive, so
    // they hold only as long as the project does.
    EXPECT_EQ(p->project, project.get());
    for (const auto& s : p->steps) EXPECT_EQ(s->procedure, p.get());
  }
  EXPECT_EQ(project->table_correlations[0]->project, project.get());
  EXPECT_EQ(project->table_correlations[0]->name, "Orders to orders");
}

TEST(ProjectFile, RefusedRecordsNameTheirFields) {
  const ConnectionList registry = machine_connections();
  struct Case {
    std::string what;
    std::string json;
    std::vector<std::string> locations;
  };
  // A location is a path of keys and list positions joined by dots. A step whose kind is unknown
  // is refused as a whole at steps.0; once the kind is recognised, its name joins the path, as in
  // steps.0.Run Script.identifier. Several faults in one record are reported together.
  const std::vector<Case> cases = {
      {"no path", R"({"id": "p"})", {"path"}},
      {"old slot without id or connection_id", R"({"path": "/p", "connection_dict": {"S": {"adaptor_id": "a"}}})",
       {"connection_dict.S.id"}},
      {"current slot without connection_id",
       R"({"path": "/p", "connection_dict": {"S": {"id": "s", "schema_version": 1}}})",
       {"connection_dict.S.connection_id"}},
      {"procedure name too long and bad action",
       R"({"path": "/p", "procedures": [{"name": ")" + std::string(101, 'n') +
           R"(", "adaptor_action": "delete"}]})",
       {"procedures.0.name", "procedures.0.adaptor_action"}},
      {"procedure without name, null steps", R"({"path": "/p", "procedures": [{"steps": null}]})",
       {"procedures.0.name", "procedures.0.steps"}},
      {"step of an old kind name",
       R"({"path": "/p", "procedures": [{"name": "P", "steps": [{"type_name": "Trigger Flow", "identifier": "x"}]}]})",
       {"procedures.0.steps.0"}},
      {"step without type_name", R"({"path": "/p", "procedures": [{"name": "P", "steps": [{"identifier": "x"}]}]})",
       {"procedures.0.steps.0"}},
      {"step identifier empty, description too long",
       R"({"path": "/p", "procedures": [{"name": "P", "steps": [{"type_name": "Run Script", "identifier": "", "description": ")" +
           std::string(1001, 'd') + R"("}]}]})",
       {"procedures.0.steps.0.Run Script.identifier", "procedures.0.steps.0.Run Script.description"}},
      {"correlation with a number for a name", R"({"path": "/p", "table_correlations": [{"id": "t", "name": 5}]})",
       {"table_correlations.0.name"}},
      {"wrong types", R"({"path": 5, "is_template": "maybe"})", {"path", "is_template"}},
  };
  // The whole list is compared, so an extra or missing issue fails as well as a wrong one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(issue_locations([&] { (void)Project::from_json(c.json, registry); }), c.locations);
  }
}

TEST(ProjectFile, DefaultsAndLimits) {
  // Name and description are exactly at their limits of 100 and 10000 characters, which must still
  // be accepted.
  auto project = Project::from_json(R"({"path": "/srv/projects/Sales", "procedures": [
      {"name": ")" + std::string(100, 'n') + R"(", "description": ")" + std::string(10000, 'd') + R"("}]})",
                                    {});
  // Ids that the record does not give are generated, with 12 characters.
  EXPECT_EQ(project->id.size(), 12u);
  EXPECT_FALSE(project->vxn_version.empty());
  const auto& p = *project->procedures[0];
  EXPECT_EQ(p.id.size(), 12u);
  ASSERT_EQ(p.variables->size(), 2u);  // the system variables
  EXPECT_EQ((*p.variables)[0]->id, "current-execution-timestamp");
  EXPECT_EQ((*p.variables)[1]->id, "last-execution-timestamp");
  const Value written = p.to_value();
  // Empty fields are written as null rather than left out: find must return an entry here, since
  // the result is followed directly.
  EXPECT_TRUE(written.as_map().find("return_variable")->is_none());
  EXPECT_TRUE(written.as_map().find("adaptor_action")->is_none());
  // Whether the procedure is valid is a state in memory and does not go into the file.
  EXPECT_EQ(written.as_map().find("valid"), nullptr);
  // Paths derived from the folder.
  EXPECT_EQ(project->name(), "Sales");
  EXPECT_EQ(project->location(), "/srv/projects");
  EXPECT_EQ(project->project_json_path(), "/srv/projects/Sales/project.json");
  EXPECT_EQ(project->executions_folder_path(), "/srv/projects/Sales/executions");
  EXPECT_EQ(project->versions_folder_path(), "/srv/projects/Sales/versions");
}

TEST(ProjectFile, TimesAreKeptInUtc) {
  struct Case {
    std::string stored;
    std::string written;
  };
  // 01:30:00.25 at -08:00 becomes 09:30:00.250000Z: eight hours are added and a fraction is filled
  // up to six digits. 00:30 at +01:00 falls on the previous day, 28 February. A time without a
  // zone is taken as UTC.
  for (const auto& c : std::vector<Case>{{"2025-03-01T09:30:00Z", "2025-03-01T09:30:00Z"},
                                         {"2025-03-01T01:30:00.25-08:00", "2025-03-01T09:30:00.250000Z"},
                                         {"2025-03-01T00:30:00+01:00", "2025-02-28T23:30:00Z"},
                                         {"2025-03-01T09:30:00", "2025-03-01T09:30:00Z"}}) {
    auto p = Project::from_json(R"({"path": "/p", "created": ")" + c.stored + R"(", "modified": ")" + c.stored + "\"}",
                                {});
    EXPECT_EQ(vx::model::timestamp_text(p->created), c.written) << c.stored;
    EXPECT_EQ(vx::model::timestamp_text(p->modified), c.written) << c.stored;
  }
}

TEST(ProjectFile, SetPath) {
  struct Case {
    std::optional<std::string> given;
    std::string expected;
  };
  // Slashes and backslashes at the end are stripped in whatever mix they come, while those inside
  // the path stay. No value leaves the old path in place.
  for (const auto& c : std::vector<Case>{{"/a/B\\", "/a/B"},
                                         {"/a/B///", "/a/B"},
                                         {"/a/B/\\/", "/a/B"},
                                         {"/a/B", "/a/B"},
                                         {std::nullopt, "/old"}}) {
    auto p = std::make_shared<Project>();
    p->path = "/old";
    p->set_path(c.given);
    EXPECT_EQ(p->path, c.expected);
  }
}

TEST(ProjectFile, FindersAndEquality) {
  // Ids and names cross over on purpose: "Load" is the name of the first procedure and the id of
  // the second, and "X" does the same among the correlations.
  auto project = Project::from_json(R"({"path": "/p",
      "procedures": [{"id": "p1", "name": "Load"}, {"id": "Load", "name": "Other"}],
      "table_correlations": [{"id": "t1", "name": "X"}, {"id": "X", "name": "Y"}, {"id": "t3"}]})",
                                    {});
  // Procedures are searched in one pass that accepts an id or a name, so the earlier entry wins
  // even though a later one has this id.
  EXPECT_EQ(project->get_procedure("Load")->id, "p1");    // name on the first wins
  EXPECT_EQ(project->get_procedure("Other")->id, "Load");
  EXPECT_EQ(project->get_procedure("nope"), nullptr);
  // Correlations are searched differently: ids through the whole list first, then names. That is
  // why "X" gives the second entry and not the first, which bears it as a name.
  EXPECT_EQ(project->get_correlation("X")->id, "X");      // an id anywhere wins
  EXPECT_EQ(project->get_correlation("Y")->id, "X");
  // A correlation without a name gets an empty one and can still be found by its id.
  EXPECT_EQ(project->get_correlation("t3")->name, "");
  EXPECT_EQ(project->get_correlation("nope"), nullptr);
  auto without_id = Project::from_json(R"({"path": "/p", "table_correlations": [{"name": "N", "x": 1}]})", {});
  const auto& kept = without_id->table_correlations[0];
  EXPECT_EQ(kept->id.size(), 12u);
  // Unknown keys are dropped; the eight stored keys are written.
  EXPECT_EQ(vx::json::dump(kept->to_value()),
            R"({"id": ")" + kept->id +
                R"(", "name": "N", "source_connection_id": null, "source_table_name": null, "target_connection_id": null, "target_table_name": null, "query": null, "use_simple_mapping": false})");

  auto same_folder = Project::from_json(R"({"id": "other", "path": "/p"})", {});
  auto same_id = Project::from_json(R"({"id": ")" + project->id + R"(", "path": "/q"})", {});
  // Two projects are equal when their paths are, whatever their ids; replacing an entry on saving
  // fits this rule.
  EXPECT_TRUE(*project == *same_folder);
  EXPECT_FALSE(*project == *same_id);
}

TEST(ProjectConnections, BindingAndResolution) {
  const ConnectionList registry = machine_connections();
  // Four slots for four situations: one that points to no known connection, two that share c1, and
  // one in the old form, where the slot's id is itself the id of the machine's connection.
  auto project = Project::from_json(R"({"path": "/p", "connection_dict": {
      "CRM": {"id": "s-crm", "connection_id": "nowhere", "schema_version": 1},
      "Source": {"id": "s-src", "connection_id": "c1", "schema_version": 1},
      "Target": {"id": "s-tgt", "connection_id": "c1", "schema_version": 1},
      "Old": {"id": "c2"}}})",
                                    registry);
  // Slots keep the order of the file and are reached by position, each as a pair of name and slot.
  const auto& slots = project->connection_dict;
  EXPECT_EQ(slots[0].second.warning,
            "Connection 'CRM' could not be found. Please replace it with a valid connection.");
  EXPECT_EQ(slots[1].second.warning, "e1, e2");  // errors before warnings, first slot only
  EXPECT_EQ(slots[2].second.warning, std::nullopt);
  // The old entry had no connection_id; its id was moved there, and the schema version now marks
  // it as converted.
  EXPECT_EQ(slots[3].second.connection_id, "c2");
  EXPECT_EQ(slots[3].second.adaptor_id, "db");  // looked up for the old entry
  EXPECT_EQ(slots[3].second.schema_version, 1);
  ASSERT_EQ(project->connections.size(), 2u);  // c1 once, in registry order
  EXPECT_EQ(project->connections[0]->id, "c2");
  EXPECT_EQ(project->connections[1]->id, "c1");

  // Resolution goes by slot id, then by machine connection id.
  EXPECT_EQ(project->get_connection("s-src", registry)->id, "c1");
  EXPECT_EQ(project->get_connection("c2", registry)->id, "c2");
  // The slot exists, but the connection it points to is not in this registry, so the answer is
  // null.
  EXPECT_EQ(project->get_connection("s-crm", registry), nullptr);
  // The third argument is what comes back when nothing matches.
  EXPECT_EQ(project->get_connection("none", registry, registry[0]), registry[0]);
  // A connection loaded after the build is found.
  ConnectionList later = registry;
  later.push_back(InMemoryConnection::bare("nowhere", "db", "Late"));
  // The lookup uses the registry given with the call, so a slot that was missing when the project
  // was read can be resolved later without reading it again.
  EXPECT_EQ(project->get_connection("s-crm", later)->id, "nowhere");

  // Only warnings: the first slot gets them.
  auto warned = InMemoryConnection::bare("w", "db", "Warned");
  // An empty list of errors, as opposed to none set, must not put a separator in front of the
  // warning.
  warned->errors = std::vector<std::string>{};
  warned->warnings = std::vector<std::string>{"slow"};
  auto p2 = Project::from_json(R"({"path": "/p", "connection_dict": {"W": {"id": "s", "connection_id": "w", "schema_version": 1}}})",
                               {warned});
  EXPECT_EQ(p2->connection_dict[0].second.warning, "slow");
  // An empty registry: every slot is missing, old entries get no adaptor.
  auto p3 = Project::from_json(R"({"path": "/p", "connection_dict": {"A": {"id": "a1"}}})", {});
  EXPECT_EQ(p3->missing_connections.size(), 1u);
  // The adaptor of an old entry is looked up through the connection, so without one it stays
  // unset.
  EXPECT_EQ(p3->connection_dict[0].second.adaptor_id, std::nullopt);
}

TEST(ProjectConnections, AdaptorProjects) {
  const ConnectionList registry = machine_connections();
  // The slot has a warning of its own while c2 reports nothing, so a binding would show as a
  // change to that text.
  const std::string slots =
      R"("connection_dict": {"S": {"id": "s", "connection_id": "c2", "warning": "kept", "schema_version": 1}})";
  auto pointed = Project::from_json(
      R"({"path": "/p", "is_adaptor_project": true, "adaptor_connection_id": "c1", )" + slots + "}", registry);
  EXPECT_TRUE(pointed->connections.empty());
  EXPECT_EQ(pointed->connection_dict[0].second.warning, "kept");  // no binding at all
  // The slot points to c2, yet the answer is c1: the project's adaptor connection goes before the
  // slots, and any id leads to it.
  EXPECT_EQ(pointed->get_connection("s", registry)->id, "c1");
  EXPECT_EQ(pointed->get_connection("anything", registry)->id, "c1");
  // This setting is accepted on reading but not written back, so a saved project does not carry
  // it.
  EXPECT_EQ(pointed->to_value().as_map().find("adaptor_connection_id"), nullptr);

  auto plain = Project::from_json(R"({"path": "/p", "is_adaptor_project": true, )" + slots + "}", registry);
  // Without an adaptor connection the slots are used in the usual way, even in an adaptor project.
  EXPECT_EQ(plain->get_connection("s", registry)->id, "c2");
}

TEST(ProjectService, SavesIntoItsFolderAndReplacesTheLoadedEntry) {
  TempDir tmp;
  const auto folder = tmp / "Sales";
  std::filesystem::create_directories(folder);
  // An old version and an old date, so the test can see that saving renews both.
  auto project = Project::from_json(R"({"path": ")" + folder.string() + R"(", "vxn_version": "0.0.1",
      "modified": "2020-01-01T00:00:00Z"})",
                                    {});
  vx::Registry<Project> loaded;
  // A different object with the same path, standing for a copy loaded earlier. It sits second, so
  // a replacement in place differs from one added at the front.
  auto stale = std::make_shared<Project>();
  stale->path = folder.string();
  auto other = std::make_shared<Project>();
  other->path = "/elsewhere";
  loaded.append_all({other, stale});

  ProjectService::save(*project, loaded);
  // Compared after the save, so the file must already hold the new version and time that the
  // project has in memory.
  EXPECT_EQ(read_text(folder / "project.json"), project->to_json());
  EXPECT_NE(project->vxn_version, "0.0.1");
  EXPECT_NE(vx::model::timestamp_text(project->modified), "2020-01-01T00:00:00Z");
  const auto entries = loaded.snapshot();
  EXPECT_EQ(entries[0], other);
  // The saved object takes over the stale entry's position, and the entry with another path is
  // left alone.
  EXPECT_EQ(entries[1], project);

  // A vanished folder: the Part's message, nothing written.
  std::filesystem::remove_all(folder);
  try {
    ProjectService::save(*project, loaded);
    FAIL() << "saved into a vanished folder";
  } catch (const vx::FileNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "Project directory does not exist: " + folder.string() +
                                         ". The project may have been renamed or moved — reload the project list "
                                         "and try again.");
  }
  // The save does not create the missing folder again.
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace

namespace {

TEST(ProjectFile, VersionsAndBackToAProject) {
  const ConnectionList registry = machine_connections();
  // The version's stored warning is "old" although c1 reports e1 and e2, which lets the last check
  // see whether binding took place.
  auto version = vx::projects::ProjectVersion::from_value(
      parse(R"({"id": "p9", "path": "/p/Sales", "connection_dict": {"S": {"id": "s", "connection_id": "c1",
          "warning": "old", "schema_version": 1}}, "created": "2024-01-01T00:00:00Z",
          "modified": "2024-01-02T00:00:00.5Z", "vxn_version": "0.9", "version_name": "v1"})"),
      registry);
  std::vector<std::string> keys;
  // Held in a variable for the length of the loop; a reference into a temporary would not stay
  // valid.
  const Value version_json = version->to_value();
  for (const auto& [k, v] : version_json.as_map()) keys.push_back(k.as_string());
  // The order of the keys is part of the check. The version's own two fields follow those of the
  // project, and the values derived from the path come last.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "description", "connection_dict", "procedures",
                                            "table_correlations", "is_template", "is_adaptor_project", "adaptor_id",
                                            "adaptor_name", "created", "modified", "vxn_version", "version_name",
                                            "version_description", "name", "location", "project_json_path"}));
  // A version needs more than the path that is enough for a project.
  EXPECT_THROW((void)vx::projects::ProjectVersion::from_value(parse(R"({"path": "/p"})"), registry),
               vx::model::ModelValidationError);

  // Turning back drops the version's name but keeps the id, both times and the program version, so
  // none of these is renewed as it would be on a save.
  auto project = version->to_project(registry);
  const Value written = project->to_value();
  EXPECT_EQ(written.as_map().find("version_name"), nullptr);
  EXPECT_EQ(project->id, "p9");
  EXPECT_EQ(vx::model::timestamp_text(project->created), "2024-01-01T00:00:00Z");
  EXPECT_EQ(vx::model::timestamp_text(project->modified), "2024-01-02T00:00:00.500000Z");
  EXPECT_EQ(project->vxn_version, "0.9");
  EXPECT_EQ(project->connection_dict[0].second.warning, "e1, e2");  // bound afresh
}

}  // namespace
