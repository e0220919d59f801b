/*
 * Tests the hashing of names into FAT records and the TfifaFAT index file: creating, loading,
 * repairing, rejecting, saving and searching it. FatBytes and Record20 build expected file bytes
 * by hand, so loads are checked against a known layout and saves must give the same bytes back.
 * The FatHash tests check NameHash, NameByteHash and FatNameHash against one-byte-at-a-time
 * reference loops and fixed values. They also check that listed build paths hash as their short
 * names. The FatIndex tests use temporary files, or memory streams through ParseStream and
 * WriteStream.
 */
#include "formats/fat_index.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/byte_order.h"
#include "base/error.h"
#include "base/text.h"
#include "big_test_util.h"
#include "formats/fat_hash.h"
#include "formats/fifa_int.h"
#include "test_util.h"

namespace kvr {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::MessageLog;
using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;

// Appends v as four little-endian bytes, the order in which every FAT word is stored.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  WriteLE32(b, v);
  out.insert(out.end(), b, b + 4);
}

// A FAT file: the given names, record size and records, count field `count`.
std::vector<uint8_t> FatBytes(const std::vector<std::string>& names, uint32_t r, uint32_t count,
                              const std::vector<std::vector<uint8_t>>& records, uint32_t table = 0xFFFFFFFF) {
  // Layout: magic, header word 7, name count at offset 8, then 16-byte names from offset 12. Then
  // the table word, record size, count, records, and the table word again. With one name, the
  // record size sits at 12 + 16 + 4 = 32 and the count at 36; the tests patch these offsets.
  std::vector<uint8_t> out = Bytes("BFAT");
  Put32(out, 7);
  Put32(out, uint32_t(names.size()));
  for (const std::string& n : names) {
    out.insert(out.end(), n.begin(), n.end());
    // Each name is zero-padded to 16 bytes; a name of exactly 16 bytes gets no terminator.
    out.resize(out.size() + 16 - n.size(), 0);
  }
  Put32(out, table);
  Put32(out, r);
  Put32(out, count);
  for (const auto& rec : records) out.insert(out.end(), rec.begin(), rec.end());
  Put32(out, table);
  return out;
}

// A 20-byte record: low and high words of the 64-bit hash, index, size, then the archive byte and
// the compressed flag, padded to 20. For FatNameHash("abc", 20) = 0x28545C6BC8 the words are
// 0x545C6BC8 and 0x28.
std::vector<uint8_t> Record20(uint32_t lo, uint32_t hi, uint32_t index, uint32_t size, uint8_t big, uint8_t c) {
  std::vector<uint8_t> r;
  Put32(r, lo);
  Put32(r, hi);
  Put32(r, index);
  Put32(r, size);
  r.insert(r.end(), {big, c, 0, 0});
  return r;
}

TEST(FatHash, KnownValues) {
  EXPECT_EQ(NameHash(""), 4700322u);
  EXPECT_EQ(NameByteHash(""), 226);
  EXPECT_EQ(NameHash("abc"), 0x545C6BC8u);
  EXPECT_EQ(NameByteHash("abc"), 40);
  EXPECT_EQ(FatNameHash("abc", 20), 0x28545C6BC8ull);
  EXPECT_EQ(FatNameHash("abc", 12), 0x545C6BC8ull);
  EXPECT_NE(FatNameHash("ABC", 20), FatNameHash("abc", 20));
  // Multipliers run 97, 97, 129, ..., 225, 1, 33, 65, 97 over nine bytes.
  std::string nine = "123456789";
  // The byte hash starts at 226 plus 64 times the length mod 8; nine bytes give 226 + 64.
  uint32_t h = 226 + 64 * 1, m = 97;
  for (size_t k = 1; k <= 9; ++k) {
    // Bytes are taken from the last to the first, and only the low 8 bits are kept.
    h = (h + uint8_t(nine[9 - k]) * m) % 256;
    if (k > 1) m = (m + 32) % 256;
  }
  EXPECT_EQ(NameByteHash(nine), h);
  // With 12-byte records only the 32-bit name hash is kept, so the top word is zero even for a
  // 300-byte name.
  for (const std::string& name : {std::string("data/x.bin"), std::string(300, 'q')})
    EXPECT_EQ(FatNameHash(name, 12) >> 32, 0u);
}

