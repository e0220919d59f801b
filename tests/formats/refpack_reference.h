// The encoder written the plain way, straight from its description, one byte
// compare at a time. The fast encoder must give exactly these bytes; the unit
// tests and the round-trip fuzz target compare the two.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kvr::test {

inline std::vector<uint8_t> ReferenceCompress(const std::vector<uint8_t>& in) {
  const size_t n = in.size();
  // The header is 0x10 0xFB, then the size as three big-endian bytes: n = 1000 gives 00 03 E8.
  std::vector<uint8_t> out = {0x10, 0xFB, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  // head maps each two-byte key to its latest position; chain links each position to the previous
  // one with the same key, in a ring as large as the window.
  std::vector<int32_t> head(65536, -1), chain(131072, -1);
  size_t pending = 0;
  // Writes pending literals in blocks of 4 to 112 bytes, leaving 0 to 3 for the next command to
  // carry.
  auto literal_blocks = [&](size_t upto) {
    while (upto - pending >= 4) {
      size_t k = std::min<size_t>(112, (upto - pending) / 4 * 4);
      out.push_back(uint8_t(0xE0 + (k / 4 - 1)));
      out.insert(out.end(), in.begin() + int64_t(pending), in.begin() + int64_t(pending + k));
      pending += k;
    }
  };
  for (size_t i = 0; i < n; ++i) {
    int key = in[i] * 256 + (i + 1 < n ? in[i + 1] : 0);
    int64_t cand = head[key];
    // Every position is linked, including those inside a match, so later searches find them.
    chain[i % 131072] = int32_t(cand);
    head[key] = int32_t(i);
    if (i < pending) continue;
    size_t best = 0, dist = 0;
    for (int tries = 0; tries < 50 && cand != -1; ++tries) {
      if (int64_t(i) - cand >= 131072) break;
      size_t len = 2;
      while (len < 1028 && i + len < n && in[size_t(cand) + len] == in[i + len]) ++len;
      // A strict comparison keeps the nearest of equally long candidates.
      if (len > best) {
        best = len;
        dist = i - size_t(cand);
      }
      cand = chain[size_t(cand) % 131072];
    }
    // A 3-byte match beyond 1024 back, or a 4-byte match beyond 16384 back, saves nothing over
    // literals.
    if (best <= 2 || (best == 3 && dist > 1024) || (best == 4 && dist > 16384)) continue;
    literal_blocks(i);
    size_t p = i - pending, e = dist - 1;
    if (best <= 10 && dist <= 1024) {
      // For "xyabczabc": p = 2, e = 3, length 3, giving 0x02 0x03.
      out.push_back(uint8_t(((e >> 8) << 5) + ((best - 3) << 2) + p));
      out.push_back(uint8_t(e));
    } else if (best <= 67 && dist <= 16384) {
      out.push_back(uint8_t(0x80 + (best - 4)));
      out.push_back(uint8_t((p << 6) + (e >> 8)));
      out.push_back(uint8_t(e));
    } else {
      out.push_back(uint8_t(0xC0 + ((e >> 16) << 4) + (((best - 5) >> 8) << 2) + p));
      out.push_back(uint8_t(e >> 8));
      out.push_back(uint8_t(e));
      out.push_back(uint8_t(best - 5));
    }
    out.insert(out.end(), in.begin() + int64_t(pending), in.begin() + int64_t(i));
    pending = i + best;
  }
  literal_blocks(n);
  // Empty input ends with a bare 0xFC.
  out.push_back(uint8_t(0xFC + (n - pending)));
  out.insert(out.end(), in.begin() + int64_t(pending), in.end());
  return out;
}

}  // namespace kvr::test
