/*
 * Loads adaptor scripts from disk, runs their execute function and masks what they print. The
 * Python text at the top does the work inside the interpreter; the C++ functions after it fetch
 * its functions by name under the GIL and turn their answers into results or typed errors. A run
 * first goes through load, which reuses a cached execute while the file's modification time is
 * unchanged, and then through _run_script, which drives a coroutine on a loop private to the
 * thread. RunMask joins both sides: Python holds it in a capsule and asks it for credentials
 * whenever output is written.
 */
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

#include "backend/adaptors/api/credentials.hpp"
#include "backend/adaptors/api/script_python.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/data_model/python_models.hpp"
#include "backend/formula/function_files.hpp"
#include "backend/formula/safe_builtins.hpp"
#include "backend/logging/console_relay.hpp"
#include "backend/logging/secret_masking.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"
#include "backend/python/python_error.hpp"

namespace vx::adaptors::api {

namespace script_python {

// Checking, loading and running, and the header and return-type rules.
// Loaders answer (0, execute, is_coroutine) or (1, message) so that the
// caller raises the message as its own error kind.
const char* loader_source() {
  // The text neither imports _asyncio and _threading nor defines _direct, _mask_output,
  // _MAX_SCRIPT_CHARACTERS or _IMPORTABLE_PACKAGES, so the namespace that executes it must supply
  // them; _threading and _mask_output are needed already while it executes, the others once its
  // functions are called. Executing it also changes the process: sys.stdout and sys.stderr become
  // _MaskedStream objects and Thread.start is replaced. Both steps check for an earlier
  // replacement first, so a second execution does not wrap them twice. The C++ code finds
  // functions here by their string names and reads their tuples by position, so both must change
  // together.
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
    if mask is not None:
        _begin_output(mask)
    try:
        if is_coroutine:
            return _await_script(execute(context), timeout, stop_requested)
        return ("ok", execute(context))
    except Exception as e:
        return ("error", e, str(e), "".join(_traceback.format_exception(e)))
    finally:
        _output_mask.reset(masking)
        if mask is not None:
            _end_output(mask)


# What a script prints goes to the process's own streams, and from there to
# the console, through the masks of the scripts it may come from: the mask
# of the script being run on this thread and its loop's tasks (a context
# variable), else those a thread took from the one that started it, and
# those of every script running now (a thread another way started, or a
# pool's thread reused). A mask is a handle of the native side; once its
# run ends it masks with the credentials its connection held then, so a
# thread that outlives its script keeps masking what it prints.
_output_mask = _contextvars.ContextVar("_output_mask", default=None)
_running_lock = _threading.Lock()
_running_masks = ()  # replaced whole under the lock; read without it


def _begin_output(mask):
    global _running_masks
    with _running_lock:
        _running_masks = _running_masks + (mask,)


def _end_output(mask):
    # What the run's own thread still holds is written before the run ends,
    # and so is what threads that have ended left; a thread still running
    # keeps its unfinished line, which may be the start of a secret.
    global _running_masks
    for stream in _masked_streams:
        stream._write_out_finished()
    with _running_lock:
        _running_masks = tuple(m for m in _running_masks if m is not mask)


def _masks_here():
    own = _output_mask.get()
    if own is not None:
        return (own,)
    taken = getattr(_threading.current_thread(), "_vx_output_masks", ())
    running = _running_masks
    if not running:
        return taken
    return taken + tuple(m for m in running if not any(m is t for t in taken))


_plain_thread_start = _threading.Thread.start


def _thread_start(self):
    # A new thread does not inherit the context: it takes the masks of the
    # code that starts it, and what it leaves unfinished is written when it
    # ends.
    own = _output_mask.get()
    masks = (own,) if own is not None else getattr(_threading.current_thread(), "_vx_output_masks", ())
    if masks:
        self._vx_output_masks = masks
        run = self.run

        def run_then_write_out():
            try:
                run()
            finally:
                for stream in _masked_streams:
                    stream._write_out(_threading.current_thread())

        self.run = run_then_write_out
    return _plain_thread_start(self)


if not getattr(_threading.Thread.start, "_vx_takes_masks", False):
    _thread_start._vx_takes_masks = True
    _threading.Thread.start = _thread_start


def _masked(text, masks, whole):
    # (what to write, what stays held): the native masker sees every mask's
    # credentials at once. Text the encoder cannot take (a lone surrogate)
    # travels as it would to the stream's own encoder.
    shown, rest = _mask_output(text.encode("utf-8", "surrogatepass"), masks, whole)
    return shown.decode("utf-8", "surrogatepass"), rest.decode("utf-8", "surrogatepass")


class _HeldLine:
    # The text (or bytes) a writer wrote since its last complete line, and
    # every mask that was in force while it wrote it.
    __slots__ = ("masks", "parts", "size", "kind")

    def __init__(self, kind):
        self.masks = []
        self.parts = []
        self.size = 0
        self.kind = kind

    def add(self, masks, text):
        for m in masks:
            if not any(m is h for h in self.masks):
                self.masks.append(m)
        self.parts.append(text)
        self.size += len(text)

    def take(self, everything):
        # The masked text ready to be written: every complete line, or all
        # of it; past the bound, all but a tail long enough that a secret
        # starting before the cut is seen whole and masked whole.
        mask, empty, newline = self.kind
        text = empty.join(self.parts)
        if everything:
            shown, rest = mask(text, self.masks, True)
        else:
            end = text.rfind(newline) + 1
            shown = mask(text[:end], self.masks, True)[0] if end else empty
            rest = text[end:]
            if len(rest) >= _HELD_LINE_BOUND:
                head, rest = mask(rest, self.masks, False)
                shown += head
        self.parts = [rest] if rest else []
        self.size = len(rest)
        return shown


_HELD_LINE_BOUND = 65536
_TEXT = (_masked, "", "\n")
_BYTES = (_mask_output, b"", b"\n")


def _writer_here():
    # Whose unfinished line a write continues: the thread's, or on a thread
    # running an event loop, the task's, so that tasks taking turns each
    # keep their own line.
    thread = _threading.current_thread()
    try:
        task = _asyncio.current_task()
    except RuntimeError:
        task = None
    return (thread, task)


class _HeldLines:
    # What each writer has not finished, of one stream's text or of the
    # bytes under it, held until its line ends, then masked and handed to
    # `emit`.
    def __init__(self, kind, emit):
        self._kind = kind
        self._emit = emit
        self._held = {}  # (thread, task or None) -> _HeldLine
        self._lock = _threading.RLock()

    def write(self, text):
        masks = _masks_here()
        if not masks and not self._held:
            self._emit(text, False)
            return
        writer = _writer_here()
        out = self._kind[1]
        with self._lock:
            held = self._held.get(writer)
            if held is None and masks:
                held = self._held[writer] = _HeldLine(self._kind)
            if held is None:
                out = text
            else:
                held.add(masks, text)
                if self._kind[2] in text or held.size >= _HELD_LINE_BOUND:
                    out = held.take(False)
                if not held.size:
                    del self._held[writer]
        if out:
            # A line a script finished reaches the console as it is made,
            # as on a terminal, not when a buffer fills or the process ends.
            self._emit(out, True)

    def write_out(self, thread):
        with self._lock:
            outs = [self._held.pop(w).take(True) for w in list(self._held) if w[0] is thread]
        out = self._kind[1].join(outs)
        if out:
            self._emit(out, True)

    def write_out_finished(self):
        current = _threading.current_thread()
        outs = []
        with self._lock:
            for writer in list(self._held):
                thread = writer[0]
                if thread is current or not thread.is_alive():
                    outs.append(self._held.pop(writer).take(True))
        out = self._kind[1].join(outs)
        if out:
            self._emit(out, True)


class _MaskedBytes:
    # The bytes under a masked stream, held and masked as its text is, and
    # written beneath it as the bytes they are, after what the stream has
    # written so far.
    def __init__(self, stream):
        self._masked = stream
        self._lines = _HeldLines(_BYTES, self._emit)

    def _emit(self, data, flush):
        stream = self._masked._stream
        stream.flush()
        stream.buffer.write(data)
        if flush:
            stream.buffer.flush()

    def write(self, data):
        data = bytes(data)
        self._lines.write(data)
        return len(data)

    def writelines(self, lines):
        for line in lines:
            self.write(line)

    def flush(self):
        # An unfinished line stays held, as the stream's own does.
        return self._masked._stream.buffer.flush()

    def writable(self):
        return True

    def readable(self):
        return False

    def seekable(self):
        return False

    def isatty(self):
        return False

    @property
    def closed(self):
        return self._masked._stream.closed

    def __getattr__(self, name):
        return getattr(self._masked._stream.buffer, name)


class _MaskedStream:
    def __init__(self, stream):
        self._stream = stream
        self._lines = _HeldLines(_TEXT, self._emit)
        self.buffer = _MaskedBytes(self)

    def _emit(self, text, flush):
        self._stream.write(text)
        if flush:
            self._stream.flush()

    def write(self, text):
        if not isinstance(text, str):
            return self._stream.write(text)
        self._lines.write(text)
        return len(text)

    def writelines(self, lines):
        for line in lines:
            self.write(line)

    def flush(self):
        # An unfinished line stays held: what follows may finish a secret it
        # starts.
        return self._stream.flush()

    def _write_out(self, thread):
        self._lines.write_out(thread)
        self.buffer._lines.write_out(thread)

    def _write_out_finished(self):
        self._lines.write_out_finished()
        self.buffer._lines.write_out_finished()

    def __getattr__(self, name):
        return getattr(self._stream, name)


_masked_streams = []
for _name in ("stdout", "stderr"):
    _stream = getattr(_sys, _name, None)
    if _stream is not None and not isinstance(_stream, _MaskedStream):
        _stream = _MaskedStream(_stream)
        setattr(_sys, _name, _stream)
    if isinstance(_stream, _MaskedStream):
        _masked_streams.append(_stream)
        # The interpreter's own streams are the same ones, masked alike.
        setattr(_sys, "__" + _name + "__", _stream)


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

// The credentials what one run's script prints is masked with: its
// connection's, asked afresh while the run lasts and kept as they were at
// its end, for threads the script left running. Python holds it as a
// capsule, which may outlive the run and the connection.
class RunMask {
 public:
  // The function is stored, not called: credentials are asked for at each write, so one that
  // changes during the run is masked with its current value.
  explicit RunMask(std::function<std::vector<std::string>()> live) : live_(std::move(live)) {}

  // The lock stays held while live_ runs. That is what lets end() promise its caller that no call
  // into the connection is still under way once it returns.
  [[nodiscard]] std::vector<std::string> secrets() const {
    std::lock_guard lock(mutex_);
    return live_ ? live_() : kept_;
  }

  // Called before what `live` reaches goes away.
  void end() noexcept {
    // Waits for a secrets() call in progress on another thread, such as one a script started,
    // before the source is switched.
    std::lock_guard lock(mutex_);
    // A second call changes nothing, so the credentials kept by the first one stay.
    if (!live_) return;
    try {
      kept_ = live_();
    } catch (...) {
      // Kept as the last ask found them, rather than shown in clear.
    }
    // From here on secrets() answers from kept_, and whatever the function had captured is let go.
    live_ = nullptr;
  }

 private:
  // Mutable because secrets() is const yet has to lock.
  mutable std::mutex mutex_;
  // Set while the run lasts and empty afterwards; kept_ is read only once this is empty.
  std::function<std::vector<std::string>()> live_;
  std::vector<std::string> kept_;
};

// PyCapsule_GetPointer compares this name, so some other capsule passed as a mask is refused
// instead of being cast. A capsule stores the pointer to its name and not a copy, which is why the
// name must last as long as the process.
constexpr const char* kRunMaskCapsule = "vexilon.script_output_mask";

// Wraps a shared owner of the mask for Python. The caller must hold the GIL. Threads a script left
// running may keep the capsule after run_script has returned, and the RunMask then lives until the
// last of them drops it.
py::object run_mask_capsule(const std::shared_ptr<RunMask>& mask) {
  // A capsule carries one raw pointer, so the shared_ptr itself goes on the heap and the capsule's
  // destructor deletes it.
  auto* held = new std::shared_ptr<RunMask>(mask);
  PyObject* capsule = PyCapsule_New(held, kRunMaskCapsule, [](PyObject* self) {
    // Gives up the capsule's share only; the RunMask goes with it if run_script's own share is
    // already gone.
    delete static_cast<std::shared_ptr<RunMask>*>(PyCapsule_GetPointer(self, kRunMaskCapsule));
  });
  // Without a capsule there is no destructor to run, so the holder is deleted by hand before the
  // Python error is thrown on.
  if (capsule == nullptr) {
    delete held;
    throw py::error_already_set();
  }
  // PyCapsule_New returned a new reference, which is taken over as it is; adding another one would
  // keep the capsule alive for ever.
  return py::reinterpret_steal<py::object>(capsule);
}

// A line held longer than this many bytes is written out in parts, all but
// a tail that holds any secret form starting before the cut whole: 32 KiB,
// or 32 bytes a byte of the longest secret (its most spread-out forms, a
// character percent-encoded three times over or as an escaped markup
// reference, take fewer).
std::size_t held_tail(const std::vector<std::string>& secrets) {
  // Secrets of up to 1024 bytes leave the floor in force: a longest of 40 gives 1280, so 32768 is
  // returned. A longest of 2000 gives 64000. With no secrets the result is 32768 too.
  std::size_t longest = 0;
  for (const auto& s : secrets) longest = std::max(longest, s.size());
  return std::max<std::size_t>(32768, 32 * longest);
}

}  // namespace

namespace script_python {

// Makes the Python callable that takes bytes, masks and a flag and returns two byte strings: the
// masked text that may be written now, and the raw remainder that _HeldLine.take keeps for the
// next round. The remainder has to stay unmasked, because it is joined with later text and
// searched again.
py::object output_masker() {
  return py::cpp_function([](const py::bytes& text, const py::iterable& masks, bool whole) {
    // The credentials of every mask are pooled and applied in one pass, since text printed by a
    // plain thread may belong to more than one running script.
    std::vector<std::string> secrets;
    for (py::handle m : masks) {
      auto* held = static_cast<std::shared_ptr<RunMask>*>(PyCapsule_GetPointer(m.ptr(), kRunMaskCapsule));
      // A null pointer means that Python's error indicator is already set, for a wrong object or a
      // wrong capsule name; this carries that error on.
      if (held == nullptr) throw py::error_already_set();
      for (auto& s : (*held)->secrets()) {
        // Two runs on one connection bring the same credentials, so repeats are dropped here. The
        // order of first appearance is kept.
        if (std::find(secrets.begin(), secrets.end(), s) == secrets.end()) secrets.push_back(std::move(s));
      }
    }
    std::string whole_text = text;
    // Complete lines and final leftovers come this way. They are masked to their end and nothing
    // is held back, hence the empty second item.
    if (whole) {
      return py::make_tuple(py::bytes(mask_secrets(std::move(whole_text), secrets, CurrentCredentials::kMask)),
                            py::bytes(""));
    }
    const std::size_t tail = held_tail(secrets);
    // The sizes are unsigned, so a text shorter than the tail must give 0 and not wrap round. A
    // held line of 65536 bytes with a tail of 32768 gives 32768; with a longest secret of 3000
    // bytes the tail is 96000 and the result 0.
    const std::size_t keep = whole_text.size() > tail ? whole_text.size() - tail : 0;
    // used is a position in the unmasked text, not the length of head: masking changes lengths, so
    // the remainder must be cut from the input at used.
    auto [head, used] = mask_secrets_prefix(whole_text, keep, secrets, CurrentCredentials::kMask);
    return py::make_tuple(py::bytes(head), py::bytes(whole_text.substr(used)));
  });
}

}  // namespace script_python

namespace {
using python::object_of;
using python::PyRef;
using python::ref_of;
using python::text_of;
using python::utf8_of;

// One loaded version of a script file, not changed once it is in the cache. Runs share the same
// execute and with it the script's global namespace, so a module-level variable set by one run is
// seen by the next until the file is loaded again.
struct LoadedScript {
  // The modification time read before the file was loaded, compared for equality to tell whether
  // this version still holds.
  double mtime = 0;
  PyRef execute;
  bool coroutine = false;
};

// The cache and the per-path load locks. `map_mutex` is never held while
// the GIL is taken or awaited, so a thread holding the GIL may take it.
struct ScriptCache {
  // Guards both maps, for short lookups and changes only. Reading and executing a script happens
  // outside it, so a slow script does not hold up lookups of others.
  std::mutex map_mutex;
  std::map<std::string, std::shared_ptr<const LoadedScript>, std::less<>> entries;
  // One mutex for each path, so different scripts load side by side while runs of the same one
  // wait. A path's mutex is taken first and map_mutex inside it; taking them the other way round
  // could deadlock.
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> load_locks;
};

ScriptCache& cache() {
  // Never deleted, so no destructor drops Python references while the process exits, when the
  // interpreter may already be gone. Initialising a function's static is thread-safe, so the first
  // callers may race.
  static auto* made = new ScriptCache();  // lives as long as the process
  return *made;
}

// The namespace parts every script starts from: the built-ins with the
// standard import function, the system's functions and the model classes.
struct NamespaceParts {
  // _load_script copies these three into a new dict for each script, so a global that one script
  // assigns does not appear in another. The objects inside them are shared.
  py::object builtins;
  py::object vxn_functions;
  // Merged last, so a model class wins over a function of the same name.
  py::dict constants;
};

// Builds the parts at the first load and returns the same ones afterwards. The GIL must be held,
// as load_fresh does, because Python objects are created here.
const NamespaceParts& namespace_parts() {
  static std::once_flag once;
  static std::atomic<NamespaceParts*> made{nullptr};
  return pymodels::made_once(once, made, [] {
    const auto& tables = formula::builtin_tables();
    py::dict builtins;
    // Copied entry by entry into a dict of its own, so that the import function added next does
    // not end up in the formula tables.
    for (auto [k, v] : object_of(tables.safe_builtins).cast<py::dict>()) builtins[k] = v;
    // An import statement looks up __import__ in the built-ins of the code it runs in. Without
    // this entry even an allowed import would fail with an ImportError.
    builtins["__import__"] = py::module_::import("builtins").attr("__import__");
    py::dict constants;
    for (const char* name :
         {"Attachment", "AttachmentMetadata", "Field", "Record", "Variable", "DataTypes", "ScriptContext"}) {
      constants[name] = script_python::runtime_item(name);
    }
    return NamespaceParts{builtins, object_of(tables.vxn_functions), constants};
  });
}

// Used for messages: /data/scripts/load.py gives load.py, and a path without a slash comes back
// whole.
std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The modification time as Python's os.stat gives it, or none when nothing
// exists at the path.
std::optional<double> modification_time(const std::string& filepath) {
  struct stat st{};
  if (::stat(filepath.c_str(), &st) != 0) {
    // A missing file or parent folder is an ordinary answer, which load reports as a script not
    // found. Other failures, such as a folder that may not be searched, are thrown with the
    // system's own text.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw OSError("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" + filepath + "'");
  }
  // Seconds and nanoseconds become one number: 1700000000 s and 500000000 ns give 1700000000.5.
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

// Returns null both for an unknown path and for another version. The returned pointer keeps its
// script alive even if the entry is replaced or cleared while a run still uses it.
std::shared_ptr<const LoadedScript> cached(const std::string& filepath, double mtime) {
  std::lock_guard lock(cache().map_mutex);
  auto it = cache().entries.find(filepath);
  // Compared for equality and not for newer, so a file put back with an older time is loaded again
  // too.
  if (it != cache().entries.end() && it->second->mtime == mtime) return it->second;
  return nullptr;
}

// Reads, checks and executes the file, its module-level statements included. load calls it with
// the path's lock held and the GIL released, so the GIL is taken here.
std::shared_ptr<const LoadedScript> load_fresh(const std::string& filepath, double mtime) {
  python::Gil gil;
  return python::translate_errors([&] {
    const auto& parts = namespace_parts();
    py::object load = script_python::runtime_item("_load_script");
    py::tuple answer = load(text_of(filepath), parts.builtins, parts.vxn_functions, parts.constants);
    // A failure answer has just two items, so the third may be read only after this test.
    if (answer[0].cast<int>() != 0) throw ScriptLoadError(utf8_of(py::object(answer[1])));
    auto loaded = std::make_shared<LoadedScript>();
    loaded->mtime = mtime;
    loaded->execute = ref_of(py::object(answer[1]));
    // Decides how _run_script calls execute: a coroutine goes through the private loop, anything
    // else is called directly.
    loaded->coroutine = answer[2].cast<bool>();
    return std::shared_ptr<const LoadedScript>(std::move(loaded));
  });
}

// Returns the current version of a script, loading it if needed. The cache is looked at twice,
// before and after waiting for the path's lock, so runs that start together on the same version
// load it once.
std::shared_ptr<const LoadedScript> load(const std::string& filepath) {
  // Locks are taken without the GIL (a loader waits for the GIL while
  // holding its path's lock).
  std::optional<python::GilRelease> release;
  // Declared before the locks and so destroyed after them: the GIL is taken back only when this
  // thread holds no lock here. Waiting for the GIL with a lock held could deadlock with a thread
  // that has the GIL and wants that lock.
  if (python::holds_gil()) release.emplace();
  // Read before the file's content. If the file changes in between, the new code is stored under
  // the old time, and the next call sees a different time and loads again.
  const auto mtime = modification_time(filepath);
  if (!mtime) throw ScriptLoadError("Script file not found: " + filepath);
  if (auto hit = cached(filepath, *mtime)) return hit;
  std::shared_ptr<std::mutex> path_lock;
  {
    std::lock_guard lock(cache().map_mutex);
    // The shared pointer is copied out so that map_mutex can be released before the wait for this
    // path begins.
    auto& slot = cache().load_locks[filepath];
    if (!slot) slot = std::make_shared<std::mutex>();
    path_lock = slot;
  }
  std::lock_guard loading(*path_lock);
  // Another run may have loaded this very version meanwhile.
  if (auto hit = cached(filepath, *mtime)) return hit;
  // A failed load throws past the line that stores the entry, so failures are not cached and the
  // next call tries again.
  auto loaded = load_fresh(filepath, *mtime);
  std::lock_guard lock(cache().map_mutex);
  cache().entries[filepath] = loaded;
  return loaded;
}

// Takes the four-item error answer of _run_script. A ValueError with the text "bad id" in
// /data/scripts/load.py becomes "Error in script 'load.py': bad id", followed by the traceback on
// the next line. The GIL must be held.
[[noreturn]] void throw_script_failure(const std::string& filepath, py::tuple answer) {
  // A failed request keeps its own message; anything else is the script's.
  try {
    // Throwing the Python exception as its C++ counterpart is how its kind is found out. A
    // ScriptExecutionError leaves unchanged; other errors are dropped here and reported with the
    // script's name.
    python::throw_exception_object(py::object(answer[1]));
  } catch (const ScriptExecutionError&) {
    throw;
  } catch (const std::exception&) {
  }
  throw ScriptExecutionError("Error in script '" + base_name(filepath) + "': " + utf8_of(py::object(answer[2])) + "\n" +
                             utf8_of(py::object(answer[3])));
}

}  // namespace

// Checks the source without executing it; an empty list means it passed. Excess length or a syntax
// error comes back as the only message, while import problems and a missing execute are gathered
// together.
std::vector<std::string> validate_script_source(const std::string& code, const std::string& filename) {
  python::Gil gil;
  return python::translate_errors([&] {
    py::object check = script_python::runtime_item("validate_script_source");
    std::vector<std::string> out;
    for (py::handle e : check(text_of(code), text_of(filename))) out.push_back(utf8_of(e));
    return out;
  });
}

// Gives a reference to execute without calling it, though the script's module-level code does run
// if the file has to be loaded.
PyRef load_script(const std::string& filepath) {
  auto loaded = load(filepath);
  return loaded->execute;
}

// Loads the script, sets up masking, calls execute and turns the outcome into a result or an
// error. The time limit and the stop check act on coroutine scripts only, and there only when the
// script gives control back to its loop; a plain function runs to its end.
PyRef run_script(const std::string& filepath, const PyRef& context, std::optional<std::int64_t> timeout_seconds,
                 const StopCheck& stop_check, const std::function<std::vector<std::string>()>& output_secrets) {
  auto loaded = load(filepath);
  std::shared_ptr<RunMask> run_mask;
  // Without a source of credentials no mask is made, and the Python side receives None and
  // registers nothing.
  if (output_secrets) run_mask = std::make_shared<RunMask>(output_secrets);
  // However the run ends, its mask stops reaching the caller's connection.
  struct EndMask {
    RunMask* mask;
    // Locals are destroyed in reverse order, so this runs after the GIL holder and the console
    // secrets are gone and while run_mask still owns the object. It also runs when an error is
    // thrown.
    ~EndMask() {
      if (mask != nullptr) mask->end();
    }
  } end_mask{run_mask.get()};
  // What the script writes past its streams, straight to descriptors 1 and
  // 2, is masked by the console's relay while the run lasts.
  std::optional<ConsoleSecrets> console_secrets;
  if (output_secrets) {
    // Given up for this block only, so other Python threads can go on while the relay's entry is
    // made. It is taken back before the run starts.
    std::optional<python::GilRelease> release;
    if (python::holds_gil()) release.emplace();
    console_secrets.emplace(output_secrets);
  }
  // Declared before answer, so the tuple's references are dropped while the GIL is still held.
  python::Gil gil;
  py::tuple answer = python::translate_errors([&] {
    py::object run = script_python::runtime_item("_run_script");
    py::object stop_requested = py::none();
    // A plain function has no loop that could poll, so the callable is made for coroutines only.
    // _await_script calls it about every 0.05 seconds.
    if (stop_check && loaded->coroutine) {
      stop_requested = py::cpp_function([stop_check]() {
        // The check may take a while, so other Python threads run meanwhile. The cancellation is
        // turned into true here, and the loop then cancels the task.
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
    // Zero means no limit, as a missing value does. Passing None also lets requests block the loop
    // directly, which _await_script permits only when no timer has to fire.
    if (timeout_seconds && *timeout_seconds != 0) timeout = py::int_(*timeout_seconds);
    py::object mask = run_mask ? run_mask_capsule(run_mask) : py::object(py::none());
    return py::tuple(run(object_of(loaded->execute), loaded->coroutine, object_of(context), timeout,
                            stop_requested, mask));
  });
  // The first item decides what follows it: ok brings the result, timeout and stop bring nothing,
  // and error brings the exception, its text and its traceback.
  const std::string outcome = utf8_of(py::object(answer[0]));
  if (outcome == "ok") return ref_of(py::object(answer[1]));
  if (outcome == "timeout") {
    // The optional has a value here, since this outcome arises only when a limit other than zero
    // was passed. It is reported even if the script caught the cancellation and returned
    // something, and that result is dropped.
    throw ScriptExecutionError("Script '" + base_name(filepath) + "' timed out after " +
                               std::to_string(*timeout_seconds) + " seconds.");
  }
  if (outcome == "stop") {
    {
      // The stop's own error, with its message, when the check still says so.
      python::GilRelease release;
      stop_check();
    }
    // Reached when the second ask no longer throws. The task has been cancelled by then and there
    // is no result to return.
    throw ExecutionCancelled();
  }
  throw_script_failure(filepath, answer);
}

// Makes the next load of every path read its file again. Runs in progress keep their own pointer
// to the script, and the path locks stay, since a loader may be holding one.
void clear_cache() {
  std::lock_guard lock(cache().map_mutex);
  cache().entries.clear();
}

// Throws unless the result fits the expected class. None fails whatever the class, and for int a
// float passes as well, so 2.5 is accepted as a count. A tuple where a list is expected gives
// "Script 's.py' returned tuple for 'extract' action. Expected: list".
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
  // An adaptor without a scripts folder has no scripts; this is not an error.
  if (!std::filesystem::is_directory(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    // The length is tested first because the subtraction would wrap round for a name shorter than
    // three bytes. extract.py is listed, while __init__.py and notes.txt are left out.
    if (name.size() >= 3 && name.compare(name.size() - 3, 3, ".py") == 0 && name.front() != '_') {
      names.push_back(std::move(name));
    }
  }
  // Byte order of UTF-8 is code-point order.
  std::sort(names.begin(), names.end());
  return names;
}

// Looks for the header in the first 500 characters and gives nothing if it is absent. "Script
// action for: Extract Single Record" gives extract_single from the table. A label the table lacks
// is lowered and its spaces become underscores, so "Load Orders" gives load_orders. The table is
// case-sensitive.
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
  // Built at the first call and kept. A member takes part in the schema only by being named here,
  // under the quoted name.
  static const auto& schema = model::Schema<C>::define("ScriptInfo")
                                  .field("filename", &C::filename).required()
                                  .field("action_type", &C::action_type).required()
                                  .field("valid", &C::valid).required()
                                  .field("errors", &C::errors).required();
  return schema;
}

// Describes each listed script without executing it. A script that fails its check, or cannot be
// read, still gets an entry with valid false and its messages, so one bad file does not hide the
// rest.
std::vector<ScriptInfo> list_scripts_info(const std::string& adaptor_directory) {
  const auto names = list_scripts(adaptor_directory);
  const std::filesystem::path folder = std::filesystem::path(adaptor_directory) / "scripts";
  std::vector<ScriptInfo> out;
  python::Gil gil;
  python::translate_errors([&] {
    py::object info = script_python::runtime_item("_script_info");
    for (const auto& name : names) {
      // The full path opens the file, and the bare name is what syntax errors mention.
      py::tuple entry = info(text_of((folder / name).string()), text_of(name));
      ScriptInfo item;
      item.filename = name;
      // Without a header the member keeps its default. A script that is not valid can still have
      // an action type, because the header is searched for in the text and not in the parsed code.
      if (!entry[1].is_none()) item.action_type = utf8_of(py::object(entry[1]));
      item.valid = entry[2].cast<bool>();
      for (py::handle e : entry[3]) item.errors.push_back(utf8_of(e));
      out.push_back(std::move(item));
    }
  });
  return out;
}

}  // namespace vx::adaptors::api
