// Every kind of job, run in this process with the file layer's power-cut log
// kept (platform/power_cut.h), then cut after each change it made, with
// several choices of what the disk had taken by then. Each image is mounted
// by the next run ("-l"), which must leave the file system exactly as it was
// before the job or exactly as the job left it, with nothing of the job
// (record, journal, temporary, scratch folder) left over.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/kelvra_log.h"
#include "app/kelvra_main.h"
#include "formats/big_archive.h"
#include "formats/big_test_util.h"
#include "formats/fat_index.h"
#include "platform/power_cut.h"
#include "test_util.h"

namespace kvr {
namespace {

namespace fs = std::filesystem;
using platform::CutOp;
using platform::CutRecord;
using platform::DiskImage;
using test::NamedData;
using test::Pattern;

constexpr uint64_t kSeeds[] = {1, 2, 3};

DiskImage Snap(const std::string& dir) {
  DiskImage image;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).generic_string();
    if (name == "kelvra.lock") continue;  // a stale lock file is harmless
    if (e.is_directory())
      image.Dirs.insert(name);
    else
      image.Files[name] = test::ReadFileBytes(e.path().string());
  }
  return image;
}

void Write(const DiskImage& image, const std::string& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const std::string& d : image.Dirs) fs::create_directories(dir + "/" + d);
  for (const auto& [name, bytes] : image.Files) test::WriteFileBytes(dir + "/" + name, bytes);
}

bool IsLeftover(const std::string& name) {
  return name.find(".~tmp") != std::string::npos || name.ends_with("-journal") || name == "kelvra.job";
}

// A key that tells images apart, for running each only once.
std::string KeyOf(const DiskImage& image) {
  std::string key;
  for (const std::string& d : image.Dirs) key += "d " + d + '\n';
  for (const auto& [name, bytes] : image.Files) {
    key += "f " + name + ' ' + std::to_string(bytes.size()) + '\n';
    key.append(bytes.begin(), bytes.end());
  }
  return key;
}

std::string Describe(const DiskImage& image) {
  std::string text;
  for (const std::string& d : image.Dirs) text += "  " + d + "/\n";
  for (const auto& [name, bytes] : image.Files) text += "  " + name + " (" + std::to_string(bytes.size()) + ")\n";
  return text;
}

std::string Describe(const std::vector<CutRecord>& log, size_t cut) {
  static const char* const kOps[] = {"open",   "create", "write", "setsize", "flush",  "rename",
                                     "delete", "mkdir",  "rmdir", "syncdir", "link"};
  std::string text;
  for (size_t k = 0; k < cut && k < log.size(); ++k) {
    const CutRecord& r = log[k];
    text += "  " + std::to_string(k + 1) + " " + kOps[int(r.Op)] + " " + r.Name + (r.Name2.empty() ? "" : " -> " + r.Name2);
    if (r.Node) text += " #" + std::to_string(r.Node);
    if (r.Op == CutOp::kWrite) text += " @" + std::to_string(r.Offset) + "+" + std::to_string(r.Bytes.size());
    if (r.Op == CutOp::kSetSize) text += " =" + std::to_string(r.Offset);
    text += "\n";
  }
  return text;
}

struct Job {
  const char* name;
  std::function<void(const std::string& work)> setup;
  std::vector<std::string> args;
  // A further state the file system may be left in (none when empty).
  std::function<DiskImage(const std::string& work)> between;
};

