/*
 * Builds the Python objects a script works with and lets them call back into C++ for as long as
 * the operation lasts. Two embedded Python sources run once into a shared dict, from which the
 * make_ functions take a class and give it C++ lambdas to call. A request travels from
 * APIConnection.request through its `_send` lambda to script_request, and returns as a plain tuple
 * that becomes an HTTPResponse. The lambdas hold bare pointers to the connection, logger and
 * execution, so they reach them only inside while_open, which gives up the GIL and counts the use
 * in a shared RequestsInFlight. Those objects must therefore live until RequestsInFlight::close()
 * has returned.
 */
#include "backend/adaptors/api/script_context.hpp"

#include <Python.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include <pybind11/eval.h>

#include "backend/adaptors/api/script_python.hpp"
#include "backend/core/script_limit.hpp"
#include "backend/data_model/python_models.hpp"
#include "backend/filter/connectives.hpp"
#include "backend/filter/query.hpp"
#include "backend/formula/function_files.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"

namespace vx::adaptors::api::script_python {
namespace {

using python::from_py;
using python::to_py;

// The filter of extract and source-count operations as scripts read it:
// one class per kind of the query model, with the attributes of its stored
// form (sub-queries, values-or-formulas, expressions and issues as objects
// too, connectives as members of `Connective` and `LogicalConnective`).
// Built from the C++ filter's stored form for each call; what a script
// changes on it is never read back.
constexpr const char* kQuerySource = R"PY(
import copy as _copy


class _StoredModel:
    """A model object with one attribute per key of its stored form."""

    _FIELDS = ()  # (name, default), in the stored order

    def __init__(self, **values):
        for name, default in self._FIELDS:
            setattr(self, name, values.pop(name) if name in values else _copy.copy(default))
        for name, value in values.items():
            setattr(self, name, value)


class ValidationIssue(_StoredModel):
    """A finding kept with a filter or formula."""

    _FIELDS = (("severity", None), ("message", None), ("suggestion", None), ("key", None), ("location", None),
               ("external", None))

    def __repr__(self):
        return f"ValidationIssue(key={self.key!r}, message={self.message!r})"


class Expression(_StoredModel):
    """A formula: its text and the issues found in it."""

    _FIELDS = (("expression_string", ""), ("validation_issues", []))

    def __repr__(self):
        return f"Expression({self.expression_string!r})"


class ValueOrFormula(_StoredModel):
    """A constant `value`, or the formula text `assignment` that yields it."""

    _FIELDS = (("value", None), ("assignment", None), ("schema_version", 1))

    def __repr__(self):
        if self.assignment is not None:
            return f"ValueOrFormula(assignment={self.assignment!r})"
        return f"ValueOrFormula(value={self.value!r})"


class Query(_StoredModel):
    """A stored filter on one table of one connection."""

    type_name = None
    _FIELDS = (("connection_id", None), ("table_name", None), ("validation_issues", []), ("variables_used", []))

    def __repr__(self):
        return f"{type(self).__name__}(table_name={self.table_name!r})"


class BasicQuery(Query):
    """An AND of equalities: each field of `query_dict` must equal its value."""

    type_name = "basic"
    _FIELDS = Query._FIELDS + (("query_dict", {}),)


class NativeQuery(Query):
    """A query text in the target system's own syntax, constant or formula."""

    type_name = "native"
    _FIELDS = Query._FIELDS + (("query_string", ValueOrFormula(value="")), ("schema_version", 1))


class ListQuery(Query):
    """The records whose `field` is among the values a formula computes."""

    type_name = "list"
    _FIELDS = Query._FIELDS + (("field", None), ("expression", None), ("values", None))


class StandardQuery(Query):
    """A filter written in the built-in query language; `query_string` is its text."""

    type_name = "standard"
    is_atomic = None

    def __repr__(self):
        return f"{type(self).__name__}({self.query_string!r})"


class AtomicStandardQuery(StandardQuery):
    """One comparison of a field with a value."""

    type_name = "atomic_standard"
    is_atomic = True
    _FIELDS = Query._FIELDS + (("field", None), ("connective", None), ("expression", None),
                               ("expression_value", None), ("query_string", ""))


class CombinedStandardQuery(StandardQuery):
    """AND, OR or NOT over standard sub-queries."""

    type_name = "combined_standard"
    is_atomic = False
    _FIELDS = Query._FIELDS + (("connective", None), ("sub_queries", []), ("query_string", ""))

