// CRC-32 (the common reflected 0xEDB88320 one), fed in pieces: the checksum
// of the journals that make changes to files all or nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/byte_order.h"

namespace kvr {

class Crc32 {
 public:
  void Add(const uint8_t* p, size_t n) {
    // Eight bytes a step ("slicing by 8"): t[s] is the table for a byte
    // followed by s zero bytes. Journals checksum every byte they save.
    static const std::array<std::array<uint32_t, 256>, 8> t = [] {
      std::array<std::array<uint32_t, 256>, 8> tables{};
      for (uint32_t k = 0; k < 256; ++k) {
        uint32_t c = k;
        for (int b = 0; b < 8; ++b) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        tables[0][k] = c;
      }
      for (size_t s = 1; s < 8; ++s)
        for (uint32_t k = 0; k < 256; ++k)
          tables[s][k] = (tables[s - 1][k] >> 8) ^ tables[0][tables[s - 1][k] & 0xFF];
      return tables;
    }();
    uint32_t c = crc_;
    for (; n >= 8; p += 8, n -= 8) {
      const uint32_t lo = c ^ ReadLE32(p);
      const uint32_t hi = ReadLE32(p + 4);
      c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
          t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    for (; n > 0; ++p, --n) c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
    crc_ = c;
  }
  uint32_t Value() const { return crc_ ^ 0xFFFFFFFFu; }

 private:
  uint32_t crc_ = 0xFFFFFFFFu;
};

inline uint32_t CrcOf(const uint8_t* p, size_t n) {
  Crc32 c;
  c.Add(p, n);
  return c.Value();
}

}  // namespace kvr
