// The Call API Endpoint step through a scripted connection that offers
// endpoints: its stored form, what reaches the request, the judging of the
// response, the output variables and every failure path.
#include "backend/projects/steps/call_api_endpoint.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/endpoints/registry.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "data_step_support.hpp"
#include "support/endpoint_connection.hpp"

namespace vx::projects {
namespace {

using adaptors::api::Endpoint;
using adaptors::api::EndpointInfo;
using adaptors::api::EndpointRequest;
using adaptors::api::EndpointResponse;
using test::DataStepTest;
using test::EndpointTestConnection;

// The run tests use the calculation to name the response parameter that an output variable takes:
// a variable "count" with the calculation "total" receives the parameter "total". Left out, the
// calculation stays unset and the value is none.
VariablePtr typed_variable(const std::string& name, const std::string& type, Value value = Value(),
                           std::optional<std::string> calculation = std::nullopt) {
  VariableInit init;
  init.name = name;
  init.data_type = variable_type(type);
  init.value = std::move(value);
  init.calculation = std::move(calculation);
  return Variable::make(std::move(init));
}

// The extra text is spliced in as further JSON members, so it must be bare "key": value pairs
// without braces. The comma is added only when there is extra text, because a trailing comma would
// make the JSON invalid.
std::string step_json(const std::string& extra) {
  return R"({"type_name": "Call API Endpoint", "id": "c0ffee000001", "identifier": "Call")" +
         (extra.empty() ? std::string() : ", " + extra) + "}";
}

// Compared with the text json::dump writes, so member order and spacing count here as well as the
// content.
const char* const EMPTY_INFO = R"({"params": [], "data": [], "headers": [], "custom_data": null})";

// --- the stored form ------------------------------------------------------------------------

TEST(CallAPIEndpointModel, ReadsAsItsKindAndFillsTheRequestPartsAtConstruction) {
  // The cast gives null when read_step built another kind, so the assertion below checks that the
  // type name led to this class.
  auto bare = std::dynamic_pointer_cast<CallAPIEndpoint>(read_step(json::parse(step_json(""))));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->type_description(), "Send an HTTP request to an API endpoint.");
  EXPECT_FALSE(bare->advanced());
  // Stored without request parts and without a findable endpoint: empty ones.
  ASSERT_TRUE(bare->endpoint_info);
  EXPECT_TRUE(bare->endpoint_info->empty());
  EXPECT_TRUE(bare->inherit_headers);
  EXPECT_EQ(bare->method, std::nullopt);
  EXPECT_FALSE(bare->url.has_value());

  // The keys are gathered in the order the map holds them and compared as a vector, so a field
  // written in another place fails the test just as a missing one does.
  std::vector<std::string> keys;
  const Value written = bare->to_value();
  for (const auto& [k, v] : written.as_map()) keys.push_back(k.as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"type_name", "id", "identifier", "description", "condition", "enabled",
                                            "output_variables", "variables_used", "validation_issues",
                                            "connection_id", "endpoint_id", "endpoint_info", "inherit_headers",
                                            "method", "url"}));
  EXPECT_EQ(json::dump(*written.as_map().find("endpoint_info")), EMPTY_INFO);

  // A full stored step reads and writes back unchanged.
  const std::string stored =
      R"({"type_name": "Call API Endpoint", "id": "c0ffee000001", "identifier": "Call", "description": "", )"
      R"("condition": {"expression_string": "", "validation_issues": []}, "enabled": true, )"
      R"("output_variables": [], "variables_used": [], "validation_issues": [], )"
      R"("connection_id": "api", "endpoint_id": "orders", "endpoint_info": {"params": [[)"
      R"({"value": "page", "assignment": null, "schema_version": 1}, )"
      R"({"value": null, "assignment": "page", "schema_version": 1}]], "data": [], "headers": [], )"
      R"("custom_data": null}, "inherit_headers": false, "method": "DELETE", )"
      R"("url": {"value": "https://example.test/x", "assignment": null, "schema_version": 1}})";
  auto full = std::dynamic_pointer_cast<CallAPIEndpoint>(read_step(json::parse(stored)));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->endpoint_info->params.size(), 1U);
  EXPECT_FALSE(full->inherit_headers);
  EXPECT_EQ(full->method, "DELETE");
  // Both sides pass through json::dump, which cancels out the layout of the literal above but
  // still shows a changed value, a lost or extra member, or a different member order.
  EXPECT_EQ(json::dump(full->to_value()), json::dump(json::parse(stored)));
  // A second round trip, starting from the written value rather than from parsed text.
  EXPECT_EQ(json::dump(read_step(full->to_value())->to_value()), json::dump(json::parse(stored)));

  // Methods are the five upper-case names.
  for (const char* method : {R"("get")", R"("TRACE")", "1"}) {
    SCOPED_TRACE(method);
    // Each method is spliced in as raw JSON. The first two carry their own quotes and the last is
    // a number, so the loop covers wrong case, a name outside the set and a wrong type.
    EXPECT_THROW((void)read_step(json::parse(step_json(std::string(R"("method": )") + method))),
                 model::ModelValidationError);
  }
}

