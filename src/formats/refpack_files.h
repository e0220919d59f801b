// The codec applied to whole files named by path.
#pragma once

#include <string>

namespace kvr {

bool IsCompressedFile(const std::string& path);
// Both rewrite the file through a new file beside it renamed over the old;
// a missing file, or one already in the wanted form, is left alone.
void DecompressFile(const std::string& path);
void CompressFile(const std::string& path);

}  // namespace kvr
