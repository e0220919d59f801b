#include "formats/fs_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>

#include "base/error.h"
#include "formats/fifa_int.h"
#include "formats/journal.h"
#include "platform/fs.h"
#include "platform/fs_lock.h"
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

using test::LinksWork;

using test::WriteFileText;
using Blob = std::vector<uint8_t>;

// The plain bitwise CRC-32, independent of the one under test.
uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t k = 0; k < n; ++k) {
    c ^= p[k];
    for (int b = 0; b < 8; ++b) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

void PutLE(Blob& b, uint64_t v, int width) {
  for (int k = 0; k < width; ++k) b.push_back(uint8_t(v >> (8 * k)));
}

struct HandStep {
  uint8_t kind;  // 1 rename, 2 journal
  std::string temp;
  std::string target;
};

// A record as its layout is documented, built by hand.
Blob DocumentedRecord(const std::vector<HandStep>& steps) {
  Blob body;
  for (const HandStep& s : steps) {
    body.push_back(s.kind);
    PutLE(body, s.temp.size(), 2);
    body.insert(body.end(), s.temp.begin(), s.temp.end());
    PutLE(body, s.target.size(), 2);
    body.insert(body.end(), s.target.begin(), s.target.end());
  }
  Blob out = {'K', 'V', 'R', 'F', 'S', 'J', 'B', 0x1A};
  PutLE(out, 1, 4);
  PutLE(out, steps.size(), 4);
  PutLE(out, body.size(), 8);
  PutLE(out, Crc32(body.data(), body.size()), 4);
  PutLE(out, Crc32(out.data(), out.size()), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A complete journal as its layout is documented, for an archive whose old
// bytes were `old`, claiming the old size `old_size`.
Blob DocumentedJournal(const Blob& old, const std::vector<std::pair<uint64_t, uint64_t>>& records,
                       uint64_t old_size) {
  Blob body;
  for (const auto& [offset, length] : records) {
    Blob rec;
    PutLE(rec, offset, 8);
    PutLE(rec, length, 8);
    rec.insert(rec.end(), old.begin() + long(offset), old.begin() + long(offset + length));
    PutLE(rec, Crc32(rec.data(), rec.size()), 4);
    body.insert(body.end(), rec.begin(), rec.end());
  }
  Blob out = {'K', 'V', 'R', 'J', 'R', 'N', 'L', 0x1A};
  PutLE(out, 1, 4);
  PutLE(out, 0, 4);
  PutLE(out, old_size, 8);
  PutLE(out, records.size(), 8);
  PutLE(out, body.size(), 8);
  PutLE(out, Crc32(body.data(), body.size()), 4);
  PutLE(out, Crc32(out.data(), out.size()), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& start) {
  for (const std::string& line : lines)
    if (line.rfind(start, 0) == 0) return true;
  return false;
}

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
  TFsTargets Targets() const { return {"fifa.fat", {"zdata_01.big", "zdata_02.big"}, {}}; }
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
    TFsRecoveryReport report;
    EXPECT_EQ(RecoverFsJob(Dir(), Targets(), &report), TFsRecovery::kFinished);
    EXPECT_EQ(report.Files, 3 - k);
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
  TFsRecoveryReport report;
  EXPECT_EQ(RecoverFsJob(Dir(), Targets(), &report), TFsRecovery::kUndone);
  EXPECT_EQ(report.Files, 3);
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

// The record on disk is exactly as documented, checksums computed here; one
// byte changed anywhere (names kept plain, the length kept) makes it a
// record that never reached its commit point: the job is undone.
TEST_F(FsJobTest, RecordLayoutIsAsDocumentedAndADamagedOneIsUndone) {
  CommitStoppingAtRename(1);
  const Blob record = test::ReadFileBytes(Dir() + kFsJobName);
  const Blob documented = DocumentedRecord(
      {{1, "fifa.fat.~tmp", "fifa.fat"}, {1, "zdata_01.big.~tmp", "zdata_01.big"}, {2, "", "zdata_02.big"}});
  ASSERT_EQ(record, documented);
  // The undamaged record is carried out.
  {
    WriteFileText(Dir() + "fifa.fat", "old fat");
    TFsRecoveryReport report;
    EXPECT_EQ(RecoverFsJob(Dir(), Targets(), &report), TFsRecovery::kFinished);
    EXPECT_EQ(ReadFileText(Dir() + "fifa.fat"), "new fat");
  }
  auto plain = [](uint8_t c) { return c != '/' && c != '\\' && c != ':' && c != 0; };
  for (size_t at = 0; at < record.size(); ++at) {
    SCOPED_TRACE(at);
    Blob damaged = record;
    const uint8_t c = record[at];
    damaged[at] = uint8_t(std::isalpha(c) ? c ^ 0x20 : plain(uint8_t(c ^ 0x01)) ? c ^ 0x01 : c ^ 0x40);
    WriteFileText(Dir() + "fifa.fat", "old fat");
    WriteFileText(Dir() + "zdata_01.big", "old big");
    WriteFileText(Dir() + "fifa.fat.~tmp", "new fat");
    WriteFileText(Dir() + "zdata_01.big.~tmp", "new big");
    test::WriteFileBytes(Dir() + kFsJobName, damaged);
    TFsRecoveryReport report;
    EXPECT_EQ(RecoverFsJob(Dir(), Targets(), &report), TFsRecovery::kUndone);
    EXPECT_EQ(report.Files, 2);
    // Cut or torn, not a record read whole and then refused.
    EXPECT_TRUE(report.Warnings.empty()) << report.Warnings[0];
    EXPECT_EQ(ReadFileText(Dir() + "fifa.fat"), "old fat");
    EXPECT_EQ(ReadFileText(Dir() + "zdata_01.big"), "old big");
    EXPECT_FALSE(fs::exists(Dir() + kFsJobName));
  }
}

// Records with every checksum right that no job of this program writes are
// not carried out: nothing they name is touched, the run says why, and the
// record goes so that it says so once.
TEST_F(FsJobTest, ARecordThatLiesIsNotCarriedOut) {
  struct Case {
    const char* what;
    std::vector<HandStep> steps;
    std::function<void(const std::string& dir)> plant;
    const char* reason;
  };
  const Case kCases[] = {
      {"an archive over another", {{1, "zdata_02.big", "zdata_01.big"}}, nullptr,
       "it would rename zdata_02.big over zdata_01.big, of which it is no temporary file"},
      {"the FAT over an archive", {{1, "fifa.fat", "zdata_01.big"}}, nullptr,
       "it would rename fifa.fat over zdata_01.big"},
      {"an archive over the record", {{1, "zdata_01.big", "kelvra.job"}}, nullptr,
       "it would replace kelvra.job, which is no file of the file system"},
      {"a temporary over the lock", {{1, "kelvra.lock.~tmp", "kelvra.lock"}},
       [](const std::string& d) { WriteFileText(d + "kelvra.lock.~tmp", "x"); }, "it would replace kelvra.lock"},
      {"over a journal", {{1, "zdata_02.big-journal.~tmp", "zdata_02.big-journal"}},
       [](const std::string& d) { WriteFileText(d + "zdata_02.big-journal.~tmp", "x"); },
       "it would replace zdata_02.big-journal"},
      {"over another temporary", {{1, "fifa.fat.~tmp.~tmp", "fifa.fat.~tmp"}}, nullptr,
       "it would replace fifa.fat.~tmp,"},
      {"over a file the FAT does not name", {{1, "other.big.~tmp", "other.big"}},
       [](const std::string& d) { WriteFileText(d + "other.big.~tmp", "x"); }, "it would replace other.big,"},
      {"a temporary name with more than digits", {{1, "fifa.fat.~tmpx", "fifa.fat"}},
       [](const std::string& d) { WriteFileText(d + "fifa.fat.~tmpx", "x"); },
       "it would rename fifa.fat.~tmpx over fifa.fat"},
      {"a temporary that is a link", {{1, "fifa.fat.~tmp", "fifa.fat"}},
       [](const std::string& d) {
         fs::remove(d + "fifa.fat.~tmp");
         fs::create_symlink("zdata_01.big", d + "fifa.fat.~tmp");
       },
       "fifa.fat.~tmp is no regular file"},
      {"a journal of the FAT", {{2, "", "fifa.fat"}}, nullptr,
       "it names a journal of fifa.fat, which is no archive of the file system"},
      {"an honest step, then a lie", {{1, "zdata_01.big.~tmp", "zdata_01.big"}, {1, "zdata_02.big", "fifa.fat"}},
       nullptr, "it would rename zdata_02.big over fifa.fat"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "a temporary that is a link" && !LinksWork()) continue;
    TempDir dir;
    const std::string d = dir.Path() + "/";
    WriteFileText(d + "fifa.fat", "old fat");
    WriteFileText(d + "zdata_01.big", "old big");
    WriteFileText(d + "zdata_02.big", "other big");
    WriteFileText(d + "zdata_01.big.~tmp", "new big");
    WriteFileText(d + "fifa.fat.~tmp", "new fat");
    if (c.plant) c.plant(d);
    test::WriteFileBytes(d + kFsJobName, DocumentedRecord(c.steps));
    std::vector<std::string> before = Names(d);
    TFsRecoveryReport report;
    EXPECT_NE(RecoverFsJob(d, Targets(), &report), TFsRecovery::kFinished);
    EXPECT_EQ(ReadFileText(d + "fifa.fat"), "old fat");
    EXPECT_EQ(ReadFileText(d + "zdata_01.big"), "old big");
    EXPECT_EQ(ReadFileText(d + "zdata_02.big"), "other big");
    EXPECT_FALSE(fs::exists(d + kFsJobName));
    EXPECT_TRUE(AnyStartsWith(report.Warnings,
                              "The job record " + d + kFsJobName + " was not carried out (" + c.reason))
        << (report.Warnings.empty() ? "" : report.Warnings[0]);
    for (const std::string& line : report.Warnings)
      if (line.rfind("The job record", 0) == 0) {
        EXPECT_TRUE(line.ends_with("; it was deleted, and the files it names were left as they are")) << line;
      }
    // The temporaries beside the targets go as those of any job undone.
    EXPECT_FALSE(fs::exists(d + "zdata_01.big.~tmp"));
    EXPECT_FALSE(FsJobLeftovers(d, Targets()));
  }
}

// A journal whose checksums are right is applied only when an honest one
// could hold it; any other is set aside once, with a warning naming it, and
// its archive left as it is for its opening to judge.
TEST_F(FsJobTest, AJournalThatCannotBeHonestIsSetAside) {
  Blob old(1024);
  for (size_t k = 0; k < old.size(); ++k) old[k] = uint8_t(k * 7);
  using Records = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case {
    const char* what;
    int64_t archive_size;  // the archive as the change left it
    Records records;
    uint64_t old_size;
    const char* reason;  // empty: an honest journal, left to the archive
  };
  const Case kCases[] = {
      {"an in-place change", 1024, {{0, 16}, {300, 100}}, 1024, ""},
      {"a cut file", 300, {{0, 16}, {256, 768}}, 1024, ""},
      {"a grown file", 5000, {{0, 16}}, 1024, ""},
      {"old size 0", 1024, {}, 0, "an old archive size of 0 bytes, smaller than an archive's header"},
      {"old size below a header", 1024, {{0, 15}}, 15, "an old archive size of 15 bytes"},
      {"old size 2^40", 1024, {{0, 16}}, uint64_t(1) << 40,
       "an old archive size of 1099511627776 bytes, while the archive is 1024 bytes long and the journal holds no "
       "bytes from 1024 on"},
      {"grown past its saved bytes", 300, {{0, 16}, {256, 500}}, 1024, "an old archive size of 1024 bytes"},
      {"a gap before its saved bytes", 300, {{0, 16}, {400, 624}}, 1024, "an old archive size of 1024 bytes"},
      {"a record beyond the old size", 1024, {{0, 16}, {1000, 24}}, 1010, "a record lies outside the archive"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string d = dir.Path() + "/";
    WriteFileText(d + "fifa.fat", "old fat");
    Blob now = old;
    now.resize(size_t(c.archive_size), 0x55);
    test::WriteFileBytes(d + "zdata_01.big", now);
    Blob journal = DocumentedJournal(old, c.records, c.old_size);
    const std::string name = JournalName(d + "zdata_01.big");
    test::WriteFileBytes(name, journal);
    EXPECT_TRUE(FsJobLeftovers(d, Targets()));
    TFsRecoveryReport report;
    const TFsRecovery done = RecoverFsJob(d, Targets(), &report);
    EXPECT_EQ(test::ReadFileBytes(d + "zdata_01.big"), now);
    if (std::string(c.reason).empty()) {
      EXPECT_EQ(done, TFsRecovery::kUndone);
      EXPECT_EQ(report.Journals, 1);
      EXPECT_TRUE(report.Warnings.empty());
      EXPECT_EQ(test::ReadFileBytes(name), journal);
      continue;
    }
    EXPECT_EQ(done, TFsRecovery::kNone);
    EXPECT_EQ(report.Journals, 0);
    ASSERT_EQ(report.Warnings.size(), 1u);
    EXPECT_EQ(report.Warnings[0].rfind("The rollback journal " + name + " was not applied (" + c.reason, 0), 0u)
        << report.Warnings[0];
    EXPECT_TRUE(report.Warnings[0].ends_with("); it was set aside as " + name + ".damaged, and " + d +
                                             "zdata_01.big was left as it is"))
        << report.Warnings[0];
    EXPECT_FALSE(fs::exists(name));
    EXPECT_EQ(test::ReadFileBytes(name + ".damaged"), journal);
    // Said once: the next run finds nothing to do.
    EXPECT_FALSE(FsJobLeftovers(d, Targets()));
  }
  // The archive itself refuses a journal that lies, when it is opened alone.
  TempDir dir;
  const std::string path = dir / "a.big";
  test::WriteFileBytes(path, old);
  test::WriteFileBytes(JournalName(path), DocumentedJournal(old, {{0, 16}}, uint64_t(1) << 40));
  auto s = OpenForUpdate(path);
  EXPECT_THROW(RecoverArchive(path, *s), KvrError);
  s.reset();
  EXPECT_EQ(test::ReadFileBytes(path), old);
  // Nor is a journal read or emptied through a link: the link goes.
  if (!LinksWork()) return;
  TempDir outside;
  Blob now = old;
  now[3] = 0x99;
  test::WriteFileBytes(path, now);
  const Blob honest = DocumentedJournal(old, {{0, 16}}, old.size());
  test::WriteFileBytes(outside / "journal", honest);
  fs::remove(JournalName(path));
  fs::create_symlink(outside / "journal", JournalName(path));
  s = OpenForUpdate(path);
  EXPECT_EQ(RecoverArchive(path, *s), TJournalRecovery::kLinkRemoved);
  s.reset();
  EXPECT_EQ(test::ReadFileBytes(path), now);
  EXPECT_EQ(test::ReadFileBytes(outside / "journal"), honest);
  EXPECT_FALSE(fs::exists(fs::symlink_status(JournalName(path))));
}

// Links planted under the names the machinery keeps for itself are removed
// as themselves, never followed: nothing outside the directory is created,
// changed or deleted, and each removal is reported by name.
TEST_F(FsJobTest, LinksPlantedAtItsNamesAreRemovedAsThemselves) {
  if (!LinksWork()) GTEST_SKIP() << "this system makes no symbolic links for a test";
  const char* kNames[] = {"fifa.fat.~tmp", "zdata_01.big.~tmp3", kFsJobName, kFsScratchName,
                          "zdata_01.big-journal", "fifa.fat-journal"};
  for (const char* name : kNames) {
    for (const bool dangling : {true, false}) {
      SCOPED_TRACE(std::string(name) + (dangling ? " dangling" : ""));
      TempDir dir, outside;
      const std::string d = dir.Path() + "/";
      WriteFileText(d + "fifa.fat", "old fat");
      WriteFileText(d + "zdata_01.big", "old big");
      const std::string there = outside / "victim";
      if (!dangling) {
        if (std::string(name) == kFsScratchName) {
          fs::create_directory(there);
          WriteFileText(there + "/keep", "keep");
        } else {
          WriteFileText(there, "keep");
        }
      }
      fs::create_symlink(there, d + name);
      EXPECT_TRUE(FsJobLeftovers(d, Targets()));
      TFsRecoveryReport report;
      RecoverFsJob(d, Targets(), &report);
      EXPECT_FALSE(fs::is_symlink(fs::symlink_status(d + name)));
      EXPECT_EQ(Names(d), (std::vector<std::string>{"fifa.fat", "zdata_01.big"}));
      EXPECT_EQ(Names(outside.Path()), dangling ? std::vector<std::string>{} : std::vector<std::string>{"victim"});
      if (!dangling) {
        EXPECT_EQ(ReadFileText(std::string(name) == kFsScratchName ? there + "/keep" : there), "keep");
      }
      EXPECT_TRUE(AnyStartsWith(report.Warnings, "Removed the link " + d + name + ", found where Kelvra keeps"));
      EXPECT_FALSE(FsJobLeftovers(d, Targets()));
    }
  }
}

// What the machinery creates under such a name is made there, new, as a
// plain file: a link found there goes as itself and what it points at is
// neither created nor written.
TEST_F(FsJobTest, WhatItCreatesIsNeverWrittenThroughALink) {
  if (!LinksWork()) GTEST_SKIP() << "this system makes no symbolic links for a test";
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> create;
  };
  const Case kCases[] = {
      {"fifa.fat.~tmp", [](const std::string& d) { WriteFileBeside(d + "fifa.fat", "x", 1); }},
      {"zdata_01.big-journal",
       [](const std::string& d) {
         auto s = OpenForUpdate(d + "zdata_01.big");
         TRollbackJournal journal(d + "zdata_01.big", *s, {{0, 4}}, 0);
         journal.Commit();
       }},
      {kFsJobName,
       [](const std::string& d) {
         WriteFileText(d + "fifa.fat.~tmp", "new fat");
         TFsJob job(d);
         job.Replace(d + "fifa.fat.~tmp", d + "fifa.fat");
         platform::SetFaultPlan(platform::FaultOp::kRename, 1, platform::FaultAction::kCrash);
         EXPECT_THROW(job.Commit(), KvrError);
         platform::ClearFaultPlan();
       }},
      {kFsLockName,
       [](const std::string& d) {
         for (auto mode : {platform::LockMode::kShared, platform::LockMode::kExclusive}) {
           std::unique_ptr<platform::DirLock> lock;
           std::string why;
           EXPECT_EQ(platform::TryLockFile(d + kFsLockName, mode, &lock, &why), platform::LockResult::kHeld) << why;
           EXPECT_TRUE(platform::IsPlainFile(d + kFsLockName));
         }
       }},
  };
  for (const Case& c : kCases) {
    for (const bool dangling : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (dangling ? " dangling" : ""));
      TempDir dir, outside;
      const std::string d = dir.Path() + "/";
      WriteFileText(d + "fifa.fat", "old fat");
      WriteFileText(d + "zdata_01.big", "old big data");
      const std::string there = outside / "victim";
      if (!dangling) WriteFileText(there, "keep");
      fs::create_symlink(there, d + c.name);
      c.create(d);
      EXPECT_EQ(Names(outside.Path()), dangling ? std::vector<std::string>{} : std::vector<std::string>{"victim"});
      if (!dangling) {
        EXPECT_EQ(ReadFileText(there), "keep");
      }
      EXPECT_FALSE(fs::is_symlink(fs::symlink_status(d + c.name)));
    }
  }
}

}  // namespace
}  // namespace kvr
