#pragma once
// What a Wait For Condition step polls: one check, asked once per attempt
// for a mapping that the step lays over its input values before it
// evaluates its `until` formula. Four kinds, told apart by `check_type`:
// an API endpoint call, a record query, a record count (the connection's
// own count, no record read) and the bare expression (nothing fetched).
//
// A check is built before the step that holds it; the step then sets its
// back-reference (`set_step`), which is never written. Through the step a
// check finds its procedure, its connection and the step's input
// variables.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adaptors/api/endpoint_info.hpp"
#include "backend/core/model.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"
#include "backend/projects/steps/step.hpp"
#include "backend/projects/variables.hpp"

namespace vx {
class Record;
class Table;
using RecordPtr = std::shared_ptr<Record>;
}  // namespace vx

namespace vx::filter {
class Query;
}  // namespace vx::filter

namespace vx::adaptors::api {
struct Endpoint;
}  // namespace vx::adaptors::api

namespace vx::projects {

class WaitForCondition;

class Check {
 public:
  Check() = default;
  virtual ~Check() = default;
  Check(const Check&) = delete;
  Check& operator=(const Check&) = delete;

  // --- the kind's constants -------------------------------------------------
  [[nodiscard]] virtual std::string_view check_type() const = 0;
  [[nodiscard]] virtual std::string_view description() const { return {}; }
  // What the step shows while this check runs.
  [[nodiscard]] virtual std::string_view action_label() const { return "Running check"; }
  // The names that the kind's fetch offers the `until` formula.
  [[nodiscard]] virtual std::vector<std::string_view> context_keys() const { return {}; }

  // --- the holding step (never written) ---------------------------------------
  [[nodiscard]] WaitForCondition* step() const noexcept { return step_; }
  virtual void set_step(WaitForCondition* step) noexcept { step_ = step; }
  // The step's procedure, or nullptr without a step.
  [[nodiscard]] Procedure* procedure() const noexcept;
  // The connection the check polls; none for kinds that poll none.
  [[nodiscard]] virtual ConnectionPtr connection() const { return nullptr; }

  // One poll: the mapping the `until` formula sees on top of the step's
  // input values. `allocation` is the step's own thread allocation.
  [[nodiscard]] virtual ValueMap fetch(Execution& execution, const ConnectionThreads* allocation) = 0;
  // The step's input variables that the check refers to.
  [[nodiscard]] virtual VariableSet uses_variables() const { return {}; }
  // What is wrong with the configuration: at most the first problem found.
  [[nodiscard]] virtual std::vector<std::string> invalid_reasons() const { return {}; }

  static const model::UnionBase<Check>& model_union();

 protected:
  // The step's input variables; none without a step.
  [[nodiscard]] VariableList step_variables() const;
  // The connection the step resolves for `connection_id`; nullptr without a
  // step, for an absent or empty id, or when none is found.
  [[nodiscard]] ConnectionPtr resolve_connection(const std::optional<std::string>& connection_id) const;

 private:
  WaitForCondition* step_ = nullptr;
};
using CheckPtr = std::shared_ptr<Check>;

// Calls one endpoint of a REST connection per poll. Its context: the
// response's "status_code", "text", "parameters" (a copy of the response
// parameters), "url" and "is_success", the same five under "response", and
// "_raw_response", the response's fields as a mapping of their own (a copy:
// nothing the formula does reaches the response).
class ApiEndpointCheck final : public Check {
 public:
  static constexpr std::string_view CHECK_TYPE = "api_endpoint";

  std::optional<std::string> connection_id;
  std::optional<std::string> endpoint_id;
  // Never absent once built: the endpoint's own when it was absent and the
  // endpoint could be found, else empty.
  std::optional<adaptors::api::EndpointInfo> endpoint_info;
  bool inherit_headers = true;
  std::optional<std::string> method;  // "GET", "POST", "PUT", "PATCH" or "DELETE"; none: the endpoint's
  std::optional<ValueOrFormula> url;  // a blank result keeps the endpoint's URL

  [[nodiscard]] std::string_view check_type() const override { return CHECK_TYPE; }
  [[nodiscard]] std::string_view description() const override {
    return "Call an API endpoint and check its response.";
  }
  [[nodiscard]] std::string_view action_label() const override { return "Calling API endpoint"; }
  [[nodiscard]] std::vector<std::string_view> context_keys() const override {
    return {"status_code", "text", "parameters", "url"};
  }

  [[nodiscard]] ConnectionPtr connection() const override;
  // The endpoint `endpoint_id` names on the connection; nullptr for a
  // connection without endpoints.
  [[nodiscard]] std::shared_ptr<const adaptors::api::Endpoint> endpoint() const;
  // Fills an absent `endpoint_info`. Runs after every read; call it after
  // building a check in code.
  void model_post_init();

