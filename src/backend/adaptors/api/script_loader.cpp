#include "backend/adaptors/api/script_loader.hpp"

#include <Python.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "backend/adaptors/api/script_python.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/data_model/python_models.hpp"
#include "backend/formula/function_files.hpp"
#include "backend/formula/safe_builtins.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"
#include "backend/python/python_error.hpp"

namespace vx::adaptors::api {

namespace script_python {

// Checking, loading and running, and the header and return-type rules.
// Loaders answer (0, execute, is_coroutine) or (1, message) so that the
// caller raises the message as its own error kind.
const char* loader_source() {
  return R"PY(
import ast as _ast
import contextvars as _contextvars
import inspect as _inspect
import re as _re
import sys as _sys
import traceback as _traceback


def validate_script_source(code, filename="<script>"):
    # A parse costs memory in proportion to the text: a script longer than
    # any route takes (a file written by other means) is not parsed at all.
    if len(code) > _MAX_SCRIPT_CHARACTERS:
        return [f"Script should have at most {_MAX_SCRIPT_CHARACTERS} characters"]
    try:
        tree = _ast.parse(code, filename=filename)
    except SyntaxError as e:
        return [f"Syntax error: {e}"]
    except ValueError as e:
        # A NUL in the source: later interpreters call it a syntax error too.
        return [f"Syntax error: {e}"]
    except (RecursionError, MemoryError) as e:
        # Text nested deeper than the parser goes ("-" * 10000 + "1", a long
        # chain of additions) is refused by the parser itself; the
        # MemoryError of its own stack comes without a message.
        return [f"Syntax error: {str(e) or 'source nested too deeply to parse'}"]
    errors = []
    # ast.walk visits breadth-first: top-level statements before nested ones.
    for node in _ast.walk(tree):
        if isinstance(node, _ast.Import):
            for alias in node.names:
                if alias.name not in _IMPORTABLE_PACKAGES:
                    errors.append(f"Importing '{alias.name}' is not allowed.")
        elif isinstance(node, _ast.ImportFrom) and node.module:
            first = node.module.split(".")[0]
            if first not in _IMPORTABLE_PACKAGES:
                errors.append(f"Importing from '{first}' is not allowed.")
    if not any(isinstance(n, (_ast.FunctionDef, _ast.AsyncFunctionDef)) and n.name == "execute"
               for n in tree.body):
        errors.append("Script must contain an 'execute' function.")
    return errors


def _basename(path):
    return path.rsplit("/", 1)[-1]


def _load_script(filepath, builtins, vxn_functions, constants):
    with open(filepath, encoding="utf-8") as f:
        code = f.read()
    errors = validate_script_source(code, filepath)
    if errors:
        return (1, f"Validation errors in script '{_basename(filepath)}': {'; '.join(errors)}")
    try:
        compiled = compile(code, filepath, "exec", dont_inherit=True)
    except SyntaxError as e:
        return (1, f"Syntax error in script '{filepath}': {e}")
    namespace = {"__builtins__": dict(builtins)}
    namespace.update(vxn_functions)
    namespace.update(constants)
    try:
        exec(compiled, namespace, namespace)
    except Exception as e:
        return (1, f"Error executing script '{filepath}': {e}")
    execute = namespace.get("execute")
    if execute is None:
        return (1, f"Script '{filepath}' does not define an 'execute' function.")
    return (0, execute, _inspect.iscoroutinefunction(execute))


_STOP_POLL_SECONDS = 0.05
_loops = _threading.local()


def _private_loop():
    loop = getattr(_loops, "loop", None)
    if loop is None or loop.is_closed():
        loop = _asyncio.new_event_loop()
        _loops.loop = loop
    return loop


def _settle(loop):
    # Work the script left behind must not run into the next call.
    pending = [t for t in _asyncio.all_tasks(loop) if not t.done()]
    for t in pending:
        t.cancel()
    if pending:
        loop.run_until_complete(_asyncio.gather(*pending, return_exceptions=True))


def _await_script(coro, timeout, stop_requested):
    loop = _private_loop()
    task = loop.create_task(coro)
    why = []
    handles = []

    def expire():
        if not task.done():
            why.append("timeout")
            task.cancel()

    def poll():
        if task.done():
            return
        if stop_requested():
            why.append("stop")
            task.cancel()
        else:
            handles.append(loop.call_later(_STOP_POLL_SECONDS, poll))

    if timeout:
        handles.append(loop.call_later(timeout, expire))
    if stop_requested is not None:
        handles.append(loop.call_later(_STOP_POLL_SECONDS, poll))
    # A request may hold up the loop only where no time limit must fire.
    _direct.allowed = not timeout
    try:
        result = loop.run_until_complete(task)
    except _asyncio.CancelledError:
        if why:
            return (why[0],)
        raise
    finally:
        _direct.allowed = False
        for h in handles:
            h.cancel()
        _settle(loop)
    if why:
        return (why[0],)
    return ("ok", result)


def _run_script(execute, is_coroutine, context, timeout, stop_requested, mask=None):
    masking = _output_mask.set(mask)
    try:
        if is_coroutine:
            return _await_script(execute(context), timeout, stop_requested)
        return ("ok", execute(context))
    except Exception as e:
        return ("error", e, str(e), "".join(_traceback.format_exception(e)))
    finally:
        _output_mask.reset(masking)


# What a script prints goes to the process's own streams, and from there
# to the console: through the mask of the script being run, when one is.
_output_mask = _contextvars.ContextVar("_output_mask", default=None)


class _MaskedStream:
    def __init__(self, stream):
        self._stream = stream

    def write(self, text):
        mask = _output_mask.get()
        if mask is not None and isinstance(text, str):
            text = mask(text)
        return self._stream.write(text)

    def __getattr__(self, name):
        return getattr(self._stream, name)


for _name in ("stdout", "stderr"):
    _stream = getattr(_sys, _name, None)
    if _stream is not None and not isinstance(_stream, _MaskedStream):
        setattr(_sys, _name, _MaskedStream(_stream))


def _return_type_problem(result, expected_type, action_name, script_file):
    expected = expected_type.__name__
    if result is None:
        return f"Script '{script_file}' returned None for '{action_name}' action. Expected: {expected}"
    if expected_type is list:
        ok = isinstance(result, list)
    elif expected_type is int:
        ok = isinstance(result, (int, float))
    else:
        ok = isinstance(result, expected_type)
    if ok:
        return None
    return (f"Script '{script_file}' returned {type(result).__name__} for '{action_name}' action. "
            f"Expected: {expected}")


_LABEL_TO_ACTION = {
    "Extract": "extract",
    "Extract Single Record": "extract_single",
    "Source Count": "source_count",
    "Insert": "insert",
    "Insert Multiple": "insert_multiple",
    "Update": "update",
    "Update Multiple": "update_multiple",
    "Field Metadata": "field_metadata",
    "Choice Field Metadata": "choice_field_metadata",
    "Extract Attachment Metadata": "extract_attachment_metadata",
    "Extract Attachment": "extract_attachment",
    "Insert Attachment": "insert_attachment",
}
_HEADER = _re.compile(r"Script action for:\s*(.+)")


def _parse_action_type(code):
    match = _HEADER.search(code[:500])
    if match is None:
        return None
    label = match.group(1).strip()
    return _LABEL_TO_ACTION.get(label, label.lower().replace(" ", "_"))


def _script_info(path, name):
    try:
        with open(path, encoding="utf-8") as f:
            code = f.read()
        errors = validate_script_source(code, name)
        return (name, _parse_action_type(code), not errors, errors)
    except Exception as e:
        return (name, None, False, [str(e)])
)PY";
}

}  // namespace script_python

