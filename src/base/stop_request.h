// A stop the user asked for (Ctrl-C and its kin). The request is one flag
// that anything may set, a signal handler included; long work looks at it at
// its safe points (between tasks and phases, every block of a long copy,
// every stretch of a long compression) and ends there by throwing
// KvrStopped. That takes the error path of any other error, so a job that
// has not reached its commit point is undone on the way out.
#pragma once

#include <stdexcept>

namespace kvr {

// What a stopped run says of what it leaves.
extern const char kStoppedNothingChanged[];
extern const char kStoppedChangesComplete[];
extern const char kStoppedFilesKept[];

// Not a KvrError: the many places that report an error of a file or an
// archive and carry on with the next one must let a stop through.
class KvrStopped : public std::runtime_error {
 public:
  explicit KvrStopped(const char* message = kStoppedNothingChanged) : std::runtime_error(message) {}
};

// Sets the flag; safe in a signal handler (a lock-free atomic store).
void RequestStop() noexcept;
bool StopRequested() noexcept;
// A safe point: throws KvrStopped when a stop was requested, once per run (a
// pool's jobs aside, see TStoppableJob), never while an error unwinds the
// stack and never while a TStopHold lives. After that every safe point lets
// the work go on, so that undoing a job (or finishing one past its commit
// point) is never cut short, however often the user presses Ctrl-C.
void StopPoint();

// While one lives, the calling thread runs a pool's job, which changes
// nothing that needs undoing: its safe points throw every time, so that a
// stop ends the jobs still running instead of waiting for them.
class TStoppableJob {
 public:
  TStoppableJob() noexcept;
  ~TStoppableJob();
  TStoppableJob(const TStoppableJob&) = delete;
  TStoppableJob& operator=(const TStoppableJob&) = delete;
};

// While one lives, no safe point throws: the run has made changes that
// cannot be undone and finishes what it began.
class TStopHold {
 public:
  TStopHold() noexcept;
  ~TStopHold();
  TStopHold(const TStopHold&) = delete;
  TStopHold& operator=(const TStopHold&) = delete;
};

}  // namespace kvr
