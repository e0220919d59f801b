// File and file-system services as every platform provides them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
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

// One way to open a file in the share table. The disposition defaults to opening an existing file,
// and create_new sends the open to File::CreateNew, which is given only the share, so access and
// disposition then do not reach the call.
struct OpenMode {
  Access access;
  Share share;
  Disposition disposition = Disposition::kOpenExisting;
  bool create_new = false;  // File::CreateNew of a file that does not exist
};

// CreateNew answers a taken name with null rather than throwing. That is why no case uses it as
// the second open, where a refusal must show as KvrError.
std::unique_ptr<File> OpenWith(const std::string& path, const OpenMode& m) {
  if (m.create_new) return File::CreateNew(path, m.share);
  return File::Open(path, m.access, m.share, m.disposition);
}

// A second open of a file that one open holds: allowed exactly where Windows
// allows it, whether the two opens come from one process or two.
TEST(File, ShareModesDecideASecondOpen) {
  const OpenMode kReadDenyWrite{Access::kRead, Share::kDenyWrite};
  const OpenMode kWriteDenyWrite{Access::kReadWrite, Share::kDenyWrite};
  const OpenMode kReadShareAll{Access::kRead, Share::kReadWrite};
  const OpenMode kWriteShareAll{Access::kReadWrite, Share::kReadWrite};
  const OpenMode kReadExclusive{Access::kRead, Share::kExclusive};
  // Creating always empties the file. For this first open, the check that "payload" survived is
  // therefore skipped, since that check runs only for kOpenExisting.
  const OpenMode kCreateExclusive{Access::kReadWrite, Share::kExclusive, Disposition::kCreateAlways};
  const OpenMode kCreateDenyWrite{Access::kReadWrite, Share::kDenyWrite, Disposition::kCreateAlways};
  // The disposition is set to kCreateAlways only so that the "payload" check is skipped: this file
  // was removed before the first open, so there is nothing to keep.
  const OpenMode kNewDenyWrite{Access::kReadWrite, Share::kDenyWrite, Disposition::kCreateAlways, true};
  const OpenMode kNewExclusive{Access::kReadWrite, Share::kExclusive, Disposition::kCreateAlways, true};
  const OpenMode kNewShareAll{Access::kReadWrite, Share::kReadWrite, Disposition::kCreateAlways, true};
  struct Case {
    const char* what;
    OpenMode first, second;
    bool allowed;
  } const kCases[] = {
      {"two readers denying writers", kReadDenyWrite, kReadDenyWrite, true},
      {"writer after a reader denying writers", kReadDenyWrite, kWriteShareAll, false},
      {"reader denying writers after a writer", kWriteShareAll, kReadDenyWrite, false},
      {"reader sharing all after a writer denying writers", kWriteDenyWrite, kReadShareAll, true},
      {"two writers sharing all", kWriteShareAll, kWriteShareAll, true},
      {"reader after an exclusive open", kCreateExclusive, kReadShareAll, false},
      {"reader after an exclusive reader", kReadExclusive, kReadShareAll, false},
      {"exclusive open after a reader", kReadShareAll, kReadExclusive, false},
      {"truncating create after a reader denying writers", kReadDenyWrite, kCreateDenyWrite, false},
      // A new file is held exactly as one created the ordinary way.
      {"reader sharing all after a new file denying writers", kNewDenyWrite, kReadShareAll, true},
      {"reader denying writers after a new file", kNewDenyWrite, kReadDenyWrite, false},
      {"writer after a new file denying writers", kNewDenyWrite, kWriteShareAll, false},
      {"reader after a new exclusive file", kNewExclusive, kReadShareAll, false},
      {"writer after a new file sharing all", kNewShareAll, kWriteShareAll, true},
  };
  TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case rewrites the file, so a case whose first or last open created it empty does not
    // carry over into the next case.
    std::string path = dir / "held.bin";
    WriteFileText(path, "payload");
    // CreateNew needs the name free; with the file still there it would return null and the ASSERT
    // below would stop the whole test.
    if (c.first.create_new) fs::remove(path);
    {
      auto first = OpenWith(path, c.first);
      ASSERT_NE(first, nullptr);
      if (c.allowed) {
        // The returned pointer is a temporary, so the second open closes at once and never
        // outlives the first.
        EXPECT_NO_THROW(OpenWith(path, c.second));
      } else {
        EXPECT_THROW(OpenWith(path, c.second), KvrError);
      }
    }
    // A refused create must not have emptied the file.
    if (c.first.disposition == Disposition::kOpenExisting) {
      EXPECT_EQ(ReadFileText(path), "payload");
    }
    // Once the first open is gone, the second one always succeeds.
    EXPECT_NO_THROW(OpenWith(path, c.second));
  }
}

