// tandrelctl: process entry.  The command tree is built in the files of
// this folder; this file only runs it.
#include <cstdio>

int main(int argc, char** argv) {
  std::fprintf(stderr, "tandrelctl: no commands yet\n");
  return 1;
}
