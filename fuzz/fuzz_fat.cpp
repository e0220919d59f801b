// FAT reader on hostile bytes: parsing ends with a KvrError or records that
// survive a write and a second parse unchanged, and writing twice gives the
// same bytes. All in memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "formats/fat_index.h"

namespace {

bool SameRecord(const kvr::TFatEntry& a, const kvr::TFatEntry& b) {
  return a.Hash == b.Hash && a.Index == b.Index && a.Size == b.Size && a.BigNo == b.BigNo &&
         a.Compressed == b.Compressed && a.Extra == b.Extra &&
         std::memcmp(a.Reserved, b.Reserved, sizeof a.Reserved) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvr;
  TMemoryStream in(std::vector<uint8_t>(data, data + size));
  TfifaFAT fat("fifa.fat", "fifa09");
  try {
    fat.ParseStream(in);
  } catch (const KvrError&) {
    return 0;
  }
  if (fat.Count < 0 || size_t(fat.Count) != fat.Entries.size() || fat.BigNames.size() != fat.BigNameCount)
    std::abort();

  TMemoryStream saved;
  fat.WriteStream(saved);
  TfifaFAT back("fifa.fat", "fifa09");
  back.ParseStream(saved);  // what WriteStream wrote must parse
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
  TMemoryStream again;
  back.WriteStream(again);
  if (again.Data() != saved.Data()) std::abort();
  return 0;
}