// CreateNew makes a file only where there is none; a name that is taken is
// left alone and answered with null, any other failure says why.
TEST(File, CreateNewOnlyWhereNothingIs) {
  TempDir dir;
  auto made = File::CreateNew(dir / "new.bin", Share::kDenyWrite);
  ASSERT_NE(made, nullptr);
  made->Write("abc", 3);
  made.reset();
  EXPECT_EQ(ReadFileText(dir / "new.bin"), "abc");

  // A taken name gives null without touching the file, so "abc" is still there.
  EXPECT_EQ(File::CreateNew(dir / "new.bin", Share::kDenyWrite), nullptr);
  EXPECT_EQ(ReadFileText(dir / "new.bin"), "abc");
  fs::create_directory(dir / "sub");
  // A directory counts as a taken name and is not replaced.
  EXPECT_EQ(File::CreateNew(dir / "sub", Share::kDenyWrite), nullptr);
  EXPECT_TRUE(fs::is_directory(dir / "sub"));
  try {
    File::CreateNew(dir / "missing/x.bin", Share::kDenyWrite);
    FAIL() << "created a file in a missing directory";
  } catch (const KvrError& e) {
    // rfind at position 0 is a prefix test. Only the path part is pinned; the reason after ". " is
    // the platform's own text.
    EXPECT_EQ(std::string(e.what()).rfind("Cannot create file \"" + (dir / "missing/x.bin") + "\". ", 0), 0u)
        << e.what();
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(File, OpenOfMissingFileNamesIt) {
  TempDir dir;
  try {
    File::Open(dir / "missing.big", Access::kRead, Share::kDenyWrite);
    FAIL() << "opened a missing file";
  } catch (const KvrError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot open file \"" + (dir / "missing.big") + "\". ", 0), 0u)
        << e.what();
  }
}

// Creating always leaves an empty file, made or emptied, that takes what is
// written; a file another open holds against writers is left whole.
TEST(File, CreateAlwaysLeavesAnEmptyFile) {
  TempDir dir;
  const std::string path = dir / "c.bin";
  // There are three starting states: empty, with bytes, and absent. For each, the open must give
  // size 0 and then hold exactly "xy".
  const char* const kBefore[] = {"", "old bytes", nullptr};  // null: absent
  for (const char* before : kBefore) {
    SCOPED_TRACE(before ? before : "(absent)");
    if (before) WriteFileText(path, before);
    else fs::remove(path);
    {
      auto f = File::Open(path, Access::kReadWrite, Share::kDenyWrite, Disposition::kCreateAlways);
      EXPECT_EQ(f->Size(), 0);
      f->Write("xy", 2);
    }
    EXPECT_EQ(ReadFileText(path), "xy");
  }
  // A reader denying writers is held while a create-always is tried. The create must throw and
  // leave "xy" whole rather than empty it first.
  auto held = File::Open(path, Access::kRead, Share::kDenyWrite);
  EXPECT_THROW(File::Open(path, Access::kReadWrite, Share::kDenyWrite, Disposition::kCreateAlways), KvrError);
  held.reset();
  EXPECT_EQ(ReadFileText(path), "xy");
}

