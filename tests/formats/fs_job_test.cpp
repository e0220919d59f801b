#include "formats/fs_job.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/error.h"
#include "formats/journal.h"
#include "platform/fault_injection.h"
#include "platform/file.h"
#include "platform/file_stream.h"
#include "test_util.h"

namespace kvr {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::ReadFileText;
using test::TempDir;
using test::WriteFileText;

// A directory with two targets, new versions of both beside them, and a
// completed in-place change of a third file under its journal.
class FsJobTest : public ::testing::Test {
 protected:
  FsJobTest() {
    WriteFileText(Dir() + "fifa.fat", "old fat");
    WriteFileText(Dir() + "zdata_01.big", "old big");
    WriteFileText(Dir() + "fifa.fat.~tmp", "new fat");
    WriteFileText(Dir() + "zdata_01.big.~tmp", "new big");
    WriteFileText(Dir() + "zdata_02.big", "changed in place");
    WriteFileText(JournalName(Dir() + "zdata_02.big"), "journal");
  }
  ~FsJobTest() override { platform::ClearFaultPlan(); }

  std::string Dir() const { return dir_.Path() + "/"; }
  std::vector<std::string> Targets() const { return {"fifa.fat", "zdata_01.big", "zdata_02.big"}; }
  void Fill(TFsJob& job) const {
    job.Replace(Dir() + "fifa.fat.~tmp", Dir() + "fifa.fat");
    job.Replace(Dir() + "zdata_01.big.~tmp", Dir() + "zdata_01.big");
    job.FinishJournal(Dir() + "zdata_02.big");
  }
  // Only the targets are left, each in the given state.
  void ExpectOnly(const std::string& fat, const std::string& big) const {
    EXPECT_EQ(ReadFileText(Dir() + "fifa.fat"), fat);
    EXPECT_EQ(ReadFileText(Dir() + "zdata_01.big"), big);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fifa.fat", "zdata_01.big", "zdata_02.big"}));
  }
  // Commits a job that stops dead at its k-th rename: the record stays.
  void CommitStoppingAtRename(int k) {
    TFsJob job(Dir());
    Fill(job);
    platform::SetFaultPlan(platform::FaultOp::kRename, k, platform::FaultAction::kCrash);
    EXPECT_THROW(job.Commit(), KvrError);
    platform::ClearFaultPlan();
    EXPECT_TRUE(job.Committed());
  }

