/*
 * Builds small archives in temporary directories, opens them with TfifaBIG and checks the parsed
 * directory, name lookups, extraction to disk, name escaping, FAT entries and the writing paths.
 * Archives come from RawArchive (entries given as name, offset and size, plus the file size and an
 * optional magic) or PackedArchive (names with their data). Each archive is opened by path and
 * game string through Open, or handed a stream through ParseStream, before any lookup or
 * extraction. Messages are caught by pointing big.Eventer at a MessageLog before the call that
 * emits them. Faults are injected through the platform fault plan, and read-only opens are checked
 * to leave the file untouched.
 */
#include "formats/big_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "base/byte_order.h"
#include "base/error.h"
#include "base/text.h"
#include "big_test_util.h"
#include "formats/fat_hash.h"
#include "formats/name_escape.h"
#include "formats/refpack.h"
#include "formats/refpack_files.h"
#include "platform/fault_injection.h"
#include "platform/file_stream.h"
#include "platform/fs.h"
#include "test_util.h"

namespace kvr {
namespace {

using test::Bytes;
using test::MessageLog;
using test::RawArchive;
using test::RawEntry;
using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;

// WriteDirectory on a fresh archive writes only the header, zero-padded to 256 bytes: the magic,
// the archive size as little-endian, then the count and header size as big-endian, which is how
// the expected buffer is built.
TEST(BigArchive, NewEmptyArchiveIs256Bytes) {
  TempDir dir;
  TfifaBIG big(dir / "new.big", "fifa09");
  big.CreateEmpty();
  big.WriteDirectory(true);
  std::vector<uint8_t> want(256, 0);
  std::memcpy(want.data(), "BIGF", 4);
  WriteLE32(&want[4], 256);
  WriteBE32(&want[8], 0);
  WriteBE32(&want[12], 16);
  EXPECT_EQ(ReadFileBytes(dir / "new.big"), want);
  // Count, HeaderSize and ArchiveSize in memory must agree with what was just written.
  EXPECT_EQ(big.Count, 0);
  EXPECT_EQ(big.HeaderSize, 16);
  EXPECT_EQ(big.ArchiveSize, 256u);
}

// Both magics parse to the same directory, and WriteDirectory(false) writes back the magic that
// was read rather than forcing one.
TEST(BigArchive, OpensBothMagicsAndKeepsBig4) {
  TempDir dir;
  for (const char* magic : {"BIGF", "BIG4"}) {
    std::string path = dir / (std::string(magic) + ".big");
    WriteFileBytes(path, RawArchive({{"a", 256, 3}, {"b/c", 512, 10}}, 768, magic));
    TfifaBIG big(path, "fifa09");
    big.Open();
    ASSERT_EQ(big.Count, 2);
    EXPECT_EQ(big.Entries[1].Name, "b/c");
    EXPECT_EQ(big.Entries[1].Offset, 512);
    EXPECT_EQ(big.Entries[1].Size, 10);
    big.WriteDirectory(false);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ReadFileBytes(path).data()), 4), magic);
  }
}

// A directory that ends right at the 16-byte header is a valid empty archive, not an error.
TEST(BigArchive, HeaderOnlyArchiveHasNoEntries) {
  TempDir dir;
  WriteFileBytes(dir / "h.big", test::DirectoryBytes({}, 16));
  TfifaBIG big(dir / "h.big", "fifa09");
  big.Open();
  EXPECT_EQ(big.Count, 0);
  EXPECT_TRUE(big.Entries.empty());
}

TEST(BigArchive, ZeroOffsetsPointAtTheNextDataWithANoteEach) {
  struct Case {
    std::vector<uint32_t> offsets;
    size_t file_size;
    std::vector<int32_t> want;
    int notes;
  };
  // Traced: in the first case entries 1 and 2 have offset 0 and no later entry has data, so both
  // take the file size 2000, with a note each. In the second, entry 1 takes entry 2's offset 1024.
  // In the third, entry 0 takes entry 1's offset 512. Sizes stay 4 throughout.
  const Case cases[] = {
      {{256, 0, 0}, 2000, {256, 2000, 2000}, 2},
      {{256, 0, 1024}, 2048, {256, 1024, 1024}, 1},
      {{0, 512, 768}, 1024, {512, 512, 768}, 1},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::vector<RawEntry> entries;
    for (size_t k = 0; k < c.offsets.size(); ++k) entries.push_back({"e" + std::to_string(k), c.offsets[k], 4});
    std::string path = dir / "z.big";
    WriteFileBytes(path, RawArchive(entries, c.file_size));
    MessageLog log;
    TfifaBIG big(path, "fifa09");
    // The Eventer must be set before Open, because the notes are emitted while the directory is
    // read.
    big.Eventer = &log.eventer;
    big.Open();
    std::vector<int32_t> got;
    for (const TBigEntry& e : big.Entries) {
      got.push_back(e.Offset);
      EXPECT_EQ(e.Size, 4);
    }
    EXPECT_EQ(got, c.want);
    ASSERT_EQ(int(log.list.size()), c.notes);
    for (const auto& [level, text] : log.list) {
      EXPECT_EQ(level, elNote);
      // Each note must begin with the fixed text at position 0 and name the archive path after "
      // in ".
      EXPECT_EQ(text.rfind("File offset corrected for e", 0), 0u) << text;
      EXPECT_NE(text.find(" in " + path), std::string::npos) << text;
    }
  }
  // The notes name the entries, last first.
  std::string path = dir / "z.big";
  WriteFileBytes(path, RawArchive({{"a", 256, 1}, {"b", 0, 1}, {"c", 0, 1}}, 600));
  MessageLog log;
  TfifaBIG big(path, "fifa09");
  big.Eventer = &log.eventer;
  big.Open();
  // The notes run from entry c back to entry b, the reverse of directory order.
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"File offset corrected for c in " + path,
                                                   "File offset corrected for b in " + path}));
}

// IndexOf accepts the escaped name that extraction writes as well as the raw stored name. With two
// equal names it returns the lower index, and case must match exactly.
TEST(BigArchive, IndexOfUnescapesAndIsCaseSensitive) {
  TempDir dir;
  WriteFileBytes(dir / "a.big", RawArchive({{"data/cmn/be/script.bin", 256, 5},
                                            {"x\\y:z", 512, 5},
                                            {"data/cmn/be/script.bin", 768, 5}},
                                           1024));
  TfifaBIG big(dir / "a.big", "fifa09");
  big.Open();
  EXPECT_EQ(big.IndexOf("data[slash]cmn[slash]be[slash]script.bin"), 0);  // first of two
  EXPECT_EQ(big.IndexOf("data/cmn/be/script.bin"), 0);
  EXPECT_EQ(big.IndexOf("DATA[slash]CMN[slash]BE[slash]SCRIPT.BIN"), -1);
  EXPECT_EQ(big.IndexOf("x[backslash]y[colon]z"), 1);
  EXPECT_EQ(big.IndexOf("missing"), -1);
  // The index follows direct edits of the list.
  big.Entries.push_back({"late", 1024, 0});
  EXPECT_EQ(big.IndexOf("late"), 3);
  big.Entries[1].Name = "renamed";
  big.InvalidateIndex();
  EXPECT_EQ(big.IndexOf("renamed"), 1);
  EXPECT_EQ(big.IndexOf("x[backslash]y[colon]z"), -1);
}

