#include "app/run_frame.h"

#include "app/kelvra_log.h"
#include "app/switches.h"
#include "base/text.h"

#include "engine/kvr_engine.h"
#include "platform/fs.h"
#include "script/scnparser.h"

namespace kvr {

namespace {

// Most worker threads a run takes, however many it is asked for.
constexpr int32_t kMaxThreads = 256;

// The lock of the file system in dir, shared (see TKVR::LockForReading).
std::unique_ptr<platform::DirLock> ShareFileSystem(TKelvraRun& run, const std::string& dir) {
  TKVR engine(dir);
  engine.Eventer = run.Eventer.get();
  engine.Game = run.Parser->GetCurrentGame();
  engine.LockForReading();
  return std::move(engine.FsLock);
}

}  // namespace

int32_t ThreadsSetting(TKelvraRun& run) {
  std::string value = GetSwitchValue(run.Args, "threads");
  if (value.empty()) {
    value = run.Parser->ExpandVariables("$_THREADS$");
    if (value == "$_THREADS$" || value.empty()) return 0;
  }
  int32_t threads = 0;
  if (TryStrToInt(value, threads) && threads >= 1 && threads <= kMaxThreads) return threads;
  run.Eventer->Notify(nullptr, elWarning, "Invalid number of threads '" + value + "'. Using one per core");
  return 0;
}

std::unique_ptr<platform::DirLock> ShareArchiveFileSystem(TKelvraRun& run, const std::string& big_path) {
  const std::string dir = FileSystemOfArchive(big_path);
  return dir.empty() ? nullptr : ShareFileSystem(run, dir);
}

void RunEngine(TKelvraRun& run, const std::string& fs_path, bool with_game, unsigned steps,
               std::unique_ptr<platform::DirLock> lock) {
  scnparser& parser = *run.Parser;
  // Single archives that belong to a file system are changed as part of it
  // (when the run names no other): its lock, its FAT and .bh files with
  // them, all or nothing, for the current game. A run that only reads them
  // shares the lock and leaves the file system unmounted.
  std::string path = fs_path;
  bool for_mounts = false;
  if ((steps & esMountBigs) && !lock && (path.empty() || !platform::FileExists(path + FatFileName))) {
    const std::string owner = FileSystemOfMounts(parser.Mounts);
    if (!owner.empty() && (steps & esReadOnly)) {
      lock = ShareFileSystem(run, owner);
    } else if (!owner.empty()) {
      path = owner;
      for_mounts = with_game = true;
    }
  }
  auto engine = std::make_unique<TKVR>(path);
  engine->FsLock = std::move(lock);
  engine->Eventer = run.Eventer.get();
  engine->ForMounts = for_mounts;
  // Mounting already needs the game's codename.
  if (with_game) engine->Game = parser.GetCurrentGame();
  engine->SeedFatFacts = !(steps & esFullScan);
  engine->ReadOnly = (steps & esReadOnly) != 0;
  engine->Threads = ThreadsSetting(run);
  // The log is written out at the end of every phase.
  auto step = [&](unsigned which, auto&& run_step) {
    if (!(steps & which)) return;
    run_step();
    FlushLog();
  };
  step(esMountFS, [&] { engine->MountFS(); });
  step(esMountBigs, [&] { engine->MountBigs(parser.Mounts); });
  // The engine takes the queue over: a job of 20,000 files need not be held twice.
  step(esProcessTasks, [&] { engine->ProcessTasks(parser.TakeTasks()); });
  step(esBigWork, [&] { engine->BigWork(); });
  step(esRebuildMounts, [&] { engine->RebuildMounts(); });
  step(esCreateFAT, [&] { engine->CreateFAT(); });
  step(esCreateBh, [&] { engine->CreateBh(); });
  // All of the run's changes to the file system at once; an error in any
  // step above has undone them instead (the engine's destructor).
  engine->Commit();
  FlushLog();
}

void RunFrame(TKelvraRun& run) {
  scnparser& parser = *run.Parser;
  unsigned steps = esMountFS | esMountBigs | esProcessTasks | esBigWork | esCreateFAT;
  if (parser.BhEnabled) steps |= esCreateBh;
  RunEngine(run, parser.FSPath, true, steps);
}

}  // namespace kvr
