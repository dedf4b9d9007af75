#pragma once
// REST connections of an adaptor whose authentication schemes a test
// gives, registered as loaded connections, so their appliers find them.
#include <memory>
#include <string>

#include "../rest_adaptor_fixture.hpp"
#include "backend/adaptors/api/authentication/list.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/pytext.hpp"

namespace vx::test {

class AuthTest : public RestAdaptorTest {
 protected:
  void TearDown() override {
    adaptors::CONNECTIONS.clear();
    RestAdaptorTest::TearDown();
  }

  // An adaptor named "Auth" with these members (JSON text, no braces).
  std::shared_ptr<adaptors::api::APIAdaptor> adaptor_with(const std::string& members) {
    return load(R"({"name": "Auth", "id": "auth", )" + members + "}");
  }

  // A connection of `adaptor` using scheme `scheme_id`, registered.
  std::shared_ptr<adaptors::api::APIConnection> connect(const adaptors::api::APIAdaptor& adaptor,
                                                        const std::string& scheme_id, const std::string& details,
                                                        const std::string& id = "c1", bool registered = true) {
    auto connection = std::dynamic_pointer_cast<adaptors::api::APIConnection>(adaptor.make_connection(
        json::parse(R"({"id": ")" + id + R"(", "name": "Conn", "auth_scheme_id": ")" + scheme_id +
                    R"(", "connection_details": )" + details + "}")
            .as_map()));
    if (registered) adaptors::CONNECTIONS.append(connection);
    return connection;
  }

  // The connection's headers as "name: value" lines, and one variable.
  static std::string headers_of(const adaptors::api::APIConnection& connection) {
    std::string out;
    for (const auto& [k, v] : connection.request_state().endpoint_info.headers) {
      out += py_str(k.value) + ": " + py_str(v.value) + "\n";
    }
    return out;
  }
  static Value variable_of(const adaptors::api::APIConnection& connection, const std::string& name) {
    const auto state = connection.request_state();
    const Value* v = state.variable_dictionary.find(std::string_view(name));
    return v ? *v : Value("<absent>");
  }
};

}  // namespace vx::test
