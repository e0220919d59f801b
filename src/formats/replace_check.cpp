/*
 * Turns the platform's answers about a file to be replaced and about a disk's free space into
 * KvrError texts ending "nothing was changed". Both functions are meant to be called before
 * anything is written, and each returns quietly when there is nothing to refuse.
 */
#include "formats/replace_check.h"

#include "base/error.h"
#include "base/text.h"
#include "platform/fs.h"

namespace kvr {

namespace {

// 1,048,576 bytes. A need of 1,572,864 bytes with 1,048,575 free reads "2 MB needed, 0 MB free".
constexpr int64_t kMegabyte = 1 << 20;

}  // namespace

void RefuseUnreplaceable(const std::string& path) {
  std::string why;
  // Only the kRefused case quotes the text that ReplaceObstacleOf leaves in `why`. It leaves the
  // switch and reaches the general throw below.
  switch (platform::ReplaceObstacleOf(path, &why)) {
    case platform::ReplaceObstacle::kNone:
      return;
    case platform::ReplaceObstacle::kInUse:
      throw KvrError(path + " is in use by another program; nothing was changed");
    case platform::ReplaceObstacle::kReadOnly:
      throw KvrError(path + " is read-only; nothing was changed");
    case platform::ReplaceObstacle::kDirectory:
      throw KvrError(path + " is a directory; nothing was changed");
    case platform::ReplaceObstacle::kRefused:
      break;
  }
  throw KvrError(path + " cannot be replaced: " + why + "; nothing was changed");
}

void RefuseWithoutRoom(const std::string& dir, int64_t needed) {
  int64_t free = 0;
  // A zero or negative need passes, and so does a disk whose free space cannot be read.
  if (needed <= 0 || !platform::FreeDiskSpace(dir, free) || free >= needed) return;
  // Rounded so that the figures never look as if the job would fit.
  throw KvrError(Format("Not enough disk space on %s: %lld MB needed, %lld MB free; nothing was changed",
                        platform::ExcludeTrailingDelimiter(dir).c_str(),
                        static_cast<long long>((needed + kMegabyte - 1) / kMegabyte),
                        static_cast<long long>(free / kMegabyte)));
}

}  // namespace kvr