// The hashes step over several bytes at a time; every length up to a few
// steps long, with bytes above 0x7F, must give what one byte at a time gives.
TEST(FatHash, EveryLengthMatchesByteAtATime) {
  for (size_t len = 0; len <= 70; ++len) {
    std::string name;
    // Generated bytes reach above 0x7F, so any sign extension of char would show up here.
    for (size_t k = 0; k < len; ++k) name += char((k * 151 + len * 29 + 7) & 0xFF);
    uint32_t h = 4700322;
    // Reference name hash: start at 4700322, then add each byte and multiply by 33, wrapping at
    // 2^32.
    for (char c : name) h = (h + uint8_t(c)) * 33u;
    // Reference byte hash, as in KnownValues, but over lengths 0 to 70 so that every remainder mod
    // 8 is covered.
    uint32_t b = 226 + 64 * uint32_t(len % 8), m = 97;
    for (size_t k = 0; k < len; ++k) {
      b += uint8_t(name[len - 1 - k]) * m;
      if (k > 0) m = (m + 32) & 0xFF;
    }
    EXPECT_EQ(NameHash(name), h) << len;
    EXPECT_EQ(NameByteHash(name), uint8_t(b)) << len;
  }
}

// Values computed by a separate implementation written from the same
// description of the hash, for names of every length class modulo 8, so that
// a slip in the name hash cannot hide behind tests that take their expected
// hashes from the code itself.
TEST(FatHash, IndependentValues) {
  struct Case {
    const char* name;
    uint32_t name_hash;
    uint8_t byte_hash;
    uint64_t long_record;
    uint64_t short_record;
  };
  const Case cases[] = {
      {"abc", 0x545C6BC8u, 40, 0x28545C6BC8ull, 0x545C6BC8ull},
      {"data", 0xE01FF6BCu, 92, 0x5CE01FF6BCull, 0xE01FF6BCull},
      {"abcde", 0xDD283431u, 241, 0xF1DD283431ull, 0xDD283431ull},
      {"Data/Cmn/BE/Script.BIN", 0x7C4DFE8Au, 138, 0x8A7C4DFE8Aull, 0x7C4DFE8Aull},
      {"kits.dat", 0x076076C4u, 196, 0xC4076076C4ull, 0x076076C4ull},
      {"data/loc/eng.loc", 0xE00B7FFEu, 30, 0x1EE00B7FFEull, 0xE00B7FFEull},
      {"data/sceneassets/kit/kit_1_0_0.rx2", 0x388F1E12u, 146, 0x92388F1E12ull, 0x388F1E12ull},
      // A build path hashes as its short name, data/bescene.cs.
      {"D:/FIFA/pc/obj/compressed/bescene.cs", 0x67A96ADDu, 221, 0xE4B775AF04ull, 0xB775AF04ull},
  };
  // In the last case, name_hash and byte_hash belong to the stored path itself, while both record
  // hashes are those of data/bescene.cs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NameHash(c.name), c.name_hash);
    EXPECT_EQ(NameByteHash(c.name), c.byte_hash);
    EXPECT_EQ(FatNameHash(c.name, 20), c.long_record);
    EXPECT_EQ(FatNameHash(c.name, 12), c.short_record);
  }
}

