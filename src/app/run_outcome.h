// How a run ended, in one place: the exit code the program returns is made
// here from what the run logged and what it was refused.
#pragma once

#include <string>

namespace kvr {

class TEventer;

// The exit codes, for batch files and mod installers.
enum TExitCode : int {
  kExitDone = 0,            // everything the command line or script asked was done
  kExitFailed = 1,          // an error ended the run, or a FATAL line was logged
  kExitNotUnderstood = 2,   // the command line or the script was not understood; nothing was done
  kExitIncomplete = 3,      // the run finished and its changes are complete, but some tasks were not done
  kExitStopped = 130,       // stopped by the user
};

// The command line or the script was not understood: the run does nothing
// more and ends with kExitNotUnderstood.
void NoteNotUnderstood();
bool NotUnderstood();
// A FATAL line was logged in this run: whatever would change a file system
// or an archive is not carried out.
bool FatalLogged();
// The run has changed files for good (a job committed, an archive written):
// an error after this point cannot say that nothing was changed.
void NoteChangesMade();
bool ChangesMade();
// The exit code of a run that reached its end sequence.
int RunExitCode(const TEventer* eventer);
// What the user reads of an error that ends the run: its message, and
// whether anything was changed.
std::string EndingErrorText(const std::string& message);
// Back to the state of a new run; for the tests, which run many in one
// process.
void ResetRunOutcome();

}  // namespace kvr
