// Decoder on hostile data: it must stop with a KvrError or return exactly the
// declared size, never read or write out of bounds. The same bytes also go
// through the stream entry points that find a block inside larger data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "formats/refpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  using namespace kvr;
  // Declared sizes are kept below 64 KB: the decoder's paths do not depend on
  // the size's magnitude (the unit tests cover 16 MB), but zero-filling 16 MB
  // outputs would slow fuzzing a hundredfold. Every size field counts, as
  // either of two may be the uncompressed size: 3 bytes wide, or 4 with bit 7
  // of the flag byte, a second one with bit 0.
  std::vector<uint8_t> input(raw, raw + size);
  if (size > 0) {
    const size_t width = (input[0] & kComprFlagWide) ? 4 : 3;
    const size_t fields = (input[0] & kComprFlagComprSize) ? 2 : 1;
    for (size_t k = 0; k < fields; ++k)
      for (size_t j = 2 + k * width; j < 2 + k * width + width - 2 && j < size; ++j) input[j] = 0;
  }
  const uint8_t* data = input.data();
  std::vector<uint8_t> out;
  bool refused = false;
  try {
    uint32_t declared = Decompress(data, size, out);
    if (out.size() != declared) std::abort();
  } catch (const KvrError&) {
    refused = true;
  }
  // The overload into a buffer that is not zero-filled: the same outcome.
  try {
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t declared = Decompress(data, size, buffer);
    if (refused || declared != out.size() || !std::equal(out.begin(), out.end(), buffer.get()))
      std::abort();
  } catch (const KvrError&) {
    if (!refused) std::abort();
  }

  // The same block one byte into a larger stream.
  input.insert(input.begin(), 0xAA);
  TMemoryStream source(std::move(input));
  TMemoryStream target;
  const int64_t start = 1;
  source.Seek(start);
  try {
    DecompressStreamTo(source, target);
  } catch (const KvrError&) {
  }
  if (source.Position() != start) std::abort();
  return 0;
}