TEST(FatHash, BuildPathsHashAsTheirShortNames) {
  const std::pair<const char*, const char*> table[] = {
      {"D:/FIFA/pc/obj/compressed/bescene.cs", "data/bescene.cs"},
      {"D:/FIFA/pc/obj/compressed/fescene.cs", "data/fescene.cs"},
      {"X:/cl_build/pc/build/data/bescene.cs", "data/bescene.cs"},
      {"X:/cl_build/pc/build/data/fescene.cs", "data/fescene.cs"},
      {"X:/cl_build/pc/build_demo/data/bescene.cs", "data/bescene.cs"},
      {"X:/cl_build/pc/build_demo/data/fescene.cs", "data/fescene.cs"},
      {"E:/Demo/pc/obj/compressed/bescene.cs", "data/bescene.cs"},
      {"E:/Demo/pc/obj/compressed/fescene.cs", "data/fescene.cs"},
      {"c:/FIFACG/Euro/pc/obj/compressed/bescene.cs", "data/bescene.cs"},
      {"c:/FIFACG/Euro/pc/obj/compressed/fescene.cs", "data/fescene.cs"},
      {"e:/FIFA/pc/obj/compressed/bescene.cs", "data/bescene.cs"},
      {"e:/FIFA/pc/obj/compressed/fescene.cs", "data/fescene.cs"},
      {"C:/FIFA/pc/obj/compressed/bescene.cs", "data/bescene.cs"},
      {"C:/FIFA/pc/obj/compressed/fescene.cs", "data/fescene.cs"},
      {"C:/FIFA/pc/obj/compressed/script.bin", "data/cmn/be/script.bin"},
      {"E:/PCDemo/pc/obj/compressed/bescene.cs", "data/bescene.cs"},
      {"E:/PCDemo/pc/obj/compressed/fescene.cs", "data/fescene.cs"},
      {"E:/DEMO/pc/obj/compressed/bescene.cs", "data/bescene.cs"},
      {"E:/DEMO/pc/obj/compressed/fescene.cs", "data/fescene.cs"},
      {"C:/WC-Demo/pc/obj/compressed/bescene.cs", "data/bescene.cs"},
      {"C:/WC-Demo/pc/obj/compressed/gfescene.cs", "data/gfescene.cs"},
      {"C:/WC-Mainline/pc/obj/compressed/bescene.cs", "data/bescene.cs"},
      {"C:/WC-Mainline/pc/obj/compressed/fescene.cs", "data/fescene.cs"},
      {"C:/WC-Mainline/pc/obj/compressed/gfescene.cs", "data/gfescene.cs"},
      {"d:/cl2/pc/obj/compressed/bescene.cs", "data/bescene.cs"},
      {"d:/cl2/pc/obj/compressed/fescene.cs", "data/fescene.cs"},
  };
  // Both record sizes are checked, so the short-name lookup applies to 12-byte and 20-byte records
  // alike.
  for (const auto& [stored, short_name] : table)
    for (uint32_t r : {12u, 20u}) {
      EXPECT_EQ(FatNameHash(stored, r), FatNameHash(short_name, r)) << stored;
      // The record hash must not fall back to the plain hash of the stored path.
      EXPECT_NE(FatNameHash(stored, r), uint64_t(NameHash(stored))) << stored;
    }
  // Not in the table: the drive letter's case, a prefix, a longer path.
  for (const char* name : {"d:/FIFA/pc/obj/compressed/bescene.cs", "D:/FIFA/pc/obj/compressed/bescene.c",
                           "D:/FIFA/pc/obj/compressed/bescene.cs2"})
    EXPECT_EQ(FatNameHash(name, 20), uint64_t(NameByteHash(name)) << 32 | NameHash(name)) << name;
}

// Only the exact lower-case game name gives 12-byte records; other case and the empty string give
// 20.
TEST(FatRecordSize, OnlyTheFifa08DemoHasShortRecords) {
  EXPECT_EQ(FatRecordSize("fifa08demo"), 12);
  EXPECT_EQ(FatRecordSize("FIFA08DEMO"), 20);
  EXPECT_EQ(FatRecordSize("fifa09"), 20);
  EXPECT_EQ(FatRecordSize(""), 20);
}

