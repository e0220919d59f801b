// The parts of the file-system service that are built on its platform
// parts alone, the same on both platforms.
#include "platform/fs.h"

#include "base/error.h"

namespace kvr::platform {

bool MakeDirs(const std::string& dir) {
  try {
    ForceDirectories(dir);
    return true;
  } catch (const KvrError&) {
    return false;
  }
}

}  // namespace kvr::platform
