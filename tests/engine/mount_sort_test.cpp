// Mounting, wildcard expansion, and the checks that sort tasks into the
// lists of their archives.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/error.h"
#include "engine_fixture.h"
#include "formats/fat_index.h"

namespace kvr::test {
namespace {

namespace fs = std::filesystem;

// Entries named f0, f1, ... with no data. They give an archive a chosen entry count cheaply.
Files ManyEmptyFiles(int n, const std::string& prefix = "f") {
  Files files;
  for (int i = 0; i < n; ++i) files.emplace_back(prefix + std::to_string(i), Blob{});
  return files;
}

// The size check keeps head and tail from overlapping. An empty tail matches any ending, so
// StartsAndEnds(s, h, "") is a plain prefix test.
bool StartsAndEnds(const std::string& s, const std::string& head, const std::string& tail) {
  return s.size() >= head.size() + tail.size() && s.compare(0, head.size(), head) == 0 &&
         s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// An empty path selects no-file-system mode, and MountBigs still runs with nothing to mount. The
// second engine points at a directory without fifa.fat. msgs_ is cleared first so Has sees only
// that engine's messages: a fatal message, no "mount" section and no archives.
TEST_F(EngineTest, MountWithoutFileSystem) {
  auto none = NewEngine("");
  none->MountFS();
  EXPECT_TRUE(Has(elNote, "No_file_system mode"));
  none->MountBigs({});
  EXPECT_TRUE(Has(elInfo, "Mounting BIGs"));
  EXPECT_TRUE(none->MountedBigs.empty());

  msgs_.clear();
  auto empty_dir = NewEngine(FS());
  empty_dir->MountFS();
  EXPECT_FALSE(empty_dir->FSMounted);
  EXPECT_TRUE(Has(elInfo, "Mounting FS at '" + FS() + "'"));
  EXPECT_TRUE(Has(elFatal, "No file system found at '" + FS() + "': fifa.fat does not exist"));
  EXPECT_FALSE(Has(elSection, "mount"));
  EXPECT_TRUE(empty_dir->Bigs.empty());
}

// Slots 1 and 7 hold real archives, and slots 0 and 3 hold junk. Bigs and Tasks both get one place
// for each of the FAT's 100 names, with null where nothing opened. The junk archive in slot 0 is
// reported as a note ending "(as usual)" and slot 3 as a warning. The warning count of 1 shows
// that the 96 slots with no file give no warning.
TEST_F(EngineTest, MountOpensListedArchivesAndReportsBadOnes) {
  MakeFS({{1, {{"a.txt", Bytes("A")}}}, {7, {{"b.txt", Bytes("B")}}}});
  WriteFileText(FS() + "zdata_00.big", "junk junk junk junk");
  WriteFileText(FS() + "zdata_03.big", "junk junk junk junk");
  auto kvr = NewEngine(FS());
  kvr->MountFS();
  ASSERT_TRUE(kvr->FSMounted);
  EXPECT_TRUE(Has(elSection, "mount"));
  EXPECT_TRUE(Has(elDetail, "Loading fifa.fat"));
  ASSERT_EQ(kvr->Bigs.size(), 100u);
  EXPECT_EQ(kvr->Tasks.size(), 100u);
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(kvr->Bigs[i] != nullptr, i == 1 || i == 7) << i;
  EXPECT_EQ(kvr->Bigs[1]->GameName, "fifa09");
  bool note0 = false, warn3 = false;
  for (const Msg& m : msgs_) {
    note0 |= m.level == elNote && StartsAndEnds(m.text, "Error opening zdata_00.big: ", " (as usual)");
    warn3 |= m.level == elWarning && StartsAndEnds(m.text, "Error opening zdata_03.big: ", "");
  }
  EXPECT_TRUE(note0);
  EXPECT_TRUE(warn3);
  EXPECT_EQ(CountLevel(elWarning), 1);
}

// The game is fifa08demo, yet a mounted archive opens as fifa09. The missing archive leaves a null
// in its place, so MountedBigs and MountTasks stay index-aligned with `mounts`. The third mount's
// true flag creates new.big.
TEST_F(EngineTest, MountBigsUsesFifa09AndSurvivesFailures) {
  game_.Codename = "fifa08demo";
  MakeBig(Cwd() + "one.big", {{"x", Bytes("x")}});
  const TBigMountArray mounts = {
      {Cwd() + "one.big", "one", false},
      {Cwd() + "missing.big", "two", false},
      {Cwd() + "new.big", "three", true},
  };
  auto kvr = NewEngine("");
  kvr->MountFS();
  kvr->MountBigs(mounts);
  ASSERT_EQ(kvr->MountedBigs.size(), 3u);
  ASSERT_EQ(kvr->MountTasks.size(), 3u);
  ASSERT_TRUE(kvr->MountedBigs[0]);
  EXPECT_EQ(kvr->MountedBigs[0]->GameName, "fifa09");
  EXPECT_EQ(kvr->MountedBigs[0]->BigID, "one");
  EXPECT_FALSE(kvr->MountedBigs[1]);
  ASSERT_TRUE(kvr->MountedBigs[2]);
  EXPECT_TRUE(Has(elDetail, "Opening " + Cwd() + "one.big"));
  EXPECT_TRUE(Has(elDetail, "Creating " + Cwd() + "new.big"));
  EXPECT_TRUE(fs::exists(Cwd() + "new.big"));
  bool fatal = false;
  for (const Msg& m : msgs_)
    fatal |= m.level == elFatal && StartsAndEnds(m.text, "Error opening " + Cwd() + "missing.big: ", "");
  EXPECT_TRUE(fatal);
  kvr.reset();
  // A created archive is a valid empty one even when no task writes to it.
  Blob empty(256, 0);
  // The expected file is these 16 header bytes followed by zeros up to 256 bytes.
  const uint8_t head[] = {'B', 'I', 'G', 'F', 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16};
  std::copy(std::begin(head), std::end(head), empty.begin());
  EXPECT_EQ(ReadFileBytes(Cwd() + "new.big"), empty);
}

// Archive names come from a file: none may lead out of the file-system
// directory, and no task may land on such a slot.
TEST_F(EngineTest, UnsafeArchiveNamesAreRefused) {
  // Slots 2 to 5 get names that leave the directory, enter a subdirectory, are empty, or carry a
  // drive prefix. One addition targets each slot, and every one must be refused with a warning.
  // Nothing may appear outside the directory or in sub/, and archive 1 keeps its single entry.
  MakeFS({{1, {{"a.txt", Bytes("A")}}}});
  fs::create_directory(FS() + "sub");
  {
    TfifaFAT fat(FS() + "fifa.fat", "fifa09");
    fat.Load();
    fat.BigNames[2] = "../evil.big";
    fat.BigNames[3] = "sub/x.big";
    fat.BigNames[4] = "";
    fat.BigNames[5] = "c:x.big";
    fat.Save();
  }
  Src("n.txt", Bytes("new"));
  TTaskArray tasks;
  for (int slot : {2, 3, 4, 5}) tasks.push_back(AddTask("n" + std::to_string(slot) + ".txt", Cwd(), "n.txt", slot));
  Run(tasks);
  EXPECT_FALSE(fs::exists(fs_dir_.Path() + "/../evil.big"));
  EXPECT_TRUE(fs::is_empty(FS() + "sub"));
  EXPECT_TRUE(Has(elWarning, "Refusing 'n2.txt': archive #2 ('../evil.big') is left out of the file system"));
  EXPECT_TRUE(Has(elWarning, "Refusing 'n3.txt': archive #3 ('sub/x.big') is left out of the file system"));
  EXPECT_TRUE(Has(elWarning, "Refusing 'n4.txt': archive #4 ('') is left out of the file system"));
  EXPECT_TRUE(Has(elWarning, "Refusing 'n5.txt': archive #5 ('c:x.big') is left out of the file system"));
  EXPECT_TRUE(Has(elWarning, "Archive name '../evil.big' of fifa.fat does not name a file in the file system; "
                             "archive #2 is left out"));
  EXPECT_EQ(ReadBig(FS() + "zdata_01.big").size(), 1u);
}

// Where additions without an archive number land.
TEST_F(EngineTest, AdditionsFillTheLastArchiveUpTo500) {
  // Slot 0 holds one file, so slot 1 is the FAT's last archive. The cases show the rule: an add
  // lands in the last archive, and once that archive has passed 500 entries the following adds go
  // to the next one. With 100 entries, the 401st add reaches 501 and the 402nd goes to slot 2.
  // With 600 entries, the first add still lands in slot 1. Add-or-replace always stays in the last
  // archive and never counts toward the limit.
  struct Case {
    const char* what;
    int last_files;             // entries of the last archive (slot 1)
    std::vector<uint8_t> kinds; // task kinds, in order, all for new names
    size_t in_last, in_next;
  };
  const std::vector<Case> cases = {
      {"401st in Last, 402nd in Last+1", 100, std::vector<uint8_t>(402, ttAdd), 401, 1},
      {"add-or-replace never counts", 500, std::vector<uint8_t>(600, ttAddOrReplace), 600, 0},
      {"a full archive takes only the first task", 600, {ttAdd, ttAdd, ttAdd}, 1, 2},
      {"add-or-replace then add", 500, {ttAddOrReplace, ttAddOrReplace, ttAdd, ttAdd}, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh directory so no archive carries over. msgs_ is cleared at the end of
    // the loop so the notes checked belong to the current case only.
    TempDir dir;
    const std::string root = dir.Path() + "/";
    MakeFS({{0, {{"zero", Blob{}}}}, {1, ManyEmptyFiles(c.last_files)}}, root);
    TTaskArray tasks;
    for (size_t k = 0; k < c.kinds.size(); ++k) {
      TTask t = AddTask("new" + std::to_string(k), Cwd(), "absent.dat");
      t.TaskType = c.kinds[k];
      tasks.push_back(t);
    }
    auto kvr = NewEngine(root);
    kvr->MountFS();
    kvr->MountBigs({});
    kvr->ProcessTasks(tasks);
    EXPECT_TRUE(Has(elNote, "Last big is #1"));
    EXPECT_TRUE(Has(elNote, "It is " + root + "zdata_01.big"));
    EXPECT_TRUE(Has(elNote, "It has " + std::to_string(c.last_files) + " files"));
    EXPECT_EQ(kvr->Tasks[1].size(), c.in_last);
    EXPECT_EQ(kvr->Tasks[2].size(), c.in_next);
    msgs_.clear();
  }
}

// An empty FAT has no last archive, so there is no "Last big" note and the addition goes to
// archive 1.
TEST_F(EngineTest, EmptyFatSendsAdditionsToArchiveOne) {
  MakeFS({});
  Src("a.txt", Bytes("0123456789"));
  auto kvr = NewEngine(FS());
  kvr->MountFS();
  kvr->ProcessTasks({AddTask("a.txt", Cwd(), "a.txt")});
  EXPECT_EQ(kvr->Tasks[1].size(), 1u);
  EXPECT_FALSE(Has(elNote, "Last big is #1"));
}

// The FAT's last entry lies in an archive that did not open.
TEST_F(EngineTest, LastArchiveNotOpenCountsFromZero) {
  // The FAT records 3 entries in slot 2, but the archive file is replaced by junk and does not
  // open. Slot 2 is still the last archive, its count starts at 0, and the addition stays there.
  MakeFS({{2, ManyEmptyFiles(3)}});
  WriteFileText(FS() + "zdata_02.big", "broken");
  auto kvr = NewEngine(FS());
  kvr->MountFS();
  kvr->ProcessTasks({AddTask("x", Cwd(), "absent.dat")});
  EXPECT_TRUE(Has(elNote, "Last big is #2"));
  EXPECT_TRUE(Has(elNote, "It is not open; counting its files from 0"));
  EXPECT_EQ(kvr->Tasks[2].size(), 1u);
}

// Cutting BigNames to 2 leaves only slots 0 and 1 in the file system. Slot 1 already holds 501
// entries, yet the first addition still lands there, as in the "full archive" case above.
TEST_F(EngineTest, ArchiveNumbersOutsideTheFatAreRefused) {
  MakeFS({{1, ManyEmptyFiles(501)}});
  {
    TfifaFAT fat(FS() + "fifa.fat", "fifa09");
    fat.Load();
    fat.BigNames.resize(2);
    fat.BigNameCount = 2;
    fat.Save();
  }
  Src("n.txt", Bytes("new"));
  // The first addition fills archive 1 past 500; the next one would go to
  // archive 2, which the FAT does not list.
  Run({AddTask("first", Cwd(), "n.txt"), AddTask("second", Cwd(), "n.txt"), AddTask("third", Cwd(), "n.txt", 7)});
  EXPECT_TRUE(Has(elWarning, "Refusing 'second': big #2 is not part of the file system (fifa.fat lists 2 archives)"));
  EXPECT_TRUE(Has(elWarning, "Refusing 'third': big #7 is not part of the file system (fifa.fat lists 2 archives)"));
  EXPECT_FALSE(fs::exists(FS() + "zdata_02.big"));
  EXPECT_FALSE(fs::exists(FS() + "zdata_07.big"));
  Files big = ReadBig(FS() + "zdata_01.big");
  ASSERT_EQ(big.size(), 502u);
  EXPECT_EQ(big.back().first, "first");
  ExpectConsistent();
}

// Each sort check is exercised once against the file system and once against the mounted archive
// "one". The "gone" mount fails to open. msgs_ is cleared after mounting so only ProcessTasks'
// messages are checked.
TEST_F(EngineTest, CheckMessages) {
  MakeFS({{1, {{"a.txt", Bytes("A")}}}});
  MakeBig(Cwd() + "one.big", {{"in.txt", Bytes("I")}});
  const std::string one = Cwd() + "one.big";
  Src("src.txt", Bytes("S"));
  auto fsk = [&](uint8_t type, const std::string& name) { return MakeTask(type, name, Cwd(), "src.txt"); };
  auto one_k = [&](uint8_t type, const std::string& name) { return WithBig(fsk(type, name), "one"); };
  const TTaskArray tasks = {
      fsk(ttReplace, "no.txt"), fsk(ttAdd, "a.txt"), fsk(ttAddOrReplace, "a.txt"), fsk(ttAddOrReplace, "n.txt"),
      fsk(ttExtract, "no.txt"), fsk(ttDelete, "no.txt"),
      one_k(ttReplace, "no.txt"), one_k(ttAdd, "in.txt"), one_k(ttAddOrReplace, "in.txt"),
      one_k(ttAddOrReplace, "n.txt"), one_k(ttExtract, "no.txt"), one_k(ttDelete, "no.txt"),
      WithBig(fsk(ttAdd, "x.txt"), "gone"),
  };
  struct Expect {
    uint8_t level;
    std::string text;
  };
  const std::vector<Expect> expected = {
      {elInfo, "Processing tasks"},
      {elDetail, "Evaluting filenames with placeholders for extract and delete"},
      {elDetail, "Finding last file position"},
      {elDetail, "Checking and sorting tasks"},
      {elSection, "sort_tasks"},
      {elWarning, "Error replacing no.txt: no such file found in bigs"},
      {elWarning, "Error adding a.txt: file exists in zdata_01.big"},
      {elNote, "File 'a.txt' found in zdata_01.big and will be replaced"},
      {elNote, "File 'n.txt' will be added in zdata_01.big"},
      {elWarning, "Error extracting 'no.txt': no such file found in bigs"},
      {elWarning, "Error deleting 'no.txt': no such file found in bigs"},
      {elWarning, "Error replacing 'no.txt' - file not found in " + one},
      {elWarning, "Error adding 'in.txt' - file already exists in " + one},
      {elNote, "File 'in.txt' will be replaced in " + one},
      {elNote, "File 'n.txt' will be added in " + one},
      {elWarning, "Error extracting 'no.txt' file not found in " + one},
      {elWarning, "Error deleting 'no.txt' file not found in " + one},
      {elWarning, "Error processing 'x.txt' - BIG gone is not open"},
      {elInfo, "Prepairing files"},
      {elDetail, "Loading external files"},
      {elSection, "load_files"},
      {elNote, "Loading src.txt"},
      {elDetail, "Calculating FSH hashes"},
      {elSection, "fsh_hash"},
      {elInfo, "Compressing files"},
      {elSection, "compress"},
  };
  auto kvr = NewEngine(FS());
  kvr->MountFS();
  kvr->MountBigs({{one, "one", false}, {Cwd() + "gone.big", "gone", false}});
  msgs_.clear();
  kvr->ProcessTasks(tasks);
  for (const Expect& e : expected) EXPECT_TRUE(Has(e.level, e.text)) << e.text;
  // The order of the reports follows the steps.
  std::vector<std::string> order;
  // Per-file "Loading" notes are dropped from the order list, and the one expected entry of that
  // kind is skipped at 887.
  for (const Msg& m : msgs_)
    if (m.level != elNote || m.text.rfind("Loading", 0) != 0) order.push_back(m.text);
  size_t at = 0;
  for (const Expect& e : expected) {
    if (e.text == "Loading src.txt") continue;
    // The search starts at the previous match rather than after it. The expected texts must
    // therefore appear in non-decreasing positions of `order`.
    auto it = std::find(order.begin() + at, order.end(), e.text);
    ASSERT_NE(it, order.end()) << "out of order: " << e.text;
    at = size_t(it - order.begin());
  }
  // Slot 1 gets the resolved add-or-replace of a.txt and the add of n.txt. In "one",
  // add-or-replace becomes a replace for the existing in.txt and an add for the new n.txt, in task
  // order.
  EXPECT_EQ(kvr->Tasks[1].size(), 2u);
  ASSERT_EQ(kvr->MountTasks[0].size(), 2u);
  EXPECT_EQ(kvr->MountTasks[0][0].TaskType, ttReplace);
  EXPECT_EQ(kvr->MountTasks[0][1].TaskType, ttAdd);
}

// "*.fsh" expands to one task per matching entry, so d.FSH in slot 2 matches too while c.txt does
// not. Expanded tasks carry an empty ExtName. "*.none" matches nothing and gives no warning.
TEST_F(EngineTest, WildcardExtractExpandsPerEntry) {
  MakeFS({{1, {{"data/a.fsh", Bytes("AF")}, {"c.txt", Bytes("C")}, {"b.fsh", Bytes("BF")}}},
          {2, {{"d.FSH", Bytes("DF")}}}});
  MakeBig(Cwd() + "one.big", {{"e.fsh", Bytes("EF")}, {"f.dat", Bytes("F")}});
  const std::string out = Cwd() + "out/deep/";
  auto kvr = NewEngine(FS());
  kvr->MountFS();
  kvr->MountBigs({{Cwd() + "one.big", "one", false}});
  kvr->ProcessTasks({MakeTask(ttExtract, "*.fsh", out), MakeTask(ttExtract, "*.none", out),
                     WithBig(MakeTask(ttExtract, "*.fsh", out), "one")});
  ASSERT_EQ(kvr->Tasks[1].size(), 2u);
  EXPECT_EQ(kvr->Tasks[1][0].FileName, "data/a.fsh");
  EXPECT_EQ(kvr->Tasks[1][0].ExtName, "");
  EXPECT_EQ(kvr->Tasks[1][1].FileName, "b.fsh");
  ASSERT_EQ(kvr->Tasks[2].size(), 1u);
  ASSERT_EQ(kvr->MountTasks[0].size(), 1u);
  EXPECT_EQ(kvr->MountTasks[0][0].FileName, "e.fsh");
  EXPECT_EQ(CountLevel(elWarning), 0);
  kvr->BigWork();
  kvr->Commit();
  // The '/' in an entry name becomes "[slash]" in the extracted file's name, and the missing
  // out/deep/ directories are created.
  EXPECT_EQ(ReadFileText(out + "data[slash]a.fsh"), "AF");
  EXPECT_EQ(ReadFileText(out + "b.fsh"), "BF");
  EXPECT_EQ(ReadFileText(out + "d.FSH"), "DF");
  EXPECT_EQ(ReadFileText(out + "e.fsh"), "EF");
  EXPECT_TRUE(Has(elDetail, "Extracting data/a.fsh"));
  EXPECT_TRUE(Has(elDetail, "Extracting: e.fsh"));
  EXPECT_FALSE(fs::exists(out + "c.txt"));
}

// A run that changes the file system waits a while for runs that only read
// it, saying so once, and takes the lock when the last of them is gone; it
// refuses at once a run that changes it, and after the wait readers that
// stay.
TEST_F(EngineTest, AWriterWaitsAWhileForReaders) {
  // `take` expects every lock it asks for to be granted at once.
  MakeFS({{1, {{"a.txt", Blob{1}}}}});
  const std::string lock_file = FS() + kFsLockName;
  auto take = [&](platform::LockMode mode) {
    std::unique_ptr<platform::DirLock> lock;
    std::string why;
    EXPECT_EQ(platform::TryLockFile(lock_file, mode, &lock, &why), platform::LockResult::kHeld);
    return lock;
  };
  std::vector<std::string> said;
  auto waiting = [&](const std::string& text) { said.push_back(text); };
  const std::string busy = "The file system at " + FS() + " is in use by another run of Kelvra";
  std::string why;
  {
    // Two readers that end one after the other, long before the limit.
    auto first = take(platform::LockMode::kShared);
    auto second = take(platform::LockMode::kShared);
    std::thread ends([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      first.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      second.reset();
    });
    // The waiter gets a 30-second limit, while the two readers release at about 300 and 600 ms.
    // `said` must hold exactly one message even though two readers were waited for.
    std::unique_ptr<platform::DirLock> lock = LockFileSystem(FS(), platform::LockMode::kExclusive, &why, waiting, 30);
    ends.join();
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->Mode(), platform::LockMode::kExclusive);
    EXPECT_EQ(said, (std::vector<std::string>{"The file system at " + FS() +
                                              " is being read by another run of Kelvra; waiting up to 30 seconds "
                                              "for it to end"}));
  }
  // With a 0.3-second limit, a held exclusive lock is refused with no waiting message. A held
  // shared lock produces one waiting message and then the same refusal.
  for (const platform::LockMode held : {platform::LockMode::kExclusive, platform::LockMode::kShared}) {
    said.clear();
    auto other = take(held);
    try {
      // The returned lock is discarded, because reaching the next line at all already means the
      // test failed.
      LockFileSystem(FS(), platform::LockMode::kExclusive, &why, waiting, 0.3);
      ADD_FAILURE() << "locked";
    } catch (const KvrError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, busy.size()), busy);
    }
    EXPECT_EQ(said.size(), held == platform::LockMode::kShared ? 1u : 0u);
  }
  // A reader never waits, not even for a writer.
  said.clear();
  auto writer = take(platform::LockMode::kExclusive);
  // A shared request facing an exclusive holder throws without calling `waiting`.
  EXPECT_THROW(LockFileSystem(FS(), platform::LockMode::kShared, &why, waiting, 30), KvrError);
  EXPECT_TRUE(said.empty());
}

}  // namespace
}  // namespace kvr::test
