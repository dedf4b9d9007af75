#pragma once
// Running executions in a worker process: a prepared execution run on the
// calling thread while a saver thread writes its "execution.json" at
// intervals that grow with the run's age, then one final save; and the
// whole run of one procedure of a stored project as the orchestrator's flow
// asks for it.
#include <memory>
#include <optional>
#include <string>

#include "backend/projects/execution.hpp"
#include "backend/projects/project.hpp"

namespace vx::api {

// The pause before the next periodic save, by the seconds since saving
// began: 1 s below 10 s, 2 s below 60 s, then 5 s.
[[nodiscard]] double polling_save_interval(double elapsed_seconds);

// Runs `execution` (execute()) while a saver thread saves it (a run with a
// parent is never saved here). The saver is stopped however the run ends;
// after a normal end a run without a parent is saved once more and "Final
// save completed for execution: <name>" logged. An error of the run reaches
// the caller without that final save; a failing final save raises.
void run_execution_with_polling(projects::Execution& execution);

// One run of `procedure_id` of the project stored in `project_folder`: an
// immediate run loads the execution prepared in `execution_path`; a
// scheduled one first refuses while another orchestrator run is active
// (unless ALLOW_MULTI_EXECUTE), then makes a new execution of a copy of the
// project, tagged at the orchestrator. Then the snapshot, the run with
// periodic saving, and the start time (the orchestrator's when it has one)
// stored in the procedure's LAST_EXECUTION_TIMESTAMP of the stored project,
// read again after the run so that edits saved meanwhile stay. Answers the
// execution, whose status is final.
projects::ExecutionPtr execute_procedure(const std::string& project_folder, const std::string& procedure_id,
                                         const std::optional<std::string>& execution_path,
                                         projects::ExecutionType execution_type,
                                         std::optional<projects::ScheduleType> schedule_type);

// The run's own copy of `project`: its JSON form read back, with the path
// of the project folder, so edits made while the run goes on never reach it.
[[nodiscard]] projects::ProjectPtr copy_project(const projects::Project& project);

// Stores the start time of `execution` in the procedure's
// LAST_EXECUTION_TIMESTAMP of the project stored in `project_folder`, read
// from disk now, and saves that project.
void record_last_execution(const std::string& project_folder, const std::string& procedure_id,
                           const DateTime& start_time);

}  // namespace vx::api
