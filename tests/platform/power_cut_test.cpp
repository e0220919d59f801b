// The power-cut model: what the POSIX file layer logs, and the states a cut
// may leave, over many seeds.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/power_cut.h"
#include "test_util.h"

namespace kvr::platform {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

void Put(const std::string& path, const std::string& text, bool flush) {
  auto f = File::Open(path, Access::kReadWrite, Share::kExclusive, Disposition::kCreateAlways);
  f->Write(text.data(), text.size());
  if (flush) f->Flush();
}

// The distinct images a cut after every change of `log` may leave, each as
// "name=bytes;" in name order, over many seeds.
std::set<std::string> Outcomes(const DiskImage& before, const std::vector<CutRecord>& log, size_t cut) {
  std::set<std::string> out;
  for (uint64_t seed = 0; seed < 200; ++seed) {
    const DiskImage image = DurableImage(before, log, cut, seed);
    std::string text;
    for (const std::string& d : image.Dirs) text += d + "/;";
    for (const auto& [name, bytes] : image.Files) text += name + "=" + std::string(bytes.begin(), bytes.end()) + ";";
    out.insert(text);
  }
  return out;
}

class PowerCutModel : public ::testing::Test {
 protected:
  std::string Dir() const { return dir_.Path() + "/"; }
  test::TempDir dir_;
};

// Unflushed bytes may be kept, lost or torn; flushed ones stay. Bytes
// outside the log's directory are not logged.
TEST_F(PowerCutModel, WritesAreDurableOnceFlushed) {
  const DiskImage before{{{"a", Text("old")}}, {}};
  test::WriteFileText(Dir() + "a", "old");
  StartPowerCutLog(Dir());
  {
    auto f = File::Open(Dir() + "a", Access::kReadWrite, Share::kExclusive);
    f->Write("new", 3);
    Put(dir_.Path() + "-elsewhere", "x", true);
    f->Flush();
  }
  const std::vector<CutRecord> log = StopPowerCutLog();
  std::filesystem::remove(dir_.Path() + "-elsewhere");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].Op, CutOp::kOpen);
  EXPECT_EQ(log[1].Op, CutOp::kWrite);
  EXPECT_EQ(log[2].Op, CutOp::kFlush);
  const std::set<std::string> unflushed = Outcomes(before, log, 2);
  EXPECT_TRUE(unflushed.count("a=old;"));
  EXPECT_TRUE(unflushed.count("a=new;"));
  EXPECT_TRUE(unflushed.count("a=nld;") || unflushed.count("a=ned;"));  // torn
  EXPECT_EQ(Outcomes(before, log, 3), (std::set<std::string>{"a=new;"}));
}

// A new file's name is durable only once its directory is synced, however
// flushed the file; and a lost name takes its bytes with it.
TEST_F(PowerCutModel, NamesAreDurableOnceTheDirectoryIsSynced) {
  StartPowerCutLog(Dir());
  Put(Dir() + "t", "data", true);
  SyncDirectory(Dir());
  const std::vector<CutRecord> log = StopPowerCutLog();
  ASSERT_EQ(log.size(), 4u);  // create, write, flush, sync
  EXPECT_EQ(Outcomes({}, log, 3), (std::set<std::string>{"", "t=data;"}));
  EXPECT_EQ(Outcomes({}, log, 4), (std::set<std::string>{"t=data;"}));
}

// A rename is one change: the target has its old or its new bytes, and the
// temporary's name is there exactly when the target's old bytes are. A
// rename of a temporary whose own name was lost never happens.
TEST_F(PowerCutModel, ARenameIsAtomicAndAfterTheCreate) {
  const DiskImage before{{{"f", Text("old")}}, {}};
  test::WriteFileText(Dir() + "f", "old");
  StartPowerCutLog(Dir());
  Put(Dir() + "f.tmp", "new", true);
  RenameFile(Dir() + "f.tmp", Dir() + "f");
  const std::vector<CutRecord> log = StopPowerCutLog();
  ASSERT_EQ(log.back().Op, CutOp::kRename);
  EXPECT_EQ(Outcomes(before, log, log.size()), (std::set<std::string>{"f=old;", "f=old;f.tmp=new;", "f=new;"}));
}

// A directory made, a file in it (its entry synced in the directory), and
// the directory removed: nothing below a directory whose name is lost
// survives.
TEST_F(PowerCutModel, FilesGoWithTheirDirectory) {
  StartPowerCutLog(Dir());
  ForceDirectories(Dir() + "sub2");
  Put(Dir() + "sub2/x", "x", true);
  SyncDirectory(Dir() + "sub2");
  const std::vector<CutRecord> log = StopPowerCutLog();
  ASSERT_EQ(log.front().Op, CutOp::kMakeDir);
  EXPECT_EQ(Outcomes({}, log, log.size()), (std::set<std::string>{"", "sub2/;sub2/x=x;"}));
  StartPowerCutLog(Dir());
  EXPECT_TRUE(DeleteTree(Dir() + "sub2"));
  SyncDirectory(Dir());
  const std::vector<CutRecord> removed = StopPowerCutLog();
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0].Op, CutOp::kRemoveDir);
  const DiskImage with_dir{{{"sub2/x", Text("x")}}, {"sub2"}};
  EXPECT_EQ(Outcomes(with_dir, removed, 1), (std::set<std::string>{"", "sub2/;sub2/x=x;"}));
  EXPECT_EQ(Outcomes(with_dir, removed, 2), (std::set<std::string>{""}));
}

}  // namespace
}  // namespace kvr::platform
