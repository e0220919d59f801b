// The command-line shortcuts: single operations without a script.
#pragma once

#include <cstddef>
#include <string>

#include "app/kelvra_main.h"

namespace kvr {

enum class TShortcutEnd {
  kContinue,  // on to the end sequence (with the statistics block)
  kEnd,       // the run ends here (the end sequence follows: statistics block, exit code)
};

// Operands that may come one after another without end: each file name
// (from a mask the shell has expanded, say) is one more task.
constexpr size_t kAnyNumber = size_t(-1);

// The operands a shortcut takes: at least Min, at most Max, as the usage
// text writes them after the shortcut word.
struct TShortcutForm {
  size_t Min;
  size_t Max;
  const char* Syntax;
};

// The form of the shortcut that `word` names exactly ("-a", "-a:7", "-l"),
// or null when no shortcut has that name.
const TShortcutForm* FindShortcut(const std::string& word);

// Whether the shortcut's operand after the file system, when given, is a
// job number of its history (-undo, -forget).
bool TakesJobNumber(const std::string& word);

// Carries out the shortcut named by the first word of the command line.
TShortcutEnd RunShortcuts(TKelvraRun& run);

}  // namespace kvr
