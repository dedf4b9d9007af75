#pragma once
// The filter payload of explorer requests (a stored query, or query text of
// the built-in language not yet parsed), the request bodies that carry it,
// and their answers. Bodies are read by hand so that every refusal names
// its place in the body, as request validation does.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/value.hpp"
#include "backend/projects/validation.hpp"

namespace vx {
class Table;
}
namespace vx::filter {
class Query;
class StandardQuery;
}  // namespace vx::filter
namespace vx::projects {
class Variable;
}

namespace vx::api::schemas {

using VariableList = std::vector<std::shared_ptr<projects::Variable>>;

// A body that does not fit its model; `loc` is the place inside the body.
class BodyRefusal : public std::runtime_error {
 public:
  BodyRefusal(std::vector<std::string> loc, const std::string& msg, std::string type)
      : std::runtime_error(msg), loc(std::move(loc)), type(std::move(type)) {}
  std::vector<std::string> loc;
  std::string type;
};

// Query text of the built-in language ("standard").
struct NewStandardQuery {
  std::string query_string;

  // Parses the text for `table` of the connection `connection_id` and checks
  // that the built-in language can write the result; every error passes.
  [[nodiscard]] std::shared_ptr<filter::StandardQuery> convert(const std::string& connection_id, const Table& table,
                                                               const VariableList& variables,
                                                               bool strict = true) const;
  static const model::SchemaBase& model_schema();
};

// One of the stored query kinds, or query text.
struct NewQuery {
  std::shared_ptr<filter::Query> stored;
  std::optional<NewStandardQuery> standard;

  // The text a stored standard query or a text query carries, else "".
  [[nodiscard]] std::string query_string() const;
};

// The body of source-count and parse-query.
struct InputQuery {
  std::string table_name;
  std::optional<NewQuery> query;
  VariableList variables;
  bool disable_retries = false;

  [[nodiscard]] static InputQuery read(const Value& body);
  // What `read` accepts, for the API description (explorer_models.cpp).
  static const model::SchemaBase& model_schema();
};

struct SourceCountResult {
  std::optional<std::int64_t> count;
  std::vector<projects::ValidationIssue> validation_issues;
  std::optional<std::string> query_string;
  std::optional<std::string> native_query_string;

  [[nodiscard]] static SourceCountResult refusal(projects::Severity severity, std::string message, std::string key);
  [[nodiscard]] Value to_value() const;
  static const model::SchemaBase& model_schema();
};

struct QueryDataRequest {
  std::string table_name;
  std::optional<NewQuery> query;
  std::optional<std::vector<std::string>> fields;
  VariableList variables;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::optional<std::int64_t> truncate_values;

  [[nodiscard]] static QueryDataRequest read(const Value& body);
  static const model::SchemaBase& model_schema();
};

struct QueryDataResponse {
  std::vector<Value> records;
  std::optional<std::int64_t> total_count;
  std::int64_t offset = 0;
  std::int64_t limit = 0;

  [[nodiscard]] Value to_value() const;
  static const model::SchemaBase& model_schema();
};

}  // namespace vx::api::schemas
