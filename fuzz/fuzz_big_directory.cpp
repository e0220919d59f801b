// BIG archive reader on hostile files: opening ends with a KvrError or a
// directory that agrees with itself; an archive that opens and can be rebuilt
// reopens with the same entries and data, and takes an addition.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "formats/big_archive.h"
#include "formats/name_escape.h"

namespace {

// One scratch directory per process, so parallel fuzzers do not collide;
// removed when the process ends.
struct Scratch {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("kvr_fuzz_big_" + std::to_string(std::random_device{}()));
  Scratch() { std::filesystem::create_directories(dir); }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const std::string& ScratchFile() {
  static const Scratch scratch;
  static const std::string path = (scratch.dir / "f.big").string();
  return path;
}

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
  // A compressed file is expanded on opening; a small declared size keeps
  // that quick.
  if (size > 2 && data[0] == 0x10 && data[1] == 0xFB) input[2] = 0;
  const std::string& path = ScratchFile();
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));

  std::vector<Snapshot> before;
  {
    TfifaBIG big(path, "fifa09");
    try {
      big.Open();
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
      big.Rebuild();
    } catch (const KvrError&) {
      std::abort();  // every entry lies inside the file: nothing can fail
    }
  }
  {
    TfifaBIG again(path, "fifa09");
    again.Open();
    if (!Same(again, before)) std::abort();
    TMemoryStream extra(std::vector<uint8_t>{1, 2, 3});
    again.Update({}, {{"fuzz[slash]added", &extra}});
    before.push_back({"fuzz/added", 3, {1, 2, 3}});
  }
  TfifaBIG last(path, "fifa09");
  last.Open();
  if (!Same(last, before)) std::abort();
  return 0;
}