    def leaves(self):
        """Every atomic condition of the tree, depth first in sub-query order."""
        out = []
        for sub in self.sub_queries:
            if isinstance(sub, CombinedStandardQuery):
                out.extend(sub.leaves())
            elif isinstance(sub, AtomicStandardQuery):
                out.append(sub)
        return out


_QUERY_KINDS = {kind.type_name: kind for kind in (BasicQuery, NativeQuery, ListQuery, AtomicStandardQuery,
                                                  CombinedStandardQuery)}


def _issues(stored):
    return [ValidationIssue(**issue) for issue in stored or []]


def _expression(stored):
    if stored is None:
        return None
    fields = dict(stored)
    fields["validation_issues"] = _issues(fields.get("validation_issues"))
    return Expression(**fields)


def _value_or_formula(stored):
    return ValueOrFormula(**stored) if isinstance(stored, dict) else ValueOrFormula(value=stored)


def _query_from_stored(stored):
    fields = dict(stored)
    kind = _QUERY_KINDS[fields.pop("type_name")]
    fields["validation_issues"] = _issues(fields.get("validation_issues"))
    if kind is BasicQuery:
        fields["query_dict"] = {name: _value_or_formula(v) for name, v in (fields.get("query_dict") or {}).items()}
    elif kind is NativeQuery:
        fields["query_string"] = _value_or_formula(fields.get("query_string"))
    elif kind is ListQuery:
        fields["expression"] = _expression(fields.get("expression"))
        if fields.get("values") is not None:
            fields["values"] = set(fields["values"])
    elif kind is AtomicStandardQuery:
        fields["expression"] = _expression(fields.get("expression"))
        fields["connective"] = Connective(fields["connective"])
    else:
        connective = fields.get("connective")
        fields["connective"] = None if connective is None else LogicalConnective(connective)
        fields["sub_queries"] = [_query_from_stored(sub) for sub in fields.get("sub_queries") or []]
    return kind(**fields)
)PY";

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


class _JsonNumber(float):
    """A JSON number with a fraction or an exponent: the nearest float, as json.loads gives, that also
    remembers the digits the body wrote, so a Numeric field given it keeps them all."""


def _json_number(text):
    number = _JsonNumber(text)
    number._vx_digits = text
    return number


class ResponseHeaders(dict):
    """The headers of an answer as a dict: each name once, as the service
    first wrote it, a header sent more than once holding its values joined
    by ", " (as formulas read them). A name is found in any letter case, by
    [], get, in and the other lookups; dict(), json.dumps, keys and items
    give the names as sent."""

    def __init__(self, entries=()):
        super().__init__()
        for name, value in entries:
            stored = self._stored(name)
            if dict.__contains__(self, stored):
                dict.__setitem__(self, stored, dict.__getitem__(self, stored) + ", " + value)
            else:
                dict.__setitem__(self, stored, value)

    def _stored(self, name):
        # The name as kept: the exact one if there is one, else the one that
        # differs only in letter case (header names are ASCII).
        if isinstance(name, str) and not dict.__contains__(self, name):
            lowered = name.lower()
            for key in dict.keys(self):
                if isinstance(key, str) and key.lower() == lowered:
                    return key
        return name

    def __getitem__(self, name):
        return dict.__getitem__(self, self._stored(name))

    def __contains__(self, name):
        return dict.__contains__(self, self._stored(name))

    def get(self, name, default=None):
        return dict.get(self, self._stored(name), default)

    def __setitem__(self, name, value):
        dict.__setitem__(self, self._stored(name), value)

    def __delitem__(self, name):
        dict.__delitem__(self, self._stored(name))

    def pop(self, name, *default):
        return dict.pop(self, self._stored(name), *default)

    def setdefault(self, name, default=None):
        return dict.setdefault(self, self._stored(name), default)

    def update(self, *others, **more):
        for name, value in dict(*others, **more).items():
            self[name] = value

