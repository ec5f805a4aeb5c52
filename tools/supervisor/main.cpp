// kesta-supervisor: lists the drivers' queues, sends control commands to a driver and prints
// its answers, or watches a channel's messages (see supervisor.h and the README).
#include <cstdio>
#include <string>
#include <vector>

#include "tools/supervisor/supervisor.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return supervisor::Run(arguments, stdout, stderr);
}
