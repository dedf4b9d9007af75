#pragma once
// The credentials the program reads from its environment, kept out of it.
//
// Whatever the program starts inherits its environment, and any process of
// the same user reads /proc/<pid>/environ of another: the text the process
// was started with, where the kernel put it, which unsetenv does not touch.
// The scripts the program runs run with the user's rights. So, first thing
// in main, the program copies these variables' values into its own memory,
// removes them from its environment and overwrites their text in that
// starting block; it hands the values to the workers it starts through a
// pipe each reads once at its start (never a file, the command line or the
// environment).
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

// Every credential the program reads from its environment.
inline constexpr std::array<std::string_view, 3> SECRET_VARIABLES = {"VX_SECRET_KEY", "VX_ENCRYPTION_KEY",
                                                                     "VX_ORCHESTRATOR_API_KEY"};

// For main, before anything else (a thread, the interpreter, a setenv):
// `envp` is main's third argument, the environment the process started
// with. Each of SECRET_VARIABLES in it is kept, removed from the
// environment, and its "NAME=value" text overwritten with zero bytes.
void withhold_secret_variables(char** envp);

// A variable of SECRET_VARIABLES: the value this process withheld or was
// handed, else the environment's (a process that withheld nothing, such as
// a test, reads the variables where they are).
[[nodiscard]] std::optional<std::string> secret_variable(std::string_view name);

// The values this process holds, as a worker reads them from its pipe;
// empty when it holds none.
[[nodiscard]] std::string secret_variables_message();

// Takes the values of the message on `fd`, a pipe its writer filled and
// closed before this process started, and closes `fd`; the values then
// count as withheld here. Nothing happens when `fd` is no pipe (a process
// started without credentials); a pipe that cannot be read to its end or
// holds no such message raises OSError, nothing taken: a worker must not
// run on without the key it was meant to get. True when values were taken.
bool receive_secret_variables(int fd);

}  // namespace vx