    def copy(self):
        copied = type(self)()
        dict.update(copied, self)
        return copied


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
            return _json.loads(self.content, parse_float=_json_number)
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
        return HTTPResponse(status, content, ResponseHeaders(answer_headers))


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

// A labelled enumeration as Python sees it: each member equal to its label
// (the text stored filters write), with the member's name.
template <class E>
py::object labelled_enum(const char* name, const char* doc) {
  // Takes the functional form of StrEnum, a list of (name, label) pairs, so the label becomes the
  // member's value. That is what lets `_query_from_stored` turn stored text into a member with
  // `Connective(text)`; a text that is no label raises ValueError there.
  py::list members;
  for (const auto& m : LabelledEnum<E>::members()) {
    members.append(py::make_tuple(python::text_of(m.name), python::text_of(m.label)));
  }
  // The module is passed explicitly because enum would otherwise try to work it out from the
  // calling Python frame, and this call comes from C++.
  py::object made = py::module_::import("enum").attr("StrEnum")(name, members, py::arg("module") = "vexilon.scripts");
  made.attr("__doc__") = doc;
  return made;
}

// Everything shares one dict as its globals, so a function from any of the sources finds the
// others' names when it is called, not when it is defined. `_query_from_stored`, for one, looks up
// Connective in this dict at call time. A name defined by a later step replaces an equal one from
// an earlier step.
py::dict build_runtime() {
  py::dict ns;
  for (auto [key, value] : pymodels::classes()) ns[key] = value;
  // Has to be set before the sources run: a class statement copies `__name__` from its globals
  // into the class's `__module__`.
  ns["__name__"] = "vexilon.scripts";
  py::list importable;
  for (std::string_view name : formula::IMPORTABLE_PACKAGES) importable.append(python::text_of(name));
  // A frozenset cannot be changed in place by Python code that gets hold of it, and it tests
  // membership by hash rather than by walking a list.
  ns["_IMPORTABLE_PACKAGES"] = py::frozenset(importable);
  ns["_MAX_SCRIPT_CHARACTERS"] = py::int_(MAX_SCRIPT_CHARACTERS);
  ns["Connective"] = labelled_enum<filter::Connective>("Connective", "The comparison of an atomic condition.");
  ns["LogicalConnective"] =
      labelled_enum<filter::LogicalConnective>("LogicalConnective", "How a combined filter joins its sub-queries.");
  // With no separate locals given, exec uses the same dict for both, so top-level classes and
  // functions land in `ns` as globals and stay reachable for runtime_item.
  py::exec(kQuerySource, ns);
  py::exec(kContextSource, ns);
  // The masker and the two limits above are in place before the loader source runs, so even its
  // top-level statements can use them.
  ns["_mask_output"] = output_masker();
  py::exec(loader_source(), ns);
  return ns;
}

// Works on a copy, byte by byte: "get" becomes "GET". In the default "C" locale only ASCII letters
// change, so the bytes of a multi-byte UTF-8 character pass through as they are.
std::string upper(std::string text) {
  // The parameter is unsigned char because std::toupper is undefined for negative values, which a
  // plain char above 0x7F can be.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

}  // namespace

// Hands out the same dict on every call, so a change made to it by one caller is seen by all later
// ones. It holds Python objects, so the GIL is needed to use it.
const py::dict& runtime() {
  // Made once per interpreter and never released: the interpreter outlives
  // every script.
  static std::once_flag once;
  // A raw pointer has no destructor, so process exit does not drop Python references from here at
  // a time when the interpreter may already be finalized.
  static std::atomic<py::dict*> made{nullptr};
  return pymodels::made_once(once, made, [] { return build_runtime(); });
}

// Returns a new reference to the item. A name the runtime does not define surfaces as Python's
// KeyError, thrown as a C++ exception.
py::object runtime_item(const char* name) { return runtime()[name]; }

// Registers one use. A true result must be matched by exactly one end(), a false one by none. The
// test of closed_ and the increment share one lock, so close() either sees this use in count_ and
// waits for it, or has already set closed_ and the use is refused. The abandoned flag is not
// consulted here: it tells running work to give up but does not stop new work from starting.
bool RequestsInFlight::begin() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  ++count_;
  return true;
}

// Waiters need the count to be zero, so only the last use wakes them: with two requests out, the
// first end() takes count_ from 2 to 1 silently and the second takes it to 0 and notifies. All
// waiters are woken, as more than one thread may be waiting.
void RequestsInFlight::end() {
  std::lock_guard lock(mutex_);
  if (--count_ == 0) idle_.notify_all();
}

// Ends one run while leaving the call open for another. The flag goes up before the wait so that
// transfers polling `abandoned` can stop early; raised afterwards, it would leave this thread
// waiting for each transfer to run its full length. With nothing in flight the wait returns at
// once.
void RequestsInFlight::abandon_and_wait() {
  abandoned_.store(true, std::memory_order_release);
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return count_ == 0; });
  // The next run of the same call starts afresh.
  abandoned_.store(false, std::memory_order_release);
}

