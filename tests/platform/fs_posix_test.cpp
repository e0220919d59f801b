// What only the POSIX layer has: '\\' read as a delimiter in scripts written
// on Windows, the lexical path functions, the exact refusal texts, the
// keeping process of files freed later.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/file.h"
#include "platform/free_later.h"
#include "platform/fs.h"
#include "test_util.h"

namespace kvr::platform {
namespace {

namespace fs = std::filesystem;
using test::ReadFileText;
using test::TempDir;
using test::WriteFileText;

// The processes (by id) with a descriptor of the file `path` had before it
// lost its name.
std::vector<std::string> HoldersOfDeleted(const std::string& path) {
  std::vector<std::string> pids;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;  // "self" and the like
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd.path(), link_ec).string() == path + " (deleted)") {
        pids.push_back(pid);
        break;
      }
    }
  }
  return pids;
}

// This process's children that have ended and were not reaped.
std::vector<long> EndedChildren() {
  std::vector<long> ended;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(proc.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (name) state ppid ...": the name may hold spaces and brackets.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + end + 1, " %c %ld", &state, &ppid) == 2 && state == 'Z' && ppid == ::getpid())
      ended.push_back(std::stol(proc.path().filename().string()));
  }
  return ended;
}

// The replaced file goes to a keeping process, which lets go of it soon after
// the release: nothing of it stays with this process or anywhere else.
TEST(FsPosix, FreeLaterHandsTheFileOnAndLetsGo) {
  TempDir dir;
  const std::string big = fs::canonical(dir.Path()).string() + "/zdata_01.big";
  {
    auto f = File::Open(big, Access::kReadWrite, Share::kDenyWrite, Disposition::kCreateAlways);
    f->SetSize(int64_t(80) << 20);
  }
  WriteFileText(dir / "new.tmp", "new");
  FreeLater later;
  later.Hold(big);
  RenameFile(dir / "new.tmp", big);
  const std::string self = std::to_string(::getpid());
  EXPECT_EQ(HoldersOfDeleted(big), std::vector<std::string>{self});
  later.Release();
  std::vector<std::string> holders = HoldersOfDeleted(big);
  EXPECT_TRUE(std::find(holders.begin(), holders.end(), self) == holders.end());
  for (int k = 0; k < 500 && !holders.empty(); ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    holders = HoldersOfDeleted(big);
  }
  EXPECT_TRUE(holders.empty());

  // The next release reaps the keeping process that has ended.
  std::vector<long> ended = EndedChildren();
  for (int k = 0; k < 500 && ended.empty(); ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ended = EndedChildren();
  }
  ASSERT_FALSE(ended.empty());
  WriteFileText(dir / "new.tmp", "newer");
  {
    auto f = File::Open(big, Access::kReadWrite, Share::kDenyWrite, Disposition::kOpenExisting);
    f->SetSize(int64_t(80) << 20);
  }
  later.Hold(big);
  RenameFile(dir / "new.tmp", big);
  later.Release();
  for (long pid : EndedChildren()) EXPECT_TRUE(std::find(ended.begin(), ended.end(), pid) == ended.end()) << pid;
}

TEST(FsPosix, RefusalsGiveWindowsWords) {
  TempDir dir;
  std::string path = dir / "kelvra0.log";
  auto held = File::Open(path, Access::kReadWrite, Share::kExclusive, Disposition::kCreateAlways);
  try {
    File::Open(path, Access::kRead, Share::kReadWrite);
    FAIL() << "opened a file held exclusively";
  } catch (const KvrError& e) {
    EXPECT_STREQ(e.what(), ("Cannot open file \"" + path +
                            "\". The process cannot access the file because it is being used by another process")
                               .c_str());
  }
  WriteFileText(dir / "new", "n");
  try {
    RenameFile(dir / "new", path);
    FAIL() << "replaced a file in use";
  } catch (const KvrError& e) {
    EXPECT_STREQ(e.what(), ("Cannot rename \"" + (dir / "new") + "\" to \"" + path +
                            "\". The process cannot access the file because it is being used by another process")
                               .c_str());
  }
  WriteFileText(dir / "file", "x");
  try {
    ForceDirectories(dir / "file/sub");
    FAIL() << "created a directory below a file";
  } catch (const KvrError& e) {
    EXPECT_STREQ(e.what(), "Not a directory");  // the reason alone, for "Failed creating <dir>: <reason>"
  }
}

// chattr's flag on `path` ("+i", "-a", ...); false where the file system or
// the process's rights do not have it.
bool Chattr(const std::string& flag, const std::string& path) {
  return std::system(("chattr " + flag + " '" + path + "' >/dev/null 2>&1").c_str()) == 0;
}

