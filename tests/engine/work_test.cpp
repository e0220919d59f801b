// Loading, FSH hashing, compression, the work phase and temporary copies,
// checked on the archives, the FAT and the .bh files a run leaves.
#include <algorithm>
#include <filesystem>

#include "base/byte_order.h"
#include "base/error.h"
#include "engine_fixture.h"
#include "formats/fat_hash.h"
#include "formats/fat_index.h"
#include "formats/refpack.h"
#include "platform/fault_injection.h"
#include "platform/file_stream.h"
#include "platform/fs.h"

namespace kvr::test {
namespace {

namespace fs = std::filesystem;

Blob Repeated(const std::string& unit, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += unit;
  return Bytes(s);
}

Blob Packed(const Blob& data) { return Compress(data.data(), data.size()); }

Blob Unpacked(const Blob& data) {
  Blob out;
  Decompress(data.data(), data.size(), out);
  return out;
}

Blob Entry(const Files& files, const std::string& name) {
  for (const auto& [n, bytes] : files)
    if (n == name) return bytes;
  ADD_FAILURE() << "no entry " << name;
  return {};
}

std::vector<std::string> TempLeftovers(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string()[0] == '~') names.push_back(e.path().filename().string());
  return names;
}

TEST_F(EngineTest, RunAppliesEveryKindOfTask) {
  MakeFS({{1, {{"a.txt", Bytes("AAAA")}, {"b.txt", Bytes("BBBB")}, {"c.dat", Bytes("CCCC")}}}});
  Src("newa.txt", Repeated("new a ", 100));
  Src("d.txt", Bytes("DDDD"));
  fs::create_directory(Cwd() + "out");
  Run({
      MakeTask(ttReplace, "a.txt", Cwd(), "newa.txt"),
      MakeTask(ttExtract, "a.txt", Cwd() + "out/", "a_old.txt"),
      MakeTask(ttDelete, "b.txt"),
      AddTask("d.txt", Cwd(), "d.txt"),
      MakeTask(ttExtract, "c.dat", Cwd() + "nodir/"),
  });
  EXPECT_TRUE(Has(elWarning, "Error extracting c.dat"));
  // The extraction sees the archive as it was before this run's changes.
  EXPECT_EQ(ReadFileText(Cwd() + "out/a_old.txt"), "AAAA");
  const Files big = ReadBig(FS() + "zdata_01.big");
  ASSERT_EQ(big.size(), 3u);
  EXPECT_EQ(big[0], (std::pair<std::string, Blob>("a.txt", Repeated("new a ", 100))));
  EXPECT_EQ(big[1], (std::pair<std::string, Blob>("c.dat", Bytes("CCCC"))));
  EXPECT_EQ(big[2], (std::pair<std::string, Blob>("d.txt", Bytes("DDDD"))));
  EXPECT_TRUE(Has(elInfo, "Processing zdata_01.big"));
  EXPECT_TRUE(Has(elDetail, "Extracting a.txt as 'a_old.txt'"));
  EXPECT_TRUE(Has(elDetail, "Freeing files loaded for zdata_01.big"));
  EXPECT_TRUE(Has(elDetail, "Deleting temporary files "));
  EXPECT_TRUE(Has(elInfo, "Creating new fifa.fat"));
  EXPECT_TRUE(Has(elNote, "We use FIFA 09 FAT"));
  EXPECT_TRUE(Has(elDetail, "Rewriting fifa.fat"));
  EXPECT_TRUE(Has(elDetail, "Creating new .bh files"));
  EXPECT_TRUE(Has(elNote, "Writing zdata_01.bh..."));
  EXPECT_EQ(CountLevel(elWarning), 1);
  ExpectConsistent();
}

// A new archive, byte for byte: the archive, its .bh and the FAT.
TEST_F(EngineTest, MissingArchiveIsCreated) {
  MakeFS({});
  Src("a.txt", Bytes("0123456789"));
  Run({AddTask("a.txt", Cwd(), "a.txt", 12)});
  EXPECT_TRUE(Has(elNote, "File will be created: zdata_12.big"));

  Blob big(512, 0);
  const uint8_t head[] = {'B', 'I', 'G', 'F', 0, 2, 0, 0, 0, 0, 0, 1, 0, 0, 0, 30,
                          0,   0,   1,   0,   0, 0, 0, 10, 'a', '.', 't', 'x', 't', 0};
  std::copy(std::begin(head), std::end(head), big.begin());
  const Blob text = Bytes("0123456789");
  std::copy(text.begin(), text.end(), big.begin() + 256);
  EXPECT_EQ(ReadFileBytes(FS() + "zdata_12.big"), big);

  EXPECT_EQ(ReadFileBytes(FS() + "zdata_12.bh"),
            (Blob{'B', 'I', 'N', 'F', 24, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 24, 0, 0, 1, 0, 0, 0, 0, 10}));

  const Blob fat = ReadFileBytes(FS() + "fifa.fat");
  ASSERT_EQ(fat.size(), 1628u + 20u);
  EXPECT_EQ(fat[1616], 20);  // record size
  EXPECT_EQ(fat[1620], 1);   // count
  const uint64_t hash = FatNameHash("a.txt", 20);
  Blob record(20, 0);
  for (int i = 0; i < 4; ++i) record[i] = uint8_t(hash >> (8 * i));
  for (int i = 0; i < 4; ++i) record[4 + i] = uint8_t(hash >> (32 + 8 * i));
  record[12] = 10;
  record[16] = 12;
  EXPECT_EQ(Blob(fat.begin() + 1624, fat.begin() + 1644), record);
  EXPECT_EQ(Blob(fat.end() - 4, fat.end()), (Blob{0xFF, 0xFF, 0xFF, 0xFF}));
  ExpectConsistent();
}

// The archives of a job are flushed once each, when the job commits: a new
// archive is written empty first, and the copy that takes its files
// replaces that version unflushed. One whose every file is refused stays
// empty, and that version is flushed before the commit point makes it the
// archive.
TEST_F(EngineTest, NewArchivesAreFlushedOnceBeforeTheCommit) {
  MakeFS({});
  Src("a.txt", Bytes("0123456789"));
  platform::SetFaultPlan(platform::FaultOp::kFlush, 1000, platform::FaultAction::kFail, ".big");
  Run({AddTask("a.txt", Cwd(), "a.txt", 12), AddTask("b.txt", Cwd(), "missing.txt", 13)});
  const int64_t flushes = platform::FaultCount(platform::FaultOp::kFlush);
  platform::ClearFaultPlan();
  EXPECT_EQ(flushes, 2);
  EXPECT_TRUE(Has(elNote, "File will be created: zdata_13.big"));
  Blob empty(256, 0);
  const uint8_t head[] = {'B', 'I', 'G', 'F', 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16};
  std::copy(std::begin(head), std::end(head), empty.begin());
  EXPECT_EQ(ReadFileBytes(FS() + "zdata_13.big"), empty);
  EXPECT_EQ(ReadBig(FS() + "zdata_12.big").size(), 1u);
  ExpectConsistent();

  // Changed in place: the journal's records, then its header, and the
  // archive itself before the commit.
  MakeFS({{1, {{"a.txt", Bytes("AAAA")}, {"b.txt", Bytes("BBBB")}}}});
  Src("new.txt", Bytes("aaaa"));
  platform::SetFaultPlan(platform::FaultOp::kFlush, 1000, platform::FaultAction::kFail, "zdata_01.big");
  Run({MakeTask(ttReplace, "a.txt", Cwd(), "new.txt")});
  EXPECT_EQ(platform::FaultCount(platform::FaultOp::kFlush), 3);
  platform::ClearFaultPlan();
  EXPECT_EQ(ReadBig(FS() + "zdata_01.big")[0].second, Bytes("aaaa"));
  ExpectConsistent();
}

TEST_F(EngineTest, ArchivesThatCannotBeWorkedRefuseTheirTasks) {
  MakeFS({{1, {{"a.txt", Bytes("A")}}}});
  WriteFileText(FS() + "zdata_03.big", "not an archive at all");
  fs::create_directory(FS() + "zdata_04.big");
  Src("n.txt", Bytes("N"));
  // Copies in files of their own, then in the spill file.
  for (const int64_t limit : {int64_t(0), kTempMemoryFileLimit}) {
    SCOPED_TRACE(limit);
    temp_file_limit_ = limit;
    temp_budget_ = 0;
    msgs_.clear();
    Run({AddTask("n.txt", Cwd(), "n.txt", 3, true), AddTask("m.txt", Cwd(), "n.txt", 4, true)});
    // Never created anew over the old file.
    EXPECT_EQ(ReadFileText(FS() + "zdata_03.big"), "not an archive at all");
    EXPECT_TRUE(Has(elWarning, "Task for 'n.txt' not carried out: zdata_03.big exists but could not be opened"));
    EXPECT_FALSE(Has(elNote, "File will be created: zdata_03.big"));
    EXPECT_TRUE(Has(elNote, "File will be created: zdata_04.big"));
    EXPECT_TRUE(Has(elWarning, "Task for 'm.txt' not carried out: zdata_04.big could not be created"));
    bool failed = false;
    for (const Msg& m : msgs_)
      failed |= m.level == elWarning && m.text.rfind("Failed creating zdata_04.big: ", 0) == 0;
    EXPECT_TRUE(failed);
    EXPECT_TRUE(Has(elDetail, "Freeing files loaded for zdata_04.big"));
    // Their compressed copies were freed, so they could be deleted.
    for (const Msg& m : msgs_) EXPECT_NE(m.text.rfind("Error deleting temporary file: ", 0), 0u) << m.text;
    EXPECT_TRUE(TempLeftovers(Cwd()).empty());
  }
}

// Changes the update cannot take: a second change of one entry, and an entry
// the FAT records while the archive's directory lacks it.
TEST_F(EngineTest, ConflictingAndStaleChangesAreRefused) {
  MakeFS({{1, {{"a.txt", Bytes("AAAA")}, {"b.txt", Bytes("BBBB")}}}});
  {
    TfifaFAT fat(FS() + "fifa.fat", "fifa09");
    fat.Load();
    TFatEntry ghost;
    ghost.Hash = FatNameHash("ghost.txt", 20);
    ghost.Index = 7;
    fat.AddEntry(1, ghost);
    fat.Save();
  }
  Src("one.txt", Bytes("1111"));
  Src("two.txt", Bytes("2222"));
  Run({MakeTask(ttReplace, "a.txt", Cwd(), "one.txt"), MakeTask(ttDelete, "a.txt"),
       MakeTask(ttAddOrReplace, "a.txt", Cwd(), "two.txt"), MakeTask(ttReplace, "ghost.txt", Cwd(), "two.txt"),
       MakeTask(ttDelete, "ghost.txt")});
  const Files big = ReadBig(FS() + "zdata_01.big");
  ASSERT_EQ(big.size(), 2u);
  EXPECT_EQ(Entry(big, "a.txt"), Bytes("1111"));
  EXPECT_EQ(Entry(big, "b.txt"), Bytes("BBBB"));
  EXPECT_TRUE(Has(elWarning, "Error deleting 'a.txt': an earlier task already changes it in zdata_01.big"));
  EXPECT_TRUE(Has(elWarning, "Error replacing 'a.txt': an earlier task already changes it in zdata_01.big"));
  EXPECT_TRUE(Has(elWarning, "Error replacing 'ghost.txt': not found in the directory of zdata_01.big"));
  EXPECT_TRUE(Has(elWarning, "Error deleting 'ghost.txt': not found in the directory of zdata_01.big"));
  EXPECT_EQ(CountLevel(elWarning), 4);
  ExpectConsistent();
}

// The same refusals, found before anything is written (a strict job): each
// is reported once, as a refusal the sink keeps, and the archives are as
// they were.
TEST_F(EngineTest, CheckWorkFindsWhatTheWorkPhaseWouldRefuse) {
  MakeFS({{1, {{"a.txt", Bytes("AAAA")}, {"b.txt", Bytes("BBBB")}}}});
  {
    TfifaFAT fat(FS() + "fifa.fat", "fifa09");
    fat.Load();
    TFatEntry ghost;
    ghost.Hash = FatNameHash("ghost.txt", 20);
    ghost.Index = 7;
    fat.AddEntry(1, ghost);
    fat.Save();
  }
  WriteFileText(FS() + "zdata_03.big", "no archive");
  const Files before = ReadBig(FS() + "zdata_01.big");
  Src("one.txt", Bytes("1111"));
  Src("two.txt", Bytes("2222"));
  auto kvr = NewEngine(FS());
  kvr->MountFS();
  kvr->MountBigs({});
  kvr->ProcessTasks({MakeTask(ttReplace, "a.txt", Cwd(), "one.txt"), MakeTask(ttDelete, "a.txt"),
                     MakeTask(ttReplace, "ghost.txt", Cwd(), "two.txt"), AddTask("new.txt", Cwd(), "two.txt", 3),
                     MakeTask(ttExtract, "b.txt", Cwd() + "nowhere/", "b.out")});
  EXPECT_TRUE(eventer_.Refusals().empty());
  EXPECT_FALSE(kvr->CheckWork());
  EXPECT_EQ(eventer_.Refusals(),
            (std::vector<std::string>{
                "Error deleting 'a.txt': an earlier task already changes it in zdata_01.big",
                "Error replacing 'ghost.txt': not found in the directory of zdata_01.big",
                "Error extracting b.txt: the folder " + Cwd() + "nowhere/ does not exist",
                "Task for 'new.txt' not carried out: zdata_03.big exists but could not be opened"}));
  kvr.reset();
  EXPECT_EQ(ReadBig(FS() + "zdata_01.big"), before);
}

// The file system's scratch folder, as the engine names it.
std::string Scratch(const std::string& fs_dir) { return fs_dir + "kelvra.tmp" + platform::kPathDelim; }

// The file names of paths.
std::vector<std::string> FileNames(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) out.push_back(fs::path(p).filename().string());
  return out;
}

