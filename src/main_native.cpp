// Entry point of the Vexilon native program: the server in browser mode, or
// the desktop window where one is built in.
#include "api/shell/shell.hpp"

int main(int argc, char** argv) { return vx::shell::main_native(argc, argv); }