TEST(CallAPIEndpointModel, AlwaysValidAndNeverHeavyUse) {
  auto step = std::dynamic_pointer_cast<CallAPIEndpoint>(read_step(json::parse(step_json(""))));
  // Stale results are planted first so that validate has something to clear. The step names no
  // connection or endpoint and still passes, which means a missing one shows up only when the step
  // is executed.
  step->invalid_reasons = {"stale"};
  step->valid = false;
  EXPECT_TRUE(step->validate());
  EXPECT_TRUE(step->valid);
  EXPECT_TRUE(step->invalid_reasons.empty());
  // With no connection id there is nothing to report for either argument. A step that does find
  // its connection reports it when the argument is false.
  EXPECT_TRUE(step->connection_usage().empty());
  EXPECT_TRUE(step->connection_usage(false).empty());
  EXPECT_TRUE(step->uses_variables().empty());
}

// --- runs -----------------------------------------------------------------------------------

class CallAPIEndpointRun : public DataStepTest {
 protected:
  void SetUp() override {
    DataStepTest::SetUp();
    api_adaptor = test::InMemoryAdaptor::make("API Adaptor", "Scripted API");
    api_adaptor->id = "api-adaptor";
    // The steps look up their connection by id, so the adaptor and the connection have to be
    // registered before a test executes a step.
    adaptors::ADAPTORS.append(api_adaptor);
    api = EndpointTestConnection::make(*api_adaptor, "Shop API");
    adaptors::CONNECTIONS.append(api);
    Endpoint orders;
    orders.id = "e1";
    orders.identifier = "list_orders";
    orders.url = ValueOrFormula::constant(Value("orders/<region>"));
    orders.method = "POST";
    orders.endpoint_info.headers.emplace_back(ValueOrFormula::constant(Value("Accept")),
                                              ValueOrFormula::constant(Value("application/json")));
    api->add_endpoint(orders);
    // The callback reads "current" when the request goes out, so that member must point at the
    // step being executed. It returns "response" as it stands at that moment, which lets a test
    // change the response after this set-up.
    api->respond = [this](const Endpoint&, const EndpointRequest&) {
      // What the step had shown by the time the request went out.
      progress_at_request = record_of(*current)->progress_number();
      message_at_request = record_of(*current)->progress_message();
      activity_at_request = record_of(*current)->activity_message();
      return response;
    };
    response.status_code = 200;
    response.url = "https://shop.test/orders/north";
    // Only a body text. Tests that need output parameters fill parameter_data themselves.
    response.text = R"({"total": 42})";
    response.is_success = true;
  }

  // Storing the step in "current" ties record() and the respond callback to the step built last. A
  // test that builds a second step must finish its checks on the first one's record before that.
  std::shared_ptr<CallAPIEndpoint> step(const std::string& fields) {
    current = add_step<CallAPIEndpoint>(step_json(fields));
    current->validate();
    return current;
  }
  // Refers to the endpoint by its identifier, "list_orders", while the recorded calls show its id,
  // "e1". The extra fields follow the same rule as in step_json.
  std::shared_ptr<CallAPIEndpoint> orders_step(const std::string& extra = "") {
    return step(R"("connection_id": ")" + api->id + R"(", "endpoint_id": "list_orders")" +
                (extra.empty() ? std::string() : ", " + extra));
  }
  [[nodiscard]] StepExecutionPtr record() const { return record_of(*current); }

