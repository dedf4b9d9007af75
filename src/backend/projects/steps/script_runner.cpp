/*
 * Runs a script in a separate Python process and exchanges data with it through two JSON files in
 * the artifact folder. The control file carries the script and its inputs to the worker; the
 * result file brings back outputs, errors and artifact paths, which are checked against the exit
 * code before success is reported. Separate helpers find the inputs a script mentions and turn
 * reported paths into artifact entries relative to their folder. The compiled search pattern is
 * shared by all calls, and the execution's list of shared artifacts is updated under its lock.
 */
#include "backend/projects/steps/script_runner.hpp"

#include <fcntl.h>
// Has to precede the include: pcre2.h uses it to map the generic names to the 8-bit functions,
// which take UTF-8.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/core/value_map.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"
#include "backend/python/interpreter.hpp"
#include "backend/util/spawn.hpp"
#include "settings/settings.hpp"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace vx::projects::steps {
namespace fs = std::filesystem;

namespace {

struct ExchangePaths {
  fs::path control;
  fs::path result;
};

// The exchange files' form: one ASCII line with Python's separators, NaN
// words, and text for values without a JSON form (the worker writes the
// same with json.dumps(default=str)).
json::WriteOptions exchange_format() {
  json::WriteOptions o;
  o.ensure_ascii = true;
  o.allow_nan = true;
  o.default_str = true;
  return o;
}

Value string_list(const std::vector<std::string>& items) {
  std::vector<Value> values(items.begin(), items.end());
  return Value::list(std::move(values));
}

// Takes errno on entry, before the string building below can change it. A caller that has cleanup
// to do first must save errno and put it back, as write_text and read_result_file do around close.
[[noreturn]] void throw_os_error(const fs::path& path) {
  const int err = errno;
  const std::string msg = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
                          py_repr_string(path.string());
  if (err == ENOENT) throw FileNotFound(msg);
  if (err == EACCES || err == EPERM) throw PermissionError(msg);
  throw OSError(msg);
}

// The control file lives only until the worker has read it, so it is
// written in place and never forced to disk: a run cut short leaves at
// worst a broken file that the next run replaces.
void write_text(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw_os_error(path);
  for (std::size_t done = 0; done < text.size();) {
    // write may take fewer bytes than asked, so the loop goes on from what was accepted; a signal
    // that interrupts it before any byte was taken only repeats the call. An empty text skips the
    // loop and leaves an empty file.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      errno = err;
      throw_os_error(path);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so the worker is not started on a file
  // whose close failed.
  if (::close(fd) != 0) throw_os_error(path);
}

ExchangePaths prepare_control_file(const ScriptRunArgs& args) {
  ExchangePaths paths{args.artifact_dir / "control.json", args.artifact_dir / "result.json"};
  // A result left by an earlier run must never pass for this run's.
  std::error_code ignored;
  // The error is ignored because usually there is nothing to remove.
  fs::remove(paths.result, ignored);

  Value control = Value::map();
  ValueMap& m = control.as_map();
  m.set("script", args.script);
  // Absent inputs go out as an empty map rather than null, so this key holds a map either way. An
  // absent shared folder, in contrast, is written as null.
  m.set("input_bindings", args.inputs.is_none() ? Value::map() : args.inputs);
  m.set("declared_outputs", string_list(args.declared_outputs));
  m.set("artifact_dir", args.artifact_dir.string());
  m.set("shared_artifact_dir", args.shared_artifact_dir ? Value(args.shared_artifact_dir->string()) : Value());
  m.set("batch", args.batch);
  m.set("step_id", args.step_id);
  m.set("step_identifier", args.step_identifier);
  m.set("result_path", paths.result.string());
  write_text(paths.control, json::dump(control, exchange_format()));
  return paths;
}

// Compares the whole name before the first "=", so denying "KEY" leaves "KEY2=x" in place. An
// entry without "=" is taken as a name in full.
bool denied(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  return std::find(ENV_DENYLIST.begin(), ENV_DENYLIST.end(), name) != ENV_DENYLIST.end();
}

// Copies the parent's environment minus the denied names; a variable added to the parent later is
// passed on unless ENV_DENYLIST names it.
std::vector<std::string> build_child_env() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!denied(*e)) env.emplace_back(*e);
  }
  return env;
}

