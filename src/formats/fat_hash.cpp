#include "formats/fat_hash.h"

#include <string_view>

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
  uint32_t h = kNameHashSeed;
  for (char c : name) h = (h + uint8_t(c)) * 33u;
  return h;
}

uint8_t NameByteHashOf(std::string_view name) {
  // Only the low byte counts: the sum may wrap on the way.
  uint32_t h = 226 + 64 * uint32_t(name.size() % 8);
  uint32_t m = 97;
  bool first = true;
  for (size_t i = name.size(); i-- > 0;) {
    h += uint8_t(name[i]) * m;
    // The factor steps on from the second character (last but one) on.
    if (!first) m = (m + 32) & 0xFF;
    first = false;
  }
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
