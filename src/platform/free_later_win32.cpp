#include "platform/free_later.h"

namespace kvr::platform {

// A rename over an open file is refused on Windows: nothing can be held.
void FreeLater::Hold(const std::string&) {}

void FreeLater::Release() noexcept {}

}  // namespace kvr::platform