// A copy too large for memory is a temporary file of its own.
TEST_F(EngineTest, CompressionGoesThroughATemporaryCopy) {
  temp_file_limit_ = 1000;
  MakeFS({{1, {{"a.txt", Bytes("A")}}}});
  const Blob text = Repeated("compressible ", 400);
  Src("big.txt", text);
  auto kvr = NewEngine(FS());
  kvr->MountFS();
  kvr->MountBigs({});
  kvr->ProcessTasks({AddTask("big.txt", Cwd(), "big.txt", -1, true)});
  EXPECT_TRUE(Has(elNote, "Creating temporary file for big.txt"));
  // In a run that changes a file system, copies go into its scratch folder.
  EXPECT_EQ(kvr->TempFiles(), std::vector<std::string>{Scratch(FS()) + "~fsc1_0"});
  EXPECT_TRUE(fs::exists(FS() + "kelvra.tmp/~fsc1_0"));
  EXPECT_TRUE(TempLeftovers(FS()).empty());
  EXPECT_TRUE(Has(elDetail, "big.txt"));
  kvr->BigWork();
  kvr->CreateFAT();
  kvr->CreateBh();
  kvr->Commit();
  EXPECT_TRUE(kvr->TempFiles().empty());
  EXPECT_FALSE(fs::exists(FS() + "kelvra.tmp"));
  EXPECT_TRUE(TempLeftovers(Cwd()).empty());
  EXPECT_EQ(ReadFileBytes(Cwd() + "big.txt"), text);  // the user's file is untouched
  kvr.reset();
  const Blob stored = Entry(ReadBig(FS() + "zdata_01.big"), "big.txt");
  ASSERT_GE(stored.size(), 2u);
  EXPECT_EQ(stored[0], 0x10);
  EXPECT_EQ(stored[1], 0xFB);
  EXPECT_EQ(Unpacked(stored), text);
  TfifaFAT fat(FS() + "fifa.fat", "fifa09");
  fat.Load();
  const int at = fat.FindByName("big.txt");
  ASSERT_GE(at, 0);
  EXPECT_EQ(fat.Entries[at].Compressed, 1);
  EXPECT_EQ(fat.Entries[at].Size, text.size());
  ExpectConsistent();
}

