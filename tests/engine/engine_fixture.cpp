/*
 * Builds small test file systems and runs engines phase by phase, the way the program's run frame
 * drives them. The task helpers fill TTask records, MakeBig and ReadBig write and read fifa09 BIG
 * archives, and ExpectedBh derives the bytes of an archive's .bh index. EngineTest routes every
 * message an engine sends through eventer_ into msgs_, which Has and CountLevel search. MakeFS
 * writes the archives and then a FAT built from their entries. ExpectConsistent rebuilds the same
 * records from the archives on disk and compares them with the saved FAT.
 */
#include "engine_fixture.h"

#include <filesystem>

#include "base/text.h"
#include "formats/big_archive.h"
#include "formats/fat_index.h"
#include "platform/file_stream.h"

namespace kvr::test {

// The record an add task line gives. The header sets big_no to -1 and compress to false by
// default, so most tests leave the archive choice to the engine.
TTask AddTask(const std::string& name, const std::string& ext_dir, const std::string& ext_name, int32_t big_no,
              bool compress) {
  TTask t;
  t.TaskType = ttAdd;
  t.FileName = name;
  t.ExtDir = ext_dir;
  t.ExtName = ext_name;
  t.BigNo = big_no;
  t.Compress = compress;
  return t;
}

TTask MakeTask(uint8_t type, const std::string& name, const std::string& ext_dir, const std::string& ext_name) {
  TTask t;
  t.TaskType = type;
  t.FileName = name;
  t.ExtDir = ext_dir;
  t.ExtName = ext_name;
  return t;
}

TTask WithBig(TTask task, const std::string& big_id) {
  task.BigID = big_id;
  return task;
}

TTask WithFsh(TTask task, uint8_t mode, const std::string& hash) {
  task.FshMode = mode;
  task.FshHash = hash;
  return task;
}

// Each blob is wrapped in a TMemoryStream owned by `data`. The unique_ptr targets keep their
// addresses when the vector grows, so the raw pointers in `additions` stay valid until Update has
// read them.
void MakeBig(const std::string& path, const Files& files) {
  TfifaBIG big(path, "fifa09");
  big.CreateEmpty();
  big.WriteDirectory(true);
  std::vector<std::unique_ptr<TMemoryStream>> data;
  std::vector<TBigAddition> additions;
  for (const auto& [name, bytes] : files) {
    data.push_back(std::make_unique<TMemoryStream>(bytes));
    additions.emplace_back(name, data.back().get());
  }
  big.Update({}, additions);
}

// Reads Size bytes at each entry's Offset, in directory order. For an empty entry ReadBuffer is
// skipped, because bytes.data() of an empty vector may be null.
Files ReadBig(const std::string& path) {
  TfifaBIG big(path, "fifa09");
  big.Open();
  Files out;
  for (const TBigEntry& e : big.Entries) {
    Blob bytes(size_t(e.Size));
    big.Stream->Seek(e.Offset);
    if (!bytes.empty()) big.Stream->ReadBuffer(bytes.data(), bytes.size());
    out.emplace_back(e.Name, std::move(bytes));
  }
  return out;
}

Blob MakeFsh(const std::string& hash) { return test::FshWithText(hash); }

// The layout is "BINF", then the total size little-endian, then the entry count and the size
// big-endian, then offset and size big-endian for each entry. For example, 3 entries give 16 + 8*3
// = 40 bytes.
Blob ExpectedBh(const std::string& big_path) {
  TfifaBIG big(big_path, "fifa09");
  big.Open();
  Blob b;
  auto be = [&](uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
  };
  const uint32_t size = 16 + 8 * uint32_t(big.Count);
  // This assignment must come before any call to `be`, since the lambda appends to the same `b` by
  // reference.
  b = {'B', 'I', 'N', 'F'};
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(size >> (8 * i)));
  be(uint32_t(big.Count));
  be(size);
  for (const TBigEntry& e : big.Entries) {
    be(uint32_t(e.Offset));
    be(uint32_t(e.Size));
  }
  return b;
}

