#include "backend/adaptors/api/script_context.hpp"

#include <Python.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include <pybind11/eval.h>

#include "backend/adaptors/api/script_python.hpp"
#include "backend/data_model/python_models.hpp"
#include "backend/formula/function_files.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"

namespace vx::adaptors::api::script_python {
namespace {

using python::from_py;
using python::to_py;

// The context and what it hands the script besides the model classes.
constexpr const char* kContextSource = R"PY(
import asyncio as _asyncio
import concurrent.futures as _futures
import json as _json
import os as _os
import threading as _threading


def _validate_artifact_filename(filename, artifact_dir):
    if not isinstance(filename, str) or not filename:
        raise ValueError("shared_artifact_path() requires a non-empty string filename")
    if "\x00" in filename:
        raise ValueError("shared_artifact_path() filename contains an invalid character")
    if _os.path.isabs(filename):
        raise ValueError("shared_artifact_path() filename must be relative, not absolute")
    drive, _ = _os.path.splitdrive(filename)
    if drive:
        raise ValueError("shared_artifact_path() filename must not include a drive letter")
    resolved = _os.path.realpath(_os.path.join(artifact_dir, filename))
    root = _os.path.realpath(artifact_dir)
    if _os.path.commonpath([resolved, root]) != root or resolved == root:
        raise ValueError("shared_artifact_path() filename resolves outside the artifact directory")
    return resolved


class ScriptContext:
    """Everything an adaptor script needs for the table operation being carried out."""

    def __init__(self, connection, table=None, table_name="", logger=None, stop_check=None, username="",
                 adaptor_directory="", record=None, records=None, existing_records=None, record_id=None,
                 query=None, fields=None, limit=None, offset=None, attachment_metadata=None, attachment=None,
                 execution=None, **extra):
        self.connection = connection
        self.table = table
        if isinstance(table_name, str) and table_name:
            self.table_name = table_name
        elif table is not None:
            self.table_name = table.name
        else:
            self.table_name = ""
        self.logger = logger
        self.stop_check = stop_check
        self.username = username
        self.adaptor_directory = adaptor_directory
        self.record = record
        self.records = records
        self.existing_records = existing_records
        self.record_id = record_id
        self.query = query
        self.fields = fields
        self.limit = limit
        self.offset = offset
        self.attachment_metadata = attachment_metadata
        self.attachment = attachment
        self.execution = execution
        self._shared_artifact_paths = []
        for key, value in extra.items():
            setattr(self, key, value)

    @property
    def shared_artifact_dir(self):
        if self.execution is None:
            return None
        return self.execution.shared_artifact_dir()

    def shared_artifact_path(self, filename):
        folder = self.shared_artifact_dir
        if not folder:
            raise RuntimeError("context.shared_artifact_path() is not available in this context.")
        path = _validate_artifact_filename(filename, folder)
        _os.makedirs(_os.path.dirname(path), exist_ok=True)
        if path not in self._shared_artifact_paths:
            self._shared_artifact_paths.append(path)
        return path

    def __repr__(self):
        parts = [f"table_name={self.table_name!r}"]
        if self.record:
            parts.append("record=<Record>")
        if isinstance(self.records, list) and self.records:
            parts.append(f"records=[{len(self.records)} records]")
        if self.record_id:
            parts.append(f"record_id={self.record_id!r}")
        if self.query:
            parts.append("query=<Query>")
        return "ScriptContext(" + ", ".join(parts) + ")"


class HTTPResponse:
    """The answer to one request of a script."""

    def __init__(self, status_code, content, headers):
        self.status_code = status_code
        self.content = content
        self.headers = headers

    @property
    def ok(self):
        return 200 <= self.status_code <= 299

    @property
    def text(self):
        return self.content.decode("utf-8", errors="replace")

    def json(self):
        try:
            return _json.loads(self.content)
        except ValueError:
            return None

