// The lock file across processes on POSIX: held by a child, lost with it,
// fought over by several, and in places the test user may not write to.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/fs_lock.h"
#include "test_util.h"

namespace kvr::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteFileText;

// A forked copy of this program running `body`, which tells the parent what
// it found through Say(). Killed when the object goes, if it still runs; it
// never returns into the test framework.
class Child {
 public:
  using Say = std::function<void(const std::string&)>;

  explicit Child(const std::function<void(const Say&)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      body([&](const std::string& text) { WriteAll(fds[1], text); });
      ::_exit(0);
    }
    ::close(fds[1]);
    from_child_ = fds[0];
  }
  ~Child() {
    Kill();
    if (from_child_ >= 0) ::close(from_child_);
  }
  bool Started() const { return pid_ > 0; }

  // Up to the next newline (without it), or all until the child's end.
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(from_child_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  std::string ReadAll() {
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = ::read(from_child_, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    return text;
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The child's own end; true when it came normally.
  bool Wait() {
    int status = 0;
    bool ok = ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid_ = -1;
    return ok;
  }

 private:
  static void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += size_t(n);
    }
  }
  pid_t pid_ = -1;
  int from_child_ = -1;
};

const char* Name(LockResult r) {
  switch (r) {
    case LockResult::kHeld: return "held";
    case LockResult::kBusy: return "busy";
    case LockResult::kUnavailable: return "unavailable";
  }
  return "?";
}

LockResult TryMode(const std::string& path, LockMode mode) {
  std::unique_ptr<DirLock> lock;
  std::string why;
  return TryLockFile(path, mode, &lock, &why);
}

TEST(DirLockPosix, AKilledHolderLeavesAStaleFileThatIsTaken) {
  struct Case {
    const char* what;
    LockMode child;
    LockResult shared, exclusive;  // what the parent gets meanwhile
  } const kCases[] = {
      {"child reads", LockMode::kShared, LockResult::kHeld, LockResult::kBusy},
      {"child writes", LockMode::kExclusive, LockResult::kBusy, LockResult::kBusy},
  };
  TempDir dir;
  std::string path = dir / "kelvra.lock";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Child child([&](const Child::Say& say) {
      std::unique_ptr<DirLock> lock;
      std::string why;
      say(std::string(Name(TryLockFile(path, c.child, &lock, &why))) + "\n");
      for (;;) ::pause();
    });
    ASSERT_TRUE(child.Started());
    ASSERT_EQ(child.ReadLine(), "held");
    EXPECT_EQ(TryMode(path, LockMode::kShared), c.shared);
    EXPECT_EQ(TryMode(path, LockMode::kExclusive), c.exclusive);
    child.Kill();
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(TryMode(path, LockMode::kExclusive), LockResult::kHeld);
    EXPECT_FALSE(fs::exists(path));
  }
}

// Holders that release while others open the same file: each release removes
// the name, and a lock taken on a file that lost its name must not count, or
// two writers would work at once. Each process marks its time as writer with
// a file only one can create, which no reader may see.
TEST(DirLockPosix, WritersNeverOverlapWhileReleasesRace) {
  constexpr int kProcesses = 3;
  constexpr int kRounds = 3000;
  TempDir dir;
  std::string path = dir / "kelvra.lock";
  std::string mark = dir / "writer";
  // All start at once, when the parent closes this pipe.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::unique_ptr<Child> children[kProcesses];
  for (auto& child : children) {
    child = std::make_unique<Child>([&](const Child::Say& say) {
      ::close(go[1]);
      char c;
      while (::read(go[0], &c, 1) > 0) {
      }
      int held = 0, overlaps = 0;
      for (int round = 0; round < kRounds; ++round) {
        std::unique_ptr<DirLock> lock;
        std::string why;
        // Readers come and go too, so that their releases race as well.
        LockMode mode = round % 3 == 2 ? LockMode::kShared : LockMode::kExclusive;
        if (TryLockFile(path, mode, &lock, &why) != LockResult::kHeld) continue;
        ++held;
        if (mode == LockMode::kShared) {
          if (::access(mark.c_str(), F_OK) == 0) ++overlaps;  // a writer is in
          continue;
        }
        int fd = ::open(mark.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) {
          ++overlaps;
          continue;
        }
        ::close(fd);
        struct stat st;
        ::stat(path.c_str(), &st);  // some work as writer, for another to collide with
        ::unlink(mark.c_str());
      }
      say(std::to_string(held) + " " + std::to_string(overlaps));
    });
    ASSERT_TRUE(child->Started());
  }
  ::close(go[0]);
  ::close(go[1]);
  int held_in_all = 0;
  for (auto& child : children) {
    std::string report = child->ReadAll();
    EXPECT_TRUE(child->Wait());
    int held = 0, overlaps = -1;
    ASSERT_EQ(std::sscanf(report.c_str(), "%d %d", &held, &overlaps), 2) << report;
    EXPECT_EQ(overlaps, 0);
    held_in_all += held;
  }
  EXPECT_GT(held_in_all, 0);
  EXPECT_FALSE(fs::exists(path));
}