  // "No connection specified for the API endpoint check.", "Connection
  // '<id>' not found.", "No endpoint specified for the API endpoint
  // check.", "Endpoint '<id>' not found on the selected connection."; the
  // first only.
  [[nodiscard]] std::vector<std::string> invalid_reasons() const override;
  // The variables of the request parts and of the URL among the step's
  // input variables.
  [[nodiscard]] VariableSet uses_variables() const override;
  [[nodiscard]] ValueMap fetch(Execution& execution, const ConnectionThreads* allocation) override;

  static const model::SchemaBase& model_schema();
};

// Reads records of one table per poll: "records" (at most `limit`) and
// "count" (their number).
class RecordQueryCheck : public Check {
 public:
  static constexpr std::string_view CHECK_TYPE = "record_query";

  std::optional<std::string> connection_id;
  std::optional<std::string> table_name;
  std::shared_ptr<filter::Query> query;             // none: every record
  std::optional<std::vector<std::string>> fields;  // none or empty: every field
  std::optional<std::int64_t> limit = 100;         // none: no limit

  [[nodiscard]] std::string_view check_type() const override { return CHECK_TYPE; }
  [[nodiscard]] std::string_view description() const override {
    return "Extract records from a table and check the result.";
  }
  [[nodiscard]] std::string_view action_label() const override { return "Querying records"; }
  [[nodiscard]] std::vector<std::string_view> context_keys() const override { return {"records", "count"}; }

  // Hands the query the step (when set) and the connection id. Runs after
  // every read; call it after building a check in code.
  void model_post_init();
  // The query follows the check to its step: a check is read before its
  // step links it, and the query finds its connection and table (which a
  // REST service's query language writes values by) through the step.
  void set_step(WaitForCondition* step) noexcept override;

  [[nodiscard]] ConnectionPtr connection() const override;
  // The connection's loaded table named exactly `table_name`; never loads.
  [[nodiscard]] std::shared_ptr<Table> table() const;

  // "No connection specified for the record query check.", "Connection
  // '<id>' not found.", "No table specified for the record query check.",
  // then (record query only) "Limit must not be negative."; the first only.
  [[nodiscard]] std::vector<std::string> invalid_reasons() const override;
  // The input variables the query reads (none without a step).
  [[nodiscard]] VariableSet uses_variables() const override;
  [[nodiscard]] ValueMap fetch(Execution& execution, const ConnectionThreads* allocation) override;

  // One poll's records, in the order the connection produced them, at most
  // `limit`. The stream is abandoned once the limit is reached.
  [[nodiscard]] std::vector<RecordPtr> extract_records(Execution& execution, const ConnectionThreads* allocation);

  static const model::SchemaBase& model_schema();

 protected:
  // The connection and its table, each loaded when missing: "Could not find
  // connection with ID '<id>'." / "Could not find table '<name>' on
  // connection '<connection name>'.".
  struct Prepared {
    ConnectionPtr connection;
    std::shared_ptr<Table> table;
  };
  [[nodiscard]] Prepared prepare_table() const;
};

// The number of matching records, from the connection's own count.
class RecordCountCheck final : public RecordQueryCheck {
 public:
  static constexpr std::string_view CHECK_TYPE = "record_count";

  [[nodiscard]] std::string_view check_type() const override { return CHECK_TYPE; }
  [[nodiscard]] std::string_view description() const override {
    return "Count records in a table and check the total.";
  }
  [[nodiscard]] std::string_view action_label() const override { return "Counting records"; }
  [[nodiscard]] std::vector<std::string_view> context_keys() const override { return {"count"}; }

  // "count" only; `fields` and `limit` play no part.
  [[nodiscard]] ValueMap fetch(Execution& execution, const ConnectionThreads* allocation) override;

  static const model::SchemaBase& model_schema();
};

// Fetches nothing: the formula sees the step's variables alone.
class ExpressionCheck final : public Check {
 public:
  static constexpr std::string_view CHECK_TYPE = "expression";

  [[nodiscard]] std::string_view check_type() const override { return CHECK_TYPE; }
  [[nodiscard]] std::string_view description() const override {
    return "Evaluate the condition against existing procedure variables.";
  }
  [[nodiscard]] std::string_view action_label() const override { return "Re-evaluating expression"; }

  [[nodiscard]] ValueMap fetch(Execution& execution, const ConnectionThreads* allocation) override;

  static const model::SchemaBase& model_schema();
};

// The four tags in union order.
[[nodiscard]] const std::vector<std::string_view>& check_types();
// A stored check read through the union; ModelValidationError when its
// `check_type` is missing or names no kind.
[[nodiscard]] CheckPtr read_check(const Value& v);
[[nodiscard]] Value write_check(const Check& check);

}  // namespace vx::projects
