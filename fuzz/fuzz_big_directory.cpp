// BIG archive reader on hostile bytes: parsing ends with a KvrError or a
// directory that agrees with itself; an archive whose data all lies inside it
// rebuilds into one that parses with the same entries and data, and that
// rebuilds again into the same bytes. All in memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "formats/big_archive.h"
#include "formats/name_escape.h"

namespace {

struct Snapshot {
  std::string name;
  int32_t size;
  std::vector<uint8_t> data;
};

// Entries of an opened archive; false when some data lies outside the file.
bool TakeSnapshot(kvr::TfifaBIG& big, std::vector<Snapshot>& out) {
  const int64_t file_size = big.Stream->Size();
  for (const kvr::TBigEntry& e : big.Entries) {
    if (int64_t(kvr::EntryOffset(e)) + e.Size > file_size && e.Size > 0) return false;
    Snapshot s{e.Name, e.Size, std::vector<uint8_t>(size_t(e.Size))};
    big.Stream->Seek(kvr::EntryOffset(e));
    big.Stream->ReadBuffer(s.data.data(), s.data.size());
    out.push_back(std::move(s));
  }
  return true;
}

bool Same(kvr::TfifaBIG& big, const std::vector<Snapshot>& want) {
  std::vector<Snapshot> got;
  if (!TakeSnapshot(big, got) || got.size() != want.size()) return false;
  for (size_t k = 0; k < got.size(); ++k)
    if (got[k].name != want[k].name || got[k].size != want[k].size || got[k].data != want[k].data) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvr;
  std::vector<uint8_t> input(data, data + size);
  // A compressed archive is expanded on parsing; a small declared size keeps
  // that quick.
  if (size > 2 && data[0] == 0x10 && data[1] == 0xFB) input[2] = 0;

  std::vector<Snapshot> before;
  auto rebuilt = std::make_unique<TMemoryStream>();
  {
    TfifaBIG big("f.big", "fifa09");
    try {
      big.ParseStream(std::make_unique<TMemoryStream>(std::move(input)));
    } catch (const KvrError&) {
      return 0;
    }
    if (big.Count != int32_t(big.Entries.size())) std::abort();
    for (size_t k = 0; k < big.Entries.size(); ++k) {
      // A name that holds a bracketed form itself cannot be named escaped.
      const std::string escaped = EscapeName(big.Entries[k].Name);
      if (UnescapeName(escaped) != big.Entries[k].Name) continue;
      int found = big.IndexOf(escaped);
      if (found < 0 || size_t(found) > k || big.Entries[size_t(found)].Name != big.Entries[k].Name) std::abort();
      if (k < 64) big.MakeFatEntry(int(k));
    }
    if (!TakeSnapshot(big, before) || big.WasCompressed) return 0;
    try {
      big.RebuildInto(*rebuilt);
    } catch (const KvrError&) {
      std::abort();  // every entry lies inside the archive: nothing can fail
    }
  }
  const std::vector<uint8_t> bytes = rebuilt->Data();
  TfifaBIG again("f.big", "fifa09");
  again.ParseStream(std::move(rebuilt));
  if (!Same(again, before)) std::abort();
  TMemoryStream twice;
  again.RebuildInto(twice);
  if (twice.Data() != bytes) std::abort();
  return 0;
}
