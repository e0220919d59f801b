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
      s[name] = ReadFileBytes(e.path());
    }
    return s;
  }
  // A file system of three archives with their .bh files.
  void MakeThree() {
    MakeFS({{1, {{"a.txt", Repeated("a", 600)}, {"b.txt", Repeated("b", 300)}, {"c.txt", Repeated("c", 200)}}},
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

}  // namespace
}  // namespace kvr::test
