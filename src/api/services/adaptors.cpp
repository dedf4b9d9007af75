#include "api/services/adaptors.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "api/globals.hpp"
#include "api/http/http.hpp"
#include "backend/adaptors/csv/adaptor.hpp"
#include "backend/adaptors/database/adaptor.hpp"
#include "backend/adaptors/union.hpp"
#include "backend/core/json.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/stack_trace.hpp"
#include "settings/settings.hpp"

namespace vx::api {
namespace fs = std::filesystem;

namespace {

// One rebuild at a time, so two forced listings never interleave their
// refills of the registry.
std::mutex& refill_mutex() {
  static std::mutex m;
  return m;
}

Value member_or(const Value& json, std::string_view key, Value fallback) {
  if (json.is_map()) {
    if (const Value* v = json.as_map().find(key)) return *v;
  }
  return fallback;
}

std::vector<adaptors::AdaptorPtr> load_adaptors() {
  std::vector<adaptors::AdaptorPtr> loaded;
  loaded.push_back(std::make_shared<adaptors::database::DatabaseAdaptor>());
  loaded.push_back(std::make_shared<adaptors::csv::CSVAdaptor>());
  const fs::path dir = settings().ADAPTORS;
  if (fs::is_directory(dir)) {
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".") || !entry.is_directory()) continue;
      folders.push_back(entry.path());
    }
    std::sort(folders.begin(), folders.end());
    for (const auto& folder : folders) {
      const std::string name = folder.filename().string();
      const fs::path file = folder / (name + ".json");
      if (!fs::is_regular_file(file)) {
        logger.warning("Could not find an adaptor file for '" + name + "'.");
        continue;
      }
      try {
        loaded.push_back(adaptors::read_adaptor_annotated(json::parse_file(file)));
      } catch (const std::exception& e) {
        logger.error("Failed to load adaptor '" + name + "': " + e.what());
        logger.info(stack_trace());
      }
    }
  }
  std::stable_sort(loaded.begin(), loaded.end(),
                   [](const adaptors::AdaptorPtr& a, const adaptors::AdaptorPtr& b) { return a->name < b->name; });
  return loaded;
}

}  // namespace

Value AdaptorService::lighten(const adaptors::Adaptor& adaptor) {
  const Value full = adaptor.to_json();
  const bool rest = adaptor.type_name() == "API Adaptor";
  std::vector<Value> inputs;
  for (const auto& key : adaptor.connection_inputs()) inputs.emplace_back(key);
  return http::object({
      {"type_name", Value(std::string(adaptor.type_name()))},
      {"name", adaptor.name},
      {"id", adaptor.id},
      {"description", adaptor.description},
      {"image_url", adaptor.image_url ? Value(*adaptor.image_url) : Value()},
      {"multithreading_enabled", adaptor.multithreading_enabled},
      {"schema_version", adaptor.schema_version},
      {"connection_inputs", http::array(std::move(inputs))},
      {"connection_field_help", rest ? member_or(full, "connection_field_help", Value::map()) : Value::map()},
      {"version", rest ? member_or(full, "version", Value()) : Value()},
      {"sample_connection_id", rest ? member_or(full, "sample_connection_id", Value()) : Value()},
      {"status", Value(std::string(adaptors::to_string(adaptor.status)))},
      {"created_at", member_or(full, "created_at", Value())},
      {"updated_at", member_or(full, "updated_at", Value())},
  });
}

std::vector<Value> AdaptorService::all(bool force_fetch) {
  logger.debug(std::string("Fetching all adaptors with force_fetch=") + (force_fetch ? "True" : "False") + ".");
  {
    std::lock_guard lock(refill_mutex());
    if (ADAPTORS.empty() || force_fetch) {
      std::vector<adaptors::AdaptorPtr> loaded = load_adaptors();
      const std::size_t n = loaded.size();
      ADAPTORS.assign(std::move(loaded));
      logger.debug("Loaded " + std::to_string(n) + " adaptors.");
    }
  }
  std::vector<Value> out;
  for (const auto& a : ADAPTORS.snapshot()) out.push_back(lighten(*a));
  return out;
}

}  // namespace vx::api
