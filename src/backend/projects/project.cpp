/*
 * Turns a project's JSON object into a live `Project` and back, binds its connection slots to
 * loaded connections and writes it to disk. Reading runs in a fixed order: old slot entries are
 * upgraded in a working value, the schema fills the fields while problems gather in one
 * `ReadContext`, and `finish_reading` either throws them together or binds the slots and sets the
 * back-references. A saved version takes the same path through the `read_into` template with its
 * own schema. Saving builds the text first, then writes the file and swaps the registry entry
 * under the store mutex.
 */
#include "backend/projects/project.hpp"
#include "backend/projects/table_correlation/table_correlation.hpp"

#include <algorithm>

#include "backend/adaptors/adaptor.hpp"
#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/filter/query.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/project_store.hpp"
#include "backend/projects/steps/step.hpp"
#include "backend/util/recent_projects.hpp"
#include "backend/util/utils.hpp"
#include "settings/settings.hpp"

namespace vx::model {

// Correlations read and write their own stored form.
template <>
struct Codec<projects::TableCorrelationPtr, void> {
  // Spelled out by hand because `from_value` and `to_value` do the reading and writing; a key
  // added there has to be described here as well.
  static Value json_schema(JsonSchemaBuilder& b) {
    return detail::self_read_ref(b, "TableCorrelation", [](JsonSchemaBuilder& inner) {
      const Value text = detail::json_type("string");
      const Value optional_text = detail::json_nullable(text);
      const auto described = [](Value schema, const char* what) {
        schema.as_map().set(Value("description"), Value(what));
        return schema;
      };
      Value properties = Value::map();
      ValueMap& p = properties.as_map();
      p.set(Value("id"), described(text, "The correlation's id, which ID mappings and Migrate Records steps refer to it by; a new one is made when it is left out."));
      p.set(Value("name"), described(text, "The correlation's name; a `correlation_cache()` call in another correlation's filter may refer to it by it."));
      p.set(Value("source_connection_id"), described(optional_text, "The project connection that holds the source table."));
      p.set(Value("source_table_name"), described(optional_text, "The source table's name in that connection."));
      p.set(Value("target_connection_id"), described(optional_text, "The project connection that holds the target table."));
      p.set(Value("target_table_name"), described(optional_text, "The target table's name in that connection."));
      p.set(Value("query"), described(detail::json_nullable(Codec<std::shared_ptr<filter::Query>>::json_schema(inner)),
                                      "The filter on the target table that finds the target records of one source record; it names a source field as the variable `source_` followed by the field's safe name."));
      p.set(Value("use_simple_mapping"), described(detail::json_type("boolean"), "Take a source id as the target id as it is, without looking anything up."));
      Value out = detail::json_type("object");
      out.as_map().set(Value("title"), Value("TableCorrelation"));
      out.as_map().set(Value("properties"), std::move(properties));
      return out;
    });
  }
  // `from_value` reports bad input by throwing, while the schema reader collects issues and goes
  // on. Turning the exception into nested issues lets one error name the bad fields of the
  // correlation along with those of the rest of the project. On failure `out` keeps its old value;
  // exceptions of other types pass through.
  static bool read(const Value& v, projects::TableCorrelationPtr& out, ReadContext& ctx) {
    try {
      out = projects::TableCorrelation::from_value(v);
      return true;
    } catch (const ModelValidationError& e) {
      ctx.add_nested(e.issues());
      return false;
    }
  }
  static Value write(const projects::TableCorrelationPtr& c) { return c ? c->to_value() : Value(); }
};

}  // namespace vx::model