TEST(BigArchive, ManyLookupsInALargeDirectory) {
  TempDir dir;
  std::vector<RawEntry> entries;
  // Names come from k % 140000, so f0 to f9999 each appear twice, at k and at k + 140000. Lookups
  // must still return the first of the two.
  for (int k = 0; k < 150000; ++k) entries.push_back({"data/f" + std::to_string(k % 140000) + ".bin", 0, 0});
  // The file size equals the directory length, so every zero offset is corrected to the end of the
  // file and no data is needed.
  WriteFileBytes(dir / "l.big", RawArchive(entries, test::DirectoryBytes(entries, 0).size()));
  TfifaBIG big(dir / "l.big", "fifa09");
  big.Open();
  ASSERT_EQ(big.Count, 150000);
  for (int k = 0; k < 20000; ++k) {
    // Since k stays below 20000, want is exactly 7k, from 0 to 139993. Each probe's expected index
    // equals the number in its name.
    int want = (k * 7) % 140000;
    ASSERT_EQ(big.IndexOf("data[slash]f" + std::to_string(want) + ".bin"), want);
  }
  // No name f140000 exists, because k % 140000 never reaches it.
  EXPECT_EQ(big.IndexOf("data/f140000.bin"), -1);
}

TEST(BigArchive, ExtractsUnderEscapedOrExternalNames) {
  TempDir dir;
  std::vector<RawEntry> entries = {{"data/cmn/be/script.bin", 256, 300}, {"empty", 768, 0}};
  std::vector<uint8_t> bytes = RawArchive(entries, 1024);
  WriteFileBytes(dir / "a.big", bytes);
  std::filesystem::create_directory(dir / "out");
  TfifaBIG big(dir / "a.big", "fifa09");
  big.Open();
  // The third argument false extracts the bytes as stored (the expanding tests pass true). An
  // empty last argument writes under the escaped stored name.
  big.ExtractEntry(0, dir / "out", false, "");
  // Bytes 256 to 555 of the archive are entry 0's 300 stored bytes.
  EXPECT_EQ(ReadFileBytes(dir / "out/data[slash]cmn[slash]be[slash]script.bin"),
            std::vector<uint8_t>(bytes.begin() + 256, bytes.begin() + 556));
  big.ExtractEntry(0, dir / "out", false, "renamed.bin");
  EXPECT_EQ(ReadFileBytes(dir / "out/renamed.bin").size(), 300u);
  // An existing read-only target is overwritten.
  std::filesystem::permissions(dir / "out/renamed.bin", std::filesystem::perms::owner_read);
  // Entry 1 is empty, so the read-only file is replaced by a zero-length one rather than refused.
  big.ExtractEntry(1, dir / "out", false, "renamed.bin");
  EXPECT_TRUE(ReadFileBytes(dir / "out/renamed.bin").empty());
  big.ExtractAll(dir / "out", false);
  EXPECT_TRUE(ReadFileBytes(dir / "out/empty").empty());
  // Index 2 is past the two entries, so ExtractEntry throws instead of writing anything.
  EXPECT_THROW(big.ExtractEntry(2, dir / "out", false, ""), KvrError);
}

// Every entry lands in one file under its escaped name, holding exactly its
// stored bytes: new targets, targets that exist (longer, read-only), an entry
// larger than one copy block, empty entries and a corrected zero offset.
TEST(BigArchive, ExtractAllWritesEveryEntryAsStored) {
  namespace fs = std::filesystem;
  TempDir dir;
  // Entry 0 runs from 256 to 1052929, which stays below entry a\b:c at 1200000. The entry with
  // offset 0 is corrected to the offset of the next entry, "last", at 1200400. The file size
  // 1201300 covers last's 777 bytes, which end at 1201177.
  std::vector<RawEntry> entries = {{"data/cmn/be/script.bin", 256, (1u << 20) + 4097},
                                   {"a\\b:c", 1200000, 3},
                                   {"empty", 1200100, 0},
                                   {"zero offset", 0, 5},
                                   {"last", 1200400, 777}};
  std::vector<uint8_t> bytes = RawArchive(entries, 1201300);
  WriteFileBytes(dir / "a.big", bytes);
  const std::string out = dir / "out";
  fs::create_directory(out);
  struct Want {
    const char* file;
    size_t from, size;
  } const kWant[] = {{"data[slash]cmn[slash]be[slash]script.bin", 256, (1u << 20) + 4097},
                     {"a[backslash]b[colon]c", 1200000, 3},
                     {"empty", 0, 0},
                     {"zero offset", 1200400, 5},  // the next entry's data
                     {"last", 1200400, 777}};
  // check fails if the directory holds any extra file, such as a leftover temporary, or if a
  // target differs from its slice of the archive, such as an old longer file that was only partly
  // overwritten.
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names.size(), std::size(kWant));
    for (const Want& w : kWant)
      EXPECT_TRUE(ReadFileBytes(out + "/" + w.file) ==
                  std::vector<uint8_t>(bytes.begin() + long(w.from), bytes.begin() + long(w.from + w.size)))
          << w.file;
  };
  TfifaBIG big(dir / "a.big", "fifa09");
  big.Open();
  big.ExtractAll(out, false);
  check("new targets");

  // A 5000-byte "last" is longer than the entry's 777 bytes, so extraction must truncate it. The
  // read-only "empty" must still be replaced.
  WriteFileBytes(out + "/last", std::vector<uint8_t>(5000, 0xAB));
  fs::permissions(out + "/empty", fs::perms::owner_read);
  big.ExtractAll(out, false);
  check("existing targets");

  // A directory in the way is a warning for its entry alone; it stays, and
  // the entries after it are extracted.
  fs::remove(out + "/empty");
  // A directory now sits where "empty" goes, and "last" is removed, so the run must both warn
  // about one entry and still write a later one.
  fs::create_directory(out + "/empty");
  fs::remove(out + "/last");
  MessageLog log;
  big.Eventer = &log.eventer;
  big.ExtractAll(out, false);
  // The expected text joins with platform::kPathDelim, so it holds on either separator. The
  // trailing reason is the platform's text for a directory target.
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Error extracting 'empty' from " + big.FileName +
                                                  ": Cannot create file \"" + out + platform::kPathDelim +
                                                  "empty\". Is a directory"});
  EXPECT_TRUE(fs::is_directory(out + "/empty"));
  EXPECT_TRUE(ReadFileBytes(out + "/last") == std::vector<uint8_t>(bytes.begin() + 1200400, bytes.begin() + 1201177));
}

// The names of the files in a directory, sorted.
std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorted so that comparisons do not depend on the order directory iteration happens to give.
  std::sort(names.begin(), names.end());
  return names;
}

