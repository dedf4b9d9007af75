/*
 * Turns a map of named values into a checked row of the runs list, and turns rows and pages back
 * into values. Reading goes through FieldReader, which notes a problem and carries on with a
 * placeholder, so from_fields has to call finish() after the last read to keep a half-filled row
 * from leaving. Writing goes through the schema that model_schema() builds, and that schema calls
 * the four methods that look at the disk, so their answers are never stored in the row and can
 * differ between two writes.
 */
#include "api/schemas/execution_summary.hpp"

#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "backend/core/model_schema.hpp"

namespace vx::api::schemas {

namespace fs = std::filesystem;

namespace {

// Reads the named values one field at a time, gathering every problem.
class FieldReader {
 public:
  explicit FieldReader(const ValueMap& fields) : fields_(fields) {}

  // An absent key is reported as missing, while a null that is present fails the string test and
  // is reported as string_type. The empty string returned in both cases only fills the row until
  // finish() throws.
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

  // Absent and null both give no value and raise no issue. An empty string is kept as a value,
  // which is why log_path() tests for it separately.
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
    // Null counts as absent here, so a required choice reports null as missing, where text() would
    // report string_type.
    if (v == nullptr || v->is_none()) {
      if (required) issue(key, "Field required", "missing");
      return std::nullopt;
    }
    if (v->is_string()) {
      for (const auto c : choices) {
        if (v->as_string() == c) return v->as_string();
      }
    }
    // Lists the allowed texts for the message. With three choices i goes 1, 2, 3 and the last step
    // equals the size, giving "'a', 'b' or 'c'"; with two, the second is already the last, giving
    // "'a' or 'b'". A value that is not a string ends up here too.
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
    // Whole numbers are widened, so 3 is read as 3.0. The boolean test keeps true from being taken
    // as 1.
    if (v->is_int() && !v->is_bool()) return static_cast<double>(v->as_int());
    if (v->is_float()) return v->as_float();
    issue(key, "Input should be a valid number", "float_type");
    return std::nullopt;
  }

  // Nothing is converted: a number of seconds or a text such as "00:05:00" is reported as an
  // issue, and only a duration value passes.
  std::optional<Duration> optional_duration(std::string_view key) {
    const Value* v = fields_.find(key);
    if (v == nullptr || v->is_none()) return std::nullopt;
    if (v->is_duration()) return v->as_duration();
    issue(key, "Input should be a valid timedelta", "time_delta_type");
    return std::nullopt;
  }

  // An absent key gives an empty list without an issue, but a null is not a list and is reported.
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
        // The first wrong item ends the read and drops the items gathered so far, so a list adds
        // at most one issue.
        return {};
      }
      out.push_back(item.as_string());
    }
    return out;
  }

  // Throws a single error holding the issues in the order the fields were read, and does nothing
  // when there are none.
  void finish() const {
    if (!issues_.empty()) throw model::ModelValidationError("ExecutionSummary", issues_);
  }

 private:
  void issue(std::string_view key, std::string msg, std::string type) {
    // The location has one part, the key, so a wrong item in a list is reported under the list's
    // name without its position.
    issues_.push_back(model::Issue{{std::string(key)}, std::move(msg), std::move(type)});
  }

  // A reference, not a copy: the map must outlive the reader.
  const ValueMap& fields_;
  std::vector<model::Issue> issues_;
};

bool is_directory(const std::string& path) {
  std::error_code ec;
  // The overload taking an error code returns false instead of throwing when the path cannot be
  // examined. The code itself is dropped, so no access and no such folder look the same to
  // callers.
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
  // The fallback text never reaches a caller: choice() has already recorded an issue whenever it
  // returns nothing for a required key, and finish() then throws.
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
  // An empty run path would otherwise be joined to a bare "execution.log" and looked up in the
  // working directory of the process.
  if (!execution_path || execution_path->empty()) return std::nullopt;
  const std::string candidate = (fs::path(*execution_path) / "execution.log").string();
  std::error_code ec;
  // A folder of that name does not count as a log.
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

bool ExecutionSummary::has_reports() const {
  if (!execution_path_exists()) return false;
  std::error_code ec;
  fs::directory_iterator it(*execution_path, ec);
  // The folder can vanish or become unreadable after the check above, so both opening and stepping
  // report through ec. An error ends the loop and the answer is false. A plain ++ could throw
  // here.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Only names directly in the run folder are compared, with case: "orders.csv" counts,
    // "orders.CSV" and "sub/orders.csv" do not. The kind of entry is not tested. The first match
    // ends the scan.
    if (it->path().filename().string().ends_with(".csv")) return true;
  }
  return false;
}

Value ExecutionSummary::to_value() const { return model::to_value(*this); }

// Built once, on the first call, and shared afterwards. Optional members are marked required as
// well, because a written row carries their key with null when there is no value; this is looser
// in from_fields, which accepts such keys being absent. A new stored member needs a line both here
// and in from_fields.
const model::SchemaBase& ExecutionSummary::model_schema() {
  using C = ExecutionSummary;
  static const auto& schema = model::Schema<C>::define("ExecutionSummary")
                                  .field("flow_run_id", &C::flow_run_id).required()
                                  .field("deployment_id", &C::deployment_id).required()
                                  .field("deployment_name", &C::deployment_name).required()
                                  .field("project_id", &C::project_id).required()
                                  .field("project_name", &C::project_name).required()
                                  .field("project_path", &C::project_path).required()
                                  .field("procedure_name", &C::procedure_name).required()
                                  .field("procedure_id", &C::procedure_id).required()
                                  .field("execution_name", &C::execution_name).required()
                                  .field("execution_path", &C::execution_path).required()
                                  .field("execution_type", &C::execution_type).required()
                                  .field("schedule_type", &C::schedule_type).required()
                                  .field("status", &C::status).required()
                                  .field("message", &C::message).required()
                                  .field("cancellation_reason", &C::cancellation_reason).required()
                                  .field("created_at", &C::created_at).required()
                                  .field("start_time", &C::start_time).required()
                                  .field("end_time", &C::end_time).required()
                                  .field("expected_start_time", &C::expected_start_time).required()
                                  .field("total_run_time", &C::total_run_time).required()
                                  .field("vx_duration_seconds", &C::vx_duration_seconds).required()
                                  .field("tags", &C::tags).required()
                                  .computed<bool>("execution_path_exists",
                                                  [](const C& s) { return Value(s.execution_path_exists()); })
                                  .computed<bool>("project_path_exists",
                                                  [](const C& s) { return Value(s.project_path_exists()); })
                                  .computed<std::optional<std::string>>("log_path", [](const C& s) {
                                    // An empty Value is written as null, so the key stays present
                                    // when there is no log.
                                    const auto path = s.log_path();
                                    return path ? Value(*path) : Value();
                                  })
                                  .computed<bool>("has_reports", [](const C& s) { return Value(s.has_reports()); });
  return schema;
}

Value ExecutionSummaryPage::to_value() const { return model::to_value(*this); }

// Rows are written through the row schema, so writing a page repeats the disk lookups for every
// row it holds; the cost grows with the page, not with total_count.
const model::SchemaBase& ExecutionSummaryPage::model_schema() {
  using C = ExecutionSummaryPage;
  static const auto& schema = model::Schema<C>::define("ExecutionSummaryPage")
                                  .field("executions", &C::executions).required()
                                  .field("total_count", &C::total_count).required();
  return schema;
}

}  // namespace vx::api::schemas