namespace vx::projects {

// `constinit` makes the registry ready before any dynamic initialiser runs, so start-up code in
// other source files can use it whatever the link order.
constinit Registry<Project> PROJECTS;

// Built on the first call, which the language makes thread-safe, and shared by every caller. The
// mutex is not recursive: a thread that already holds it must not call `ProjectService::save`,
// which locks it again.
std::mutex& project_store_mutex() {
  static std::mutex mutex;
  return mutex;
}

namespace {

// The file keeps its times in UTC: a time read with another offset is
// moved to UTC, one read without an offset is taken as UTC.
DateTime in_utc(const DateTime& dt) {
  // Without an offset the clock time is kept and labelled UTC, so 10:00 stays 10:00. With an
  // offset the instant is kept instead: 12:00 at +02:00 becomes 10:00 UTC.
  if (!dt.offset) {
    DateTime out = dt;
    out.offset = UtcOffset{0};
    return out;
  }
  if (dt.offset->microseconds == 0) return dt;
  return model::utc_from_microseconds(utc_microseconds(dt));
}

}  // namespace

// ---- ProjectConnection --------------------------------------------------------

ProjectConnection::ProjectConnection() : id(id_generator()) {}

// Only `connection_id` is required. A slot without `id` keeps the one its constructor generated,
// so steps can refer to it from then on.
const model::SchemaBase& ProjectConnection::model_schema() {
  using PC = ProjectConnection;
  static const auto& schema = model::Schema<PC>::define("ProjectConnection")
      .field("id", &PC::id)
      .field("connection_id", &PC::connection_id).describe("The id of the saved connection the slot stands for.").required()
      .field("adaptor_name", &PC::adaptor_name).describe("The name of that connection's adaptor.")
      .field("adaptor_id", &PC::adaptor_id).describe("The id of that connection's adaptor; an import links the slot by it and by the slot's label.")
      .field("is_project_default_source", &PC::is_project_default_source).describe("Whether the slot is the project's default source.")
      .field("is_project_default_target", &PC::is_project_default_target).describe("Whether the slot is the project's default target.")
      .field("warning", &PC::warning).describe("A warning about the slot, such as its connection not being found.")
      .field("schema_version", &PC::schema_version).describe("The form the slot is stored in.");
  return schema;
}

bool upgrade_project_connection(ValueMap& entry, const ConnectionList& registry) {
  // The key's presence alone marks an entry as current; its value is not looked at.
  if (entry.find("schema_version") != nullptr) return true;
  // An entry holding just "id": "c1" gets "connection_id": "c1" and keeps its "id". Steps that
  // name "c1" therefore still find the slot, and the slot finds the connection.
  if (entry.find("connection_id") == nullptr) {
    const Value* id = entry.find("id");
    if (id == nullptr) return false;
    entry.set(Value("connection_id"), *id);
  }
  const Value* adaptor_id = entry.find("adaptor_id");
  if (adaptor_id == nullptr || adaptor_id->is_none()) {
    const Value connection_id = *entry.find("connection_id");
    Value found;
    for (const auto& c : registry) {
      if (connection_id.is_string() && c->id == connection_id.as_string()) {
        // The id of the attached adaptor object wins over the id stored on the connection, which
        // serves when no adaptor is attached.
        found = c->adaptor ? Value(c->adaptor->id) : Value(c->adaptor_id);
        break;
      }
    }
    // The key is set even when no connection matched; `found` is then still a default `Value`.
    entry.set(Value("adaptor_id"), found);
  }
  // "schema_version" is not added to the entry; the slot's default of 1 supplies it when the slot
  // is read, and the next save writes it.
  return true;
}


// ---- Project: the stored form ---------------------------------------------------------

Project::Project() : id(id_generator()), created(model::utc_now()), modified(model::utc_now()), vxn_version(get_version()) {}

Project::~Project() = default;

const model::SchemaBase& Project::model_schema() {
  using P = Project;
  // `connections` and `missing_connections` are not listed, so they are neither read nor stored;
  // binding rebuilds them. `adaptor_connection_id` is read but not written, so whoever opens an
  // adaptor's project has to supply it again. The three computed entries all derive from `path`.
  static const auto& schema = model::Schema<P>::define("Project")
      .field("id", &P::id)
      .field("path", &P::path).describe("The project's folder; its `project.json` is written there.").required()
      .field("description", &P::description).describe("Free text about the project.")
      .field("connection_dict", &P::connection_dict).describe("The project's connection slots by label: each names a saved connection (`connection_id`) under an id of the project's own (`id`), the id its steps use as `source_connection_id` or `target_connection_id`.")
      .field("procedures", &P::procedures).describe("The project's procedures, in the order the user keeps them, each an ordered list of steps.")
      .field("table_correlations", &P::table_correlations).describe("How records of one table are found in another: the lookups that ID mappings of field mappings use.")
      .field("is_template", &P::is_template).describe("Whether the project is a template, to start new projects from; a template is not run.")
      .field("is_adaptor_project", &P::is_adaptor_project).describe("Whether the project belongs to a REST adaptor definition.")
      .field("adaptor_id", &P::adaptor_id).describe("For an adaptor's project: the adaptor's id.")
      .field("adaptor_name", &P::adaptor_name).describe("For an adaptor's project: the adaptor's name.")
      .field("adaptor_connection_id", &P::adaptor_connection_id).describe("For an adaptor's project: the saved connection that every connection slot of the project stands for. Read, never written to the project file.").never_written()
      .field("created", &P::created).made_per_object()
      .field("modified", &P::modified).made_per_object()
      .field("vxn_version", &P::vxn_version).describe("The version of the program that last saved the project; every save sets it.")
      .computed("name", [](const P& p) { return Value(p.name()); }).describe("The project's name: the last part of `path`. Worked out, not read.")
      .computed("location", [](const P& p) { return Value(p.location()); }).describe("The folder that holds the project's folder: `path` without its last part. Worked out, not read.")
      .computed("project_json_path", [](const P& p) { return Value(p.project_json_path()); }).describe("The project file: `project.json` in `path`. Worked out, not read.");
  return schema;
}

Value Project::upgrade_slots(const Value& v, const ConnectionList& registry, model::ReadContext& ctx) {
  Value input = v;
  if (input.is_map()) {
    // Older slot entries are upgraded before the slots are read; one that
    // cannot be refuses the record for its missing "id".
    if (Value* slots = input.as_map().find("connection_dict"); slots != nullptr && slots->is_map()) {
      Value upgraded = Value::map();
      for (const auto& [label, entry] : slots->as_map()) {
        // Passed on unchanged, so that the schema reader is the one to judge it, under its own
        // label.
        if (!entry.is_map()) {
          upgraded.as_map().set(label, entry);
          continue;
        }
        Value slot = entry;
        if (!upgrade_project_connection(slot.as_map(), registry)) {
          // The three nested scopes give the issue its place: "connection_dict", then the label,
          // then "id". Leaving the slot out of `upgraded` cannot lose it silently, since the issue
          // counted here makes `finish_reading` throw.
          model::ReadContext::Scope a(ctx, std::string("connection_dict"));
          model::ReadContext::Scope b(ctx, label.is_string() ? label.as_string() : py_str(label));
          model::ReadContext::Scope c(ctx, std::string("id"));
          ctx.error("Field required", "missing");
          continue;
        }
        upgraded.as_map().set(label, std::move(slot));
      }
      *slots = std::move(upgraded);
    }
  }
  return input;
}

void Project::finish_reading(Project& target, const model::ReadContext& ctx, const std::string& model_name,
                             const ConnectionList& registry) {
  // Upgrade and schema issues share `ctx`, so one exception carries both. The check comes first
  // because binding and attaching must not run on half-read fields.
  if (ctx.issue_count() > 0) throw model::ModelValidationError(model_name, ctx.issues());
  target.created = in_utc(target.created);
  target.modified = in_utc(target.modified);
  target.initialise_connections(registry);
  target.attach_children();
}

std::shared_ptr<Project> Project::from_value(const Value& v, const ConnectionList& registry) {
  // The object is made under a `shared_ptr` and filled in place: its children point back at this
  // very address, and `save` needs the shared ownership to put it in the registry.
  auto project = std::make_shared<Project>();
  read_into(*project, v, registry);
  return project;
}

std::shared_ptr<Project> Project::from_json(std::string_view text, const ConnectionList& registry) {
  return from_value(json::parse(text), registry);
}

// Not virtual: called on a version through `Project`, it writes the project's keys alone.
// `to_project` asks for exactly that by naming `Project::to_value`.
Value Project::to_value() const { return model_schema().write(this); }

std::string Project::to_json() const {
  json::WriteOptions options;
  options.indent = model::kFileIndent;
  options.ensure_ascii = false;
  return json::dump(to_value(), options);
}

void Project::attach_children() {
  for (const auto& p : procedures) {
    // The link is set first, so `model_post_init` already finds the project. It is a plain
    // pointer, as a shared one would form a cycle and keep the project alive for ever.
    p->project = this;
    p->model_post_init();
  }
  for (const auto& c : table_correlations) c->project = this;
}

// ---- ProjectVersion ---------------------------------------------------------------------

const model::SchemaBase& ProjectVersion::model_schema() {
  using V = ProjectVersion;
  // `version_name` is required on top of the inherited fields, so a record without it is refused
  // as a version.
  static const auto& schema = model::Schema<V>::define("ProjectVersion")
      .inherit<Project>(Project::model_schema())
      .field("version_name", &V::version_name).required()
      .field("version_description", &V::version_description);
  return schema;
}

std::shared_ptr<ProjectVersion> ProjectVersion::from_value(const Value& v, const ConnectionList& registry) {
  auto version = std::make_shared<ProjectVersion>();
  // The template argument is deduced as `ProjectVersion`, which selects the schema that also reads
  // the name and description.
  read_into(*version, v, registry);
  return version;
}

Value ProjectVersion::to_value() const { return model_schema().write(static_cast<const ProjectVersion*>(this)); }

ProjectPtr ProjectVersion::to_project(const ConnectionList& registry) const {
  // Goes through the stored form because projects cannot be copied. The result keeps the version's
  // `id` and times but has procedures and correlations of its own; `adaptor_connection_id` is
  // lost, since it is never written.
  Value fields = Project::to_value();
  for (const char* derived : {"name", "location", "project_json_path"}) fields.as_map().erase(Value(derived));
  return Project::from_value(fields, registry);
}

// ---- connection slots -------------------------------------------------------------------

void Project::initialise_connections(const ConnectionList& registry) {
  // Slots of an adaptor's project all stand for `adaptor_connection_id`, so there is nothing to
  // bind one by one; warnings and both lists stay as they are.
  if (is_adaptor_project) return;
  // Warnings are saved with the project, so old ones must go first, or a "could not be found"
  // message would outlive the connection's return.
  for (auto& [label, slot] : connection_dict) slot.warning.reset();
  auto pointed_at = [&](const std::string& connection_id) {
    return std::any_of(connection_dict.begin(), connection_dict.end(),
                       [&](const auto& entry) { return entry.second.connection_id == connection_id; });
  };
  auto loaded = [&](const std::string& connection_id) {
    return std::any_of(registry.begin(), registry.end(), [&](const ConnectionPtr& c) { return c->id == connection_id; });
  };
  // Walking the registry rather than the slots keeps `connections` in load order and lists a
  // connection once even when two slots point at it.
  connections.clear();
  for (const auto& c : registry) {
    if (pointed_at(c->id)) connections.push_back(c);
  }
  missing_connections.clear();
  for (auto& [label, slot] : connection_dict) {
    if (loaded(slot.connection_id)) continue;
    // Set before the slot is copied into `missing_connections`, so the copy carries the warning
    // too.
    slot.warning = "Connection '" + label + "' could not be found. Please replace it with a valid connection.";
    missing_connections.emplace_back(label, slot);
  }
  auto joined = [](const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "" : ", ") + t;
    return out;
  };
  for (const auto& c : connections) {
    const bool has_errors = c->errors && !c->errors->empty();
    const bool has_warnings = c->warnings && !c->warnings->empty();
    if (!has_errors && !has_warnings) continue;
    for (auto& [label, slot] : connection_dict) {
      if (slot.connection_id != c->id) continue;
      // Errors hide warnings: warnings are shown when the connection has no errors. With slots A
      // and B on one connection whose errors are "x" and "y", A gets "x, y" and B stays without a
      // warning.
      if (!slot.warning) slot.warning = joined(has_errors ? *c->errors : *c->warnings);
      break;  // only the first slot on the connection is told
    }
  }
}

