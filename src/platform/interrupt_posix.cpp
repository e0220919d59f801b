#include "platform/interrupt.h"

#include <signal.h>

#include "base/stop_request.h"

namespace kvr::platform {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Whether SIGINT has this program's handler.
bool sigint_caught = false;

extern "C" void OnStopSignal(int) { RequestStop(); }

}  // namespace

void CatchInterrupts() {
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // The file layer's calls go on where the signal found them.
  action.sa_flags = SA_RESTART;
  for (int sig : kStopSignals) {
    struct sigaction old = {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    if (sigaction(sig, &action, nullptr) == 0 && sig == SIGINT) sigint_caught = true;
  }
}

void InterruptsDone() {}

void RaiseInterrupt() {
  if (sigint_caught)
    raise(SIGINT);
  else
    RequestStop();
}

}  // namespace kvr::platform
