// Mounting a file system that an interrupted run left with a committed job:
// the mount finishes the job only when it has the file system to itself,
// and everything the run does afterwards stands on the finished job's FAT.
#include <algorithm>
#include <filesystem>

#include "base/error.h"
#include "engine_fixture.h"
#include "formats/fs_job.h"
#include "platform/fault_injection.h"

namespace kvr::test {
namespace {

namespace fs = std::filesystem;

// Every file of a directory by name, with its bytes.
std::map<std::string, Blob> DirFiles(const std::string& dir) {
  std::map<std::string, Blob> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().filename().string()] = ReadFileBytes(e.path().string());
  return files;
}

Blob EntryOf(const Files& files, const std::string& name) {
  for (const auto& [n, bytes] : files)
    if (n == name) return bytes;
  ADD_FAILURE() << "no entry " << name;
  return {};
}

class MountRecovery : public EngineTest {
 protected:
  ~MountRecovery() override { platform::ClearFaultPlan(); }

  // A file system of one archive, and a job on it that adds x.dat and
  // replaces a.dat, stopped dead at its first rename: committed, with its
  // record, and nothing of it in place yet.
  void LeaveCommittedJob() {
    MakeFS({{1, {{"a.dat", Bytes("old a")}, {"b.dat", Bytes("old b")}}}});
    Src("x.dat", Bytes("added by the job"));
    Src("a2.dat", Bytes("a replaced by the job, longer than before"));
    auto kvr = NewEngine(FS());
    kvr->MountFS();
    kvr->MountBigs({});
    kvr->ProcessTasks({AddTask("x.dat", Cwd(), "x.dat", 1), MakeTask(ttReplace, "a.dat", Cwd(), "a2.dat")});
    kvr->BigWork();
    kvr->CreateFAT();
    kvr->CreateBh();
    platform::SetFaultPlan(platform::FaultOp::kRename, 1, platform::FaultAction::kCrash, FS());
    EXPECT_THROW(kvr->Commit(), KvrError);
    kvr.reset();
    platform::ClearFaultPlan();
    ASSERT_TRUE(fs::exists(FS() + kFsJobName));
    // (Opening the archive here would roll its change back from the journal.)
  }
};

// A run that finds the job while another run reads the file system must
// not put it right under the reader's feet.
TEST_F(MountRecovery, AJobIsNotFinishedUnderAReader) {
  LeaveCommittedJob();
  std::string why;
  auto reader = LockFileSystem(FS(), platform::LockMode::kShared, &why);
  ASSERT_TRUE(reader) << why;
  const auto before = DirFiles(FS());
  for (bool read_only : {true, false}) {
    SCOPED_TRACE(read_only);
    auto kvr = NewEngine(FS());
    kvr->ReadOnly = read_only;
    try {
      kvr->MountFS();
      ADD_FAILURE() << "mounted under a reader";
    } catch (const KvrError& e) {
      EXPECT_NE(std::string(e.what()).find("in use by another run of Kelvra"), std::string::npos) << e.what();
    }
    kvr.reset();
    EXPECT_TRUE(DirFiles(FS()) == before) << "the file system changed";
  }
  reader.reset();
  auto kvr = NewEngine(FS());
  kvr->ReadOnly = true;
  kvr->MountFS();
  kvr.reset();
  EXPECT_FALSE(fs::exists(FS() + kFsJobName));
  EXPECT_EQ(EntryOf(ReadBig(FS() + "zdata_01.big"), "a.dat"), Bytes("a replaced by the job, longer than before"));
}

// A listing after the mount finished the job compares the archives with the
// job's FAT: no differences, and the same list as a later mount gives.
TEST_F(MountRecovery, AListingAfterAFinishedJobReadsItsFat) {
  LeaveCommittedJob();
  std::vector<std::string> differing, all;
  {
    auto kvr = NewEngine(FS());
    kvr->ReadOnly = true;
    kvr->MountFS();
    ASSERT_FALSE(fs::exists(FS() + kFsJobName));
    differing = kvr->FileList(false);
    all = kvr->FileList(true);
  }
  auto again = NewEngine(FS());
  again->ReadOnly = true;
  again->MountFS();
  EXPECT_EQ(differing, again->FileList(false));
  EXPECT_EQ(differing.size(), 1u) << "only the header";

  EXPECT_EQ(all, again->FileList(true));
  again.reset();
  ExpectConsistent();
}

// A run that changes the file system after the mount finished the job finds
// the job's file by the job's FAT, and writes a FAT that records it.
TEST_F(MountRecovery, AChangeAfterAFinishedJobBuildsOnItsFat) {
  LeaveCommittedJob();
  Src("x2.dat", Bytes("x replaced by the next run"));
  Run({MakeTask(ttReplace, "x.dat", Cwd(), "x2.dat")});
  EXPECT_FALSE(fs::exists(FS() + kFsJobName));
  const Files files = ReadBig(FS() + "zdata_01.big");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(EntryOf(files, "a.dat"), Bytes("a replaced by the job, longer than before"));
  EXPECT_EQ(EntryOf(files, "b.dat"), Bytes("old b"));
  EXPECT_EQ(EntryOf(files, "x.dat"), Bytes("x replaced by the next run"));
  ExpectConsistent();
}

}  // namespace
}  // namespace kvr::test
