// The codec applied to whole files named by path.
#pragma once

#include <string>

#include "formats/refpack.h"

namespace kvr {

bool IsCompressedFile(const std::string& path);
// What DecompressFile found: a missing or uncompressed file, and another
// compressor's data, are left as they are.
enum class TDecompressed { kExpanded, kNotCompressed, kNotRefPack };
// Why a file of kNotRefPack stays as it is, for the caller's warning.
constexpr char kNotRefPackReason[] = "not RefPack-compressed";
// Both rewrite the file through a new file beside it renamed over the old;
// a missing file, or one already in the wanted form, is left alone. `wide`
// lets CompressFile give files over 16 MB the 0x90 0xFB header.
TDecompressed DecompressFile(const std::string& path);
void CompressFile(const std::string& path, bool wide = false, TComprMode mode = TComprMode::kStandard);

}  // namespace kvr
