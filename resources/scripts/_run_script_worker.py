"""Runs one user script in a python3 process of its own, then ends.

    python3 -I -S _run_script_worker.py <control.json>

The program writes the control file (the script, its inputs, where it may
write and where the result goes), starts this worker, captures its standard
output and error, and reads back the result file once the worker has ended.
The script talks to the program only through the helper module `vx`.

This is crash isolation and a time limit, not a sandbox: the script runs
with every built-in and the user's rights. The worker uses the standard
library alone, so it starts quickly and scripts see none of the program's
own code.

Exit status: 0 success (success result written), 1 failure (failure result
written, if it could be), 2 wrong command line, 3 unusable control file.
"""
import builtins
import json
import os
import sys
import traceback
import types

# Characters refused anywhere in an artifact file name.
_INVALID_FILENAME_CHARS = "\x00"


# The line the worker ends its error output with when it cannot read its
# control file.
_UNREADABLE_CONTROL = "vx-worker: could not read the control file: "


def _reason(exc):
    # An exception's text, or what its kind means when it has none: Python
    # raises MemoryError bare.
    text = str(exc)
    if text:
        return text
    if isinstance(exc, MemoryError):
        return ("out of memory: the script asked for more memory than the system could give"
                " (a value too large to hold)")
    return ""


def _load_control(path):
    with open(path, "r", encoding="utf-8") as f:
        return json.load(f)


def _write_result(result_path, payload):
    # One ASCII line; values without a JSON form as their text. Written aside
    # and moved into place, so the program never reads half a result.
    tmp_path = result_path + ".tmp"
    with open(tmp_path, "w", encoding="utf-8") as f:
        f.write(json.dumps(payload, ensure_ascii=True, default=str))
    os.replace(tmp_path, result_path)


def _validate_artifact_filename(filename, directory):
    if not isinstance(filename, str) or not filename:
        raise ValueError("artifact_path() requires a non-empty string filename")
    if any(c in _INVALID_FILENAME_CHARS for c in filename):
        raise ValueError("artifact_path() filename contains an invalid character")
    if os.path.isabs(filename):
        raise ValueError("artifact_path() filename must be relative, not absolute")
    if os.path.splitdrive(filename)[0]:
        raise ValueError("artifact_path() filename must not include a drive letter")
    # Links are followed, so a link inside the directory that points out of
    # it is refused as well.
    root = os.path.realpath(directory)
    resolved = os.path.realpath(os.path.join(root, filename))
    if os.path.commonpath([root, resolved]) != root or resolved == root:
        raise ValueError("artifact_path() filename resolves outside the artifact directory")
    return resolved


def _build_vx_module(control, state):
    artifact_dir = control["artifact_dir"]
    shared_artifact_dir = control.get("shared_artifact_dir")
    declared = set(control.get("declared_outputs", []))

    def set_output(name, value):
        if not isinstance(name, str):
            raise TypeError("vx.set_output() name must be a string")
        if declared and name not in declared:
            raise ValueError(
                "vx.set_output(): '" + name + "' is not a declared output. Declared outputs: "
                + repr(sorted(declared))
            )
        state["outputs"][name] = value

    def _hand_out(filename, directory, paths):
        resolved = _validate_artifact_filename(filename, directory)
        os.makedirs(os.path.dirname(resolved), exist_ok=True)
        if resolved not in paths:
            paths.append(resolved)
        return resolved

    def artifact_path(filename):
        return _hand_out(filename, artifact_dir, state["artifact_paths"])

    def shared_artifact_path(filename):
        if not shared_artifact_dir:
            raise RuntimeError("vx.shared_artifact_path() is not available in this context.")
        return _hand_out(filename, shared_artifact_dir, state["shared_artifact_paths"])

    def log(message):
        state["log"].append(str(message))

    def set_batch(value):
        state["batch"] = value
        state["batch_set"] = True

    vx = types.ModuleType("vx", "Vexilon Run Script helper module.")
    vx.inputs = dict(control.get("input_bindings") or {})
    vx.batch = control.get("batch")
    vx.step_id = control.get("step_id")
    vx.step_identifier = control.get("step_identifier")
    vx.artifact_dir = artifact_dir
    vx.shared_artifact_dir = shared_artifact_dir
    vx.set_output = set_output
    vx.artifact_path = artifact_path
    vx.shared_artifact_path = shared_artifact_path
    vx.log = log
    vx.set_batch = set_batch
    return vx


def _check_encodable(value, what):
    try:
        json.dumps(value)
    except TypeError as exc:
        raise RuntimeError(what + " not JSON-serialisable: " + str(exc)) from exc


def main(argv=None):
    args = sys.argv[1:] if argv is None else argv
    if len(args) != 1:
        sys.stderr.write("worker: expected exactly one argument (control.json path)\n")
        return 2

    state = {
        "outputs": {},
        "artifact_paths": [],
        "shared_artifact_paths": [],
        "log": [],
        "batch": None,
        "batch_set": False,
    }
    try:
        control = _load_control(args[0])
        result_path = control["result_path"]
    except Exception as exc:
        traceback.print_exc()
        # The program reads this last line as the reason (an input integer
        # longer than Python reads from text, say).
        sys.stderr.write(_UNREADABLE_CONTROL + _reason(exc) + "\n")
        return 3

    # Everything the script does, its exit call included, ends in a result.
    try:
        vx = _build_vx_module(control, state)
        sys.modules["vx"] = vx
        code = compile(control["script"], "<run-script>", "exec")
        namespace = {"__name__": "__main__", "__builtins__": builtins, "vx": vx}
        exec(code, namespace)

        declared = list(control.get("declared_outputs", []))
        missing = [name for name in declared if name not in state["outputs"]]
        if missing:
            raise RuntimeError(
                "Script did not set declared output(s): " + repr(missing)
                + ". Call vx.set_output(name, value) for each declared output."
            )
        _check_encodable(state["outputs"], "Output values are")
        if state["batch_set"]:
            _check_encodable(state["batch"], "Batch payload is")

        payload = {
            "ok": True,
            "outputs": state["outputs"],
            "artifact_paths": state["artifact_paths"],
            "shared_artifact_paths": state["shared_artifact_paths"],
            "log": "\n".join(state["log"]),
        }
        if state["batch_set"]:
            payload["batch"] = state["batch"]
        _write_result(result_path, payload)
        return 0
    except BaseException as exc:
        payload = {
            "ok": False,
            "error_type": type(exc).__name__,
            "error_message": _reason(exc),
            "traceback": traceback.format_exc(),
            "log": "\n".join(state["log"]),
            "partial_outputs": state["outputs"],
            "artifact_paths": state["artifact_paths"],
            "shared_artifact_paths": state["shared_artifact_paths"],
        }
        _write_result(result_path, payload)
        return 1


if __name__ == "__main__":
    sys.exit(main())
