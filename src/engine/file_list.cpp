// Read-only services on a mounted file system: the file list that compares
// the archives with the FAT, and unpacking every archive into a directory.
#include <cinttypes>

#include "base/text.h"
#include "engine/kvr_engine.h"
#include "formats/fat_hash.h"

namespace kvr {

namespace {

const char* ComprWord(bool compressed) { return compressed ? "cpr" : "raw"; }

}  // namespace

std::vector<std::string> TKVR::FileList(bool all) {
  std::vector<std::string> lines;
  lines.push_back("BigNo ; FileName ; Size ; FAT Size ; Compr ; FAT Compr ; FSH Hash");
  for (size_t i = 0; i < Bigs.size(); ++i) {
    TfifaBIG* big = Bigs[i].get();
    if (!big) continue;
    // The archive's own facts, read from every entry's data.
    const std::vector<TFatEntry> actuals = big->MakeFatEntries(true);
    for (size_t e = 0; e < big->Entries.size(); ++e) {
      const std::string& name = big->Entries[e].Name;
      int found = FAT->FindByName(name);
      const bool by_position = found < 0;
      if (by_position) found = FAT->FindByPosition(uint8_t(i), uint32_t(e));
      const TFatEntry& actual = actuals[e];
      const TFatEntry* fat = found >= 0 ? &FAT->Entries[found] : nullptr;
      // With no FAT entry there is no stored hash: the field shows 0.
      const long long fat_size = fat ? (long long)fat->Size : -1;
      const char* fat_compr = fat ? ComprWord(fat->Compressed == 1) : "???";
      const uint64_t fat_hash = fat ? fat->Hash : 0;
      const char* compr = ComprWord(actual.Compressed == 1);
      const uint64_t hash = FatNameHash(name, FAT->RecordSize);
      const bool position_only = fat && by_position;
      if (!all && fat_size == (long long)actual.Size && std::string(compr) == fat_compr && !position_only)
        continue;
      std::string line = Format("%.2d ; %s ; %u ; %lld ; %s ; %s ; %" PRIX64 " ; %" PRIX64, int(i), name.c_str(),
                                actual.Size, fat_size, compr, fat_compr, hash, fat_hash);
      if (position_only) line += " ; *";
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

void TKVR::UnpackFS(const std::string& dir, bool decompress) {
  Report(elInfo, "Unpacking FS");
  // One directory for all archives: a name that a lower slot has given
  // keeps that file.
  TExtractedFiles extracted;
  for (const auto& big : Bigs) {
    if (!big) continue;
    Report(elDetail, "Extracting " + big->FileName);
    big->ExtractAll(dir, decompress, &extracted);
  }
}

}  // namespace kvr
