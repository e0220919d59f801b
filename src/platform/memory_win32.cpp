#include "platform/memory.h"

namespace kvr::platform {

// The system heap's own low-fragmentation front end already keeps freed
// blocks for reuse.
void TuneHeap() {}

}  // namespace kvr::platform
