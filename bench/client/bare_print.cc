// The peer of the client's start-up benchmark: a bare C++ program that
// reads one small file and prints it, which is all that `tandrelctl device
// ls` has to do (its list is one small JSON file); nothing else.
#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  std::cout << text.str();
  return in ? 0 : 1;
}
