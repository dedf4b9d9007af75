#pragma once
// Records, runs and report files for the Migrate Records report tests: a
// source and a target table with keys, records with statuses, messages,
// attachments and fixed timestamps, and a run whose procedure has a
// Migrate Records step, its folder in a temporary directory.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/core/value_map.hpp"
#include "backend/data_model/field_types.hpp"
#include "backend/data_model/record.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/execution_support.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {

inline std::shared_ptr<Table> keyed_table(const std::string& name, const std::string& key) {
  auto t = std::make_shared<Table>(name);
  for (const auto& n : {key, std::string("Name")}) {
    auto f = FieldTypes::kind(FieldKindId::String).make();
    f->name = n;
    t->fields.set(n, std::move(f));
  }
  t->primary_key_field_name = key;
  return t;
}

inline DateTime at(int hour, int minute, int second, std::uint32_t micro) {
  DateTime dt;
  dt.date = Date{2024, 3, 1};
  dt.hour = static_cast<std::uint8_t>(hour);
  dt.minute = static_cast<std::uint8_t>(minute);
  dt.second = static_cast<std::uint8_t>(second);
  dt.microsecond = micro;
  return dt;
}

// A key that cannot be told as text.
class UnprintableKey final : public ObjectBase {
 public:
  [[nodiscard]] std::string type_name() const override { return "Key"; }
  [[nodiscard]] std::string repr() const override { return "<key>"; }
  [[nodiscard]] std::string str() const override { throw ValueError("no key"); }
};

struct Tables {
  std::shared_ptr<Table> source = keyed_table("contacts", "Id");
  std::shared_ptr<Table> target = keyed_table("people", "TId");

  RecordPtr source_record(const Value& id) const {
    RecordInit init;
    init.table = source;
    init.data.set("Id", id);
    init.data.set("Name", Value("n"));
    return Record::make(std::move(init));
  }
  // A target record linked to `source`.
  RecordPtr target_of(const RecordPtr& src, const Value& id) const {
    RecordInit init;
    init.table = target;
    init.data.set("TId", id);
    auto t = Record::make(std::move(init));
    src->set_target_record(t);
    return t;
  }
};

inline void mark(RecordReport& report, std::optional<RecordStatus> status, const DateTime& when) {
  if (status == RecordStatus::CREATED) report.created(std::nullopt, true);
  if (status == RecordStatus::UPDATED) report.updated(std::nullopt, true);
  if (status == RecordStatus::SKIPPED) report.skipped(std::nullopt, true);
  if (status == RecordStatus::ERROR) report.status = RecordStatus::ERROR;
  report.set_timestamp(when);
}

inline AttachmentReport attachment(AttachmentStatus status, std::optional<std::string> message = std::nullopt,
                                   std::optional<std::string> warning = std::nullopt,
                                   std::optional<std::string> error = std::nullopt) {
  AttachmentReport a;
  a.status = status;
  a.message = std::move(message);
  a.warning = std::move(warning);
  a.error = std::move(error);
  return a;
}

// A run of procedure "Nightly" (step s1 "Contacts") with a child run of
// procedure `child_name` (step c1 `child_identifier`).
struct ReportRun {
  TempDir dir;
  std::shared_ptr<FakeProject> project = std::make_shared<FakeProject>();
  projects::ExecutionPtr run;

  explicit ReportRun(const std::string& identifier = "Contacts") {
    project->path = dir / "Orders";
    project->add_procedure("proc00000001", "Nightly", {{"s1", "Migrate Records", identifier, true}});
    run = projects::Execution::create({.project = project, .procedure_id = "proc00000001", .execution_name = "Run 1"});
  }
  projects::ExecutionPtr child(const std::string& procedure_name, const std::string& identifier) {
    project->add_procedure("proc0000000" + std::to_string(project->procedures.size() + 1), procedure_name,
                           {{"c1", "Migrate Records", identifier, true}});
    return projects::Execution::create({.project = project,
                                        .procedure_id = project->procedures.back().id,
                                        .settings = run->settings(),
                                        .parent = run.get()});
  }
  // The step record's new report, linked and completed.
  static std::shared_ptr<projects::MigrateRecordsReport> report_of(projects::Execution& e,
                                                                   const projects::ReportStepNames* names = nullptr) {
    auto report = std::make_shared<projects::MigrateRecordsReport>();
    e.step_executions().at(0)->set_report(report);
    report->model_post_init(names);
    return report;
  }
};

// The application log's warnings written since `from` rows.
inline std::vector<std::string> app_warnings(std::size_t from = 0) {
  std::vector<std::string> out;
  const auto rows = logger.get().rows(LogLevel::WARNING, std::nullopt, std::nullopt);
  for (std::size_t i = from; i < rows.size(); ++i) out.push_back(rows[i].message.value_or(""));
  return out;
}
inline std::size_t app_warning_count() { return logger.get().rows(LogLevel::WARNING, std::nullopt, std::nullopt).size(); }

}  // namespace vx::test