// An entry whose name cannot be a file's name in the target directory is a
// warning that names the entry, the archive and the reason, and the entries
// after it are extracted. Windows refuses more names than POSIX, where they
// are extracted like any other.
TEST(BigArchive, ExtractAllWarnsOfUnusableNamesAndGoesOn) {
  namespace fs = std::filesystem;
  // Windows is recognised by its path separator, which is the only platform difference these cases
  // need.
  const bool windows = platform::kPathDelim == '\\';
  const std::string long_name(300, 'n');
  struct Case {
    std::string name;
    std::string reason;  // the start of the reason; empty: extracted
  };
  const std::string kDirNote = "' names a directory, not a file";
  // An empty reason means the name is extracted like any other on this platform. For the
  // 300-character name only the fixed start is compared, because the platform's own error follows.
  // COM10 and console are expected to extract even on Windows.
  const Case kCases[] = {
      {"", "the name is empty"},
      {".", "'." + kDirNote},
      {"..", "'.." + kDirNote},
      {long_name, "Cannot create file \""},  // the platform's own reason follows
      {"CON", windows ? "'CON' is a device name on Windows" : ""},
      {"lpt9.txt", windows ? "'lpt9.txt' is a device name on Windows" : ""},
      {"Nul .dat", windows ? "'Nul .dat' is a device name on Windows" : ""},
      {"end.", windows ? "Windows would drop the dot or space that ends 'end.'" : ""},
      {"end ", windows ? "Windows would drop the dot or space that ends 'end '" : ""},
      {"COM10", ""},
      {"console", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("name '" + c.name.substr(0, 20) + "'");
    TempDir dir;
    // The doubtful name sits between two good entries, so the test sees whether extraction goes on
    // past it.
    std::vector<uint8_t> bytes = RawArchive({{"first", 256, 10}, {c.name, 512, 20}, {"last", 768, 30}}, 1024);
    WriteFileBytes(dir / "a.big", bytes);
    // The target is nested under sub, so a name such as ".." that reached the parent would show up
    // in the check of sub below.
    const std::string out = dir / "sub/out";
    fs::create_directories(out);
    TfifaBIG big(dir / "a.big", "fifa09");
    big.Open();
    MessageLog log;
    big.Eventer = &log.eventer;
    big.ExtractAll(out, false);

    std::vector<std::string> want = {"first", "last"};
    if (c.reason.empty()) {
      want.push_back(c.name);
      EXPECT_TRUE(log.list.empty()) << log.Texts()[0];
      EXPECT_EQ(ReadFileBytes(out + "/" + c.name).size(), 20u);
    } else {
      ASSERT_EQ(log.list.size(), 1u);
      EXPECT_EQ(log.list[0].first, elWarning);
      const std::string start = "Error extracting '" + c.name + "' from " + big.FileName + ": " + c.reason;
      EXPECT_EQ(log.list[0].second.substr(0, start.size()), start) << log.list[0].second;
      // ExtractAll turns the same failure into a warning and continues. ExtractEntry on that one
      // entry must throw instead.
      EXPECT_THROW(big.ExtractEntry(1, out, false, ""), KvrError);
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(NamesIn(out), want);
    // sub must hold only out, which proves nothing was written one level up.
    EXPECT_EQ(NamesIn(dir / "sub"), std::vector<std::string>{"out"});
    EXPECT_EQ(ReadFileBytes(out + "/last"), std::vector<uint8_t>(bytes.begin() + 768, bytes.begin() + 798));
  }
}

// What the tests below plant in the target directory points into a
// directory of its own, which must come out of the extraction unchanged:
// every name, its bytes and its permissions.
std::map<std::string, std::string> Outside(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> seen;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // symlink_status reads each path itself without following links. Directories are marked '/',
    // and files add their text after ':'. A change of mode, content or set of names therefore
    // changes the map.
    const std::string perms = std::to_string(int(e.symlink_status().permissions()));
    seen[e.path().string()] = perms + (e.is_regular_file() ? ":" + test::ReadFileText(e.path().string()) : "/");
  }
  return seen;
}

// A link in the target directory, whatever it points at, is replaced by the
// extracted file; what it points at stays as it was. The same for a single
// entry and for all of them.
TEST(BigArchive, ExtractReplacesLinksWithoutFollowingThem) {
  namespace fs = std::filesystem;
  // GTEST_SKIP on Windows leaves the rest of this test unrun there.
  if (platform::kPathDelim == '\\')
    GTEST_SKIP() << "symbolic links are a POSIX test: under Wine a Linux link is seen as what it points at";
  struct Case {
    const char* what;
    void (*plant)(const std::string& outside, const std::string& link);
  } const kCases[] = {
      {"link to a file outside",
       [](const std::string& outside, const std::string& link) {
         test::WriteFileText(outside + "/victim", "keep me");
         fs::create_symlink(outside + "/victim", link);
       }},
      {"link to a read-only file outside",
       [](const std::string& outside, const std::string& link) {
         test::WriteFileText(outside + "/victim", "keep me");
         fs::permissions(outside + "/victim", fs::perms::owner_read);
         fs::create_symlink(outside + "/victim", link);
       }},
      {"dangling link",
       [](const std::string& outside, const std::string& link) { fs::create_symlink(outside + "/missing", link); }},
      {"link to a directory outside",
       [](const std::string& outside, const std::string& link) {
         fs::create_directory(outside + "/d");
         test::WriteFileText(outside + "/d/a", "keep me");
         fs::create_directory_symlink(outside + "/d", link);
       }},
      {"relative link to the parent's file",
       [](const std::string& outside, const std::string& link) {
         test::WriteFileText(outside + "/victim", "keep me");
         // A relative target resolved from out/ goes up one level and reaches outside/victim.
         fs::create_symlink("../outside/victim", link);
       }},
  };
  for (const Case& c : kCases) {
    for (const bool all : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (all ? ", ExtractAll" : ", ExtractEntry"));
      TempDir dir;
      std::vector<uint8_t> bytes = RawArchive({{"a", 256, 40}, {"b", 512, 7}}, 1024);
      WriteFileBytes(dir / "a.big", bytes);
      fs::create_directory(dir / "out");
      fs::create_directory(dir / "outside");
      // The link is planted at out/a, exactly where entry a is extracted.
      c.plant(dir / "outside", dir / "out/a");
      const auto before = Outside(dir / "outside");
      TfifaBIG big(dir / "a.big", "fifa09");
      big.Open();
      MessageLog log;
      big.Eventer = &log.eventer;
      if (all)
        big.ExtractAll(dir / "out", false);
      else
        big.ExtractEntry(0, dir / "out", false, "");
      // Replacing a link is a normal extraction, so no warning is expected in any case.
      EXPECT_TRUE(log.list.empty()) << log.Texts()[0];
      EXPECT_EQ(Outside(dir / "outside"), before);
      EXPECT_FALSE(fs::is_symlink(dir / "out/a"));
      EXPECT_EQ(ReadFileBytes(dir / "out/a"), std::vector<uint8_t>(bytes.begin() + 256, bytes.begin() + 296));
      // ExtractEntry writes only entry a, while ExtractAll also writes b.
      EXPECT_EQ(NamesIn(dir / "out"), (all ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{"a"}));
    }
  }
}

