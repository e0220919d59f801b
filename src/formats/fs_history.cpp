#include "formats/fs_history.h"

namespace kvr {

const char kFsHistoryName[] = "kelvra.history";

}  // namespace kvr
