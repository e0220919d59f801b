#include "formats/fat_hash.h"

#include <string_view>

#include "base/byte_order.h"

namespace kvr {

namespace {

constexpr uint32_t kNameHashSeed = 0x0047B8A2;  // 4,700,322

// Build paths that some archives store instead of the short names the games
// look up; compared whole and in this order.
struct BuildPath {
  std::string_view stored;
  std::string_view hashed_as;
};
constexpr BuildPath kBuildPaths[] = {
    {"D:/FIFA/pc/obj/compressed/bescene.cs", "data/bescene.cs"},
    {"D:/FIFA/pc/obj/compressed/fescene.cs", "data/fescene.cs"},
    {"X:/cl_build/pc/build/data/bescene.cs", "data/bescene.cs"},
    {"X:/cl_build/pc/build/data/fescene.cs", "data/fescene.cs"},
    {"X:/cl_build/pc/build_demo/data/bescene.cs", "data/bescene.cs"},
    {"X:/cl_build/pc/build_demo/data/fescene.cs", "data/fescene.cs"},
    {"E:/Demo/pc/obj/compressed/bescene.cs", "data/bescene.cs"},
    {"E:/Demo/pc/obj/compressed/fescene.cs", "data/fescene.cs"},
    {"c:/FIFACG/Euro/pc/obj/compressed/bescene.cs", "data/bescene.cs"},
    {"c:/FIFACG/Euro/pc/obj/compressed/fescene.cs", "data/fescene.cs"},
    {"e:/FIFA/pc/obj/compressed/bescene.cs", "data/bescene.cs"},
    {"e:/FIFA/pc/obj/compressed/fescene.cs", "data/fescene.cs"},
    {"C:/FIFA/pc/obj/compressed/bescene.cs", "data/bescene.cs"},
    {"C:/FIFA/pc/obj/compressed/fescene.cs", "data/fescene.cs"},
    {"C:/FIFA/pc/obj/compressed/script.bin", "data/cmn/be/script.bin"},
    {"E:/PCDemo/pc/obj/compressed/bescene.cs", "data/bescene.cs"},
    {"E:/PCDemo/pc/obj/compressed/fescene.cs", "data/fescene.cs"},
    {"E:/DEMO/pc/obj/compressed/bescene.cs", "data/bescene.cs"},
    {"E:/DEMO/pc/obj/compressed/fescene.cs", "data/fescene.cs"},
    {"C:/WC-Demo/pc/obj/compressed/bescene.cs", "data/bescene.cs"},
    {"C:/WC-Demo/pc/obj/compressed/gfescene.cs", "data/gfescene.cs"},
    {"C:/WC-Mainline/pc/obj/compressed/bescene.cs", "data/bescene.cs"},
    {"C:/WC-Mainline/pc/obj/compressed/fescene.cs", "data/fescene.cs"},
    {"C:/WC-Mainline/pc/obj/compressed/gfescene.cs", "data/gfescene.cs"},
    {"d:/cl2/pc/obj/compressed/bescene.cs", "data/bescene.cs"},
    {"d:/cl2/pc/obj/compressed/fescene.cs", "data/fescene.cs"},
};
// Only names holding one of these can be in the table.
constexpr std::string_view kDriveMarkers[] = {"D:", "E:", "X:", "e:", "c:", "C:", "d:"};

std::string_view MapBuildPath(std::string_view name) {
  // Every marker holds a colon, which ordinary names never do.
  if (name.find(':') == std::string_view::npos) return name;
  bool marked = false;
  for (std::string_view m : kDriveMarkers)
    if (name.find(m) != std::string_view::npos) marked = true;
  if (!marked) return name;
  for (const BuildPath& p : kBuildPaths)
    if (name == p.stored) return p.hashed_as;
  return name;
}

uint32_t NameHashOf(std::string_view name) {
  // h = (h + c) * 33 for each byte, four bytes a step: their terms do not
  // depend on h, so a step waits for one multiply instead of four. Mounting
  // a file system hashes every name it holds.
  constexpr uint32_t k1 = 33, k2 = k1 * 33, k3 = k2 * 33, k4 = k3 * 33;
  const auto* p = reinterpret_cast<const uint8_t*>(name.data());
  size_t n = name.size();
  uint32_t h = kNameHashSeed;
  for (; n >= 4; p += 4, n -= 4) h = (h + p[0]) * k4 + p[1] * k3 + p[2] * k2 + p[3] * k1;
  for (; n > 0; ++p, --n) h = (h + *p) * k1;
  return h;
}

// Adds the eight bytes of two words lane by lane, each modulo 256.
uint64_t AddBytes(uint64_t a, uint64_t b) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  return ((a & kLow7) + (b & kLow7)) ^ ((a ^ b) & ~kLow7);
}

uint8_t NameByteHashOf(std::string_view name) {
  // Only the low byte counts: the sum may wrap on the way. The byte k places
  // from the end is weighted 97 for k = 0 and 97 + 32 * ((k - 1) % 8) for the
  // others (the factor steps by 32 modulo 256).
  const size_t n = name.size();
  uint32_t h = 226 + 64 * uint32_t(n % 8);
  if (n == 0) return uint8_t(h);
  const auto* p = reinterpret_cast<const uint8_t*>(name.data());
  h += p[n - 1] * 97u;
  // Eight places a step: the bytes of equal weight are summed in one lane of
  // a word and weighted once at the end. Byte b of the word loaded for
  // places k .. k + 7 stands k + 7 - b places from the end.
  uint64_t lanes = 0;
  size_t k = 1;
  for (; k + 8 <= n; k += 8) lanes = AddBytes(lanes, ReadLE64(p + (n - 8 - k)));
  for (uint32_t b = 0; b < 8; ++b) h += uint32_t(lanes >> (8 * b) & 0xFF) * (97u + 32u * (7 - b));
  for (; k < n; ++k) h += p[n - 1 - k] * (97u + 32u * uint32_t((k - 1) & 7));
  return uint8_t(h);
}

}  // namespace

uint32_t NameHash(const std::string& name) { return NameHashOf(name); }

uint8_t NameByteHash(const std::string& name) { return NameByteHashOf(name); }

uint64_t FatNameHash(const std::string& name, uint32_t record_size) {
  std::string_view n = MapBuildPath(name);
  uint64_t h = NameHashOf(n);
  if (record_size != 12) h |= uint64_t(NameByteHashOf(n)) << 32;
  return h;
}

}  // namespace kvr
