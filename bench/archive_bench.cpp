// Archive rewrites against a plain copy of the same bytes: an update that
// must move data (a grown first entry), one that only appends, and a whole
// rebuild, on a generated archive (256 MB, or KVR_BENCH_ARCHIVE_MB).
//   ninja -C build-bench archive_bench && build-bench/bench/archive_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "formats/big_archive.h"
#include "platform/file_stream.h"

namespace {

namespace fs = std::filesystem;
using kvr::TfifaBIG;

// Data of a given size made up on the fly, so that generating the archive
// needs no memory of its size.
class PatternStream : public kvr::TStream {
 public:
  PatternStream(int64_t size, uint8_t seed) : size_(size), seed_(seed) {}
  size_t Read(void* buf, size_t n) override {
    n = size_t(std::min<int64_t>(int64_t(n), size_ - pos_));
    auto* p = static_cast<uint8_t*>(buf);
    for (size_t k = 0; k < n; ++k) p[k] = uint8_t(seed_ + (pos_ + int64_t(k)) * 31);
    pos_ += int64_t(n);
    return n;
  }
  void Write(const void*, size_t) override {}
  void Seek(int64_t pos) override { pos_ = pos; }
  int64_t Position() const override { return pos_; }
  int64_t Size() const override { return size_; }
  void SetSize(int64_t) override {}

 private:
  int64_t size_;
  uint8_t seed_;
  int64_t pos_ = 0;
};

constexpr int64_t kEntrySize = 64 * 1024 - 100;  // not a multiple of 256: padding is written too

// The generated archive, made once and removed when the program ends.
struct Workspace {
  fs::path dir;
  std::string archive;
  int64_t bytes = 0;

  Workspace() {
    int64_t mb = 256;
    if (const char* env = std::getenv("KVR_BENCH_ARCHIVE_MB")) mb = std::max(1L, std::atol(env));
    dir = fs::temp_directory_path() / ("kvr_archive_bench_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    archive = (dir / "zdata_00.big").string();
    TfifaBIG big(archive, "fifa09");
    big.CreateEmpty();
    big.WriteDirectory(true);
    const int64_t count = std::max<int64_t>(2, mb * 1024 * 1024 / (kEntrySize + 100));
    std::vector<std::unique_ptr<PatternStream>> sources;
    std::vector<kvr::TBigAddition> additions;
    int64_t dir_size = 16;
    for (int64_t k = 0; k < count; ++k) {
      sources.push_back(std::make_unique<PatternStream>(kEntrySize, uint8_t(k)));
      additions.push_back({"data/bench/file" + std::to_string(k) + ".bin", sources.back().get()});
      dir_size += 9 + int64_t(additions.back().first.size());
    }
    // Leave room in the header area for the append benchmark's entries.
    const int64_t slack = (dir_size + 255) / 256 * 256 - dir_size;
    if (slack < 128) additions.back().first += std::string(size_t(slack + 1), 'p');
    big.Update({}, additions);
    bytes = big.Stream->Size();
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Workspace& Work() {
  static Workspace w;
  return w;
}

void BM_PlainFileCopy(benchmark::State& state) {
  Workspace& w = Work();
  const std::string copy = (w.dir / "copy.bin").string();
  for (auto _ : state) {
    auto in = kvr::OpenForReading(w.archive);
    auto out = kvr::CreateFileStream(copy);
    out->CopyFrom(*in, in->Size());
    out->Flush();
  }
  fs::remove(copy);
  state.SetBytesProcessed(int64_t(state.iterations()) * w.bytes);
}

// The first entry grows past its space: everything behind it is copied.
void BM_UpdateMovingData(benchmark::State& state) {
  Workspace& w = Work();
  TfifaBIG big(w.archive, "fifa09");
  big.Open();
  int64_t copied = 0;
  for (auto _ : state) {
    const int64_t space = kvr::EntryOffset(big.Entries[1]) - kvr::EntryOffset(big.Entries[0]);
    PatternStream grown(space + 1, 7);
    big.Update({{0, &grown}}, {});
    copied += big.Stream->Size();
  }
  state.SetBytesProcessed(copied);
}

// Additions only, with room left in the header area: appended in place, so
// the time does not grow with the archive.
void BM_UpdateAppendOnly(benchmark::State& state) {
  Workspace& w = Work();
  TfifaBIG big(w.archive, "fifa09");
  big.Open();
  const int64_t added = 1 << 20;
  for (auto _ : state) {
    PatternStream extra(added, 3);
    big.Update({}, {{"x", &extra}});
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * added);
}

void BM_Rebuild(benchmark::State& state) {
  Workspace& w = Work();
  TfifaBIG big(w.archive, "fifa09");
  big.Open();
  for (auto _ : state) big.Rebuild();
  state.SetBytesProcessed(int64_t(state.iterations()) * w.bytes);
}

BENCHMARK(BM_PlainFileCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UpdateMovingData)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Rebuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UpdateAppendOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