  std::shared_ptr<test::InMemoryAdaptor> api_adaptor;
  std::shared_ptr<EndpointTestConnection> api;
  std::shared_ptr<CallAPIEndpoint> current;
  EndpointResponse response;
  // Starting values that differ from what the request is expected to see. The expected message is
  // the empty text, so an empty start would pass even if the callback never ran.
  double progress_at_request = -1;
  std::string message_at_request = "unset";
  std::string activity_at_request;
};

TEST_F(CallAPIEndpointRun, HandsTheRequestItsPartsAndTheEndpointsOwnUrlAndMethod) {
  // No URL field at all, and one holding only blanks. Both must count as no override, leaving the
  // endpoint's own URL in use.
  for (const std::string& url : std::vector<std::string>{"", R"("url": {"value": "   "})"}) {
    SCOPED_TRACE(url);
    auto s = orders_step(url);
    const auto region = typed_variable("region", "string", Value("north"));
    *s->input_variables = {region};
    // The parameter's value is a formula over the input variable, which gives the step one
    // variable to report and the request one formula to carry.
    s->endpoint_info->params.emplace_back(ValueOrFormula::constant(Value("q")), ValueOrFormula::formula("region"));
    s->inherit_headers = false;
    // Both passes share one connection and its list of calls, so the check below counts from here
    // instead of expecting a total.
    const std::size_t before = api->calls().size();
    EXPECT_TRUE(s->execute(*run, nullptr).empty());
    ASSERT_EQ(record()->error_message(), std::nullopt);

    ASSERT_EQ(api->calls().size(), before + 1);
    const auto call = api->calls().back();
    EXPECT_EQ(call.endpoint_id, "e1");
    // No override is passed on, so the request is left to use the endpoint's URL. The method does
    // arrive filled in, taken from the endpoint because the step stores none.
    EXPECT_EQ(call.force_new_url, std::nullopt);
    EXPECT_EQ(call.method, "POST");
    EXPECT_EQ(call.inherit_headers, false);
    EXPECT_TRUE(call.had_logger);
    EXPECT_TRUE(call.had_stop_check);
    ASSERT_EQ(call.variables.size(), 1U);
    EXPECT_EQ(call.variables[0], region);
    // The step's own request parts, not the endpoint's.
    ASSERT_TRUE(call.endpoint_info);
    // The parts are handed over with the formula still in them, next to the variable it reads. The
    // step does not replace "region" by "north" itself.
    EXPECT_EQ(json::dump(call.endpoint_info->to_json()), json::dump(s->endpoint_info->to_json()));
    // The endpoint's URL as fetched: relative, placeholders left in.
    EXPECT_EQ(activity_at_request, "Making request to orders/<region>...");
    // Progress stands at 5 once the step is ready to send. A call that fails leaves it there, as
    // the unsuccessful response test shows.
    EXPECT_EQ(progress_at_request, 5.0);
    EXPECT_EQ(message_at_request, "");
    // The variable is found through the formula in the request parameter, the only place in the
    // step that mentions it.
    EXPECT_EQ(s->uses_variables().items(), (std::vector<VariablePtr>{region}));
  }
}

TEST_F(CallAPIEndpointRun, UrlAndMethodOverrides) {
  // The URL is a formula reading "target" rather than a constant, so this also covers evaluating
  // the override against the step's input variables.
  auto s = orders_step(R"("url": {"value": null, "assignment": "target"}, "method": "DELETE")");
  *s->input_variables = {typed_variable("target", "string", Value("  https://other.test/a "))};
  (void)s->execute(*run, nullptr);
  ASSERT_EQ(record()->error_message(), std::nullopt);
  // The variable's value, untrimmed.
  EXPECT_EQ(api->calls().back().force_new_url, "  https://other.test/a ");
  EXPECT_EQ(api->calls().back().method, "DELETE");
  // Three blanks follow "to": one belongs to the message and two are the start of the untrimmed
  // value. The blank at the end of the value stands before the dots.
  EXPECT_EQ(activity_at_request, "Making request to   https://other.test/a ...");

  // An override that is not a text fails before any request.
  auto numeric = orders_step(R"("url": {"value": 5})");
  // Taken after the first step's call, so an unchanged count proves that the numeric override was
  // refused before the connection was reached.
  const std::size_t before = api->calls().size();
  EXPECT_TRUE(numeric->execute(*run, nullptr).empty());
  EXPECT_EQ(record()->error_message(), "Error calling endpoint: The URL override must be a text, got 5.");
  EXPECT_EQ(api->calls().size(), before);
}