ConnectionPtr Project::get_connection(std::string_view _id, const ConnectionList& registry,
                                      ConnectionPtr fallback) const {
  auto find = [&](std::string_view wanted) -> ConnectionPtr {
    for (const auto& c : registry) {
      if (c->id == wanted) return c;
    }
    return fallback;
  };
  // Every id leads to the adaptor's connection here, and `_id` is ignored.
  if (is_adaptor_project && adaptor_connection_id && !adaptor_connection_id->empty()) {
    return find(*adaptor_connection_id);
  }
  // Slot ids are tried before connection ids. A slot whose connection is not loaded gives
  // `fallback` at once; `_id` is then not tried as a connection id.
  for (const auto& [label, slot] : connection_dict) {
    if (slot.id == _id) return find(slot.connection_id);
  }
  return find(_id);
}

// ---- look-ups ------------------------------------------------------------------------------

ProcedurePtr Project::get_procedure(std::string_view procedure_id) const {
  // One pass tests id and name together, so position decides: an earlier procedure named "b" wins
  // over a later one whose id is "b".
  for (const auto& p : procedures) {
    if (p->id == procedure_id || p->name == procedure_id) return p;
  }
  return nullptr;
}

TableCorrelationPtr Project::get_correlation(std::string_view correlation_id) const {
  // The id pass has to finish before names are tried, or an earlier correlation's name could hide
  // a later one's id.
  for (const auto& c : table_correlations) {
    if (c->id == correlation_id) return c;
  }
  for (const auto& c : table_correlations) {
    if (c->name == correlation_id) return c;
  }
  return nullptr;
}

