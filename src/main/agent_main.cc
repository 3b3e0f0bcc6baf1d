// novatrail_tessel_agent: the desktop agent a pilot runs.
#include <cstdio>
#include <cstdlib>

#include "main/shell.h"

int main(int argc, char** argv) {
  int status = tessel::run_agent_app(argc, argv);
  // The bridge and the worker run until the process ends: nothing is torn
  // down, and the queue keeps every transfer for the next start.
  std::fflush(nullptr);
  std::_Exit(status);
}
