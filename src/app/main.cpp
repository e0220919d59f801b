#include "app/kelvra_main.h"
#include "platform/interrupt.h"
#include "platform/memory.h"

int main(int argc, char** argv) {
  kvr::platform::TuneHeap();
  kvr::platform::CatchInterrupts();
  const int code = kvr::KelvraMain(argc, argv);
  // A console that is closing waits for the run's end up to here.
  kvr::platform::InterruptsDone();
  return code;
}
