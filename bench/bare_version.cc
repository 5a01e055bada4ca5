// The peer of the start-up benchmark: a bare C++ program that prints the
// same bytes as `tandrel version` and does nothing else.
#include <iostream>
#include <string>

#include "frontend/buildinfo.h"

int main() {
  std::string out = std::string("{\n    \"commit\": \"") + tandrel::qarBuild + "\",\n    \"date\": \"" +
                    tandrel::qarBuildDate + "\",\n    \"version\": \"" + tandrel::qarVersion + "\"\n}\n";
  std::cout << out;
  return 0;
}
