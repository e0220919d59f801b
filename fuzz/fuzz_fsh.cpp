// FSH parser on hostile data (plain and compressed): it must end with a
// KvrError or a result, leave the stream where it was, and a rewrite must
// never grow the data or write outside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "formats/fsh_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvr;
  std::vector<uint8_t> input(data, data + size);
  bool compressed = size >= 2 && data[0] == 0x10 && data[1] == 0xFB;
  if (compressed && size > 2) input[2] = 0;  // declared size below 64 KB keeps fuzzing fast
  TMemoryStream s(std::move(input));
  TzizaVAH fsh;
  try {
    fsh.ParseStream(s);
  } catch (const KvrError&) {
  }
  if (s.Position() != 0 || fsh.Hashes.size() > fsh.HashPositions.size()) std::abort();
  if (compressed) return 0;  // the positions refer to the decoded copy

  for (const char* hash : {"0x12345678", "0x123456789abcdef"}) {
    try {
      fsh.WriteHash(hash, s);
    } catch (const KvrError&) {
    }
    if (s.Size() != int64_t(size) || s.Position() != fsh.StartPosition) std::abort();
  }
  return 0;
}
