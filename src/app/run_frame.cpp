#include "app/run_frame.h"

#include "app/job_history.h"
#include "app/kelvra_log.h"
#include "app/run_outcome.h"
#include "app/switches.h"
#include "base/stop_request.h"
#include "base/text.h"
#include "base/thread_budget.h"

#include "engine/kvr_engine.h"
#include "platform/fs.h"
#include "script/scnparser.h"

namespace kvr {

namespace {

// Most worker threads a run takes, however many it is asked for.
constexpr int32_t kMaxThreads = 256;
// The switch (and script command) that makes a job all or nothing at the
// level of its tasks.
constexpr char kStrictSwitch[] = "strict";

bool IsStrict(TKelvraRun& run) { return run.Parser->Strict || HasSwitch(run.Args, kStrictSwitch); }

// The lock of the file system in dir, shared (see TKVR::LockForReading).
std::unique_ptr<platform::DirLock> ShareFileSystem(TKelvraRun& run, const std::string& dir) {
  TKVR engine(dir);
  engine.Eventer = run.Eventer.get();
  engine.Game = run.Parser->GetCurrentGame();
  engine.LockForReading();
  return std::move(engine.FsLock);
}

}  // namespace

bool RefuseStrictJob(TKelvraRun& run) {
  const std::vector<std::string>& refused = run.Eventer->Refusals();
  if (refused.empty() || !IsStrict(run)) return false;
  const std::string count = std::to_string(refused.size()) + (refused.size() == 1 ? " task" : " tasks");
  run.Eventer->Notify(nullptr, elInfo, "Refusing the job: " + count + " cannot be done");
  for (const std::string& why : refused) run.Eventer->Notify(nullptr, elDetail, why);
  run.Eventer->Notify(nullptr, elFatal,
                      "The job is refused as a whole (strict): " + count + " cannot be done; nothing was changed");
  return true;
}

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

std::unique_ptr<platform::DirLock> ShareArchiveFileSystem(TKelvraRun& run, const std::string& big_path) {
  const std::string dir = FileSystemOfArchive(big_path);
  return dir.empty() ? nullptr : ShareFileSystem(run, dir);
}

void RunEngine(TKelvraRun& run, const std::string& fs_path, bool with_game, unsigned steps,
               std::unique_ptr<platform::DirLock> lock) {
  scnparser& parser = *run.Parser;
  // A script that was not understood, or a run that logged a fatal error
  // already, has no job to carry out.
  if (parser.Rejected) {
    NoteNotUnderstood();
    return;
  }
  if (FatalLogged()) return;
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
  // A dry run reads as a run that only reads, and reports what the steps
  // that write would do.
  const bool dry = IsDryRun(run);
  engine->DryRun = dry;
  engine->ReadOnly = (steps & esReadOnly) != 0 || dry;
  engine->Threads = ThreadsSetting(run);
  SetThreadLimit(engine->Threads);
  engine->DropMissingRecords = (steps & esFullScan) != 0;
  // What the job keeps in the file system's history, for a run that may
  // change it.
  if (!(steps & esReadOnly)) PrepareHistory(run, *engine);
  // A fatal error in a step ends the job before anything is written: the
  // engine's destructor undoes what was prepared.
  bool stopped = false;
  auto stop = [&] {
    engine->DiscardCreatedBigs();
    run.Eventer->Notify(nullptr, elInfo, "The job is not carried out; nothing was changed");
    stopped = true;
  };
  // The log is written out at the end of every phase.
  auto step = [&](unsigned which, auto&& run_step) {
    if (stopped || !(steps & which)) return;
    StopPoint();
    run_step();
    FlushLog();
    if (FatalLogged()) stop();
  };
  step(esMountFS, [&] { engine->MountFS(); });
  step(esMountBigs, [&] { engine->MountBigs(parser.Mounts); });
  // The engine takes the queue over: a job of 20,000 files need not be held twice.
  step(esProcessTasks, [&] { engine->ProcessTasks(parser.TakeTasks()); });
  // A strict job is refused as a whole when any of its tasks cannot be done.
  if (!stopped && (steps & esProcessTasks) && IsStrict(run)) {
    engine->CheckWork();
    if (RefuseStrictJob(run)) {
      engine->DiscardCreatedBigs();
      stopped = true;
    }
  }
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
  step(esRebuildMounts, [&] { engine->RebuildMounts(); });
  step(esCreateFAT, [&] { engine->CreateFAT(); });
  step(esCreateBh, [&] { engine->CreateBh(); });
  if (stopped) return;
  // All of the run's changes to the file system at once; an error in any
  // step above has undone them instead (the engine's destructor), a stop
  // the user asked for as well.
  StopPoint();
  const bool writes = !engine->ReadOnly && ((steps & (esBigWork | esCreateFAT | esCreateBh)) != 0);
  engine->Commit();
  if (writes) NoteChangesMade();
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