// What stops a rename over a file, told before the rename is tried and
// without changing anything; root, whom the write bits do not stop, is
// stopped by an immutable or append-only file or folder. A read-only file
// only its owner (or root) can make writable again.
TEST(FsPosix, ReplaceObstacleTellsWhatWouldStopARename) {
  TempDir dir;
  const std::string d = dir.Path() + "/";
  WriteFileText(d + "plain", "x");
  WriteFileText(d + "ro", "x");
  SetReadOnly(d + "ro");
  fs::create_directory(d + "dir");
  std::string why;
  EXPECT_EQ(ReplaceObstacleOf(d + "plain", &why), ReplaceObstacle::kNone);
  EXPECT_EQ(ReplaceObstacleOf(d + "missing", &why), ReplaceObstacle::kNone);
  EXPECT_EQ(ReplaceObstacleOf(d + "dir", &why), ReplaceObstacle::kDirectory);
  EXPECT_EQ(ReplaceObstacleOf(d + "dir/missing", &why), ReplaceObstacle::kNone);
  if (::geteuid() == 0) {
    EXPECT_EQ(ReplaceObstacleOf(d + "ro", &why), ReplaceObstacle::kNone);
  }
  EXPECT_TRUE(IsReadOnly(d + "ro"));
  {
    auto holder = File::Open(d + "plain", Access::kRead, Share::kDenyWrite);
    EXPECT_EQ(ReplaceObstacleOf(d + "plain", &why), ReplaceObstacle::kInUse);
  }

  struct Case {
    const char* flag;
    const char* on;    // the file or folder flagged
    const char* name;  // the file checked
  };
  const Case cases[] = {{"i", "plain", "plain"}, {"a", "plain", "plain"}, {"i", "dir", "dir/missing"}};
  bool any = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + " " + c.on);
    if (!Chattr(std::string("+") + c.flag, d + c.on)) continue;
    any = true;
    why.clear();
    const ReplaceObstacle found = ReplaceObstacleOf(d + c.name, &why);
    Chattr(std::string("-") + c.flag, d + c.on);
    EXPECT_EQ(found, ReplaceObstacle::kRefused);
    EXPECT_EQ(why, "Operation not permitted");
  }
  EXPECT_EQ(ReadFileText(d + "plain"), "x");

  // Another user, for whom the read-only file is somebody else's.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
  if (::geteuid() == 0) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string reason;
      const bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0 &&
                      ReplaceObstacleOf(d + "ro", &reason) == ReplaceObstacle::kReadOnly &&
                      ReplaceObstacleOf(d + "plain", &reason) == ReplaceObstacle::kNone;
      std::_Exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  if (!any) GTEST_SKIP() << "no immutable files here (chattr needs ext4 or xfs and CAP_LINUX_IMMUTABLE)";
}

TEST(FsPosix, BackslashIsADelimiter) {
  TempDir dir;
  std::string win = dir.Path() + "\\game\\data";
  ForceDirectories(win);
  EXPECT_TRUE(DirectoryExists(dir / "game/data"));
  WriteFileText(dir / "game/data/x.big", "x");
  EXPECT_TRUE(FileExists(win + "\\x.big"));
  EXPECT_EQ(FindFiles(win + "\\*.BIG"), std::vector<std::string>{"x.big"});
  EXPECT_TRUE(CopyFiles(win + "\\x.big", dir.Path() + "\\out\\"));
  EXPECT_EQ(ReadFileText(dir / "out/x.big"), "x");
  RenameFile(dir.Path() + "\\out\\x.big", dir.Path() + "\\out\\y.big");
  EXPECT_TRUE(DeleteFile(dir.Path() + "\\out\\y.big"));
  EXPECT_TRUE(DeleteTree(dir.Path() + "\\game\\"));
  EXPECT_FALSE(DirectoryExists(dir / "game"));
}

TEST(FsPosix, ExpandFileNameIsLexical) {
  TempDir dir(true);
  std::string cwd = GetCurrentDir();
  struct Case {
    std::string in, out;
  } const kCases[] = {
      {"x.big", cwd + "/x.big"},
      {"a/./b/../c", cwd + "/a/c"},
      {"a\\b\\", cwd + "/a/b/"},
      {".", cwd},
      {"", cwd},
      {"/a/b/..", "/a"},
      {"/a/b/./", "/a/b/"},
      {"//a//b", "/a/b"},
      {"/..", "/"},
      {"/../..\\x", "/x"},
      {"C:\\Games\\FIFA", cwd + "/C:/Games/FIFA"},
  };
  for (const Case& c : kCases) EXPECT_EQ(ExpandFileName(c.in), c.out) << c.in;
}

