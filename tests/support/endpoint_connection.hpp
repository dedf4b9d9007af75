#pragma once
// A connection that offers endpoints without any HTTP: the test stand-in for
// a REST connection behind the endpoint seam. Its endpoints are given by the
// test; each request is recorded (with a copy of its arguments) and answered
// by the test's `respond` function, after the stop check, as a REST
// connection calls it before sending.
//
//   auto adaptor = vx::test::InMemoryAdaptor::make("API Adaptor", "Scripted API");
//   vx::adaptors::ADAPTORS.append(adaptor);
//   auto api = vx::test::EndpointTestConnection::make(*adaptor, "Shop API");
//   Endpoint orders;  // or an endpoint of any kind, read from its stored form
//   orders.id = "e1";
//   orders.identifier = "orders";
//   api->add_endpoint(orders);
//   api->respond = [](const auto& endpoint, const auto& request) { return EndpointResponse{...}; };
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/adaptors/api/endpoints.hpp"
#include "backend/core/errors.hpp"
#include "support/in_memory_connection.hpp"

namespace vx::test {

class EndpointTestConnection final : public InMemoryConnection, public adaptors::api::EndpointConnection {
 public:
  using Endpoint = adaptors::api::Endpoint;
  using EndpointRequest = adaptors::api::EndpointRequest;
  using EndpointResponse = adaptors::api::EndpointResponse;

  EndpointTestConnection() : InMemoryConnection("APIConnection") {}

  // A connection of `adaptor` (any in-memory adaptor; an "API Adaptor" one
  // for realism), bound and not registered.
  static std::shared_ptr<EndpointTestConnection> make(const InMemoryAdaptor& adaptor, const std::string& name) {
    auto c = std::make_shared<EndpointTestConnection>();
    ValueMap fields;
    fields.set(Value("name"), Value(name));
    fields.set(Value("adaptor_id"), Value(adaptor.id));
    fields.set(Value("connection_details"), Value::map());
    c->init(fields);
    return c;
  }

  // One request as the connection received it.
  struct Call {
    std::string endpoint_id;
    std::optional<adaptors::api::EndpointInfo> endpoint_info;  // a copy; none when none was given
    std::vector<projects::VariablePtr> variables;
    std::optional<std::string> force_new_url;
    bool had_logger = false;
    bool had_stop_check = false;
    std::optional<std::string> method;
    std::optional<bool> inherit_headers;
  };

  void add_endpoint(Endpoint endpoint) { add_endpoint(std::make_shared<const Endpoint>(std::move(endpoint))); }
  void add_endpoint(adaptors::api::EndpointPtr endpoint) {
    std::lock_guard lock(mutex_);
    endpoints_.push_back(std::move(endpoint));
  }

  [[nodiscard]] adaptors::api::EndpointPtr find_endpoint(std::string_view endpoint_id) const override {
    std::lock_guard lock(mutex_);
    for (const auto& e : endpoints_) {
      if (e->id == endpoint_id || e->identifier == endpoint_id) return e;
    }
    return nullptr;
  }

  [[nodiscard]] EndpointResponse request(const Endpoint& endpoint, const EndpointRequest& request) override {
    {
      std::lock_guard lock(mutex_);
      Call call;
      call.endpoint_id = endpoint.id;
      if (request.endpoint_info != nullptr) call.endpoint_info = *request.endpoint_info;
      call.variables = request.variables;
      call.force_new_url = request.force_new_url;
      call.had_logger = request.logger != nullptr;
      call.had_stop_check = static_cast<bool>(request.stop_check);
      call.method = request.method;
      call.inherit_headers = request.inherit_headers;
      calls_.push_back(std::move(call));
    }
    if (request.stop_check) request.stop_check();
    if (!respond) throw RuntimeError("no response scripted");
    return respond(endpoint, request);
  }

  [[nodiscard]] std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Answers every request; raising from it is a failed request.
  std::function<EndpointResponse(const Endpoint&, const EndpointRequest&)> respond;

 private:
  mutable std::mutex mutex_;
  std::vector<adaptors::api::EndpointPtr> endpoints_;
  std::vector<Call> calls_;
};

}  // namespace vx::test
