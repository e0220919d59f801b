// What only the POSIX layer has: '\\' read as a delimiter in scripts written
// on Windows, the lexical path functions, the exact refusal texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "test_util.h"

namespace kvr::platform {
namespace {

namespace fs = std::filesystem;
using test::ReadFileText;
using test::TempDir;
using test::WriteFileText;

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

}  // namespace
}  // namespace kvr::platform
