// The games' compressed data (RefPack): signature 0x10 0xFB, 24-bit
// big-endian uncompressed size, then the command stream. Other EA titles and
// tools also write the flag byte 0x11, 0x90 or 0x91 before the 0xFB: bit 0
// puts a compressed-size field before the uncompressed size, bit 7 makes both
// fields 4 bytes wide. Only the decoder and DecompressFile read those forms;
// every "is this compressed" test (archives, FAT, FSH, the engine's phases)
// knows 0x10 0xFB alone, so what those write stays as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/stream.h"

namespace kvr {

constexpr uint8_t kComprSig0 = 0x10;
constexpr uint8_t kComprSig1 = 0xFB;
constexpr uint8_t kComprFlagComprSize = 0x01;
constexpr uint8_t kComprFlagWide = 0x80;
// Slack the decoder's output buffer has beyond the declared size.
constexpr size_t kDecompressSlack = 16384;
// The size field is 3 bytes wide.
constexpr size_t kMaxComprInput = 0xFFFFFF;
// With the 4-byte size field (0x90 0xFB), written only when asked for: the
// encoder's tables hold positions as signed 32-bit numbers.
constexpr size_t kMaxWideComprInput = 0x7FFFFFFF;

// Worst-case encoded size of n input bytes: header, one literal-block byte per
// 112 input bytes, the stop byte.
size_t CompressBound(size_t n);
// Most input bytes a decoder can consume for a block that declares
// `declared` bytes before it must either stop or overrun its output buffer
// (literal blocks are the least dense command: 5 bytes for 4). Readers use it
// to bound what they load of a block whose compressed length is not stored.
size_t CompressedReadLimit(uint32_t declared);

// What the first two bytes of data are: no compressed data, RefPack in one
// of its four forms, or another EA compressor's data (0x30 0xFB, 0x46 0xFB,
// ...: the same second byte, another format).
enum class TComprKind { kNone, kRefPack, kOtherCompressor };
TComprKind ComprKindOf(const uint8_t* head, size_t got);
// Length of the header that a RefPack flag byte announces: 5, 8 (bit 0),
// 6 (bit 7) or 10 (both) bytes.
size_t ComprHeaderSize(uint8_t flags);
// Size field k (0, or 1 with bit 0) of a header of ComprHeaderSize bytes.
uint32_t ComprSizeField(const uint8_t* head, size_t k);

// Decodes the block at the start of `in`, in any of the four forms (only bits
// 0 and 7 of the flag byte are read). Returns the declared size; `out`
// receives exactly that many bytes (output beyond it is cut). The order of
// two size fields is EA's (compressed size first); see the definition for
// when the other order is taken.
// Corrupt data throws KvrError with a text starting "Corrupt compressed data":
// a truncated header, a command or its literals running past the input, a
// copy from before the output's start, output beyond the declared size plus
// kDecompressSlack, commands that end before the declared size is reached,
// a 4-byte size larger than the data could make.
uint32_t Decompress(const uint8_t* in, size_t in_len, std::vector<uint8_t>& out);
// The same into a new buffer of the declared size plus kDecompressSlack bytes
// whose first (returned) bytes are the data. It is not zero-filled first, so
// incompressible data decodes at the speed of a plain copy.
uint32_t Decompress(const uint8_t* in, size_t in_len, std::unique_ptr<uint8_t[]>& out);
// How the encoder parses its input: kStandard is the greedy parse whose
// bytes every existing archive and test relies on; kBest searches further
// and chooses its commands by their cost in bytes, for smaller output at a
// fraction of the speed, and is never longer than kStandard's output for the
// same input (where its parse is not, kStandard's bytes are written). Both
// write streams any decoder reads.
enum class TComprMode : uint8_t { kStandard, kBest };

// Encodes the whole input into `out` (at least CompressBound(in_len) bytes);
// returns the encoded length. Inputs above kMaxComprInput bytes throw
// KvrError, unless `wide` allows them the 0x90 0xFB header (up to
// kMaxWideComprInput); smaller inputs get 0x10 0xFB either way.
size_t Compress(const uint8_t* in, size_t in_len, uint8_t* out, bool wide = false,
                TComprMode mode = TComprMode::kStandard);
std::vector<uint8_t> Compress(const uint8_t* in, size_t in_len, bool wide = false,
                              TComprMode mode = TComprMode::kStandard);

bool IsCompressedStream(TStream& s);
void CompressStream(TStream& s, TComprMode mode = TComprMode::kStandard);
void DecompressStream(TStream& s);
void DecompressStreamTo(TStream& source, TStream& target);

}  // namespace kvr
