// Entry point of the Vexilon native program: the server in browser mode, or
// the desktop window where one is built in.
#include "api/shell/shell.hpp"
#include "backend/core/secret_variables.hpp"

int main(int argc, char** argv, char** envp) {
  // First of all, before a thread, the interpreter or a child can see them:
  // the credentials leave the environment, and their text the block that
  // /proc/<pid>/environ shows.
  vx::withhold_secret_variables(envp);
  return vx::shell::main_native(argc, argv);
}
