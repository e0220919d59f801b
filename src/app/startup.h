// The steps of the program entry that need the interpreter: configuration
// and banner, the information listing and script mode.
#pragma once

#include "app/kelvra_main.h"

namespace kvr {

// Creates the interpreter, loads the configuration, prints the banner,
// hands the version to the progress display and takes the FAT name.
void CreateInterpreter(TKelvraRun& run);
// The games with FAT rules and every variable, on the console only.
void ShowInfo(const TKelvraRun& run);
// Runs the only argument as a script file and, when it queued tasks, the
// engine. False when the script set $ERROR$ to 1.
bool RunScriptMode(TKelvraRun& run);
// The game of a -gametype= switch must be known (its case aside); otherwise
// it is reported and the run is not understood. False then.
bool CheckGameSwitch(TKelvraRun& run);

}  // namespace kvr
