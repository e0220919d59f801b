// Per-game FAT record size.
#pragma once

#include <cstdint>
#include <string>

namespace kvr {

// 12 for "fifa08demo" (exact), 20 for every other codename. The same value
// picks the kind of name hash.
uint8_t FatRecordSize(const std::string& game_codename);

}  // namespace kvr