    def __repr__(self):
        return f"<HTTPResponse [{self.status_code}]>"


_executor_lock = _threading.Lock()
_executor = None


def _request_pool():
    global _executor
    with _executor_lock:
        if _executor is None:
            _executor = _futures.ThreadPoolExecutor(max_workers=64, thread_name_prefix="script-request")
        return _executor


class APIConnection:
    """The live REST connection of a script: its settings and its request operation."""

    def __init__(self, send, connection_details, variable_dictionary):
        self._send = send
        self.connection_details = connection_details
        self.variable_dictionary = variable_dictionary

    async def request(self, method, url, params=None, data=None, headers=None, files=None, timeout=None,
                      raise_on_error=True):
        loop = _asyncio.get_running_loop()
        if _may_send_directly(loop):
            status, answer_headers, content = self._send(
                True, method, url, params, data, headers, files, timeout, raise_on_error)
        else:
            status, answer_headers, content = await loop.run_in_executor(
                _request_pool(), self._send, False, method, url, params, data, headers, files, timeout,
                raise_on_error)
        return HTTPResponse(status, content, dict(answer_headers))


# Set by the runner while it awaits a script without a time limit.
_direct = _threading.local()


def _may_send_directly(loop):
    # When nothing else of the script is ready to run, the loop thread sends
    # the request itself (the GIL given up meanwhile) instead of handing it
    # to a pool thread and waiting to be woken, which costs more than a
    # request on a near host. Requests of a gather still go out together:
    # all but the last are handed over while the others wait their turn.
    # The request watches the stop itself then.
    ready = getattr(loop, "_ready", None)
    return ready is not None and not ready and getattr(_direct, "allowed", False)


class ScriptLogger:
    """The log of the operation's caller."""

    def __init__(self, write):
        self._write = write

    def debug(self, message):
        self._write("debug", str(message))

    def info(self, message):
        self._write("info", str(message))

    def warning(self, message):
        self._write("warning", str(message))

    def error(self, message):
        self._write("error", str(message))

    def critical(self, message):
        self._write("critical", str(message))


class Execution:
    """The run a script operation is part of."""

    def __init__(self, shared_artifact_dir):
        self._shared_artifact_dir = shared_artifact_dir

    def shared_artifact_dir(self):
        return self._shared_artifact_dir()
)PY";

py::dict build_runtime() {
  py::dict ns;
  for (auto [key, value] : pymodels::classes()) ns[key] = value;
  ns["__name__"] = "vexilon.scripts";
  py::list importable;
  for (std::string_view name : formula::IMPORTABLE_PACKAGES) importable.append(python::text_of(name));
  ns["_IMPORTABLE_PACKAGES"] = py::frozenset(importable);
  py::exec(kContextSource, ns);
  py::exec(loader_source(), ns);
  return ns;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

}  // namespace

const py::dict& runtime() {
  // Made once per interpreter and never released: the interpreter outlives
  // every script.
  static std::once_flag once;
  static std::atomic<py::dict*> made{nullptr};
  return pymodels::made_once(once, made, [] { return build_runtime(); });
}

py::object runtime_item(const char* name) { return runtime()[name]; }

bool RequestsInFlight::begin() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  ++count_;
  return true;
}

void RequestsInFlight::end() {
  std::lock_guard lock(mutex_);
  if (--count_ == 0) idle_.notify_all();
}

void RequestsInFlight::abandon_and_wait() {
  abandoned_.store(true, std::memory_order_release);
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return count_ == 0; });
  // The next run of the same call starts afresh.
  abandoned_.store(false, std::memory_order_release);
}

void RequestsInFlight::close() {
  abandoned_.store(true, std::memory_order_release);
  std::unique_lock lock(mutex_);
  closed_ = true;
  idle_.wait(lock, [this] { return count_ == 0; });
}

