// Runs the real program with a fault injected at every write, flush, size
// change and rename it makes in the file system's directory: once as an
// error, once as a sudden stop of the process. After each run, and after the
// next run has opened the archives (which rolls an unfinished update back),
// every archive, FAT and .bh file must be exactly as before or exactly as
// after, and the program must never have claimed success. The files the
// history keeps are part of that state; an undo is a job like the others.
//
// A third time the user presses Ctrl-C there, and again at every later
// operation, while the run undoes its job too: the run itself must leave
// every file exactly as before, or as after once past its commit point,
// with nothing of it left behind, and say which.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "formats/big_archive.h"
#include "formats/big_test_util.h"
#include "formats/fat_index.h"
#include "formats/fs_history.h"
#include "formats/refpack.h"
#include "platform/fault_injection.h"
#include "program_under_test.h"
#include "test_util.h"

namespace kvr {
namespace {

namespace fs = std::filesystem;
using Blob = std::vector<uint8_t>;
using test::NamedData;
using test::Pattern;
using test::ReadFileBytes;

// Every file under a directory by its path there ("kelvra.history/1/fifa.fat");
// nullopt stands for a missing file. Folders count only by the files in them.
using Snapshot = std::map<std::string, Blob>;
using Allowed = std::map<std::string, std::vector<std::optional<Blob>>>;

using test::Has;
using test::Quote;

// What a stopped run may leave in the file-system directory itself (the
// history's kept journals are undo data, not leftovers).
bool IsLeftover(const std::string& name) {
  if (name.find('/') != std::string::npos) return false;
  return name.find(".~tmp") != std::string::npos || name.ends_with("-journal") || name == "kelvra.job" ||
         name == "kelvra.lock";
}

constexpr int kStoppedExitCode = 130;
constexpr char kNothingChanged[] = "Stopped by the user: nothing was changed";
constexpr char kChangesComplete[] = "Stopped by the user: the changes are complete";

// The text of the log file the last run wrote in `dir`.
std::string LogText(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("kelvra") && name.ends_with(".log")) return test::ReadFileText(e.path());
  }
  return "";
}

