#include "backend/projects/steps/list.hpp"

#include <algorithm>

#include "backend/core/model_schema.hpp"
#include "backend/projects/steps/assign_variables.hpp"
#include "backend/projects/steps/call_api_endpoint.hpp"
#include "backend/projects/steps/call_procedure.hpp"
#include "backend/projects/steps/create_tables.hpp"
#include "backend/projects/steps/extract_records.hpp"
#include "backend/projects/steps/iterate.hpp"
#include "backend/projects/steps/migrate_records/migrate_records.hpp"
#include "backend/projects/steps/run_script.hpp"
#include "backend/projects/steps/wait_for_condition/step.hpp"

namespace vx::projects {

namespace {

// How a kind reads its stored object.
using StepReader = StepPtr (*)(const StepKind& kind, const Value& v, model::ReadContext& ctx);

template <class K>
StepPtr read_kind(const StepKind& /*kind*/, const Value& v, model::ReadContext& ctx) {
  auto step = std::make_shared<K>();
  if (!K::model_schema().read_into(step.get(), v, ctx)) return nullptr;
  return step;
}

using StepDescriber = Value (*)(model::JsonSchemaBuilder& b);

template <class K>
Value describe_kind(model::JsonSchemaBuilder& b) {
  return b.ref(K::model_schema());
}

struct KindEntry {
  StepKind kind;
  StepReader read;
  StepDescriber describe;
};

const std::vector<KindEntry>& kind_entries() {
  static const std::vector<KindEntry> entries = {
      {{"AssignVariables", "Assign Variables", "Re-assign the values of the procedure variables for use in later steps.",
        true},
       read_kind<AssignVariables>, describe_kind<AssignVariables>},
      {{"CallAPIEndpoint", "Call API Endpoint", "Send an HTTP request to an API endpoint.", false},
       read_kind<CallAPIEndpoint>, describe_kind<CallAPIEndpoint>},
      {{"CreateTables", "Create Tables", "Copy tables from a source connection to a target connection.", false},
       read_kind<CreateTables>, describe_kind<CreateTables>},
      {{"ExtractRecords", "Extract Records", "Extract a set of records from a table.", true},
       read_kind<ExtractRecords>, describe_kind<ExtractRecords>},
      {{"MigrateRecords", "Migrate Records", "Migrate records from a source table to a target table.", false},
       read_kind<MigrateRecords>, describe_kind<MigrateRecords>},
      {{"CallProcedure", "Call Procedure", "Trigger execution of another procedure in the project.", true},
       read_kind<CallProcedure>, describe_kind<CallProcedure>},
      {{"Iterate", "Iterate", "Trigger multiple executions of another procedure.", true},
       read_kind<Iterate>, describe_kind<Iterate>},
      {{"RunScript", "Run Script",
        "Run a custom Python script for bespoke processing or to write an artifact file (for example, a custom JSON "
        "export for a platform upload).",
        true},
       read_kind<RunScript>, describe_kind<RunScript>},
      {{"WaitForCondition", "Wait For Condition",
        "Poll a source on an interval until a condition is met or a timeout is reached.", false},
       read_kind<WaitForCondition>, describe_kind<WaitForCondition>},
  };
  return entries;
}

const KindEntry* find_entry(std::string_view type_name) {
  for (const auto& e : kind_entries()) {
    if (e.kind.type_name == type_name) return &e;
  }
  return nullptr;
}

// The union read by exact `type_name`; the older names are refused here.
class StepUnion final : public model::UnionBase<Step> {
 public:
  [[nodiscard]] const std::string& name() const noexcept override { return name_; }

  [[nodiscard]] std::shared_ptr<Step> read(const Value& v, model::ReadContext& ctx) const override {
    const Value* tag = model::detail::find_tag(v, name_, "type_name", ctx);
    if (tag == nullptr) return nullptr;
    const KindEntry* entry = tag->is_string() ? find_entry(tag->as_string()) : nullptr;
    if (entry == nullptr) {
      std::vector<Value> tags;
      for (const auto& e : kind_entries()) tags.emplace_back(std::string(e.kind.type_name));
      model::detail::report_unknown_tag(*tag, "type_name", tags, ctx);
      return nullptr;
    }
    model::ReadContext::Scope at(ctx, std::string(entry->kind.type_name));
    StepPtr step = entry->read(entry->kind, v, ctx);
    if (step) dedupe_variables_used(*step);
    return step;
  }

  [[nodiscard]] Value write(const Step& obj) const override { return obj.to_value(); }

  [[nodiscard]] Value json_schema(model::JsonSchemaBuilder& b) const override {
    std::vector<std::pair<Value, Value>> tag_refs;
    for (const auto& e : kind_entries()) tag_refs.emplace_back(Value(std::string(e.kind.type_name)), e.describe(b));
    return model::detail::tagged_union_schema(b, "type_name", tag_refs);
  }

 private:
  // `variables_used` is a set: a name read twice counts once, where it was
  // first met.
  static void dedupe_variables_used(Step& step) {
    std::vector<std::string> unique;
    for (auto& n : step.variables_used) {
      if (std::find(unique.begin(), unique.end(), n) == unique.end()) unique.push_back(std::move(n));
    }
    step.variables_used = std::move(unique);
  }

  std::string name_ = "Step";
};

}  // namespace

const model::UnionBase<Step>& Step::model_union() {
  static const StepUnion u;
  return u;
}

const std::vector<StepKind>& step_classes() {
  static const std::vector<StepKind> kinds = [] {
    std::vector<StepKind> out;
    for (const auto& e : kind_entries()) out.push_back(e.kind);
    return out;
  }();
  return kinds;
}

const StepKind* find_step_class(std::string_view type_name) {
  for (const auto& k : step_classes()) {
    if (k.type_name == type_name) return &k;
  }
  return nullptr;
}

const StepKind& get_step_class_by_type_name(std::string_view type_name) {
  if (const StepKind* k = find_step_class(type_name)) return *k;
  if (type_name == "Trigger Flow" || type_name == "Trigger Procedure") return *find_step_class("Call Procedure");
  if (type_name == "Trigger Flow Loop" || type_name == "Trigger Procedure Loop") return *find_step_class("Iterate");
  if (type_name == "Form Mapping") return *find_step_class("Migrate Records");
  throw ValueError("No step class with name '" + std::string(type_name) + "'.");
}

StepPtr read_step(const Value& v) { return model::from_value_union<Step>(v); }

}  // namespace vx::projects
