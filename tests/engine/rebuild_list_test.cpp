// FAT rules, .bh naming, the file list and unpacking.
#include <chrono>
#include <cinttypes>
#include <filesystem>

#include "base/error.h"
#include "base/text.h"
#include "engine_fixture.h"
#include "formats/fat_hash.h"
#include "formats/fat_index.h"
#include "formats/refpack.h"
#include "platform/fs.h"

namespace kvr::test {
namespace {

namespace fs = std::filesystem;

// The rules are tried in order and the first whose mask matches decides; "BALL_special.o" is
// caught by "ball*.o", so the mask match ignores case. Read off the cases, a size of 0 leaves Size
// alone, and the third field either sets Compressed (0 or 1) or, at 3, leaves it as it was.
TEST_F(EngineTest, FatRulesFirstMatchWins) {
  game_.FatExceptions = {
      {"setplays.big", 0, 0, true},
      {"ball*.o", 99200, 3, false},
      {"ball_special.o", 5, 1, false},
      {"keep.*", 0, 3, false},
      {"both.dat", 777, 1, true},
      {"*.cmp", 0, 1, false},
  };
  // stored is the third argument of ApplyFatExceptions; a rule with its last field true puts it in
  // Size.
  struct Case {
    const char* name;
    uint32_t size;
    uint8_t compressed;
    int32_t stored;
    uint32_t want_size;
    uint8_t want_compressed;
  };
  // For example, "ball_x.o" hits "ball*.o": Size goes from 10 to 99200, and Compressed stays 1
  // because that rule's third field is 3.
  const Case cases[] = {
      {"setplays.big", 4096, 1, 300, 300, 0},
      {"ball_x.o", 10, 1, 10, 99200, 1},
      {"BALL_special.o", 10, 0, 10, 99200, 0},  // an earlier rule matches first
      {"keep.cmp", 50, 0, 50, 50, 0},           // nothing changes, yet the search stops
      {"both.dat", 10, 0, 12, 12, 1},           // the stored size beats Size
      {"other.txt", 10, 0, 10, 10, 0},
  };
  // An engine with no file system path is enough here, since ApplyFatExceptions needs nothing
  // mounted.
  auto kvr = NewEngine("");
  for (const Case& c : cases) {
    TFatEntry e;
    e.Size = c.size;
    e.Compressed = c.compressed;
    kvr->ApplyFatExceptions(c.name, e, c.stored);
    EXPECT_EQ(e.Size, c.want_size) << c.name;
    EXPECT_EQ(e.Compressed, c.want_compressed) << c.name;
  }

  // And through a rebuild.
  const Blob data(4096, 'x');
  // The compressed bytes go into setplays.big, whose rule forces Compressed to 0 and takes the
  // stored size, so the FAT should hold packed.size() and not 4096.
  const Blob packed = Compress(data.data(), data.size());
  MakeFS({{2, {{"setplays.big", packed}, {"ball_1.o", Blob(7, 'b')}}}});
  auto fs_kvr = NewEngine(FS());
  fs_kvr->MountFS();
  fs_kvr->CreateFAT();
  fs_kvr->Commit();
  // The engine is destroyed before fifa.fat is read back, as in the other tests that load it.
  fs_kvr.reset();
  TfifaFAT fat(FS() + "fifa.fat", "fifa09");
  fat.Load();
  ASSERT_EQ(fat.Count, 2);
  EXPECT_EQ(fat.Entries[0].Size, packed.size());
  EXPECT_EQ(fat.Entries[0].Compressed, 0);
  EXPECT_EQ(fat.Entries[0].BigNo, 2);
  EXPECT_EQ(fat.Entries[1].Size, 99200u);
  // The second file of archive 2 is at position 1, and the "ball*.o" rule gave it size 99200.
  EXPECT_EQ(fat.Entries[1].Index, 1u);
}

// With an empty path nothing is mounted, so the rebuild steps emit no messages and the list holds
// only its header row. Unpacking still logs its start.
TEST_F(EngineTest, RebuildSkipsWhatIsNotMounted) {
  auto kvr = NewEngine("");
  kvr->MountFS();
  msgs_.clear();
  kvr->CreateFAT();
  kvr->CreateBh();
  kvr->Commit();
  EXPECT_TRUE(msgs_.empty());
  EXPECT_TRUE(kvr->FileList(true) ==
              std::vector<std::string>{"BigNo ; FileName ; Size ; FAT Size ; Compr ; FAT Compr ; FSH Hash"});
  kvr->UnpackFS(Cwd(), false);
  EXPECT_TRUE(Has(elInfo, "Unpacking FS"));
}

// A .bh name must never land on an archive or the FAT.
TEST_F(EngineTest, BhNameWithoutBigIsSkipped) {
  MakeFS({{1, {{"a.txt", Bytes("A")}}}, {5, {{"b.txt", Bytes("B")}}}});
  // The archive of slot 5 is renamed to .arc, and the FAT's BigNames is changed to match so that
  // the engine still finds it.
  fs::rename(FS() + "zdata_05.big", FS() + "zdata_05.arc");
  {
    TfifaFAT fat(FS() + "fifa.fat", "fifa09");
    fat.Load();
    fat.BigNames[5] = "zdata_05.arc";
    fat.Save();
  }
  const Blob arc = ReadFileBytes(FS() + "zdata_05.arc");
  auto kvr = NewEngine(FS());
  kvr->MountFS();
  kvr->CreateFAT();
  kvr->CreateBh();
  kvr->Commit();
  kvr.reset();
  // The archive is unchanged, so nothing was written over it.
  EXPECT_EQ(ReadFileBytes(FS() + "zdata_05.arc"), arc);
  EXPECT_TRUE(Has(elWarning, "Not writing a .bh file for zdata_05.arc: its name 'zdata_05.arc' is taken by the "
                             "file system"));
  EXPECT_EQ(ReadFileBytes(FS() + "zdata_01.bh"), ExpectedBh(FS() + "zdata_01.big"));
  // Slot 1 still gets its .bh, 24 bytes for its one file.
  EXPECT_EQ(ReadFileBytes(FS() + "zdata_01.bh").size(), 24u);
}

TEST_F(EngineTest, FileListComparesArchivesWithTheFat) {
  const Blob data(4096, 'x');
  const Blob packed = Compress(data.data(), data.size());
  MakeFS({{7, {{"a.txt", Bytes("AAAA")}, {"b.txt", Bytes("BBBB")}, {"c.txt", Bytes("CC")}, {"d.cmp", packed},
               {"e.txt", Bytes("E")}}}});
  {
    TfifaFAT fat(FS() + "fifa.fat", "fifa09");
    fat.Load();
    // Each edit makes one row differ; a.txt and d.txt are left matching, so FileList(false) omits
    // them.
    fat.Entries[1].Size = 99;                     // b.txt: size differs
    fat.Entries[2].Hash = 0x1234;                 // c.txt: found only by position
    fat.Entries[4].Hash = 0x5678;                 // e.txt: found nowhere
    fat.Entries[4].Index = 40;
    fat.InvalidateIndexes();
    fat.Save();
  }
  // The hash column prints FatNameHash as uppercase hex with no leading zeros.
  auto h = [](const char* name) { return Format("%" PRIX64, FatNameHash(name, 20)); };
  const std::vector<std::string> differing = {
      "BigNo ; FileName ; Size ; FAT Size ; Compr ; FAT Compr ; FSH Hash",
      "07 ; b.txt ; 4 ; 99 ; raw ; raw ; " + h("b.txt") + " ; " + h("b.txt"),
      "07 ; c.txt ; 2 ; 2 ; raw ; raw ; " + h("c.txt") + " ; 1234 ; *",
      "07 ; e.txt ; 1 ; -1 ; raw ; ??? ; " + h("e.txt") + " ; 0",
  };
  auto kvr = NewEngine(FS());
  kvr->MountFS();
  EXPECT_EQ(kvr->FileList(false), differing);
  const std::vector<std::string> all = kvr->FileList(true);
  // Six rows: the header plus the five files.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[1], "07 ; a.txt ; 4 ; 4 ; raw ; raw ; " + h("a.txt") + " ; " + h("a.txt"));
  // d.cmp is listed at 4096, its unpacked length, and marked "cpr", though the archive holds the
  // packed bytes.
  EXPECT_EQ(all[4], "07 ; d.cmp ; 4096 ; 4096 ; cpr ; cpr ; " + h("d.cmp") + " ; " + h("d.cmp"));

  kvr->UnpackFS(Cwd(), false);
  EXPECT_TRUE(Has(elDetail, "Extracting " + FS() + "zdata_07.big"));
  EXPECT_EQ(ReadFileText(Cwd() + "a.txt"), "AAAA");
  // Unpacking writes d.cmp as stored, still compressed.
  EXPECT_EQ(ReadFileBytes(Cwd() + "d.cmp"), packed);
}

// All archives unpack into one directory: a name that a lower slot has
// given keeps that file, as the FAT's first record of it does.
TEST_F(EngineTest, UnpackFsKeepsTheFirstFileOfAName) {
  MakeFS({{2, {{"a.txt", Bytes("from 2")}, {"b.txt", Bytes("B")}}}, {5, {{"a.txt", Bytes("from 5")}}}});
  auto kvr = NewEngine(FS());
  kvr->MountFS();
  kvr->UnpackFS(Cwd(), false);
  EXPECT_EQ(ReadFileText(Cwd() + "a.txt"), "from 2");
  EXPECT_EQ(ReadFileText(Cwd() + "b.txt"), "B");
  EXPECT_TRUE(Has(elWarning, "Entry 0 'a.txt' of " + FS() + "zdata_05.big skipped: entry 0 'a.txt' of " + FS() +
                                 "zdata_02.big is the one extracted to the same file"));
  // Only the clash of a.txt warns; b.txt has one source.
  EXPECT_EQ(CountLevel(elWarning), 1);
}

}  // namespace
}  // namespace kvr::test

