#pragma once
// The adaptor of folders of CSV files: built in (no adaptor file), one
// instance with its defaults in ADAPTORS, id "csv".
#include <memory>
#include <string>
#include <vector>

#include "backend/adaptors/adaptor.hpp"

namespace vx::adaptors::csv {

class CSVAdaptor : public Adaptor {
 public:
  CSVAdaptor();

  [[nodiscard]] std::string_view type_name() const override { return "CSV Adaptor"; }
  // "name" in container mode (the folder follows the connection's name),
  // else "name" and "path".
  [[nodiscard]] std::vector<std::string> connection_inputs() const override;
  // Reads "id", "name", "metadata_cache_enabled", "path" and "max_threads"
  // (default 1). Nothing is validated and nothing on disk is touched.
  [[nodiscard]] std::shared_ptr<Connection> make_connection(const ConnectionParams& params) const override;
  [[nodiscard]] const model::SchemaBase& kind_schema() const override;
};

}  // namespace vx::adaptors::csv
