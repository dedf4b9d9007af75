// Entry point of the Vexilon server, desktop window and execution worker.
#include <cstdio>

int main() {
  std::fputs("Vexilon: the server is not built yet; nothing to start.\n", stdout);
  return 0;
}
