// The facts of the archives' data that MountFS takes from the FAT: believed
// only where the FAT is newer than the archive and its records check out;
// never for the repair, which reads every entry.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "engine_fixture.h"
#include "formats/fat_index.h"
#include "formats/refpack.h"

namespace kvr::test {
namespace {

namespace fs = std::filesystem;

// Makes a file's modification time `seconds` later than another file's.
void TimeAfter(const std::string& path, const std::string& other, int seconds) {
  fs::last_write_time(path, fs::last_write_time(other) + std::chrono::seconds(seconds));
}

class FatSeedTest : public EngineTest {
 protected:
  // zdata_01.big: c.bin compressed (4096 bytes declared), r.txt stored,
  // s.txt of 3 bytes; zdata_02.big: one stored file.
  void MakeSample() {
    const Blob plain(4096, 'x');
    MakeFS({{1, {{"c.bin", Compress(plain.data(), plain.size())}, {"r.txt", Blob(100, 'r')}, {"s.txt", Blob(3, 's')}}},
            {2, {{"t.txt", Blob(50, 't')}}}});
  }
  std::string Fat() const { return FS() + "fifa.fat"; }
  std::string Big1() const { return FS() + "zdata_01.big"; }
  // Changes the FAT's records and makes the FAT newer than the archives.
  void EditFat(const std::function<void(TFatEntryAr&)>& edit) {
    TfifaFAT fat(Fat(), "fifa09");
    fat.Load();
    edit(fat.Entries);
    fat.Count = int32_t(fat.Entries.size());
    fat.InvalidateIndexes();
    fat.Save();
    TimeAfter(Fat(), Big1(), 10);
  }
  // The FAT that MountFS and CreateFAT write, with the FAT believed or not.
  Blob Rebuilt(bool seed) {
    auto kvr = NewEngine(FS());
    kvr->SeedFatFacts = seed;
    kvr->MountFS();
    kvr->CreateFAT();
    kvr->Commit();
    kvr.reset();
    return ReadFileBytes(Fat());
  }
  static TFatEntry* Record(TFatEntryAr& records, uint8_t big, uint32_t index) {
    for (TFatEntry& r : records)
      if (r.BigNo == big && r.Index == index) return &r;
    ADD_FAILURE() << "no record " << int(big) << ":" << index;
    return &records.front();
  }
  uint32_t RecordedSize(uint8_t big, uint32_t index) {
    TfifaFAT fat(Fat(), "fifa09");
    fat.Load();
    return Record(fat.Entries, big, index)->Size;
  }
};

// The FAT is believed: a record that claims another uncompressed size for a
// compressed file is carried over, as no data is read. The repair reads the
// data and puts the record right, although the FAT is newer.
TEST_F(FatSeedTest, BelievedWhereItChecksOutButNotByTheRepair) {
  MakeSample();
  EditFat([](TFatEntryAr& r) { Record(r, 1, 0)->Size = 5000; });
  {
    auto kvr = NewEngine(FS());
    kvr->MountFS();
    for (size_t e = 0; e < 2; ++e)
      EXPECT_NE(kvr->Bigs[1]->Entries[e].Facts.State, TDataFacts::kUnknown) << e;
    kvr->CreateFAT();
    kvr->Commit();
  }
  EXPECT_EQ(RecordedSize(1, 0), 5000u);

  TimeAfter(Fat(), Big1(), 10);
  Rebuilt(false);
  EXPECT_EQ(RecordedSize(1, 0), 4096u);
}

// Every doubt about an archive's records makes the rebuild read its data:
// the FAT it writes is the one a full read gives, not the lie about c.bin.
TEST_F(FatSeedTest, NotBelievedWhenStaleOrInconsistent) {
  struct Case {
    const char* what;
    std::function<void(TFatEntryAr&)> records;
    std::function<void()> after;  // then, on the files
  };
  auto lie = [](TFatEntryAr& r) { Record(r, 1, 0)->Size = 5000; };
  const Case cases[] = {
      {"archive newer than the FAT", lie, [this] { TimeAfter(Big1(), Fat(), 1); }},
      {"a record missing", [&](TFatEntryAr& r) { lie(r); r.erase(r.begin() + 1); }, nullptr},
      {"a record for no entry",
       [&](TFatEntryAr& r) {
         lie(r);
         TFatEntry extra = *Record(r, 1, 1);
         extra.Index = 3;
         r.push_back(extra);
       },
       nullptr},
      {"a record twice", [&](TFatEntryAr& r) { lie(r); r.push_back(*Record(r, 1, 1)); }, nullptr},
      {"a wrong name hash", [&](TFatEntryAr& r) { lie(r); Record(r, 1, 1)->Hash ^= 1; }, nullptr},
      {"a stored size that differs", [&](TFatEntryAr& r) { lie(r); Record(r, 1, 1)->Size = 99; }, nullptr},
      {"3 bytes said to be compressed", [&](TFatEntryAr& r) { lie(r); Record(r, 1, 2)->Compressed = 1; }, nullptr},
      {"a compressed flag of 2", [&](TFatEntryAr& r) { lie(r); Record(r, 1, 1)->Compressed = 2; }, nullptr},
      {"a game of another record size",
       lie,
       [this] { game_.Codename = "fifa08demo"; }},
      {"an entry under a FAT rule",
       lie,
       [this] { game_.FatExceptions = {{"C.BIN", 0, 3, false}}; }},
      {"data changed after the FAT",
       nullptr,
       [this] {
         int32_t offset;
         {
           TfifaBIG big(Big1(), "fifa09");
           big.Open();
           offset = big.Entries[0].Offset;
         }
         std::fstream f(Big1(), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(offset);
         f.write("xx", 2);  // c.bin is no longer compressed
         f.close();
         TimeAfter(Big1(), Fat(), 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    game_.Codename = "fifa09";
    game_.FatExceptions.clear();
    MakeSample();
    EditFat(c.records ? c.records : [](TFatEntryAr&) {});
    if (c.after) c.after();
    const Blob seeded = Rebuilt(true);
    EXPECT_EQ(seeded, Rebuilt(false));
  }
}

}  // namespace
}  // namespace kvr::test
