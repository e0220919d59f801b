// Per-game FAT record size, and the write-beside-then-rename step shared by
// every writer of archive, .bh and FAT files.
#pragma once

#include <cstdint>
#include <string>

namespace kvr {

// 12 for "fifa08demo" (exact), 20 for every other codename. The same value
// picks the kind of name hash.
uint8_t FatRecordSize(const std::string& game_codename);

// Name for a new file that will replace `path`, in the same directory so that
// the final rename never crosses volumes: "<path>.~tmp", or "<path>.~tmp0",
// "<path>.~tmp1", ... while an existing one cannot be deleted.
std::string TempNameBeside(const std::string& path);
// Puts the finished file `temp` in place of `path` in one step (the old file
// stays until the rename succeeds). Clears a read-only attribute of `path`
// first. On failure `temp` is deleted and the error rethrown.
void ReplaceWithTemp(const std::string& temp, const std::string& path);

}  // namespace kvr
