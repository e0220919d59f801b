// The user's ways to stop a run: Ctrl-C, Ctrl-Break, SIGTERM, a closing
// console or terminal. Each only requests the stop (see stop_request.h); the
// run ends itself at its next safe point.
#pragma once

namespace kvr::platform {

// Installs the handlers, once, at the start of the program. On POSIX:
// SIGINT, SIGTERM and SIGHUP, except one the program was started with
// ignored (a shell's background job, nohup). On Windows: Ctrl+C, Ctrl+Break,
// and the console closing, the user logging off or the system shutting down.
void CatchInterrupts();
// The program has tidied up and ends now. Windows ends a process whose
// console is closing as soon as its handler returns, so that handler waits
// for this (within the few seconds the system allows).
void InterruptsDone();
// What the user's Ctrl-C does, done from within the program (the test seam of
// fault_injection.h): through the signal handler where there is one.
void RaiseInterrupt();

}  // namespace kvr::platform