namespace {

// Runs `work` without the GIL as one use of the call; a call that has ended
// refuses.
template <class Work>
auto while_open(RequestsInFlight& uses, Work&& work) {
  py::gil_scoped_release release;
  if (!uses.begin()) throw RuntimeError("The script context's operation has ended.");
  struct Leave {
    RequestsInFlight& uses;
    ~Leave() { uses.end(); }
  } leave{uses};
  return work();
}

}  // namespace

py::object make_connection(ScriptConnection& connection, std::shared_ptr<RequestsInFlight> in_flight,
                           const StopCheck& stop_check) {
  ScriptConnection* target = &connection;
  py::cpp_function send([target, in_flight, stop_check](bool direct, py::object method, py::object url,
                                                        py::object params, py::object data, py::object headers,
                                                        py::object files, py::object timeout,
                                                        py::object raise_on_error) -> py::tuple {
    ScriptHttpRequest request;
    request.method = upper(python::utf8_of(py::str(method)));
    request.url = python::utf8_of(py::str(url));
    request.params = from_py(params);
    request.data = from_py(data);
    request.headers = from_py(headers);
    request.files = from_py(files);
    if (!timeout.is_none()) request.timeout = timeout.cast<double>();
    request.raise_on_error = PyObject_IsTrue(raise_on_error.ptr()) == 1;
    // Sent on the loop thread, the request is where a stop must be seen.
    bool stopped = false;
    request.abandoned = [uses = in_flight.get(), watch = direct ? &stop_check : nullptr, &stopped] {
      if (uses->abandoned() || stopped) return true;
      if (watch != nullptr && *watch) {
        try {
          (*watch)();
        } catch (const ExecutionCancelled&) {
          stopped = true;
        }
      }
      return stopped;
    };
    ScriptHttpResponse answer;
    try {
      answer = while_open(*in_flight, [&] { return target->script_request(request); });
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (...) {
      if (!stopped) throw;
    }
    if (stopped) {
      {
        // The stop's own error, with its message, when the check still says so.
        py::gil_scoped_release release;
        stop_check();
      }
      throw ExecutionCancelled();
    }
    py::list headers_out;
    for (const auto& [name, value] : answer.headers) {
      headers_out.append(py::make_tuple(python::text_of(name), python::text_of(value)));
    }
    return py::make_tuple(answer.status_code, headers_out, py::bytes(answer.body));
  });
  py::object cls = runtime_item("APIConnection");
  return cls(send, to_py(Value(std::make_shared<ValueMap>(connection.script_connection_details()))),
             to_py(Value(std::make_shared<ValueMap>(connection.script_variable_dictionary()))));
}

py::object make_logger(Logging* logger, std::shared_ptr<RequestsInFlight> uses) {
  if (logger == nullptr) return py::none();
  py::cpp_function write([logger, uses](const std::string& level, py::object message) {
    std::string text = python::utf8_of(py::str(message));
    while_open(*uses, [&] {
      if (level == "debug") {
        logger->debug(text);
      } else if (level == "warning") {
        logger->warning(text);
      } else if (level == "error") {
        logger->error(text);
      } else if (level == "critical") {
        logger->critical(text);
      } else {
        logger->info(text);
      }
    });
  });
  py::object cls = runtime_item("ScriptLogger");
  return cls(write);
}

py::object make_stop_check(const StopCheck& stop_check, std::shared_ptr<RequestsInFlight> uses) {
  if (!stop_check) return py::none();
  return py::cpp_function([stop_check, uses]() { while_open(*uses, [&] { stop_check(); }); },
                          py::name("stop_check"));
}

py::object make_execution(const projects::Execution* execution, std::shared_ptr<RequestsInFlight> uses) {
  if (execution == nullptr) return py::none();
  py::cpp_function dir([execution, uses]() -> std::string {
    return while_open(*uses, [&] { return execution->shared_artifact_dir(); });
  });
  py::object cls = runtime_item("Execution");
  return cls(dir);
}

}  // namespace vx::adaptors::api::script_python
