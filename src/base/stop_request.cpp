#include "base/stop_request.h"

#include <atomic>
#include <exception>

namespace kvr {

const char kStoppedNothingChanged[] = "Stopped by the user: nothing was changed";
const char kStoppedChangesComplete[] = "Stopped by the user: the changes are complete";
const char kStoppedFilesKept[] = "Stopped by the user: the files written so far are kept";

namespace {

// Set from a signal handler, read by every thread of the run.
std::atomic<bool> requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<bool> raised{false};
std::atomic<int> holds{0};
thread_local int jobs = 0;

}  // namespace

void RequestStop() noexcept { requested.store(true); }

bool StopRequested() noexcept { return requested.load(std::memory_order_relaxed); }

void StopPoint() {
  if (!StopRequested() || holds.load() > 0) return;
  if (jobs > 0) throw KvrStopped();
  // Never while an error unwinds the stack: that is the undo.
  if (std::uncaught_exceptions() > 0 || raised.exchange(true)) return;
  throw KvrStopped();
}

TStoppableJob::TStoppableJob() noexcept { ++jobs; }

TStoppableJob::~TStoppableJob() { --jobs; }

TStopHold::TStopHold() noexcept { holds.fetch_add(1); }

TStopHold::~TStopHold() { holds.fetch_sub(1); }

}  // namespace kvr
