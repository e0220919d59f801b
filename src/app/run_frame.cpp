#include "app/run_frame.h"

#include "app/kelvra_log.h"
#include "app/switches.h"
#include "base/stop_request.h"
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

void RunEngine(TKelvraRun& run, const std::string& fs_path, bool with_game, unsigned steps,
               std::unique_ptr<platform::DirLock> lock) {
  scnparser& parser = *run.Parser;
  auto engine = std::make_unique<TKVR>(fs_path);
  engine->FsLock = std::move(lock);
  engine->Eventer = run.Eventer.get();
  // Mounting already needs the game's codename.
  if (with_game) engine->Game = parser.GetCurrentGame();
  engine->SeedFatFacts = !(steps & esFullScan);
  engine->ReadOnly = (steps & esReadOnly) != 0;
  engine->Threads = ThreadsSetting(run);
  // The log is written out at the end of every phase.
  auto step = [&](unsigned which, auto&& run_step) {
    if (!(steps & which)) return;
    StopPoint();
    run_step();
    FlushLog();
  };
  step(esMountFS, [&] { engine->MountFS(); });
  step(esMountBigs, [&] { engine->MountBigs(parser.Mounts); });
  // The engine takes the queue over: a job of 20,000 files need not be held twice.
  step(esProcessTasks, [&] { engine->ProcessTasks(parser.TakeTasks()); });
  step(esBigWork, [&] { engine->BigWork(); });
  step(esCreateFAT, [&] { engine->CreateFAT(); });
  step(esCreateBh, [&] { engine->CreateBh(); });
  // All of the run's changes to the file system at once; an error in any
  // step above has undone them instead (the engine's destructor), a stop
  // the user asked for as well.
  StopPoint();
  engine->Commit();
  FlushLog();
  // Asked for too late to undo anything: the run has finished its job.
  if (StopRequested()) throw KvrStopped(kStoppedChangesComplete);
}

void RunFrame(TKelvraRun& run) {
  scnparser& parser = *run.Parser;
  unsigned steps = esMountFS | esMountBigs | esProcessTasks | esBigWork | esCreateFAT;
  if (parser.BhEnabled) steps |= esCreateBh;
  RunEngine(run, parser.FSPath, true, steps);
}

}  // namespace kvr