// Sizes: kept by an open that denies writers, asked of the system by one
// that shares writing. Writes that run behind onto the disk, and copies in
// pieces, keep every byte.
TEST(File, SizeFollowsWritesAndWritingBehindKeepsTheBytes) {
  TempDir dir;
  const std::string a = dir / "a.bin", b = dir / "b.bin";
  constexpr size_t kBlock = 1 << 20;
  // 40 blocks of 1 MiB, so 41943040 bytes are written.
  constexpr int kBlocks = 40;  // past a write-behind piece
  std::vector<uint8_t> block(kBlock);
  {
    auto f = File::Open(a, Access::kReadWrite, Share::kDenyWrite, Disposition::kCreateAlways);
    f->WriteBehind();
    for (int k = 0; k < kBlocks; ++k) {
      // One byte per 4096-byte page is set to k plus the page number, cut to a byte; for example
      // k=2, i=8192 gives 4. Blocks then differ from one another, so a piece written twice or out
      // of place fails the comparison at the end.
      for (size_t i = 0; i < kBlock; i += 4096) block[i] = uint8_t(k + i / 4096);
      f->Write(block.data(), block.size());
      // The size must grow by exactly one block per write, here from the open's own count, even
      // while the bytes are still running behind.
      ASSERT_EQ(f->Size(), int64_t(k + 1) * int64_t(kBlock));
    }
    f->Seek(10);
    // The overwrite at offset 10 ends well inside the file, so the size stays at 40 MiB.
    f->Write("xyz", 3);  // inside: the size stays
    EXPECT_EQ(f->Size(), int64_t(kBlocks) * int64_t(kBlock));
    f->Flush();
  }
  {
    auto src = File::Open(a, Access::kRead, Share::kDenyWrite);
    auto dst = File::Open(b, Access::kReadWrite, Share::kDenyWrite, Disposition::kCreateAlways);
    dst->WriteBehind();
    dst->Write("head", 4);
    const int64_t len = src->Size();
    // CopyFrom gives how many bytes it copied, which may be fewer than len. The loop below reads
    // from the source's position, so the position is set to where CopyFrom stopped.
    int64_t done = dst->CopyFrom(*src, 0, len);
    std::vector<uint8_t> buf(kBlock);
    src->Seek(done);
    while (done < len) {  // where the system has no such copy
      const size_t n = src->Read(buf.data(), buf.size());
      // A read of 0 before len is reached would spin forever; the ASSERT ends the test instead.
      ASSERT_GT(n, 0u);
      dst->Write(buf.data(), n);
      done += int64_t(n);
    }
    // The 4 bytes of "head" come first, then the whole source.
    EXPECT_EQ(dst->Size(), 4 + len);
    // Shrinking by 5 cuts the last five bytes of the copied data. The expected bytes below are
    // built the same way.
    dst->SetSize(4 + len - 5);
    EXPECT_EQ(dst->Size(), 4 + len - 5);
    dst->Flush();
  }
  std::vector<uint8_t> want = test::ReadFileBytes(a);
  want.insert(want.begin(), {'h', 'e', 'a', 'd'});
  want.resize(want.size() - 5);
  // Expected: "head", followed by a.bin without its final five bytes.
  EXPECT_TRUE(test::ReadFileBytes(b) == want);

  // Shared writing: another open's write shows in the size.
  auto shared = File::Open(dir / "s.bin", Access::kReadWrite, Share::kReadWrite, Disposition::kCreateAlways);
  {
    // This second open shares writing and closes before the size is asked, so its 5 bytes must
    // appear in the size of the first open.
    auto other = File::Open(dir / "s.bin", Access::kReadWrite, Share::kReadWrite);
    other->Write("12345", 5);
  }
  EXPECT_EQ(shared->Size(), 5);
}

// A file held to be freed later is renamed over and deleted as if it were
// not held.
TEST(FreeLater, HeldFilesAreReplacedAndDeletedAsBefore) {
  TempDir dir;
  const std::string big = dir / "zdata_01.big", small = dir / "zdata_01.bh", gone = dir / "gone.big";
  for (const std::string& path : {big, gone}) {
    auto f = File::Open(path, Access::kReadWrite, Share::kDenyWrite, Disposition::kCreateAlways);
    f->SetSize(int64_t(80) << 20);  // large enough to be held, sparse where it can be
  }
  WriteFileText(small, "small");
  WriteFileText(dir / "new.tmp", "new big");
  WriteFileText(dir / "new.bh", "new bh");
  // Four names are held: one that is renamed over, a small file, one that is deleted, and one that
  // never existed. Holding the missing name must not throw.
  FreeLater later;
  later.Hold(big);
  later.Hold(small);
  later.Hold(gone);
  later.Hold(dir / "missing");
  RenameFile(dir / "new.tmp", big);
  RenameFile(dir / "new.bh", small);
  EXPECT_TRUE(DeleteFile(gone));
  later.Release();
  // A second Release with nothing left held must do no harm.
  later.Release();
  EXPECT_EQ(ReadFileText(big), "new big");
  EXPECT_EQ(ReadFileText(small), "new bh");
  EXPECT_FALSE(FileExists(gone));
}