TEST_F(EngineTest, SingleArchiveTasks) {
  MakeBig(Cwd() + "one.big", {{"a.fsh", MakeFsh("0x11111111")}, {"b.txt", Bytes("B")}});
  const Blob fsh = MakeFsh("0x33333333");
  Src("new.fsh", fsh);
  fs::create_directory(Cwd() + "out");
  // Single archives are never hashed, and compressed through a "bc" copy.
  Run({WithBig(WithFsh(MakeTask(ttReplace, "a.fsh", Cwd(), "new.fsh"), 4, "0x22222222"), "one"),
       WithBig(WithFsh(AddTask("c.fsh", Cwd(), "new.fsh", -1, true), 4, "0x22222222"), "one"),
       WithBig(MakeTask(ttExtract, "b.txt", Cwd() + "out/", "b_out.txt"), "one"),
       WithBig(MakeTask(ttDelete, "b.txt"), "one")},
      {{Cwd() + "one.big", "one", false}}, "");
  EXPECT_TRUE(Has(elNote, "No_file_system mode"));
  EXPECT_TRUE(Has(elInfo, "Processing " + Cwd() + "one.big"));
  EXPECT_TRUE(Has(elDetail, "Extracting: b.txt as 'b_out.txt'"));
  EXPECT_TRUE(Has(elDetail, "Freeing files loaded for " + Cwd() + "one.big"));
  EXPECT_FALSE(Has(elNote, "new.fsh hashing: 0x22222222"));
  EXPECT_EQ(ReadFileText(Cwd() + "out/b_out.txt"), "B");
  const Files big = ReadBig(Cwd() + "one.big");
  ASSERT_EQ(big.size(), 2u);
  EXPECT_EQ(Entry(big, "a.fsh"), fsh);
  EXPECT_EQ(Unpacked(Entry(big, "c.fsh")), fsh);
  EXPECT_TRUE(TempLeftovers(Cwd()).empty());
  EXPECT_FALSE(fs::exists(Cwd() + "fifa.fat"));
}