TEST_F(CallAPIEndpointRun, ASuccessWithoutOutputsEndsWithTheStatusLines) {
  auto s = orders_step();
  EXPECT_TRUE(s->execute(*run, nullptr).empty());
  const auto r = record();
  EXPECT_EQ(r->error_message(), std::nullopt);
  EXPECT_EQ(r->progress_number(), 100.0);
  // The first line shows the URL from the response, not the endpoint's relative one. When output
  // variables are assigned, their lines stand here instead.
  EXPECT_EQ(r->progress_message(), "Called 'https://shop.test/orders/north'\nResponse status code 200");
  EXPECT_EQ(r->activity_message(), "Processing 200 response...");
}

TEST_F(CallAPIEndpointRun, OutputVariablesTakeTheirParameters) {
  // The log line shows at most 100 characters of a value. This text sits exactly on the limit and
  // is shown whole, while the 150 characters of the next one are cut to the first 100 followed by
  // three dots.
  const std::string hundred(100, 'x');
  const std::string long_text = std::string(149, 'y') + "\xc3\xa9";  // 150 characters, the last one two bytes
  response.parameter_data.set(Value("total"), Value("42"));
  // A parameter that is present without a value differs from one that is absent. The first sets
  // its variable to none, the second leaves the variable alone.
  response.parameter_data.set(Value("nothing"), Value());
  response.parameter_data.set(Value("hundred"), Value(hundred));
  response.parameter_data.set(Value("long"), Value(long_text));
  auto s = orders_step();
  const auto count = typed_variable("count", "integer", Value(), "total");
  // The calculation names a parameter the response lacks. The step goes on with the variables
  // after this one, and the logged error gives the variable's name, not the parameter's.
  const auto missing = typed_variable("missing", "string", Value("kept"), "absent_parameter");
  const auto empty = typed_variable("empty", "string", Value("before"), "nothing");
  const auto exact = typed_variable("exact", "string", Value(), "hundred");
  const auto cut = typed_variable("cut", "string", Value(), "long");
  s->output_variables = {count, missing, empty, exact, cut};
  const ValueMap updates = s->execute(*run, nullptr);

  const auto r = record();
  ASSERT_EQ(r->error_message(), std::nullopt);
  EXPECT_EQ(r->progress_number(), 100.0);
  EXPECT_EQ(r->activity_message(), "Processing output variables...");
  // Converted to the variable's type.
  EXPECT_EQ(count->value, Value(std::int64_t{42}));
  EXPECT_EQ(missing->value, Value("kept"));
  EXPECT_TRUE(empty->value.is_none());
  EXPECT_EQ(cut->value, Value(long_text));

  const std::vector<std::string> lines = {
      "Assigned variable 'count' the value '42'.",
      "Assigned variable 'empty' the value 'None'.",
      "Assigned variable 'exact' the value '" + hundred + "'.",
      "Assigned variable 'cut' the value '" + std::string(100, 'y') + "...'.",
  };
  for (const auto& line : lines) EXPECT_TRUE(logged(line)) << line;
  // One line for each assigned variable, in the order of output_variables, joined without a
  // trailing line break. The variable whose parameter was absent adds no line.
  EXPECT_EQ(r->progress_message(), lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3]);
  EXPECT_TRUE(logged("Could not find parameter 'missing' returned by the endpoint.", LogLevel::ERROR));

  // The result holds whole values, and only the assigned variables.
  ASSERT_EQ(updates.size(), 4U);
  EXPECT_EQ(*updates.find("count"), Value(std::int64_t{42}));
  EXPECT_TRUE(updates.find("empty")->is_none());
  EXPECT_EQ(*updates.find("cut"), Value(long_text));
  EXPECT_EQ(updates.find("missing"), nullptr);
}