TEST(Fs, DeleteRefusesFilesInUseOrReadOnly) {
  TempDir dir;
  std::string path = dir / "kelvra0.log";
  EXPECT_FALSE(DeleteFile(path));  // missing
  WriteFileText(path, "x");
  {
    // Even an open that shares reading and writing stops the delete.
    auto held = File::Open(path, Access::kReadWrite, Share::kReadWrite);
    EXPECT_FALSE(DeleteFile(path));
  }
  SetReadOnly(path);
  // A read-only file is refused as well. Once the attribute is cleared, the same call succeeds.
  EXPECT_FALSE(DeleteFile(path));
  ClearReadOnly(path);
  EXPECT_TRUE(DeleteFile(path));
  EXPECT_FALSE(FileExists(path));
  fs::create_directory(dir / "sub");
  // DeleteFile takes only files; a directory gives false.
  EXPECT_FALSE(DeleteFile(dir / "sub"));
}

TEST(Fs, RenameReplacesTargetUnlessItIsHeld) {
  TempDir dir;
  std::string src = dir / "new.tmp", dst = dir / "zdata_01.big";
  WriteFileText(src, "new");
  WriteFileText(dst, "old");
  {
    auto held = File::Open(dst, Access::kRead, Share::kDenyWrite);
    // A reader denying writers keeps the target whole. The rename throws, and "old" stays below.
    EXPECT_THROW(RenameFile(src, dst), KvrError);
  }
  EXPECT_EQ(ReadFileText(dst), "old");
  SetReadOnly(dst);
  // A read-only target is refused like a held one.
  EXPECT_THROW(RenameFile(src, dst), KvrError);
  ClearReadOnly(dst);
  RenameFile(src, dst);
  EXPECT_EQ(ReadFileText(dst), "new");
  EXPECT_FALSE(FileExists(src));
  // After a successful rename the source name is gone, so a repeat must throw.
  EXPECT_THROW(RenameFile(src, dst), KvrError);  // source gone
}

TEST(Fs, ReadOnlyAttributeRoundTrip) {
  TempDir dir;
  std::string path = dir / "fifa.fat";
  WriteFileText(path, "x");
  EXPECT_FALSE(IsReadOnly(path));
  SetReadOnly(path);
  EXPECT_TRUE(IsReadOnly(path));
  ClearReadOnly(path);
  EXPECT_FALSE(IsReadOnly(path));
  // On a missing name, clearing does not throw and the read-only test answers false.
  EXPECT_NO_THROW(ClearReadOnly(dir / "missing"));
  EXPECT_FALSE(IsReadOnly(dir / "missing"));
}

// The no-follow form clears a file's own attribute like ClearReadOnly.
TEST(Fs, ClearReadOnlyNoFollowClearsAFile) {
  TempDir dir;
  std::string path = dir / "a.bin";
  WriteFileText(path, "x");
  SetReadOnly(path);
  ClearReadOnlyNoFollow(path);
  EXPECT_FALSE(IsReadOnly(path));
  EXPECT_NO_THROW(ClearReadOnlyNoFollow(dir / "missing"));
  // IsLink is false for a plain file, a directory and a missing name alike.
  EXPECT_FALSE(IsLink(path));
  EXPECT_FALSE(IsLink(dir.Path()));
  EXPECT_FALSE(IsLink(dir / "missing"));
}

// One file however it is spelt; a copy with the same bytes is another one.
TEST(Fs, SameFileTellsFilesApartByIdentity) {
  TempDir dir;
  WriteFileText(dir / "a.bin", "x");
  WriteFileText(dir / "b.bin", "x");
  ForceDirectories(dir / "sub");
  EXPECT_TRUE(SameFile(dir / "a.bin", dir / "a.bin"));
  // "sub" is made first because the system resolves "sub/.." only through a directory that exists.
  EXPECT_TRUE(SameFile(dir / "a.bin", dir / "sub/../a.bin"));
  EXPECT_FALSE(SameFile(dir / "a.bin", dir / "b.bin"));
  // A missing name matches nothing, not even the same missing name.
  EXPECT_FALSE(SameFile(dir / "a.bin", dir / "missing"));
  EXPECT_FALSE(SameFile(dir / "missing", dir / "missing"));
}

