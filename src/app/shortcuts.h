// The command-line shortcuts: single operations without a script.
#pragma once

#include "app/kelvra_main.h"

namespace kvr {

enum class TShortcutEnd {
  kContinue,  // on to the end sequence (with the statistics block)
  kEnd,       // the run ends here (the end sequence follows: statistics block, exit code)
};

// Tries every shortcut against the first argument, in order.
TShortcutEnd RunShortcuts(TKelvraRun& run);

}  // namespace kvr