// The runs flush a lot; on a memory file system flushing costs nothing, and
// nothing the test checks depends on it. Used unless TMPDIR says otherwise.
bool PreferMemoryTempDir() {
  if (!std::getenv("TMPDIR") && fs::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
  return true;
}

struct Result {
  int code = -1;
  std::string out;
};

// A job: the file system it starts from, the command line, and what else a
// stopped run may leave besides the states before and after.
struct Job {
  const char* name;
  std::function<void(const std::string& work)> setup;
  std::vector<std::string> args;
  std::string list_target;  // what "-l" opens to recover: the file system or the archive
  // Further states, besides before and after, that all the files may be in
  // together after a stopped run.
  std::function<void(const Snapshot& after, std::vector<Snapshot>&)> between;
  // The job changes a file system as a whole (not a single archive).
  bool whole = true;
  // The state the job must leave, where the test knows it beforehand.
  const Snapshot* after_is = nullptr;
};

Snapshot Without(const Snapshot& s, bool (*drop)(const std::string&)) {
  Snapshot out;
  for (const auto& [name, bytes] : s)
    if (!drop(name)) out[name] = bytes;
  return out;
}

// A job's manifest records its time and the files' modification times,
// which differ from run to run: it counts by what it says besides them.
Blob ManifestFacts(const Blob& bytes) {
  THistoryJob job;
  std::string why;
  if (!DecodeManifest(bytes, job, &why)) return bytes;
  job.Time = {};
  for (THistoryFile& file : job.Files) file.After.ModTime = file.Before.ModTime = 0;
  return EncodeManifest(job);
}

// Copies the directory `from` to `to` with its files' times: undo compares
// the files with the times its history recorded.
void CopyTree(const std::string& from, const std::string& to) {
  fs::copy(from, to, fs::copy_options::recursive);
  for (const auto& e : fs::recursive_directory_iterator(from))
    if (e.is_regular_file()) fs::last_write_time(to / fs::relative(e.path(), from), e.last_write_time());
}

class FaultRun : public ::testing::Test {
 protected:
  FaultRun() { fs::create_directory(Work()); }
  std::string Work() const { return root_ / "work"; }
  std::string FS() const { return Work() + "/gamefs"; }
  std::string Mark() const { return root_ / "mark"; }

  // A run of the setup, which must succeed; it leaves no log behind.
  void Setup(const std::vector<std::string>& args) {
    const Result r = Run(args, "");
    ASSERT_EQ(r.code, 0) << r.out;
    for (const auto& e : fs::directory_iterator(Work()))
      if (e.path().filename().string().starts_with("kelvra")) fs::remove(e.path());
  }

  Result Run(const std::vector<std::string>& args, const std::string& env) {
    std::string cmd = "cd " + Quote(Work()) + " && timeout -k 10 600 " +
                      test::ProgramCommand(test::ProgramFile(), root_.Path(), env);
    for (const std::string& a : args) cmd += " " + Quote(a);
    cmd += " >" + Quote(root_ / "stdout") + " 2>&1 </dev/null";
    Result r;
    for (int attempt = 0; attempt < 2; ++attempt) {
      int status = std::system(cmd.c_str());
      r = {(status >> 8) & 0xff, test::FromConsole(test::ReadFileText(root_ / "stdout"), root_.Path())};
      if (!test::WineFailedToStart(r.code, r.out)) break;
    }
    return r;
  }

  Snapshot Take() const {
    Snapshot s;
    if (!fs::exists(FS())) return s;
    for (const auto& e : fs::recursive_directory_iterator(FS())) {
      if (e.is_directory()) continue;
      const std::string name = fs::relative(e.path(), FS()).generic_string();
      Blob bytes = ReadFileBytes(e.path());
      s[name] = e.path().filename() == kManifestName ? ManifestFacts(bytes) : std::move(bytes);
    }
    return s;
  }

  void Restore(const std::string& saved) {
    fs::remove_all(FS());
    if (fs::exists(saved)) CopyTree(saved, FS());
  }

  void Check(const Job& job);
  // A run stopped by the user: `states` are those it may leave when it says
  // that nothing was changed (the state before, and what the job names).
  void CheckStopped(const std::string& what, const Result& r, const std::vector<Snapshot>& states,
                    const Snapshot& after);

  bool memory_ = PreferMemoryTempDir();  // before the directory is made
  test::TempDir root_;
};

void FaultRun::Check(const Job& job) {
  job.setup(Work());
  const std::string saved = root_ / "before";
  if (fs::exists(FS())) CopyTree(FS(), saved);
  const Snapshot before = Take();
  Result r = Run(job.args, "");
  ASSERT_EQ(r.code, 0) << r.out;
  ASSERT_FALSE(Has(r.out, "     WARNING ") || Has(r.out, "     FATAL ")) << r.out;
  const Snapshot after = Take();
  ASSERT_NE(before, after) << job.name;
  if (job.after_is) {
    ASSERT_EQ(after, *job.after_is) << job.name;
  }

  std::vector<Snapshot> states = {before, after};
  if (job.between) job.between(after, states);
  Allowed allowed;
  for (const Snapshot& state : states) {
    for (const auto& [name, bytes] : state) allowed[name].push_back(bytes);
    for (const Snapshot& other : states)
      for (const auto& [name, bytes] : other)
        if (!state.count(name)) allowed[name].push_back(std::nullopt);
  }

  std::vector<Snapshot> undone = states;
  undone.erase(undone.begin() + 1);
  for (const char* action : {"fail", "kill", "interrupt"}) {
    const bool kill = std::string(action) == "kill";
    const bool interrupt = std::string(action) == "interrupt";
    int k = 1;
    for (;; ++k) {
      const std::string what = std::string(job.name) + " " + action + " " + std::to_string(k);
      Restore(saved);
      fs::remove(Mark());
      // Only the file system's files count: the log keeps working.
      const std::string in_fs = test::UnderWine() ? "\\gamefs\\" : "/gamefs/";
      r = Run(job.args, "KVR_FAULT=" + Quote("any:" + std::to_string(k) + ":" + action + ":" + in_fs) +
                            " KVR_FAULT_MARK=" + Quote(Mark()));
      const bool fired = fs::exists(Mark());
      if (!fired) {
        EXPECT_EQ(r.code, 0) << what << "\n" << r.out;
        EXPECT_EQ(Take(), after) << what;
        break;
      }
      if (interrupt) {
        CheckStopped(what, r, undone, after);
        continue;
      }
      if (kill) {
        EXPECT_EQ(r.code, platform::kFaultKillExitCode) << what << "\n" << r.out;
      } else {
        EXPECT_TRUE(Has(r.out, "Injected fault")) << what << ": the failure was not reported\n" << r.out;
      }

      // The next run that mounts the file system (or opens the archive)
      // puts it right: it finishes a job that reached its commit point and
      // undoes one that did not.
      Result list = Run({"-l", job.list_target}, "");
      // A file system whose FAT was never written has nothing to list: that
      // is a fatal line, and exit code 1.
      const std::string target = Work() + "/" + job.list_target;
      const bool listable = fs::is_regular_file(target) || fs::exists(target + "/fifa.fat");
      EXPECT_EQ(list.code, listable ? 0 : 1) << what << "\n" << list.out;

      Snapshot now = Take();
      for (const auto& [name, bytes] : now) {
        // In a file system nothing of the stopped run is left. A single
        // archive keeps today's rule: a run stopped dead may leave its
        // unfinished copy (never the archive's only copy) beside it.
        // Nor is there a file system to mount while its FAT is not written.
        if ((!job.whole || !now.count("fifa.fat")) && kill && IsLeftover(name)) continue;
        EXPECT_TRUE(allowed.count(name)) << what << ": " << name << " left behind";
      }
      // All or nothing: every file of the job is in the state before it, or
      // every file in the state after it (or in a state the job names).
      bool whole = false;
      for (const Snapshot& state : states) whole |= Without(now, IsLeftover) == state;
      if (job.whole) {
        EXPECT_TRUE(whole) << what << ": the files are in neither the state before nor the one after the job\n"
                           << list.out;
      }
      for (const auto& [name, choices] : allowed) {
        auto it = now.find(name);
        std::optional<Blob> state;
        if (it != now.end()) state = it->second;
        bool ok = false;
        for (const auto& c : choices) ok |= c == state;
        EXPECT_TRUE(ok) << what << ": " << name << (state ? " is damaged" : " is missing");
      }
    }
    EXPECT_GT(k, 3) << job.name << " " << action;  // the job did reach the disk
    std::printf("%s: %d %s points\n", job.name, k - 1, action);
  }
}

void FaultRun::CheckStopped(const std::string& what, const Result& r, const std::vector<Snapshot>& states,
                            const Snapshot& after) {
  EXPECT_EQ(r.code, kStoppedExitCode) << what << "\n" << r.out;
  const bool undone = Has(r.out, kNothingChanged);
  EXPECT_TRUE(undone != Has(r.out, kChangesComplete)) << what << ": says neither or both\n" << r.out;
  EXPECT_TRUE(Has(r.out, "Statisics \n") && Has(r.out, "EXECUTION TIME: ")) << what << "\n" << r.out;
  EXPECT_TRUE(Has(LogText(Work()), undone ? kNothingChanged : kChangesComplete)) << what;
  // The run itself has undone or finished its job: nothing waits for the
  // next run to put right.
  const Snapshot now = Take();
  for (const auto& [name, bytes] : now)
    EXPECT_FALSE(IsLeftover(name) || name == "kelvra.tmp") << what << ": " << name << " left behind";
  if (!undone) {
    EXPECT_EQ(now, after) << what << ": the changes are not complete";
    return;
  }
  bool kept = false;
  for (const Snapshot& state : states) kept |= now == state;
  EXPECT_TRUE(kept) << what << ": the files are not as before the job";
}

std::vector<NamedData> Files() {
  return {{"a.dat", Pattern(3000, 1)}, {"b.dat", Pattern(1000, 2)}, {"c.dat", Pattern(700, 3)},
          {"d.dat", Pattern(5000, 4)}};
}

// A file system of one archive, with its FAT and .bh file.
void MakeFS(const std::string& dir, int64_t extra_header = 0) {
  fs::create_directories(dir);
  test::WriteFileBytes(dir + "/zdata_01.big", test::PackedArchive(Files(), extra_header));
  TfifaFAT fat(dir + "/fifa.fat", "fifa09");
  fat.CreateNew();
  TfifaBIG big(dir + "/zdata_01.big", "fifa09");
  big.Open();
  for (int e = 0; e < big.Count; ++e) fat.AddEntry(1, big.MakeFatEntry(e));
  fat.Save();
  big.WriteBhFile(dir + "/zdata_01.bh");
}

// A file system of two archives.
void MakeFS2(const std::string& dir) {
  MakeFS(dir);
  test::WriteFileBytes(dir + "/zdata_02.big",
                       test::PackedArchive({{"g.dat", Pattern(2500, 5)}, {"h.dat", Pattern(600, 6)},
                                            {"i.dat", Pattern(1800, 7)}}));
  TfifaFAT fat(dir + "/fifa.fat", "fifa09");
  fat.Load();
  TfifaBIG big(dir + "/zdata_02.big", "fifa09");
  big.Open();
  for (int e = 0; e < big.Count; ++e) fat.AddEntry(2, big.MakeFatEntry(e));
  fat.Save();
  big.WriteBhFile(dir + "/zdata_02.bh");
}

// A file system of two archives and a third, larger one that no job below
// touches: with it the history's share of the file system holds the undo
// data of two jobs.
void MakeFS3(const std::string& dir) {
  MakeFS2(dir);
  test::WriteFileBytes(dir + "/zdata_03.big", test::PackedArchive({{"pad.dat", Pattern(64000, 8)}}));
  TfifaFAT fat(dir + "/fifa.fat", "fifa09");
  fat.Load();
  TfifaBIG big(dir + "/zdata_03.big", "fifa09");
  big.Open();
  fat.AddEntry(3, big.MakeFatEntry(0));
  fat.Save();
  big.WriteBhFile(dir + "/zdata_03.bh");
}

// New files to put in, and a script that mounts the file system.
void NewFiles(const std::string& work, const std::vector<std::string>& script) {
  fs::create_directories(work + "/new");
  const std::pair<const char*, Blob> kFiles[] = {
      {"a.dat", Pattern(2000, 11)},  // fits a's space
      {"b.dat", Pattern(4000, 12)},  // outgrows b's space
      {"d.dat", Pattern(100, 14)},   // the last entry, cut
      {"e.dat", Pattern(900, 15)},   {"f.dat", Pattern(10, 16)},
  };
  for (const auto& [name, bytes] : kFiles) test::WriteFileBytes(work + "/new/" + name, bytes);
  std::string text = "mountfs gamefs\n";
  for (const std::string& line : script) text += line + "\n";
  test::WriteFileText(work + "/job.txt", text);
}

TEST_F(FaultRun, UpdateMixingAllKindsOfChange) {
  Check({"mixed update",
         [](const std::string& work) {
           MakeFS(work + "/gamefs");
           NewFiles(work, {"-r a.dat,new/a.dat", "-r b.dat,new/b.dat", "-del c.dat", "-a|1 e.dat,new/e.dat",
                           "-a|1 f.dat,new/f.dat"});
         },
         {"job.txt"}, "gamefs", nullptr});
}

TEST_F(FaultRun, UpdateInPlace) {
  Check({"in-place update",
         [](const std::string& work) {
           MakeFS(work + "/gamefs");
           NewFiles(work, {"-r a.dat,new/a.dat", "-r d.dat,new/d.dat"});
         },
         {"job.txt"}, "gamefs", nullptr});
}

TEST_F(FaultRun, UpdateAppending) {
  Check({"appending update",
         [](const std::string& work) {
           MakeFS(work + "/gamefs");
           NewFiles(work, {"-r a.dat,new/a.dat", "-a|1 e.dat,new/e.dat"});
         },
         {"job.txt"}, "gamefs", nullptr});
}

// One archive changed in place, the other copied: either both change, with
// the FAT and both .bh files, or nothing does.
TEST_F(FaultRun, JobOverTwoArchives) {
  Check({"two archives",
         [](const std::string& work) {
           MakeFS2(work + "/gamefs");
           NewFiles(work, {"-r a.dat,new/a.dat", "-r h.dat,new/b.dat", "-del i.dat", "-a|2 e.dat,new/e.dat"});
         },
         {"job.txt"}, "gamefs", nullptr});
}

TEST_F(FaultRun, Fix) {
  Check({"-fix",
         [](const std::string& work) {
           MakeFS(work + "/gamefs");
           // The archive changed behind the FAT's back.
           TfifaBIG big(work + "/gamefs/zdata_01.big", "fifa09");
           big.Open();
           TMemoryStream grown(Pattern(4000, 21));
           big.Update({{1, &grown}, {2, nullptr}}, {});
         },
         {"-fix", "gamefs"}, "gamefs", nullptr});
}

TEST_F(FaultRun, MakeOver) {
  Check({"-makeover", [](const std::string& work) { MakeFS(work + "/gamefs", 1024); },
         {"-makeover", "gamefs/zdata_01.big"}, "gamefs/zdata_01.big", nullptr, false});
}

TEST_F(FaultRun, CreateFS) {
  Check({"-createfs",
         [](const std::string& work) {
           fs::create_directories(work + "/gamefs");
           NewFiles(work, {});
         },
         {"-createfs", "gamefs", "new/*.dat"},
         "gamefs",
         // The shortcut writes a new, empty FAT first; then one job makes
         // the archive, the FAT and the .bh file. A file system made from
         // nothing keeps no history.
         [this](const Snapshot&, std::vector<Snapshot>& states) {
           const std::string empty_fat = root_ / "empty.fat";
           TfifaFAT fat(empty_fat, "fifa09");
           fat.CreateNew();
           states.push_back({{"fifa.fat", ReadFileBytes(empty_fat)}});
         }});
}

// The jobs undone below: one archive changed in place, one written anew (a
// file outgrows its space, another is deleted), one made (the fourth).
const std::vector<std::string> kFirstJob = {"-r a.dat,new/a.dat", "-r h.dat,new/b.dat", "-del i.dat",
                                            "-a|4 e.dat,new/e.dat"};
// Then the first archive in place again, and the made one grows.
const std::vector<std::string> kSecondJob = {"-r d.dat,new/d.dat", "-a|4 f.dat,new/f.dat"};

// Undo is a job of its own: stopped anywhere, it leaves the file system with
// its history as it was, or the files as before the job and the job gone.
TEST_F(FaultRun, UndoOfAJobOverThreeArchives) {
  Snapshot original;
  Job job{"-undo",
          [&](const std::string& work) {
            MakeFS3(work + "/gamefs");
            original = Take();
            NewFiles(work, kFirstJob);
            Setup({"job.txt", "-historyshare=100"});
          },
          {"-undo", "gamefs"}, "gamefs", nullptr};
  job.after_is = &original;
  Check(job);
}

TEST_F(FaultRun, UndoBackToTheFirstOfTwoJobs) {
  Snapshot original;
  Job job{"-undo back to 1",
          [&](const std::string& work) {
            MakeFS3(work + "/gamefs");
            original = Take();
            NewFiles(work, kFirstJob);
            Setup({"job.txt", "-historyshare=100"});
            NewFiles(work, kSecondJob);
            Setup({"job.txt", "-historyshare=100"});
          },
          {"-undo", "gamefs", "1"}, "gamefs", nullptr};
  job.after_is = &original;
  Check(job);
}

// Runs that change no file system stop at the user's Ctrl-C as well, and say
// what they leave: a listing nothing, an extraction or a compression the
// files it has written whole (none half-written).
TEST_F(FaultRun, StopWhileReadingOrWritingFiles) {
  MakeFS2(FS());
  NewFiles(Work(), {});
  const Snapshot fs_before = Take();
  const std::string out = Work() + "/out";
  const std::string news = Work() + "/new";
  std::map<std::string, Blob> originals;
  for (const auto& e : fs::directory_iterator(news)) originals[e.path().filename().string()] = ReadFileBytes(e.path());
  // Every file in `dir` is whole: one of `wanted`, or what the compressor
  // makes of one of `originals`.
  auto all_whole = [](const std::string& dir, const std::function<bool(const std::string&, const Blob&)>& whole) {
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(whole(name, ReadFileBytes(e.path()))) << name << " in " << dir << " is not whole";
    }
  };
  std::map<std::string, Blob> entries;
  for (const NamedData& f : Files()) entries[f.name] = f.data;
  entries["g.dat"] = Pattern(2500, 5);
  entries["h.dat"] = Pattern(600, 6);
  entries["i.dat"] = Pattern(1800, 7);
  auto entry_data = [&](const std::string& name, const Blob& bytes) {
    return entries.count(name) && entries[name] == bytes;
  };
  const std::string in_log = ".log";
  const std::string in_out = test::UnderWine() ? "\\out\\" : "/out/";
  const std::string in_new = test::UnderWine() ? "\\new\\" : "/new/";
  struct Case {
    std::vector<std::string> args;
    std::string fault;
    const char* message;
    std::function<void()> check;
  };
  const Case kCases[] = {
      {{"-l", "gamefs"}, "write:1:interrupt:" + in_log, kNothingChanged, nullptr},
      {{"-depackfs", "gamefs", "out"}, "write:3:interrupt:" + in_out, "Stopped by the user: the files written so far are kept",
       [&] {
         EXPECT_LT(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 7);
         all_whole(out, entry_data);
       }},
      // One thread: the files are done one after the other.
      {{"-compress", "new/*.dat", "-threads=1"}, "rename:2:interrupt:" + in_new, "Stopped by the user: the files written so far are kept",
       [&] {
         int changed = 0;
         all_whole(news, [&](const std::string& name, const Blob& bytes) {
           if (!originals.count(name)) return false;
           if (bytes == originals[name]) return true;
           ++changed;
           return bytes == Compress(originals[name].data(), originals[name].size());
         });
         EXPECT_EQ(changed, 2);
       }},
  };
  for (const Case& c : kCases) {
    const std::string what = c.args[0];
    fs::remove_all(out);
    Result r = Run(c.args, "KVR_FAULT=" + Quote(c.fault));
    EXPECT_EQ(r.code, kStoppedExitCode) << what << "\n" << r.out;
    EXPECT_TRUE(Has(r.out, std::string(c.message) + "\n")) << what << "\n" << r.out;
    EXPECT_TRUE(Has(r.out, "Statisics \n") && Has(r.out, "EXECUTION TIME: ")) << what << "\n" << r.out;
    EXPECT_TRUE(Has(LogText(Work()), c.message)) << what;
    EXPECT_EQ(Take(), fs_before) << what;
    if (c.check) c.check();
  }
}

}  // namespace
}  // namespace kvr
