// The journals' checksum: the common CRC-32, whichever way it is fed.
#include "base/crc32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvr {
namespace {

// A reference CRC that works one bit at a time. It starts from all ones, XORs each byte into the
// low bits, then does eight shift steps that XOR in the reflected polynomial when the dropped bit
// is 1, and finally inverts the result.
uint32_t BitByBit(const std::vector<uint8_t>& data) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t byte : data) {
    c ^= byte;
    for (int b = 0; b < 8; ++b) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

TEST(Crc32, KnownValues) {
  struct Case {
    std::string text;
    uint32_t crc;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CrcOf(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()), c.crc) << c.text;
}

TEST(Crc32, AnySplitGivesTheWholeValue) {
  std::vector<uint8_t> data(300);
  // i * 131 + 7 wraps modulo 256, so neighbouring bytes differ.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + 7);
  for (size_t len : {1u, 7u, 8u, 9u, 63u, 300u}) {
    const std::vector<uint8_t> part(data.begin(), data.begin() + long(len));
    const uint32_t want = BitByBit(part);
    // Every cut from 0 to len is tried, so an empty first or second Add is covered too.
    for (size_t cut = 0; cut <= len; ++cut) {
      Crc32 c;
      c.Add(part.data(), cut);
      c.Add(part.data() + cut, len - cut);
      ASSERT_EQ(c.Value(), want) << len << " cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace kvr