// An existing target is replaced only by a complete file: a copy that fails
// leaves it whole (and the copy ends the extraction), a rename that fails is
// a warning; no file is left beside it. A new target that fails half way is
// not left behind.
TEST(BigArchive, ExtractKeepsTheOldFileWhenReplacingFails) {
  namespace fs = std::filesystem;
  using platform::FaultAction;
  using platform::FaultOp;
  TempDir dir;
  std::vector<uint8_t> bytes = RawArchive({{"a", 256, 40}, {"b", 512, 7}}, 1024);
  WriteFileBytes(dir / "a.big", bytes);
  const std::string out = dir / "out";
  fs::create_directory(out);
  TfifaBIG big(dir / "a.big", "fifa09");
  big.Open();
  MessageLog log;
  big.Eventer = &log.eventer;

  test::WriteFileText(out + "/a", "old");
  // The write fault is limited to paths under out. Copying entry a into its replacement fails,
  // ExtractAll throws and stops, and b is never extracted.
  platform::SetFaultPlan(FaultOp::kWrite, 1, FaultAction::kFail, out);
  EXPECT_THROW(big.ExtractAll(out, false), KvrError);
  // The plan is cleared before the checks, so the reads below are not affected by it.
  platform::ClearFaultPlan();
  EXPECT_EQ(test::ReadFileText(out + "/a"), "old");
  // Only a remains, still "old": no partial replacement is left beside it.
  EXPECT_EQ(NamesIn(out), std::vector<std::string>{"a"});

  // A failed rename of the finished copy is only a warning for entry a. The old text stays, b is
  // still extracted, and no temporary remains.
  platform::SetFaultPlan(FaultOp::kRename, 1, FaultAction::kFail, out);
  big.ExtractAll(out, false);
  platform::ClearFaultPlan();
  ASSERT_EQ(log.list.size(), 1u);
  EXPECT_EQ(log.list[0].second, "Error extracting 'a' from " + big.FileName + ": Injected fault");
  EXPECT_EQ(test::ReadFileText(out + "/a"), "old");
  EXPECT_EQ(NamesIn(out), (std::vector<std::string>{"a", "b"}));

  fs::remove(out + "/b");
  // b was removed first, so this is a new target. The failed write must not leave a partial b.
  platform::SetFaultPlan(FaultOp::kWrite, 1, FaultAction::kFail, out);
  EXPECT_THROW(big.ExtractEntry(1, out, false, ""), KvrError);
  platform::ClearFaultPlan();
  EXPECT_EQ(NamesIn(out), std::vector<std::string>{"a"});
}

// Expanding on extraction: data that does not decode is left as stored with
// a warning, and the entries after it are still extracted.
TEST(BigArchive, ExtractionThatExpandsWarnsOfDataThatDoesNotDecode) {
  namespace fs = std::filesystem;
  TempDir dir;
  const std::vector<uint8_t> text(3000, 'k');
  // Declares 4096 bytes and holds none, per the comment on this line.
  const std::vector<uint8_t> cut = {0x10, 0xFB, 0x00, 0x10, 0x00};  // declares 4096 bytes, holds none
  const std::vector<uint8_t> plain = Bytes("plain");
  WriteFileBytes(dir / "a.big",
                 test::PackedArchive({{"cut.bin", cut}, {"good.bin", Compress(text.data(), text.size())},
                                      {"plain.bin", plain}}));
  const std::string out = dir / "out";
  fs::create_directory(out);
  const std::string reason = "Corrupt compressed data: the stream ends 4096 bytes before its declared size";
  const std::string cut_target = out + platform::kPathDelim + "cut.bin";

  MessageLog log;
  TfifaBIG big(dir / "a.big", "fifa09");
  big.Eventer = &log.eventer;
  big.Open();
  // Passing true expands on extraction. good.bin comes from Compress and must expand to text,
  // while plain.bin is not compressed and is written as is.
  big.ExtractAll(out, true);
  EXPECT_EQ(ReadFileBytes(cut_target), cut);
  EXPECT_EQ(ReadFileBytes(out + "/good.bin"), text);
  EXPECT_EQ(ReadFileBytes(out + "/plain.bin"), plain);
  ASSERT_EQ(log.list.size(), 1u);
  EXPECT_EQ(log.list[0].first, elWarning);
  // The warning names the target path written on disk, not the entry's stored name.
  EXPECT_EQ(log.list[0].second, "Decompressing " + cut_target + " failed: " + reason);

  // With no one to tell, the error goes to the caller.
  big.Eventer = nullptr;
  // With Eventer null, ExtractEntry throws the bare reason, without the path prefix used in the
  // warning.
  try {
    big.ExtractEntry(0, out, true, "");
    FAIL() << "no error";
  } catch (const KvrError& e) {
    EXPECT_EQ(std::string(e.what()), reason);
  }
  // The target still holds the stored bytes, unexpanded.
  EXPECT_EQ(ReadFileBytes(cut_target), cut);
}

// Expanding on extraction reads every RefPack form; another compressor's
// data is extracted as stored, with a warning.
TEST(BigArchive, ExtractionThatExpandsReadsEveryRefPackForm) {
  namespace fs = std::filesystem;
  TempDir dir;
  const std::vector<uint8_t> text(3000, 'v');
  const std::vector<uint8_t> packed = Compress(text.data(), text.size());
  std::vector<uint8_t> other = packed;
  // Changing the first byte to 0x30 makes the data one that extraction reports as not
  // RefPack-compressed, so it is written unchanged.
  other[0] = 0x30;
  WriteFileBytes(dir / "a.big", test::PackedArchive({{"x11.bin", test::RefPackVariant(packed, 0x11)},
                                                     {"x30.bin", other},
                                                     {"x91.bin", test::RefPackVariant(packed, 0x91, true)}}));
  const std::string out = dir / "out";
  fs::create_directory(out);
  MessageLog log;
  TfifaBIG big(dir / "a.big", "fifa09");
  big.Eventer = &log.eventer;
  big.Open();
  big.ExtractAll(out, true);
  EXPECT_EQ(ReadFileBytes(out + "/x11.bin"), text);
  EXPECT_EQ(ReadFileBytes(out + "/x91.bin"), text);
  EXPECT_EQ(ReadFileBytes(out + "/x30.bin"), other);
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Decompressing " + out + platform::kPathDelim +
                                                  "x30.bin skipped: not RefPack-compressed"});
  // The FAT keeps today's test: only 0x10 0xFB counts as compressed.
  EXPECT_EQ(big.MakeFatEntry(0).Compressed, 0u);
  EXPECT_EQ(big.MakeFatEntry(0).Size, big.Entries[0].Size);
}

