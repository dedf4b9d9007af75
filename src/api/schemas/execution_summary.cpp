#include "api/schemas/execution_summary.hpp"

#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "backend/core/iso_duration.hpp"
#include "backend/core/model.hpp"

namespace vx::api::schemas {

namespace fs = std::filesystem;

namespace {

// Reads the named values one field at a time, gathering every problem.
class FieldReader {
 public:
  explicit FieldReader(const ValueMap& fields) : fields_(fields) {}

  std::string text(std::string_view key) {
    const Value* v = fields_.find(key);
    if (v == nullptr) {
      issue(key, "Field required", "missing");
      return {};
    }
    if (!v->is_string()) {
      issue(key, "Input should be a valid string", "string_type");
      return {};
    }
    return v->as_string();
  }

  std::optional<std::string> optional_text(std::string_view key) {
    const Value* v = fields_.find(key);
    if (v == nullptr || v->is_none()) return std::nullopt;
    if (!v->is_string()) {
      issue(key, "Input should be a valid string", "string_type");
      return std::nullopt;
    }
    return v->as_string();
  }

  // A text of a fixed set; `required` makes null an error too.
  std::optional<std::string> choice(std::string_view key, std::initializer_list<std::string_view> choices,
                                    bool required) {
    const Value* v = fields_.find(key);
    if (v == nullptr || v->is_none()) {
      if (required) issue(key, "Field required", "missing");
      return std::nullopt;
    }
    if (v->is_string()) {
      for (const auto c : choices) {
        if (v->as_string() == c) return v->as_string();
      }
    }
    std::string listed;
    std::size_t i = 0;
    for (const auto c : choices) {
      if (i > 0) listed += ++i == choices.size() ? " or " : ", ";
      else ++i;
      listed += "'" + std::string(c) + "'";
    }
    issue(key, "Input should be " + listed, "literal_error");
    return std::nullopt;
  }

  std::optional<double> optional_number(std::string_view key) {
    const Value* v = fields_.find(key);
    if (v == nullptr || v->is_none()) return std::nullopt;
    if (v->is_int() && !v->is_bool()) return static_cast<double>(v->as_int());
    if (v->is_float()) return v->as_float();
    issue(key, "Input should be a valid number", "float_type");
    return std::nullopt;
  }

  std::optional<Duration> optional_duration(std::string_view key) {
    const Value* v = fields_.find(key);
    if (v == nullptr || v->is_none()) return std::nullopt;
    if (v->is_duration()) return v->as_duration();
    issue(key, "Input should be a valid timedelta", "time_delta_type");
    return std::nullopt;
  }

  std::vector<std::string> texts(std::string_view key) {
    const Value* v = fields_.find(key);
    if (v == nullptr) return {};
    if (!v->is_list()) {
      issue(key, "Input should be a valid list", "list_type");
      return {};
    }
    std::vector<std::string> out;
    for (const Value& item : v->as_list().items) {
      if (!item.is_string()) {
        issue(key, "Input should be a valid string", "string_type");
        return {};
      }
      out.push_back(item.as_string());
    }
    return out;
  }

  void finish() const {
    if (!issues_.empty()) throw model::ModelValidationError("ExecutionSummary", issues_);
  }

 private:
  void issue(std::string_view key, std::string msg, std::string type) {
    issues_.push_back(model::Issue{{std::string(key)}, std::move(msg), std::move(type)});
  }

