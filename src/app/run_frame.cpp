#include "app/run_frame.h"

#include "app/kelvra_log.h"
#include "app/switches.h"
#include "base/text.h"

#include "engine/kvr_engine.h"
#include "script/scnparser.h"

namespace kvr {

namespace {

// Most worker threads a run takes, however many it is asked for.
constexpr int32_t kMaxThreads = 256;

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

const char kDryRunDone[] = "Dry run: nothing was changed";

bool IsDryRun(const TKelvraRun& run) { return HasSwitch(run.Args, "dryrun"); }

void RunEngine(TKelvraRun& run, const std::string& fs_path, bool with_game, unsigned steps,
               std::unique_ptr<platform::DirLock> lock) {
  scnparser& parser = *run.Parser;
  auto engine = std::make_unique<TKVR>(fs_path);
  engine->FsLock = std::move(lock);
  engine->Eventer = run.Eventer.get();
  // Mounting already needs the game's codename.
  if (with_game) engine->Game = parser.GetCurrentGame();
  engine->SeedFatFacts = !(steps & esFullScan);
  // A dry run reads as a run that only reads, and reports what the steps
  // that write would do.
  const bool dry = IsDryRun(run);
  engine->DryRun = dry;
  engine->ReadOnly = (steps & esReadOnly) != 0 || dry;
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
  if (dry) {
    if (steps & esBigWork) {
      step(esBigWork, [&] { engine->PlanWork(); });
    } else {
      step(esCreateFAT, [&] { engine->CreateFAT(); });
      step(esCreateBh, [&] { engine->CreateBh(); });
    }
    run.Eventer->Notify(nullptr, elInfo, kDryRunDone);
    return;
  }
  step(esBigWork, [&] { engine->BigWork(); });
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