  TempDir dir_;
};

TEST_F(FsJobTest, CommitReplacesEveryTargetAndFinishesTheJournals) {
  TFsJob job(Dir());
  Fill(job);
  job.Commit();
  EXPECT_TRUE(job.Committed());
  ExpectOnly("new fat", "new big");
  EXPECT_EQ(RecoverFsJob(Dir(), Targets()), TFsRecovery::kNone);
}

TEST_F(FsJobTest, AJobNeverCommittedDeletesItsTemporaries) {
  {
    TFsJob job(Dir());
    Fill(job);
  }
  EXPECT_EQ(ReadFileText(Dir() + "fifa.fat"), "old fat");
  EXPECT_FALSE(fs::exists(Dir() + "fifa.fat.~tmp"));
  EXPECT_FALSE(fs::exists(Dir() + "zdata_01.big.~tmp"));
  // The journal is its archive's to roll back.
  EXPECT_TRUE(fs::exists(JournalName(Dir() + "zdata_02.big")));
}

// Stopped after the record at any rename, the next mount finishes the job,
// and finishing it again is harmless.
TEST_F(FsJobTest, ACommittedJobIsFinishedByRecovery) {
  for (int k : {1, 2}) {
    SCOPED_TRACE(k);
    WriteFileText(Dir() + "fifa.fat.~tmp", "new fat");
    WriteFileText(Dir() + "zdata_01.big.~tmp", "new big");
    WriteFileText(JournalName(Dir() + "zdata_02.big"), "journal");
    CommitStoppingAtRename(k);
    EXPECT_TRUE(FsJobLeftovers(Dir(), Targets()));
    int files = -1;
    EXPECT_EQ(RecoverFsJob(Dir(), Targets(), &files), TFsRecovery::kFinished);
    EXPECT_EQ(files, 3 - k);
    ExpectOnly("new fat", "new big");
    EXPECT_FALSE(FsJobLeftovers(Dir(), Targets()));
  }
}

// A record cut short anywhere was never a commit point: the job is undone.
TEST_F(FsJobTest, ARecordCutShortIsUndone) {
  CommitStoppingAtRename(1);
  const std::vector<uint8_t> record = test::ReadFileBytes(Dir() + kFsJobName);
  ASSERT_GT(record.size(), 32u);
  for (size_t len = 0; len < record.size(); ++len) {
    SCOPED_TRACE(len);
    test::WriteFileBytes(Dir() + kFsJobName, std::vector<uint8_t>(record.begin(), record.begin() + long(len)));
    WriteFileText(Dir() + "fifa.fat.~tmp", "new fat");
    fs::create_directory(Dir() + kFsScratchName);
    WriteFileText(Dir() + kFsScratchName + "/~spill1_0", "copy");
    EXPECT_EQ(RecoverFsJob(Dir(), Targets()), TFsRecovery::kUndone);
    EXPECT_EQ(ReadFileText(Dir() + "fifa.fat"), "old fat");
    EXPECT_FALSE(fs::exists(Dir() + "fifa.fat.~tmp"));
    EXPECT_FALSE(fs::exists(Dir() + kFsJobName));
    EXPECT_FALSE(fs::exists(Dir() + kFsScratchName));
  }
}

// Without a record, the temporaries beside the targets are what a stopped job
// left: found and deleted whatever the case of their names; other files
// that merely look alike stay.
TEST_F(FsJobTest, TemporariesBesideTheTargetsAreFoundByName) {
  fs::remove(JournalName(Dir() + "zdata_02.big"));
  fs::remove(Dir() + "fifa.fat.~tmp");
  fs::remove(Dir() + "zdata_01.big.~tmp");
  EXPECT_FALSE(FsJobLeftovers(Dir(), Targets()));
  const char* others[] = {"other.big.~tmp", "zdata_01.bi.~tmp", "xzdata_01.big.~tmp", "zdata_01.big~tmp",
                          "zdata_01.big.tmp"};
  for (const char* name : others) WriteFileText(Dir() + name, "other");
  EXPECT_FALSE(FsJobLeftovers(Dir(), Targets()));
  const char* temps[] = {"zdata_01.big.~tmp", "ZDATA_01.BIG.~TMP7", "fifa.fat.~tmp12"};
  for (const char* name : temps) {
    WriteFileText(Dir() + name, "temp");
    EXPECT_TRUE(FsJobLeftovers(Dir(), Targets())) << name;
  }
  int files = 0;
  EXPECT_EQ(RecoverFsJob(Dir(), Targets(), &files), TFsRecovery::kUndone);
  EXPECT_EQ(files, 3);
  for (const char* name : temps) EXPECT_FALSE(fs::exists(Dir() + name)) << name;
  for (const char* name : others) EXPECT_TRUE(fs::exists(Dir() + name)) << name;
}

// A record is read from disk: one that names a file outside the directory
// is damaged, not obeyed.
TEST_F(FsJobTest, ARecordNamingAFileElsewhereIsNotObeyed) {
  TempDir other;
  WriteFileText(other / "victim", "keep");
  fs::rename(Dir() + "fifa.fat.~tmp", Dir() + "x.~tmp");
  {
    TFsJob job(Dir());
    job.Replace(Dir() + "x.~tmp", Dir() + "victimxx");
    platform::SetFaultPlan(platform::FaultOp::kRename, 1, platform::FaultAction::kCrash);
    EXPECT_THROW(job.Commit(), KvrError);
    platform::ClearFaultPlan();
  }
  std::vector<uint8_t> record = test::ReadFileBytes(Dir() + kFsJobName);
  // Same length, so the sizes still agree; the checksums do not.
  const std::string evil = "../" + fs::path(other.Path()).filename().string() + "/victim";
  ASSERT_GE(std::string("victimxx").size(), 8u);
  std::string text(record.begin(), record.end());
  const size_t at = text.find("victimxx");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 8, evil.substr(0, 8));
  test::WriteFileBytes(Dir() + kFsJobName, std::vector<uint8_t>(text.begin(), text.end()));
  EXPECT_EQ(RecoverFsJob(Dir(), Targets()), TFsRecovery::kUndone);
  EXPECT_EQ(ReadFileText(other / "victim"), "keep");
  EXPECT_THROW(TFsJob(Dir()).Replace(Dir() + "x.~tmp", other / "victim"), KvrError);
}

TEST_F(FsJobTest, ATargetThatIsADirectoryStopsTheJobBeforeItsCommitPoint) {
  fs::remove(Dir() + "zdata_01.big");
  fs::create_directory(Dir() + "zdata_01.big");
  TFsJob job(Dir());
  Fill(job);
  EXPECT_THROW(job.Commit(), KvrError);
  EXPECT_FALSE(job.Committed());
  EXPECT_FALSE(fs::exists(Dir() + kFsJobName));
  EXPECT_EQ(ReadFileText(Dir() + "fifa.fat"), "old fat");
}

