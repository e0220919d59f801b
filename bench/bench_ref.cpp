// kvr_bench_ref: the physical floors that whole-program runs are measured
// against, doing only the unavoidable work.
//
//   kvr_bench_ref peek <fs dir>      reads every archive's directory and the
//                                    first 5 bytes of every entry (what a FAT
//                                    rebuild or a listing must read)
//   kvr_bench_ref compress <dir>     loads every file of the directory and
//                                    compresses it in memory, writing nothing
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/error.h"
#include "base/text.h"
#include "formats/refpack.h"
#include "platform/file_stream.h"
#include "platform/fs.h"

namespace {

// Walks the archives zdata_00.big to zdata_99.big in dir, skipping absent slots; each starts with
// a 16-byte header holding the big-endian entry count at byte 8 and the header size, directory
// included, at byte 12.
int Peek(const std::string& dir) {
  uint64_t entries = 0, compressed = 0;
  for (int slot = 0; slot <= 99; ++slot) {
    const std::string path = dir + kvr::Format("zdata_%.2d.big", slot);
    if (!kvr::platform::FileExists(path)) continue;
    auto s = kvr::OpenForReading(path);
    uint8_t head[16];
    s->ReadBuffer(head, sizeof head);
    const uint32_t count = kvr::ReadBE32(head + 8);
    const uint32_t header_size = kvr::ReadBE32(head + 12);
    // A size under 16 would underflow the directory length below, and one past the file's end
    // could not be read.
    if (header_size < 16 || header_size > s->Size()) throw kvr::KvrError(path + ": bad header");
    std::vector<uint8_t> directory(header_size - 16);
    s->ReadBuffer(directory.data(), directory.size());
    size_t pos = 0;
    // Each record is 8 fixed bytes then a zero-terminated name, so 9 bytes is the least a record
    // can take; the walk stops at count or when the directory runs short.
    for (uint32_t k = 0; k < count && pos + 9 <= directory.size(); ++k) {
      const uint32_t offset = kvr::ReadBE32(&directory[pos]);
      // Only the first four bytes, the entry's offset, are used; the next four are skipped.
      pos += 8;
      const void* zero = std::memchr(&directory[pos], 0, directory.size() - pos);
      if (!zero) break;
      pos = size_t(static_cast<const uint8_t*>(zero) - directory.data()) + 1;
      uint8_t first[5];
      s->Seek(offset);
      // A short read near the file's end still counts the entry, but not as compressed.
      if (s->Read(first, 5) == 5 && first[0] == kvr::kComprSig0 && first[1] == kvr::kComprSig1) ++compressed;
      ++entries;
    }
  }
  std::printf("peek: %llu entries, %llu compressed\n", static_cast<unsigned long long>(entries),
              static_cast<unsigned long long>(compressed));
  return 0;
}

int CompressAll(const std::string& dir) {
  uint64_t in = 0, out = 0, files = 0;
  std::vector<uint8_t> data, packed;
  // The two buffers are reused from file to file; nothing is written, only the sizes are summed.
  for (const std::string& name : kvr::platform::FindFiles(dir + "*")) {
    auto s = kvr::OpenForReading(dir + name);
    data.resize(size_t(s->Size()));
    s->ReadBuffer(data.data(), data.size());
    // Room for the largest output the encoder can produce for this input.
    packed.resize(kvr::CompressBound(data.size()));
    out += kvr::Compress(data.data(), data.size(), packed.data());
    in += data.size();
    ++files;
  }
  std::printf("compress: %llu files, %llu -> %llu bytes\n", static_cast<unsigned long long>(files),
              static_cast<unsigned long long>(in), static_cast<unsigned long long>(out));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit status 2 for wrong usage or an unknown mode, 1 for a format error thrown while reading.
  if (argc != 3) {
    std::fprintf(stderr, "usage: kvr_bench_ref peek <fs dir> | compress <dir>\n");
    return 2;
  }
  const std::string what = argv[1];
  const std::string dir = kvr::platform::IncludeTrailingDelimiter(argv[2]);
  try {
    if (what == "peek") return Peek(dir);
    if (what == "compress") return CompressAll(dir);
  } catch (const kvr::KvrError& e) {
    std::fprintf(stderr, "kvr_bench_ref: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "kvr_bench_ref: unknown mode %s\n", what.c_str());
  return 2;
}