// Names a file cannot have; Windows refuses more of them.
TEST(Fs, FileNameRefusalNamesTheReason) {
  // The platform is told by its path delimiter, and that picks which column of reasons applies.
  const bool windows = kPathDelim == '\\';
  struct Case {
    const char* name;
    const char* posix;  // the reason, empty when the name is usable
    const char* win32;
  } const kCases[] = {
      {"", "the name is empty", "the name is empty"},
      {".", "'.' names a directory, not a file", "'.' names a directory, not a file"},
      {"..", "'..' names a directory, not a file", "'..' names a directory, not a file"},
      {"...", "", "Windows would drop the dot or space that ends '...'"},
      {"a.", "", "Windows would drop the dot or space that ends 'a.'"},
      {"a ", "", "Windows would drop the dot or space that ends 'a '"},
      {"CON", "", "'CON' is a device name on Windows"},
      {"con.txt", "", "'con.txt' is a device name on Windows"},
      {"Aux.tar.gz", "", "'Aux.tar.gz' is a device name on Windows"},
      {"nul .x", "", "'nul .x' is a device name on Windows"},
      {"PRN", "", "'PRN' is a device name on Windows"},
      {"COM1", "", "'COM1' is a device name on Windows"},
      {"lpt9.dat", "", "'lpt9.dat' is a device name on Windows"},
      {"COM0", "", ""},
      {"COM10", "", ""},
      {"LPT", "", ""},
      {"CONSOLE.txt", "", ""},
      {"xCON", "", ""},
      {".hidden", "", ""},
      {"a..b", "", ""},
      {"data[slash]cmn[slash]be[slash]script.bin", "", ""},
  };
  // The reason must match exactly, and empty means the name is usable. The table shows that case
  // is ignored and any ending after the device name counts ("Aux.tar.gz", "nul .x"), while COM0,
  // COM10 and a longer name such as CONSOLE.txt are allowed.
  for (const Case& c : kCases) EXPECT_EQ(FileNameRefusal(c.name), windows ? c.win32 : c.posix) << "'" << c.name << "'";
}

TEST(Fs, ExistenceTellsFilesFromDirectories) {
  TempDir dir;
  WriteFileText(dir / "f", "x");
  EXPECT_TRUE(FileExists(dir / "f"));
  EXPECT_FALSE(DirectoryExists(dir / "f"));
  EXPECT_TRUE(DirectoryExists(dir.Path()));
  EXPECT_FALSE(FileExists(dir.Path()));
  EXPECT_FALSE(FileExists(dir / "none"));
  EXPECT_FALSE(DirectoryExists(dir / "none"));
}

TEST(Fs, ForceDirectoriesCreatesParentsOrSaysWhy) {
  TempDir dir;
  std::string deep = dir / "a/b/c";
  ForceDirectories(deep);
  EXPECT_TRUE(DirectoryExists(deep));
  // A trailing delimiter on a directory that already exists is accepted without error.
  EXPECT_NO_THROW(ForceDirectories(IncludeTrailingDelimiter(deep)));  // exists already
  WriteFileText(dir / "file", "x");
  try {
    ForceDirectories(dir / "file/sub");
    FAIL() << "created a directory below a file";
  } catch (const KvrError& e) {
    // Only a non-empty reason is required, since the text comes from the platform.
    EXPECT_STRNE(e.what(), "");
  }
}

TEST(Fs, FindFilesMatchesFilesOnlyInNameOrder) {
  TempDir dir;
  for (const char* name : {"b.txt", "A.txt", "c.dat", ".hidden.txt", "noext", "ab.txt.bak"})
    WriteFileText(dir / name, "x");
  // A directory named like a match must never be listed.
  fs::create_directory(dir / "d.txt");
  // A read-only file is still listed.
  SetReadOnly(dir / "b.txt");
  struct Case {
    const char* mask;
    std::vector<std::string> names;
  } const kCases[] = {
      {"*.txt", {".hidden.txt", "A.txt", "b.txt"}},
      {"?.TXT", {"A.txt", "b.txt"}},
      {"*", {".hidden.txt", "A.txt", "ab.txt.bak", "b.txt", "c.dat", "noext"}},
      {"*.*", {".hidden.txt", "A.txt", "ab.txt.bak", "b.txt", "c.dat", "noext"}},
      {"*txt*", {".hidden.txt", "A.txt", "ab.txt.bak", "b.txt"}},
      {"c.dat", {"c.dat"}},
      {"C.DAT", {"c.dat"}},
      {"d.txt", {}},
      {"x*", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mask);
    // Matching ignores case ("?.TXT", "C.DAT"), and "?" is exactly one character. "*.*" also finds
    // "noext", and the leading dot of ".hidden.txt" hides nothing.
    EXPECT_EQ(FindFiles(dir / c.mask), c.names);
  }
  // A mask in a directory that does not exist gives an empty list rather than an error.
  EXPECT_TRUE(FindFiles(dir / "nodir/*").empty());
  ClearReadOnly(dir / "b.txt");
}