namespace kvr::test {
namespace {

// The FAT's records hold hashes computed elsewhere from the same
// description, not by this code, so that the whole rebuild is pinned.
TEST_F(EngineTest, RebuiltFatHoldsIndependentHashes) {
  // One name has folders in it, so the hash of a path is pinned as well as that of a plain name.
  MakeFS({{1, {{"kits.dat", Bytes("K")}, {"data/loc/eng.loc", Bytes("L")}}}});
  auto kvr = NewEngine(FS());
  kvr->SeedFatFacts = false;
  kvr->MountFS();
  kvr->CreateFAT();
  kvr->Commit();
  kvr.reset();
  TfifaFAT fat(FS() + "fifa.fat", "fifa09");
  fat.Load();
  ASSERT_EQ(fat.Count, 2);
  EXPECT_EQ(fat.Entries[0].Hash, 0xC4076076C4ull);
  EXPECT_EQ(fat.Entries[1].Hash, 0x1EE00B7FFEull);
}

// An archive that cannot be read (damaged, missing, or held by another
// program) keeps its records in the FAT exactly as they were, in its place,
// through a run that changes another archive and through a repair.
TEST_F(EngineTest, RecordsOfArchivesThatCannotBeReadAreKept) {
  MakeFS({{1, {{"a.txt", Bytes("A")}}},
          {2, {{"b1.txt", Bytes("B1")}, {"b2.txt", Bytes("B2")}}},
          {3, {{"c.txt", Bytes("C")}}},
          {4, {{"d.txt", Bytes("D")}}},
          {5, {{"e.txt", Bytes("E")}}}});
  // Overwriting the first two bytes makes slot 2 fail as "not a regular .big file".
  Blob damaged = ReadFileBytes(FS() + "zdata_02.big");
  damaged[0] = 'X';
  damaged[1] = 'X';
  WriteFileBytes(FS() + "zdata_02.big", damaged);
  fs::remove(FS() + "zdata_03.big");
  // The handle is kept open for the whole test, so slot 4 stays held while both passes run.
  TFileStream holder(FS() + "zdata_04.big", platform::Access::kRead, platform::Share::kDenyWrite);
  TfifaFAT before(FS() + "fifa.fat", "fifa09");
  before.Load();
  // The hash and size pairs of one slot's records, in FAT order, are enough to show that they were
  // kept untouched.
  auto slot = [](const TfifaFAT& fat, uint8_t big_no) {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    for (int k = 0; k < fat.Count; ++k)
      if (fat.Entries[size_t(k)].BigNo == big_no) out.emplace_back(fat.Entries[size_t(k)].Hash, fat.Entries[size_t(k)].Size);
    return out;
  };
  // The sequence of BigNo over all records shows that the kept records stay in place.
  auto order = [](const TfifaFAT& fat) {
    std::vector<uint8_t> out;
    for (int k = 0; k < fat.Count; ++k) out.push_back(fat.Entries[size_t(k)].BigNo);
    return out;
  };

  // The first pass is an ordinary job that adds new.txt to slot 1; the second is a repair on top
  // of its result.
  for (bool repair : {false, true}) {
    SCOPED_TRACE(repair);
    msgs_.clear();
    if (repair) {
      auto kvr = NewEngine(FS());
      kvr->SeedFatFacts = false;
      kvr->MountFS();
      kvr->CreateFAT();
      kvr->CreateBh();
      kvr->Commit();
    } else {
      Run({AddTask("new.txt", Cwd(), Src("new.txt", Bytes("N")), 1)});
    }
    TfifaFAT after(FS() + "fifa.fat", "fifa09");
    after.Load();
    for (uint8_t big_no : {2, 3, 4}) EXPECT_EQ(slot(after, big_no), slot(before, big_no)) << int(big_no);
    // a.txt plus new.txt. The repair pass keeps the record that the first pass added.
    EXPECT_EQ(slot(after, 1).size(), 2u);
    EXPECT_EQ(order(after), (std::vector<uint8_t>{1, 1, 2, 2, 3, 4, 5}));
    EXPECT_TRUE(Has(elWarning, "zdata_03.big is missing; the 1 records of zdata_03.big in fifa.fat are kept as they are"));
    bool damaged_kept = false, held_kept = false;
    for (const Msg& m : msgs_) {
      // The read error's own text sits between the fixed prefix and ending, so only those are
      // matched.
      damaged_kept |= m.level == elWarning && m.text.rfind("zdata_02.big could not be read (", 0) == 0 &&
                      m.text.find("not a regular .big file") != std::string::npos &&
                      m.text.ends_with("the 2 records of zdata_02.big in fifa.fat are kept as they are");
      held_kept |= m.level == elWarning && m.text.rfind("zdata_04.big could not be read (", 0) == 0 &&
                   m.text.ends_with("the 1 records of zdata_04.big in fifa.fat are kept as they are");
    }
    EXPECT_TRUE(damaged_kept);
    EXPECT_TRUE(held_kept);
  }
}

// A rule whose mask is malformed stops the rebuild wherever a name reaches
// it, whatever the name starts with; an earlier rule that matches stops the
// search before it.
TEST_F(EngineTest, AMalformedRuleMaskStopsTheRebuildWhenReached) {
  // The first rule is well formed and the second is malformed.
  game_.FatExceptions = {{"x*.o", 5, 3, false}, {"q[ab", 0, 3, false}};
  // x1.o matches the first rule, so the search stops before the malformed mask and the rebuild
  // succeeds.
  MakeFS({{1, {{"x1.o", Blob(3, 'x')}}}});
  {
    auto kvr = NewEngine(FS());
    kvr->MountFS();
    EXPECT_NO_THROW(kvr->CreateFAT());
  }
  // b.txt misses the first rule and reaches "q[ab", which throws even though b.txt does not start
  // with q.
  MakeFS({{1, {{"x1.o", Blob(3, 'x')}, {"b.txt", Blob(3, 'b')}}}});
  auto kvr = NewEngine(FS());
  kvr->MountFS();
  try {
    kvr->CreateFAT();
    ADD_FAILURE() << "no error";
  } catch (const KvrError& e) {
    EXPECT_STREQ(e.what(), "'q[ab' is an invalid mask at (2)");
  }
}

TEST_F(EngineTest, OnlyBhFilesThatWouldChangeAreWritten) {
  MakeFS({{1, {{"a.txt", Blob(4, 'a')}}},
          {2, {{"b.txt", Blob(4, 'b')}}},
          {3, {{"c.txt", Blob(4, 'c')}}},
          {4, {{"d.txt", Blob(4, 'd')}}},
          {5, {{"e.txt", Blob(4, 'e')}}}});
  auto bh = [&](int slot) { return FS() + Format("zdata_%.2d.bh", slot); };
  for (int slot = 1; slot <= 5; ++slot)
    WriteFileBytes(bh(slot), ExpectedBh(FS() + Format("zdata_%.2d.big", slot)));
  // 1 changes with its archive; 2 is current; 3 is stale; 4 is current but
  // read-only; 5 is missing.
  const auto old_time = fs::last_write_time(bh(2)) - std::chrono::hours(48);
  fs::last_write_time(bh(2), old_time);
  WriteFileBytes(bh(3), Blob(16, 'x'));
  platform::SetReadOnly(bh(4));
  fs::remove(bh(5));
  // A 300-byte replacement for a 4-byte file changes archive 1, so its .bh must change too.
  Src("longer.txt", Blob(300, 'n'));
  Run({MakeTask(ttReplace, "a.txt", Cwd(), "longer.txt")});

  ExpectConsistent();
  // The old time shows that slot 2's .bh was not rewritten.
  EXPECT_EQ(fs::last_write_time(bh(2)), old_time);
  EXPECT_FALSE(platform::IsReadOnly(bh(4)));
  // The note appears for every slot, including slot 2, which was not written, so the note alone
  // does not prove a write.
  for (int slot = 1; slot <= 5; ++slot) EXPECT_TRUE(Has(elNote, Format("Writing zdata_%.2d.bh...", slot))) << slot;
}

}  // namespace
}  // namespace kvr::test