// Only a regular file serves; whatever else has the name is left alone.
TEST(DirLockPosix, NoLockOnAFifo) {
  TempDir dir;
  std::string path = dir / "kelvra.lock";
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  for (LockMode mode : {LockMode::kShared, LockMode::kExclusive}) {
    std::unique_ptr<DirLock> lock;
    std::string why;
    EXPECT_EQ(TryLockFile(path, mode, &lock, &why), LockResult::kUnavailable);
    EXPECT_EQ(why, "Not a regular file");
  }
  EXPECT_TRUE(fs::is_fifo(path));
}

// A directory the user may not write to: readers take a lock file that is
// already there, nobody can make one. Root may write anywhere, so as root the
// child first becomes "nobody".
TEST(DirLockPosix, ReadOnlyDirectoryAdmitsOnlyReaders) {
  TempDir dir;
  fs::permissions(dir.Path(), fs::perms(0755));
  fs::create_directory(dir / "empty");
  fs::create_directory(dir / "game");
  WriteFileText(dir / "game/kelvra.lock", "");
  fs::permissions(dir / "game/kelvra.lock", fs::perms(0444));
  fs::permissions(dir / "empty", fs::perms(0555));
  fs::permissions(dir / "game", fs::perms(0555));
  Child child([&](const Child::Say& say) {
    constexpr uid_t kNobody = 65534;
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      say("skip: cannot give up root");
      return;
    }
    // A temporary directory below one that only root may enter.
    if (::access((dir / "game/kelvra.lock").c_str(), R_OK) != 0) {
      say("skip: the test directory is out of this user's reach");
      return;
    }
    auto attempt = [&](const std::string& what, const std::string& path, LockMode mode,
                       std::unique_ptr<DirLock>* lock) {
      std::string why;
      LockResult r = TryLockFile(path, mode, lock, &why);
      say(what + ": " + Name(r) + (r == LockResult::kUnavailable ? " " + why : "") + "\n");
    };
    std::unique_ptr<DirLock> lock, other, writer;
    attempt("new reader", dir / "empty/kelvra.lock", LockMode::kShared, &lock);
    attempt("new writer", dir / "empty/kelvra.lock", LockMode::kExclusive, &lock);
    attempt("reader", dir / "game/kelvra.lock", LockMode::kShared, &lock);
    attempt("second reader", dir / "game/kelvra.lock", LockMode::kShared, &other);
    attempt("writer", dir / "game/kelvra.lock", LockMode::kExclusive, &writer);
    if (lock) say(std::string("upgrade: ") + (lock->Upgrade() ? "done" : "refused") + "\n");
    lock.reset();
    other.reset();
    writer.reset();
    say(fs::exists(dir / "game/kelvra.lock") ? "file stays" : "file gone");
  });
  ASSERT_TRUE(child.Started());
  std::string report = child.ReadAll();
  EXPECT_TRUE(child.Wait());
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report,
            "new reader: unavailable Permission denied\n"
            "new writer: unavailable Permission denied\n"
            "reader: held\n"
            "second reader: held\n"
            "writer: unavailable Permission denied\n"
            "upgrade: refused\n"
            "file stays");
}

}  // namespace
}  // namespace kvr::platform
