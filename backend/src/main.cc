// Process entry: the container engine default, the command tree, the
// command runner, the "cmd:" line and the exit status.
#include <cstdlib>
#include <cstdio>

#include "app.h"
#include "commands.h"

int main(int argc, char** argv) {
  std::fputs("tandrel: front end not built yet\n", stderr);
  return 1;
}
