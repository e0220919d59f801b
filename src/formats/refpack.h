// The games' compressed data (RefPack): signature 0x10 0xFB, 24-bit
// big-endian uncompressed size, then the command stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/stream.h"

namespace kvr {

constexpr uint8_t kComprSig0 = 0x10;
constexpr uint8_t kComprSig1 = 0xFB;
// Slack the decoder's output buffer has beyond the declared size.
constexpr size_t kDecompressSlack = 16384;
// The size field is 3 bytes wide.
constexpr size_t kMaxComprInput = 0xFFFFFF;

// Worst-case encoded size of n input bytes: header, one literal-block byte per
// 112 input bytes, the stop byte.
size_t CompressBound(size_t n);
// Most input bytes a decoder can consume for a block that declares
// `declared` bytes before it must either stop or overrun its output buffer
// (literal blocks are the least dense command: 5 bytes for 4). Readers use it
// to bound what they load of a block whose compressed length is not stored.
size_t CompressedReadLimit(uint32_t declared);

// Decodes the block at the start of `in`. Returns the declared size; `out`
// receives exactly that many bytes (output beyond it is cut).
// Corrupt data throws KvrError with a text starting "Corrupt compressed data":
// a truncated header, a command or its literals running past the input, a
// copy from before the output's start, output beyond the declared size plus
// kDecompressSlack, commands that end before the declared size is reached.
uint32_t Decompress(const uint8_t* in, size_t in_len, std::vector<uint8_t>& out);
// The same into a new buffer of the declared size plus kDecompressSlack bytes
// whose first (returned) bytes are the data. It is not zero-filled first, so
// incompressible data decodes at the speed of a plain copy.
uint32_t Decompress(const uint8_t* in, size_t in_len, std::unique_ptr<uint8_t[]>& out);
// Encodes the whole input into `out` (at least CompressBound(in_len) bytes);
// returns the encoded length. Inputs above kMaxComprInput bytes throw KvrError.
size_t Compress(const uint8_t* in, size_t in_len, uint8_t* out);
std::vector<uint8_t> Compress(const uint8_t* in, size_t in_len);

bool IsCompressedFile(const std::string& path);
// Both rewrite the file through a new file beside it renamed over the old.
void DecompressFile(const std::string& path);
void CompressFile(const std::string& path);
bool IsCompressedStream(TStream& s);
void CompressStream(TStream& s);
void DecompressStream(TStream& s);
void DecompressStreamTo(TStream& source, TStream& target);

}  // namespace kvr
