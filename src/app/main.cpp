#include "app/kelvra_main.h"
#include "platform/memory.h"

int main(int argc, char** argv) {
  kvr::platform::TuneHeap();
  return kvr::KelvraMain(argc, argv);
}