// ---- the folder ------------------------------------------------------------------------------

void Project::set_path(const std::optional<std::string>& new_path) {
  if (!new_path) return;
  // Trailing separators have to go because the last part of "/work/demo/" is empty, which would
  // leave `name()` empty.
  std::string p = *new_path;
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  path = std::move(p);
}

// For the path "/work/demo" the name is "demo", the location "/work" and the project file
// "/work/demo/project.json".
std::string Project::name() const { return std::filesystem::path(path).filename().string(); }
std::string Project::location() const { return std::filesystem::path(path).parent_path().string(); }
std::string Project::project_json_path() const { return (std::filesystem::path(path) / "project.json").string(); }
std::optional<ProcedureFacts> Project::find_procedure(std::string_view id_or_name) const {
  const ProcedurePtr procedure = get_procedure(id_or_name);
  if (!procedure) return std::nullopt;
  // Copies plain values, so a run can use them without knowing the `Procedure` type. Disabled
  // steps are listed too, with their flag, which keeps the order and count of the procedure's
  // steps.
  ProcedureFacts facts;
  facts.id = procedure->id;
  facts.name = procedure->name;
  facts.executions_folder = procedure->executions_folder().string();
  facts.execution_settings = procedure->execution_settings;
  facts.steps.reserve(procedure->steps.size());
  for (const auto& step : procedure->steps) {
    facts.steps.push_back(StepFacts{step->id, std::string(step->type_name()), step->identifier, step->enabled});
  }
  return facts;
}

