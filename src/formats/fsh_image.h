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

// Splits a text record into fields: a comma, CR or LF ends a field, line
// breaks at a field's start are skipped, quotes (kept in the field) protect
// commas, empty fields are dropped.
std::vector<std::string> SplitFshFields(const std::string& text);

class TzizaVAH {
 public:
  // Parses the FSH at the stream's position (a compressed one through a
  // decoded copy) and restores the position. Throws KvrError "Not a FSH file"
  // or "Seeking FSH hash failed"; the latter also for a directory running past
  // the data and for chains whose total walk exceeds what the data size can
  // hold (hostile files), so the parse is linear in the data's size.
  void ParseStream(TStream& stream);
  // Rewrites the hash of every text record found by the last parse. Throws
  // KvrError, before writing anything, if a rewritten text would be longer
  // than the text it replaces (it would spill over the following bytes). The
  // bytes a shorter text frees become zeros.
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
