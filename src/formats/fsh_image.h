// FSH texture files ("SHPI") and their hash strings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/stream.h"

namespace kvr {

struct FSHEntry {
  char Name[4] = {0, 0, 0, 0};
  uint32_t Offset = 0;
};
using FSHEntryArray = std::vector<FSHEntry>;

class TzizaVAH {
 public:
  // Throws KvrError "Not a FSH file" or "Seeking FSH hash failed".
  void ParseStream(TStream& stream);
  void WriteHash(const std::string& hash, TStream& stream);

  char Magic[4] = {0, 0, 0, 0};
  uint32_t EntryCount = 0;
  FSHEntryArray Directory;
  std::vector<std::string> Hashes;
  int64_t StartPosition = 0;
  std::vector<int64_t> HashPositions;
};

// "0x" and eight lower-case hexadecimal digits.
std::string RandomFshHash();

}  // namespace kvr
