#include "platform/memory.h"

#include <cstdint>
#include <cstdlib>  // defines __GLIBC__ where the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kvr::platform {

#if defined(__GLIBC__)

namespace {

// The heap grows by at least this much at a time, and this much of its free
// top is kept rather than given back.
constexpr int kHeapStep = 64 << 20;
constexpr int kKeptTop = 128 << 20;
// Blocks up to this size come from the heap and are reused there; larger
// ones are mapped from the system on their own and unmapped when freed.
// The most that glibc's own moving threshold would reach, set at once.
constexpr int kMapThreshold = 32 << 20;

uintptr_t PageUp(uintptr_t address) {
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  return (address + page - 1) & ~(page - 1);
}

}  // namespace

void TuneHeap() {
  ::mallopt(M_TOP_PAD, kHeapStep);
  ::mallopt(M_TRIM_THRESHOLD, kKeptTop);
  ::mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  // One growth now reserves the first step. Each page of fresh memory costs
  // a fault on first use, and on a virtual machine faults are slow: the
  // step is asked to be backed by large pages, which cuts them about 500
  // times. The system may decline; nothing changes then.
  const uintptr_t before = PageUp(reinterpret_cast<uintptr_t>(::sbrk(0)));
  char* volatile probe = static_cast<char*>(std::malloc(256 << 10));
  if (!probe) return;
  probe[0] = 0;
  const uintptr_t after = reinterpret_cast<uintptr_t>(::sbrk(0));
  if (after > before) ::madvise(reinterpret_cast<void*>(before), after - before, MADV_HUGEPAGE);
  std::free(probe);
}

#else

void TuneHeap() {}

#endif

}  // namespace kvr::platform