namespace {

namespace py = pybind11;
using python::object_of;
using python::PyRef;
using python::ref_of;
using python::text_of;
using python::utf8_of;

struct LoadedScript {
  double mtime = 0;
  PyRef execute;
  bool coroutine = false;
};

// The cache and the per-path load locks. `map_mutex` is never held while
// the GIL is taken or awaited, so a thread holding the GIL may take it.
struct ScriptCache {
  std::mutex map_mutex;
  std::map<std::string, std::shared_ptr<const LoadedScript>, std::less<>> entries;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> load_locks;
};

ScriptCache& cache() {
  static auto* made = new ScriptCache();  // lives as long as the process
  return *made;
}

// The namespace parts every script starts from: the built-ins with the
// standard import function, the system's functions and the model classes.
struct NamespaceParts {
  py::object builtins;
  py::object vxn_functions;
  py::dict constants;
};

const NamespaceParts& namespace_parts() {
  static std::once_flag once;
  static std::atomic<NamespaceParts*> made{nullptr};
  return pymodels::made_once(once, made, [] {
    const auto& tables = formula::builtin_tables();
    py::dict builtins;
    for (auto [k, v] : object_of(tables.safe_builtins).cast<py::dict>()) builtins[k] = v;
    builtins["__import__"] = py::module_::import("builtins").attr("__import__");
    py::dict constants;
    for (const char* name :
         {"Attachment", "AttachmentMetadata", "Field", "Record", "Variable", "DataTypes", "ScriptContext"}) {
      constants[name] = script_python::runtime_item(name);
    }
    return NamespaceParts{builtins, object_of(tables.vxn_functions), constants};
  });
}

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The modification time as Python's os.stat gives it, or none when nothing
// exists at the path.
std::optional<double> modification_time(const std::string& filepath) {
  struct stat st{};
  if (::stat(filepath.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw OSError("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" + filepath + "'");
  }
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

std::shared_ptr<const LoadedScript> cached(const std::string& filepath, double mtime) {
  std::lock_guard lock(cache().map_mutex);
  auto it = cache().entries.find(filepath);
  if (it != cache().entries.end() && it->second->mtime == mtime) return it->second;
  return nullptr;
}

std::shared_ptr<const LoadedScript> load_fresh(const std::string& filepath, double mtime) {
  python::Gil gil;
  return python::translate_errors([&] {
    const auto& parts = namespace_parts();
    py::object load = script_python::runtime_item("_load_script");
    py::tuple answer = load(text_of(filepath), parts.builtins, parts.vxn_functions, parts.constants);
    if (answer[0].cast<int>() != 0) throw ScriptLoadError(utf8_of(py::object(answer[1])));
    auto loaded = std::make_shared<LoadedScript>();
    loaded->mtime = mtime;
    loaded->execute = ref_of(py::object(answer[1]));
    loaded->coroutine = answer[2].cast<bool>();
    return std::shared_ptr<const LoadedScript>(std::move(loaded));
  });
}

std::shared_ptr<const LoadedScript> load(const std::string& filepath) {
  // Locks are taken without the GIL (a loader waits for the GIL while
  // holding its path's lock).
  std::optional<python::GilRelease> release;
  if (python::holds_gil()) release.emplace();
  const auto mtime = modification_time(filepath);
  if (!mtime) throw ScriptLoadError("Script file not found: " + filepath);
  if (auto hit = cached(filepath, *mtime)) return hit;
  std::shared_ptr<std::mutex> path_lock;
  {
    std::lock_guard lock(cache().map_mutex);
    auto& slot = cache().load_locks[filepath];
    if (!slot) slot = std::make_shared<std::mutex>();
    path_lock = slot;
  }
  std::lock_guard loading(*path_lock);
  // Another run may have loaded this very version meanwhile.
  if (auto hit = cached(filepath, *mtime)) return hit;
  auto loaded = load_fresh(filepath, *mtime);
  std::lock_guard lock(cache().map_mutex);
  cache().entries[filepath] = loaded;
  return loaded;
}

[[noreturn]] void throw_script_failure(const std::string& filepath, py::tuple answer) {
  // A failed request keeps its own message; anything else is the script's.
  try {
    python::throw_exception_object(py::object(answer[1]));
  } catch (const ScriptExecutionError&) {
    throw;
  } catch (const std::exception&) {
  }
  throw ScriptExecutionError("Error in script '" + base_name(filepath) + "': " + utf8_of(py::object(answer[2])) + "\n" +
                             utf8_of(py::object(answer[3])));
}

}  // namespace

std::vector<std::string> validate_script_source(const std::string& code, const std::string& filename) {
  python::Gil gil;
  return python::translate_errors([&] {
    py::object check = script_python::runtime_item("validate_script_source");
    std::vector<std::string> out;
    for (py::handle e : check(text_of(code), text_of(filename))) out.push_back(utf8_of(e));
    return out;
  });
}

PyRef load_script(const std::string& filepath) {
  auto loaded = load(filepath);
  return loaded->execute;
}

PyRef run_script(const std::string& filepath, const PyRef& context, std::optional<std::int64_t> timeout_seconds,
                 const StopCheck& stop_check, const std::function<std::string(std::string)>& mask_output) {
  auto loaded = load(filepath);
  python::Gil gil;
  py::tuple answer = python::translate_errors([&] {
    py::object run = script_python::runtime_item("_run_script");
    py::object stop_requested = py::none();
    if (stop_check && loaded->coroutine) {
      stop_requested = py::cpp_function([stop_check]() {
        py::gil_scoped_release release;
        try {
          stop_check();
          return false;
        } catch (const ExecutionCancelled&) {
          return true;
        }
      });
    }
    py::object timeout = py::none();
    if (timeout_seconds && *timeout_seconds != 0) timeout = py::int_(*timeout_seconds);
    py::object mask = py::none();
    if (mask_output) {
      mask = py::cpp_function([mask_output](const std::string& text) { return mask_output(text); });
    }
    return py::tuple(run(object_of(loaded->execute), loaded->coroutine, object_of(context), timeout,
                            stop_requested, mask));
  });
  const std::string outcome = utf8_of(py::object(answer[0]));
  if (outcome == "ok") return ref_of(py::object(answer[1]));
  if (outcome == "timeout") {
    throw ScriptExecutionError("Script '" + base_name(filepath) + "' timed out after " +
                               std::to_string(*timeout_seconds) + " seconds.");
  }
  if (outcome == "stop") {
    {
      // The stop's own error, with its message, when the check still says so.
      python::GilRelease release;
      stop_check();
    }
    throw ExecutionCancelled();
  }
  throw_script_failure(filepath, answer);
}

void clear_cache() {
  std::lock_guard lock(cache().map_mutex);
  cache().entries.clear();
}

void validate_return_type(const PyRef& result, const PyRef& expected_type, std::string_view action_name,
                          std::string_view script_file) {
  python::Gil gil;
  python::translate_errors([&] {
    py::object check = script_python::runtime_item("_return_type_problem");
    py::object problem = check(object_of(result), object_of(expected_type), text_of(action_name),
                                  text_of(script_file));
    if (!problem.is_none()) throw ScriptReturnTypeError(utf8_of(problem));
  });
}

std::vector<std::string> list_scripts(const std::string& adaptor_directory) {
  const std::filesystem::path folder = std::filesystem::path(adaptor_directory) / "scripts";
  std::vector<std::string> names;
  if (!std::filesystem::is_directory(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.size() >= 3 && name.compare(name.size() - 3, 3, ".py") == 0 && name.front() != '_') {
      names.push_back(std::move(name));
    }
  }
  // Byte order of UTF-8 is code-point order.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> parse_action_type(const std::string& code) {
  python::Gil gil;
  return python::translate_errors([&]() -> std::optional<std::string> {
    py::object parse = script_python::runtime_item("_parse_action_type");
    py::object found = parse(text_of(code));
    if (found.is_none()) return std::nullopt;
    return utf8_of(found);
  });
}

Value ScriptInfo::to_json() const { return model::to_value(*this); }

const model::SchemaBase& ScriptInfo::model_schema() {
  using C = ScriptInfo;
  static const auto& schema = model::Schema<C>::define("ScriptInfo")
                                  .field("filename", &C::filename).required()
                                  .field("action_type", &C::action_type).required()
                                  .field("valid", &C::valid).required()
                                  .field("errors", &C::errors).required();
  return schema;
}

std::vector<ScriptInfo> list_scripts_info(const std::string& adaptor_directory) {
  const auto names = list_scripts(adaptor_directory);
  const std::filesystem::path folder = std::filesystem::path(adaptor_directory) / "scripts";
  std::vector<ScriptInfo> out;
  python::Gil gil;
  python::translate_errors([&] {
    py::object info = script_python::runtime_item("_script_info");
    for (const auto& name : names) {
      py::tuple entry = info(text_of((folder / name).string()), text_of(name));
      ScriptInfo item;
      item.filename = name;
      if (!entry[1].is_none()) item.action_type = utf8_of(py::object(entry[1]));
      item.valid = entry[2].cast<bool>();
      for (py::handle e : entry[3]) item.errors.push_back(utf8_of(e));
      out.push_back(std::move(item));
    }
  });
  return out;
}

}  // namespace vx::adaptors::api