// The result file parsed, or None when it does not exist or is not JSON.
// Reading it as UTF-8 text must succeed: anything else is raised.
Value read_result_file(const fs::path& result_path) {
  const int fd = ::open(result_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Value();
    throw_os_error(result_path);
  }
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      errno = err;
      throw_os_error(result_path);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked before parsing, so bytes that are not UTF-8 raise ValueError, while valid text that is
  // not JSON counts as no result.
  if (auto error = utf8::strict_decode_error(text)) throw ValueError(*error);
  try {
    return json::parse(text);
  } catch (const json::JSONDecodeError&) {
    return Value();
  }
}

// The data holds at most the capture limit, while total_bytes counts the whole stream, so a stream
// 10 bytes over the limit ends with "[truncated 10 bytes]". Decoding with replacement copes with a
// character cut in two at the limit.
std::string truncate_stream(const CapturedStream& stream) {
  std::string text = utf8::decode_replace(stream.data);
  if (stream.total_bytes > STDIO_TRUNCATE_BYTES) {
    text += "\n\n... [truncated " + std::to_string(stream.total_bytes - STDIO_TRUNCATE_BYTES) + " bytes] ...";
  }
  return text;
}

// Treats a null like a missing key, so callers test one case. `raw` must be a map;
// run_script_subprocess checks that before any of the field readers run. The pointer refers into
// `raw` and is good only while that value lives unchanged.
const Value* field(const Value& raw, std::string_view key) {
  const Value* v = raw.as_map().find(key);
  return v != nullptr && !v->is_none() ? v : nullptr;
}

// A non-empty map under `key`, else nothing.
Value map_field(const Value& raw, std::string_view key) {
  const Value* v = field(raw, key);
  return v != nullptr && v->is_map() && v->truthy() ? *v : Value();
}

// Lenient on purpose of the reported form: a value that is not a list gives no paths, and items
// that are not strings are passed over while the rest are kept.
std::vector<std::string> paths_field(const Value& raw, std::string_view key) {
  std::vector<std::string> out;
  const Value* v = field(raw, key);
  if (v == nullptr || !v->is_list()) return out;
  for (const Value& item : v->as_list().items) {
    if (item.is_string()) out.push_back(item.as_string());
  }
  return out;
}

// A value of another type is given as Python's str() would show it, so an error message sent as
// the number 5 becomes "5".
std::optional<std::string> text_field(const Value& raw, std::string_view key) {
  const Value* v = field(raw, key);
  if (v == nullptr) return std::nullopt;
  return v->is_string() ? v->as_string() : py_str(*v);
}

// What the worker said when it could not read its control file (the last
// line of its error output, after the marker); empty when it said nothing.
std::string unreadable_control_reason(const std::string& stderr_text) {
  static constexpr std::string_view kMarker = "vx-worker: could not read the control file: ";
  const std::size_t at = stderr_text.rfind(kMarker);
  // The marker counts only at the start of a line, so the same words quoted inside other output
  // are not taken for the worker's message.
  if (at == std::string::npos || (at != 0 && stderr_text[at - 1] != '\n')) return "";
  std::string reason = stderr_text.substr(at + kMarker.size());
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  // More lines after the marker mean it was not the last thing said, so the text is not used.
  // Otherwise a last line ending in "bad value" gives "bad value.", ready to be followed by
  // another sentence.
  if (reason.find('\n') != std::string::npos) return "";
  if (!reason.empty() && reason.back() != '.') reason += '.';
  return reason;
}

ScriptRunResult worker_error(int returncode, std::string message) {
  ScriptRunResult r;
  r.subprocess_returncode = returncode;
  r.error_type = "WorkerError";
  r.error_message = std::move(message);
  return r;
}

// What the worker reported, kept whether it succeeded or not.
void take_reported(const Value& raw, ScriptRunResult& r) {
  if (const Value* batch = field(raw, "batch")) r.batch = *batch;
  r.artifact_paths = paths_field(raw, "artifact_paths");
  r.shared_artifact_paths = paths_field(raw, "shared_artifact_paths");
  r.log = text_field(raw, "log").value_or("");
}