TEST(FsPosix, PathPartsAcceptBothDelimiters) {
  struct Case {
    std::string path, dir, with_delim, name;
  } const kCases[] = {
      {"/a/b.txt", "/a", "/a/", "b.txt"},
      {"/b.txt", "/", "/", "b.txt"},
      {"b.txt", "", "", "b.txt"},
      {"a\\b\\c.big", "a\\b", "a\\b\\", "c.big"},
      {"/a/dir/", "/a/dir", "/a/dir/", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ExtractFileDir(c.path), c.dir);
    EXPECT_EQ(ExtractFilePath(c.path), c.with_delim);
    EXPECT_EQ(ExtractFileName(c.path), c.name);
  }
  EXPECT_EQ(IncludeTrailingDelimiter("/a"), "/a/");
  EXPECT_EQ(IncludeTrailingDelimiter("a\\"), "a\\");
  EXPECT_EQ(IncludeTrailingDelimiter(""), "/");
  EXPECT_EQ(ExcludeTrailingDelimiter("/a/"), "/a");
  EXPECT_EQ(ExcludeTrailingDelimiter("/"), "/");
}

TEST(FsPosix, TreeCopyIntoItselfIsRefused) {
  TempDir dir;
  fs::create_directories(dir / "src/sub");
  WriteFileText(dir / "src/sub/a", "a");
  fs::create_directory_symlink(dir / "src", dir / "alias");
  for (const char* target : {"src/sub/copy", "alias/sub/copy"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(CopyFiles(dir / "src", dir / target));
    EXPECT_FALSE(DirectoryExists(dir / "src/sub/copy/sub"));
  }
  EXPECT_FALSE(DeleteTree("/"));
}

TEST(FsPosix, TreeCopyKeepsLinksAsLinks) {
  TempDir dir;
  fs::create_directories(dir / "src/sub");
  fs::create_directory_symlink("..", dir / "src/sub/up");  // would loop if followed
  WriteFileText(dir / "src/f", "f");
  fs::create_symlink("f", dir / "src/link");
  ASSERT_TRUE(CopyFiles(dir / "src", dir / "dst"));
  EXPECT_EQ(fs::read_symlink(dir / "dst/sub/up"), "..");
  EXPECT_EQ(ReadFileText(dir / "dst/link"), "f");
  EXPECT_TRUE(DeleteTree(dir / "dst"));
  EXPECT_TRUE(FileExists(dir / "src/f"));
}

// A link, dangling or not, is a taken name that is never followed: a new
// file does not appear where it points, the no-follow read-only clear leaves
// its target alone, and a rename replaces the link itself.
TEST(FsPosix, LinksAreNamesNotWaysThrough) {
  TempDir dir;
  WriteFileText(dir / "victim", "keep");
  SetReadOnly(dir / "victim");
  fs::create_symlink(dir / "victim", dir / "link");
  fs::create_symlink(dir / "missing", dir / "dangling");
  for (const char* name : {"link", "dangling"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(IsLink(dir / name));
    EXPECT_EQ(File::CreateNew(dir / name, Share::kDenyWrite), nullptr);
    ClearReadOnlyNoFollow(dir / name);
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_TRUE(IsReadOnly(dir / "victim"));
  WriteFileText(dir / "new", "new");
  RenameFile(dir / "new", dir / "link");
  EXPECT_FALSE(IsLink(dir / "link"));
  EXPECT_EQ(ReadFileText(dir / "link"), "new");
  EXPECT_EQ(ReadFileText(dir / "victim"), "keep");
}

// A link is the file it points at; a name in another case is another file.
TEST(FsPosix, SameFileFollowsLinksAndKeepsCase) {
  TempDir dir;
  WriteFileText(dir / "zdata_01.big", "x");
  WriteFileText(dir / "ZDATA_01.BIG", "x");
  fs::create_symlink(dir / "zdata_01.big", dir / "link.big");
  EXPECT_TRUE(SameFile(dir / "link.big", dir / "zdata_01.big"));
  EXPECT_FALSE(SameFile(dir / "ZDATA_01.BIG", dir / "zdata_01.big"));
}

// A mask finds what names a file when opened: a link to a file, not a link
// to a directory or to nothing. The listing's entry types decide the plain
// files and directories; links are looked up.
TEST(FsPosix, MasksFindLinksByWhatTheyNameNow) {
  TempDir dir;
  WriteFileText(dir / "file.txt", "x");
  fs::create_directory(dir / "dir.txt");
  fs::create_symlink(dir / "file.txt", dir / "to_file.txt");
  fs::create_directory_symlink(dir / "dir.txt", dir / "to_dir.txt");
  fs::create_symlink(dir / "missing", dir / "dangling.txt");
  EXPECT_EQ(FindFiles(dir / "*.txt"), (std::vector<std::string>{"file.txt", "to_file.txt"}));
}

}  // namespace
}  // namespace kvr::platform