// What would stop a rename and can be seen beforehand stops the job before
// its commit point: nothing is renamed, no record is written, the change
// under the journal is not made final, and the message names the file and
// the reason. A program holding a target open without sharing writing (the
// game holding fifa.fat) is one; the check's own seam stands for the rest.
TEST_F(FsJobTest, ATargetThatCannotBeReplacedStopsTheJobBeforeItsCommitPoint) {
  struct Case {
    const char* target;
    int holder;  // 0: none, the check's seam refuses; 1: shares reading; 2: shares nothing
    const char* reason;
  };
  const Case cases[] = {
      {"fifa.fat", 1, "is in use by another program"},
      {"zdata_01.big", 2, "is in use by another program"},
      {"zdata_01.big", 0, "cannot be replaced: Injected fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + std::string(" ") + std::to_string(c.holder));
    WriteFileText(Dir() + "fifa.fat.~tmp", "new fat");
    WriteFileText(Dir() + "zdata_01.big.~tmp", "new big");
    std::unique_ptr<platform::File> holder;
    if (c.holder == 0)
      platform::SetFaultPlan(platform::FaultOp::kReplace, 1, platform::FaultAction::kFail, c.target);
    else
      holder = platform::File::Open(Dir() + c.target, platform::Access::kRead,
                                    c.holder == 1 ? platform::Share::kDenyWrite : platform::Share::kExclusive);
    {
      TFsJob job(Dir());
      Fill(job);
      try {
        job.Commit();
        ADD_FAILURE() << "committed";
      } catch (const KvrError& e) {
        EXPECT_EQ(std::string(e.what()), Dir() + c.target + " " + c.reason + "; nothing was changed");
      }
      EXPECT_FALSE(job.Committed());
      EXPECT_FALSE(fs::exists(Dir() + kFsJobName));
    }
    holder.reset();
    platform::ClearFaultPlan();
    EXPECT_EQ(ReadFileText(Dir() + "fifa.fat"), "old fat");
    EXPECT_EQ(ReadFileText(Dir() + "zdata_01.big"), "old big");
    EXPECT_EQ(ReadFileText(JournalName(Dir() + "zdata_02.big")), "journal");
    EXPECT_FALSE(fs::exists(Dir() + "fifa.fat.~tmp"));
    EXPECT_FALSE(fs::exists(Dir() + "zdata_01.big.~tmp"));
  }
}

// Temporaries handed over open and not yet durable are flushed before the
// record; a flush that fails stops the job before its commit point. A job
// keeps at most kMaxHeld of them open: the one that makes that many flushes
// those it holds.
TEST_F(FsJobTest, UnflushedTemporariesAreFlushedBeforeTheCommitPoint) {
  for (const bool fail : {true, false}) {
    SCOPED_TRACE(fail);
    WriteFileText(Dir() + "fifa.fat.~tmp", "new fat");
    {
      TFsJob job(Dir());
      job.Replace(OpenForUpdate(Dir() + "fifa.fat.~tmp"), Dir() + "fifa.fat.~tmp", Dir() + "fifa.fat");
      platform::SetFaultPlan(platform::FaultOp::kFlush, fail ? 1 : 1000, platform::FaultAction::kFail, ".~tmp");
      if (fail) {
        EXPECT_THROW(job.Commit(), KvrError);
        EXPECT_FALSE(job.Committed());
        EXPECT_FALSE(fs::exists(Dir() + kFsJobName));
      } else {
        job.Commit();
        EXPECT_EQ(platform::FaultCount(platform::FaultOp::kFlush), 1);
      }
      platform::ClearFaultPlan();
    }
    EXPECT_EQ(ReadFileText(Dir() + "fifa.fat"), fail ? "old fat" : "new fat");
    EXPECT_FALSE(fs::exists(Dir() + "fifa.fat.~tmp"));
  }

  TFsJob job(Dir());
  platform::SetFaultPlan(platform::FaultOp::kFlush, 1000, platform::FaultAction::kFail, "many");
  const int held = int(TFsJob::kMaxHeld), total = held + 8;
  for (int k = 0; k < total; ++k) {
    const std::string name = Dir() + "many" + std::to_string(k);
    WriteFileText(name + ".~tmp", "new");
    job.Replace(OpenForUpdate(name + ".~tmp"), name + ".~tmp", name);
    EXPECT_EQ(platform::FaultCount(platform::FaultOp::kFlush), k < held - 1 ? 0 : held);
  }
  job.Commit();
  EXPECT_EQ(platform::FaultCount(platform::FaultOp::kFlush), total);
  EXPECT_EQ(ReadFileText(Dir() + "many" + std::to_string(total - 1)), "new");
}

}  // namespace
}  // namespace kvr