// The first entry of a name is extracted, as every lookup finds it; later
// ones, and names that land on the same file, are skipped with a warning
// naming both entries. Across the archives of one run too.
TEST(BigArchive, ExtractAllKeepsTheFirstEntryOfAName) {
  namespace fs = std::filesystem;
  TempDir dir;
  // Entries 2 and 4 repeat entry 0's name. Entry 3's name escapes to itself, since EscapeName
  // leaves brackets alone, and so it lands on the same file as entry 0's escaped name.
  WriteFileBytes(dir / "a.big", test::PackedArchive({{"d/x.bin", Bytes("first")},
                                                     {"y.bin", Bytes("y")},
                                                     {"d/x.bin", Bytes("second")},
                                                     {"d[slash]x.bin", Bytes("escaped")},
                                                     {"d/x.bin", Bytes("third")}}));
  WriteFileBytes(dir / "b.big", test::PackedArchive({{"y.bin", Bytes("y from b")}, {"z.bin", Bytes("z")}}));
  const std::string out = dir / "out";
  fs::create_directory(out);
  MessageLog log;
  TfifaBIG a(dir / "a.big", "fifa09"), b(dir / "b.big", "fifa09");
  a.Eventer = b.Eventer = &log.eventer;
  a.Open(true);
  b.Open(true);
  // The shared TExtractedFiles remembers which entry claimed each target across both calls. That
  // is why b's y.bin is refused in favour of a's entry 1.
  TExtractedFiles run;
  a.ExtractAll(out, false, &run);
  b.ExtractAll(out, false, &run);
  EXPECT_EQ(test::ReadFileText(out + "/d[slash]x.bin"), "first");
  EXPECT_EQ(test::ReadFileText(out + "/y.bin"), "y");
  EXPECT_EQ(test::ReadFileText(out + "/z.bin"), "z");
  EXPECT_EQ(NamesIn(out), (std::vector<std::string>{"d[slash]x.bin", "y.bin", "z.bin"}));
  const std::string an = a.FileName, bn = b.FileName;
  // Equal stored names give the "Duplicate name" wording. Different stored names that land on the
  // same file give the "Entry ... skipped" wording, naming both archives.
  EXPECT_EQ(log.Texts(),
            (std::vector<std::string>{
                "Duplicate name 'd/x.bin' in " + an + ": entry 2 skipped, entry 0 is the one extracted",
                "Entry 3 'd[slash]x.bin' of " + an + " skipped: entry 0 'd/x.bin' of " + an +
                    " is the one extracted to the same file",
                "Duplicate name 'd/x.bin' in " + an + ": entry 4 skipped, entry 0 is the one extracted",
                "Entry 0 'y.bin' of " + bn + " skipped: entry 1 'y.bin' of " + an +
                    " is the one extracted to the same file"}));
  for (const auto& m : log.list) EXPECT_EQ(m.first, elWarning);

  // Each run on its own: a second run writes over the first run's files.
  log.list.clear();
  // Without a shared run nothing is remembered, so b's y.bin overwrites a's.
  b.ExtractAll(out, false);
  EXPECT_EQ(test::ReadFileText(out + "/y.bin"), "y from b");
  EXPECT_TRUE(log.list.empty());
}

TEST(BigArchive, EscapingRoundTrips) {
  struct Case {
    const char* stored;
    const char* escaped;
  };
  const Case cases[] = {
      {"data/cmn/be/script.bin", "data[slash]cmn[slash]be[slash]script.bin"},
      {"a\\b:c/d", "a[backslash]b[colon]c[slash]d"},
      {"plain.txt", "plain.txt"},
      {"", ""},
      {"::", "[colon][colon]"},
      {"[[/]", "[[[slash]]"},
      {"[back\\slash]", "[back[backslash]slash]"},
      {"a[colon", "a[colon"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeName(c.stored), c.escaped);
    EXPECT_EQ(UnescapeName(c.escaped), c.stored);
  }
  EXPECT_EQ(UnescapeName("[SLASH]"), "[SLASH]");  // case-sensitive
}

TEST(BigArchive, HostileDirectoriesAreRejectedClearly) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* message_part;
  };
  // Layout of good: header 0 to 15, entry abc at 16 to 27 (offset, size, name with zero), entry
  // de's offset and size at 28 to 35, and its name at 36 to 38.
  std::vector<uint8_t> good = RawArchive({{"abc", 256, 4}, {"de", 512, 4}}, 768);
  auto with = [&](size_t at, uint32_t be) {
    std::vector<uint8_t> b = good;
    WriteBE32(&b[at], be);
    return b;
  };
  // The zero after the name is dropped and the header size is set to the shortened length, so the
  // directory ends inside the name. The file is then padded with nonzero filler, so a parser
  // reading on would find no zero.
  std::vector<uint8_t> no_zero = test::DirectoryBytes({{"abc", 256, 4}}, 300);
  no_zero.pop_back();                       // drop the name's zero byte
  WriteBE32(&no_zero[12], uint32_t(no_zero.size()));
  no_zero.resize(300, 0x41);                // the file goes on, the directory does not
  // 16 + 4 is entry abc's size field, which follows its offset.
  std::vector<uint8_t> huge_size = with(16 + 4, 0xFFFFFFFF);
  // Traced against the layout: a header size of 34 ends inside de's fixed fields, and 37 keeps
  // only "de" without its zero. The absurd count is checked against the room in the directory, not
  // trusted for allocation.
  const Case cases[] = {
      {"empty file", {}, " is not a regular .big file"},
      {"wrong magic", Bytes("BIGX\0\0\0\0\0\0\0\0\0\0\0\x10"), " is not a regular .big file"},
      {"header cut short", Bytes("BIGF\0\0\0\0"), "the header is cut short"},
      {"header size past the file", with(12, 100000), "runs past the end of the file"},
      {"count overruns the directory", with(8, 3), "cannot hold 3 entries"},
      {"absurd count", with(8, 0x7FFFFFFF), "cannot hold 2147483647 entries"},
      {"name without zero", no_zero, "has no terminating zero byte"},
      {"entry cut by the directory end", with(12, 16 + 18), "runs past the end of the directory"},
      {"name cut by the directory end", with(12, 16 + 21), "has no terminating zero byte"},
      {"impossible size", huge_size, "impossible size"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::string path = dir / "bad.big";
    WriteFileBytes(path, c.bytes);
    TfifaBIG big(path, "fifa09");
    try {
      big.Open();
      ADD_FAILURE() << c.what << ": opened";
    } catch (const KvrError& e) {
      std::string msg = e.what();
      // Every rejection starts with the path and the fixed phrase. The specific reason may appear
      // anywhere after it.
      EXPECT_EQ(msg.rfind(path + " is not a regular .big file", 0), 0u) << c.what << ": " << msg;
      EXPECT_NE(msg.find(c.message_part), std::string::npos) << c.what << ": " << msg;
    }
    // After a refused open no stream stays held.
    EXPECT_FALSE(big.Stream) << c.what;
  }
}

