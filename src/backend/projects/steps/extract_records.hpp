#pragma once
// The Extract Records step: reads the records of one table of one connection
// (optionally filtered, restricted to named fields, capped and paged by
// keyset) through the connection's extract, and assigns the whole list to
// every output variable whose calculation is "record_list". A failure inside
// the extraction goes into the step record's error message.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/value_map.hpp"
#include "backend/filter/query.hpp"
#include "backend/projects/steps/step.hpp"

namespace vx {
class Record;
class Table;
}

namespace vx::projects {

class ExtractRecords final : public Step, public filter::QueryStep {
 public:
  static constexpr std::string_view TYPE_NAME = "Extract Records";
  static constexpr std::string_view RECORD_LIST = "record_list";

  // --- stored fields, after the base's ---
  std::optional<std::string> connection_id;
  std::optional<std::string> table_name;
  bool extract_attachments = false;
  std::shared_ptr<filter::Query> query;
  std::optional<std::vector<std::string>> fields;  // none or empty: every field
  std::optional<std::int64_t> limit;               // none: no limit
  bool use_keyset_pagination = false;

  [[nodiscard]] std::string_view type_name() const override { return TYPE_NAME; }
  [[nodiscard]] std::string_view class_name() const override { return "ExtractRecords"; }
  [[nodiscard]] std::string_view type_description() const override;
  [[nodiscard]] bool advanced() const override { return true; }

  // Hands the query this step and the connection id, so that it and its
  // sub-queries find their connection. Runs after every read; call it after
  // building a step in code.
  void model_post_init();

  // The project's connection for `connection_id`; nullptr when the id is
  // empty or none, or the step has no project or the project no such
  // connection.
  [[nodiscard]] std::shared_ptr<adaptors::Connection> connection() const;
  // The connection's loaded table named `table_name`; nullptr otherwise.
  // Never loads tables.
  [[nodiscard]] std::shared_ptr<Table> table() const;
  [[nodiscard]] filter::ConnectionPtr get_connection(const std::optional<std::string>& id) const override;

  // "No connection specified." or else "No table specified."; only a
  // missing value counts, an empty text passes.
  bool validate() override;
  // The input variables the query reads.
  [[nodiscard]] VariableSet uses_variables() const override;
  // The step's connection, in either mode: the extraction is heavy use.
  [[nodiscard]] ConnectionSet connection_usage(bool heavy_only = true,
                                               ProcedureIdSet* visited = nullptr) const override;
  [[nodiscard]] Value to_value() const override;

  // Extracts and returns the assigned output values by variable name. After
  // the base part, every ordinary error (a stop included) becomes the
  // record's error message "Error extracting records: <text>" and the
  // values assigned so far are returned.
  ValueMap execute(Execution& execution, const ConnectionThreads* allocation) override;

  // The attachment phase over the extracted records: their metadata in one
  // call of the connection, then one fetch per listed attachment, at most
  // the allocated thread count at a time (one without an allocation). A
  // fetch that fails or returns nothing is a warning and is left out; each
  // fetched attachment is put on its record once, by this thread, in record
  // order. Errors of the metadata call or of the pool (a stop) raise.
  void execute_extract_attachments(const std::vector<std::shared_ptr<Record>>& records, Execution& execution,
                                   const ConnectionThreads* allocation);

  static const model::SchemaBase& model_schema();
};

}  // namespace vx::projects
