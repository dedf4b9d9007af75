// ProjectService::match_fields: the step's source and target tables reduced
// to field name -> data type name, handed to the field-name matcher.
#include <utility>

#include "api/globals.hpp"
#include "api/services/projects.hpp"
#include "backend/adaptors/connection.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/data_model/table.hpp"

namespace vx::api {
namespace {

using adaptors::ConnectionPtr;

// A key of the step's data as text; nothing when absent or null.
std::optional<std::string> text_of(const Value& data, const char* key) {
  const Value* v = data.as_map().find(key);
  if (v == nullptr || v->is_none()) return std::nullopt;
  return v->is_string() ? v->as_string() : py_str(*v);
}

ConnectionPtr get_connection(const Value& connection_dict, const std::string& project_connection_id) {
  const Value* slot = nullptr;
  for (const auto& [label, entry] : connection_dict.as_map()) {
    const Value* id = entry.as_map().find("id");
    if (id != nullptr && id->is_string() && id->as_string() == project_connection_id) {
      slot = &entry;
      break;
    }
  }
  if (slot == nullptr) {
    throw ValueError("Project connection '" + project_connection_id + "' not found in connection_dict");
  }
  const Value* connection_id = slot->as_map().find("connection_id");
  if (connection_id == nullptr || connection_id->is_none() || (connection_id->is_string() && connection_id->as_string().empty())) {
    throw ValueError("No connection_id found for project connection '" + project_connection_id + "'");
  }
  const std::string wanted = connection_id->is_string() ? connection_id->as_string() : py_str(*connection_id);
  ConnectionPtr c = CONNECTIONS.find_first([&](const adaptors::Connection& x) { return x.id == wanted; });
  if (!c) throw ValueError("Connection '" + wanted + "' not found in global connections");
  return c;
}

std::shared_ptr<Table> table_named(const ConnectionPtr& c, const std::optional<std::string>& name) {
  if (!name || name->empty()) return nullptr;
  const auto tables = c->tables();
  if (!tables) return nullptr;
  for (const auto& [key, table] : *tables) {
    if (key == *name) return table;
  }
  return nullptr;
}

projects::FieldTypeList field_types(const Table& table) {
  projects::FieldTypeList out;
  for (const auto& [key, field] : table.fields) {
    const DataType* type = DataTypes::fetch_by_field_class(field->kind().id, &DataTypes::String());
    out.emplace_back(field->name, std::string(type->name()));
  }
  return out;
}

}  // namespace

schemas::FieldMatchResponse ProjectService::match_fields(const schemas::FieldMatchRequest& request) {
  const std::optional<std::string> source_id = text_of(request.step_data, "source_connection_id");
  const std::optional<std::string> target_id = text_of(request.step_data, "target_connection_id");
  const std::optional<std::string> source_table_name = text_of(request.step_data, "source_table_name");
  const std::optional<std::string> target_table_name = text_of(request.step_data, "target_table_name");
  if (!source_id || source_id->empty()) throw ValueError("Source connection not set");
  if (!target_id || target_id->empty()) throw ValueError("Target connection not set");
  const ConnectionPtr source = get_connection(request.connection_dict, *source_id);
  const ConnectionPtr target = get_connection(request.connection_dict, *target_id);

  // Both connections stay open for the fetches (one scope for a connection
  // that is source and target at once); each is fetched once.
  schemas::FieldMatchResponse response;
  auto work = [&] {
    auto needs_tables = [](const ConnectionPtr& c) {
      const auto tables = c->tables();
      return !tables || tables->empty();
    };
    if (needs_tables(source)) source->fetch_tables(false);
    if (target != source && needs_tables(target)) target->fetch_tables(false);

    const std::shared_ptr<Table> source_table = table_named(source, source_table_name);
    if (!source_table) throw ValueError("Source table '" + source_table_name.value_or("None") + "' not found");
    const std::shared_ptr<Table> target_table = table_named(target, target_table_name);
    if (!target_table) throw ValueError("Target table '" + target_table_name.value_or("None") + "' not found");

    source_table->fetch(*source, true);
    if (target_table != source_table) target_table->fetch(*target, true);
    response = projects::match_fields(field_types(*source_table), field_types(*target_table),
                                      request.target_field_names, request.type_conversion, request.threshold);
  };
  source->scoped([&] {
    if (target == source) return work();
    target->scoped(work);
  });
  return response;
}

}  // namespace vx::api