TEST(BigArchive, EveryTruncationParsesOrFailsCleanly) {
  // The third entry has offset 0 and size 0, so it is corrected to the end of the file. For each
  // cut, that end is len, which the check below follows.
  std::vector<RawEntry> entries = {{"first/name", 256, 40}, {"second", 512, 40}, {"", 0, 0}};
  std::vector<uint8_t> good = RawArchive(entries, 768);
  const size_t dir_len = test::DirectoryBytes(entries, 0).size();
  for (size_t len = 0; len <= good.size(); ++len) {
    auto cut = std::make_unique<TMemoryStream>(std::vector<uint8_t>(good.begin(), good.begin() + int64_t(len)));
    TfifaBIG big("cut.big", "fifa09");
    // Below dir_len the directory itself is incomplete, so every length there must throw rather
    // than read past the bytes.
    if (len < dir_len) {
      EXPECT_THROW(big.ParseStream(std::move(cut)), KvrError) << len;
    } else {
      // The directory is whole; data past the end is no concern of parsing.
      big.ParseStream(std::move(cut));
      ASSERT_EQ(big.Count, 3);
      EXPECT_EQ(big.Entries[2].Offset, int32_t(len)) << len;
    }
  }
}

TEST(BigArchive, MakeFatEntryReadsTheCompressedSize) {
  struct Case {
    std::vector<uint8_t> data;
    uint32_t size;
    uint8_t compressed;
  };
  // Traced: after 0x10 0xFB, three big-endian bytes give the size, so 0x00 0x10 0x00 is 4096 and
  // 0x90 0x00 0x00 is 9437184; trailing data is ignored. Three bytes are too short for a size, and
  // a first byte of 0x11 is not counted, so both fall back to the stored length and are not
  // compressed.
  const Case cases[] = {
      {{0x10, 0xFB, 0x00, 0x10, 0x00, 0x55}, 4096, 1},
      {{0x10, 0xFB, 0x90, 0x00, 0x00}, 9437184, 1},
      {{0x10, 0xFB, 0x00}, 3, 0},
      {{0x11, 0xFB, 0x00, 0x10, 0x00}, 5, 0},
      {{}, 0, 0},
  };
  TempDir dir;
  std::vector<test::NamedData> files;
  for (size_t k = 0; k < std::size(cases); ++k) files.push_back({"f" + std::to_string(k), cases[k].data});
  // The sixth entry's long path is expected to hash as data/bescene.cs.
  files.push_back({"D:/FIFA/pc/obj/compressed/bescene.cs", {1, 2}});
  WriteFileBytes(dir / "m.big", test::PackedArchive(files));
  for (const char* game : {"fifa09", "fifa08demo"}) {
    TfifaBIG big(dir / "m.big", game);
    big.Open();
    // The value passed to FatNameHash depends on the game string, and both games are checked.
    uint32_t r = std::string(game) == "fifa08demo" ? 12 : 20;
    for (size_t k = 0; k < std::size(cases); ++k) {
      TFatEntry e = big.MakeFatEntry(int(k));
      EXPECT_EQ(e.Size, cases[k].size) << k;
      EXPECT_EQ(e.Compressed, cases[k].compressed) << k;
      EXPECT_EQ(e.Index, k);
      EXPECT_EQ(e.BigNo, 0);
      EXPECT_EQ(e.Hash, FatNameHash("f" + std::to_string(k), r));
    }
    EXPECT_EQ(big.MakeFatEntry(5).Hash, FatNameHash("data/bescene.cs", r));
  }
}

TEST(BigArchive, BhFileOfTwoEntries) {
  TempDir dir;
  WriteFileBytes(dir / "a.big", RawArchive({{"a", 256, 3}, {"b", 512, 0x01020304}}, 768));
  TfifaBIG big(dir / "a.big", "fifa09");
  big.Open();
  // The target exists, is read-only and holds junk. It must be replaced whole, and no temporary
  // .~tmp file may remain beside it.
  WriteFileBytes(dir / "a.bh", {9, 9, 9});
  std::filesystem::permissions(dir / "a.bh", std::filesystem::perms::owner_read);
  big.WriteBhFile(dir / "a.bh");
  std::vector<uint8_t> want = Bytes("BINF");
  for (uint8_t b : {32, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 32, 0, 0, 1, 0, 0, 0, 0, 3, 0, 0, 2, 0, 1, 2, 3, 4})
    want.push_back(b);
  EXPECT_EQ(ReadFileBytes(dir / "a.bh"), want);
  EXPECT_FALSE(std::filesystem::exists(dir / "a.bh.~tmp"));
}

TEST(BigArchive, CompressedArchiveIsExpandedAndCompressedAgain) {
  TempDir dir;
  std::string path = dir / "c.big";
  std::vector<uint8_t> plain = test::PackedArchive({{"a", std::vector<uint8_t>(5000, 'x')}, {"b", Bytes("hello")}});
  WriteFileBytes(path, plain);
  CompressFile(path);
  std::vector<uint8_t> packed = ReadFileBytes(path);
  ASSERT_EQ(packed[0], 0x10);
  ASSERT_EQ(packed[1], 0xFB);
  {
    TfifaBIG big(path, "fifa09");
    // Opening for update expands the compressed file on disk, so while big lives the file holds
    // the plain archive.
    big.Open();
    EXPECT_TRUE(big.WasCompressed);
    EXPECT_EQ(big.Count, 2);
    EXPECT_EQ(ReadFileBytes(path), plain);
  }
  // Once big is destroyed the file is compressed again, and it must decompress back to the same
  // plain bytes.
  std::vector<uint8_t> again = ReadFileBytes(path);
  EXPECT_EQ(again[0], 0x10);
  EXPECT_EQ(again[1], 0xFB);
  DecompressFile(path);
  EXPECT_EQ(ReadFileBytes(path), plain);
}

// Makes any write to a file show in its modification time.
void AgeFile(const std::string& path) {
  namespace fs = std::filesystem;
  // Moving the time back an hour means a rewrite within the same clock tick still shows as a
  // different time.
  fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1));
}

int64_t ModTime(const std::string& path) {
  int64_t t = 0;
  EXPECT_TRUE(platform::FileModTime(path, t));
  return t;
}

// What every writing operation says on an archive opened read-only.
void ExpectWritesRefused(TfifaBIG& big, const std::string& path) {
  // One stream serves both the replacement and the addition, since each call must throw before it
  // is read.
  TMemoryStream data(Bytes("new data"));
  const std::pair<const char*, std::function<void()>> kWrites[] = {
      {"empty update", [&] { big.Update({}, {}); }},
      {"replacement", [&] { big.Update({{0, &data}}, {}); }},
      {"addition", [&] { big.Update({}, {{"new", &data}}); }},
      {"directory", [&] { big.WriteDirectory(false); }},
      {"rebuild", [&] { big.Rebuild(); }},
      {"new archive", [&] { big.CreateEmpty(); }},
  };
  // Every operation, even an empty update, must throw the same message. An operation that returns
  // counts as a write.
  for (const auto& [what, write] : kWrites) {
    try {
      write();
      ADD_FAILURE() << what << ": written";
    } catch (const KvrError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot change " + path + ": it was opened read-only") << what;
    }
  }
}

