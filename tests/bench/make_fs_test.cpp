// The benchmark generator must write file systems exactly as Kelvra does:
// a FAT and .bh rebuild, and an archive rebuild, change no byte of them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "engine/kvr_engine.h"
#include "formats/big_archive.h"
#include "formats/fsh_image.h"
#include "formats/name_escape.h"
#include "formats/refpack.h"
#include "fs_gen.h"
#include "platform/file_stream.h"
#include "script/scnparser.h"
#include "test_util.h"

namespace kvr {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::TempDir;

// The listing of all entries has one line more than this, and the archives' file counts add up to
// it.
constexpr uint32_t kFiles = 200;
constexpr uint32_t kArchives = 3;

// The game a FAT rebuild without a gametype switch uses.
TGame DefaultGame() {
  // The built-in configuration is parsed from memory, and the game it selects is returned.
  scnparser parser;
  const std::string_view xml = BuiltinConfigXml();
  TMemoryStream config(std::vector<uint8_t>(xml.begin(), xml.end()));
  parser.LoadConfigStream(config);
  return parser.GetCurrentGame();
}

std::vector<std::string> FsFiles() {
  std::vector<std::string> names = {"fifa.fat"};
  for (uint32_t k = 1; k <= kArchives; ++k) {
    // "%.2u" pads to two digits: k = 1 gives "zdata_01.big". The order is fifa.fat, then .big and
    // .bh pairs, so original_[1] is zdata_01.big.
    names.push_back(Format("zdata_%.2u.big", k));
    names.push_back(Format("zdata_%.2u.bh", k));
  }
  return names;
}

class GeneratedFs : public ::testing::Test {
 protected:
  GeneratedFs() {
    fs::create_directories(Dir());
    // A leftover archive of another slot would be mounted with the new FAT.
    test::WriteFileText(Dir() + "zdata_07.big", "stale");
    report_ = Generate(Dir(), 7);
    // original_ keeps the bytes in FsFiles order, for ExpectUnchanged and the seed check.
    for (const std::string& name : FsFiles()) original_.push_back(ReadFileBytes(Dir() + name));
  }
  // The trailing slash lets callers add file names directly.
  std::string Dir() const { return root_ / "fs/"; }
  static bench::TFsGenReport Generate(const std::string& dir, uint64_t seed) {
    bench::TFsGenOptions o;
    o.Dir = dir;
    // 3 << 20 is 3 MiB in all.
    o.TotalBytes = 3 << 20;
    o.Files = kFiles;
    o.Archives = kArchives;
    o.Seed = seed;
    return bench::GenerateFileSystem(o);
  }
  void ExpectUnchanged(const std::string& when) const {
    const std::vector<std::string> names = FsFiles();
    for (size_t k = 0; k < names.size(); ++k)
      EXPECT_TRUE(ReadFileBytes(Dir() + names[k]) == original_[k]) << names[k] << " changed by " << when;
  }