TEST_F(CallAPIEndpointRun, AnUnsuccessfulResponseIsTheStepsError) {
  response.status_code = 404;
  response.text = "no such order";
  response.is_success = false;
  // The list of errors is filled to show that it does not reach the message: the step's error is
  // built from the response text.
  response.errors = {"first problem", "second problem"};
  // The failed response still carries a matching parameter. The variable keeping its 7 proves that
  // parameters are not applied once the response is judged unsuccessful.
  response.parameter_data.set(Value("total"), Value(1));
  auto s = orders_step();
  const auto count = typed_variable("count", "integer", Value(7), "total");
  s->output_variables = {count};
  EXPECT_TRUE(s->execute(*run, nullptr).empty());
  const auto r = record();
  EXPECT_EQ(r->error_message(), "Error calling endpoint: no such order");
  // Neither the failure nor the handling of the response moves progress on from the value it had
  // when the request was sent.
  EXPECT_EQ(r->progress_number(), 5.0);
  EXPECT_EQ(r->activity_message(), "Processing 404 response...");
  EXPECT_EQ(count->value, Value(std::int64_t{7}));
  EXPECT_TRUE(logged("Error: no such order", LogLevel::ERROR));
}

TEST_F(CallAPIEndpointRun, FailuresTakeTheErrorPath) {
  // An ordinary in-memory connection: it can be found by id, so the lookup gets past the
  // connection and fails at the endpoint.
  auto plain = memory_connection("Plain DB");
  struct Case {
    std::string fields;
    std::string error;
  };
  // An empty id and an absent one fail alike but read differently, '' against 'None'. A connection
  // without endpoints gives the same wording as an unknown endpoint.
  const std::vector<Case> cases = {
      {R"("connection_id": "")", "Could not find connection with ID ''."},
      {"", "Could not find connection with ID 'None'."},
      {R"("connection_id": "nope", "endpoint_id": "e1")", "Could not find connection with ID 'nope'."},
      {R"("connection_id": ")" + api->id + R"(", "endpoint_id": "ghost")",
       "Could not find endpoint 'ghost' on connection 'Shop API'."},
      // A connection of a kind that offers no endpoints.
      {R"("connection_id": ")" + plain->id + R"(", "endpoint_id": "e1")",
       "Could not find endpoint 'e1' on connection 'Plain DB'."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.fields);
    auto s = step(k.fields);
    // The failure does not leave execute as an exception. The caller gets an empty map and finds
    // the reason in the step's record.
    EXPECT_TRUE(s->execute(*run, nullptr).empty());
    EXPECT_EQ(record()->error_message(), "Error calling endpoint: " + k.error);
    EXPECT_TRUE(logged("Error: " + k.error, LogLevel::ERROR));
  }

  // A request that raises, as the plain endpoint kind does on an
  // unsuccessful response.
  api->respond = [](const Endpoint&, const EndpointRequest&) -> EndpointResponse {
    // The lambda spells out its return type because a body that only throws would otherwise deduce
    // void.
    throw RuntimeError("Error making endpoint request: quota exceeded");
  };
  auto raising = orders_step();
  EXPECT_TRUE(raising->execute(*run, nullptr).empty());
  // The step puts its own prefix before the text of the exception without altering it, so both
  // prefixes appear.
  EXPECT_EQ(record()->error_message(), "Error calling endpoint: Error making endpoint request: quota exceeded");
}

TEST_F(CallAPIEndpointRun, ARejectedValueEndsTheStepButKeepsEarlierAssignments) {
  response.parameter_data.set(Value("a"), Value("1"));
  response.parameter_data.set(Value("b"), Value("not a number"));
  auto s = orders_step();
  const auto first = typed_variable("first", "integer", Value(), "a");
  const auto second = typed_variable("second", "integer", Value(std::int64_t{9}), "b");
  // The order matters: "first" is converted from "1" and assigned before the conversion of "not a
  // number" fails for "second".
  s->output_variables = {first, second};
  // The result is empty although "first" was assigned, so the early assignment shows in the
  // variable but not in the returned updates.
  EXPECT_TRUE(s->execute(*run, nullptr).empty());
  ASSERT_TRUE(record()->error_message());
  // A search anchored at position 0 tests for a prefix. The rest of the text comes from the
  // conversion and is left open here.
  EXPECT_EQ(record()->error_message()->rfind("Error calling endpoint: ", 0), 0U);
  // There is no roll back of what was assigned before the failure, and the variable whose value
  // was refused keeps its old one.
  EXPECT_EQ(first->value, Value(std::int64_t{1}));
  EXPECT_EQ(second->value, Value(std::int64_t{9}));
}

