#pragma once
// A REST connection with tables of its own, endpoints built in code, and
// the endpoint-test request read from its JSON form, for the tests of the
// endpoint test's steps (write preparation, reply interpretation, paging
// report, scheme trace).
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "api/schemas/test_endpoint.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/live_connection.hpp"
#include "backend/adaptors/api/record_format_methods.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/data_model/fields.hpp"
#include "settings/settings.hpp"

namespace vx::test {

class EndpointTestSteps : public LiveConnectionTest {
 protected:
  void SetUp() override {
    LiveConnectionTest::SetUp();
    plain.id = "plain";
    plain.name = "Plain";
    plain.string_format = StringFormatOption::Unquoted;
  }

  static vx::api::schemas::TestEndpointRequest request(const std::string& members = "") {
    return model::from_value<vx::api::schemas::TestEndpointRequest>(json::parse(
        R"({"adaptor": {}, "connection_id": "c1", "endpoint_id": "e")" + (members.empty() ? "" : ", " + members) +
        "}"));
  }

  // A write endpoint of `Kind` with the Field-Value Dictionary format and the
  // plain data format set.
  template <class Kind>
  std::shared_ptr<Kind> writer(const std::string& url = "notes") {
    auto e = std::make_shared<Kind>();
    e->id = "e";
    e->identifier = "writer";
    e->method = "POST";
    e->url = projects::ValueOrFormula::constant(Value(url));
    e->record_format_method = std::make_shared<adaptors::api::FieldValueDictFormat>();
    e->data_format_set = &plain;
    return e;
  }

  // A table from its fields' JSON ({"id": {"type_name": "Integer"}, ...}).
  static std::shared_ptr<adaptors::api::APITable> table(const std::string& name, const std::string& fields,
                                                        const std::optional<std::string>& key) {
    auto t = std::make_shared<adaptors::api::APITable>(name);
    const Value parsed = json::parse(fields);
    for (const auto& [field_name, field] : parsed.as_map()) {
      Value stored = field;
      stored.as_map().set(Value("name"), field_name);
      t->fields.add(Field::from_json(stored));
    }
    t->primary_key_field_name = key;
    return t;
  }

  static void load_tables(adaptors::api::APIConnection& connection,
                          const std::vector<std::shared_ptr<adaptors::api::APITable>>& tables) {
    adaptors::TableMap map;
    for (const auto& t : tables) map.emplace_back(t->name, t);
    connection.set_tables(std::move(map));
  }

  // Whether the application log holds a line containing `text`.
  static bool app_logged(const std::string& text) {
    std::ifstream in(settings().log_file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str().find(text) != std::string::npos;
  }

  DataFormatSet plain;
};

}  // namespace vx::test
