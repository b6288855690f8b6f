// The program ZephrunDataStreaming: its options, its start and its loop.
#pragma once

#include <string>
#include <vector>

namespace zprds {

// What the command line asks for.
struct Options {
  enum Action { Exit, HandOver, Register, Serve } action = Exit;
  unsigned long token = 0;   // HandOver: the hand-over named by the manager
  std::string registration;  // Register: "RegServer", "UnregServer", ...
};
Options parseOptions(const std::vector<std::string>& args, bool debugging);

// The whole program; returns its exit code.
int serverMain(int argc, char** argv);

}  // namespace zprds