// The final counterpart of abandon_and_wait: the flag stays up and closed_ is never reset, so
// every later begin() fails. Once this returns, no use is running and none can start, which is the
// point from which the objects behind the lambdas' bare pointers are no longer touched. A second
// call finds the count at zero and simply returns.
void RequestsInFlight::close() {
  abandoned_.store(true, std::memory_order_release);
  std::unique_lock lock(mutex_);
  // Set before the wait, and under the lock, so that from here the count can only fall. Otherwise
  // a script thread that keeps starting requests could hold the wait up indefinitely.
  closed_ = true;
  idle_.wait(lock, [this] { return count_ == 0; });
}

namespace {

// Runs `work` without the GIL as one use of the call; a call that has ended
// refuses.
template <class Work>
auto while_open(RequestsInFlight& uses, Work&& work) {
  // Declared first and so destroyed last: `leave` calls end() while the GIL is still released, and
  // only then is it taken back. The count can thus reach zero without this thread needing the GIL.
  // begin() too may block on the mutex without holding up other Python threads. `work` must not
  // touch Python objects, and what it returns has to be a plain C++ value.
  py::gil_scoped_release release;
  if (!uses.begin()) throw RuntimeError("The script context's operation has ended.");
  // A destructor does the leaving so that end() also runs when `work` throws; a missed end() would
  // leave count_ above zero and close() waiting forever. It is created only after begin()
  // succeeded, so a refused use is not counted down.
  struct Leave {
    RequestsInFlight& uses;
    ~Leave() { uses.end(); }
  } leave{uses};
  return work();
}

}  // namespace