// The game's codename matches the "fifa09" that every archive and FAT here is built with. Every
// message, whatever its level, is kept in order for the tests to inspect.
EngineTest::EngineTest() {
  FatFileName = "fifa.fat";
  game_.Title = "FIFA 09";
  game_.Codename = "fifa09";
  eventer_.OnMessage = [this](const void*, uint8_t level, const std::string& text) {
    msgs_.push_back({level, text});
  };
}

EngineTest::~EngineTest() = default;

// The map iterates slots in ascending order, so the FAT lists entries slot by slot and in archive
// order within each slot, which is the order ExpectConsistent expects. The archive is reopened
// after writing because its FAT records come from the archive as stored.
void EngineTest::MakeFS(const std::map<int, Files>& bigs, const std::string& dir) {
  const std::string root = dir.empty() ? FS() : dir;
  TfifaFAT fat(root + "fifa.fat", "fifa09");
  fat.CreateNew();
  for (const auto& [slot, files] : bigs) {
    const std::string path = root + fat.BigNames[slot];
    MakeBig(path, files);
    TfifaBIG big(path, "fifa09");
    big.Open();
    for (int e = 0; e < big.Count; ++e) fat.AddEntry(uint8_t(slot), big.MakeFatEntry(e));
  }
  fat.Save();
}

std::string EngineTest::Src(const std::string& name, const Blob& data) {
  WriteFileBytes(Cwd() + name, data);
  return name;
}

std::unique_ptr<TKVR> EngineTest::NewEngine(const std::string& fs_path) {
  auto kvr = std::make_unique<TKVR>(fs_path);
  kvr->Eventer = &eventer_;
  kvr->Game = game_;
  kvr->SetTempLimits(temp_file_limit_, temp_budget_);
  kvr->Threads = threads_;
  return kvr;
}

// "*" stands for the fixture's own file-system directory; any other path, including "", is passed
// through unchanged. The phases run in the order mount, sort, archive work, FAT, .bh, commit.
void EngineTest::Run(const TTaskArray& tasks, const TBigMountArray& mounts, const std::string& fs_path) {
  auto kvr = NewEngine(fs_path == "*" ? FS() : fs_path);
  kvr->MountFS();
  kvr->MountBigs(mounts);
  kvr->ProcessTasks(tasks);
  kvr->BigWork();
  kvr->CreateFAT();
  kvr->CreateBh();
  kvr->Commit();
}

bool EngineTest::Has(uint8_t level, const std::string& text) const {
  for (const Msg& m : msgs_)
    if (m.level == level && m.text == text) return true;
  return false;
}

int EngineTest::CountLevel(uint8_t level) const {
  int n = 0;
  for (const Msg& m : msgs_) n += m.level == level;
  return n;
}

// Slots whose archive file is absent are skipped, both for the FAT records and for the .bh check.
void EngineTest::ExpectConsistent(const std::string& dir) {
  const std::string root = dir.empty() ? FS() : dir;
  TfifaFAT fat(root + "fifa.fat", "fifa09");
  fat.Load();
  TFatEntryAr expected;
  for (size_t i = 0; i < fat.BigNames.size(); ++i) {
    const std::string path = root + fat.BigNames[i];
    if (!std::filesystem::exists(path)) continue;
    {
      TfifaBIG big(path, "fifa09");
      big.Open();
      for (int e = 0; e < big.Count; ++e) {
        TFatEntry entry = big.MakeFatEntry(e);
        entry.BigNo = uint8_t(i);
        expected.push_back(entry);
      }
    }
    EXPECT_EQ(ReadFileBytes(root + ReplaceAll(fat.BigNames[i], ".big", ".bh")), ExpectedBh(path)) << path;
  }
  // The count is asserted first so the indexed loop below cannot read past either array. The loop
  // then requires the FAT's records to appear in the same slot and entry order as the rebuild.
  ASSERT_EQ(size_t(fat.Count), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    const TFatEntry& a = fat.Entries[k];
    const TFatEntry& b = expected[k];
    EXPECT_EQ(a.Hash, b.Hash) << k;
    EXPECT_EQ(a.Index, b.Index) << k;
    EXPECT_EQ(a.Size, b.Size) << k;
    EXPECT_EQ(a.BigNo, b.BigNo) << k;
    EXPECT_EQ(a.Compressed, b.Compressed) << k;
  }
}

}  // namespace kvr::test