  TempDir root_;
  bench::TFsGenReport report_;
  std::vector<std::vector<uint8_t>> original_;
};

TEST_F(GeneratedFs, ShapeAndContent) {
  ASSERT_EQ(report_.Archives.size(), kArchives);
  EXPECT_FALSE(fs::exists(Dir() + "zdata_07.big"));
  // The last of the three archives.
  EXPECT_EQ(report_.LastArchive, "zdata_03.big");
  uint32_t files = 0;
  for (const auto& a : report_.Archives) {
    files += a.Files;
    EXPECT_EQ(a.Size, fs::file_size(Dir() + a.Name));
  }
  EXPECT_EQ(files, kFiles);
  // About 30% compressed, and FSH images among the stored files as well.
  EXPECT_GT(report_.Compressed, kFiles / 6);
  EXPECT_LT(report_.Compressed, kFiles / 2);
  EXPECT_GT(report_.Fsh, kFiles / 6);

  // Every compressed entry decodes to its declared size, every FSH image
  // carries one hash, and every name lies in a directory (no FAT rule of
  // the default game matches).
  uint32_t compressed = 0, fsh = 0;
  for (const auto& a : report_.Archives) {
    TfifaBIG big(Dir() + a.Name, "fifa09");
    big.Open();
    for (int k = 0; k < big.Count; ++k) {
      const TBigEntry& e = big.Entries[size_t(k)];
      EXPECT_TRUE(StartsWith(e.Name, "data/")) << e.Name;
      big.SeekToEntry(k);
      std::vector<uint8_t> data(size_t(e.Size));
      big.Stream->ReadBuffer(data.data(), data.size());
      TMemoryStream s(data);
      // A compressed entry must decode to the size its FAT entry gives. The stream is then swapped
      // for the decoded bytes, so the FSH check reads the image itself.
      if (IsCompressedStream(s)) {
        ++compressed;
        std::vector<uint8_t> out;
        EXPECT_EQ(Decompress(data.data(), data.size(), out), big.MakeFatEntry(k).Size) << e.Name;
        s = TMemoryStream(out);
      }
      if (e.Name.ends_with(".fsh")) {
        ++fsh;
        TzizaVAH vah;
        vah.ParseStream(s);
        ASSERT_EQ(vah.Hashes.size(), 1u) << e.Name;
        EXPECT_EQ(vah.Hashes[0].size(), 10u) << e.Name;
      }
    }
  }
  EXPECT_EQ(compressed, report_.Compressed);
  EXPECT_EQ(fsh, report_.Fsh);

  // The same seed gives the same bytes; another seed does not.
  TempDir again;
  // Generate expects a directory with a trailing slash.
  Generate(again.Path() + "/", 7);
  for (size_t k = 0; k < FsFiles().size(); ++k)
    EXPECT_TRUE(ReadFileBytes(again / FsFiles()[k]) == original_[k]) << FsFiles()[k];
  Generate(again.Path() + "/", 8);
  // Index 1 is zdata_01.big.
  EXPECT_FALSE(ReadFileBytes(again / "zdata_01.big") == original_[1]);
}

TEST_F(GeneratedFs, FatRebuildListingAndMakeoverChangeNothing) {
  {
    // The block ends the engine's lifetime before the archives are opened again for the rebuild.
    TKVR engine(Dir());
    engine.Game = DefaultGame();
    engine.MountFS();
    engine.CreateFAT();
    engine.CreateBh();
    engine.Commit();
    ExpectUnchanged("the FAT rebuild");

    std::vector<std::string> all = engine.FileList(true);
    ASSERT_EQ(all.size(), kFiles + 1);
    for (size_t k = 1; k < all.size(); ++k) {
      // Slot ; name ; size ; FAT size ; compr ; FAT compr ; hash ; FAT hash
      std::vector<std::string> f;
      for (size_t at = 0;;) {
        size_t next = all[k].find(" ; ", at);
        // With npos the last field takes the rest of the line.
        f.push_back(all[k].substr(at, next - at));
        if (next == std::string::npos) break;
        at = next + 3;
      }
      ASSERT_EQ(f.size(), 8u) << all[k];
      // Size, compression and hash must each equal their FAT counterparts.
      EXPECT_EQ(f[2], f[3]) << all[k];
      EXPECT_EQ(f[4], f[5]) << all[k];
      EXPECT_EQ(f[6], f[7]) << all[k];
    }
    // Without all entries only the first line remains, so no entry differs from its FAT record.
    EXPECT_EQ(engine.FileList(false).size(), 1u);
  }
  for (const auto& a : report_.Archives) {
    TfifaBIG big(Dir() + a.Name, "fifa09");
    big.Open();
    big.Rebuild();
  }
  ExpectUnchanged("an archive rebuild");
}

// A run that replaces files in place (a compressed one by stored data and
// the other way round), grows one, deletes one and adds two writes the FAT
// that reading every entry gives, though it reads almost none of them.
TEST_F(GeneratedFs, UpdateRebuildsTheFatAFullReadWouldWrite) {
  TempDir cwd(true);
  struct Pick {
    std::string archive;
    std::string name;
    int32_t size = 0;
    bool compressed = false;
  };
  // Returns the skip-th entry of an archive whose compression, as its FAT entry gives it, matches
  // the one asked for. The last entry, FSH images and entries under 16 bytes are left out. When
  // nothing fits, the test fails and an empty Pick comes back.
  auto pick = [&](const std::string& archive, bool compressed, int skip) {
    TfifaBIG big(Dir() + archive, "fifa09");
    big.Open();
    for (int k = 0; k + 1 < big.Count; ++k) {
      const TBigEntry& e = big.Entries[size_t(k)];
      if (e.Name.ends_with(".fsh") || e.Size < 16 || (big.MakeFatEntry(k).Compressed == 1) != compressed) continue;
      if (skip-- == 0) return Pick{archive, e.Name, e.Size, compressed};
    }
    ADD_FAILURE() << "nothing to pick in " << archive;
    return Pick{};
  };
  const Pick to_stored = pick("zdata_01.big", true, 0);
  const Pick to_compressed = pick("zdata_01.big", false, 0);
  const Pick grown = pick("zdata_02.big", false, 1);
  const Pick deleted = pick("zdata_03.big", true, 2);
  auto source = [&](const std::string& name, std::vector<uint8_t> data) {
    test::WriteFileBytes(cwd / name, data);
    return cwd / name;
  };
  // Five fixed bytes, padded with 'h' to the picked entry's size.
  std::vector<uint8_t> header = {0x10, 0xFB, 0x01, 0x23, 0x45};
  header.resize(size_t(to_compressed.size), 'h');
  // Mounts the file system, then gives three replacements, one deletion and two additions.
  std::vector<std::string> lines = {
      "mountfs " + Dir(),
      "-r " + to_stored.name + ", " + source("s1", std::vector<uint8_t>(size_t(to_stored.size), 's')),
      "-r " + to_compressed.name + ", " + source("s2", header),
      "-r " + grown.name + ", " + source("s3", std::vector<uint8_t>(size_t(grown.size) + 300, 'g')),
      "-del " + deleted.name,
      "-a data/new/raw.bin, " + source("s4", std::vector<uint8_t>(1000, 'r')),
      "-a data/new/packed.bin|c, " + source("s5", test::Bytes(std::string(5000, 'p'))),
  };
  scnparser parser;
  const std::string_view xml = BuiltinConfigXml();
  TMemoryStream config(std::vector<uint8_t>(xml.begin(), xml.end()));
  parser.LoadConfigStream(config);
  parser.RunScript(lines);
  // The mountfs line makes no task, so six lines give six tasks.
  ASSERT_EQ(parser.Tasks.size(), 6u);
  {
    TKVR engine(Dir());
    engine.Game = DefaultGame();
    engine.MountFS();
    // The FAT the generator wrote is believed for every entry it can be.
    for (const auto& big : engine.Bigs) {
      if (!big) continue;
      for (const TBigEntry& e : big->Entries) {
        if (e.Size >= 5) {
          EXPECT_NE(e.Facts.State, TDataFacts::kUnknown) << e.Name;
        }
      }
    }
    // The order of the steps: the script's mounts, the tasks, archive work, then FAT, .bh, commit.
    engine.MountBigs(parser.Mounts);
    engine.ProcessTasks(parser.Tasks);
    engine.BigWork();
    engine.CreateFAT();
    engine.CreateBh();
    engine.Commit();
  }
  const std::vector<uint8_t> kept = ReadFileBytes(Dir() + "fifa.fat");
  EXPECT_FALSE(kept == original_[0]);
  {
    TKVR engine(Dir());
    engine.Game = DefaultGame();
    // The second engine takes no facts from the FAT, so its FAT comes from reading the archives.
    // It must match the kept one byte for byte.
    engine.SeedFatFacts = false;
    engine.MountFS();
    EXPECT_EQ(engine.FileList(false).size(), 1u);  // the archives agree with the FAT
    engine.CreateFAT();
    engine.Commit();
  }
  EXPECT_TRUE(ReadFileBytes(Dir() + "fifa.fat") == kept);
  TfifaFAT fat(Dir() + "fifa.fat", "fifa09");
  fat.Load();
  // 200 files, minus one deleted, plus two added, is kFiles + 1.
  EXPECT_EQ(fat.Count, int32_t(kFiles + 1));
}

#ifdef KVR_KELVRA_EXE
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The program itself: "-fix" keeps every byte, "-l" lists every file.
TEST_F(GeneratedFs, KelvraFixAndList) {
  const std::string work = root_ / "work";
  fs::create_directories(work);
  auto run = [&](const std::string& args) {
    // Runs in the work directory with WINEPREFIX pointing at a directory under root_. Output is
    // discarded and input comes from /dev/null; std::system gives 0 only for a clean exit.
    const std::string cmd = "cd " + Quote(work) + " && env WINEPREFIX=" + Quote(root_ / "noprefix") + " " +
                            Quote(KVR_KELVRA_EXE) + " " + args + " >/dev/null 2>&1 </dev/null";
    return std::system(cmd.c_str());
  };
  ASSERT_EQ(run("-fix " + Quote(Dir())), 0);
  ExpectUnchanged("kelvra -fix");
  ASSERT_EQ(run("-l " + Quote(Dir()) + " list.txt"), 0);
  const std::string list = test::ReadFileText(work + "/list.txt");
  size_t lines = 0;
  // Entries are counted by their CR LF line ends.
  for (size_t at = 0; (at = list.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  EXPECT_EQ(lines, kFiles + 1);
  EXPECT_EQ(list.find(" ; *"), std::string::npos);
  for (const auto& a : report_.Archives) {
    if (a.ReplaceTarget.empty()) continue;
    // Each archive's ReplaceTarget must appear as a field of some line.
    EXPECT_NE(list.find(" ; " + a.ReplaceTarget + " ; "), std::string::npos);
  }
}
#endif

TEST(ModFiles, EscapedNamesAndFshImages) {
  TempDir dir;
  bench::TModGenOptions o;
  o.Dir = dir.Path();
  o.Files = 12;
  o.TotalBytes = 100000;
  const uint64_t written = bench::GenerateModFiles(o);
  // The bytes written must land near the 100000 asked for.
  EXPECT_GT(written, 80000u);
  EXPECT_LT(written, 120000u);
  std::vector<std::string> names;
  uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    const std::string name = entry.path().filename().string();
    names.push_back(name);
    total += entry.file_size();
    // File names are escaped, and unescaped they lie below data/mods/.
    EXPECT_TRUE(StartsWith(UnescapeName(name), "data/mods/")) << name;
    if (name.ends_with(".fsh")) {
      TMemoryStream s(ReadFileBytes(entry.path().string()));
      TzizaVAH vah;
      vah.ParseStream(s);
      EXPECT_EQ(vah.Hashes.size(), 1u) << name;
    }
  }
  EXPECT_EQ(names.size(), 12u);
  // The sizes on disk add up to the count that GenerateModFiles returned.
  EXPECT_EQ(total, written);
}

}  // namespace
}  // namespace kvr
