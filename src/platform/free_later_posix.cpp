#include "platform/free_later.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/posix_path.h"

namespace kvr::platform {

namespace {

// Smaller files are freed in no time worth a process.
constexpr off_t kHoldMin = off_t(64) << 20;

void CloseAll(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}

// In the keeping process: closes every descriptor but `keep` (sorted), so
// that nothing else of the caller's (its lock files, its output pipes) lives
// on in it; false when the system cannot.
bool CloseAllBut(const std::vector<int>& keep) {
  unsigned from = 0;
  for (int fd : keep) {
    if (unsigned(fd) > from && ::close_range(from, unsigned(fd) - 1, 0) != 0) return false;
    from = unsigned(fd) + 1;
  }
  return ::close_range(from, ~0U, 0) == 0;
}

// `keep`: the held files and wait_fd, sorted. Allocates nothing: it runs in
// a copy of the caller made by fork.
[[noreturn]] void Keep(const std::vector<int>& keep, int wait_fd) {
  // Holding the caller's lock files past its end would keep the next run
  // out: then the caller frees the files itself, as without a keeper.
  if (!CloseAllBut(keep)) ::_exit(0);
  // The caller closes its own descriptors of the files first, then the pipe:
  // the end of the pipe means that ours are the last.
  char c;
  while (::read(wait_fd, &c, 1) < 0 && errno == EINTR) {
  }
  CloseAll(keep);
  ::_exit(0);
}

// The keepers this process has made and not yet reaped.
struct Keepers {
  std::mutex mutex;
  std::vector<pid_t> pids;
};
Keepers& TheKeepers() {
  static Keepers keepers;
  return keepers;
}

// Left out of the record when memory runs short: the keeper is then only
// reaped by the system, once this process ends.
void RecordKeeper(pid_t pid) noexcept {
  Keepers& k = TheKeepers();
  std::lock_guard<std::mutex> lock(k.mutex);
  try {
    k.pids.push_back(pid);
  } catch (...) {
  }
}

void ReapKeepers() noexcept {
  Keepers& k = TheKeepers();
  std::lock_guard<std::mutex> lock(k.mutex);
  std::erase_if(k.pids, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

}  // namespace

void FreeLater::Hold(const std::string& path) {
  const int fd = ::open(PosixPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kHoldMin) {
    ::close(fd);
    return;
  }
  held_.push_back(fd);
}

void FreeLater::Release() noexcept {
  if (held_.empty()) return;
  std::vector<int> held = std::move(held_);
  held_.clear();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    CloseAll(held);
    return;
  }
  std::vector<int> keep = held;
  keep.push_back(pipe_fds[0]);
  std::sort(keep.begin(), keep.end());
  // A child of ours, not waited for: the keepers of earlier releases that
  // have ended are reaped here, and the system reaps those still running when
  // this process ends. (A grandchild would need no reaping, but waiting for
  // the child in between cost more than the rest of the release.)
  ReapKeepers();
  const pid_t child = ::fork();
  if (child == 0) Keep(keep, pipe_fds[0]);
  if (child > 0) RecordKeeper(child);
  // Without a keeper (no process could be made) these closes free the files.
  CloseAll(held);
  ::close(pipe_fds[1]);
  ::close(pipe_fds[0]);
}

}  // namespace kvr::platform
