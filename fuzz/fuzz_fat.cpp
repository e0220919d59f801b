// FAT reader on hostile files: loading ends with a KvrError or records that
// survive a save and a second load unchanged, and saving twice writes the same
// bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "formats/fat_index.h"

namespace {

// One scratch directory per process, so parallel fuzzers do not collide;
// removed when the process ends.
struct Scratch {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("kvr_fuzz_fat_" + std::to_string(std::random_device{}()));
  Scratch() { std::filesystem::create_directories(dir); }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::string ScratchDir() {
  static const Scratch scratch;
  return scratch.dir.string();
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

bool SameRecord(const kvr::TFatEntry& a, const kvr::TFatEntry& b) {
  return a.Hash == b.Hash && a.Index == b.Index && a.Size == b.Size && a.BigNo == b.BigNo &&
         a.Compressed == b.Compressed && a.Extra == b.Extra &&
         std::memcmp(a.Reserved, b.Reserved, sizeof a.Reserved) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvr;
  const std::string in = ScratchDir() + "/in.fat", out = ScratchDir() + "/out.fat";
  std::ofstream(in, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  TfifaFAT fat(in, "fifa09");
  try {
    fat.Load();
  } catch (const KvrError&) {
    return 0;
  }
  if (fat.Count < 0 || size_t(fat.Count) != fat.Entries.size() || fat.BigNames.size() != fat.BigNameCount)
    std::abort();

  fat.FileName = out;
  fat.Save();
  const std::vector<uint8_t> saved = ReadAll(out);
  TfifaFAT back(out, "fifa09");
  back.Load();  // what Save wrote must load
  if (back.Count != fat.Count || back.BigNames != fat.BigNames || back.RecordSize != fat.RecordSize ||
      back.HeaderWord != fat.HeaderWord || back.TableWord != fat.TableWord)
    std::abort();
  for (int k = 0; k < fat.Count; ++k) {
    const TFatEntry& e = back.Entries[size_t(k)];
    if (!SameRecord(e, fat.Entries[size_t(k)])) std::abort();
    // Lookups give the first record with that position.
    int found = back.FindByPosition(e.BigNo, e.Index);
    if (found < 0 || found > k || back.Entries[size_t(found)].BigNo != e.BigNo ||
        back.Entries[size_t(found)].Index != e.Index)
      std::abort();
  }
  back.Save();
  if (ReadAll(out) != saved) std::abort();
  return 0;
}
