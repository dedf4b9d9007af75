// The REST kinds in each entry role of the program: the server reads REST
// adaptor files once its router is built, and a run over a stored REST
// connection, in a desktop worker and in a container flow run, loads the
// connection and ends FAILED with a clear error (it never ends as if it had
// moved records).
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "api/native_process.hpp"
#include "api/app.hpp"
#include "api/services/adaptors.hpp"
#include "api/services/connections.hpp"
#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/adaptors/union.hpp"
#include "backend/core/json.hpp"
#include "backend/execution_engine/execution_engine.hpp"
#include "backend/execution_engine/native_engine.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/project.hpp"
#include "settings/settings.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSuffix = std::to_string(::getpid());

// A REST adaptor whose one table reads through an extract endpoint.
std::string rest_adaptor_json() {
  return R"({"type_name": "API Adaptor", "name": "Rest )" + kSuffix + R"(", "id": "rest-)" + kSuffix + R"(", "endpoints": [{"name": "Extract", )"
         R"("id": "list", "identifier": "List", "method": "GET", "url": "tickets", "endpoint_info": {"params": [], )"
         R"("data": [], "headers": [], "custom_data": null}, "inherit_headers": true}], "tables": {"tickets": )"
         R"({"type": "APITable", "name": "tickets", "fields": {"id": {"type_name": "String", "name": "id"}}, )"
         R"("specific_action_set": {"adaptor_id": "rest-)" + kSuffix +
         R"(", "extract": {"action_type": "endpoint", "endpoint_id": "list"}}}}})";
}

std::string copy_procedure(const std::string& rest_id, const std::string& csv_id) {
  return R"([{"id": "main", "name": "Main", "steps": [{"type_name": "Migrate Records", "id": "s1", )"
         R"("identifier": "Copy", "source_connection_id": ")" + rest_id + R"(", "target_connection_id": ")" + csv_id +
         R"(", "source_table_name": "tickets", "target_table_name": "tickets", "field_mappings": {)"
         R"("id": {"type_name": "Simple", "target_field": "id", "simple_mapping_type": "Source Field", "source_field": "id"}}, )"
         R"("options": {"key_mapping": ["id"]}}]}])";
}

std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(RestEntryRoles, TheServerReadsRestAdaptorsOnceItsRouterIsBuilt) {
  (void)api::api_router();
  auto adaptor = adaptors::read_adaptor_annotated(json::parse(rest_adaptor_json()));
  ASSERT_NE(std::dynamic_pointer_cast<adaptors::api::APIAdaptor>(adaptor), nullptr);
  EXPECT_EQ(adaptor->type_name(), "API Adaptor");
  fs::remove_all(std::dynamic_pointer_cast<adaptors::api::APIAdaptor>(adaptor)->directory());
}

TEST(RestEntryRoles, ARunOverARestConnectionFailsInItsWorker) {
  (void)api::api_router();
  test::TempDir data;
  const fs::path adaptor_dir = settings().ADAPTORS / ("Rest " + kSuffix);
  fs::create_directories(adaptor_dir);
  test::write_file(adaptor_dir / ("Rest " + kSuffix + ".json"), rest_adaptor_json());
  (void)api::AdaptorService::all(true);

  auto store = [&](const std::string& type, const std::string& adaptor_id, const std::string& name, ValueMap details) {
    api::schemas::ConnectionCreate create;
    create.type = type;
    create.adaptor_id = adaptor_id;
    create.name = name + " " + kSuffix;
    create.connection_details = Value(std::make_shared<ValueMap>(std::move(details)));
    return api::ConnectionService::save(create);
  };
  ValueMap rest_details;
  rest_details.set(Value("api_root"), Value("http://127.0.0.1:9/"));
  // Made by its adaptor and stored, as the connections service does before
  // it tests the connection.
  ValueMap params;
  params.set(Value("id"), Value("tickets-" + kSuffix));
  params.set(Value("name"), Value("Tickets API " + kSuffix));
  params.set(Value("connection_details"), Value(std::make_shared<ValueMap>(rest_details)));
  std::shared_ptr<adaptors::Adaptor> owner;
  for (const auto& a : adaptors::ADAPTORS.snapshot()) {
    if (a->id == "rest-" + kSuffix) owner = a;
  }
  ASSERT_NE(owner, nullptr);
  auto rest = owner->make_connection(params);
  rest->save();
  test::write_file(data / "csv" / "tickets.csv", "id\n");
  ValueMap csv_details;
  csv_details.set(Value("path"), Value((data / "csv").string()));
  const auto csv = store("CSVConnection", "csv", "Tickets CSV", csv_details);

  const fs::path folder = settings().PROJECTS / ("Rest roles " + kSuffix);
  fs::create_directories(folder);
  auto project = projects::Project::from_json(R"({"path": )" + json::dump(Value(folder.string())) +
                                                  R"(, "procedures": )" + copy_procedure(rest->id, csv.id) + "}",
                                              {});
  json::write_file_atomic(folder / "project.json", project->to_json());
  auto e = projects::Execution::create({.project = project,
                                        .procedure_id = "main",
                                        .execution_name = "Execution 1",
                                        .status = projects::ExecutionStatus::PENDING});
  const fs::path run = *e->execution_path();
  fs::create_directories(run);
  e->save_json();
  e->save_project_json();

  execution_engine::set_worker_executable(testing::bin_dir() / "VexilonNative");
  execution_engine::submit_native_execution(run.string(), "main", project->id, folder.string());
  ASSERT_TRUE(test::eventually([] { return !execution_engine::has_active_native_runs(); }, 120s));
  execution_engine::shutdown_native_engine();
  execution_engine::set_worker_executable(std::nullopt);

  const std::string record = text_of(run / "execution.json");
  const Value stored = json::parse(record);
  EXPECT_EQ(*stored.as_map().find("status"), Value("FAILED")) << record;
  // Its adaptor has no Test endpoint, so the run's validation refuses it.
  EXPECT_NE(record.find("Couldn't connect to server 'Tickets API " + kSuffix + "'."), std::string::npos)
      << record << "\n" << text_of(run / "execution.log");
  fs::remove_all(folder);
  fs::remove_all(adaptor_dir);
}

}  // namespace
}  // namespace vx
