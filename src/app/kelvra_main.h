// The program entry: start-up, the choice between the information listing,
// script mode and the command-line shortcuts, and the end sequence.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "events/eventer.h"

namespace kvr {

class scnparser;

// Printed after "Please specify a script file" when no argument is given.
extern const char kUsageText[];

// What one run of the program owns: the arguments (without the program
// name), the event sink and the interpreter.
struct TKelvraRun {
  TKelvraRun();
  ~TKelvraRun();

  // The n-th argument counted from 1; empty past the last.
  const std::string& Arg(size_t n) const;

  std::vector<std::string> Args;
  std::unique_ptr<TEventer> Eventer;
  std::unique_ptr<scnparser> Parser;
};

// Exit code of a run that the user stopped (Ctrl-C and its kin).
constexpr int kExitStopped = 130;

// The whole program; returns the exit code.
int KelvraMain(int argc, char** argv);

}  // namespace kvr
