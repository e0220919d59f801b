// Encoder round trip: decode(encode(x)) == x, the encoded size stays within
// CompressBound, and the bytes are those of the plain reference encoder;
// the best-compression mode round-trips within the bound too, and is never
// longer than the greedy parse.
// A first byte 0x01 tiles the input just past the 128 KB window (with a
// changing byte per copy) so far matches are exercised too; such inputs are
// slow under the sanitizers, so only that one value makes them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "formats/refpack.h"
#include "../tests/formats/refpack_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvr;
  std::vector<uint8_t> in(data, data + size);
  if (size > 1 && data[0] == 0x01) {
    in.clear();
    for (uint32_t copy = 0; in.size() < 133000; ++copy) {
      in.insert(in.end(), data + 1, data + size);
      in[in.size() - 1 - copy % (size - 1)] ^= uint8_t(copy);
    }
  }
  std::vector<uint8_t> enc = Compress(in.data(), in.size());
  if (enc.size() > CompressBound(in.size())) std::abort();
  if (enc != test::ReferenceCompress(in)) std::abort();
  std::vector<uint8_t> out;
  if (Decompress(enc.data(), enc.size(), out) != in.size() || out != in) std::abort();
  std::vector<uint8_t> best = Compress(in.data(), in.size(), false, TComprMode::kBest);
  if (best.size() > CompressBound(in.size()) || best.size() > enc.size()) std::abort();
  if (Decompress(best.data(), best.size(), out) != in.size() || out != in) std::abort();
  return 0;
}
