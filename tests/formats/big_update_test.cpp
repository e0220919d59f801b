/*
 * Tests the batch update, rebuild and directory writing of the BIG archive class by comparing
 * whole files byte for byte. Fixed cases build an archive with the helpers, open it through
 * OpenedArchive, call Update, Rebuild or WriteDirectory, and then check the file, the in-memory
 * entries, the logged messages and the folder listing. The later tests let a step-by-step model,
 * ModelUpdate, compute the expected bytes and messages for random and large batches. Batch turns
 * the same model inputs into the streams that Update takes. Every source stream is owned by the
 * test and must outlive the call that reads it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "base/byte_order.h"
#include "base/error.h"
#include "base/text.h"
#include "big_test_util.h"
#include "formats/big_archive.h"
#include "formats/name_escape.h"
#include "platform/lazy_file_stream.h"
#include "test_util.h"

namespace kvr {
namespace {

namespace fs = std::filesystem;
using test::Align256;
using test::Bytes;
using test::MessageLog;
using test::Pattern;
using test::RawArchive;
using test::RawEntry;
using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;

// Returns the half-open range [from, to) as a copy; both bounds must be at most b.size().
std::vector<uint8_t> Slice(const std::vector<uint8_t>& b, size_t from, size_t to) {
  return std::vector<uint8_t>(b.begin() + from, b.begin() + to);
}

// The names are sorted so that comparisons do not depend on the order of the directory iterator.
// The tests use this to prove that no temporary file is left beside the archive.
std::vector<std::string> DirListing(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.Path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The archive of the fixed cases: a(256,100) b(512,50) c(768,10), 1024 bytes.
std::vector<RawEntry> ThreeEntries() { return {{"a", 256, 100}, {"b", 512, 50}, {"c", 768, 10}}; }
// The gaps are filled with 0xEE so that leftover old bytes can be told apart from the zero padding
// the writer adds. For example, a's slot 256..512 holds 100 pattern bytes followed by 156 bytes of
// 0xEE.
std::vector<uint8_t> ThreeEntryArchive() { return RawArchive(ThreeEntries(), 1024, "BIGF", 0xEE); }

// An archive written from `bytes` into a folder of its own and opened, its
// messages logged. Tests take the parts apart:
// auto& [dir, path, log, big] = opened;
struct OpenedArchive {
  // The members are built in declaration order: dir before path (which is formed from it), then
  // log before big. Eventer is set before Open so that every message from this point on reaches
  // the log.
  explicit OpenedArchive(const std::vector<uint8_t>& bytes, const std::string& name = "a.big")
      : path(dir / name), big(path, "fifa09") {
    WriteFileBytes(path, bytes);
    big.Eventer = &log.eventer;
    big.Open();
  }
  // Destruction runs in reverse order, so the archive object is gone before the folder is removed.
  TempDir dir;
  const std::string path;
  MessageLog log;
  TfifaBIG big;
};

// Expected bytes: `base` with the directory of `entries` written at 0 and
// the archive-size field set to the file's size.
std::vector<uint8_t> WithDirectory(std::vector<uint8_t> base, const std::vector<RawEntry>& entries) {
  // DirectoryBytes is given base.size() as the archive size. Base must be at least as long as the
  // directory, which overwrites its start.
  std::vector<uint8_t> dir = test::DirectoryBytes(entries, uint32_t(base.size()));
  std::copy(dir.begin(), dir.end(), base.begin());
  return base;
}

// b's space is 768 - 512 = 256, and the new data is exactly 256 bytes. The change is therefore
// written into the archive at detail level and needs no temporary file.
TEST(BigUpdate, ExactFitInTheMiddleChangesOnlyThatData) {
  const std::vector<uint8_t> old = ThreeEntryArchive();
  OpenedArchive opened(old);
  auto& [dir, path, log, big] = opened;
  TMemoryStream src(Pattern(256, 3));
  big.Update({{1, &src}}, {});

  std::vector<uint8_t> want = old;
  // The new data covers all of 512..768, so no zero padding follows it. c's data and the 0xEE gaps
  // stay untouched.
  std::copy(src.Data().begin(), src.Data().end(), want.begin() + 512);
  want = WithDirectory(want, {{"a", 256, 100}, {"b", 512, 256}, {"c", 768, 10}});
  EXPECT_EQ(ReadFileBytes(path), want);
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"In-BIG replacing: b [space: 256, size: 256]"});
  EXPECT_EQ(log.list[0].first, elDetail);
  EXPECT_EQ(DirListing(dir), std::vector<std::string>{"a.big"});
}

// 257 bytes exceed b's 256-byte space, so the archive is copied. The directory (16 + 3 * 10 = 46
// bytes) still rounds to 256, so a stays at 256. b is padded to 512 bytes and now ends at 1024,
// and c moves from 768 to 1024.
TEST(BigUpdate, OneByteTooLongMovesTheLaterEntries) {
  const std::vector<uint8_t> old = ThreeEntryArchive();
  OpenedArchive opened(old);
  auto& [dir, path, log, big] = opened;
  TMemoryStream src(Pattern(257, 9));
  big.Update({{1, &src}}, {});

  std::vector<uint8_t> want(1280, 0);
  // a's whole old slot is copied, its 0xEE gap included, because the copy keeps the bytes between
  // entries it does not change.
  std::copy(old.begin() + 256, old.begin() + 512, want.begin() + 256);
  std::copy(src.Data().begin(), src.Data().end(), want.begin() + 512);
  std::copy(old.begin() + 768, old.end(), want.begin() + 1024);
  want = WithDirectory(want, {{"a", 256, 100}, {"b", 512, 257}, {"c", 1024, 10}});
  EXPECT_EQ(ReadFileBytes(path), want);
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Creating temporary file for " + path, "Replacing: b"}));
  // c moves by Align256(257) - 256 = 256 bytes.
  EXPECT_EQ(big.Entries[2].Offset, 1024);
  EXPECT_EQ(big.ArchiveSize, 1280u);
  EXPECT_EQ(DirListing(dir), std::vector<std::string>{"a.big"});
}

// The last entry's space is its new size rounded to 256, so it always fits in place. The file ends
// at the end of that padding.
TEST(BigUpdate, LastEntryGrowsOrShrinksInPlace) {
  struct Case {
    size_t new_size;
    size_t file_size;
  };
  // 300 bytes get 512 of space, so the file ends at 768 + 512. 1 byte gets 256 of space, ending at
  // 1024. 0 bytes get no space, so the file is cut at 768.
  for (const Case& c : {Case{300, 768 + 512}, Case{1, 768 + 256}, Case{0, 768}}) {
    const std::vector<uint8_t> old = ThreeEntryArchive();
    OpenedArchive opened(old);
    auto& [dir, path, log, big] = opened;
    TMemoryStream src(Pattern(c.new_size, 1));
    big.Update({{2, &src}}, {});
    std::vector<uint8_t> want = Slice(old, 0, 768);
    want.insert(want.end(), src.Data().begin(), src.Data().end());
    // The zero padding after the new data runs up to the aligned end; with size 0 nothing is
    // added.
    want.resize(c.file_size, 0);
    want = WithDirectory(want, {{"a", 256, 100}, {"b", 512, 50}, {"c", 768, uint32_t(c.new_size)}});
    EXPECT_EQ(ReadFileBytes(path), want) << c.new_size;
    EXPECT_EQ(log.Texts(), std::vector<std::string>{Format("In-BIG replacing: c [space: %d, size: %d]",
                                                           int(Align256(int64_t(c.new_size))), int(c.new_size))});
  }
}

// A deletion goes through the copy. The 16-byte directory is padded to 256, so the file becomes
// 256 bytes with no data and HeaderSize 16.
TEST(BigUpdate, DeletingTheOnlyEntryLeavesAnEmptyArchive) {
  OpenedArchive opened(RawArchive({{"only", 256, 300}}, 768));
  auto& [dir, path, log, big] = opened;
  big.Update({{0, nullptr}}, {});
  std::vector<uint8_t> want(256, 0);
  want = WithDirectory(want, {});
  EXPECT_EQ(ReadFileBytes(path), want);
  EXPECT_EQ(big.Count, 0);
  EXPECT_EQ(big.HeaderSize, 16);
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Creating temporary file for " + path, "Deleting: only"}));
}

// Either way the result is 512 bytes: the directory, 16 + 9 + 5 = 30 bytes, rounds to 256, and the
// 10 data bytes are padded to the next 256.
TEST(BigUpdate, AddingToANewArchive) {
  // Both a freshly created (still empty) file and a written empty archive.
  for (bool written : {false, true}) {
    TempDir dir;
    std::string path = dir / "n.big";
    MessageLog log;
    TfifaBIG big(path, "fifa09");
    big.Eventer = &log.eventer;
    big.CreateEmpty();
    if (written) big.WriteDirectory(true);
    TMemoryStream src(Bytes("0123456789"));
    big.Update({}, {{"a.txt", &src}});
    std::vector<uint8_t> want(512, 0);
    std::copy(src.Data().begin(), src.Data().end(), want.begin() + 256);
    want = WithDirectory(want, {{"a.txt", 256, 10}});
    EXPECT_EQ(ReadFileBytes(path), want) << written;
    ASSERT_EQ(big.Count, 1);
    EXPECT_EQ(big.Entries[0].Offset, 256);
    // The written archive takes the append path: no temporary file.
    std::vector<std::string> texts = log.Texts();
    EXPECT_EQ(texts.back(), "Adding: a.txt");
    EXPECT_EQ(texts.size(), written ? 1u : 2u);
    EXPECT_EQ(DirListing(dir), std::vector<std::string>{"n.big"});
  }
}

// space is 200192 bytes, a multiple of 256. A 10-byte replacement fits, so it is written into the
// archive followed by at most 131071 zero bytes. The old bytes of the slot past that point stay as
// they were.
TEST(BigUpdate, PaddingAfterAnInPlaceReplacementStopsAt131071Bytes) {
  const uint32_t space = 200192;
  std::vector<RawEntry> entries = {{"a", 256, 10}, {"big", 512, space}, {"c", 512 + space, 10}};
  const size_t file_size = 512 + space + 256;
  std::vector<uint8_t> old = RawArchive(entries, file_size, "BIGF", 0xEE);
  TMemoryStream src(Pattern(10, 4));
  std::vector<uint8_t> region = src.Data();
  // The expected slot: the 10 new bytes, 131071 zeros, and then the untouched remainder of the old
  // data.
  region.resize(10 + 131071, 0);
  region.insert(region.end(), old.begin() + 512 + 10 + 131071, old.begin() + 512 + space);
  // In place, appended to in place, and inside the copy that a longer
  // directory forces: the same bytes.
  struct Case {
    std::string addition;
    size_t shift;
  };
  // The directory of a, big and c is 16 + 10 + 12 + 10 = 48 bytes. Adding "d" makes 58, still
  // under 256, so nothing moves. A 300-character name makes 357, which rounds to 512 and shifts
  // every entry by 256.
  const Case cases[] = {{"", 0}, {"d", 0}, {std::string(300, 'n'), 256}};
  for (const Case& c : cases) {
    OpenedArchive opened(old);
    auto& [dir, path, log, big] = opened;
    TMemoryStream add(Bytes("xyz"));
    std::vector<TBigAddition> additions;
    if (!c.addition.empty()) additions.push_back({c.addition, &add});
    big.Update({{1, &src}}, additions);
    std::vector<uint8_t> now = ReadFileBytes(path);
    const size_t at = 512 + c.shift;
    EXPECT_EQ(Slice(now, at, at + space), region) << c.shift;
    EXPECT_EQ(Slice(now, at + space, at + space + 10), Slice(old, 512 + space, 512 + space + 10));
    // An addition of 3 bytes takes one 256-byte block at the end.
    EXPECT_EQ(now.size(), file_size + c.shift + (c.addition.empty() ? 0 : 256));
    EXPECT_EQ(big.Entries[2].Offset, int32_t(at + space));
  }
}

// The entry stores the name with "[slash]" turned into "/", but IndexOf accepts the escaped form
// and the message shows it. The directory on disk holds the unescaped name.
TEST(BigUpdate, AdditionNamesAreStoredUnescaped) {
  OpenedArchive opened(RawArchive({{"a", 256, 10}}, 512));
  auto& [dir, path, log, big] = opened;
  TMemoryStream src(Bytes("data"));
  big.Update({}, {{"data[slash]x.dat", &src}});
  EXPECT_EQ(big.Entries[1].Name, "data/x.dat");
  EXPECT_EQ(big.IndexOf("data[slash]x.dat"), 1);
  EXPECT_EQ(log.Texts().back(), "Adding: data[slash]x.dat");
  EXPECT_EQ(test::ParseBig(ReadFileBytes(path)).entries[1].name, "data/x.dat");
}

// The directory is 16 + 4 * 10 = 56 bytes, which rounds to 256. a goes to 256 and b to 512, and
// b's 300 bytes end at 1024. c has no data and takes no space, so c and d share offset 1024, and
// d's 5 bytes end at 1280. The gaps and the junk after d are dropped.
TEST(BigUpdate, RebuildMakesTheDataContiguous) {
  TempDir dir;
  std::string path = dir / "a.big";
  {
    std::vector<RawEntry> entries = {{"a", 256, 10}, {"b", 1000, 300}, {"c", 2000, 0}, {"d", 2100, 5}};
    std::vector<uint8_t> old = RawArchive(entries, 3000, "BIG4", 0xEE);
    WriteFileBytes(path, old);
    MessageLog log;
    TfifaBIG big(path, "fifa09");
    big.Eventer = &log.eventer;
    big.Open();
    big.Rebuild();
    std::vector<uint8_t> want(1280, 0);
    std::copy(old.begin() + 256, old.begin() + 266, want.begin() + 256);
    std::copy(old.begin() + 1000, old.begin() + 1300, want.begin() + 512);
    std::copy(old.begin() + 2100, old.begin() + 2105, want.begin() + 1024);
    want = WithDirectory(want, {{"a", 256, 10}, {"b", 512, 300}, {"c", 1024, 0}, {"d", 1024, 5}});
    // WithDirectory always writes "BIGF", so the expected magic is patched; Rebuild keeps the
    // archive's own magic.
    std::memcpy(want.data(), "BIG4", 4);
    EXPECT_EQ(ReadFileBytes(path), want);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Creating temporary file for " + path});
    EXPECT_EQ(big.Entries[3].Offset, 1024);
    EXPECT_EQ(DirListing(dir), std::vector<std::string>{"a.big"});
  }
  // An archive without entries only gets its directory written.
  WriteFileBytes(path, RawArchive({}, 300, "BIGF", 0xEE));
  TfifaBIG empty(path, "fifa09");
  empty.Open();
  empty.Rebuild();
  std::vector<uint8_t> now = ReadFileBytes(path);
  EXPECT_EQ(now.size(), 300u);
  EXPECT_EQ(ReadLE32(&now[4]), 300u);
}

// Sizes that are no multiple of 256, entries larger than the blocks the copy
// is gathered in, and small files read together: the result is still exactly
// the model's, whatever lies between the files in the old archive.
TEST(BigUpdate, RebuildOfOddLayoutsIsByteExact) {
  // Builds the expected result independently: the aligned directory, then each entry in directory
  // order at the next 256 boundary with exactly its size in bytes, zero padded.
  const auto check = [](const char* what, const std::vector<RawEntry>& entries, uint32_t file_size) {
    TempDir dir;
    const std::string path = dir / "odd.big";
    const std::vector<uint8_t> old = RawArchive(entries, file_size, "BIGF", 0xEE);
    WriteFileBytes(path, old);

    // DirectoryBytes is used here only for its length, which does not depend on the archive-size
    // argument.
    std::vector<uint8_t> want(size_t(Align256(int64_t(test::DirectoryBytes(entries, 0).size()))), 0);
    std::vector<RawEntry> moved;
    for (const RawEntry& e : entries) {
      moved.push_back({e.name, uint32_t(want.size()), e.size});
      want.insert(want.end(), old.begin() + e.offset, old.begin() + e.offset + e.size);
      want.resize(size_t(Align256(int64_t(want.size()))), 0);
    }
    want = WithDirectory(want, moved);

    TfifaBIG big(path, "fifa09");
    big.Open();
    big.Rebuild();
    EXPECT_TRUE(ReadFileBytes(path) == want) << what;
    EXPECT_EQ(big.Entries.back().Offset, int32_t(moved.back().offset)) << what;
    EXPECT_EQ(DirListing(dir), std::vector<std::string>{"odd.big"}) << what;
  };

  // The sizes straddle 256 and 1 << 20 on both sides and include 0, so each entry's padding
  // differs.
  const uint32_t kSizes[] = {1, 255, 256, 257, 0, (1u << 20) - 1, (1u << 20) + 1, 3, 700001};
  std::vector<RawEntry> odd;
  uint32_t pos = 1024;
  for (size_t k = 0; k < std::size(kSizes); ++k) {
    odd.push_back({"f" + std::to_string(k) + (k % 2 ? ".bin" : ".x"), pos, kSizes[k]});
    pos += kSizes[k] + 17 * uint32_t(k) + 5;  // gaps of junk, no alignment
  }
  // The 99 junk bytes after the last entry are not part of any entry, and the expected file leaves
  // them out.
  check("odd sizes", odd, pos + 99);

  // Small files: runs longer than a block, gaps just under and over what a
  // run bridges, two files on the same bytes, and files out of order.
  std::vector<RawEntry> small;
  // 40 entries of about 60000 bytes each, separated by 3 junk bytes. The gap after s10 is 4096
  // bytes and the gap after s20 is 4097.
  pos = 4096;
  for (int k = 0; k < 40; ++k) {
    small.push_back({"s" + std::to_string(k), pos, 60000 + uint32_t(k)});
    pos += 60000 + uint32_t(k) + (k == 10 ? 4096 : k == 20 ? 4097 : 3);
  }
  // "same" covers the same bytes as s5 but gets its own copy. "back" points inside s2, so its
  // offset lies before the entries listed ahead of it.
  small.push_back({"same", small[5].offset, small[5].size});
  small.push_back({"back", small[2].offset + 10, 100});
  small.push_back({"last", pos, 65535});
  check("small files", small, pos + 65535);
}

// Another tool's marker after the directory stays where it was, counted in
// the header size, through every kind of write that leaves the directory
// room before it; a directory that grows over it leaves it out, with a note.
// Every entry keeps its data either way.
TEST(BigUpdate, AMarkerAfterTheDirectoryStaysWhereItWas) {
  // fits (40 bytes) is within b's 256-byte space. grows (300) is not, so the rest of the archive
  // moves. added makes the directory longer.
  TMemoryStream fits(Pattern(40, 5)), grows(Pattern(300, 6)), added(Pattern(20, 7));
  struct Case {
    const char* what;
    std::function<void(TfifaBIG&)> write;
    bool kept;
    std::map<std::string, std::vector<uint8_t>> changed;  // entries changed, added (or deleted: empty)
  };
  const Case cases[] = {
      {"replacement in place", [&](TfifaBIG& b) { b.Update({{1, &fits}}, {}); }, true, {{"b", fits.Data()}}},
      {"replacement that moves the rest", [&](TfifaBIG& b) { b.Update({{1, &grows}}, {}); }, true,
       {{"b", grows.Data()}}},
      {"deletion", [&](TfifaBIG& b) { b.Update({{0, nullptr}}, {}); }, true, {{"a", {}}}},
      {"directory alone", [](TfifaBIG& b) { b.WriteDirectory(false); }, true, {}},
      {"rebuild", [](TfifaBIG& b) { b.Rebuild(); }, true, {}},
      {"addition", [&](TfifaBIG& b) { b.Update({}, {{"d", &added}}); }, false, {{"d", added.Data()}}},
  };
  for (const char* magic : {"BIGF", "BIG4"}) {
    const std::vector<uint8_t> old = test::WithL253Marker(RawArchive(ThreeEntries(), 1024, magic, 0xEE));
    // The header size covers the 46-byte directory plus the 8 marker bytes, so the marker starts
    // at 46.
    const uint32_t marker_at = ReadBE32(&old[12]) - 8;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(magic) + ", " + c.what);
      std::map<std::string, std::vector<uint8_t>> want;
      // Starts from every old entry's data, then applies the case's changes. An empty vector in
      // changed removes the entry.
      for (const RawEntry& e : ThreeEntries()) want[e.name] = Slice(old, e.offset, e.offset + e.size);
      for (const auto& [name, data] : c.changed) {
        if (data.empty())
          want.erase(name);
        else
          want[name] = data;
      }
      OpenedArchive opened(old);
      auto& [dir, path, log, big] = opened;
      c.write(big);
      const std::vector<uint8_t> now = ReadFileBytes(path);
      const test::ParsedBig parsed = test::ParseBig(now);
      EXPECT_EQ(parsed.magic, magic);
      std::map<std::string, std::vector<uint8_t>> got;
      // Entries are compared by name and content, so the layout may differ from the old one.
      for (const RawEntry& e : parsed.entries) got[e.name] = Slice(now, e.offset, e.offset + e.size);
      EXPECT_EQ(got, want);
      const std::string note = Format("The 8 bytes after the directory of %s are left out: the directory has "
                                      "grown over them",
                                      path.c_str());
      if (c.kept) {
        // When the marker is kept, the header size stays at 54 both on disk and in the object.
        EXPECT_EQ(parsed.header_size, marker_at + 8);
        EXPECT_EQ(Slice(now, marker_at, marker_at + 8), test::kL253Marker);
        EXPECT_EQ(big.HeaderSize, int32_t(marker_at + 8));
        const std::vector<std::string> texts = log.Texts();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), note), 0);
      } else {
        // When the marker is dropped, the header size is just the length of the new directory.
        EXPECT_EQ(parsed.header_size, test::DirectoryBytes(parsed.entries, 0).size());
        EXPECT_EQ(log.Texts().back(), note);
      }
      // Read again, it is the archive just written.
      TfifaBIG again(path, "fifa09");
      // Parsing the written bytes again must give the same entry count and header size.
      again.ParseStream(std::make_unique<TMemoryStream>(now));
      ASSERT_EQ(again.Count, int32_t(want.size()));
      EXPECT_EQ(again.HeaderSize, int32_t(parsed.header_size));
    }
  }
}

// Each bad batch also carries an addition, so the check has to cover the whole batch before
// anything is written.
TEST(BigUpdate, RefusedBatchesLeaveTheArchiveAlone) {
  TMemoryStream s1(Pattern(20, 1)), s2(Pattern(600, 2));
  struct Case {
    const char* what;
    std::vector<TBigChange> changes;
    const char* message_part;
  };
  // Valid indexes are 0..2. A deletion of b still counts as a second change to b.
  const Case cases[] = {
      {"index past the end", {{3, &s1}}, "cannot change entry 3, the archive has 3 entries"},
      {"negative index", {{-1, nullptr}}, "cannot change entry -1, the archive has 3 entries"},
      {"same entry twice", {{1, &s2}, {0, &s1}, {1, nullptr}}, "b is changed twice in one update"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> old = RawArchive(ThreeEntries(), 1024);
    OpenedArchive opened(old);
    auto& [dir, path, log, big] = opened;
    try {
      big.Update(c.changes, {{"new", &s1}});
      ADD_FAILURE() << c.what;
    } catch (const KvrError& e) {
      // The message is the archive path, ": " and the reason.
      EXPECT_EQ(std::string(e.what()), path + ": " + c.message_part) << c.what;
    }
    // The file is unchanged, nothing is logged and Count stays 3, so validation happens before any
    // write or message.
    EXPECT_EQ(ReadFileBytes(path), old) << c.what;
    EXPECT_TRUE(log.list.empty()) << c.what;
    EXPECT_EQ(big.Count, 3);
    // The object is still good for a proper batch.
    big.Update({{0, &s1}}, {});
    EXPECT_EQ(test::ParseBig(ReadFileBytes(path)).entries[0].size, 20u);
  }
}

TEST(BigUpdate, RefusesArchivesWhoseDataIsOutOfOrder) {
  // a's data lies after b's, against directory order. Update refuses both a change and an
  // addition, while Rebuild accepts the archive.
  const std::vector<uint8_t> old = RawArchive({{"a", 512, 10}, {"b", 256, 10}}, 768);
  OpenedArchive opened(old);
  auto& [dir, path, log, big] = opened;
  TMemoryStream src(Pattern(5, 1));
  EXPECT_THROW(big.Update({{0, &src}}, {}), KvrError);
  EXPECT_THROW(big.Update({}, {{"x", &src}}), KvrError);
  EXPECT_EQ(ReadFileBytes(path), old);
  big.Rebuild();  // which puts it in order
  big.Update({{0, &src}}, {{"x", &src}});
  // Two old entries plus the added "x".
  EXPECT_EQ(big.Count, 3);
}

// The last data lies at 0x7FFFF000 = 2147479552, so the file ends at 2147479808. Adding 8192 bytes
// would end at 2147488000, which is more than 2147483647.
TEST(BigUpdate, RefusesToGrowPast2GB) {
  TempDir dir;
  std::string path = dir / "huge.big";
  const uint32_t last = 0x7FFFF000;
  std::vector<uint8_t> head = test::DirectoryBytes({{"a", 256, 10}, {"b", last, 16}}, last + 256);
  WriteFileBytes(path, head);
  fs::resize_file(path, last + 256);  // sparse
  TfifaBIG big(path, "fifa09");
  big.Open();
  TMemoryStream src(std::vector<uint8_t>(8192, 1));
  try {
    big.Update({}, {{"more", &src}});
    ADD_FAILURE() << "grew past 2 GB";
  } catch (const KvrError& e) {
    EXPECT_NE(std::string(e.what()).find("past the 2147483647 bytes its 32-bit offsets can address"),
              std::string::npos)
        << e.what();
  }
  // Neither the size nor the directory changes, and no temporary file stays in the folder.
  EXPECT_EQ(fs::file_size(path), uint64_t(last) + 256);
  std::vector<uint8_t> now(head.size());
  // Only the head is read back rather than the whole sparse file.
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(now.data()), std::streamsize(now.size()));
  EXPECT_EQ(now, head);
  EXPECT_EQ(DirListing(dir), std::vector<std::string>{"huge.big"});
}

// A source that breaks after a few bytes, like a file on a failing disk.
class BrokenStream : public TStream {
 public:
  // size is what Size reports, while Read yields only 8 bytes; the two disagree.
  explicit BrokenStream(int64_t size) : size_(size) {}
  size_t Read(void* buf, size_t n) override {
    // Once 8 bytes have been read, or after a Seek to 8 or beyond, every Read throws. A Seek back
    // below 8 makes bytes readable again.
    if (pos_ >= 8) throw KvrError("disk on fire");
    // Each call is capped at the bytes left in the first 8.
    n = std::min<size_t>(n, 8 - size_t(pos_));
    std::memset(buf, 'B', n);
    pos_ += int64_t(n);
    return n;
  }
  // Writing always throws, so any attempt to write to the source fails.
  void Write(const void*, size_t) override { throw KvrError("read-only"); }
  void Seek(int64_t pos) override { pos_ = pos; }
  int64_t Position() const override { return pos_; }
  int64_t Size() const override { return size_; }
  void SetSize(int64_t) override {}

 private:
  int64_t size_;
  int64_t pos_ = 0;
};

// The source fails after 8 bytes, both in the copy and in the append path. The file, the folder
// and the entry facts must all stay as they were, and the object must accept a later batch.
TEST(BigUpdate, AFailedUpdateLeavesTheArchiveAsItWas) {
  struct Case {
    const char* what;
    bool broken_change;  // else the broken source is an addition
    bool grow;           // the change does not fit
  };
  const Case cases[] = {
      {"rewritten change", true, true},
      {"addition after a rewritten change", false, true},
      {"addition appended in place", false, false},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> old = ThreeEntryArchive();
    OpenedArchive opened(old);
    auto& [dir, path, log, big] = opened;
    // 5000 bytes cannot fit a's 256-byte space, so the grown cases take the copy. 100 bytes
    // appended alone take the append path.
    BrokenStream broken(c.grow ? 5000 : 100);
    TMemoryStream fine(Pattern(c.grow ? 5000 : 30, 5));
    std::vector<TBigChange> changes;
    std::vector<TBigAddition> additions;
    if (c.broken_change) {
      changes.push_back({0, &broken});
    } else {
      // The fine grown change forces the copy, and the broken addition fails inside it.
      if (c.grow) changes.push_back({0, &fine});
      additions.push_back({"new", &broken});
    }
    EXPECT_THROW(big.Update(changes, additions), KvrError) << c.what;
    EXPECT_EQ(ReadFileBytes(path), old) << c.what;
    EXPECT_EQ(DirListing(dir), std::vector<std::string>{"a.big"}) << c.what;
    // The in-memory size of a is still the old 100 after the failure.
    EXPECT_EQ(big.Entries[0].Size, 100);
    TMemoryStream small(Pattern(3, 3));
    big.Update({{1, &small}}, {});
    EXPECT_EQ(test::ParseBig(ReadFileBytes(path)).entries[1].size, 3u) << c.what;
  }
}

// Replacing the archive fails while the reader holds it. The in-memory offsets must stay as they
// were, and the temporary file must be gone.
TEST(BigUpdate, AFailedRenameKeepsTheArchive) {
  const std::vector<uint8_t> old = ThreeEntryArchive();
  OpenedArchive opened(old);
  auto& [dir, path, log, big] = opened;
  TMemoryStream src(Pattern(2000, 1));
  {
    // Another reader keeps the archive busy, so it cannot be replaced.
    TFileStream reader(path, platform::Access::kRead, platform::Share::kReadWrite);
    EXPECT_THROW(big.Update({{0, &src}}, {}), KvrError);
    EXPECT_EQ(ReadFileBytes(path), old);
    EXPECT_EQ(DirListing(dir), std::vector<std::string>{"a.big"});
    EXPECT_EQ(big.Entries[1].Offset, 512);
  }
  big.Update({{0, &src}}, {});
  // Once the reader is closed, a's 2000 bytes take Align256(2000) = 2048, so b moves to 256 + 2048
  // = 2304.
  EXPECT_EQ(big.Entries[1].Offset, 256 + 2048);
  EXPECT_EQ(test::ParseBig(ReadFileBytes(path)).entries[1].offset, 256u + 2048);
}

TEST(BigUpdate, TemporaryFileLiesBesideTheArchive) {
  TempDir elsewhere(true);  // the current directory is not the archive's
  OpenedArchive opened(RawArchive(ThreeEntries(), 1024));
  auto& [dir, path, log, big] = opened;
  // Two stale names are already taken; only ".~tmp0" can be deleted while ".~tmp" is held open.
  WriteFileBytes(path + ".~tmp", Bytes("stale"));
  WriteFileBytes(path + ".~tmp0", Bytes("stale"));
  TMemoryStream src(Pattern(2000, 1));
  {
    // A busy "<archive>.~tmp" cannot be deleted: the next free name is used.
    TFileStream busy(path + ".~tmp", platform::Access::kRead, platform::Share::kReadWrite);
    big.Update({{0, &src}}, {});
  }
  EXPECT_EQ(big.TempName, path + ".~tmp0");
  // The busy stale ".~tmp" survives the first update, but the temporary file that was used does
  // not. Nothing is written to the current directory.
  EXPECT_EQ(DirListing(dir), (std::vector<std::string>{"a.big", "a.big.~tmp"}));
  EXPECT_TRUE(fs::is_empty(elsewhere.Path()));
  // b now has a 256-byte space, so 2000 bytes force another copy. With ".~tmp" free again, that
  // name is used and then removed.
  big.Update({{1, &src}}, {});
  EXPECT_EQ(big.TempName, path + ".~tmp");
  EXPECT_EQ(DirListing(dir), std::vector<std::string>{"a.big"});
}

// ---------------------------------------------------------------------------
// A plain model of the batch update, step by step as the layout is described:
// replacements that fit are written into the archive, then the archive is
// copied with the others rewritten and the additions appended.

struct ModelEntry {
  // off and size are 64-bit so that the model can hold size -1 for a deleted entry and compute
  // negative shifts.
  std::string name;
  int64_t off = 0;
  int64_t size = 0;
};

struct Model {
  Model(const std::string& p, const std::vector<uint8_t>& bytes, const std::vector<RawEntry>& entries)
      : path(p), f(bytes) {
    for (const RawEntry& x : entries) e.push_back({x.name, x.offset, x.size});
  }
  // path is only used in the expected messages.
  std::string path;
  // f is the expected file, e the expected directory, and msgs the expected messages in order.
  std::vector<uint8_t> f;
  std::vector<ModelEntry> e;
  std::vector<std::string> msgs;
};

using ModelChanges = std::vector<std::pair<int, const std::vector<uint8_t>*>>;
using ModelAdditions = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// The model's batch as streams for the archive's update.
// The sources of a batch, in memory or, given a folder, in files there that
// are opened when they are first read, as loose files are.
struct Batch {
  // Every stream pointer in changes and additions points into streams, so a Batch must outlive the
  // Update that reads it.
  Batch(const ModelChanges& model_changes, const ModelAdditions& adds, const TempDir* files = nullptr) {
    // File sources are named "src" plus the number of streams made so far, which gives each source
    // its own file.
    auto source = [&](const std::vector<uint8_t>& data) -> std::unique_ptr<TStream> {
      if (!files) return std::make_unique<TMemoryStream>(data);
      const std::string path = *files / ("src" + std::to_string(streams.size()));
      WriteFileBytes(path, data);
      return std::make_unique<TLazyFileStream>(path, platform::Access::kRead, platform::Share::kDenyWrite);
    };
    for (auto& [i, data] : model_changes) {
      // A deletion stores a null stream, so the matching change carries nullptr.
      streams.push_back(data ? source(*data) : nullptr);
      changes.push_back({i, streams.back().get()});
    }
    for (auto& [name, data] : adds) {
      streams.push_back(source(data));
      additions.push_back({name, streams.back().get()});
    }
  }
  std::vector<std::unique_ptr<TStream>> streams;
  std::vector<TBigChange> changes;
  std::vector<TBigAddition> additions;
};

// Takes the changes by value because it sorts them. Its steps mirror the layout: first the changes
// that fit, then one copy for the rest, then the additions, and finally the directory written over
// the front.
void ModelUpdate(Model& m, ModelChanges changes, const ModelAdditions& adds) {
  const int n = int(m.e.size());
  // The changes are ordered by index so that the copy can walk the file forward.
  std::stable_sort(changes.begin(), changes.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<std::pair<int, const std::vector<uint8_t>*>> kept;
  for (auto [i, src] : changes) {
    // s is -1 for a deletion.
    int64_t s = src ? int64_t(src->size()) : -1;
    // The space runs to the next entry's offset. For the last entry it is s rounded up to 256, so
    // any replacement of the last entry fits; for example, 300 bytes get 512.
    int64_t space = i < n - 1 ? m.e[i + 1].off - m.e[i].off : Align256(s);
    // The size is set now, even for deferred changes, so that deleted entries keep -1 until they
    // are erased.
    m.e[i].size = s;
    // Deletions and replacements that do not fit are left for the copy.
    if (s == -1 || s > space) {
      kept.push_back({i, src});
      continue;
    }
    m.msgs.push_back(Format("In-BIG replacing: %s [space: %d, size: %d]", m.e[i].name.c_str(), int(space), int(s)));
    size_t pos = size_t(m.e[i].off);
    auto put = [&](uint8_t b) {
      // The file grows as needed, because the last entry's padding may run past the old end.
      if (pos >= m.f.size()) m.f.resize(pos + 1);
      m.f[pos++] = b;
    };
    for (uint8_t b : *src) put(b);
    // At most 131071 zero bytes follow the new data. Any old bytes in the space beyond that stay.
    for (int64_t k = 0; k < std::min<int64_t>(space - s, 131071); ++k) put(0);
    // For the last entry the file ends right after its padding: 768 + 300 + 212 = 1280 for a
    // 300-byte c.
    if (i == n - 1) m.f.resize(pos);
  }
  // The model copies whenever there are additions or deferred changes. The class may instead
  // append additions without a copy, which is why the tests remove this message before comparing.
  const bool temp = !adds.empty() || !kept.empty();
  if (temp) m.msgs.push_back("Creating temporary file for " + m.path);
  if (!adds.empty()) {
    // Additions start at the file end rounded to 256. Each one is placed after the aligned sizes
    // of the additions before it.
    m.f.resize(size_t(Align256(int64_t(m.f.size()))), 0);
    int64_t sum = 0;
    for (auto& [name, data] : adds) {
      // These offsets are still in old-file terms; the shift and the growth below move them along
      // with the other entries.
      m.e.push_back({UnescapeName(name), int64_t(m.f.size()) + sum, int64_t(data.size())});
      sum += Align256(int64_t(data.size()));
    }
  }
  std::vector<uint8_t> t;
  int64_t shift = 0, rp = 0;
  if (temp) {
    // Only surviving entries count toward the new directory size, and that size is rounded to 256.
    int64_t dir = 16;
    for (auto& x : m.e)
      if (x.size != -1) dir += 9 + int64_t(x.name.size());
    t.assign(size_t(Align256(dir)), 0);
    // Everything from the first entry's old offset on moves by shift, which can be negative. Any
    // gap between the old directory and the first entry is dropped.
    shift = int64_t(t.size()) - m.e[0].off;
    rp = m.e[0].off;
  }
  std::vector<std::pair<int, int64_t>> growth;
  for (auto [i, src] : kept) {
    int64_t s = src ? int64_t(src->size()) : -1;
    int64_t padded = s > 0 ? Align256(s) : 0;
    m.msgs.push_back((s > 0 ? "Replacing: " : "Deleting: ") + m.e[i].name);
    // The bytes since the last deferred change, including gaps and in-place changes, are copied
    // unchanged.
    t.insert(t.end(), m.f.begin() + rp, m.f.begin() + m.e[i].off);
    if (src) {
      t.insert(t.end(), src->begin(), src->end());
      t.resize(t.size() + size_t(padded - s), 0);
    }
    // The old slot runs to the next entry's offset or to the file end.
    int64_t end = i < n - 1 ? m.e[i + 1].off : int64_t(m.f.size());
    rp = end;
    // growth is the new padded length minus the old slot. For example, b at 257 bytes gives 512 -
    // 256 = 256.
    growth.push_back({i, padded - (end - m.e[i].off)});
  }
  // The rest of the old file after the last deferred change is copied.
  if (temp && rp != int64_t(m.f.size())) t.insert(t.end(), m.f.begin() + rp, m.f.end());
  if (temp)
    for (auto& x : m.e) x.off += shift;
  // Each growth moves every entry after it, additions included, and these moves add up.
  for (auto [i, g] : growth)
    for (size_t j = size_t(i) + 1; j < m.e.size(); ++j) m.e[j].off += g;
  for (auto& [name, data] : adds) {
    m.msgs.push_back("Adding: " + name);
    t.insert(t.end(), data.begin(), data.end());
    // Each addition is padded to 256, in the order given. The message shows the escaped name,
    // while the entry holds the unescaped one.
    t.resize(t.size() + size_t(Align256(int64_t(data.size()))) - data.size(), 0);
  }
  // Without a copy, f already holds the in-place writes.
  if (temp) m.f = t;
  // Deleted entries are removed only after all offsets are settled.
  std::erase_if(m.e, [](const ModelEntry& x) { return x.size == -1; });
  std::vector<RawEntry> raw;
  for (auto& x : m.e) raw.push_back({x.name, uint32_t(x.off), uint32_t(x.size)});
  std::vector<uint8_t> d = test::DirectoryBytes(raw, uint32_t(m.f.size()));
  // The file grows if it is shorter than the directory, for instance when an archive had nothing
  // but a header.
  if (m.f.size() < d.size()) m.f.resize(d.size());
  std::copy(d.begin(), d.end(), m.f.begin());
}

TEST(BigUpdate, RandomBatchesMatchTheModel) {
  // A fixed seed makes every round repeatable.
  std::mt19937 rng(20240611);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // Counts how often each write path was taken, so that the test can show all of them were
  // exercised.
  int append_path = 0, copy_with_additions = 0, in_place_only = 0;
  TempDir dir;
  const std::string path = dir / "r.big";
  for (int round = 0; round < 300; ++round) {
    // An archive with data in directory order, gaps and junk between entries.
    const int count = pick(0, 7);
    std::vector<RawEntry> entries;
    int64_t dir_size = 16;
    for (int k = 0; k < count; ++k) {
      // Each entry repeats its own letter, which keeps names unique within an archive.
      std::string name = (pick(0, 1) ? "data/" : "") + std::string(size_t(pick(1, 40)), char('a' + k));
      entries.push_back({name, 0, 0});
      dir_size += 9 + int64_t(name.size());
    }
    // A quarter of the archives have extra junk between the directory and the first entry.
    int64_t pos = Align256(dir_size) + (pick(0, 3) == 0 ? pick(1, 600) : 0);
    for (RawEntry& e : entries) {
      e.offset = uint32_t(pos);
      // One entry in ten is over 131000 bytes, so the 131071-byte cap on padding comes into play.
      e.size = uint32_t(pick(0, 9) == 0 ? pick(131000, 300000) : pick(0, 900));
      // Entries are either 256-aligned or separated by up to 500 junk bytes.
      pos += pick(0, 2) ? Align256(e.size) : int64_t(e.size) + pick(0, 500);
    }
    const size_t file_size = size_t(pos + (pick(0, 3) == 0 ? pick(1, 300) : 0));
    std::vector<uint8_t> bytes = RawArchive(entries, file_size, "BIGF", uint8_t(pick(1, 255)));
    WriteFileBytes(path, bytes);

    // A batch of changes and additions.
    std::vector<std::vector<uint8_t>> datas;
    // model_changes holds pointers into datas. With at most 7 entries this capacity is never
    // exceeded, so push_back does not move the vectors.
    datas.reserve(32);
    ModelChanges model_changes;
    for (int k = 0; k < count; ++k) {
      if (pick(0, 2) != 0) continue;
      // The last entry has no next offset, so 1000 is only a range for choosing sizes.
      int64_t space = k < count - 1 ? entries[k + 1].offset - entries[k].offset : 1000;
      // Kind 0 deletes, 1 fits exactly, 2 overflows by 1..700 bytes, 3 empties the entry, and 4 or
      // 5 picks a size within the space.
      int kind = pick(0, 5);
      if (kind == 0) {
        model_changes.push_back({k, nullptr});
        continue;
      }
      int64_t size = kind == 1 ? space : kind == 2 ? space + pick(1, 700) : kind == 3 ? 0 : pick(0, int(space));
      datas.push_back(Pattern(size_t(size), uint8_t(round + k)));
      model_changes.push_back({k, &datas.back()});
    }
    // Update gets the changes in any order, while the model sorts them.
    std::shuffle(model_changes.begin(), model_changes.end(), rng);
    ModelAdditions adds;
    // Additions appear in a quarter of the rounds, 1 to 3 at a time. round * 10 + k keeps their
    // names unique, and some carry an escaped slash.
    for (int k = pick(0, 3) == 0 ? pick(1, 3) : 0; k > 0; --k)
      adds.push_back({(pick(0, 1) ? "new[slash]" : "n") + std::to_string(round * 10 + k) +
                          std::string(size_t(pick(0, 30)), 'x'),
                      Pattern(size_t(pick(0, 700)), uint8_t(k))});

    Model m(path, bytes, entries);
    ModelUpdate(m, model_changes, adds);

    Batch batch(model_changes, adds);
    MessageLog log;
    {
      // The scope closes the archive before the file is read back.
      TfifaBIG big(path, "fifa09");
      big.Eventer = &log.eventer;
      big.Open();
      big.Update(batch.changes, batch.additions);
      ASSERT_EQ(big.Count, int(m.e.size())) << round;
      for (size_t k = 0; k < m.e.size(); ++k) {
        EXPECT_EQ(big.Entries[k].Name, m.e[k].name) << round;
        EXPECT_EQ(big.Entries[k].Offset, m.e[k].off) << round;
        EXPECT_EQ(big.Entries[k].Size, m.e[k].size) << round;
      }
    }
    if (ReadFileBytes(path) != m.f) {
      // Enough to replay the round by hand.
      std::string desc;
      for (auto& e : entries)
        desc += " [" + e.name + " " + std::to_string(e.offset) + " " + std::to_string(e.size) + "]";
      desc += " file " + std::to_string(file_size) + "; changes";
      for (auto& [i, d] : model_changes) desc += " " + std::to_string(i) + ":" + (d ? std::to_string(d->size()) : "-");
      desc += "; adds";
      for (auto& [nm, d] : adds) desc += " " + nm + ":" + std::to_string(d.size());
      FAIL() << "round " << round << desc;
    }
    TfifaBIG again(path, "fifa09");
    again.Open();
    EXPECT_EQ(again.Count, int(m.e.size()));

    // Messages agree, except that appending in place needs no temporary file.
    std::vector<std::string> want = m.msgs, got = log.Texts();
    // std::erase returns the number of elements removed, which tells whether each side announced a
    // copy.
    bool model_temp = std::erase(want, "Creating temporary file for " + path) > 0;
    bool used_temp = std::erase(got, "Creating temporary file for " + path) > 0;
    EXPECT_EQ(got, want) << round;
    // No copy in the model means only in-place writes. A model copy that the class skipped means
    // the append path.
    if (!model_temp) ++in_place_only;
    else if (!used_temp) ++append_path;
    else if (!adds.empty()) ++copy_with_additions;
    EXPECT_EQ(DirListing(dir), std::vector<std::string>{"r.big"});
  }
  // Every path was taken.
  EXPECT_GT(append_path, 5);
  EXPECT_GT(copy_with_additions, 5);
  EXPECT_GT(in_place_only, 5);
}

// Batches whose data runs past the blocks the output is gathered in, through
// the copy (a grown replacement, a deletion, additions), through the append
// in place (additions alone, the directory keeping its place) and in place
// (the last entry shrinks). Sources in memory and in files, which the system
// copies: the same bytes and the same facts of the new entries.
TEST(BigUpdate, LargeOddBatchesMatchTheModel) {
  TempDir dir, files;
  const std::string path = dir / "l.big";
  // grown is 1048909 bytes, more than the 600064 bytes of bb's space, so it moves the rest.
  const std::vector<uint8_t> grown = Pattern((1u << 20) + 333, 9);
  std::vector<uint8_t> shrunk = Pattern((1u << 20) - 3, 8);
  shrunk[0] = 0x10, shrunk[1] = 0xFB;  // a compressed header, whose facts are learnt from the head
  // The additions are 2 MiB + 1, 77 and 1 MiB - 7 bytes, so the first and last run past 1 MiB.
  const ModelAdditions adds = {
      {"n[slash]one", Pattern((2u << 20) + 1, 5)}, {"n2", Pattern(77, 6)}, {"n3", Pattern((1u << 20) - 7, 7)}};
  struct Case {
    const char* what;
    ModelChanges changes;
    bool copies;
  } const kCases[] = {
      {"copy", {{1, &grown}, {3, nullptr}}, true},
      {"append", {}, false},
      {"in place", {{3, &shrunk}}, false},
  };
  // Facts found with memory sources are the reference for the same case read from files. The
  // memory run comes first in the loop.
  std::map<std::string, std::vector<std::pair<int, uint32_t>>> facts_from_memory;
  for (const Case& c : kCases) for (const bool from_files : {false, true}) {
    SCOPED_TRACE(std::string(c.what) + (from_files ? ", from files" : ", from memory"));
    // Each run starts from a fresh packed archive written at the same path.
    const std::vector<uint8_t> bytes = test::PackedArchive(
        {{"a", Pattern(1000, 1)}, {"bb", Pattern(600001, 2)}, {"c", Pattern(3, 3)}, {"d", Pattern(1500001, 4)}});
    WriteFileBytes(path, bytes);
    Model m(path, bytes, test::ParseBig(bytes).entries);
    // The in-place case gets no additions, so shrinking the last entry needs no copy.
    const ModelAdditions& with = std::string(c.what) == "in place" ? ModelAdditions{} : adds;
    ModelUpdate(m, c.changes, with);

    Batch batch(c.changes, with, from_files ? &files : nullptr);
    MessageLog log;
    std::vector<std::pair<int, uint32_t>> facts;
    {
      TfifaBIG big(path, "fifa09");
      big.Eventer = &log.eventer;
      big.Open();
      big.Update(batch.changes, batch.additions);
      // Records each entry's State and Size facts while the archive object still exists.
      for (const TBigEntry& e : big.Entries) facts.push_back({e.Facts.State, e.Facts.Size});
    }
    EXPECT_TRUE(ReadFileBytes(path) == m.f);
    if (!from_files) facts_from_memory[c.what] = facts;
    else EXPECT_EQ(facts, facts_from_memory[c.what]);
    std::vector<std::string> texts = log.Texts();
    // Only the copying case may announce a temporary file. The model always announces one when
    // additions are present, so its message is removed before the lists are compared.
    EXPECT_EQ(std::erase(texts, "Creating temporary file for " + path) > 0, c.copies);
    std::erase(m.msgs, "Creating temporary file for " + path);
    EXPECT_EQ(texts, m.msgs);
    EXPECT_EQ(DirListing(dir), std::vector<std::string>{"l.big"});
  }
}

}  // namespace
}  // namespace kvr