// A list of extractions (and tasks that came to nothing) leaves the archive
// alone, though an update would write its directory differently: a zero
// offset corrected, an archive-size field put right. A read-only engine opens
// every archive read-only.
TEST_F(EngineTest, ExtractionsAloneLeaveTheArchiveAsItIs) {
  MakeFS({{1, {{"a.txt", Bytes("AAAA")}, {"b.txt", Bytes("BBBB")}}}});
  MakeBig(Cwd() + "one.big", {{"c.txt", Bytes("CCCC")}, {"d.txt", Bytes("DDDD")}});
  for (const std::string& path : {FS() + "zdata_01.big", Cwd() + "one.big"}) {
    Blob bytes = ReadFileBytes(path);
    WriteBE32(&bytes[16], 0);  // the first entry's offset
    WriteLE32(&bytes[4], 12345);
    WriteFileBytes(path, bytes);
  }
  const Blob fs_big = ReadFileBytes(FS() + "zdata_01.big");
  const Blob one_big = ReadFileBytes(Cwd() + "one.big");
  fs::create_directory(Cwd() + "out");
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "for update");
    auto kvr = NewEngine(FS());
    kvr->ReadOnly = read_only;
    kvr->MountFS();
    kvr->MountBigs({{Cwd() + "one.big", "one", false}});
    ASSERT_TRUE(kvr->Bigs.at(1) && kvr->MountedBigs.at(0));
    EXPECT_EQ(kvr->Bigs[1]->IsReadOnly(), read_only);
    EXPECT_EQ(kvr->MountedBigs[0]->IsReadOnly(), read_only);
    kvr->ProcessTasks({MakeTask(ttExtract, "b.txt", Cwd() + "out/"), MakeTask(ttDelete, "none.txt"),
                       WithBig(MakeTask(ttExtract, "d.txt", Cwd() + "out/"), "one"),
                       WithBig(MakeTask(ttDelete, "none.txt"), "one")});
    kvr->BigWork();
    EXPECT_EQ(ReadFileText(Cwd() + "out/b.txt"), "BBBB");
    EXPECT_EQ(ReadFileText(Cwd() + "out/d.txt"), "DDDD");
    EXPECT_TRUE(ReadFileBytes(FS() + "zdata_01.big") == fs_big);
    EXPECT_TRUE(ReadFileBytes(Cwd() + "one.big") == one_big);
  }
}

TEST_F(EngineTest, FshHashModes) {
  struct Case {
    const char* what;
    TTask task;
    Blob source;
    std::vector<std::string> temp_files;   // after ProcessTasks
    Blob stored_plain;                      // decoded entry in the archive
    std::vector<std::string> notes;
  };
  const Blob old_hash = MakeFsh("0x11111111");
  const Blob new_hash = MakeFsh("0x99999999");
  const std::vector<Case> cases = {
      {"compressed file, group hash, no compression: imported decompressed",
       WithFsh(AddTask("n.fsh", "", "n.fsh"), 4, "0x22222222"), Packed(new_hash), {"~fsh1_1"},
       MakeFsh("0x22222222"), {"Decompressing n.fsh", "n.fsh hashing: 0x22222222"}},
      {"retrieve_only, new file: no hash, no copy", WithFsh(AddTask("n.fsh", "", "n.fsh"), 1, ""), new_hash, {},
       new_hash, {}},
      {"retrieve_and_random, replaced file: its hash is kept",
       WithFsh(MakeTask(ttReplace, "t.fsh", "", "n.fsh"), 2, ""), new_hash, {"~fsh1_1"}, old_hash,
       {"t.fsh: hash retrieved 0x11111111", "n.fsh hashing: 0x11111111"}},
      {"group_retrieve_and_random, replaced file: retrieved beats group",
       WithFsh(MakeTask(ttReplace, "t.fsh", "", "n.fsh"), 5, "0x22222222"), new_hash, {"~fsh1_1"}, old_hash,
       {"t.fsh: hash retrieved 0x11111111"}},
      {"hash and compression: one fsh copy", WithFsh(AddTask("n.fsh", "", "n.fsh", -1, true), 4, "0x22222222"),
       new_hash, {"~fsh1_1"}, MakeFsh("0x22222222"), {"n.fsh hashing: 0x22222222"}},
      {"mode off with a group hash on a sound file: hashed in vain, imported as is",
       WithFsh(AddTask("s.wav", "", "n.fsh"), 0, "0x22222222"), Bytes("RIFF....WAVE"), {"~fsh1_1"},
       Bytes("RIFF....WAVE"), {"n.fsh hashing: 0x22222222"}},
  };
  // The same outcome whether the copies are files or held in memory.
  auto check = [&](const Case& c, bool in_memory) {
    SCOPED_TRACE(std::string(c.what) + (in_memory ? ", copies in memory" : ", copies in files"));
    temp_file_limit_ = in_memory ? kTempMemoryFileLimit : 0;
    TempDir dir;
    const std::string root = dir.Path() + "/";
    MakeFS({{1, {{"t.fsh", old_hash}}}}, root);
    Src("n.fsh", c.source);
    TTask task = c.task;
    task.ExtDir = Cwd();
    msgs_.clear();
    auto kvr = NewEngine(root);
    kvr->MountFS();
    kvr->MountBigs({});
    // A harmless first task, so that the hashed one sits at position 1.
    kvr->ProcessTasks({MakeTask(ttExtract, "t.fsh", Cwd(), "x.out"), task});
    EXPECT_EQ(FileNames(kvr->TempFiles()), in_memory ? std::vector<std::string>{} : c.temp_files);
    for (const std::string& note : c.notes) EXPECT_TRUE(Has(elNote, note)) << note;
    if (c.temp_files.empty()) {
      EXPECT_FALSE(Has(elNote, "Creating temporary file for n.fsh"));
    }
    kvr->BigWork();
    kvr->CreateFAT();
    kvr->CreateBh();
    kvr->Commit();
    kvr.reset();
    Blob stored = Entry(ReadBig(root + "zdata_01.big"), c.task.FileName);
    if (c.task.Compress) {
      ASSERT_EQ(stored[0], 0x10);
      stored = Unpacked(stored);
    }
    EXPECT_EQ(stored, c.stored_plain);
    EXPECT_TRUE(TempLeftovers(Cwd()).empty());
    ExpectConsistent(root);
  };
  for (const Case& c : cases)
    for (const bool in_memory : {false, true}) check(c, in_memory);
  EXPECT_TRUE(Has(elWarning, "Error hashing n.fsh: Not a FSH file"));
}

TEST_F(EngineTest, RandomHashesAreFreshAndFileLoadFailuresDrop) {
  temp_file_limit_ = 0;
  MakeFS({{1, {{"t.fsh", MakeFsh("0x11111111")}}}});
  Src("n.fsh", MakeFsh("0x99999999"));
  auto kvr = NewEngine(FS());
  kvr->MountFS();
  kvr->ProcessTasks({WithFsh(MakeTask(ttReplace, "t.fsh", Cwd(), "n.fsh"), 3, ""),
                     WithFsh(AddTask("gone.fsh", Cwd(), "gone.fsh", -1, true), 3, "")});
  ASSERT_EQ(kvr->Tasks[1].size(), 2u);
  const std::string hash = kvr->Tasks[1][0].FshHash;
  EXPECT_EQ(hash.size(), 10u);
  EXPECT_EQ(hash.rfind("0x", 0), 0u);
  EXPECT_EQ(kvr->Tasks[1][1].TaskType, ttDropped);
  EXPECT_EQ(kvr->Tasks[1][1].FshHash, "");  // a dropped task is neither hashed nor compressed
  bool failed = false;
  for (const Msg& m : msgs_) failed |= m.level == elWarning && m.text.rfind("Loading gone.fsh failed: ", 0) == 0;
  EXPECT_TRUE(failed);
  EXPECT_EQ(kvr->TempFiles().size(), 1u);
  kvr->BigWork();
  kvr->Commit();
  kvr.reset();
  EXPECT_EQ(Entry(ReadBig(FS() + "zdata_01.big"), "t.fsh"), MakeFsh(hash));
}