std::vector<std::string> Listing(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A zero offset and an archive-size field that is not the file's size: an
// update would write both right. Read-only, they are right in memory only;
// the file, its time and its read-only attribute stay, other readers may
// read it meanwhile and no writer may open it.
TEST(BigArchive, OpenReadOnlyCorrectsInMemoryAndChangesNothing) {
  TempDir dir;
  const std::string path = dir / "r.big";
  // Entry a has offset 0, and the archive-size field is overwritten with 5000 while the file is
  // 1024 bytes.
  std::vector<uint8_t> bytes = RawArchive({{"a", 0, 100}, {"b", 512, 300}}, 1024);
  WriteLE32(&bytes[4], 5000);
  WriteFileBytes(path, bytes);
  AgeFile(path);
  const int64_t time = ModTime(path);
  platform::SetReadOnly(path);
  {
    MessageLog log;
    TfifaBIG big(path, "fifa09");
    big.Eventer = &log.eventer;
    big.Open(true);
    EXPECT_TRUE(big.IsReadOnly());
    // In memory the offset is corrected to entry b's 512, while ArchiveSize keeps the field's
    // value 5000.
    EXPECT_EQ(big.Entries[0].Offset, 512);
    EXPECT_EQ(big.ArchiveSize, 5000u);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"File offset corrected for a in " + path});
    // While big holds the file, another reader may still open it, but an opening for update is
    // refused.
    EXPECT_NO_THROW(OpenForReading(path));
    EXPECT_THROW(OpenForUpdate(path), KvrError);
    std::filesystem::create_directory(dir / "out");
    // Extraction uses the corrected offset, so a's 100 bytes come from position 512.
    big.ExtractAll(dir / "out", false);
    EXPECT_EQ(ReadFileBytes(dir / "out/a"), std::vector<uint8_t>(bytes.begin() + 512, bytes.begin() + 612));
    EXPECT_EQ(big.MakeFatEntry(1).Size, 300u);
    ExpectWritesRefused(big, path);
    EXPECT_EQ(big.Count, 2);
  }
  // After big is destroyed, the bytes, the modification time and the read-only attribute are all
  // unchanged, and only out was added to the directory.
  EXPECT_EQ(ReadFileBytes(path), bytes);
  EXPECT_EQ(ModTime(path), time);
  EXPECT_TRUE(platform::IsReadOnly(path));
  EXPECT_EQ(Listing(dir), (std::vector<std::string>{"out", "r.big"}));
}

// An archive held in a stream reads as its file opened read-only does, and
// RebuildInto writes the bytes that Rebuild gives the file, changing nothing.
TEST(BigArchive, ArchiveInAStreamReadsAndRebuildsAsItsFile) {
  const std::vector<uint8_t> bytes =
      RawArchive({{"a", 0, 10}, {"b", 1000, 300}, {"c", 2000, 0}, {"d", 2100, 5}}, 3000, "BIG4", 0xEE);
  MessageLog log;
  TfifaBIG mem("mem.big", "fifa09");
  mem.Eventer = &log.eventer;
  // An archive parsed from a memory stream is read-only and gets the same zero-offset correction,
  // with the note naming the given file name.
  mem.ParseStream(std::make_unique<TMemoryStream>(bytes));
  EXPECT_TRUE(mem.IsReadOnly());
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"File offset corrected for a in mem.big"});
  EXPECT_EQ(mem.Entries[0].Offset, 1000);
  EXPECT_EQ(mem.MakeFatEntry(1).Size, 300u);
  ExpectWritesRefused(mem, "mem.big");
  TMemoryStream rebuilt;
  // RebuildInto writes into a separate stream, leaving the source stream's bytes and the entry
  // offsets as they were.
  mem.RebuildInto(rebuilt);
  EXPECT_EQ(mem.Stream->ReadAll(), bytes);
  EXPECT_EQ(mem.Entries[1].Offset, 1000);

  TempDir dir;
  const std::string path = dir / "file.big";
  WriteFileBytes(path, bytes);
  TfifaBIG file(path, "fifa09");
  file.Open();
  file.Rebuild();
  // Rebuild on an on-disk copy of the same bytes must produce exactly what RebuildInto wrote.
  EXPECT_TRUE(rebuilt.Data() == ReadFileBytes(path));
}

// A compressed archive opened read-only is expanded in memory: it reads as
// usual and its file stays as stored.
TEST(BigArchive, CompressedArchiveOpensReadOnlyInMemory) {
  TempDir dir;
  const std::string path = dir / "c.big";
  const std::vector<uint8_t> a(5000, 'x');
  WriteFileBytes(path, test::PackedArchive({{"a", a}, {"b", Bytes("hello")}}));
  CompressFile(path);
  AgeFile(path);
  const std::vector<uint8_t> packed = ReadFileBytes(path);
  const int64_t time = ModTime(path);
  {
    TfifaBIG big(path, "fifa09");
    // A compressed archive opened read-only is expanded in memory only, so it still reads and
    // extracts as usual.
    big.Open(true);
    EXPECT_TRUE(big.WasCompressed);
    ASSERT_EQ(big.Count, 2);
    std::filesystem::create_directory(dir / "out");
    big.ExtractAll(dir / "out", false);
    EXPECT_EQ(ReadFileBytes(dir / "out/a"), a);
    EXPECT_EQ(ReadFileBytes(dir / "out/b"), Bytes("hello"));
    EXPECT_EQ(big.MakeFatEntries(true).at(0).Size, 5000u);
    ExpectWritesRefused(big, path);
  }
  EXPECT_EQ(ReadFileBytes(path), packed);
  EXPECT_EQ(ModTime(path), time);
}

