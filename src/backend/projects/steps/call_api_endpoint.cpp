/*
 * Calls one endpoint of a project connection and stores parts of its answer in the step's output
 * variables. The connection is looked up through the procedure, and the endpoint through that
 * connection, each time they are needed. Running the step settles the URL, sends the request, and
 * copies the named response parameters into variables under the run's lock. Failures end up in the
 * log and in the step's record, and the caller then gets an empty map.
 */
#include "backend/projects/steps/call_api_endpoint.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/connection.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/log_formatting.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/procedure.hpp"
#include "backend/projects/project.hpp"
#include "backend/projects/steps/failure_trace.hpp"
#include "backend/projects/steps/list.hpp"

namespace vx::projects {

namespace api = adaptors::api;

namespace {

// Shown values are cut to this many characters ("..." added).
constexpr std::size_t SHOWN_VALUE_LENGTH = 100;

}  // namespace

// The text comes from the list of step classes, so TYPE_NAME has to be registered there.
std::string_view CallAPIEndpoint::type_description() const {
  return find_step_class(TYPE_NAME)->type_description;
}

const model::SchemaBase& CallAPIEndpoint::model_schema() {
  // Built once, on the first call, and then shared.
  static const auto& schema =
      model::Schema<CallAPIEndpoint>::define("CallAPIEndpoint")
          .constant("type_name", Value(std::string(TYPE_NAME))).describe("The kind of step.")
          .inherit<Step>(Step::base_schema())
          .field("connection_id", &CallAPIEndpoint::connection_id).describe("The project connection to call through.")
          .field("endpoint_id", &CallAPIEndpoint::endpoint_id).describe("The `id` or `identifier` of the endpoint in that connection's adaptor.")
          .field("endpoint_info", &CallAPIEndpoint::endpoint_info).describe("The parameters, data and headers sent with the call.")
          .field("inherit_headers", &CallAPIEndpoint::inherit_headers).describe("Whether the request also takes the adaptor's default headers and all of the connection's; without it only the connection's authorization header is sent.")
          .field("method", &CallAPIEndpoint::method).describe("The HTTP method to call with instead of the endpoint's own.")
          .check(model::Check{[](const Value& v) -> std::optional<model::CheckFailure> {
            // A problem text turns into a check failure for the field; no problem means the method
            // is accepted.
            if (auto problem = api::http_method_problem(v)) return model::CheckFailure{*problem, "literal_error"};
            return std::nullopt;
          }})
          .field("url", &CallAPIEndpoint::url).describe("A URL to call instead of the endpoint's own, as a constant or a formula; a blank one counts as none.")
          // Completion runs on the record just read, as for one built in code.
          .validate([](const CallAPIEndpoint& read) -> std::optional<std::string> {
            // The hook passes a const reference, but completion may have to fill in endpoint_info.
            // It reports no problem of its own.
            const_cast<CallAPIEndpoint&>(read).model_post_init();
            return std::nullopt;
          });
  return schema;
}

Value CallAPIEndpoint::to_value() const { return model_schema().write(this); }

// Info set on the step itself is kept; otherwise the endpoint's is taken, and failing that an
// empty one. A step without a procedure finds no endpoint and so gets the empty one. execute()
// dereferences endpoint_info and relies on it being present.
void CallAPIEndpoint::model_post_init() {
  if (!endpoint_info) {
    if (const auto found = endpoint()) endpoint_info = found->endpoint_info;
  }
  if (!endpoint_info) endpoint_info.emplace();
}

ConnectionPtr CallAPIEndpoint::connection() const {
  // The tests run from left to right and stop at the first hit, so the lookup below always has a
  // procedure and a non-empty id.
  if (!connection_id || connection_id->empty() || procedure == nullptr || project() == nullptr) return nullptr;
  return procedure->get_connection(*connection_id, loaded_connections());
}

// Null if the connection is not found, no endpoint id is set, the connection offers no endpoints,
// or the id matches none. execute() turns these cases into error messages.
api::EndpointPtr CallAPIEndpoint::endpoint() const {
  const auto found = connection();
  if (!found || !endpoint_id) return nullptr;
  api::EndpointConnection* endpoints = api::endpoints_of(*found);
  return endpoints != nullptr ? endpoints->find_endpoint(*endpoint_id) : nullptr;
}

// A missing connection or endpoint does not make the step invalid; it shows up as an error when
// the step runs.
bool CallAPIEndpoint::validate() {
  invalid_reasons.clear();
  valid = true;
  return valid;
}

VariableSet CallAPIEndpoint::uses_variables() const {
  if (!endpoint_info) return {};
  return endpoint_info->uses_variables(*input_variables);
}

ConnectionSet CallAPIEndpoint::connection_usage(bool heavy_only, ProcedureIdSet* /*visited*/) const {
  ConnectionSet used;
  // Asked for heavy use only, the step names no connection and so claims no share of a thread
  // budget.
  if (heavy_only) return used;
  if (auto c = connection()) used.insert(c);
  return used;
}

ValueMap CallAPIEndpoint::execute(Execution& execution, const ConnectionThreads* allocation) {
  (void)Step::execute(execution, allocation);
  const StepExecutionPtr record = step_execution(execution);
  Logging& log = execution.get_logger();

  try {
    record->set_progress(std::int64_t{5});
    record->set_progress_message("");
    const ValueMap scope = input_values(execution);

    // Stays empty if there is no override, if it yields none, or if it yields only blanks; the
    // endpoint's own URL is then used.
    std::optional<std::string> force_new_url;
    if (url) {
      const Value fetched = url->fetch_in(scope);
      if (!fetched.is_none()) {
        // A formula can yield any type. A number, for instance, ends the step with this error
        // before a request is made.
        if (!fetched.is_string()) {
          throw TypeError("The URL override must be a text, got " + py_repr(fetched) + ".");
        }
        // Stripping serves only the test for blanks; the text is passed on as it was fetched.
        if (!py_strip(fetched.as_string()).empty()) force_new_url = fetched.as_string();
      }
    }

    // Kept for the rest of the block, since endpoints and sender are plain pointers obtained from
    // it.
    const auto api_connection = connection();
    if (!api_connection) {
      throw ValueError("Could not find connection with ID '" + connection_id.value_or("None") + "'.");
    }
    api::EndpointConnection* endpoints = api::endpoints_of(*api_connection);
    const api::EndpointPtr target = endpoint();
    if (endpoints == nullptr || !target) {
      throw ValueError("Could not find endpoint '" + endpoint_id.value_or("None") + "' on connection '" +
                       api_connection->name + "'.");
    }

    // What the step shows and logs of its request and of the answer, which
    // may echo a credential of the connection, shows none of them.
    const auto* sender = dynamic_cast<const api::APIConnection*>(api_connection.get());
    // A connection that is not an APIConnection makes sender null, and the text then passes
    // through unchanged.
    auto masked = [sender](std::string text) {
      return sender != nullptr ? sender->mask_credentials(std::move(text)) : text;
    };
    // Used only for the activity message; the request itself gets the endpoint and the override.
    const std::string shown_url = force_new_url ? *force_new_url : py_str(target->url.fetch_in(scope));
    record->set_activity_message("Making request to " + masked(shown_url) + "...");

    api::EndpointRequest request;
    // The request points to the step's own info and to the logger below instead of copying them;
    // both outlive the call.
    request.endpoint_info = &*endpoint_info;
    request.variables = *input_variables;
    request.method = method ? *method : target->method;
    request.force_new_url = force_new_url;
    request.logger = &log;
    request.inherit_headers = inherit_headers;
    request.stop_check = execution.stop_check_fn();
    const api::EndpointResponse response = endpoints->request(*target, request);

    record->set_activity_message("Processing " + std::to_string(response.status_code) + " response...");
    ValueMap variable_updates;
    // Masked once here, so the error message, the log and the record all work from the masked
    // text.
    const std::string answer_text = masked(response.text.str());
    // An unsuccessful answer is not thrown: it is recorded, the output variables keep their
    // values, and the progress stays at 5.
    if (!response.is_success) {
      log.error("Error: " + answer_text);
      record->set_error_message("Error calling endpoint: " + answer_text);
      for (const auto& e : response.errors) log.debug(masked(e));
      return variable_updates;
    }

    log.debug(masked(format_text_body_for_log(answer_text)));
    record->set_progress_message("Called '" + masked(response.url) + "'\nResponse status code " +
                                 std::to_string(response.status_code));
    record->set_progress(std::int64_t{80});
    if (!output_variables.empty()) record->set_activity_message("Processing output variables...");

    std::vector<std::string> output_variable_messages;
    for (const auto& variable : output_variables) {
      // Here the calculation is not evaluated: its text is the key under which the value is looked
      // up in the response parameters. A variable without one counts as not found.
      const Value* received =
          variable->calculation ? response.parameter_data.find(Value(*variable->calculation)) : nullptr;
      if (received == nullptr) {
        log.error("Could not find parameter '" + variable->name + "' returned by the endpoint.");
        // One missing parameter is logged but does not fail the step; the other variables are
        // still assigned.
        continue;
      }
      Value assigned;
      {
        // Steps of a group run beside this one and read variable values.
        const ExecutionLock lock = execution.lock();
        variable->set(*received);
        // Read back after set(), so the message and the returned map show what the variable now
        // holds.
        assigned = variable->value;
      }
      const std::string message = "Assigned variable '" + variable->name + "' the value '" +
                                  utf8::shortened(py_str(assigned), SHOWN_VALUE_LENGTH) + "'.";
      log.info(message);
      output_variable_messages.push_back(message);
      // The message lists all assignments made so far, not just the latest.
      record->set_progress_message(join(output_variable_messages, "\n"));
      variable_updates.set(Value(variable->name), assigned);
    }
    record->set_progress(std::int64_t{100});
    return variable_updates;
  } catch (const std::exception& e) {
    log.info(failure_trace(e));
    log.error(std::string("Error: ") + e.what());
    record->set_error_message(std::string("Error calling endpoint: ") + e.what());
  }
  // Variables assigned before the error keep their new values, although the map returned is empty.
  return {};
}

}  // namespace vx::projects