// The shared in_flight is owned by the lambda as well, so the counter outlives the call even if a
// script keeps the connection object around. A request made that late meets closed_ and raises
// RuntimeError instead of following `target`.
py::object make_connection(ScriptConnection& connection, std::shared_ptr<RequestsInFlight> in_flight,
                           const StopCheck& stop_check) {
  ScriptConnection* target = &connection;
  // Arguments arrive by position, so this list must keep the order in which APIConnection.request
  // passes them to `_send`. `direct` is true when the loop thread itself makes the call and false
  // on a pool thread.
  py::cpp_function send([target, in_flight, stop_check](bool direct, py::object method, py::object url,
                                                        py::object params, py::object data, py::object headers,
                                                        py::object files, py::object timeout,
                                                        py::object raise_on_error) -> py::tuple {
    // Everything Python is converted into the request now, while the GIL is held, because
    // script_request runs without it. Method and URL go through str(), so any object with a
    // suitable text form is accepted.
    ScriptHttpRequest request;
    request.method = upper(python::utf8_of(py::str(method)));
    request.url = python::utf8_of(py::str(url));
    request.params = from_py(params);
    request.data = from_py(data);
    request.headers = from_py(headers);
    request.files = from_py(files);
    // None leaves the optional empty, which stands for the connection's default; a value that does
    // not convert to a double makes the cast throw before anything is sent.
    if (!timeout.is_none()) request.timeout = timeout.cast<double>();
    // Follows Python truthiness rather than requiring a bool: 1 counts as true, while 0 or None
    // counts as false.
    request.raise_on_error = PyObject_IsTrue(raise_on_error.ptr()) == 1;
    // Sent on the loop thread, the request is where a stop must be seen.
    bool stopped = false;
    // Polled during the transfer. On a pool thread `watch` is null and only the shared flag ends
    // the request; on the loop thread nobody else can run the stop check meanwhile, so the poll
    // runs it. The pointers and the reference stay valid because they lead to the lambda's own
    // captures and a local of this call, both of which outlast script_request.
    request.abandoned = [uses = in_flight.get(), watch = direct ? &stop_check : nullptr, &stopped] {
      if (uses->abandoned() || stopped) return true;
      if (watch != nullptr && *watch) {
        try {
          (*watch)();
        } catch (const ExecutionCancelled&) {
          // The cancellation is noted rather than thrown through the transfer code. Once set,
          // `stopped` makes every later poll return true without running the check again.
          stopped = true;
        }
      }
      return stopped;
    };
    ScriptHttpResponse answer;
    try {
      // The GIL is back by the time this assignment is done or an exception arrives, so the code
      // after it may create Python objects again.
      answer = while_open(*in_flight, [&] { return target->script_request(request); });
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (...) {
      // A transfer told to give up may fail with an error of its own. That error is dropped if the
      // stop caused it, so that the script ends as cancelled and not with a misleading request
      // failure; without a stop it goes on to the script.
      if (!stopped) throw;
    }
    // Reached after a dropped error and also when the request finished although a poll had seen
    // the stop. In both cases the answer is discarded.
    if (stopped) {
      {
        // The stop's own error, with its message, when the check still says so.
        py::gil_scoped_release release;
        stop_check();
      }
      // Covers a check that raised during the transfer but no longer does: the stop still holds,
      // only without the check's message.
      throw ExecutionCancelled();
    }
    // A list of pairs, not a dict, keeps the order and repeated names. ResponseHeaders does the
    // joining: ("Vary", "A") followed by ("vary", "B") ends up as "Vary" with the value "A, B".
    py::list headers_out;
    for (const auto& [name, value] : answer.headers) {
      headers_out.append(py::make_tuple(python::text_of(name), python::text_of(value)));
    }
    // The order is the one APIConnection.request unpacks: status, headers, content. The body stays
    // bytes, so binary answers arrive unchanged and decoding is left to `text` and `json()`.
    return py::make_tuple(answer.status_code, headers_out, py::bytes(answer.body));
  });
  py::object cls = runtime_item("APIConnection");
  // Details and variables are read once, when the connection object is made, not each time the
  // script looks at them.
  return cls(send, to_py(Value(std::make_shared<ValueMap>(connection.script_connection_details()))),
             to_py(Value(std::make_shared<ValueMap>(connection.script_variable_dictionary()))));
}

// Goes through the stored form, whose "type_name" entry selects the Python class: "list" gives a
// ListQuery, "combined_standard" recurses into its sub-queries. A type name missing from
// `_QUERY_KINDS` raises KeyError, so a new kind of filter needs a class there too. Without a
// filter `context.query` is None.
py::object make_query(const filter::Query* query) {
  if (query == nullptr) return py::none();
  return runtime_item("_query_from_stored")(python::to_py(query->to_value()));
}

// Without a logger the script sees None, not a silent logger, so a script that may run without one
// has to test for it.
py::object make_logger(Logging* logger, const ScriptConnection& connection, std::shared_ptr<RequestsInFlight> uses) {
  if (logger == nullptr) return py::none();
  const ScriptConnection* masking = &connection;
  py::cpp_function write([logger, masking, uses](const std::string& level, py::object message) {
    // Done before while_open because str() needs the GIL; from there on only the C++ string is
    // used.
    std::string text = python::utf8_of(py::str(message));
    while_open(*uses, [&] {
      // Masking comes before the choice of level, so no branch can log the unmasked text. It
      // happens per message, inside the counted use, since the connection must still exist for it.
      text = masking->mask_credentials(std::move(text));
      if (level == "debug") {
        logger->debug(text);
      } else if (level == "warning") {
        logger->warning(text);
      } else if (level == "error") {
        logger->error(text);
      } else if (level == "critical") {
        logger->critical(text);
      } else {
        // Takes "info" and also any level name not listed above, so a message with an unknown
        // level is still logged.
        logger->info(text);
      }
    });
  });
  py::object cls = runtime_item("ScriptLogger");
  return cls(write);
}

// An unset check becomes None, which keeps a script from calling an empty std::function.
py::object make_stop_check(const StopCheck& stop_check, std::shared_ptr<RequestsInFlight> uses) {
  if (!stop_check) return py::none();
  // When the check throws to signal a stop, the exception unwinds through while_open, which still
  // counts the use down and retakes the GIL before Python sees it. The explicit name gives the
  // function a readable `__name__`.
  return py::cpp_function([stop_check, uses]() { while_open(*uses, [&] { stop_check(); }); },
                          py::name("stop_check"));
}

// Without an execution the context's `shared_artifact_dir` is None, and `shared_artifact_path()`
// raises RuntimeError.
py::object make_execution(const projects::Execution* execution, std::shared_ptr<RequestsInFlight> uses) {
  if (execution == nullptr) return py::none();
  // The folder is asked for each time the script reads it, not when the context is built. It comes
  // out of while_open as a std::string and is turned into a Python str only afterwards, with the
  // GIL held again.
  py::cpp_function dir([execution, uses]() -> std::string {
    return while_open(*uses, [&] { return execution->shared_artifact_dir(); });
  });
  py::object cls = runtime_item("Execution");
  return cls(dir);
}

}  // namespace vx::adaptors::api::script_python
