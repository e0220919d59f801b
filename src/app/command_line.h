// The command line taken apart once, before anything is done: the switches,
// wherever they stand, and the words left over (the operation, then its
// operands in order), checked against what the operation takes.
#pragma once

#include <string>
#include <vector>

namespace kvr {

enum class TOperation {
  kNone,      // no operation word at all
  kHelp,      // --help, -help, -h, /?
  kVersion,   // --version, -version
  kInfo,      // -info
  kScript,    // a word that names no operation: a script file
  kShortcut,  // one of the command-line shortcuts
};

struct TCommandLine {
  TOperation Operation = TOperation::kNone;
  // Every argument that is no switch, in order: the operation first.
  std::vector<std::string> Words;
  std::vector<std::string> Switches;
  // Why the command line is refused, or empty.
  std::string Error;
};

TCommandLine ParseCommandLine(const std::vector<std::string>& args);
// A script file must exist (`path`: the word made absolute) to be one;
// otherwise its word is an unknown operation.
void CheckScriptFile(TCommandLine& line, const std::string& path, bool exists);

}  // namespace kvr
