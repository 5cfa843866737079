// romcheck's program entry.
#include <iostream>

#include "tools/romcheck/romcheck.h"

// Runs the command with the program's arguments; returns its exit status.
int main(int argc, char **argv) {
  std::vector<std::string> Args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int Status = romcheck::Main(Args, std::cout, std::cerr);
  std::cout.flush();
  return std::cout.fail() ? romcheck::EXIT_INCOMPLETE : Status;
}
