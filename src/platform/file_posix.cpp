#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "platform/fault_injection.h"
#include "platform/posix_path.h"
#include "platform/share_lock_posix.h"

namespace kvr::platform {

namespace {

class PosixFile : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd) { path_ = std::move(path); }
  ~PosixFile() override { ::close(fd_); }

  size_t Read(void* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, static_cast<char*>(buf) + done, n - done, pos_);
      if (r < 0) {
        if (errno == EINTR) continue;
        Fail("Read error");
      }
      if (r == 0) break;
      done += size_t(r);
      pos_ += r;
    }
    return done;
  }

  void Write(const void* buf, size_t n) override {
    FaultPoint(FaultOp::kWrite, path_);
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(fd_, static_cast<const char*>(buf) + done, n - done, pos_);
      if (r < 0) {
        if (errno == EINTR) continue;
        Fail("Write error");
      }
      done += size_t(r);
      pos_ += r;
    }
  }

  void Seek(int64_t pos) override {
    if (pos < 0) throw KvrError("Seek error on \"" + path_ + "\"");
    pos_ = pos;
  }
  int64_t Position() const override { return pos_; }
  int64_t Size() const override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return 0;
    return int64_t(st.st_size);
  }
  void SetSize(int64_t size) override {
    FaultPoint(FaultOp::kSetSize, path_);
    if (::ftruncate(fd_, off_t(size)) != 0) Fail("Cannot set the size of");
    if (pos_ > size) pos_ = size;
  }
  void WillNeed(int64_t pos, int64_t len) override {
    // Only a hint: a refusal changes nothing.
    (void)::posix_fadvise(fd_, off_t(pos), off_t(len), POSIX_FADV_WILLNEED);
  }
  int64_t CopyFrom(File& src, int64_t src_pos, int64_t len) override {
    auto* from = dynamic_cast<PosixFile*>(&src);
    if (!from || len <= 0) return 0;
    FaultPoint(FaultOp::kWrite, path_);
    loff_t in = src_pos;
    loff_t out = pos_;
    int64_t done = 0;
    while (done < len) {
      ssize_t r = ::copy_file_range(from->fd_, &in, fd_, &out, size_t(std::min<int64_t>(len - done, 1 << 30)), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        // Not for these files or this system: the caller copies the rest.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF) break;
        Fail("Write error");
      }
      if (r == 0) break;  // the end of src: the caller's read finds it too
      done += r;
      pos_ += r;
    }
    return done;
  }

  void Flush() override {
    FaultPoint(FaultOp::kFlush, path_);
    if (::fsync(fd_) != 0) Fail("Flush error");
  }

 private:
  [[noreturn]] void Fail(const char* what) {
    throw KvrError(std::string(what) + " \"" + path_ + "\". " + std::strerror(errno));
  }
  int fd_;
  int64_t pos_ = 0;
};

}  // namespace

std::unique_ptr<File> File::Open(const std::string& path, Access access, Share share,
                                 Disposition disposition) {
  std::string p = PosixPath(path);
  int flags = O_CLOEXEC | (access == Access::kRead ? O_RDONLY : O_RDWR);
  if (disposition == Disposition::kCreateAlways) flags = O_CLOEXEC | O_RDWR | O_CREAT;
  // Opened non-blocking so that a FIFO named by mistake reads as empty
  // instead of waiting for a writer forever.
  int fd = ::open(p.c_str(), flags | O_NONBLOCK, 0666);
  if (fd < 0) {
    const char* verb = disposition == Disposition::kCreateAlways ? "Cannot create file" : "Cannot open file";
    throw KvrError(std::string(verb) + " \"" + path + "\". " + std::strerror(errno));
  }
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw KvrError("Cannot open file \"" + path + "\". Is a directory");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  bool writes = access == Access::kReadWrite || disposition == Disposition::kCreateAlways;
  if (!AcquireShareLocks(fd, writes, share)) {
    ::close(fd);
    throw KvrError("Cannot open file \"" + path + "\". " + kFileInUseText);
  }
  if (disposition == Disposition::kCreateAlways && ::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    throw KvrError("Cannot create file \"" + path + "\". " + std::strerror(e));
  }
  return std::make_unique<PosixFile>(fd, path);
}

std::unique_ptr<File> File::CreateNew(const std::string& path, Share share) {
  // O_EXCL makes a regular file or fails: no directory or FIFO to guard
  // against, nothing to truncate, and no other open that could hold it.
  const std::string p = PosixPath(path);
  int fd = ::open(p.c_str(), O_CLOEXEC | O_RDWR | O_CREAT | O_EXCL, 0666);
  if (fd < 0) {
    const int e = errno;
    struct stat st;
    if (e == EEXIST || ::lstat(p.c_str(), &st) == 0) return nullptr;
    throw KvrError("Cannot create file \"" + path + "\". " + std::strerror(e));
  }
  if (!TakeShareLocks(fd, true, share)) {
    ::close(fd);  // another open took it at once: a taken name
    return nullptr;
  }
  return std::make_unique<PosixFile>(fd, path);
}

}  // namespace kvr::platform
