// The job history: every job kept as it ran, undone byte for byte, and
// refused where an undo would lose something.
#include <filesystem>
#include <functional>

#include "base/error.h"
#include "engine_fixture.h"
#include "formats/fat_index.h"
#include "formats/fs_history.h"
#include "formats/fs_job.h"
#include "platform/file_stream.h"
#include "platform/fs.h"

namespace kvr::test {
namespace {

namespace fs = std::filesystem;

// The files of the file system by name, the history and the lock left out.
using Snapshot = std::map<std::string, Blob>;

Blob Repeated(const std::string& unit, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += unit;
  return Bytes(s);
}

class UndoTest : public EngineTest {
 protected:
  Snapshot Take() const {
    Snapshot s;
    for (const auto& e : fs::directory_iterator(FS())) {
      const std::string name = e.path().filename().string();
      if (name == kFsHistoryName || name == kFsLockName) continue;
      s[name] = ReadFileBytes(e.path().string());
    }
    return s;
  }
  // A file system of three archives with their .bh files.
  void MakeThree() {
    MakeFS({{1,
             {{"a.txt", Repeated("a", 600)},
              {"b.txt", Repeated("b", 300)},
              {"c.txt", Repeated("c", 200)},
              {"t.fsh", MakeFsh("0x11111111")}}},
            {2, {{"d.txt", Repeated("d", 700)}, {"e.txt", Repeated("e", 50)}}},
            {3, {{"f.txt", Repeated("f", 400)}}}});
    // The .bh files as a run would have left them.
    Run({});
    auto kvr = NewEngine(FS());
    kvr->MountFS();
    kvr->CreateFAT();
    kvr->CreateBh();
    kvr->Commit();
  }
  TUndoReport Undo(uint32_t number = 0) {
    auto kvr = NewEngine(FS());
    return kvr->Undo(number);
  }
  int Forget(uint32_t number = 0) { return NewEngine(FS())->Forget(number); }
  std::vector<THistoryJob> History() {
    auto kvr = NewEngine(FS());
    return kvr->History();
  }
  // Runs the tasks as one job with the label given.
  void Job(const TTaskArray& tasks, const std::string& label, bool no_undo = false) {
    auto kvr = NewEngine(FS());
    kvr->HistoryEntry.Label = label;
    kvr->HistoryEntry.NoUndo = no_undo;
    kvr->MountFS();
    kvr->MountBigs({});
    kvr->ProcessTasks(tasks);
    kvr->BigWork();
    kvr->CreateFAT();
    kvr->CreateBh();
    kvr->Commit();
  }
  std::string Refusal(uint32_t number = 0) {
    try {
      Undo(number);
    } catch (const KvrError& e) {
      return e.what();
    }
    return "";
  }
};

// Every kind of job, undone alone, gives back the file system it started
// from, byte for byte, and leaves the history empty.
TEST_F(UndoTest, EveryKindOfJobIsUndoneByteForByte) {
  struct Case {
    const char* name;
    std::function<TTaskArray()> tasks;
  };
  const Case kCases[] = {
      {"replace in place", [this] { return TTaskArray{MakeTask(ttReplace, "a.txt", Cwd(), Src("s", Repeated("A", 500)))}; }},
      {"replace that grows",
       [this] { return TTaskArray{MakeTask(ttReplace, "b.txt", Cwd(), Src("s", Repeated("B", 5000)))}; }},
      {"add",
       [this] { return TTaskArray{AddTask("g.txt", Cwd(), Src("s", Repeated("g", 900)), 2)}; }},
      {"add into a new archive",
       [this] { return TTaskArray{AddTask("h.txt", Cwd(), Src("s", Repeated("h", 90)), 7)}; }},
      {"delete", [] { return TTaskArray{MakeTask(ttDelete, "b.txt")}; }},
      {"FSH texture replaced, its hash kept",
       [this] {
         // Compressed on the way in, so that it is stored differently.
         TTask task = WithFsh(MakeTask(ttReplace, "t.fsh", Cwd(), Src("t.fsh", MakeFsh("0x99999999"))), 2, "");
         task.Compress = true;
         return TTaskArray{task};
       }},
      {"three archives: in place, rebuilt, created",
       [this] {
         return TTaskArray{MakeTask(ttReplace, "a.txt", Cwd(), Src("s1", Repeated("1", 100))),
                           MakeTask(ttReplace, "d.txt", Cwd(), Src("s2", Repeated("2", 9000))),
                           MakeTask(ttDelete, "e.txt"),
                           AddTask("i.txt", Cwd(), Src("s3", Repeated("3", 70)), 9)};
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(FS());
    fs::create_directories(FS());
    MakeThree();
    Forget();
    const Snapshot before = Take();
    Job(c.tasks(), c.name);
    ASSERT_NE(Take(), before);
    const std::vector<THistoryJob> jobs = History();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].Label, c.name);
    const TUndoReport r = Undo();
    EXPECT_EQ(r.Jobs, std::vector<uint32_t>{jobs[0].Number});
    EXPECT_EQ(Take(), before);
    EXPECT_TRUE(History().empty());
    ExpectConsistent();
  }
}

// A repair of a FAT that is out of step with its archives is a job too.
TEST_F(UndoTest, FixIsUndone) {
  MakeThree();
  // An archive changed behind the FAT's back.
  MakeBig(FS() + "zdata_03.big", {{"f.txt", Repeated("F", 450)}, {"n.txt", Repeated("n", 30)}});
  const Snapshot before = Take();
  auto kvr = NewEngine(FS());
  kvr->SeedFatFacts = false;
  kvr->DropMissingRecords = true;
  kvr->MountFS();
  kvr->CreateFAT();
  kvr->CreateBh();
  kvr->Commit();
  kvr.reset();
  ASSERT_NE(Take(), before);
  Undo();
  EXPECT_EQ(Take(), before);
}

// Undo back to a job takes every later job back too, latest first, in one
// go; the latest alone leaves the earlier jobs as they were.
TEST_F(UndoTest, BackToAJob) {
  MakeThree();
  Forget();
  const Snapshot start = Take();
  Job({MakeTask(ttReplace, "a.txt", Cwd(), Src("s1", Repeated("1", 550)))}, "one");
  const Snapshot one = Take();
  Job({MakeTask(ttReplace, "a.txt", Cwd(), Src("s2", Repeated("2", 580))), AddTask("x.txt", Cwd(), "s2", 5)},
      "two");
  const Snapshot two = Take();
  Job({MakeTask(ttReplace, "a.txt", Cwd(), Src("s3", Repeated("3", 8000))), MakeTask(ttDelete, "x.txt")}, "three");
  const std::vector<THistoryJob> jobs = History();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(Undo().Jobs, std::vector<uint32_t>{3});
  EXPECT_EQ(Take(), two);
  Job({MakeTask(ttReplace, "a.txt", Cwd(), Src("s3", Repeated("3", 8000))), MakeTask(ttDelete, "x.txt")}, "three");
  const TUndoReport r = Undo(2);
  EXPECT_EQ(r.Jobs, (std::vector<uint32_t>{3, 2}));
  EXPECT_EQ(Take(), one);
  ASSERT_EQ(History().size(), 1u);
  Undo(1);
  EXPECT_EQ(Take(), start);
  EXPECT_FALSE(fs::exists(FS() + kFsHistoryName));
}

// An undo that could not give back exactly the file system the job found is
// refused before anything is done, saying why.
TEST_F(UndoTest, RefusedUndoChangesNothing) {
  struct Case {
    const char* what;
    std::function<void()> spoil;  // after two jobs, 1 and 2
    uint32_t number;
    const char* says;
  };
  const Case kCases[] = {
      {"a job in the way ran without undo",
       [this] { Job({MakeTask(ttDelete, "c.txt")}, "no undo", true); }, 1,
       "Job 3 was run without undo (-noundo); no job before it can be undone"},
      {"the job itself ran without undo",
       [this] { Job({MakeTask(ttDelete, "c.txt")}, "no undo", true); }, 0,
       "Job 3 was run without undo (-noundo) and kept nothing to undo it with"},
      {"another tool changed the FAT",
       [this] {
         Blob fat = ReadFileBytes(FS() + "fifa.fat");
         fat.back() ^= 1;
         WriteFileBytes(FS() + "fifa.fat", fat);
       },
       0, "fifa.fat was changed after job 2"},
      {"another tool changed an archive between the jobs",
       [this] {
         // What job 1 left of zdata_01.big is not what job 2 found: the
         // time tells, as the bytes would.
         const std::string kept = FS() + kFsHistoryName + "/2/zdata_01.big-journal";
         ASSERT_TRUE(fs::exists(kept));
         std::string m = FS() + kFsHistoryName + "/1/manifest";
         THistoryJob job;
         std::string why;
         ASSERT_TRUE(DecodeManifest(ReadFileBytes(m), job, &why)) << why;
         for (THistoryFile& f : job.Files) f.After.ModTime += 1;
         WriteFileBytes(m, EncodeManifest(job));
       },
       1, "was changed after job 1"},
      {"job not in the history", [] {}, 7, "Job 7 is not in the history"},
      {"a damaged manifest",
       [this] {
         const std::string m = FS() + kFsHistoryName + "/2/manifest";
         Blob bytes = ReadFileBytes(m);
         bytes[40] ^= 0x20;
         WriteFileBytes(m, bytes);
       },
       0, "The undo data of job 2 is damaged"},
      {"a manifest naming a path",
       [this] {
         const std::string m = FS() + kFsHistoryName + "/2/manifest";
         THistoryJob job;
         std::string why;
         ASSERT_TRUE(DecodeManifest(ReadFileBytes(m), job, &why)) << why;
         job.Files[0].Name = "../outside.txt";
         WriteFileBytes(m, EncodeManifest(job));
       },
       0, "The undo data of job 2 is damaged"},
      {"a manifest naming a file of no job",
       [this] {
         const std::string m = FS() + kFsHistoryName + "/2/manifest";
         THistoryJob job;
         std::string why;
         ASSERT_TRUE(DecodeManifest(ReadFileBytes(m), job, &why)) << why;
         job.Files[0].Name = "kelvra.lock";
         WriteFileBytes(m, EncodeManifest(job));
       },
       0, "which is no file of the file system"},
      {"a kept file replaced by a link",
       [this] {
         const std::string kept = FS() + kFsHistoryName + "/2/fifa.fat";
         ASSERT_TRUE(fs::exists(kept));
         fs::remove(kept);
         fs::create_symlink(Cwd() + "elsewhere", kept);
       },
       0, "is no regular file"},
      {"a kept journal damaged",
       [this] {
         const std::string kept = FS() + kFsHistoryName + "/2/zdata_01.big-journal";
         Blob bytes = ReadFileBytes(kept);
         bytes[bytes.size() - 10] ^= 1;
         WriteFileBytes(kept, bytes);
       },
       0, "cannot roll zdata_01.big back"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "a kept file replaced by a link" && !LinksWork()) continue;
    fs::remove_all(FS());
    fs::create_directories(FS());
    MakeThree();
    Forget();
    Job({MakeTask(ttReplace, "a.txt", Cwd(), Src("s1", Repeated("1", 500))), MakeTask(ttDelete, "d.txt")}, "one");
    Job({MakeTask(ttReplace, "a.txt", Cwd(), Src("s2", Repeated("2", 400)))}, "two");
    c.spoil();
    const Snapshot before = Take();
    const size_t jobs = History().size();
    const std::string said = Refusal(c.number);
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(Take(), before);
    EXPECT_EQ(History().size(), jobs);
    EXPECT_FALSE(fs::exists(Cwd() + "elsewhere"));
  }
}

}  // namespace
}  // namespace kvr::test
