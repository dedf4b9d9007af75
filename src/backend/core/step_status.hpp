#pragma once
// The one word a step record of a run says of its step, worked out from
// what the record holds and the run's own status, so that a reader of the
// run record need not piece it together from progress, times and flags:
//   SKIPPED    the run never started it (its condition was false, or the
//              run had stopped before it: a failed step, a cancel)
//   COMPLETED  it did all its work
//   FAILED     it holds an error, or the run failed while it ran
//   CANCELLED  the run was cancelled while it ran (its error, if any, is
//              its stop's)
//   RUNNING    it runs now
//   PENDING    the run has not come to it yet
// The records worked out in memory and the ones a finished run's folder is
// given afterwards, when its worker is gone, use this same reckoning.
#include <string_view>

namespace vx {

struct StepRecordFacts {
  bool skipped = false;   // its `skipped` is true
  bool failed = false;    // its `error_message` is not empty
  bool complete = false;  // its `progress` is 100
  bool started = false;   // it has a `start_time`
  std::string_view run_status;  // the status of the run that holds it
};

inline std::string_view step_status(const StepRecordFacts& f) {
  if (f.skipped) return "SKIPPED";
  if (f.complete) return "COMPLETED";
  const bool cancelled = f.run_status == "CANCELLED" || f.run_status == "CANCELLING";
  // A step stopped by a cancel may hold the error of its stop.
  if (f.failed) return cancelled ? "CANCELLED" : "FAILED";
  const bool run_over = f.run_status == "COMPLETED" || f.run_status == "FAILED" || f.run_status == "CANCELLED" ||
                        f.run_status == "CRASHED";
  if (!f.started) return run_over ? "SKIPPED" : "PENDING";
  if (!run_over) return "RUNNING";
  if (f.run_status == "CANCELLED") return "CANCELLED";
  if (f.run_status == "COMPLETED") return "COMPLETED";
  return "FAILED";
}

}  // namespace vx
