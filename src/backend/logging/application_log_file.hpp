#pragma once
// For a program beside the workbench that shares its log but not its data
// (the help-centre tool): where the application log is opened.
#include <string>

namespace vx {

// The application log (`logger`) is opened at `log_file` instead of through
// the settings, which lay out the whole data folder. Takes effect only when
// called before the log's first use.
void use_application_log_file(std::string log_file);

}  // namespace vx
