#include "platform/interrupt.h"

#include "base/stop_request.h"
#include "platform/win32_util.h"

namespace kvr::platform {

namespace {

// Set once the program has tidied up (manual reset: every waiting handler
// goes, and one that comes later does not wait).
HANDLE tidied = nullptr;

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      RequestStop();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      RequestStop();
      // The process ends when this returns, or when the system's time for
      // the event runs out (some seconds): until then the run undoes its job.
      if (tidied) WaitForSingleObject(tidied, INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void CatchInterrupts() {
  if (tidied) return;
  tidied = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void InterruptsDone() {
  if (tidied) SetEvent(tidied);
}

void RaiseInterrupt() { OnConsoleEvent(CTRL_C_EVENT); }

}  // namespace kvr::platform