// Compares path components, not characters. For root /a/b, the path /a/b/c is inside, /a/bc is
// not, and /a/b itself is not either, since something must remain after the root. Both paths have
// to be canonical, or ".." and links would make the answer meaningless.
bool inside(const fs::path& root, const fs::path& path) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end() && p != path.end();
}

pcre2_code* compile_input_pattern() {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // Group 1 is the opening quote, which \1 requires again at the end; group 2 is the name, which
  // may hold neither kind of quote. vx.inputs["a"] and vx.inputs[ 'a' ] match, vx.inputs['a"] and
  // vx.inputs[name] do not.
  static constexpr char kPattern[] = R"(vx\.inputs\s*\[\s*(['"])([^'"]+)\1\s*\])";
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                                   &error, &offset, nullptr);
  if (code == nullptr) throw RuntimeError("input reference pattern does not compile");
  // The result is not looked at: without JIT support pcre2_match interprets the pattern and finds
  // the same matches.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

}  // namespace

const fs::path& worker_path() {
  static const fs::path path = process_environment().app_dir / "resources" / "scripts" / "_run_script_worker.py";
  return path;
}

// Problems the worker reports, a timeout and a missing result come back as a ScriptRunResult with
// ok unset; failures to write the control file or read the result are thrown. Callers therefore
// handle both.
ScriptRunResult run_script_subprocess(const ScriptRunArgs& args, const StopCheck& stop_check) {
  const ExchangePaths paths = prepare_control_file(args);

  CaptureOptions options;
  // -I makes Python ignore PYTHON* variables and the user's site folder, and -S skips the site
  // module, so installed site-packages are not added to the import path by default.
  options.argv = {python::executable(), "-I", "-S", worker_path().string(), paths.control.string()};
  options.environment = build_child_env();
  options.working_directory = args.artifact_dir;
  options.timeout = std::chrono::seconds(args.timeout_seconds);
  options.capture_limit = STDIO_TRUNCATE_BYTES;
  options.stop_check = stop_check;
  const CapturedProcess completed = run_captured(options);

  // Returns before the result file is read, so a timed-out run carries no outputs, artifact paths
  // or captured streams.
  if (completed.timed_out) {
    ScriptRunResult r;
    r.timeout = true;
    r.subprocess_returncode = -1;
    r.error_type = "TimeoutError";
    r.error_message = "Script timed out after " + std::to_string(args.timeout_seconds) + " seconds.";
    return r;
  }
  const int code = completed.returncode;
  const Value raw = read_result_file(paths.result);
  ScriptRunResult r;
  // Covers a missing file, text that is not JSON and JSON of another kind, such as a list. The
  // worker's own reason is preferred when its error output ends with one.
  if (!raw.is_map()) {
    const std::string reason = unreadable_control_reason(completed.err.data);
    r = worker_error(code, reason.empty() ? "Script subprocess did not produce a result file. Exit code: " +
                                                std::to_string(code) + "."
                                          : "Script subprocess could not read its inputs: " + reason +
                                                " Exit code: " + std::to_string(code) + ".");
  } else {
    const Value* ok = field(raw, "ok");
    const bool worker_ok = ok != nullptr && ok->truthy();
    // The exit code outranks the worker's claim: ok with exit code 3 becomes a WorkerError. The
    // outputs are still kept in the result, which RunScript::execute does not apply after a
    // failure.
    if (worker_ok && code != 0) {
      r = worker_error(code, "Script subprocess reported success but exited with code " + std::to_string(code) +
                                 ". Treating as failure.");
      if (Value outputs = map_field(raw, "outputs"); !outputs.is_none()) r.outputs = outputs;
    } else {
      r.ok = worker_ok;
      r.subprocess_returncode = code;
      Value outputs = map_field(raw, "outputs");
      // map_field gives nothing for an empty map, so "outputs": {} also falls back to the partial
      // outputs.
      if (outputs.is_none()) outputs = map_field(raw, "partial_outputs");
      if (!outputs.is_none()) r.outputs = outputs;
      if (!worker_ok) {
        r.error_type = text_field(raw, "error_type");
        r.error_message = text_field(raw, "error_message");
        r.traceback = text_field(raw, "traceback");
      }
    }
    // Comes after the branches because worker_error replaces the whole result, which would wipe
    // anything taken earlier.
    take_reported(raw, r);
  }
  if (completed.out.total_bytes > 0) r.stdout_text = truncate_stream(completed.out);
  if (completed.err.total_bytes > 0) r.stderr_text = truncate_stream(completed.err);
  return r;
}

