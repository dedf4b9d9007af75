#pragma once
// The named options of one endpoint request. Every kind's `request` takes
// the same struct and reads the members it names; `send_http_request`
// reads the sending options.
//
//   RequestOptions options;
//   options.variables = {page_variable};
//   options.logger = &run_log;
//   auto response = endpoint.request(connection, options);
//
// What a request is handed is never changed: the endpoint information is
// copied before anything is added to it, and a variable list is a new list
// holding the caller's variables.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/adaptors/api/http_client.hpp"
#include "backend/core/value.hpp"
#include "backend/data_model/attachment.hpp"
#include "backend/projects/variables.hpp"

namespace vx {
class Logging;
class Record;
}  // namespace vx

namespace vx::filter {
class Query;
}

namespace vx::adaptors::api {

struct EndpointInfo;

struct RequestOptions {
  // --- what every kind reads ------------------------------------------------
  // The request parts to send, laid over a copy of the connection's; none:
  // a copy of the endpoint's own.
  const EndpointInfo* endpoint_info = nullptr;
  // None: no variables (the responses of the extract kinds then see none).
  std::optional<std::vector<projects::VariablePtr>> variables;
  // Sent to instead of the endpoint's URL template (the next page, a Call
  // API Endpoint step's own URL); still relative to the API root.
  std::optional<std::string> force_new_url;
  // None: the application log.
  Logging* logger = nullptr;
  // Called once before sending and between attempts: true stops the request
  // (RequestStopped), an exception ends it with that exception.
  RetryStopCheck stop_check;
  // Stands in for `stop_check` only while an attempt is out awaiting its
  // answer; none: `stop_check` there too.
  RetryStopCheck sent_stop_check;

  // --- sending --------------------------------------------------------------
  // The connection's authentication is not brought up to date (token
  // requests of the authentication schemes, which are themselves updating).
  bool skip_auth = false;
  // Replace the endpoint's own header inheritance and method.
  std::optional<bool> inherit_headers;
  std::optional<std::string> method;
  // Time-outs end the request at once instead of being retried.
  bool raise_on_timeout = false;
  // The request makes nothing on the service whatever its method (a token
  // request): it may go out again however an attempt ended, as a read may.
  bool repeatable = false;
  // Exactly one attempt, with the connection's default time-out.
  bool disable_retries = false;
  // Sent on a client of its own even when the endpoint uses the
  // connection's (token requests: one that hangs holds up no other).
  bool separate_session = false;

  // --- read by the kinds that name them ---------------------------------------
  // Insert, Update, Insert Attachment, Extract Attachment Metadata (which
  // sets the record's primary key value).
  std::shared_ptr<Record> record;
  // Update: the record as the target holds it; not read by the request.
  std::shared_ptr<Record> existing_record;
  // Insert Multiple, Update Multiple: one batch of one table.
  std::vector<std::shared_ptr<Record>> record_list;
  // Insert Attachment.
  std::shared_ptr<const Attachment> attachment;
  // Folders an attachment without content may be read from (within a run:
  // the run folder, the data directory and the run's CSV folders); none:
  // the data directory.
  std::vector<std::filesystem::path> attachment_folders;
  // Extract Attachment: the file to download.
  std::optional<AttachmentMetadata> attachment_details;
  // Extract and the kinds built on it: the offset of the page requested.
  std::optional<std::int64_t> offset;
  // Extract and the kinds built on it: the page size instead of the
  // scheme's (no effect without a scheme), a filter for the endpoint's
  // query language, or a filter text already rendered (any value when
  // present). The request prepares them itself, whoever calls it.
  std::optional<std::int64_t> limit;
  std::shared_ptr<filter::Query> query;
  std::optional<Value> query_string;
};

}  // namespace vx::adaptors::api
