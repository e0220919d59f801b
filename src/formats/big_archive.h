// BIG archives ("BIGF"/"BIG4"): reading, writing, in-place update, rebuild,
// .bh header files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/file_stream.h"
#include "events/eventer.h"
#include "formats/fat_index.h"

namespace kvr {

struct TBigEntry {
  std::string Name;    // as stored (unescaped)
  int32_t Offset = 0;
  int32_t Size = 0;    // -1 marks an entry an update is deleting
};

// A change: entry index and source (null source = delete).
using TBigChange = std::pair<int, TStream*>;
// An addition: name in escaped form and source.
using TBigAddition = std::pair<std::string, TStream*>;

class TfifaBIG {
 public:
  TfifaBIG(const std::string& file_name, const std::string& game_name);
  ~TfifaBIG();
  TfifaBIG(const TfifaBIG&) = delete;
  TfifaBIG& operator=(const TfifaBIG&) = delete;

  void Open();
  int IndexOf(const std::string& name) const;
  void SeekToEntry(int index);
  void ExtractEntry(int index, const std::string& dir, bool decompress, const std::string& ext_name);
  void ExtractAll(const std::string& dir, bool decompress);
  TFatEntry MakeFatEntry(int index);

  void CreateEmpty();
  void WriteDirectory(bool zero_fill);
  void Update(const std::vector<TBigChange>& changes, const std::vector<TBigAddition>& additions);
  void Rebuild();
  void WriteBhFile(const std::string& path);

  std::string FileName;
  char Magic[4] = {'B', 'I', 'G', 'F'};
  uint32_t ArchiveSize = 0;
  int32_t Count = 0;
  int32_t HeaderSize = 0;
  std::unique_ptr<TFileStream> TempStream;
  std::string BigID;
  bool WasCompressed = false;
  TEventer* Eventer = nullptr;
  std::string TempName;
  std::string GameName;
  std::unique_ptr<TFileStream> Stream;
  std::vector<TBigEntry> Entries;

 private:
  // First-match name index for IndexOf, rebuilt when the directory changes.
  mutable std::unordered_map<std::string, int> name_index_;
  mutable bool indexed_ = false;
};

uint32_t AlignTo256(uint32_t n);

}  // namespace kvr