// Compressed data coded as literals alone: valid, but not what compressing
// the same bytes gives, so that compressing its expansion again changes it.
std::vector<uint8_t> LiteralsOnly(const std::vector<uint8_t>& plain) {
  const size_t n = plain.size();
  // The header is 0x10 0xFB followed by the plain size in three big-endian bytes.
  std::vector<uint8_t> out = {0x10, 0xFB, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  size_t at = 0;
  while (n - at >= 4) {
    // Each block is a multiple of 4 bytes, at most 112, with the control byte 0xE0 + k/4 - 1, so 4
    // gives 0xE0 and 112 gives 0xFB. For example, with n = 10 there is one block of 8 behind 0xE1,
    // then 0xFE and the last 2 bytes.
    const size_t k = std::min<size_t>(112, (n - at) / 4 * 4);
    out.push_back(uint8_t(0xE0 + k / 4 - 1));
    out.insert(out.end(), plain.begin() + std::ptrdiff_t(at), plain.begin() + std::ptrdiff_t(at + k));
    at += k;
  }
  out.push_back(uint8_t(0xFC + (n - at)));  // the end, with the last 0 to 3
  out.insert(out.end(), plain.begin() + std::ptrdiff_t(at), plain.end());
  return out;
}

// A file that starts like compressed data but does not expand to an archive
// is refused and left as it is, however it is opened.
TEST(BigArchive, DamagedCompressedFileStaysByteIdentical) {
  // packed checks that the output expands exactly to plain and differs from Compress's own output.
  // Any re-compression of the file would therefore change its bytes.
  auto packed = [](const std::vector<uint8_t>& plain) {
    std::vector<uint8_t> out = LiteralsOnly(plain);
    std::vector<uint8_t> expanded;
    Decompress(out.data(), out.size(), expanded);
    EXPECT_TRUE(expanded == plain);
    EXPECT_FALSE(Compress(plain.data(), plain.size()) == out);
    return out;
  };
  // A header size of 100000 overruns the 512-byte file.
  std::vector<uint8_t> overrun = RawArchive({{"a", 256, 4}}, 512);
  WriteBE32(&overrun[12], 100000);
  // The count is 1 while the header size 36 covers both 10-byte entries, so entry b's 10 bytes are
  // left over, as the message states.
  std::vector<uint8_t> miscounted = RawArchive({{"a", 256, 4}, {"b", 300, 4}}, 512);
  WriteBE32(&miscounted[8], 1);
  std::vector<uint8_t> text(326655);
  for (size_t k = 0; k < text.size(); ++k) text[k] = uint8_t("damaged archive "[k % 16]);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* message;  // after the path
  };
  // The first two cases fail while expanding. The rest expand correctly but are not valid
  // archives, so the reason comes from parsing.
  const Case cases[] = {
      {"copy from before the start", {0x10, 0xFB, 0x00, 0x00, 0x40, 0x00, 0x00, 0xFC},
       " could not be expanded: Corrupt compressed data: copy from before the start of the output"},
      {"cut short", {0x10, 0xFB, 0x00}, " could not be expanded: Corrupt compressed data: truncated header"},
      {"no archive inside", packed(text),
       " is not a regular .big file: its expanded data does not start with BIGF or BIG4"},
      {"directory past the end", packed(overrun),
       " is not a regular .big file: the directory runs past the end of the file (header size 100000, file size "
       "512)"},
      {"count and header size disagree", packed(miscounted),
       " is not a regular .big file: the entry count (1) and the header size (36) disagree: the 10 directory "
       "bytes after the counted entries are not zero padding"},
  };
  for (const Case& c : cases) {
    for (bool read_only : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (read_only ? ", read-only" : ", for update"));
      TempDir dir;
      const std::string path = dir / "d.big";
      WriteFileBytes(path, c.bytes);
      AgeFile(path);
      const int64_t time = ModTime(path);
      {
        TfifaBIG big(path, "fifa09");
        try {
          big.Open(read_only);
          ADD_FAILURE() << "opened";
        } catch (const KvrError& e) {
          EXPECT_EQ(std::string(e.what()), path + c.message);
        }
        // After the refusal no stream is held, the file keeps its bytes and time, and no expanded
        // copy or temporary is left in the directory.
        EXPECT_FALSE(big.Stream);
      }
      EXPECT_TRUE(ReadFileBytes(path) == c.bytes);
      EXPECT_EQ(ModTime(path), time);
      EXPECT_EQ(Listing(dir), std::vector<std::string>{"d.big"});
    }
  }
}

// Directory bytes after the counted entries: zero padding and other tools'
// markers are accepted; bytes that read as an entry mean that the count and
// the header size contradict each other (believing the count would lose the
// other entries on the next write), and so do entries whose data lies in the
// header or past the file.
TEST(BigArchive, CountSmallerThanTheHeaderSizeImpliesIsRefused) {
  std::vector<RawEntry> thirty;
  for (int k = 0; k < 30; ++k) thirty.push_back({"file" + std::to_string(k), uint32_t(1024 + 16 * k), 16});
  std::vector<uint8_t> first_of_thirty = RawArchive(thirty, 1024 + 16 * 30);
  // Count 1 of thirty entries: the other 29 entries now sit in the bytes after the counted one.
  WriteBE32(&first_of_thirty[8], 1);
  // The leftover is the header size minus 16 for the header and 14 for entry file0 (offset, size,
  // five letters and a zero).
  const uint32_t thirty_header = ReadBE32(&first_of_thirty[12]);
  const uint32_t one = 16 + 9 + 1;  // header and one entry named "a"
  // set_at 0 writes nothing. Otherwise put, by default the single byte 1, is copied at that
  // position inside the padding.
  auto variant = [](std::vector<RawEntry> entries, uint32_t count, uint32_t header_size, size_t set_at = 0,
                    const std::string& put = "\1") {
    std::vector<uint8_t> b = RawArchive(entries, 1024);
    WriteBE32(&b[8], count);
    WriteBE32(&b[12], header_size);
    if (set_at) std::copy(put.begin(), put.end(), b.begin() + std::ptrdiff_t(set_at));
    return b;
  };
  const std::string marker("L253\0\0\1\x2c", 8);
  const std::vector<RawEntry> a = {{"a", 512, 4}};
  // left is the number of bytes from the end of the counted entries up to the header size.
  auto refused = [](uint32_t count, uint32_t header_size, uint32_t left) {
    return Format(" is not a regular .big file: the entry count (%u) and the header size (%u) disagree: the %u "
                  "directory bytes after the counted entries are not zero padding",
                  count, header_size, left);
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int count;            // entries read; -1: refused with `message` after the path
    std::string message;
  };
  // Traced: count 0 with one entry leaves 26 - 16 = 10 bytes. The set byte at one + 199 is the
  // last byte of a 200-byte pad and is accepted. An 8-byte marker alone, or followed by zeros, is
  // accepted. The same marker is refused when entry a's data starts at 30, inside the 34-byte
  // header, or ends at 1040, past the 1024-byte file.
  const Case cases[] = {
      {"count 1 of a directory of 30", first_of_thirty, -1, refused(1, thirty_header, thirty_header - 16 - 14)},
      {"count 0 of a directory of 1", variant(a, 0, one), -1, refused(0, one, 10)},
      {"padding with a byte set at its end", variant(a, 1, one + 200, one + 199), 1, ""},
      {"a marker after the entries", variant(a, 1, one + 8, one, marker), 1, ""},
      {"a marker and zero padding", variant(a, 1, one + 40, one, marker), 1, ""},
      {"a marker, and data inside the header", variant({{"a", 30, 4}}, 1, one + 8, one, marker), -1,
       refused(1, one + 8, 8)},
      {"a marker, and data past the end", variant({{"a", 1000, 40}}, 1, one + 8, one, marker), -1,
       refused(1, one + 8, 8)},
      {"bytes that read as an entry, its data past the file", variant(a, 1, one + 20, one, marker + "x\0\0\0\0\0"), -1,
       refused(1, one + 20, 20)},
      {"zero padding after the entries", variant(a, 1, one + 200), 1, ""},
      {"zero padding and no entries", variant({}, 0, 16 + 200), 0, ""},
      {"exact header size", variant(a, 1, one), 1, ""},
  };
  TempDir dir;
  const std::string path = dir / "n.big";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both open modes must reach the same verdict on the same bytes.
    for (bool read_only : {true, false}) {
      WriteFileBytes(path, c.bytes);
      TfifaBIG big(path, "fifa09");
      if (c.count >= 0) {
        big.Open(read_only);
        EXPECT_EQ(big.Count, c.count);
        continue;
      }
      try {
        big.Open(read_only);
        ADD_FAILURE() << "opened";
      } catch (const KvrError& e) {
        EXPECT_EQ(std::string(e.what()), path + c.message);
      }
      // A refused open must leave the file's bytes as they were, whether it was opened read-only
      // or for update.
      EXPECT_TRUE(ReadFileBytes(path) == c.bytes);
    }
  }
}

}  // namespace
}  // namespace kvr
