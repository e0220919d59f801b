// The compression wrappers: whole files and streams, processed in memory
// (a single game file is at most 16 MB uncompressed).
#include <algorithm>
#include <cstring>
#include <memory>

#include "base/byte_order.h"
#include "base/error.h"
#include "base/text.h"
#include "formats/fifa_int.h"
#include "formats/refpack.h"
#include "formats/refpack_files.h"
#include "platform/file_stream.h"
#include "platform/fs.h"

namespace kvr {

namespace {

constexpr size_t kSizeFieldEnd = 5;  // signature and 3-byte size
constexpr size_t kMostHeader = 10;   // flags 0x91: signature and two 4-byte sizes
// The longest header CompressedReadLimit allows for.
constexpr size_t kLimitHeader = 8;

bool IsSignature(const uint8_t* b) { return b[0] == kComprSig0 && b[1] == kComprSig1; }

// Reads the compressed block at the stream's position: no more than the
// decoder can use, so a huge stream that merely starts with the signature
// cannot make us load all of it.
std::vector<uint8_t> ReadBlock(TStream& s, int64_t start) {
  int64_t avail = std::max<int64_t>(0, s.Size() - start);
  uint8_t head[kMostHeader];
  s.Seek(start);
  const size_t got = avail < int64_t(kSizeFieldEnd) ? 0 : s.Read(head, kMostHeader);
  const size_t header = got >= kSizeFieldEnd ? ComprHeaderSize(head[0]) : kSizeFieldEnd;
  if (got < header) throw KvrError("Corrupt compressed data: truncated header");
  // With two size fields either may be the uncompressed size.
  uint32_t declared = ComprSizeField(head, 0);
  if (head[0] & kComprFlagComprSize) declared = std::max(declared, ComprSizeField(head, 1));
  const size_t limit = CompressedReadLimit(declared) + (header > kLimitHeader ? header - kLimitHeader : 0);
  size_t want = size_t(std::min<int64_t>(avail, int64_t(limit)));
  std::vector<uint8_t> block(want);
  s.Seek(start);
  s.ReadBuffer(block.data(), want);
  return block;
}

// Replaces a file's content through a new file beside it: the rename is the
// one step that changes the original, so a failure never leaves it half
// written.
void ReplaceFileContent(const std::string& path, const uint8_t* data, size_t size) {
  ReplaceWithTemp(WriteFileBeside(path, data, size), path);
}

// What the first two bytes of a file hold, read as IsCompressedFile reads
// them.
TComprKind FileComprKind(const std::string& path) {
  TFileStream f(path, platform::Access::kRead, platform::Share::kReadWrite);
  uint8_t head[2];
  return ComprKindOf(head, f.Read(head, 2));
}

}  // namespace

bool IsCompressedFile(const std::string& path) {
  TFileStream f(path, platform::Access::kRead, platform::Share::kReadWrite);
  uint8_t sig[2];
  return f.Read(sig, 2) == 2 && IsSignature(sig);
}

TDecompressed DecompressFile(const std::string& path) {
  if (!platform::FileExists(path)) return TDecompressed::kNotCompressed;
  switch (FileComprKind(path)) {
    case TComprKind::kNone:
      return TDecompressed::kNotCompressed;
    case TComprKind::kOtherCompressor:
      return TDecompressed::kNotRefPack;
    case TComprKind::kRefPack:
      break;
  }
  std::unique_ptr<uint8_t[]> out;
  uint32_t size;
  {
    auto in = OpenForReading(path);
    std::vector<uint8_t> block = ReadBlock(*in, 0);
    size = Decompress(block.data(), block.size(), out);
  }
  ReplaceFileContent(path, out.get(), size);
  return TDecompressed::kExpanded;
}

void CompressFile(const std::string& path, bool wide, TComprMode mode) {
  if (!platform::FileExists(path) || IsCompressedFile(path)) return;
  std::vector<uint8_t> out;
  {
    auto in = OpenForReading(path);
    int64_t size = in->Size();
    const size_t most = wide ? kMaxWideComprInput : kMaxComprInput;
    if (size > int64_t(most))
      throw KvrError(Format("Cannot compress \"%s\": %lld bytes, compressed data holds at most %zu",
                            path.c_str(), (long long)size, most));
    std::vector<uint8_t> data = in->ReadAll();
    out = Compress(data.data(), data.size(), wide, mode);
  }
  ReplaceFileContent(path, out.data(), out.size());
}

bool IsCompressedStream(TStream& s) {
  uint8_t sig[2];
  int64_t pos = s.Position();
  size_t got = s.Read(sig, 2);
  s.Seek(pos);
  return got == 2 && IsSignature(sig);
}

void CompressStream(TStream& s, TComprMode mode) {
  if (s.Size() > int64_t(kMaxComprInput))
    throw KvrError(Format("Cannot compress %lld bytes: compressed data holds at most %zu",
                          (long long)s.Size(), kMaxComprInput));
  std::vector<uint8_t> data = s.ReadAll();
  std::vector<uint8_t> out = Compress(data.data(), data.size(), false, mode);
  s.Seek(0);
  s.SetSize(0);
  s.Write(out.data(), out.size());
}

void DecompressStream(TStream& s) {
  std::vector<uint8_t> block = ReadBlock(s, 0);
  std::unique_ptr<uint8_t[]> out;
  const uint32_t size = Decompress(block.data(), block.size(), out);
  s.Seek(0);
  s.Write(out.get(), size);
  s.SetSize(int64_t(size));
  s.Seek(0);
}

void DecompressStreamTo(TStream& source, TStream& target) {
  const int64_t start = source.Position();
  uint8_t sig[2];
  size_t got = source.Read(sig, 2);
  if (got != 2 || !IsSignature(sig)) {
    source.Seek(start);
    return;
  }
  // The block's compressed length is stored nowhere; ReadBlock takes what
  // remains, up to what the decoder could use for the declared size.
  std::unique_ptr<uint8_t[]> out;
  uint32_t size;
  try {
    std::vector<uint8_t> block = ReadBlock(source, start);
    size = Decompress(block.data(), block.size(), out);
  } catch (...) {
    source.Seek(start);
    throw;
  }
  target.Write(out.get(), size);
  target.Seek(0);
  source.Seek(start);
}

}  // namespace kvr
