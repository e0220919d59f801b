// The FAT index file ("BFAT").
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/stream.h"
#include "events/eventer.h"
#include "formats/fifa_int.h"

namespace kvr {

struct TFatEntry {
  uint64_t Hash = 0;
  uint32_t Index = 0;
  uint32_t Size = 0;
  uint8_t BigNo = 0;
  uint8_t Compressed = 0;
  uint8_t Reserved[2] = {0, 0};
  uint8_t Extra = 0;
};
using TFatEntryAr = std::vector<TFatEntry>;

// Loading rejects record sizes other than 12 and 20 and archive-name tables
// that run past the file; a record count that disagrees with the file is
// repaired to what the file holds. Save and CreateNew write a new file beside
// the old one and rename it over; names longer than a 16-byte slot are refused.
class TfifaFAT {
 public:
  TfifaFAT(const std::string& file_name, const std::string& game_name);

  // Load and Save read and write FileName through ParseStream and
  // WriteStream, which read the FAT from the start of a stream and write it
  // at the stream's position; messages name FileName all the same.
  void Load();
  void Save();
  void ParseStream(TStream& s);
  void WriteStream(TStream& s);
  // Writes the FAT complete beside FileName and hands it over not yet
  // durable, for a job to flush and rename over it (fs_job.h).
  TUnflushedFile SaveBeside();
  void CreateNew();
  void Clear();
  void AddEntry(uint8_t big_no, const TFatEntry& entry);
  int FindByName(const std::string& name) const;
  int FindByPosition(uint8_t big_no, uint32_t index) const;
  // The lookups index the records on first use and keep the index up to date
  // through Load, Clear and AddEntry; code that edits Entries directly calls
  // this afterwards.
  void InvalidateIndexes();

  TFatEntryAr Entries;
  char Magic[4] = {'B', 'F', 'A', 'T'};
  uint32_t HeaderWord = 0;
  uint32_t BigNameCount = 0;
  uint32_t TableWord = 0xFFFFFFFF;
  uint32_t RecordSize = 20;
  int32_t Count = 0;
  // The records in use: Count, within what Entries holds.
  size_t RecordCount() const { return std::min(size_t(std::max(Count, 0)), Entries.size()); }
  std::string FileName;
  std::vector<std::string> BigNames;
  TEventer* Eventer = nullptr;
  std::string GameName;

 private:
  // Throws for what a save cannot write: an unknown record size, a name
  // longer than its slot.
  void CheckSavable() const;
  // First-match indexes, built lazily and dropped when entries change. The
  // first few lookups scan the records instead: building the indexes costs
  // as much as many scans, and most runs look up a handful of names.
  void BuildIndexes() const;
  bool ScanInstead() const;
  mutable int scans_ = 0;
  mutable bool indexed_ = false;
  mutable size_t indexed_count_ = 0;
  mutable std::unordered_map<uint64_t, int> by_hash_;
  mutable std::unordered_map<uint64_t, int> by_position_;
};

}  // namespace kvr
