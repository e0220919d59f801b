// Compression codec throughput on 16 MB (the largest block the format can
// declare) of three kinds of data, beside a plain memcpy of the same bytes.
// Rates are of uncompressed bytes: input for compression, output for
// decompression. The "ratio" counter is compressed size / input size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "formats/refpack.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kSize = kvr::kMaxComprInput;

Bytes RandomData() {
  std::mt19937 rng(1);
  Bytes b(kSize);
  for (auto& c : b) c = uint8_t(rng());
  return b;
}

// Text-like: words of a vocabulary with punctuation and line breaks, the
// way configuration, script and XML files in the games look.
Bytes TextData() {
  static const char* const kWords[] = {
      "the",     "player",  "team",    "goal",   "match",   "league",   "stadium", "kit",
      "texture", "0x1f2e",  "ball",    "and",    "of",      "season",   "transfer", "coach",
      "<entry",  "name=\"", "\"/>",    "value",  "1",       "2005",     "fifa",    "shoe",
      "referee", "crowd",   "weather", "night",  "rain",    "snow",     "home",    "away"};
  std::mt19937 rng(2);
  std::string s;
  s.reserve(kSize + 16);
  while (s.size() < kSize) {
    s += kWords[rng() % std::size(kWords)];
    s += (rng() % 9 == 0) ? ",\r\n" : " ";
  }
  s.resize(kSize);
  return Bytes(s.begin(), s.end());
}

// Repetitive: a 4 KB record repeated with a few bytes changed per copy, and
// runs of one byte, like tables and uncompressed image data.
Bytes RepetitiveData() {
  std::mt19937 rng(3);
  Bytes block(4096);
  for (auto& c : block) c = uint8_t(rng() % 16);
  Bytes b;
  b.reserve(kSize + 8192);
  while (b.size() < kSize) {
    if (rng() % 8 == 0) {
      b.insert(b.end(), 1 + rng() % 4096, uint8_t(rng()));
    } else {
      for (int k = 0; k < 8; ++k) block[rng() % block.size()] = uint8_t(rng());
      b.insert(b.end(), block.begin(), block.end());
    }
  }
  b.resize(kSize);
  return b;
}

const Bytes& Data(int kind) {
  static const Bytes text = TextData(), random = RandomData(), repetitive = RepetitiveData();
  return kind == 0 ? text : kind == 1 ? random : repetitive;
}

const char* KindName(int kind) { return kind == 0 ? "text" : kind == 1 ? "random" : "repetitive"; }

void BM_Compress(benchmark::State& state) {
  const Bytes& in = Data(int(state.range(0)));
  Bytes out(kvr::CompressBound(in.size()));
  size_t len = 0;
  for (auto _ : state) {
    len = kvr::Compress(in.data(), in.size(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(KindName(int(state.range(0))));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  state.counters["ratio"] = double(len) / double(in.size());
}

void BM_Decompress(benchmark::State& state) {
  const Bytes& in = Data(int(state.range(0)));
  const Bytes enc = kvr::Compress(in.data(), in.size());
  bool same = true;
  for (auto _ : state) {
    // A fresh buffer each time, as every caller has: its zero fill counts.
    Bytes out;
    kvr::Decompress(enc.data(), enc.size(), out);
    benchmark::DoNotOptimize(out.data());
    same = same && out.size() == in.size();
  }
  Bytes check;
  kvr::Decompress(enc.data(), enc.size(), check);
  if (!same || check != in) state.SkipWithError("round trip differs");
  state.SetLabel(KindName(int(state.range(0))));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_Memcpy(benchmark::State& state) {
  const Bytes& in = Data(0);
  Bytes out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

}  // namespace

BENCHMARK(BM_Compress)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decompress)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
