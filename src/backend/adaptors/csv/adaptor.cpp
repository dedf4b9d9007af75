/*
 * Sets the CSV adaptor's identity and builds CSVConnection records from loose parameters, giving
 * each the adaptor's id and keeping its folder as "path" inside connection_details.
 */
#include "backend/adaptors/csv/adaptor.hpp"

#include "backend/adaptors/adaptor_schema.hpp"
#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/csv/connection.hpp"

namespace vx::adaptors::csv {

CSVAdaptor::CSVAdaptor() {
  name = "CSV";
  id = "csv";
  image_url = "/static/images/platforms/csv.svg";
  description = "Adaptor for reading and writing CSV files.";
  status = AdaptorStatus::published;
}

std::vector<std::string> CSVAdaptor::connection_inputs() const {
  if (container_mode()) return {"name"};
  return {"name", "path"};
}

std::shared_ptr<Connection> CSVAdaptor::make_connection(const ConnectionParams& params) const {
  ValueMap fields;
  // A key that is absent or none is left out of the fields, so init sees it as not given rather
  // than as an explicit null.
  for (const char* key : {"id", "name", "metadata_cache_enabled", "max_threads"}) {
    if (const Value* v = params.find(key); v && !v->is_none()) fields.set(Value(key), *v);
  }
  // Comes from this adaptor, so an "adaptor_id" among the params has no effect.
  fields.set(Value("adaptor_id"), Value(id));
  Value details = Value::map();
  const Value* path = params.find("path");
  // No folder yet (a connection imported without its details) is an empty
  // path the user fills in, not a record that cannot be built.
  details.as_map().set(Value("path"), path && !path->is_none() ? *path : Value(std::string()));
  fields.set(Value("connection_details"), details);
  auto c = std::make_shared<CSVConnection>();
  c->init(fields);
  return c;
}

const model::SchemaBase& CSVAdaptor::kind_schema() const {
  // Being static, the schema is built on the first call only; later calls return the same object.
  static const auto& schema = adaptor_schema<CSVAdaptor>("CSVAdaptor", "CSV Adaptor", false);
  return schema;
}

}  // namespace vx::adaptors::csv
