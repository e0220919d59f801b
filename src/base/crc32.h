// CRC-32 (the common reflected 0xEDB88320 one), fed in pieces: the checksum
// of the journals that make changes to files all or nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kvr {

class Crc32 {
 public:
  void Add(const uint8_t* p, size_t n) {
    static const std::array<uint32_t, 256> table = [] {
      std::array<uint32_t, 256> t{};
      for (uint32_t k = 0; k < 256; ++k) {
        uint32_t c = k;
        for (int b = 0; b < 8; ++b) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[k] = c;
      }
      return t;
    }();
    for (size_t k = 0; k < n; ++k) crc_ = table[(crc_ ^ p[k]) & 0xFF] ^ (crc_ >> 8);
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
