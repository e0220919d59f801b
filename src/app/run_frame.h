// Driving the engine: the full run frame after a script, and the reduced
// forms the command-line shortcuts use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/kelvra_main.h"
#include "platform/fs_lock.h"

namespace kvr {

// The engine's phases; a run calls the chosen ones in this order.
enum TEngineStep : unsigned {
  esMountFS = 1 << 0,
  esMountBigs = 1 << 1,
  esProcessTasks = 1 << 2,
  esBigWork = 1 << 3,
  esCreateFAT = 1 << 4,
  esCreateBh = 1 << 5,
  // Not a phase: CreateFAT reads every entry's data instead of taking what
  // the loaded FAT says about it (TKVR::SeedFatFacts off).
  esFullScan = 1 << 6,
  // Not a phase: the run only reads the archives and opens them read-only
  // (TKVR::ReadOnly).
  esReadOnly = 1 << 7,
  // After esBigWork: the mounted archives are written anew without gaps.
  esRebuildMounts = 1 << 8,
};

// The threads that hash and compress: the -threads=N switch, else the
// _THREADS setting, else 0 (one per core). A value that is no number of
// threads is reported and gives 0.
int32_t ThreadsSetting(TKelvraRun& run);
// The run was asked with -dryrun: nothing is written but the log.
bool IsDryRun(const TKelvraRun& run);
// The line that ends a dry run's plan.
extern const char kDryRunDone[];
// Creates an engine on fs_path with the event sink and, when with_game is
// set, the current game; runs the chosen steps on the interpreter's mounts
// and tasks; frees the engine. A lock of the file system the caller took
// already is handed to the engine. In a dry run the steps that write
// report what they would do instead.

void RunEngine(TKelvraRun& run, const std::string& fs_path, bool with_game, unsigned steps,
               std::unique_ptr<platform::DirLock> lock = nullptr);
// A strict job (the switch -strict or the script command strict) with tasks
// that cannot be done: lists them, refuses the job with a fatal line and
// returns true. False when the job may go on.
bool RefuseStrictJob(TKelvraRun& run);
// For a run that reads the archive at big_path by itself: the lock of the
// file system it belongs to, shared, once what an interrupted run left there
// is put right; null for an archive of no file system.
std::unique_ptr<platform::DirLock> ShareArchiveFileSystem(TKelvraRun& run, const std::string& big_path);
// Every step for the tasks a script queued; .bh files only while enabled.
void RunFrame(TKelvraRun& run);

}  // namespace kvr
