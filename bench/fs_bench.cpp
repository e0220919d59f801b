// Engine phases on a generated file system, in process and with a warm
// cache: the parts that the whole-program runs of bench/run_bench.sh are made
// of. The file system (200 MB, 10,000 files, 4 archives unless
// KVR_FS_BENCH_MB / KVR_FS_BENCH_FILES say otherwise) is generated into a
// fresh directory under the system's temporary directory and removed at exit.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/kvr_engine.h"
#include "formats/big_archive.h"
#include "fs_gen.h"
#include "platform/file_stream.h"
#include "script/scnparser.h"

namespace {

namespace fs = std::filesystem;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

struct Fixture {
  std::string Dir;
  kvr::bench::TFsGenReport Report;
  kvr::TGame Game;

  Fixture() {
    fs::path root = fs::temp_directory_path() / ("kvr_fs_bench_" + std::to_string(std::random_device{}()));
    fs::create_directories(root);
    Dir = root.string() + "/";
    kvr::bench::TFsGenOptions o;
    o.Dir = Dir;
    o.TotalBytes = EnvNumber("KVR_FS_BENCH_MB", 200) << 20;
    o.Files = uint32_t(EnvNumber("KVR_FS_BENCH_FILES", 10000));
    o.Archives = 4;
    Report = kvr::bench::GenerateFileSystem(o);
    kvr::scnparser parser;
    const std::string_view xml = kvr::BuiltinConfigXml();
    kvr::TMemoryStream config(std::vector<uint8_t>(xml.begin(), xml.end()));
    parser.LoadConfigStream(config);
    Game = parser.GetCurrentGame();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }
  std::unique_ptr<kvr::TKVR> Mounted() const {
    auto engine = std::make_unique<kvr::TKVR>(Dir);
    engine->Game = Game;
    engine->MountFS();
    return engine;
  }
};

Fixture& Fs() {
  static Fixture fixture;
  return fixture;
}

void BM_MountFS(benchmark::State& state) {
  const Fixture& f = Fs();  // generated outside the timed loop
  for (auto _ : state) benchmark::DoNotOptimize(f.Mounted());
  state.SetItemsProcessed(int64_t(state.iterations()) * Fs().Report.Files);
}

// What -fix does after mounting; every output byte stays the same.
void BM_CreateFatAndBh(benchmark::State& state) {
  auto engine = Fs().Mounted();
  for (auto _ : state) {
    engine->CreateFAT();
    engine->CreateBh();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * Fs().Report.Files);
}

void BM_FileList(benchmark::State& state) {
  auto engine = Fs().Mounted();
  for (auto _ : state) benchmark::DoNotOptimize(engine->FileList(true));
  state.SetItemsProcessed(int64_t(state.iterations()) * Fs().Report.Files);
}

// A 1 MiB replacement that fits its space, in the smallest (0) or the
// largest (1) archive: the time must not depend on the archive's size.
void BM_ReplaceInPlace(benchmark::State& state) {
  const auto& archives = Fs().Report.Archives;
  const kvr::bench::TFsGenArchive* pick = nullptr;
  for (const auto& a : archives) {
    if (a.ReplaceTarget.empty()) continue;
    if (!pick || (state.range(0) == 0 ? a.Size < pick->Size : a.Size > pick->Size)) pick = &a;
  }
  if (!pick) {
    state.SkipWithError("no entry of 1 MiB to replace");
    return;
  }
  kvr::TfifaBIG big(Fs().Dir + pick->Name, "fifa09");
  big.Open();
  const int index = big.IndexOf(pick->ReplaceTarget);
  kvr::TMemoryStream data(std::vector<uint8_t>(1 << 20, 'K'));
  for (auto _ : state) big.Update({{index, &data}}, {});
  state.SetLabel(pick->Name + " " + std::to_string(pick->Size >> 20) + " MB");
  state.SetBytesProcessed(int64_t(state.iterations()) << 20);
}

}  // namespace

BENCHMARK(BM_MountFS)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateFatAndBh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceInPlace)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
