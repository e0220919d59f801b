// The facts of entries' data that an archive keeps for MakeFatEntry: after
// any update or rebuild, the records made from them equal what the bytes on
// disk say.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "big_test_util.h"
#include "formats/big_archive.h"
#include "formats/fat_hash.h"
#include "test_util.h"

namespace kvr {
namespace {

using test::NamedData;
using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;
using Blob = std::vector<uint8_t>;

// Sizes around the 5 bytes that decide, and a few larger ones.
constexpr size_t kSizes[] = {0, 1, 2, 3, 4, 4, 5, 6, 7, 100, 255, 256, 257, 700};

Blob RandomData(std::mt19937& rng, size_t n) {
  Blob d(n);
  for (uint8_t& b : d) b = uint8_t(rng());
  // Half of them start like compressed data, whatever their size.
  if (rng() % 2) {
    if (n > 0) d[0] = 0x10;
    if (n > 1) d[1] = 0xFB;
  }
  return d;
}

// Entries back to back in directory order, without padding: every entry's
// space ends where the next one's data starts (an empty entry shares its
// offset with the next).
Blob TightArchive(const std::vector<NamedData>& files) {
  std::vector<test::RawEntry> entries;
  uint32_t pos = 16;
  for (const NamedData& f : files) pos += uint32_t(9 + f.name.size());
  Blob data;
  for (const NamedData& f : files) {
    entries.push_back({f.name, pos + uint32_t(data.size()), uint32_t(f.data.size())});
    data.insert(data.end(), f.data.begin(), f.data.end());
  }
  Blob out = test::DirectoryBytes(entries, uint32_t(pos + data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// What MakeFatEntry must give for every entry, worked out from the file's
// bytes alone.
std::vector<TFatEntry> RecordsFromBytes(const Blob& file) {
  std::vector<TFatEntry> out;
  const test::ParsedBig big = test::ParseBig(file);
  for (size_t k = 0; k < big.entries.size(); ++k) {
    const test::RawEntry& e = big.entries[k];
    TFatEntry r;
    r.Hash = FatNameHash(e.name, 20);
    r.Index = uint32_t(k);
    r.Size = e.size;
    const size_t avail = e.offset < file.size() ? file.size() - e.offset : 0;
    if (e.size > 3 && avail >= 5 && file[e.offset] == 0x10 && file[e.offset + 1] == 0xFB) {
      r.Size = uint32_t(file[e.offset + 2]) << 16 | uint32_t(file[e.offset + 3]) << 8 | file[e.offset + 4];
      r.Compressed = 1;
    }
    out.push_back(r);
  }
  return out;
}

void ExpectRecordsMatchFile(TfifaBIG& big, const std::string& when) {
  const std::vector<TFatEntry> want = RecordsFromBytes(ReadFileBytes(big.FileName));
  const std::vector<TFatEntry> got = big.MakeFatEntries(false);
  ASSERT_EQ(got.size(), want.size()) << when;
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].Hash, want[k].Hash) << when << ", entry " << k;
    EXPECT_EQ(got[k].Index, want[k].Index) << when << ", entry " << k;
    EXPECT_EQ(got[k].Size, want[k].Size) << when << ", entry " << k;
    EXPECT_EQ(got[k].Compressed, want[k].Compressed) << when << ", entry " << k;
  }
  for (size_t k = 0; k < got.size(); k += 7) {
    const TFatEntry one = big.MakeFatEntry(int(k));
    EXPECT_EQ(one.Size, want[k].Size) << when << ", entry " << k;
    EXPECT_EQ(one.Compressed, want[k].Compressed) << when << ", entry " << k;
  }
}

// A source that fails after its first bytes.
class FailingStream : public TMemoryStream {
 public:
  explicit FailingStream(Blob data) : TMemoryStream(std::move(data)) {}
  size_t Read(void* buf, size_t n) override {
    if (Position() > 0) throw KvrError("Stream read error");
    return TMemoryStream::Read(buf, n < 2 ? n : 2);
  }
};

TEST(DataFacts, UpdatesAndRebuildsKeepThemRight) {
  struct Layout {
    const char* name;
    bool tight;
  };
  for (const Layout& layout : {Layout{"packed", false}, Layout{"tight", true}}) {
    SCOPED_TRACE(layout.name);
    std::mt19937 rng(11);
    TempDir dir;
    const std::string path = dir / "a.big";
    std::vector<NamedData> files;
    for (int k = 0; k < 30; ++k)
      files.push_back({"f" + std::to_string(k), RandomData(rng, kSizes[rng() % std::size(kSizes)])});
    WriteFileBytes(path, layout.tight ? TightArchive(files) : test::PackedArchive(files));
    TfifaBIG big(path, "fifa09");
    big.Open();
    ExpectRecordsMatchFile(big, "after opening");

    int added = 0;
    for (int round = 0; round < 60; ++round) {
      const std::string when = "round " + std::to_string(round);
      if (round % 15 == 14) {
        big.Rebuild();
      } else {
        // Changes of distinct entries: same size, one byte more, another
        // size, or a deletion; and a few additions.
        std::vector<std::unique_ptr<TMemoryStream>> sources;
        std::vector<TBigChange> changes;
        std::vector<TBigAddition> additions;
        std::vector<bool> taken(big.Entries.size(), false);
        const int n_changes = big.Entries.size() < 4 ? 0 : int(rng() % 4);
        for (int c = 0; c < n_changes; ++c) {
          const size_t i = rng() % big.Entries.size();
          if (taken[i]) continue;
          taken[i] = true;
          const int32_t old = big.Entries[i].Size;
          const unsigned how = rng() % 5;
          if (how == 0) {
            changes.push_back({int(i), nullptr});
            continue;
          }
          const size_t size = how == 1 ? size_t(old) : how == 2 ? size_t(old) + 1 : kSizes[rng() % std::size(kSizes)];
          sources.push_back(std::make_unique<TMemoryStream>(RandomData(rng, size)));
          changes.push_back({int(i), sources.back().get()});
        }
        for (int a = int(rng() % 3); a > 0; --a) {
          sources.push_back(std::make_unique<TMemoryStream>(RandomData(rng, kSizes[rng() % std::size(kSizes)])));
          additions.push_back({"added" + std::to_string(added++), sources.back().get()});
        }
        big.Update(changes, additions);
      }
      if (!layout.tight) {
        // Nothing was left to be read again: every entry of 5 bytes or more
        // kept its facts or learnt them from its source.
        for (size_t k = 0; k < big.Entries.size(); ++k) {
          if (big.Entries[k].Size >= 5) {
            EXPECT_NE(big.Entries[k].Facts.State, TDataFacts::kUnknown) << when << ", entry " << k;
          }
        }
      }
      ExpectRecordsMatchFile(big, when);
    }

    // A failed update leaves the data as it was and its entries' facts
    // unknown, in place and through the temporary copy alike.
    for (bool grow : {false, true}) {
      int i = int(big.Entries.size() / 2);
      while (big.Entries[size_t(i)].Size < 5) i = (i + 1) % int(big.Entries.size());
      const size_t size = grow ? 100000 : size_t(big.Entries[size_t(i)].Size);
      FailingStream bad(RandomData(rng, size));
      EXPECT_THROW(big.Update({{i, &bad}}, {}), KvrError);
      EXPECT_EQ(big.Entries[size_t(i)].Facts.State, TDataFacts::kUnknown);
      ExpectRecordsMatchFile(big, grow ? "after a failed copy" : "after a failed change in place");
    }
  }
}

TEST(DataFacts, SeededFactsAreKeptOnlyWhereNoOtherWriteReachesThem) {
  // a: 5 bytes with room; b: 4 bytes, whose fifth byte is c's first;
  // c: 6 bytes but only 3 before d's data; d: last, 5 bytes at the end.
  TempDir dir;
  const std::string path = dir / "a.big";
  Blob file = test::RawArchive({{"a", 256, 5}, {"b", 512, 4}, {"c", 516, 6}, {"d", 519, 5}}, 524);
  WriteFileBytes(path, file);
  TfifaBIG big(path, "fifa09");
  big.Open();
  const TDataFacts compressed{TDataFacts::kCompressed, 77};
  big.SeedFacts({compressed, compressed, compressed, compressed});
  EXPECT_EQ(big.Entries[0].Facts.State, TDataFacts::kCompressed);
  EXPECT_EQ(big.Entries[0].Facts.Size, 77u);
  EXPECT_EQ(big.Entries[1].Facts.State, TDataFacts::kUnknown);
  EXPECT_EQ(big.Entries[2].Facts.State, TDataFacts::kUnknown);
  EXPECT_EQ(big.Entries[3].Facts.State, TDataFacts::kCompressed);
  // A count that does not match the directory seeds nothing.
  big.Entries[0].Facts = {};
  big.SeedFacts({compressed});
  EXPECT_EQ(big.Entries[0].Facts.State, TDataFacts::kUnknown);
}

// An archive in memory that counts the reads and the fetch-ahead hints it is
// given.
class CountingStream : public TMemoryStream {
 public:
  explicit CountingStream(Blob data) : TMemoryStream(std::move(data)) {}
  size_t Read(void* buf, size_t n) override {
    ++reads;
    return TMemoryStream::Read(buf, n);
  }
  void WillNeed(int64_t /*pos*/, int64_t /*len*/) override { ++hints; }
  int reads = 0;
  int hints = 0;
};

// `entries` (offsets from `first` on, in file order, `gap` bytes apart after
// each entry's data) in an archive whose entries' first bytes are half of
// them the compressed-data signature and a declared size.
struct Spread {
  std::vector<test::RawEntry> entries;
  Blob file;
};
Spread SpreadArchive(std::mt19937& rng, size_t count, uint32_t min_size, uint32_t max_size, uint32_t gap) {
  Spread s;
  uint32_t dir = 16;
  for (size_t k = 0; k < count; ++k) {
    s.entries.push_back({"e" + std::to_string(k), 0, min_size + uint32_t(rng() % (max_size - min_size + 1))});
    dir += uint32_t(9 + s.entries.back().name.size());
  }
  uint32_t pos = dir;
  for (test::RawEntry& e : s.entries) {
    e.offset = pos;
    pos += e.size + gap;
  }
  return s;
}

void SignHeads(std::mt19937& rng, Spread& s) {
  for (const test::RawEntry& e : s.entries) {
    if (rng() % 2 == 0) continue;
    const uint8_t head[] = {0x10, 0xFB, uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
    for (size_t j = 0; j < std::size(head) && e.offset + j < s.file.size(); ++j) s.file[e.offset + j] = head[j];
  }
}

// A FAT rebuild reads the first bytes of many neighbouring entries in one
// block, in file order whatever the directory's order, and gives for every
// layout what the bytes say; what it read it keeps.
TEST(DataFacts, NeighbouringEntriesAreReadInOneBlock) {
  struct Case {
    const char* what;
    size_t count;
    uint32_t min_size, max_size, gap;
    bool shuffle;  // the directory in another order than the data
    int most_reads;
  };
  const Case cases[] = {
      {"3,000 small entries back to back", 3000, 5, 200, 0, false, 2},
      {"the same in another directory order", 3000, 5, 200, 0, true, 2},
      {"2,000 entries of 1 KB, more than one block", 2000, 1000, 1100, 0, false, 4},
      {"entries of 1 to 4 bytes and empty ones", 500, 0, 4, 3, true, 2},
      {"20 entries 300 KB apart", 20, 5, 50, 300000, true, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 rng(7);
    Spread s = SpreadArchive(rng, c.count, c.min_size, c.max_size, c.gap);
    const size_t end = s.entries.back().offset + s.entries.back().size;
    if (c.shuffle) std::shuffle(s.entries.begin(), s.entries.end(), rng);
    s.file = test::RawArchive(s.entries, end);
    SignHeads(rng, s);
    auto owned = std::make_unique<CountingStream>(s.file);
    CountingStream& stream = *owned;
    TfifaBIG big("mem.big", "fifa09");
    big.ParseStream(std::move(owned));
    stream.reads = stream.hints = 0;

    const std::vector<TFatEntry> want = RecordsFromBytes(s.file);
    const std::vector<TFatEntry> got = big.MakeFatEntries(true);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].Size, want[k].Size) << k;
      EXPECT_EQ(got[k].Compressed, want[k].Compressed) << k;
      EXPECT_EQ(got[k].Hash, want[k].Hash) << k;
    }
    EXPECT_GE(stream.reads, 1);
    EXPECT_LE(stream.reads, c.most_reads);
    EXPECT_LE(stream.hints, stream.reads);

    // Entries of 5 bytes or more that own their first bytes (here: each up
    // to the next in the directory) are not read again.
    stream.reads = 0;
    const std::vector<TFatEntry> again = big.MakeFatEntries(false);
    for (size_t k = 0; k < again.size(); ++k) EXPECT_EQ(again[k].Size, want[k].Size) << k;
    if (c.min_size >= 5 && !c.shuffle) {
      EXPECT_EQ(stream.reads, 0);
    }
  }
}

// The first bytes of entries that reach the end of the file, lie past it or
// share an offset are what reading them one by one gives.
TEST(DataFacts, BlocksCutByTheEndOfTheFile) {
  Blob file = test::RawArchive(
      {{"a", 100, 10}, {"b", 100, 10}, {"c", 200, 5}, {"d", 296, 8}, {"e", 298, 5}, {"f", 900, 5}, {"g", 60000, 9}},
      300);
  for (uint32_t at : {100u, 200u, 296u, 298u}) {
    file[at] = 0x10;
    file[at + 1] = 0xFB;
  }
  auto owned = std::make_unique<CountingStream>(file);
  CountingStream& stream = *owned;
  TfifaBIG big("mem.big", "fifa09");
  big.ParseStream(std::move(owned));
  stream.reads = 0;
  const std::vector<TFatEntry> want = RecordsFromBytes(file);
  const std::vector<TFatEntry> got = big.MakeFatEntries(true);
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].Size, want[k].Size) << k;
    EXPECT_EQ(got[k].Compressed, want[k].Compressed) << k;
  }
  // a, b and c compressed; d and e cut short by the end, f and g past it.
  for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].Compressed, k < 3 ? 1 : 0) << k;
  EXPECT_EQ(got[3].Size, 8u);
  EXPECT_LE(stream.reads, 2);
}

}  // namespace
}  // namespace kvr