TEST_F(EngineTest, TempCopyNaming) {
  temp_file_limit_ = 0;
  auto kvr = NewEngine("");
  kvr->Eventer = &eventer_;
  auto make = [&](const std::string& text) {
    std::unique_ptr<TStream> src = std::make_unique<TMemoryStream>(Bytes(text));
    auto copy = kvr->MakeTempCopy("fsc", 0, "x.dat", src, 0);
    EXPECT_TRUE(copy);
    EXPECT_FALSE(src);  // freed once copied
    return copy;
  };
  // A leftover that can be deleted is reused.
  WriteFileText(Cwd() + "~fsc0_0", "old");
  auto first = make("one");
  EXPECT_EQ(kvr->TempFiles().back(), "~fsc0_0");
  EXPECT_EQ(first->Position(), 0);
  // The first copy belongs to this run, so the next ones step past it.
  auto second = make("two");
  EXPECT_EQ(kvr->TempFiles().back(), "~fsc0_00");
  auto third = make("three");
  EXPECT_EQ(kvr->TempFiles().back(), "~fsc0_01");
  EXPECT_TRUE(Has(elNote, "Creating temporary file for x.dat"));
  first.reset();
  second.reset();
  third.reset();
  EXPECT_EQ(ReadFileText(Cwd() + "~fsc0_01"), "three");

  // A name that cannot be created: warning, null, the source kept.
  fs::create_directory(Cwd() + "~bc2_5");
  std::unique_ptr<TStream> src = std::make_unique<TMemoryStream>(Bytes("keep"));
  EXPECT_FALSE(kvr->MakeTempCopy("bc", 2, "y.dat", src, 5));
  ASSERT_TRUE(src);
  bool warned = false;
  for (const Msg& m : msgs_)
    warned |= m.level == elWarning && m.text.rfind("Error creating temporary file: ", 0) == 0;
  EXPECT_TRUE(warned);

  // Files up to the limit are copied into memory: reported the same, but no
  // file and no name.
  kvr->SetTempLimits(16, kTempMemoryBudget);
  const std::vector<std::string> files = kvr->TempFiles();
  std::unique_ptr<TStream> small = std::make_unique<TMemoryStream>(Bytes("sixteen bytes..."));
  msgs_.clear();
  auto in_memory = kvr->MakeTempCopy("fsc", 0, "z.dat", small, 9);
  ASSERT_TRUE(in_memory);
  EXPECT_FALSE(small);
  EXPECT_TRUE(Has(elNote, "Creating temporary file for z.dat"));
  EXPECT_EQ(in_memory->ReadAll(), Bytes("sixteen bytes..."));
  EXPECT_EQ(kvr->TempFiles(), files);
  std::unique_ptr<TStream> large = std::make_unique<TMemoryStream>(Bytes("seventeen bytes.."));
  auto on_disk = kvr->MakeTempCopy("fsc", 0, "z.dat", large, 9);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(kvr->TempFiles().back(), "~fsc0_9");
  EXPECT_EQ(on_disk->ReadAll(), Bytes("seventeen bytes.."));
}

// When no temporary copy can be made the task keeps its own stream and the
// file goes in as it is.
TEST_F(EngineTest, FailedTempCopyKeepsTheOriginal) {
  temp_file_limit_ = 0;
  MakeFS({{1, {{"a.txt", Bytes("A")}}}});
  Src("n.txt", Bytes("plain text"));
  Src("h.fsh", MakeFsh("0x99999999"));
  // The scratch folder cannot be made (a file has its name), so the copies
  // fall back to the current directory, where their names are taken too.
  WriteFileText(FS() + "kelvra.tmp", "in the way");
  fs::create_directory(Cwd() + "~fsc1_0");
  fs::create_directory(Cwd() + "~fsh1_1");
  Run({AddTask("n.txt", Cwd(), "n.txt", -1, true), WithFsh(AddTask("h.fsh", Cwd(), "h.fsh"), 4, "0x22222222")});
  const Files big = ReadBig(FS() + "zdata_01.big");
  EXPECT_EQ(Entry(big, "n.txt"), Bytes("plain text"));
  EXPECT_EQ(Entry(big, "h.fsh"), MakeFsh("0x99999999"));
  EXPECT_EQ(ReadFileText(Cwd() + "n.txt"), "plain text");
  ExpectConsistent();
}

Blob Noise(size_t n, uint32_t seed) {
  Blob b(n);
  for (uint8_t& x : b) {
    seed = seed * 1103515245u + 12345u;
    x = uint8_t(seed >> 16);
  }
  return b;
}

