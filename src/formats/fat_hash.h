// The FAT's name hashes.
#pragma once

#include <cstdint>
#include <string>

namespace kvr {

uint32_t NameHash(const std::string& name);
uint8_t NameByteHash(const std::string& name);
// Maps build paths to their short names, then the 32-bit kind for record
// size 12 and the 64-bit kind otherwise.
uint64_t FatNameHash(const std::string& name, uint32_t record_size);

}  // namespace kvr
