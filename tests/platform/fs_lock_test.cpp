// The lock file of a game file system as every platform provides it. Two
// lock objects of one process conflict as two processes would, which is what
// lets these cases run inside one test program.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/fs_lock.h"
#include "test_util.h"

namespace kvr::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteFileText;

// The lock, or null when it was refused; `result` gets the answer.
std::unique_ptr<DirLock> Take(const std::string& path, LockMode mode, LockResult* result = nullptr) {
  std::unique_ptr<DirLock> lock;
  std::string why;
  LockResult r = TryLockFile(path, mode, &lock, &why);
  if (result) *result = r;
  EXPECT_EQ(r == LockResult::kHeld, lock != nullptr);
  return lock;
}

LockResult TryMode(const std::string& path, LockMode mode) {
  LockResult r;
  Take(path, mode, &r);
  return r;
}

TEST(DirLock, ReadersShareAndAWriterIsAlone) {
  constexpr LockMode kShared = LockMode::kShared;
  constexpr LockMode kExclusive = LockMode::kExclusive;
  struct Case {
    const char* what;
    LockMode first, second;
    LockResult answer;
  } const kCases[] = {
      {"two readers", kShared, kShared, LockResult::kHeld},
      {"a writer after a reader", kShared, kExclusive, LockResult::kBusy},
      {"a reader after a writer", kExclusive, kShared, LockResult::kBusy},
      {"two writers", kExclusive, kExclusive, LockResult::kBusy},
  };
  TempDir dir;
  std::string path = dir / "kelvra.lock";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    {
      auto first = Take(path, c.first);
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(first->Mode(), c.first);
      EXPECT_TRUE(fs::is_regular_file(path));
      EXPECT_EQ(TryMode(path, c.second), c.answer);
      EXPECT_TRUE(first->Held());
    }
    EXPECT_EQ(TryMode(path, c.second), LockResult::kHeld);
  }
}

TEST(DirLock, LastHolderRemovesTheFile) {
  TempDir dir;
  std::string path = dir / "kelvra.lock";
  auto a = Take(path, LockMode::kShared);
  auto b = Take(path, LockMode::kShared);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  a.reset();
  EXPECT_TRUE(fs::exists(path));
  // The file left behind still tells a writer that a reader is there.
  EXPECT_EQ(TryMode(path, LockMode::kExclusive), LockResult::kBusy);
  b.reset();
  EXPECT_FALSE(fs::exists(path));

  auto writer = Take(path, LockMode::kExclusive);
  ASSERT_NE(writer, nullptr);
  writer.reset();
  EXPECT_FALSE(fs::exists(path));
}

TEST(DirLock, UpgradeWaitsForTheOtherReadersToGo) {
  TempDir dir;
  std::string path = dir / "kelvra.lock";
  auto a = Take(path, LockMode::kShared);
  auto b = Take(path, LockMode::kShared);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(a->Upgrade());
  // Refused, but still a reader: no writer gets in, another reader does.
  ASSERT_TRUE(a->Held());
  EXPECT_EQ(a->Mode(), LockMode::kShared);
  EXPECT_EQ(TryMode(path, LockMode::kExclusive), LockResult::kBusy);
  EXPECT_EQ(TryMode(path, LockMode::kShared), LockResult::kHeld);

  b.reset();
  ASSERT_TRUE(a->Upgrade());
  EXPECT_TRUE(a->Held());
  EXPECT_EQ(a->Mode(), LockMode::kExclusive);
  EXPECT_EQ(TryMode(path, LockMode::kShared), LockResult::kBusy);
  EXPECT_TRUE(a->Upgrade());  // already a writer
  a.reset();
  EXPECT_FALSE(fs::exists(path));
}

// A killed run leaves its lock file behind with nobody holding it.
TEST(DirLock, StaleFileIsTaken) {
  TempDir dir;
  std::string path = dir / "kelvra.lock";
  for (LockMode mode : {LockMode::kShared, LockMode::kExclusive}) {
    WriteFileText(path, "4711");
    auto lock = Take(path, mode);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(TryMode(path, LockMode::kExclusive), LockResult::kBusy);
    lock.reset();
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST(DirLock, NoLockWhereNoFileCanBe) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  struct Case {
    std::string path;
    std::string why;  // empty: the platform's own words, whatever they are
  } const kCases[] = {
      {dir / "missing/kelvra.lock", ""},
      {dir / "sub", "Is a directory"},
  };
  for (const Case& c : kCases) {
    for (LockMode mode : {LockMode::kShared, LockMode::kExclusive}) {
      SCOPED_TRACE(c.path + (mode == LockMode::kShared ? " shared" : " exclusive"));
      std::unique_ptr<DirLock> lock;
      std::string why;
      EXPECT_EQ(TryLockFile(c.path, mode, &lock, &why), LockResult::kUnavailable);
      EXPECT_EQ(lock, nullptr);
      if (c.why.empty()) {
        EXPECT_FALSE(why.empty());
      } else {
        EXPECT_EQ(why, c.why);
      }
    }
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_TRUE(fs::is_directory(dir / "sub"));
}

}  // namespace
}  // namespace kvr::platform