// Where the temporary copies are kept shows in nothing the run leaves or
// reports: each in a file of its own, held in memory, all moved into the
// spill file, partly moved, and large ones in files beside spilled small ones.
TEST_F(EngineTest, TempCopiesGiveTheSameRunWhereverTheyAreKept) {
  struct Setup {
    const char* what;
    int64_t file_limit;
    int64_t budget;
    bool spills;
  };
  const Setup setups[] = {
      {"every copy a file", 0, kTempMemoryBudget, false},
      {"copies held in memory", kTempMemoryFileLimit, kTempMemoryBudget, false},
      {"every copy spilled", kTempMemoryFileLimit, 0, true},
      {"some held, the rest spilled", kTempMemoryFileLimit, 3000, true},
      {"large copies in files, small ones spilled", 600, 0, true},
  };
  TTaskArray tasks;
  for (int i = 0; i < 60; ++i) {
    const std::string n = "f" + std::to_string(i);
    const std::string hash = "0x9999999" + std::to_string(i % 10);
    switch (i % 6) {
      case 0:  // hashed and compressed: one copy for both
        tasks.push_back(WithFsh(AddTask(n + ".fsh", Cwd(), Src(n + ".fsh", MakeFsh(hash)), -1, true), 4,
                                "0x22222222"));
        break;
      case 1:  // compressed already, hashed: goes in decompressed
        tasks.push_back(WithFsh(AddTask(n + ".fsh", Cwd(), Src(n + ".fsh", Packed(MakeFsh(hash)))), 4,
                                "0x22222222"));
        break;
      case 2:
        tasks.push_back(AddTask(n + ".txt", Cwd(), Src(n + ".txt", Repeated("text " + n + " ", size_t(i) * 7)),
                                -1, true));
        break;
      case 3:
        tasks.push_back(AddTask(n + ".bin", Cwd(), Src(n + ".bin", Noise(size_t(i) * 37, uint32_t(i))), -1, true));
        break;
      case 4:  // no copy at all, into an archive made for it
        tasks.push_back(AddTask(n + ".raw", Cwd(), Src(n + ".raw", Noise(size_t(i) * 11, uint32_t(i))), 2));
        break;
      default:  // hashed in vain (no FSH image), then compressed
        tasks.push_back(WithFsh(AddTask(n + ".dat", Cwd(), Src(n + ".dat", Repeated(n, 90)), -1, true), 0,
                                "0x33333333"));
        break;
    }
  }
  tasks.push_back(AddTask("empty.txt", Cwd(), Src("empty.txt", {}), -1, true));
  tasks.push_back(AddTask("missing.txt", Cwd(), "missing.txt", -1, true));  // dropped when loaded
  TTask replace = WithFsh(MakeTask(ttReplace, "t.fsh", Cwd(), Src("t.fsh", MakeFsh("0x77777777"))), 2, "");
  replace.Compress = true;
  tasks.push_back(replace);
  tasks.push_back(WithBig(AddTask("s1.txt", Cwd(), "f2.txt", -1, true), "one"));
  tasks.push_back(WithBig(WithFsh(AddTask("s2.fsh", Cwd(), "f0.fsh", -1, true), 4, "0x22222222"), "one"));

  struct Outcome {
    Files files;  // of the file system, then the single archive
    std::vector<std::pair<int, std::string>> msgs;
    std::vector<std::string> temp_files;  // after ProcessTasks
    Blob spilled;  // the spill file's bytes then: which copies went there, in order
  };
  auto run = [&](const Setup& setup, int32_t threads) {
    threads_ = threads;
    for (const auto& e : fs::directory_iterator(FS())) fs::remove_all(e.path());
    MakeFS({{1, {{"t.fsh", MakeFsh("0x11111111")}, {"a.txt", Bytes("A")}}}});
    MakeBig(Cwd() + "one.big", {{"b.txt", Bytes("B")}});
    temp_file_limit_ = setup.file_limit;
    temp_budget_ = setup.budget;
    msgs_.clear();
    auto kvr = NewEngine(FS());
    kvr->MountFS();
    kvr->MountBigs({{Cwd() + "one.big", "one", false}});
    kvr->ProcessTasks(tasks);
    Outcome out;
    out.temp_files = kvr->TempFiles();
    for (const std::string& name : out.temp_files)
      if (fs::path(name).filename().string().rfind("~spill", 0) == 0) out.spilled = ReadFileBytes(name);
    kvr->BigWork();
    kvr->CreateFAT();
    kvr->CreateBh();
    kvr->Commit();
    kvr.reset();
    EXPECT_TRUE(TempLeftovers(Cwd()).empty());
    std::vector<std::string> names;
    // The files, not the history's folder.
    for (const auto& e : fs::directory_iterator(FS()))
      if (!e.is_directory()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) out.files.emplace_back(name, ReadFileBytes(FS() + name));
    out.files.emplace_back("one.big", ReadFileBytes(Cwd() + "one.big"));
    for (const Msg& m : msgs_) out.msgs.emplace_back(m.level, m.text);
    return out;
  };

  const Outcome expected = run(setups[0], 1);
  ExpectConsistent();
  EXPECT_EQ(std::count_if(expected.msgs.begin(), expected.msgs.end(),
                          [](const auto& m) { return m.first == elWarning; }),
            1 + 10);  // the missing file, the files hashed in vain

  int copies = 0;
  for (const auto& [level, text] : expected.msgs)
    copies += level == elNote && text.rfind("Creating temporary file for ", 0) == 0;
  EXPECT_EQ(copies, 10 + 10 + 10 + 10 + 10 + 2 + 2);
  EXPECT_EQ(expected.temp_files.size(), size_t(copies));
  EXPECT_EQ(Entry(ReadBig(FS() + "zdata_01.big"), "f6.fsh"), Packed(MakeFsh("0x22222222")));
  EXPECT_EQ(Entry(ReadBig(FS() + "zdata_01.big"), "t.fsh"), Packed(MakeFsh("0x11111111")));

  // Every way of keeping the copies, on one thread and on several: the
  // workers change neither the result, nor the messages, nor where each
  // copy is kept.
  std::vector<std::string> placement;
  Blob spilled;
  for (size_t run_no = 0; run_no < std::size(setups) * 3; ++run_no) {
    const Setup& setup = setups[run_no / 3];
    const int32_t threads = int32_t(run_no % 3) + 1;
    SCOPED_TRACE(std::string(setup.what) + ", threads " + std::to_string(threads));
    const Outcome got = run_no == 0 ? expected : run(setup, threads);
    std::vector<std::string> temp_names = FileNames(got.temp_files);
    std::sort(temp_names.begin(), temp_names.end());
    if (threads == 1) {
      placement = temp_names;
      spilled = got.spilled;
    }
    EXPECT_EQ(temp_names, placement);
    EXPECT_EQ(got.spilled, spilled);
    ASSERT_EQ(got.files.size(), expected.files.size());
    for (size_t f = 0; f < got.files.size(); ++f) EXPECT_EQ(got.files[f], expected.files[f]) << got.files[f].first;
    EXPECT_EQ(got.msgs, expected.msgs);
    int spill_files = 0;
    size_t own_files = 0;
    for (const std::string& name : FileNames(got.temp_files)) {
      if (name.rfind("~spill", 0) == 0)
        ++spill_files;
      else
        ++own_files;
    }
    EXPECT_EQ(spill_files, setup.spills ? 1 : 0);
    // Only copies of files above the limit get files of their own.
    if (setup.file_limit == kTempMemoryFileLimit) {
      EXPECT_EQ(own_files, 0u);
    } else {
      EXPECT_GT(own_files, 0u);
    }
  }
}