// The result shares ownership with the argument, so it keeps the project alive by itself.
ProjectPtr project_of(const ExecutionProjectPtr& project) { return std::dynamic_pointer_cast<Project>(project); }

ConnectionList loaded_connections() { return adaptors::CONNECTIONS.snapshot(); }

void install_project_loader() {
  // The connections are taken when a snapshot is read, not when the loader is installed, so
  // connections loaded in between are seen.
  set_project_loader([](const std::string& text) -> ExecutionProjectPtr {
    return Project::from_json(text, loaded_connections());
  });
}

namespace {
// Worker processes restore their run's project from the snapshot before
// anything else of this module is used.
[[maybe_unused]] const bool project_loader_installed = (install_project_loader(), true);
}  // namespace

// Only builds the text of the path; the folder is not created here.
std::string Project::executions_folder_path() const { return (std::filesystem::path(path) / "executions").string(); }
std::string Project::versions_folder_path() const { return (std::filesystem::path(path) / "versions").string(); }

// ---- saving --------------------------------------------------------------------------------------

void ProjectService::save(Project& project, Registry<Project>& projects) {
  logger.info((project.is_template ? "Saving template project: " : "Saving project: ") + project.name() + " to " +
              project.path + ".");
  // Version and time are set before `to_json` below, so the written file carries them.
  project.vxn_version = get_version();
  project.modified = model::utc_now();
  std::error_code ec;
  // With the `error_code` form a folder that cannot be examined counts as missing, and the caller
  // gets `FileNotFound` rather than a filesystem exception.
  if (!std::filesystem::is_directory(project.path, ec)) {
    throw FileNotFound("Project directory does not exist: " + project.path +
                       ". The project may have been renamed or moved — reload the project list and try again.");
  }
  recent_projects().update(project);
  // Serialised before the lock is taken, so the mutex is held just for the write and the swap.
  const std::string text = project.to_json();
  std::lock_guard lock(project_store_mutex());
  json::write_file_atomic(project.project_json_path(), text);
  // `lock()` gives null for a project that no `shared_ptr` owns, where `shared_from_this()` would
  // throw. The file is then written and the registry left alone.
  std::shared_ptr<Project> self = project.weak_from_this().lock();
  if (self) {
    // Entries are matched by folder, as `operator==` does, so a freshly read object takes the
    // place of the older one for the same path.
    const std::string path = project.path;
    (void)projects.replace_first([&](const Project& p) { return p.path == path; }, self);
  }
}

}  // namespace vx::projects
