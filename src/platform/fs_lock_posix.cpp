#include "platform/fs_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix_path.h"

namespace kvr::platform {

namespace {

// A lock that lands on a file whose name a releasing holder has just removed
// is taken again on the file now under the name. Failing that many times in
// a row means others keep taking and releasing it: as good as busy.
constexpr int kMaxTries = 8;

// Open-file-description locks belong to one open, not to the process: two
// lock objects of one process conflict, and the kernel drops the lock when
// the last descriptor of the open goes, with the process if need be.
// Returns 0 or the errno.
int SetLock(int fd, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

bool StillNamed(int fd, const std::string& path) {
  struct stat held, named;
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// -1 with *why set on failure.
int OpenLockFile(const std::string& path, LockMode mode, std::string* why) {
  // Non-blocking, so that a FIFO under the name cannot hang the open; never
  // through a link, so that no run, a reading one least of all, creates or
  // opens a file elsewhere. A link under the name is removed as itself and
  // a real lock file made in its place.
  constexpr int kFlags = O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0644);
  struct stat st;
  if (fd < 0 && errno == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) fd = ::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0644);
  }
  if (fd < 0 && mode == LockMode::kShared && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    // A reader may lock a lock file it cannot write (a read-only game
    // directory, say); the reason to give is still that of the first open.
    int first = errno;
    fd = ::open(path.c_str(), O_RDONLY | kFlags);
    if (fd < 0) errno = first;
  }
  if (fd < 0) {
    *why = std::strerror(errno);
    return -1;
  }
  if (::fstat(fd, &st) != 0) {
    *why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *why = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "Not a regular file";
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

class PosixDirLock : public DirLock {
 public:
  PosixDirLock(int fd, std::string path, LockMode mode) : fd_(fd), path_(std::move(path)), mode_(mode) {}

  ~PosixDirLock() override {
    // Only a write lock proves that nobody else holds the file. The name goes
    // while it is still held, so whoever opened this file meanwhile finds it
    // unnamed once locked and starts again on a new one.
    bool alone = mode_ == LockMode::kExclusive || SetLock(fd_, F_WRLCK) == 0;
    if (alone && StillNamed(fd_, path_)) ::unlink(path_.c_str());
    ::close(fd_);
  }

  LockMode Mode() const override { return mode_; }

  bool Upgrade() override {
    // A refused change leaves the read lock as it was.
    if (mode_ == LockMode::kShared && SetLock(fd_, F_WRLCK) != 0) return false;
    mode_ = LockMode::kExclusive;
    return true;
  }

  bool Held() const override { return true; }

 private:
  int fd_;
  std::string path_;
  LockMode mode_;
};

}  // namespace

LockResult TryLockFile(const std::string& path, LockMode mode, std::unique_ptr<DirLock>* lock,
                       std::string* why) {
  std::string p = PosixPath(path);
  for (int tries = 0; tries < kMaxTries; ++tries) {
    int fd = OpenLockFile(p, mode, why);
    if (fd < 0) return LockResult::kUnavailable;
    int err = SetLock(fd, mode == LockMode::kShared ? F_RDLCK : F_WRLCK);
    if (err != 0 && err != EAGAIN && err != EACCES) {
      ::close(fd);
      *why = std::strerror(err);
      return LockResult::kUnavailable;
    }
    if (StillNamed(fd, p)) {
      if (err == 0) {
        *lock = std::make_unique<PosixDirLock>(fd, p, mode);
        return LockResult::kHeld;
      }
      ::close(fd);
      return LockResult::kBusy;
    }
    // A holder released the file between our open and our lock: try the one
    // under the name now.
    ::close(fd);
  }
  return LockResult::kBusy;
}

}  // namespace kvr::platform