// 1628 = 12 header bytes + 100 names of 16 bytes + 16 bytes of table word, record size, count and
// closing table word.
TEST(FatIndex, NewFatIs1628Bytes) {
  for (const char* game : {"fifa09", "fifa08demo"}) {
    TempDir dir;
    std::string path = dir / "fifa.fat";
    WriteFileBytes(path, Bytes("old"));
    // The old file is made read-only; CreateNew must still replace it.
    fs::permissions(path, fs::perms::owner_read);
    TfifaFAT fat(path, game);
    fat.CreateNew();
    std::vector<std::string> names;
    for (int k = 0; k < 100; ++k) names.push_back(Format("zdata_%.2d.big", k));
    uint32_t r = std::string(game) == "fifa08demo" ? 12 : 20;
    std::vector<uint8_t> want = FatBytes(names, r, 0, {});
    // A new file has 0 in the header word, where FatBytes writes 7.
    WriteLE32(&want[4], 0);
    EXPECT_EQ(ReadFileBytes(path), want) << game;
    EXPECT_EQ(want.size(), 1628u);
    EXPECT_EQ(fat.RecordSize, r);
    EXPECT_EQ(fat.BigNames.size(), 100u);
    EXPECT_EQ(fat.BigNames[7], "zdata_07.big");
    EXPECT_EQ(fat.Count, 0);
    // Nothing but the FAT file may be left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
  }
}

TEST(FatIndex, CountIsRepairedFromTheFileSize) {
  TempDir dir;
  std::string path = dir / "fifa.fat";
  std::vector<std::vector<uint8_t>> records;
  // Twelve records are written while the count field says 10; Load takes the count from what the
  // file size holds.
  for (uint32_t k = 0; k < 12; ++k) records.push_back(Record20(k, 1, k, 100 + k, 2, 0));
  WriteFileBytes(path, FatBytes({"zdata_00.big"}, 20, 10, records));
  MessageLog log;
  TfifaFAT fat(path, "fifa09");
  fat.Eventer = &log.eventer;
  fat.Load();
  EXPECT_EQ(fat.Count, 12);
  // Record 11 was written with size 100 + 11.
  EXPECT_EQ(fat.Entries[11].Size, 111u);
  ASSERT_EQ(log.list.size(), 1u);
  EXPECT_EQ(log.list[0].first, elNote);
  EXPECT_EQ(log.list[0].second, "FAT is slightly damaged... fixing");
  // A count that is right gives no note.
  WriteFileBytes(path, FatBytes({"zdata_00.big"}, 20, 12, records));
  log.list.clear();
  fat.Load();
  EXPECT_TRUE(log.list.empty());
}

TEST(FatIndex, RecordsRoundTripByteForByte) {
  TempDir dir;
  std::string path = dir / "fifa.fat";
  // Decoding this record gives hash 0x12345678 and index 0x1234 (bytes 4 and 5), with Extra 0x9A.
  // Byte 7, 0x85, gives archive 5 plus the compressed flag, and bytes 8 to 11 give size 0x1000 =
  // 4096. In short_plain, 0x03 gives archive 3, uncompressed.
  std::vector<uint8_t> short_rec = {0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0x9A, 0x85, 0x00, 0x10, 0x00, 0x00};
  std::vector<uint8_t> short_plain = {1, 2, 3, 4, 5, 0, 0, 0x03, 9, 0, 0, 0};
  struct Case {
    uint32_t r;
    std::vector<std::vector<uint8_t>> records;
  };
  const Case cases[] = {
      {12, {short_rec, short_plain}},
      {20, {Record20(0xDEADBEEF, 0xAB, 70000, 4096, 99, 1), Record20(1, 2, 3, 4, 5, 0)}},
  };
  for (const Case& c : cases) {
    // The loader is built for fifa09 but must read 12-byte records too, so the record size is
    // taken from the file.
    std::vector<uint8_t> bytes = FatBytes({"zdata_00.big", "a", "sixteen_chars_ab"}, c.r, 2, c.records, 0x12345678);
    WriteFileBytes(path, bytes);
    TfifaFAT fat(path, "fifa09");
    fat.Load();
    EXPECT_EQ(fat.BigNames, (std::vector<std::string>{"zdata_00.big", "a", "sixteen_chars_ab"}));
    EXPECT_EQ(fat.HeaderWord, 7u);
    // The header and table words are kept so Save can write them back unchanged.
    EXPECT_EQ(fat.TableWord, 0x12345678u);
    fat.Save();
    EXPECT_EQ(ReadFileBytes(path), bytes) << c.r;
    // The same through streams: what Load and Save do to the file.
    TMemoryStream in(bytes), out;
    TfifaFAT mem("fifa.fat", "fifa09");
    mem.ParseStream(in);
    mem.WriteStream(out);
    EXPECT_EQ(out.Data(), bytes) << c.r;
  }
  TfifaFAT fat(path, "fifa08demo");
  WriteFileBytes(path, FatBytes({}, 12, 2, {short_rec, short_plain}));
  fat.Load();
  // Loaded with the fifa08demo game, so Hash is the plain 32-bit value from bytes 0 to 3.
  const TFatEntry& e = fat.Entries[0];
  EXPECT_EQ(e.Hash, 0x12345678u);
  EXPECT_EQ(e.Index, 0x1234u);
  EXPECT_EQ(e.Extra, 0x9A);
  EXPECT_EQ(e.BigNo, 5);
  EXPECT_EQ(e.Compressed, 1);
  EXPECT_EQ(e.Size, 4096u);
  EXPECT_EQ(fat.Entries[1].Compressed, 0);
  EXPECT_EQ(fat.Entries[1].BigNo, 3);
}