std::set<std::string> scan_input_references(const std::optional<std::string>& script) {
  std::set<std::string> names;
  if (!script || script->empty()) return names;
  // Compiled by the first call that has a script to scan and kept for the life of the process.
  // Matching only reads the compiled pattern, so threads can share it; the match data is written
  // to and is therefore made per call.
  static pcre2_code* const code = compile_input_pattern();
  // Stored text may carry bytes that are not UTF-8 (kept from a file as
  // they were); the pattern engine reads valid UTF-8 only.
  const std::string text = utf8::strict_decode_error(*script) ? utf8::decode_replace(*script) : *script;
  pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  PCRE2_SIZE start = 0;
  // pcre2_match gives a negative number for no match and for an error, and either ends the scan.
  // Skipping the UTF check relies on the decoding above having left valid UTF-8.
  while (start <= text.size() && pcre2_match(code, subject, text.size(), start, PCRE2_NO_UTF_CHECK, match, nullptr) > 0) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match);
    // Offsets come in pairs, so 4 and 5 bound group 2. In "vx.inputs['a']" the match is 0 to 14
    // and the name 11 to 12, and the next search starts at 14.
    names.insert(text.substr(ov[4], ov[5] - ov[4]));
    start = ov[1];  // a match is never empty
  }
  pcre2_match_data_free(match);
  return names;
}

std::vector<ArtifactFile> artifact_files_in(const fs::path& root, const std::vector<std::string>& paths,
                                            Logging* log) {
  std::vector<ArtifactFile> files;
  std::error_code ec;
  // The weak form accepts a root that does not exist yet, which then simply yields no files.
  const fs::path canonical_root = fs::weakly_canonical(root, ec);
  if (ec) return files;
  for (const std::string& path : paths) {
    // Asked for but never written, or gone since: skipped without a word.
    const fs::path file = fs::canonical(path, ec);
    if (ec) continue;
    // Links are already resolved on both sides, so a link in the folder that points elsewhere is
    // judged by its target. For root /run/s, the file /run/s/plots/a.png is listed as
    // "plots/a.png".
    if (!inside(canonical_root, file)) {
      if (log != nullptr) log->warning("Skipping artifact outside its artifact folder: '" + path + "'");
      continue;
    }
    const auto size = fs::file_size(file, ec);
    if (ec) continue;
    files.push_back({file.lexically_relative(canonical_root).string(), static_cast<std::int64_t>(size)});
  }
  return files;
}

void merge_shared_artifacts(Execution& execution, const fs::path& shared_artifact_dir,
                            const std::vector<std::string>& abs_paths) {
  if (abs_paths.empty()) return;
  const std::shared_ptr<Logging> log = execution.logger_if_made();
  std::vector<ArtifactFile> found = artifact_files_in(shared_artifact_dir, abs_paths, log.get());

  // Taken after the file system has been searched, so that slow part does not hold up others.
  // Reading the list, changing the copy and storing it must stay under one lock, or entries merged
  // by another step in between would be lost.
  const ExecutionLock lock = execution.lock();
  std::vector<ArtifactFile> existing = execution.shared_artifact_files();
  for (ArtifactFile& file : found) {
    // A name listed twice already: the later entry is the one kept current.
    auto at = std::find_if(existing.rbegin(), existing.rend(), [&](const ArtifactFile& e) { return e.name == file.name; });
    // The search runs anew for each file over the growing list, so a path reported twice in one
    // call is added once and then only has its size refreshed.
    if (at != existing.rend()) {
      at->size_bytes = file.size_bytes;
    } else {
      existing.push_back(std::move(file));
    }
  }
  execution.set_shared_artifact_files(std::move(existing));
}

}  // namespace vx::projects::steps
