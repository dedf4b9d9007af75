#pragma once
// The desktop half of the execution engine: one worker process of our own
// executable per run ("<exe> --vx-worker=<absolute run folder>").
//
// Workers are started by one long-lived spawner thread (a child's death
// signal follows the thread that forked it, so that thread must outlive
// every worker); each worker gets a watcher thread that waits for its end.
// A worker that ends while its run still looks alive (PENDING, RUNNING,
// CANCELLING) has its `execution.json` put to a final state at once, its
// open steps ended too, so a crashed or killed worker never leaves a run or
// a step that seems to go on. A cancel
// request arms a grace period; a worker still alive after it is stopped as
// at shutdown.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::execution_engine {

// The argument that selects the worker role.
inline constexpr std::string_view WORKER_SWITCH = "--vx-worker=";
// The message of a run whose worker was stopped at application close.
inline constexpr const char* CLOSED_DURING_EXECUTION = "Application was closed during execution";
// The message of a run whose worker was stopped after a cancel request.
inline constexpr const char* CANCELLED_BY_USER = "Execution cancelled by user.";
// The start of the message of a run found not over after its application
// stopped (killed, crashed) without stopping its worker.
inline constexpr const char* APPLICATION_STOPPED_DURING_EXECUTION = "Application stopped during execution";
// Where a worker finds its hold on its run folder (a shared lock taken by
// the engine before the worker's program starts).
inline constexpr int WORKER_FOLDER_FD = 4;
// Where a worker finds the credentials the server holds out of its
// environment (secret_variables.hpp): a pipe holding them whole, its writer
// closed. Absent when the server holds none.
inline constexpr int WORKER_SECRETS_FD = 5;

// Starts a worker for the prepared run folder `execution_path` and returns
// once the program runs in the child (an exec failure raises OSError).
// Outside native mode: RuntimeError "submit_native_execution called outside
// native mode".
void submit_native_execution(const std::string& execution_path, const std::string& procedure_id,
                             const std::optional<std::string>& project_id = std::nullopt,
                             const std::optional<std::string>& project_path = std::nullopt);

// Whether a started worker is still alive; forgets the ended ones. False
// outside native mode.
[[nodiscard]] bool has_active_native_runs();

// Whether a started worker still runs its execution, as its record shows:
// a worker whose `execution.json` is final (COMPLETED, FAILED, CANCELLED,
// CRASHED), or active with its end time set, only records the start time
// in the project and exits, and does not count. A record that cannot be
// read counts as running. Forgets the ended workers. False outside native
// mode.
[[nodiscard]] bool has_native_runs_in_progress();

// Asks every live worker to stop at once (SIGTERM: it ends its chunk and
// saves its record), waits at most 5 s for all of them, kills those still
// alive, and records each run CANCELLED "Application was closed during
// execution", that row in its log too; empties the table. A second call
// waits for the first and finds nothing.
void shutdown_native_engine();

// After a cancel request for `execution_path`: a worker of that run still
// alive after the grace period is stopped and its run recorded CANCELLED.
// Nothing when no live worker runs it.
void arm_cancel_deadline(const std::string& execution_path);

// Rewrites `execution.json` of a stopped worker's run: the status, the end
// time now, the message when given, the duration from the start time;
// indented by 2. The steps it left open end with it: none executes, a
// started step gets the end time, and a Migrate Records step's counters are
// recounted from its report file. With `logged`, the message is also a row
// of the run's log. Never raises: failures are logged as warnings.
void reconcile_terminated_execution(const std::string& execution_path, std::string_view status,
                                    const std::optional<std::string>& error_message = std::nullopt,
                                    bool logged = false);

// A run whose record is not over (PENDING, RUNNING or CANCELLING without an
// end time) while no worker runs it, neither one this process started nor
// one that outlived the application that started it (every worker holds
// its run folder while it lives): nothing can end it any more, so it ends
// now, FAILED (CANCELLED when a stop was asked), with "Application stopped
// during execution; the run's report holds <n> records, and up to one
// chunk of <size> records beyond them may be in the target." (the part
// after the semicolon only when a step has a report; " of <size> records"
// only when the snapshot's step sets its chunk size), the same row at
// ERROR in its log, and its open steps ended as above. Its report files
// and targets are left as they are. The caller holds the run-start lock,
// so a run whose record is written and whose worker is being started is
// not taken for one. True when it rewrote the record; never raises. Nothing
// outside native mode.
bool reconcile_abandoned_execution(const std::string& execution_path);

// Whether the run of `execution_path` goes on in a worker that this
// process did not start: one left running by a server that was killed
// while its run went on. Such a worker holds its run folder until it ends,
// and its record does not show the run over. False outside native mode,
// for a worker of this process, and for a folder that cannot be asked.
[[nodiscard]] bool run_goes_on_in_other_worker(const std::string& execution_path);

// A worker this process started for `execution_path` that has died while
// its end is still being recorded: waits (at most 10 s) until the record
// holds it. True when there was such a worker. False outside native mode.
bool wait_for_ended_worker(const std::string& execution_path);

// --- settings (tests and the benchmark change them) ---------------------------
// The program started as worker: /proc/self/exe unless set.
void set_worker_executable(std::optional<std::filesystem::path> executable);
// How long a cancelled run's worker may still run: VX_CANCEL_GRACE_SECONDS
// (default 30) unless set.
void set_cancel_grace_period(std::optional<std::chrono::milliseconds> grace);
// How long a stopped worker has between SIGTERM and SIGKILL (5 s unless set).
void set_termination_timeout(std::optional<std::chrono::milliseconds> timeout);
// The run folders of the workers still alive (none outside native mode).
[[nodiscard]] std::vector<std::string> live_native_execution_paths();
// The process id of the live worker of `execution_path`, if any.
[[nodiscard]] std::optional<int> native_worker_pid(const std::string& execution_path);

}  // namespace vx::execution_engine