TEST(FatIndex, BadFilesAreRejectedClearly) {
  TempDir dir;
  std::string path = dir / "fifa.fat";
  std::vector<uint8_t> good = FatBytes({"zdata_00.big"}, 20, 1, {Record20(1, 2, 3, 4, 0, 0)});
  auto with = [&](size_t at, uint32_t v) {
    std::vector<uint8_t> b = good;
    WriteLE32(&b[at], v);
    return b;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  // Each message begins with the path followed by the same phrase; some add a reason.
  const std::string invalid = path + " is not a valid FAT file";
  const Case cases[] = {
      {"empty", {}, invalid},
      {"wrong magic", Bytes("BFAX\0\0\0\0\0\0\0\0"), invalid},
      {"names past the end", with(8, 0x10000000),
       invalid + ": its 268435456 archive names run past the end of the file"},
      {"record size 16", with(12 + 16 + 4, 16), invalid + ": unknown record size 16 (12 or 20 expected)"},
      {"record size 0", with(12 + 16 + 4, 0), invalid + ": unknown record size 0 (12 or 20 expected)"},
  };
  for (const Case& c : cases) {
    WriteFileBytes(path, c.bytes);
    TfifaFAT fat(path, "fifa09");
    try {
      fat.Load();
      ADD_FAILURE() << c.what;
    } catch (const KvrError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }
  // A huge count is clamped to what the file holds.
  WriteFileBytes(path, with(12 + 16 + 8, 0x7FFFFFFF));
  // A count of 0x7FFFFFFF at offset 36 is cut to the one record the file holds, without an error.
  TfifaFAT fat(path, "fifa09");
  fat.Load();
  EXPECT_EQ(fat.Count, 1);
  // Every cut of the file parses or fails with an error.
  for (size_t len = 0; len < good.size(); ++len) {
    // Every prefix of the 64-byte good file, from empty up to one byte short.
    TMemoryStream bytes(std::vector<uint8_t>(good.begin(), good.begin() + int64_t(len)));
    TfifaFAT cut(path, "fifa09");
    try {
      cut.ParseStream(bytes);
      // A prefix can only parse once it holds the 12 header bytes, one 16-byte name, and the table
      // word, record size and count (12 bytes).
      EXPECT_GE(len, 12u + 16 + 12) << len;
      EXPECT_LE(cut.Count, 1);
    } catch (const KvrError&) {
    }
  }
}

TEST(FatIndex, LongArchiveNamesAreRefused) {
  TempDir dir;
  std::string path = dir / "fifa.fat";
  TfifaFAT fat(path, "fifa09");
  fat.CreateNew();
  std::vector<uint8_t> before = ReadFileBytes(path);
  fat.BigNames[3] = "seventeen_chars_x";
  try {
    fat.Save();
    ADD_FAILURE() << "saved";
  } catch (const KvrError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot save " + path + ": the archive name seventeen_chars_x is longer than 16 bytes");
  }
  // The refusal happens before the file is touched, so its bytes stay those written by CreateNew.
  EXPECT_EQ(ReadFileBytes(path), before);
  TMemoryStream out;
  EXPECT_THROW(fat.WriteStream(out), KvrError);
  EXPECT_EQ(out.Size(), 0);  // refused before anything is written
}

TEST(FatIndex, SearchesFindTheFirstMatch) {
  TempDir dir;
  TfifaFAT fat(dir / "fifa.fat", "fifa09");
  fat.CreateNew();
  EXPECT_EQ(fat.FindByName("anything"), -1);
  // FindByPosition takes an archive number and an index within it.
  EXPECT_EQ(fat.FindByPosition(0, 0), -1);
  auto rec = [](const std::string& name, uint32_t index) {
    TFatEntry e;
    e.Hash = FatNameHash(name, 20);
    e.Index = index;
    e.BigNo = 77;  // replaced by AddEntry
    return e;
  };
  fat.AddEntry(1, rec("a", 0));
  fat.AddEntry(1, rec("b", 1));
  EXPECT_EQ(fat.FindByName("b"), 1);
  fat.AddEntry(2, rec("b", 0));  // first match stays
  fat.AddEntry(2, rec("c", 1));
  EXPECT_EQ(fat.Count, 4);
  EXPECT_EQ(fat.Entries[0].BigNo, 1);
  EXPECT_EQ(fat.FindByName("b"), 1);
  EXPECT_EQ(fat.FindByName("c"), 3);
  EXPECT_EQ(fat.FindByName("B"), -1);
  // Archive 2, index 0 is the third record; archive 3 has none.
  EXPECT_EQ(fat.FindByPosition(2, 0), 2);
  EXPECT_EQ(fat.FindByPosition(1, 0), 0);
  EXPECT_EQ(fat.FindByPosition(3, 0), -1);
  // The first lookups scan the records, later ones build and use the index
  // (kept up to date by AddEntry): the answers stay the same.
  for (int round = 0; round < 100; ++round) {
    ASSERT_EQ(fat.FindByName("b"), 1);
    ASSERT_EQ(fat.FindByPosition(2, 0), 2);
    // A later duplicate of b, added while the index is in use, must not change the first match.
    if (round == 50) fat.AddEntry(3, rec("b", 0));
    ASSERT_EQ(fat.FindByName("c"), 3);
  }
  fat.Clear();
  EXPECT_EQ(fat.FindByName("a"), -1);

  // A large index answers at once.
  for (uint32_t k = 0; k < 150000; ++k) fat.AddEntry(uint8_t(k % 20), rec("data/f" + std::to_string(k), k / 20));
  // Record k has archive k % 20 and index k / 20, so each pair is unique. For example, k = 4286
  // gives want = 30002, which is archive 2, index 1500.
  for (uint32_t k = 0; k < 20000; ++k) {
    uint32_t want = (k * 7) % 150000;
    ASSERT_EQ(fat.FindByName("data/f" + std::to_string(want)), int(want));
    ASSERT_EQ(fat.FindByPosition(uint8_t(want % 20), want / 20), int(want));
  }
  // The 12-byte kind searches with the 32-bit hash.
  TfifaFAT demo(dir / "demo.fat", "fifa08demo");
  demo.CreateNew();
  TFatEntry e;
  // A 12-byte record stores only NameHash, and FindByName must compare with that, not with the
  // 64-bit hash.
  e.Hash = NameHash("x");
  demo.AddEntry(0, e);
  EXPECT_EQ(demo.FindByName("x"), 0);
}

}  // namespace
}  // namespace kvr
