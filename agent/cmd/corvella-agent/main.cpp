#include <iostream>
#include <string>
#include <vector>

#include "agent/cmd/corvella-agent/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = corvella_agent::cli::main(args, {std::cout, std::cerr});
  std::cout.flush();
  std::cerr.flush();
  return status;
}