TEST_F(CallAPIEndpointRun, AStopDuringTheCallIsReportedAsTheStepsError) {
  auto s = orders_step();
  api->respond = [this](const Endpoint&, const EndpointRequest& request) -> EndpointResponse {
    // The flag is raised while the request is under way, and the stop check handed to the request
    // then throws. The response below is not returned, and the exception ends up as the step's
    // error rather than leaving execute.
    run->set_stop_flag();
    request.stop_check();
    return response;
  };
  EXPECT_TRUE(s->execute(*run, nullptr).empty());
  EXPECT_EQ(record()->error_message(), "Error calling endpoint: Execution stopped by user.");
}

TEST_F(CallAPIEndpointRun, FindsItsEndpointAndTakesItsRequestPartsWhenBuiltWithout) {
  auto s = orders_step();
  EXPECT_EQ(s->connection(), api);
  ASSERT_TRUE(s->endpoint());
  EXPECT_EQ(s->endpoint()->id, "e1");
  // By default the step reports no connection, while passing false returns the one it calls, even
  // though it can find that connection in both cases.
  EXPECT_EQ(s->connection_usage().size(), 0U);
  EXPECT_EQ(s->connection_usage(false).size(), 1U);
  // Read before it had a procedure, the step holds empty parts; completed
  // once it can find its endpoint, it takes the endpoint's.
  EXPECT_TRUE(s->endpoint_info->empty());
  // Dropping the parts puts the step in the state of one built without them. model_post_init then
  // looks up the endpoint through the connection and fills them from its template.
  s->endpoint_info.reset();
  s->model_post_init();
  ASSERT_TRUE(s->endpoint_info);
  ASSERT_EQ(s->endpoint_info->headers.size(), 1U);
  EXPECT_EQ(s->endpoint_info->headers[0].first.value, Value("Accept"));
  // A copy: the endpoint's template is untouched by changes to the step's.
  s->endpoint_info->headers.clear();
  EXPECT_EQ(s->endpoint()->endpoint_info.headers.size(), 1U);
}

TEST_F(CallAPIEndpointRun, AnEndpointReadFromItsStoredFormServesTheCall) {
  // An Insert endpoint as an adaptor file holds it, with its own template.
  api->add_endpoint(adaptors::api::endpoint_from_json(json::parse(
      R"({"name": "Insert", "id": "e2", "identifier": "create_order", "method": "PUT", "url": "orders", )"
      R"("endpoint_info": {"headers": [[{"value": "X-Kind"}, {"value": "insert"}]]}, "inherit_headers": true, )"
      R"("record_format_method": {"type": "Field-Value Dictionary"}, "remove_null_fields": true, )"
      R"("send_record_in_data": true})")));
  auto s = step(R"("connection_id": ")" + api->id + R"(", "endpoint_id": "create_order")");
  // The name "Insert" in the stored form selects this class, and the step reaches it through the
  // same lookup by identifier as a plain endpoint.
  ASSERT_TRUE(std::dynamic_pointer_cast<const adaptors::api::InsertEndpoint>(s->endpoint()));
  s->endpoint_info.reset();
  s->model_post_init();
  ASSERT_EQ(s->endpoint_info->headers.size(), 1U);
  // The call goes through the callback installed in the set-up, which is what fills
  // activity_at_request for the last check.
  EXPECT_TRUE(s->execute(*run, nullptr).empty());
  ASSERT_EQ(record()->error_message(), std::nullopt);
  EXPECT_EQ(api->calls().back().endpoint_id, "e2");
  // The step stores no method, so the one read from the endpoint's JSON is used.
  EXPECT_EQ(api->calls().back().method, "PUT");
  EXPECT_EQ(activity_at_request, "Making request to orders...");
}

}  // namespace
}  // namespace vx::projects
