// The program entry: start-up, the choice between the information listing,
// script mode and the command-line shortcuts, and the end sequence.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "events/eventer.h"

namespace kvr {

class scnparser;

// The usage text, with every line naming the program as `program`: printed
// by --help, and after "Please specify a script file" when no argument is
// given.
std::string UsageText(const std::string& program);

// What one run of the program owns: the arguments (without the program
// name), taken apart into the words and the switches, the event sink and the
// interpreter.
struct TKelvraRun {
  TKelvraRun();
  ~TKelvraRun();

  // The n-th word counted from 1 (the operation, then its operands; the
  // switches left out); empty past the last.
  const std::string& Arg(size_t n) const;

  std::vector<std::string> Args;
  std::vector<std::string> Words;
  std::vector<std::string> Switches;
  // The program's file name as it was called ("kelvra", "Kelvra.exe").
  std::string ProgramName;
  std::unique_ptr<TEventer> Eventer;
  std::unique_ptr<scnparser> Parser;
};

// The whole program; returns the exit code.
int KelvraMain(int argc, char** argv);

}  // namespace kvr