// An error that ends the run comes at its task's place however many threads
// work: every turn before it is reported, none after it, and the job is
// undone.
TEST_F(EngineTest, AnErrorThatEndsTheRunComesInTaskOrder) {
  // Compressed data that copies from before its start.
  const Blob corrupt = Bytes(std::string("\x10\xFB\x00\x00\x40\x00\x00\xFC", 8));
  Files archived;
  TTaskArray tasks;
  for (int i = 0; i < 12; ++i) {
    const std::string n = "p" + std::to_string(i) + ".fsh";
    archived.emplace_back(n, i == 7 ? corrupt : MakeFsh("0x1111111" + std::to_string(i % 10)));
    TTask task = WithFsh(MakeTask(ttReplace, n, Cwd(), Src(n, MakeFsh("0x5555555" + std::to_string(i % 10)))),
                         fmRetrieveOnly, "");
    task.Compress = true;
    tasks.push_back(task);
  }
  struct Outcome {
    std::string error;
    std::vector<std::pair<int, std::string>> msgs;
  };
  Blob big_before;
  Blob fat_before;
  auto run = [&](int32_t threads) {
    for (const auto& e : fs::directory_iterator(FS())) fs::remove_all(e.path());
    MakeFS({{1, archived}});
    big_before = ReadFileBytes(FS() + "zdata_01.big");
    fat_before = ReadFileBytes(FS() + "fifa.fat");
    threads_ = threads;
    msgs_.clear();
    Outcome out;
    try {
      Run(tasks);
    } catch (const KvrError& e) {
      out.error = e.what();
    }
    for (const Msg& m : msgs_) out.msgs.emplace_back(m.level, m.text);
    return out;
  };
  const Outcome expected = run(1);
  EXPECT_EQ(expected.error.rfind("Retrieving the FSH hash of p7.fsh from ", 0), 0u) << expected.error;
  EXPECT_TRUE(Has(elNote, "p6.fsh: hash retrieved 0x11111116"));
  // Every file was loaded; the hashing stopped at p7.fsh.
  bool hashing = false;
  for (const Msg& m : msgs_) {
    hashing |= m.text == "Calculating FSH hashes";
    if (hashing) {
      EXPECT_EQ(m.text.find("p8.fsh"), std::string::npos) << m.text;
    }
  }
  EXPECT_TRUE(hashing);
  for (int32_t threads : {2, 3}) {
    SCOPED_TRACE(threads);
    const Outcome got = run(threads);
    EXPECT_EQ(got.error, expected.error);
    EXPECT_EQ(got.msgs, expected.msgs);
    EXPECT_EQ(ReadFileBytes(FS() + "zdata_01.big"), big_before);
    EXPECT_EQ(ReadFileBytes(FS() + "fifa.fat"), fat_before);
  }
}

// A spill file that cannot be written or made is reported like a temporary
// file that cannot be made; the copy stays in memory and goes in all the same.
TEST_F(EngineTest, SpillFileFailuresKeepTheCopyInMemory) {
  TTaskArray tasks;
  std::vector<Blob> data;
  for (int i = 0; i < 4; ++i) {
    const std::string n = "n" + std::to_string(i) + ".txt";
    data.push_back(Repeated("spill me " + std::to_string(i) + " ", 50));
    tasks.push_back(AddTask(n, Cwd(), Src(n, data.back()), -1, true));
  }
  // An image hashed before it is compressed: its copy is made in the
  // hashing step.
  tasks.push_back(WithFsh(AddTask("h.fsh", Cwd(), Src("h.fsh", MakeFsh("0x11111111")), -1, true), 4, "0x22222222"));
  temp_budget_ = 0;
  auto warnings = [&] {
    std::vector<std::string> texts;
    for (const Msg& m : msgs_)
      if (m.level == elWarning) texts.push_back(m.text);
    return texts;
  };

  // Every file is read whole when loaded, packed (the image hashed first)
  // and spilled (writes 1 to 5). A loaded file that cannot be spilled is
  // read again later, quietly: the text file is then packed, and its copy
  // spilled, in the compression step; the image is hashed and packed, and
  // its copy spilled, in the hashing step. (A copy that cannot be spilled
  // is reported: see below.)
  struct Case {
    int64_t write;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {{2, {}}, {5, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    TempDir root;
    MakeFS({{1, {{"a.txt", Bytes("A")}}}}, root.Path() + "/");
    msgs_.clear();
    platform::SetFaultPlan(platform::FaultOp::kWrite, c.write, platform::FaultAction::kFail, "~spill");
    Run(tasks, {}, root.Path() + "/");
    EXPECT_TRUE(platform::FaultFired());
    platform::ClearFaultPlan();
    EXPECT_EQ(warnings(), c.warnings);
    Files big = ReadBig(root.Path() + "/zdata_01.big");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Entry(big, "n" + std::to_string(i) + ".txt"), Packed(data[i])) << i;
    EXPECT_EQ(Entry(big, "h.fsh"), Packed(MakeFsh("0x22222222")));
    EXPECT_TRUE(TempLeftovers(Cwd()).empty());
    ExpectConsistent(root.Path() + "/");
  }

  // The spill file cannot be made where the first spilled copy names it.
  TempDir other;
  const std::string root = other.Path() + "/";
  MakeFS({{1, {{"a.txt", Bytes("A")}}}}, root);
  WriteFileText(root + "kelvra.tmp", "in the way");  // no scratch folder: the current directory
  fs::create_directory(Cwd() + "~spill1_0");
  msgs_.clear();
  Run({tasks[0]}, {}, root);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0].rfind("Error creating temporary file: Cannot create file \"~spill1_0\"", 0), 0u)
      << warnings()[0];
  EXPECT_EQ(Entry(ReadBig(root + "zdata_01.big"), "n0.txt"), Packed(data[0]));
  fs::remove(Cwd() + "~spill1_0");
  EXPECT_TRUE(TempLeftovers(Cwd()).empty());
}