// Four files over three levels, each holding one letter. The "path=text" strings of Tree then show
// both where each file landed and which file it is.
class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = dir_ / "src";
    fs::create_directories(src_ + "/sub/deeper");
    WriteFileText(src_ + "/a.txt", "A");
    WriteFileText(src_ + "/b.dat", "B");
    WriteFileText(src_ + "/sub/c.txt", "C");
    WriteFileText(src_ + "/sub/deeper/d.txt", "D");
  }
  // Every file below a directory with its text, paths relative and with '/'.
  static std::vector<std::string> Tree(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file())
        out.push_back(fs::relative(e.path(), root).generic_string() + "=" + ReadFileText(e.path().string()));
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir dir_;
  std::string src_;
};

TEST_F(CopyTest, DirectoryBecomesOrGoesIntoTarget) {
  const std::vector<std::string> kAll = {"a.txt=A", "b.dat=B", "sub/c.txt=C", "sub/deeper/d.txt=D"};
  // A target that does not exist, with a missing parent as well, becomes the copy itself.
  EXPECT_TRUE(CopyFiles(src_, dir_ / "new/copy"));
  EXPECT_EQ(Tree(dir_ / "new/copy"), kAll);
  fs::create_directory(dir_ / "existing");
  // When the target is an existing directory, the source goes inside it under its own name.
  EXPECT_TRUE(CopyFiles(src_, dir_ / "existing"));
  EXPECT_EQ(Tree(dir_ / "existing/src"), kAll);
}

TEST_F(CopyTest, WildcardSetAndSingleFiles) {
  // A mask copies only the matching files at its own level: a.txt, not sub/c.txt.
  EXPECT_TRUE(CopyFiles(src_ + "/*.txt", dir_ / "set"));
  EXPECT_EQ(Tree(dir_ / "set"), (std::vector<std::string>{"a.txt=A"}));
  // A mask that matches nothing gives false.
  EXPECT_FALSE(CopyFiles(src_ + "/*.none", dir_ / "set"));

  // A file becomes the named target, overwriting it even when read-only.
  WriteFileText(dir_ / "set/a.txt", "old");
  SetReadOnly(dir_ / "set/a.txt");
  EXPECT_TRUE(CopyFiles(src_ + "/b.dat", dir_ / "set/a.txt"));
  EXPECT_EQ(ReadFileText(dir_ / "set/a.txt"), "B");
  ClearReadOnly(dir_ / "set/a.txt");
  // Into an existing directory it keeps its name.
  EXPECT_TRUE(CopyFiles(src_ + "/b.dat", dir_ / "set"));
  EXPECT_EQ(ReadFileText(dir_ / "set/b.dat"), "B");
  // Missing parents of a target file are created.
  EXPECT_TRUE(CopyFiles(src_ + "/b.dat", dir_ / "x/y/z.dat"));
  EXPECT_EQ(ReadFileText(dir_ / "x/y/z.dat"), "B");

  EXPECT_FALSE(CopyFiles(src_ + "/missing", dir_ / "set"));
  // Copying a file onto itself is refused, and its contents stay "A".
  EXPECT_FALSE(CopyFiles(src_ + "/a.txt", src_ + "/a.txt"));
  EXPECT_EQ(ReadFileText(src_ + "/a.txt"), "A");
}

TEST_F(CopyTest, DeleteTreeRemovesEverything) {
  // A read-only file inside the tree does not stop its removal.
  SetReadOnly(src_ + "/sub/c.txt");
  EXPECT_TRUE(DeleteTree(src_));
  EXPECT_FALSE(DirectoryExists(src_));
  // A tree that is already gone gives false.
  EXPECT_FALSE(DeleteTree(src_));
  WriteFileText(dir_ / "plain", "x");
  // A plain file is not a tree: the call fails, and the file is kept.
  EXPECT_FALSE(DeleteTree(dir_ / "plain"));
  EXPECT_TRUE(FileExists(dir_ / "plain"));
}

}  // namespace
}  // namespace kvr::platform
