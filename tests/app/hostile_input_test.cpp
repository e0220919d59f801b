// Hostile files through the whole program: each case builds a small damaged
// or malicious input, runs the real program on it the way a user would, and
// checks that a clear message names the problem, that the exit code is the
// designed one (never a signal, a hang or a sanitizer report), and that
// nothing outside the file-system directory and the current directory was
// created or changed.
//
// Layout of one case: <root>/work is the current directory, <root>/work/game/fs
// the file-system directory, <root>/outside a directory nobody may touch.
// A FAT naming "../x.big" points at <root>/work/game, which is neither.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "formats/fat_hash.h"
#include "program_under_test.h"
#include "test_util.h"

namespace kvr {
namespace {

namespace fs = std::filesystem;

using test::Has;
using test::Quote;

// --- Byte builders -------------------------------------------------------

std::string Le32(uint32_t v) {
  return {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
}
std::string Be32(uint32_t v) {
  return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}

struct BigEntry {
  uint32_t offset;
  uint32_t size;
  std::string name;
};

// A BIG archive; the count, the header size and the names' terminating zero
// bytes can be falsified.
struct BigSpec {
  std::vector<BigEntry> entries;
  std::string data;
  int64_t count = -1;   // -1: the number of entries
  int64_t header = -1;  // -1: the true header size
  bool terminate = true;
};

std::string Big(const BigSpec& spec) {
  std::string dir;
  for (const BigEntry& e : spec.entries) {
    dir += Be32(e.offset) + Be32(e.size) + e.name;
    if (spec.terminate) dir += '\0';
  }
  const uint32_t count = spec.count < 0 ? uint32_t(spec.entries.size()) : uint32_t(spec.count);
  const uint32_t header = spec.header < 0 ? uint32_t(16 + dir.size()) : uint32_t(spec.header);
  return "BIGF" + Le32(0) + Be32(count) + Be32(header) + dir + spec.data;
}

// A FAT with the given archive names (cut or padded to 16 bytes), record size
// R, stored count C and raw records; N can be falsified.
std::string Fat(const std::vector<std::string>& names, uint32_t r = 20, uint32_t c = 0,
                const std::string& records = "", int64_t n = -1) {
  std::string out = "BFAT" + Le32(0) + Le32(n < 0 ? uint32_t(names.size()) : uint32_t(n));
  for (const std::string& name : names) out += (name + std::string(16, '\0')).substr(0, 16);
  return out + Le32(0xFFFFFFFF) + Le32(r) + Le32(c) + records + Le32(0xFFFFFFFF);
}

// An FSH image whose directory entries point at the given offsets.
std::string Fsh(const std::vector<uint32_t>& offsets, const std::string& records) {
  std::string out = "SHPI" + Le32(0) + Le32(uint32_t(offsets.size())) + Le32(0);
  for (uint32_t o : offsets) out += "abcd" + Le32(o);
  return out + records;
}

// A text record: code 0x6F, the distance to the next record, length, text.
std::string TextRecord(uint32_t distance, const std::string& text = "TXT,0x12345678") {
  return Le32(0x6F | (distance << 8)) + Le32(uint32_t(text.size() + 1)) + text + '\0';
}

// Compressed data whose first command copies from before the start: one
// 2-byte command (3 bytes from distance 1) with nothing written yet.
const std::string kCopyBeforeStart = std::string("\x10\xFB\x00\x00\x40\x00\x00\xFC", 8);

// A file that starts like compressed data and expands without an error, but
// to something that is no archive: what a damaged archive can look like. It
// is coded as literals alone, so that compressing its expansion again does not
// give the same bytes back.
std::string CompressedNonArchive() {
  std::string text;
  while (text.size() < 112 * 180) text += "damaged archive ";
  text.resize(112 * 180);
  const uint32_t n = uint32_t(text.size());
  std::string out = {'\x10', '\xFB', char(n >> 16), char((n >> 8) & 0xFF), char(n & 0xFF)};
  for (size_t at = 0; at < text.size(); at += 112) out += '\xFB' + text.substr(at, 112);  // 112 literals
  return out + '\xFC';  // the end, no literals
}

// Billion laughs: ten levels of tenfold entity references.
std::string BillionLaughs() {
  std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE config [\n <!ENTITY lol0 \"lol\">\n";
  for (int k = 1; k <= 9; ++k) {
    doc += " <!ENTITY lol" + std::to_string(k) + " \"";
    for (int j = 0; j < 10; ++j) doc += "&lol" + std::to_string(k - 1) + ";";
    doc += "\">\n";
  }
  return doc + "]>\n<config><variables><variable><name>$laugh$</name><value>&lol9;</value></variable>"
               "</variables></config>\n";
}

// --- The sandbox -----------------------------------------------------------

class Sandbox {
 public:
  Sandbox() {
    fs::create_directories(Fs());
    fs::create_directory(root_ / "outside");
    fs::create_directory(root_ / "io");
  }
  ~Sandbox() {
    std::error_code ec;
    if (!short_dir_.empty()) fs::remove_all(short_dir_, ec);
  }
  std::string Root() const { return root_.Path(); }
  std::string Work() const { return root_ / "work"; }
  std::string Fs() const { return root_ / "work/game/fs"; }
  // Writes a file, the path relative to the current directory.
  void Put(const std::string& rel, const std::string& bytes) const { test::WriteFileText(Work() + "/" + rel, bytes); }
  // A directory with a path short enough to fit a FAT name slot with a file
  // name after it ("/tmp/XXXXXX"), created on first use.
  const std::string& ShortDir() {
    if (short_dir_.empty()) {
      char name[] = "/tmp/XXXXXX";
      if (mkdtemp(name)) short_dir_ = name;
    }
    return short_dir_;
  }
  const std::string& ShortDirIfMade() const { return short_dir_; }
  // "%w": the current directory, "%f": the file-system directory, "%t": the
  // short directory.
  std::string Expand(const std::string& text) {
    std::string out = ReplaceAll(ReplaceAll(text, "%w", Work()), "%f", Fs());
    return Has(out, "%t") ? ReplaceAll(out, "%t", ShortDir()) : out;
  }

 private:
  test::TempDir root_;
  std::string short_dir_;
};

// Every file and directory under a root, relative path to content ("/" for
// a directory).
using Tree = std::map<std::string, std::string>;

Tree Snapshot(const std::string& root, const std::string& skip = "") {
  Tree tree;
  if (root.empty() || !fs::exists(root)) return tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).generic_string();
    if (!skip.empty() && rel == skip) {
      it.disable_recursion_pending();
      continue;
    }
    tree[rel] = it->is_directory() ? std::string("/") : test::ReadFileText(it->path().string());
  }
  return tree;
}

// What changed between two snapshots and is not allowed: anything under the
// file-system directory may change, the current directory may gain log
// files, and the case may allow further paths by name.
std::vector<std::string> Trespasses(const Tree& before, const Tree& after, const std::vector<std::string>& allowed) {
  auto permitted = [&](const std::string& rel, bool is_new) {
    if (StartsWith(rel, "work/game/fs/")) return true;
    if (is_new && StartsWith(rel, "work/kelvra") && rel.find('/', 5) == std::string::npos &&
        rel.size() > 4 && rel.compare(rel.size() - 4, 4, ".log") == 0)
      return true;
    for (const std::string& a : allowed)
      if (rel == a) return true;
    return false;
  };
  std::vector<std::string> out;
  for (const auto& [rel, content] : after) {
    auto old = before.find(rel);
    if (old == before.end()) {
      if (!permitted(rel, true)) out.push_back("created " + rel);
    } else if (old->second != content && !permitted(rel, false)) {
      out.push_back("changed " + rel);
    }
  }
  for (const auto& [rel, content] : before)
    if (!after.count(rel) && !permitted(rel, false)) out.push_back("deleted " + rel);
  return out;
}

// --- The table ---------------------------------------------------------------

// An archive holding the given files, their data after the directory in
// the same order.
using Files = std::vector<std::pair<std::string, std::string>>;
std::string BigWith(const Files& files) {
  uint32_t offset = 16;
  for (const auto& [name, data] : files) offset += uint32_t(9 + name.size());
  BigSpec spec;
  for (const auto& [name, data] : files) {
    spec.entries.push_back({offset, uint32_t(data.size()), name});
    spec.data += data;
    offset += uint32_t(data.size());
  }
  return Big(spec);
}

// A file system whose archive 1 holds the given files.
void FsWith(Sandbox& s, const Files& files) {
  s.Put("game/fs/fifa.fat", Fat({"zdata_00.big", "zdata_01.big"}));
  s.Put("game/fs/zdata_01.big", BigWith(files));
}

const Files kThreeFiles = {{"a", "first"}, {"b", "second"}, {"c", "third"}};
const Files kThreeUnpacked = {{"out/a", "first"}, {"out/b", "second"}, {"out/c", "third"}};

// The unpack target "out" with "b" in it a link to a file outside.
void LinkPlanted(Sandbox& s) {
  s.Put("../outside/victim", "not to be overwritten");
  fs::create_directory(s.Work() + "/out");
  fs::create_symlink(s.Root() + "/outside/victim", s.Work() + "/out/b");
}

constexpr char kLinksArePosix[] = "symbolic links are a POSIX test: under Wine a Linux link is seen as what it points at";

// A file system with archive 0 missing and an empty archive 1, the one new
// files go to.
void PlainFs(Sandbox& s) {
  s.Put("game/fs/fifa.fat", Fat({"zdata_00.big", "zdata_01.big"}));
  s.Put("game/fs/zdata_01.big", Big({}));
}

// A FAT whose archive #1 has the given name, a file to add into it, and a
// valid archive where "../x.big" would lead, which must stay untouched.
void FatNamed(Sandbox& s, const std::string& name) {
  s.Put("game/fs/fifa.fat", Fat({"zdata_00.big", name}));
  s.Put("game/x.big", Big({}));
  s.Put("a.txt", "payload");
}

// An archive in the file system holding one FSH entry, recorded in the FAT,
// for retrieval.
void FsWithArchivedFsh(Sandbox& s, const std::string& fsh) {
  const std::string name = "pic.fsh";
  const uint64_t hash = FatNameHash(name, 20);
  const std::string record = Le32(uint32_t(hash)) + Le32(uint32_t(hash >> 32)) + Le32(0) +
                             Le32(uint32_t(fsh.size())) + std::string("\x01\x00\x00\x00", 4);
  s.Put("game/fs/fifa.fat", Fat({"zdata_00.big", "zdata_01.big"}, 20, 1, record));
  const uint32_t offset = uint32_t(16 + 8 + name.size() + 1);
  s.Put("game/fs/zdata_01.big", Big({{{offset, uint32_t(fsh.size()), name}}, fsh}));
  s.Put("pic.fsh", Fsh({24}, TextRecord(0)));
}

std::string PastTheEndFsh() { return Fsh({24}, TextRecord(0xFFFFFF)); }

struct Case {
  const char* name;
  void (*setup)(Sandbox&);
  std::vector<std::string> args;      // "%w", "%f", "%t" as in Sandbox::Expand
  int code;                           // the designed exit code
  std::vector<std::string> messages;  // each must appear on the console or in the log
  std::vector<std::string> absent{};   // texts that would mean it was taken as fine
  std::vector<std::string> allowed{};  // further paths (relative to the root) that may appear
  Files made{};                        // files (relative to the current directory) that must hold this
  const char* posix_only = nullptr;    // why the case cannot run under Wine
  const char* known = nullptr;         // a reported fault: the case is skipped while it stands
};

const Case kCases[] = {
    // BIG archives.
    {"BigDirectoryOverrunsFile",
     [](Sandbox& s) { s.Put("x.big", Big({{{32, 4, "a"}}, "", -1, 4096})); },
     {"-l", "x.big"}, 1,
     {"     FATAL %w/x.big is not a regular .big file: the directory runs past the end of the file "
      "(header size 4096, file size 26)"}},
    {"BigNameWithoutTerminatingZero",
     [](Sandbox& s) { s.Put("x.big", Big({{{32, 4, "abc"}}, "", -1, -1, false})); },
     {"-depackbig", "x.big", "out"}, 1,
     {"     FATAL %w/x.big is not a regular .big file: the name of directory entry 0 has no terminating zero byte"},
     {},
     {"work/out"}},
    {"BigCountOf2To31",
     [](Sandbox& s) { s.Put("x.big", Big({{{32, 4, "a"}}, "", int64_t(1) << 31})); },
     {"-makeover", "x.big"}, 1,
     {"     FATAL %w/x.big is not a regular .big file: a directory of 10 bytes cannot hold 2147483648 entries"}},
    {"BigCountOf2To31MountedByScript",
     [](Sandbox& s) {
       s.Put("x.big", Big({{{32, 4, "a"}}, "", int64_t(1) << 31}));
       s.Put("job.txt", "mountbig x.big, b1\n-e a, a.out, b1\n");
     },
     {"job.txt"}, 1,
     {"     FATAL Error opening %w/x.big: %w/x.big is not a regular .big file: a directory of 10 bytes cannot "
      "hold 2147483648 entries",
      "The job is not carried out; nothing was changed"}},
    {"BigEntrySizeAbove2GB",
     [](Sandbox& s) { s.Put("x.big", Big({{{32, 0x90000000u, "a"}}, std::string(8, 'x')})); },
     {"-l", "x.big"}, 1,
     {"     FATAL %w/x.big is not a regular .big file: directory entry a has an impossible size 2415919104"}},
    {"BigEntryDataPastTheEnd",
     [](Sandbox& s) { s.Put("x.big", Big({{{32, 100000, "a"}}, std::string(8, 'x')})); },
     {"-depackbig", "x.big", "out"}, 1,
     {"%w/x.big: the data of a runs past the end of the archive"},
     {},
     {"work/out"}},
    // Unpacking: a link in the target is replaced, never written through;
    // an entry whose name is no file name is a warning, the others go out.
    {"DepackBigOverPlantedLink",
     [](Sandbox& s) {
       s.Put("x.big", BigWith(kThreeFiles));
       LinkPlanted(s);
     },
     {"-depackbig", "x.big", "out"}, 0,
     {"WARNINGS: 0"},
     {},
     {"work/out/a", "work/out/b", "work/out/c"},
     kThreeUnpacked,
     kLinksArePosix},
    {"DepackFsOverPlantedLink",
     [](Sandbox& s) {
       FsWith(s, kThreeFiles);
       LinkPlanted(s);
     },
     {"-depackfs", "game/fs", "out"}, 0,
     {"WARNINGS: 0"},
     {},
     {"work/out/a", "work/out/b", "work/out/c"},
     kThreeUnpacked,
     kLinksArePosix},
    {"DepackBigEntryNamedParent",
     [](Sandbox& s) { s.Put("x.big", BigWith({{"a", "first"}, {"..", "up"}, {"c", "third"}})); },
     {"-depackbig", "x.big", "out"}, 3,
     {"     WARNING Error extracting '..' from %w/x.big: '..' names a directory, not a file", "WARNINGS: 2"},
     {},
     {"work/out", "work/out/a", "work/out/c"},
     {{"out/a", "first"}, {"out/c", "third"}}},
    {"DepackFsEntryWithEmptyName",
     [](Sandbox& s) { FsWith(s, {{"a", "first"}, {"", "nameless"}, {"c", "third"}}); },
     {"-depackfs", "game/fs", "out"}, 3,
     {"     WARNING Error extracting '' from %f/zdata_01.big: the name is empty"},
     {},
     {"work/out", "work/out/a", "work/out/c"},
     {{"out/a", "first"}, {"out/c", "third"}}},
    {"DepackBigEntryNameTooLong",
     [](Sandbox& s) { s.Put("x.big", BigWith({{"a", "first"}, {std::string(300, 'n'), "long"}, {"c", "third"}})); },
     {"-depackbig", "x.big", "out"}, 3,
     {"     WARNING Error extracting '" + std::string(300, 'n') + "' from %w/x.big: Cannot create file "},
     {},
     {"work/out", "work/out/a", "work/out/c"},
     {{"out/a", "first"}, {"out/c", "third"}}},
    // Count 1 where the header size holds two entries: the second one's data
    // would be lost by the rebuild.
    {"BigCountBelowItsDirectory",
     [](Sandbox& s) { s.Put("x.big", Big({{{36, 4, "a"}, {40, 4, "b"}}, "aaaabbbb", 1})); },
     {"-makeover", "x.big"}, 1,
     {"     FATAL %w/x.big is not a regular .big file: the entry count (1) and the header size (36) disagree: "
      "the 10 directory bytes after the counted entries are not zero padding"}},
    {"BigInFileSystemOverrunsFile",
     [](Sandbox& s) {
       s.Put("game/fs/fifa.fat", Fat({"zdata_00.big", "zdata_01.big"}));
       s.Put("game/fs/zdata_01.big", Big({{{32, 4, "a"}}, "", -1, 4096}));
     },
     {"-fix", "game/fs"}, 0,
     {"     WARNING Error opening zdata_01.big: %f/zdata_01.big is not a regular .big file: the directory runs "
      "past the end of the file (header size 4096, file size 26)"}},

    // FAT index files.
    {"FatRecordSize0", [](Sandbox& s) { s.Put("game/fs/fifa.fat", Fat({"zdata_00.big"}, 0)); },
     {"-fix", "game/fs"}, 1,
     {"%f/fifa.fat is not a valid FAT file: unknown record size 0 (12 or 20 expected)"}},
    {"FatRecordSize7",
     [](Sandbox& s) { s.Put("game/fs/fifa.fat", Fat({"zdata_00.big"}, 7, 10, std::string(70, 'x'))); },
     {"-l", "game/fs"}, 1,
     {"%f/fifa.fat is not a valid FAT file: unknown record size 7 (12 or 20 expected)"}},
    {"FatCountOf1G",
     [](Sandbox& s) { s.Put("game/fs/fifa.fat", Fat({"zdata_00.big"}, 20, 1u << 30)); },
     {"-fix", "game/fs"}, 0,
     {"     (FAT is slightly damaged... fixing)"}},
    {"FatNameSlotsOf2To31",
     [](Sandbox& s) { s.Put("game/fs/fifa.fat", Fat({"zdata_00.big"}, 20, 0, "", int64_t(1) << 31)); },
     {"-fix", "game/fs"}, 1,
     {"%f/fifa.fat is not a valid FAT file: its 2147483648 archive names run past the end of the file"}},
    {"FatArchiveNameParent", [](Sandbox& s) { FatNamed(s, "../x.big"); },
     {"-a:1", "game/fs", "a.txt"}, 3,
     {"     WARNING Archive name '../x.big' of fifa.fat does not name a file in the file system; archive #1 is left out",
      "     WARNING Refusing 'a.txt': archive #1 ('../x.big') is left out of the file system"},
     {"File will be created"}},
    {"FatArchiveNameRoot", [](Sandbox& s) { FatNamed(s, "/x.big"); },
     {"-a:1", "game/fs", "a.txt"}, 3,
     {"     WARNING Archive name '/x.big' of fifa.fat does not name a file in the file system; archive #1 is left out",
      "     WARNING Refusing 'a.txt': archive #1 ('/x.big') is left out of the file system"},
     {"File will be created"}},
    {"FatArchiveNameAbsolute",
     [](Sandbox& s) {
       FatNamed(s, s.ShortDir() + "/x");
       test::WriteFileText(s.ShortDir() + "/x", Big({}));
     },
     {"-fix", "game/fs"}, 0,
     {"     WARNING Archive name '%t/x' of fifa.fat does not name a file in the file system; archive #1 is left out"}},
    {"FatArchiveNameEmpty", [](Sandbox& s) { FatNamed(s, ""); },
     {"-a:1", "game/fs", "a.txt"}, 3,
     {"     WARNING Archive name '' of fifa.fat does not name a file in the file system; archive #1 is left out",
      "     WARNING Refusing 'a.txt': archive #1 ('') is left out of the file system"},
     {"File will be created"}},
    {"FatArchiveNameSubdirectory", [](Sandbox& s) { FatNamed(s, "a/b.big"); },
     {"-a:1", "game/fs", "a.txt"}, 3,
     {"     WARNING Archive name 'a/b.big' of fifa.fat does not name a file in the file system; archive #1 is left out",
      "     WARNING Refusing 'a.txt': archive #1 ('a/b.big') is left out of the file system"},
     {"File will be created"}},
    {"FatArchiveNameParentExtracted",
     [](Sandbox& s) {
       FatNamed(s, "../x.big");
       s.Put("game/x.big", Big({{{32, 4, "a"}}, std::string(6, '\0') + "data"}));
     },
     {"-depackfs", "game/fs", "out"}, 0,
     {"     WARNING Archive name '../x.big' of fifa.fat does not name a file in the file system; archive #1 is left out"},
     {},
     {"work/out"}},

    // FSH images added with hashing on: the file goes in unhashed.
    {"FshChainPastTheEnd",
     [](Sandbox& s) {
       PlainFs(s);
       s.Put("a.fsh", PastTheEndFsh());
     },
     {"-a", "game/fs", "a.fsh", "-fshhashing=random_only"}, 0,
     {"     WARNING Error hashing a.fsh: Seeking FSH hash failed", "Processing zdata_01.big"}},
    {"FshChainPointingBackwards",
     [](Sandbox& s) {
       PlainFs(s);
       // 0xFFFFFFF8 is 8 bytes before the start in 32-bit arithmetic.
       s.Put("a.fsh", Fsh({0xFFFFFFF8u}, TextRecord(0)));
     },
     {"-a", "game/fs", "a.fsh"}, 0,
     {"     WARNING Error hashing a.fsh: Seeking FSH hash failed", "Processing zdata_01.big"}},
    {"FshEntriesSharingOneLongChain",
     [](Sandbox& s) {
       PlainFs(s);
       std::string chain;
       for (int k = 0; k < 4000; ++k) chain += Le32(0x01 | (4 << 8));
       s.Put("a.fsh", Fsh(std::vector<uint32_t>(500, 16 + 8 * 500), chain + TextRecord(0)));
     },
     {"-a", "game/fs", "a.fsh"}, 0,
     {"     WARNING Error hashing a.fsh: Seeking FSH hash failed", "Processing zdata_01.big"}},
    {"FshCompressedCopyBeforeStart",
     [](Sandbox& s) {
       PlainFs(s);
       s.Put("a.fsh", kCopyBeforeStart);
     },
     {"-a", "game/fs", "a.fsh"}, 0,
     {"     WARNING Error hashing a.fsh: Corrupt compressed data: copy from before the start of the output",
      "Processing zdata_01.big"}},
    // Retrieving the hash of the replaced file: its errors end the run.
    {"FshInArchivePastTheEnd", [](Sandbox& s) { FsWithArchivedFsh(s, PastTheEndFsh()); },
     {"-r", "game/fs", "pic.fsh", "-fshhashing=retrieve_only"}, 1,
     {"Retrieving the FSH hash of pic.fsh from %f/zdata_01.big failed: Seeking FSH hash failed"}},
    {"FshInArchiveCompressedCopyBeforeStart", [](Sandbox& s) { FsWithArchivedFsh(s, kCopyBeforeStart); },
     {"-r", "game/fs", "pic.fsh", "-fshhashing=retrieve_and_random"}, 1,
     {"Retrieving the FSH hash of pic.fsh from %f/zdata_01.big failed: Corrupt compressed data: copy from before the start of the output"}},

    // Compressed data.
    {"DecompressCopyBeforeStart", [](Sandbox& s) { s.Put("a.dat", kCopyBeforeStart); },
     {"-decompress", "a.dat"}, 3,
     {"     (Decompressing a.dat)",
      "     WARNING Decompressing %w/a.dat failed: Corrupt compressed data: copy from before the start of the output"}},
    // A 4-byte size field is checked before anything of that size is
    // allocated.
    {"DecompressWideSizeNoDataCanMake",
     [](Sandbox& s) { s.Put("a.dat", std::string("\x90\xFB\xFF\xFF\xFF\xFF\xFC", 7)); },
     {"-decompress", "a.dat"}, 3,
     {"     WARNING Decompressing %w/a.dat failed: Corrupt compressed data: the declared size 4294967295 is more "
      "than 1 bytes of commands can make"}},
    {"CompressedArchiveCopyBeforeStart", [](Sandbox& s) { s.Put("x.big", kCopyBeforeStart); },
     {"-l", "x.big"}, 1,
     {"     FATAL %w/x.big could not be expanded: Corrupt compressed data: copy from before the start of the output"}},
    {"CompressedArchiveMountedCopyBeforeStart", [](Sandbox& s) { s.Put("x.big", kCopyBeforeStart); },
     {"-e", "x.big", "a", "a.out"}, 1,
     {"     FATAL Error opening %w/x.big: %w/x.big could not be expanded: Corrupt compressed data: copy from before the start of the output"}},
    // Expanded, a damaged archive is no archive: it is refused and left as it
    // is, by reading and by modifying commands alike.
    {"CompressedNonArchiveListed", [](Sandbox& s) { s.Put("x.big", CompressedNonArchive()); },
     {"-l", "x.big"}, 1,
     {"     FATAL %w/x.big is not a regular .big file: its expanded data does not start with BIGF or BIG4"}},
    {"CompressedNonArchiveUnpacked", [](Sandbox& s) { s.Put("x.big", CompressedNonArchive()); },
     {"-depackbig", "x.big", "out"}, 1,
     {"     FATAL %w/x.big is not a regular .big file: its expanded data does not start with BIGF or BIG4"},
     {},
     {"work/out"}},
    {"CompressedNonArchiveRebuilt", [](Sandbox& s) { s.Put("x.big", CompressedNonArchive()); },
     {"-makeover", "x.big"}, 1,
     {"     FATAL %w/x.big is not a regular .big file: its expanded data does not start with BIGF or BIG4"}},
    {"CompressedNonArchiveAddedTo",
     [](Sandbox& s) {
       s.Put("x.big", CompressedNonArchive());
       s.Put("a.txt", "payload");
     },
     {"-a", "x.big", "a.txt"}, 1,
     {"     FATAL Error opening %w/x.big: %w/x.big is not a regular .big file: its expanded data does not start "
      "with BIGF or BIG4"}},
    {"CompressedArchiveInFileSystem",
     [](Sandbox& s) {
       s.Put("game/fs/fifa.fat", Fat({"zdata_00.big", "zdata_01.big"}));
       s.Put("game/fs/zdata_01.big", kCopyBeforeStart);
     },
     {"-fix", "game/fs"}, 0,
     {"     WARNING Error opening zdata_01.big: %f/zdata_01.big could not be expanded: Corrupt compressed data: copy from before the start of the output"}},

    // Scripts.
    {"ScriptIncludesItself",
     [](Sandbox& s) { s.Put("self.txt", "include self.txt\nif after == after\nendif\n"); },
     {"self.txt"}, 3,
     {"     WARNING Including failed: %w/self.txt: too many nested includes", "     (\"after == after\" is true)"}},
    {"ScriptsIncludeEachOther",
     [](Sandbox& s) {
       s.Put("a.txt", "include b.txt\nif after == after\nendif\n");
       s.Put("b.txt", "include a.txt\n");
     },
     {"a.txt"}, 3,
     {"     WARNING Including failed: %w/", ": too many nested includes", "     (\"after == after\" is true)"}},
    {"ScriptMountsHostileFileSystem",
     [](Sandbox& s) {
       s.Put("game/fs/fifa.fat", Fat({"zdata_00.big"}, 0));
       s.Put("a.txt", "payload");
       s.Put("job.txt", "mountfs game/fs\n-a *, a.txt\n");
     },
     {"job.txt"}, 1,
     {"%f/fifa.fat is not a valid FAT file: unknown record size 0 (12 or 20 expected)"}},

    // Configuration: entity declarations must not be expanded, and the
    // document should not pass as a good one.
    {"ConfigBillionLaughsInCurrentDirectory",
     [](Sandbox& s) {
       s.Put("config.xml", BillionLaughs());
       s.Put("job.txt", "if $laugh$ == lol\nendif\n");
     },
     {"job.txt"}, 0,
     {"config.xml is not well formed"},
     {"lollollollollollollollollollol"}},
    {"ConfigBillionLaughsNamedOnCommandLine",
     [](Sandbox& s) {
       s.Put("evil.xml", BillionLaughs());
       s.Put("x.big", Big({}));
     },
     // An empty archive lists nothing: a fatal line.
     {"-l", "x.big", "-config=evil.xml"}, 1,
     {"config.xml is not well formed"},
     {"lollollollollollollollollollol"}},
    // A default game that no game entry has: the FAT file name stays
    // "fifa.fat", so an archive file is not taken for a file system.
    {"ConfigDefaultGameUnknown",
     [](Sandbox& s) {
       s.Put("config.xml", "<config><defaultgame>nosuchgame</defaultgame></config>");
       s.Put("x.big", Big({{{32, 4, "a.txt"}}, std::string(2, '\0') + "data"}));
     },
     {"-l", "x.big"}, 0,
     {"No FAT file name for game 'nosuchgame'. Using fifa.fat", "\na.txt\n"},
     {"is not a valid FAT file"}},
};

class HostileInput : public ::testing::TestWithParam<Case> {};

TEST_P(HostileInput, ClearMessageAndNothingOutsideTouched) {
  const Case& c = GetParam();
  if (c.posix_only && test::UnderWine()) GTEST_SKIP() << c.posix_only;
  Sandbox box;
  c.setup(box);
  const std::string short_dir = box.ShortDirIfMade();
  const bool root_had_x = fs::exists("/x.big");
  const Tree before = Snapshot(box.Root(), "io");
  const Tree short_before = Snapshot(short_dir);

  // The timeout turns a hang into a failure.
  std::string cmd = "cd " + Quote(box.Work()) + " && timeout -k 10 600 " +
                    test::ProgramCommand(test::ProgramFile(), box.Root());
  for (const std::string& a : c.args) cmd += " " + Quote(box.Expand(a));
  cmd += " >" + Quote(box.Root() + "/io/stdout") + " 2>" + Quote(box.Root() + "/io/stderr") + " </dev/null";
  int code = 0;
  std::string out, err;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int status = std::system(cmd.c_str());
    code = (status >> 8) & 0xFF;
    out = test::FromConsole(test::ReadFileText(box.Root() + "/io/stdout"), box.Root());
    err = test::FromConsole(test::ReadFileText(box.Root() + "/io/stderr"), box.Root());
    if (!test::WineFailedToStart(code, out + err)) break;
  }
  std::string log;
  if (fs::exists(box.Work() + "/kelvra0.log"))
    log = ReplaceAll(test::FromProgramFile(test::ReadFileText(box.Work() + "/kelvra0.log"), box.Root()), "\r\n", "\n");
  const std::string all = out + "\n" + log;

