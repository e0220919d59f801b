// The FAT index file ("BFAT").
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "events/eventer.h"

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

class TfifaFAT {
 public:
  TfifaFAT(const std::string& file_name, const std::string& game_name);

  void Load();
  void Save();
  void CreateNew();
  void Clear();
  void AddEntry(uint8_t big_no, const TFatEntry& entry);
  int FindByName(const std::string& name) const;
  int FindByPosition(uint8_t big_no, uint32_t index) const;

  TFatEntryAr Entries;
  char Magic[4] = {'B', 'F', 'A', 'T'};
  uint32_t HeaderWord = 0;
  uint32_t BigNameCount = 0;
  uint32_t TableWord = 0xFFFFFFFF;
  uint32_t RecordSize = 20;
  int32_t Count = 0;
  std::string FileName;
  std::vector<std::string> BigNames;
  TEventer* Eventer = nullptr;
  std::string GameName;

 private:
  // First-match indexes, built lazily and dropped when entries change.
  void BuildIndexes() const;
  mutable bool indexed_ = false;
  mutable std::unordered_map<uint64_t, int> by_hash_;
  mutable std::unordered_map<uint64_t, int> by_position_;
};

}  // namespace kvr