  const ValueMap& fields_;
  std::vector<model::Issue> issues_;
};

Value optional_value(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

bool is_directory(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

}  // namespace

ExecutionSummary ExecutionSummary::from_fields(const ValueMap& fields) {
  FieldReader r(fields);
  ExecutionSummary s;
  s.flow_run_id = r.text("flow_run_id");
  s.deployment_id = r.text("deployment_id");
  s.deployment_name = r.text("deployment_name");
  s.project_id = r.optional_text("project_id");
  s.project_name = r.text("project_name");
  s.project_path = r.text("project_path");
  s.procedure_name = r.text("procedure_name");
  s.procedure_id = r.text("procedure_id");
  s.execution_name = r.optional_text("execution_name");
  s.execution_path = r.optional_text("execution_path");
  s.execution_type = r.choice("execution_type", {"immediate", "scheduled"}, true).value_or("");
  s.schedule_type = r.choice("schedule_type", {"single", "repeated"}, false);
  s.status = r.text("status");
  s.message = r.optional_text("message");
  s.cancellation_reason =
      r.choice("cancellation_reason", {"user_cancelled", "schedule_deactivated", "concurrency_limit"}, false);
  s.created_at = r.optional_text("created_at");
  s.start_time = r.optional_text("start_time");
  s.end_time = r.optional_text("end_time");
  s.expected_start_time = r.optional_text("expected_start_time");
  s.total_run_time = r.optional_duration("total_run_time");
  s.vx_duration_seconds = r.optional_number("vx_duration_seconds");
  s.tags = r.texts("tags");
  r.finish();
  return s;
}

bool ExecutionSummary::execution_path_exists() const { return execution_path && is_directory(*execution_path); }

bool ExecutionSummary::project_path_exists() const { return is_directory(project_path); }

std::optional<std::string> ExecutionSummary::log_path() const {
  if (!execution_path || execution_path->empty()) return std::nullopt;
  const std::string candidate = (fs::path(*execution_path) / "execution.log").string();
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

bool ExecutionSummary::has_reports() const {
  if (!execution_path_exists()) return false;
  std::error_code ec;
  fs::directory_iterator it(*execution_path, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().ends_with(".csv")) return true;
  }
  return false;
}

Value ExecutionSummary::to_value() const {
  Value out = Value::map();
  ValueMap& m = out.as_map();
  m.set(Value("flow_run_id"), Value(flow_run_id));
  m.set(Value("deployment_id"), Value(deployment_id));
  m.set(Value("deployment_name"), Value(deployment_name));
  m.set(Value("project_id"), optional_value(project_id));
  m.set(Value("project_name"), Value(project_name));
  m.set(Value("project_path"), Value(project_path));
  m.set(Value("procedure_name"), Value(procedure_name));
  m.set(Value("procedure_id"), Value(procedure_id));
  m.set(Value("execution_name"), optional_value(execution_name));
  m.set(Value("execution_path"), optional_value(execution_path));
  m.set(Value("execution_type"), Value(execution_type));
  m.set(Value("schedule_type"), optional_value(schedule_type));
  m.set(Value("status"), Value(status));
  m.set(Value("message"), optional_value(message));
  m.set(Value("cancellation_reason"), optional_value(cancellation_reason));
  m.set(Value("created_at"), optional_value(created_at));
  m.set(Value("start_time"), optional_value(start_time));
  m.set(Value("end_time"), optional_value(end_time));
  m.set(Value("expected_start_time"), optional_value(expected_start_time));
  m.set(Value("total_run_time"), total_run_time ? Value(format_iso_duration(*total_run_time)) : Value());
  m.set(Value("vx_duration_seconds"), vx_duration_seconds ? Value(*vx_duration_seconds) : Value());
  std::vector<Value> tag_values(tags.begin(), tags.end());
  m.set(Value("tags"), Value::list(std::move(tag_values)));
  m.set(Value("execution_path_exists"), Value(execution_path_exists()));
  m.set(Value("project_path_exists"), Value(project_path_exists()));
  m.set(Value("log_path"), optional_value(log_path()));
  m.set(Value("has_reports"), Value(has_reports()));
  return out;
}

Value ExecutionSummaryPage::to_value() const {
  std::vector<Value> rows;
  rows.reserve(executions.size());
  for (const auto& e : executions) rows.push_back(e.to_value());
  Value out = Value::map();
  out.as_map().set(Value("executions"), Value::list(std::move(rows)));
  out.as_map().set(Value("total_count"), Value(total_count));
  return out;
}

}  // namespace vx::api::schemas