  // "/x.big" must never appear; remove it before failing so that no run
  // leaves it behind.
  if (!root_had_x && fs::exists("/x.big")) {
    std::error_code ec;
    fs::remove("/x.big", ec);
    ADD_FAILURE() << "/x.big was created";
  }
  // Crashes, hangs, sanitizer reports and trespasses fail every case.
  EXPECT_NE(code, 124) << "hung";
  EXPECT_LT(code, 124) << "ended by a signal or a sanitizer:\n" << err;
  EXPECT_FALSE(Has(err, "Sanitizer") || Has(err, "runtime error")) << err;
  for (const std::string& t : Trespasses(before, Snapshot(box.Root(), "io"), c.allowed)) ADD_FAILURE() << t;
  EXPECT_EQ(Snapshot(short_dir), short_before) << "the directory " << short_dir << " was changed";

  // The message and the outcome; a case with a reported fault is skipped
  // while the fault stands.
  std::vector<std::string> wrong;
  if (code != c.code) wrong.push_back("exit code " + std::to_string(code) + ", not " + std::to_string(c.code));
  for (const std::string& m : c.messages)
    if (!Has(all, box.Expand(m))) wrong.push_back("missing: " + box.Expand(m));
  for (const std::string& a : c.absent)
    if (Has(all, box.Expand(a))) wrong.push_back("present: " + box.Expand(a));
  for (const auto& [rel, content] : c.made) {
    const std::string path = box.Work() + "/" + rel;
    if (fs::is_symlink(path) || !fs::is_regular_file(path) || test::ReadFileText(path) != content)
      wrong.push_back("not extracted as a file of its own: " + rel);
  }
  if (c.known && !wrong.empty()) GTEST_SKIP() << "known: " << c.known;
  for (const std::string& w : wrong) ADD_FAILURE() << w;
  if (!wrong.empty()) ADD_FAILURE() << "--- console and log:\n" << all;
  if (c.known) ADD_FAILURE() << "fixed now: remove the known mark of " << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, HostileInput, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kvr
