// The steps of the program entry that need the interpreter: configuration
// and banner, the information listing and script mode.
#pragma once

#include "app/kelvra_main.h"

namespace kvr {

// Creates the interpreter, loads the configuration, prints the banner
// (unless `banner` is false), hands the version to the progress display and
// takes the FAT name.
void CreateInterpreter(TKelvraRun& run, bool banner = true);
// The banner's first line: "Kelvra v.5.2.41 [11/01/08] ALPHA".
std::string VersionLine(const TKelvraRun& run);
// The games with FAT rules and every variable, on the console only.
void ShowInfo(const TKelvraRun& run);
// Runs the only argument as a script file and, when it queued tasks, the
// engine. False when the script set $ERROR$ to 1.
bool RunScriptMode(TKelvraRun& run);
// The game of a -gametype= switch must be known (its case aside); otherwise
// it is reported and the run is not understood. False then.
bool CheckGameSwitch(TKelvraRun& run);

}  // namespace kvr
