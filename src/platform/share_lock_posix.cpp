#include "platform/share_lock_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "platform/posix_path.h"

namespace kvr::platform {

namespace {

// Marker bytes, far beyond any data this program handles. In this order the
// bytes of the usual opens (reading or writing, denying writers) lie side by
// side and are taken with one call.
constexpr off_t kLockBase = off_t(0x7FFFFFFF00000000LL);
constexpr off_t kDoesRead = kLockBase + 0;
constexpr off_t kDeniesWrite = kLockBase + 1;
constexpr off_t kDoesWrite = kLockBase + 2;
constexpr off_t kDeniesRead = kLockBase + 3;
constexpr off_t kMarks = 4;

bool TakeRead(int fd, off_t at, off_t len) {
  struct flock fl = {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = len;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// True when another open holds a lock on any of the bytes (a write lock
// would clash).
bool HeldByOther(int fd, off_t at, off_t len = 1) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = len;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

}  // namespace

const char kFileInUseText[] =
    "The process cannot access the file because it is being used by another process";

bool AcquireShareLocks(int fd, bool writes, Share share) {
  // Mostly nobody else has the file open: one question answers all four.
  if (!HeldByOther(fd, kLockBase, kMarks)) return TakeShareLocks(fd, writes, share);
  // What this open does must not be denied by another.
  if (HeldByOther(fd, kDeniesRead)) return false;
  if (writes && HeldByOther(fd, kDeniesWrite)) return false;
  bool deny_write = share != Share::kReadWrite;
  bool deny_read = share == Share::kExclusive;
  // What this open denies must not be done by another.
  if (deny_write && HeldByOther(fd, kDoesWrite)) return false;
  if (deny_read && HeldByOther(fd, kDoesRead)) return false;
  return TakeShareLocks(fd, writes, share);
}

bool TakeShareLocks(int fd, bool writes, Share share) {
  bool held[kMarks] = {};
  held[kDoesRead - kLockBase] = true;
  held[kDoesWrite - kLockBase] = writes;
  held[kDeniesWrite - kLockBase] = share != Share::kReadWrite;
  held[kDeniesRead - kLockBase] = share == Share::kExclusive;
  // Each run of neighbouring marks in one call.
  for (off_t k = 0; k < kMarks;) {
    off_t end = k;
    while (end < kMarks && held[end]) ++end;
    if (end > k && !TakeRead(fd, kLockBase + k, end - k)) return false;
    k = end + 1;
  }
  return true;
}

bool FileInUse(const std::string& path) {
  // Non-blocking, so that a FIFO without a writer does not hang the check.
  int fd = ::open(PosixPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bool used = HeldByOther(fd, kLockBase, kMarks);
  ::close(fd);
  return used;
}

}  // namespace kvr::platform