// The runs flush a lot; on a memory file system flushing costs nothing, and
// nothing the test checks depends on it. Used unless TMPDIR says otherwise.
bool PreferMemoryTempDir() {
  if (!std::getenv("TMPDIR") && fs::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
  return true;
}

class PowerCut : public ::testing::Test {
 protected:
  PowerCut() {
    // Registry variables read empty on every machine.
    setenv("WINEPREFIX", (root_ / "noprefix").c_str(), 1);
    unsetenv("KVR_FAULT");
  }
  std::string Work() const { return root_.Path(); }
  std::string FS() const { return Work() + "/gamefs"; }

  // The program, in this process.
  int Run(const std::vector<std::string>& args, std::string& out) {
    std::vector<std::string> words = {"kelvra"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ResetLog();
    ::testing::internal::CaptureStdout();
    const int code = KelvraMain(int(words.size()), argv.data());
    out = ::testing::internal::GetCapturedStdout();
    ResetLog();
    return code;
  }

  void Check(const Job& job);

  bool memory_ = PreferMemoryTempDir();  // before the directory is made
  test::TempDir root_{true};
};

void PowerCut::Check(const Job& job) {
  job.setup(Work());
  const DiskImage before = Snap(FS());
  std::string out;
  platform::StartPowerCutLog(FS());
  const int code = Run(job.args, out);
  const std::vector<CutRecord> log = platform::StopPowerCutLog();
  ASSERT_EQ(code, 0) << out;
  ASSERT_EQ(out.find("     WARNING "), std::string::npos) << out;
  const DiskImage after = Snap(FS());
  ASSERT_FALSE(before == after) << job.name;
  std::vector<DiskImage> states = {before, after};
  if (job.between) states.push_back(job.between(Work()));

  std::set<std::string> seen;
  size_t cuts = 0;
  for (size_t k = 0; k <= log.size(); ++k) {
    // An open changes nothing: the cut after it is the cut before it.
    if (k > 0 && log[k - 1].Op == CutOp::kOpen) continue;
    for (uint64_t seed : kSeeds) {
      const DiskImage image = platform::DurableImage(before, log, k, seed);
      if (!seen.insert(KeyOf(image)).second) continue;
      ++cuts;
      Write(image, FS());
      const int listed = Run({"-l", "gamefs"}, out);
      DiskImage now = Snap(FS());
      // Without a FAT there is no file system to mount, and nothing to put
      // right: what a job left beside a FAT it never wrote stays, and the
      // listing finds nothing.
      const bool fat = now.Files.count("fifa.fat") > 0;
      if (!fat) std::erase_if(now.Files, [](const auto& f) { return IsLeftover(f.first); });
      bool whole = false;
      for (const DiskImage& state : states) whole |= now == state;
      const std::string what = std::string(job.name) + ", cut after change " + std::to_string(k) + " of " +
                               std::to_string(log.size()) + ", seed " + std::to_string(seed);
      EXPECT_EQ(listed, fat ? 0 : 1) << what << "\n" << out;
      EXPECT_TRUE(whole) << what << ": the file system is in neither the state before nor the one after the job.\n"
                         << "On the disk at the cut:\n"
                         << Describe(image) << "After the next mount:\n"
                         << Describe(now) << "Changes up to the cut:\n"
                         << Describe(log, k) << out;
      if (HasFailure()) return;
    }
  }
  std::printf("%s: %zu changes, %zu images mounted\n", job.name, log.size(), cuts);
}

std::vector<NamedData> Files() {
  return {{"a.dat", Pattern(3000, 1)}, {"b.dat", Pattern(1000, 2)}, {"c.dat", Pattern(700, 3)},
          {"d.dat", Pattern(5000, 4)}};
}

void AddToFat(const std::string& dir, int slot, const std::string& big_name) {
  TfifaFAT fat(dir + "/fifa.fat", "fifa09");
  if (fs::exists(dir + "/fifa.fat"))
    fat.Load();
  else
    fat.CreateNew();
  TfifaBIG big(dir + "/" + big_name, "fifa09");
  big.Open();
  for (int e = 0; e < big.Count; ++e) fat.AddEntry(uint8_t(slot), big.MakeFatEntry(e));
  fat.Save();
  big.WriteBhFile(dir + "/" + big_name.substr(0, big_name.size() - 4) + ".bh");
}

// A file system of one archive, with its FAT and .bh file; a second
// archive with `two`.
void MakeFS(const std::string& dir, bool two = false) {
  fs::create_directories(dir);
  test::WriteFileBytes(dir + "/zdata_01.big", test::PackedArchive(Files()));
  AddToFat(dir, 1, "zdata_01.big");
  if (!two) return;
  test::WriteFileBytes(dir + "/zdata_02.big",
                       test::PackedArchive({{"g.dat", Pattern(2500, 5)}, {"h.dat", Pattern(600, 6)},
                                            {"i.dat", Pattern(1800, 7)}}));
  AddToFat(dir, 2, "zdata_02.big");
}

// New files to put in, and a script that mounts the file system.
void NewFiles(const std::string& work, const std::vector<std::string>& script) {
  fs::create_directories(work + "/new");
  const std::pair<const char*, std::vector<uint8_t>> kFiles[] = {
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

Job Script(const char* name, bool two, std::vector<std::string> script) {
  return {name,
          [two, script](const std::string& work) {
            MakeFS(work + "/gamefs", two);
            NewFiles(work, script);
          },
          {"job.txt"},
          nullptr};
}

TEST_F(PowerCut, UpdateInPlace) { Check(Script("in place", false, {"-r a.dat,new/a.dat", "-r d.dat,new/d.dat"})); }

TEST_F(PowerCut, UpdateAppending) {
  Check(Script("appending", false, {"-r a.dat,new/a.dat", "-a|1 e.dat,new/e.dat"}));
}

TEST_F(PowerCut, ArchiveRebuilt) {
  Check(Script("rebuild", false, {"-r b.dat,new/b.dat", "-del c.dat", "-a|1 f.dat,new/f.dat"}));
}

TEST_F(PowerCut, NewArchive) { Check(Script("new archive", false, {"-a|2 e.dat,new/e.dat"})); }

TEST_F(PowerCut, JobOverTwoArchives) {
  Check(Script("two archives", true, {"-r a.dat,new/a.dat", "-r h.dat,new/b.dat", "-del i.dat", "-a|2 e.dat,new/e.dat"}));
}

TEST_F(PowerCut, Fix) {
  Check({"-fix",
         [](const std::string& work) {
           MakeFS(work + "/gamefs");
           // The archive changed behind the FAT's back.
           TfifaBIG big(work + "/gamefs/zdata_01.big", "fifa09");
           big.Open();
           TMemoryStream grown(Pattern(4000, 21));
           big.Update({{1, &grown}, {2, nullptr}}, {});
         },
         {"-fix", "gamefs"},
         nullptr});
}

TEST_F(PowerCut, CreateFS) {
  Check({"-createfs",
         [](const std::string& work) {
           fs::create_directories(work + "/gamefs");
           NewFiles(work, {});
         },
         {"-createfs", "gamefs", "new/*.dat"},
         // The shortcut writes a new, empty FAT first; then one job makes
         // the archive, the FAT and the .bh file.
         [](const std::string& work) {
           const std::string empty_fat = work + "/empty.fat";
           TfifaFAT fat(empty_fat, "fifa09");
           fat.CreateNew();
           DiskImage state;
           state.Files["fifa.fat"] = test::ReadFileBytes(empty_fat);
           return state;
         }});
}

// An undo is a job of its own: cut anywhere, the next mount leaves the file
// system as the jobs left it, history and all, or as it was before them.
TEST_F(PowerCut, UndoOfTwoJobs) {
  Check({"undo",
         [this](const std::string& work) {
           MakeFS(work + "/gamefs", true);
           NewFiles(work, {"-r a.dat,new/a.dat", "-r h.dat,new/b.dat", "-del i.dat", "-a|3 e.dat,new/e.dat"});
           std::string out;
           // The history keeps both jobs however small the file system.
           ASSERT_EQ(Run({"job.txt", "-historyshare=100"}, out), 0) << out;
           NewFiles(work, {"-r d.dat,new/d.dat", "-a|2 f.dat,new/f.dat"});
           ASSERT_EQ(Run({"job.txt", "-historyshare=100"}, out), 0) << out;
         },
         {"-undo", "gamefs", "1"},
         nullptr});
}

}  // namespace
}  // namespace kvr
