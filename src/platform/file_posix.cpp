#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "platform/fault_injection.h"
#include "platform/posix_path.h"
#include "platform/power_cut.h"
#include "platform/share_lock_posix.h"

namespace kvr::platform {

namespace {

// With write-behind, the disk is given what was written in pieces of this
// size: large enough for long sequential writes, small enough that the flush
// at the end finds little left to do.
constexpr int64_t kWriteBehindChunk = 8 << 20;

class PosixFile : public File {
 public:
  // `size`: the file's size when no other open may change it (it is then
  // kept here instead of asked for), else -1.
  PosixFile(int fd, std::string path, int64_t size, uint64_t cut_node = 0)
      : fd_(fd), size_(size), cut_node_(cut_node) {
    path_ = std::move(path);
  }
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
    const int64_t at = pos_;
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
    CutWrite(cut_node_, at, buf, n);
    Wrote();
  }

  void Seek(int64_t pos) override {
    if (pos < 0) throw KvrError("Seek error on \"" + path_ + "\"");
    pos_ = pos;
  }
  int64_t Position() const override { return pos_; }
  int64_t Size() const override {
    if (size_ >= 0) return size_;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return 0;
    return int64_t(st.st_size);
  }
  void SetSize(int64_t size) override {
    FaultPoint(FaultOp::kSetSize, path_);
    if (::ftruncate(fd_, off_t(size)) != 0) Fail("Cannot set the size of");
    CutSetSize(cut_node_, size);
    if (size_ >= 0) size_ = size;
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
      // In pieces when writing behind, so that the disk writes one while the
      // next is copied.
      const int64_t piece = write_behind_ ? kWriteBehindChunk - std::clamp<int64_t>(pos_ - behind_, 0, kWriteBehindChunk - 1)
                                          : int64_t(1) << 30;
      ssize_t r = ::copy_file_range(from->fd_, &in, fd_, &out, size_t(std::min<int64_t>(len - done, piece)), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        // Not for these files or this system: the caller copies the rest.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF) break;
        Fail("Write error");
      }
      if (r == 0) break;  // the end of src: the caller's read finds it too
      LogCopied(pos_, size_t(r));
      done += r;
      pos_ += r;
      Wrote();
    }
    return done;
  }

  void Flush() override {
    FaultPoint(FaultOp::kFlush, path_);
    if (::fsync(fd_) != 0) Fail("Flush error");
    CutFlush(cut_node_);
  }

  void WriteBehind() override {
    write_behind_ = true;
    behind_ = pos_;
  }

  void StartFlush() override {
#ifdef SYNC_FILE_RANGE_WRITE
    // Only a start: a refusal leaves the whole work to the flush.
    (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  }

 private:
  // After a write up to pos_: keeps the size known, and starts the disk on
  // the stretch written since the last start once it is a chunk long. Writes
  // elsewhere (a directory rewritten at the start) wait for the flush.
  void Wrote() {
    if (size_ >= 0 && pos_ > size_) size_ = pos_;
    if (!write_behind_) return;
    if (pos_ < behind_) behind_ = pos_;
    if (pos_ - behind_ < kWriteBehindChunk) return;
#ifdef SYNC_FILE_RANGE_WRITE
    // Only a start: a refusal leaves the whole work to the flush.
    (void)::sync_file_range(fd_, off_t(behind_), off_t(pos_ - behind_), SYNC_FILE_RANGE_WRITE);
#endif
    behind_ = pos_;
  }

  // The power-cut log needs the bytes a copy inside the system wrote.
  void LogCopied(int64_t at, size_t n) {
    if (cut_node_ == 0) return;
    std::vector<char> bytes(n);
    if (::pread(fd_, bytes.data(), n, off_t(at)) == ssize_t(n)) CutWrite(cut_node_, at, bytes.data(), n);
  }

  [[noreturn]] void Fail(const char* what) {
    // A write cut short may have changed the size by any amount.
    size_ = -1;
    throw KvrError(std::string(what) + " \"" + path_ + "\". " + std::strerror(errno));
  }
  int fd_;
  int64_t size_;
  int64_t pos_ = 0;
  bool write_behind_ = false;
  int64_t behind_ = 0;  // where the stretch not yet given to the disk starts
  uint64_t cut_node_;   // the file in the power-cut log (0: not logged)
};

// Asked once the share locks are held, so that no writer that honours them
// can have changed the size since.
bool IsEmptyFile(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

}  // namespace

std::unique_ptr<File> File::Open(const std::string& path, Access access, Share share,
                                 Disposition disposition) {
  std::string p = PosixPath(path);
  int flags = O_CLOEXEC | (access == Access::kRead ? O_RDONLY : O_RDWR);
  if (disposition == Disposition::kCreateAlways) flags = O_CLOEXEC | O_RDWR | O_CREAT;
  // Opened non-blocking so that a FIFO named by mistake reads as empty
  // instead of waiting for a writer forever.
  struct stat before;
  const bool created = disposition == Disposition::kCreateAlways && PowerCutLogging() && ::stat(p.c_str(), &before) != 0;
  int fd = ::open(p.c_str(), flags | O_NONBLOCK, 0666);
  if (fd < 0) {
    const char* verb = disposition == Disposition::kCreateAlways ? "Cannot create file" : "Cannot open file";
    throw KvrError(std::string(verb) + " \"" + path + "\". " + std::strerror(errno));
  }
  struct stat st;
  const bool stated = ::fstat(fd, &st) == 0;
  if (stated && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw KvrError("Cannot open file \"" + path + "\". Is a directory");
  }
  // The flag means nothing to a regular file; anything else gets its
  // ordinary blocking reads and writes back.
  if (!stated || !S_ISREG(st.st_mode)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  bool writes = access == Access::kReadWrite || disposition == Disposition::kCreateAlways;
  if (!AcquireShareLocks(fd, writes, share)) {
    ::close(fd);
    throw KvrError("Cannot open file \"" + path + "\". " + kFileInUseText);
  }
  // A file that is empty already is not truncated: on some file systems
  // (ext4) truncating marks the file to have its blocks placed and written
  // out when it is closed, which for a temporary file that is deleted
  // unread is a write, and on a discarding mount a wait, for nothing.
  const bool emptied = disposition == Disposition::kCreateAlways && !IsEmptyFile(fd);
  if (emptied && ::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    throw KvrError("Cannot create file \"" + path + "\". " + std::strerror(e));
  }
  // Denying writers, this open is the only one that can change the size.
  int64_t size = -1;
  if (share != Share::kReadWrite && stated && S_ISREG(st.st_mode))
    size = disposition == Disposition::kCreateAlways ? 0 : int64_t(st.st_size);
  const uint64_t node = writes ? CutOpened(path, created) : 0;
  if (emptied) CutSetSize(node, 0);
  return std::make_unique<PosixFile>(fd, path, size, node);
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
  return std::make_unique<PosixFile>(fd, path, share == Share::kReadWrite ? -1 : 0, CutOpened(path, true));
}

}  // namespace kvr::platform
