// The file system's job history: listing, undo and forgetting.
#include "engine/kvr_engine.h"

#include "base/error.h"

namespace kvr {

std::vector<THistoryJob> TKVR::History() { throw KvrError("not built yet"); }

TUndoReport TKVR::Undo(uint32_t) { throw KvrError("not built yet"); }

int TKVR::Forget(uint32_t) { throw KvrError("not built yet"); }

}  // namespace kvr