// Copies in the spill file wait without a handle of their own: the whole
// queue holds one, that of the spill file (seen where the system lists a
// process's open files).
TEST_F(EngineTest, SpilledCopiesShareOneHandle) {
#ifdef _WIN32
  GTEST_SKIP() << "no list of open files";  // (under Wine, /proc is that of the Wine process)
#endif
  if (!fs::is_directory("/proc/self/fd")) GTEST_SKIP() << "no list of open files";
  auto open_files = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()); };
  MakeFS({{1, {{"a.txt", Bytes("A")}}}});
  TTaskArray tasks;
  for (int i = 0; i < 200; ++i) {
    const std::string n = "h" + std::to_string(i) + ".txt";
    tasks.push_back(AddTask(n, Cwd(), Src(n, Repeated(n, 20)), -1, true));
  }
  temp_budget_ = 0;
  auto kvr = NewEngine(FS());
  kvr->MountFS();
  const auto before = open_files();
  kvr->ProcessTasks(tasks);
  EXPECT_EQ(kvr->TempFiles().size(), 1u);
  EXPECT_LE(open_files() - before, 1);
  kvr->BigWork();
  kvr->Commit();
  EXPECT_LE(open_files() - before, 0);
  kvr.reset();
  EXPECT_EQ(ReadBig(FS() + "zdata_01.big").size(), 201u);
}

// The spill file is of no use to anyone once the engine is gone, even when
// the run stopped before the work phase that deletes temporary files.
TEST_F(EngineTest, SpillFileGoesWithTheEngine) {
  MakeFS({{1, {{"a.txt", Bytes("A")}}}});
  temp_budget_ = 0;
  auto kvr = NewEngine(FS());
  kvr->MountFS();
  kvr->ProcessTasks({AddTask("n.txt", Cwd(), Src("n.txt", Repeated("spilled ", 30)), -1, true)});
  EXPECT_EQ(kvr->TempFiles(), std::vector<std::string>{Scratch(FS()) + "~spill1_0"});
  EXPECT_TRUE(fs::exists(FS() + "kelvra.tmp/~spill1_0"));
  kvr.reset();
  EXPECT_FALSE(fs::exists(FS() + "kelvra.tmp"));
}

// A job stopped dead at its files is finished or undone by the next mount,
// which says which, with the number of files: replaced after the commit
// point, temporaries deleted before it; "rolled back" only when an archive
// changed in place has a journal to roll it back from.
TEST_F(EngineTest, TheNextMountSaysWhatItFinishedOrUndid) {
  struct Case {
    const char* what;
    bool in_place;  // a replacement that fits, written into the archive
    platform::FaultOp op;
    int at;
    const char* path;  // where the stop falls
    std::string line;  // after the directory
  };
  const Case kCases[] = {
      {"stopped at the first rename", false, platform::FaultOp::kRename, 1, "", ": 3 files replaced"},
      // Files replaced other than the FAT are first moved into the job's
      // history folder, each a rename of its own.
      {"stopped at the fourth rename", false, platform::FaultOp::kRename, 4, "", ": 1 files replaced"},
      {"stopped writing the record", false, platform::FaultOp::kWrite, 1, "kelvra.job", ": 3 temporary files deleted"},
      {"in place, stopped writing the record", true, platform::FaultOp::kWrite, 1, "kelvra.job",
       ": 2 temporary files deleted, archives changed in place rolled back"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(FS());
    fs::create_directory(FS());
    MakeFS({{1, {{"a.txt", Bytes("AAAA")}, {"b.txt", Bytes("BBBB")}, {"c.dat", Bytes("CCCC")}}}});
    const Blob big = ReadFileBytes(FS() + "zdata_01.big");
    Src("a2.txt", Bytes("aaaa"));
    platform::SetFaultPlan(c.op, c.at, platform::FaultAction::kCrash, c.path);
    EXPECT_THROW(Run({c.in_place ? MakeTask(ttReplace, "a.txt", Cwd(), "a2.txt") : MakeTask(ttDelete, "b.txt")}),
                 KvrError);
    EXPECT_TRUE(platform::FaultFired());
    platform::ClearFaultPlan();
    msgs_.clear();
    Run({});
    const bool finished = c.op == platform::FaultOp::kRename;
    const std::string line =
        std::string(finished ? "Finished" : "Undid") + " an interrupted job on " + FS() + c.line;
    std::string warnings;
    for (const Msg& m : msgs_)
      if (m.level == elWarning) warnings += m.text + "\n";
    EXPECT_TRUE(Has(elWarning, line)) << line << "\n" << warnings;
    EXPECT_EQ(CountLevel(elWarning), 1);
    if (!finished) {
      EXPECT_EQ(ReadFileBytes(FS() + "zdata_01.big"), big);
    }
    ExpectConsistent();
    msgs_.clear();
    Run({});
    EXPECT_EQ(CountLevel(elWarning), 0);
  }
}

// A run that the disk cannot hold is refused before it writes a byte. The
// estimate counts an archive written anew in full, but a change made in
// place only by its journal and growth: a small change to a large archive
// is not refused for the archive's size.
TEST_F(EngineTest, ARunTheDiskCannotHoldIsRefusedUpFront) {
  const Blob large = Repeated("large ", 200000);  // 1.2 MB
  MakeFS({{1, {{"a.txt", Repeated("a", 1000)}, {"large.bin", large}}}});
  Src("small.txt", Repeated("s", 900));
  Src("grown.txt", Repeated("g", 3000));
  const auto before = test::ReadFileBytes(FS() + "zdata_01.big");
  struct Case {
    const char* source;
    int64_t free;
    bool refused;
  };
  const Case cases[] = {
      {"grown.txt", 256 << 10, true},   // the archive is copied: 2 MB
      {"small.txt", 256 << 10, false},  // written in place
      {"grown.txt", 4 << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + std::to_string(c.free));
    platform::SetFreeSpaceOverride(c.free);
    msgs_.clear();
    try {
      Run({MakeTask(ttReplace, "a.txt", Cwd(), c.source)});
      EXPECT_FALSE(c.refused);
    } catch (const KvrError& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_EQ(std::string(e.what()), "Not enough disk space on " + FS().substr(0, FS().size() - 1) +
                                           ": 2 MB needed, 0 MB free; nothing was changed");
      EXPECT_FALSE(Has(elInfo, "Processing zdata_01.big"));
      EXPECT_EQ(test::ReadFileBytes(FS() + "zdata_01.big"), before);
      std::vector<std::string> names;
      for (const auto& f : fs::directory_iterator(FS())) names.push_back(f.path().filename().string());
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"fifa.fat", "zdata_01.big"}));
    }
  }
  platform::SetFreeSpaceOverride(-1);
  EXPECT_EQ(ReadBig(FS() + "zdata_01.big")[0].second, Repeated("g", 3000));
  ExpectConsistent();
}

}  // namespace
}  // namespace kvr::test
