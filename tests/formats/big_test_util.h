// Archive fixtures built byte by byte in the tests, an independent reader of
// the directory, and a sink that records messages.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_order.h"
#include "events/eventer.h"

namespace kvr::test {

inline int64_t Align256(int64_t n) { return (n + 255) / 256 * 256; }

struct RawEntry {
  std::string name;
  uint32_t offset = 0;
  uint32_t size = 0;
};

inline void PutBE(std::vector<uint8_t>& out, size_t at, uint32_t v) { WriteBE32(&out[at], v); }

// Header and directory of the given entries; the header-size field may be
// overridden to build broken files.
inline std::vector<uint8_t> DirectoryBytes(const std::vector<RawEntry>& entries, uint32_t archive_size,
                                           const char* magic = "BIGF") {
  std::vector<uint8_t> out(16);
  std::memcpy(out.data(), magic, 4);
  WriteLE32(&out[4], archive_size);
  PutBE(out, 8, uint32_t(entries.size()));
  for (const RawEntry& e : entries) {
    size_t at = out.size();
    out.resize(at + 8);
    PutBE(out, at, e.offset);
    PutBE(out, at + 4, e.size);
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.push_back(0);
  }
  PutBE(out, 12, uint32_t(out.size()));
  return out;
}

// An archive with explicit offsets: the directory at 0, each entry's data
// filled with a byte pattern of its own, the rest with `filler`.
inline std::vector<uint8_t> RawArchive(const std::vector<RawEntry>& entries, size_t file_size,
                                       const char* magic = "BIGF", uint8_t filler = 0) {
  std::vector<uint8_t> out(file_size, filler);
  for (size_t k = 0; k < entries.size(); ++k)
    for (uint32_t j = 0; j < entries[k].size && entries[k].offset + j < file_size; ++j)
      out[entries[k].offset + j] = uint8_t(k * 37 + j * 7 + 1);
  std::vector<uint8_t> dir = DirectoryBytes(entries, uint32_t(file_size), magic);
  std::copy(dir.begin(), dir.end(), out.begin());
  return out;
}

struct NamedData {
  std::string name;
  std::vector<uint8_t> data;
};

// An archive in the layout this program writes: data from the header size
// rounded up to 256 (plus `extra_header` bytes), every entry 256-aligned.
inline std::vector<uint8_t> PackedArchive(const std::vector<NamedData>& files, int64_t extra_header = 0) {
  std::vector<RawEntry> entries;
  int64_t dir = 16;
  for (const NamedData& f : files) dir += 9 + int64_t(f.name.size());
  int64_t pos = Align256(dir) + extra_header;
  for (const NamedData& f : files) {
    entries.push_back({f.name, uint32_t(pos), uint32_t(f.data.size())});
    pos += Align256(int64_t(f.data.size()));
  }
  std::vector<uint8_t> out(size_t(pos), 0);
  for (size_t k = 0; k < files.size(); ++k)
    std::copy(files[k].data.begin(), files[k].data.end(), out.begin() + entries[k].offset);
  std::vector<uint8_t> d = DirectoryBytes(entries, uint32_t(pos));
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

// What other BIG tools write after the directory and count in the header
// size: "L253" and 4 bytes.
inline const std::vector<uint8_t> kL253Marker = {'L', '2', '5', '3', 0x00, 0x00, 0x01, 0x2C};

// `archive` with that marker put right after its directory and counted in
// its header size; the first entry's data must start 8 bytes later or more.
inline std::vector<uint8_t> WithL253Marker(std::vector<uint8_t> archive) {
  const uint32_t at = ReadBE32(&archive[12]);
  std::copy(kL253Marker.begin(), kL253Marker.end(), archive.begin() + at);
  WriteBE32(&archive[12], at + uint32_t(kL253Marker.size()));
  return archive;
}

// Reads the directory back without the archive class.
struct ParsedBig {
  std::string magic;
  uint32_t archive_size = 0;
  uint32_t header_size = 0;
  std::vector<RawEntry> entries;
};
inline ParsedBig ParseBig(const std::vector<uint8_t>& b) {
  ParsedBig p;
  p.magic.assign(b.begin(), b.begin() + 4);
  p.archive_size = ReadLE32(&b[4]);
  uint32_t count = ReadBE32(&b[8]);
  p.header_size = ReadBE32(&b[12]);
  size_t pos = 16;
  for (uint32_t k = 0; k < count; ++k) {
    RawEntry e;
    e.offset = ReadBE32(&b[pos]);
    e.size = ReadBE32(&b[pos + 4]);
    pos += 8;
    while (b[pos]) e.name.push_back(char(b[pos++]));
    ++pos;
    p.entries.push_back(e);
  }
  return p;
}

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t k = 0; k < n; ++k) v[k] = uint8_t(seed + k * 13 + (k >> 8));
  return v;
}

// Records every message sent through the sink.
struct MessageLog {
  TEventer eventer;
  std::vector<std::pair<uint8_t, std::string>> list;
  MessageLog() {
    eventer.OnMessage = [this](const void*, uint8_t level, const std::string& text) {
      list.emplace_back(level, text);
    };
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> t;
    for (const auto& m : list) t.push_back(m.second);
    return t;
  }
};

}  // namespace kvr::test
