// The engine object: construction, destruction, reporting helpers and the
// reports around the temporary copies that the preparing phases make before
// changing a file (the copies themselves are TTempStore's).
#include "engine/kvr_engine.h"

#include <deque>
#include <exception>

#include "base/stop_request.h"
#include "engine/worker_pool.h"

namespace kvr {

TKVR::TKVR(const std::string& fs_path) : FSPath(fs_path) {}

TKVR::~TKVR() {
  // Task streams go first: temporary files and loaded files are closed before
  // the archives that might compress themselves again on closing.
  Tasks.clear();
  MountTasks.clear();
  // A job that was not committed is undone: every archive goes back to
  // what it was, and the job deletes its new FAT and .bh files.
  if (Job) {
    for (const auto& big : Bigs)
      if (big) big->DiscardPending();
    Job.reset();
  }
  // The spill file holds nothing anyone could want once the run is over,
  // even one that ended early.
  temps_.Discard();
  if (FSMounted) {
    FAT.reset();
    Bigs.clear();
  }
  MountedBigs.clear();
}

void TKVR::Report(uint8_t level, const std::string& text) {
  if (notes_)
    notes_->push_back({false, level, text});
  else
    NotifyIf(Eventer, this, level, text);
}

void TKVR::Refuse(const std::string& text) {
  if (notes_)
    notes_->push_back({false, elWarning, text, 0, 0, true});
  else
    RefuseIf(Eventer, this, text);
}

void TKVR::Section(const char* codename) { NotifyIf(Eventer, this, elSection, codename); }

void TKVR::Step(int32_t position, int32_t total) {
  if (notes_)
    notes_->push_back({true, 0, std::string(), position, total});
  else if (Eventer)
    Eventer->Progress(position, total);
}

void TKVR::Emit(const TTaskNotes& notes) {
  for (const TTaskNote& note : notes) {
    if (note.Progress)
      Step(note.Position, note.Total);
    else if (note.Refusal)
      Refuse(note.Text);
    else
      Report(note.Level, note.Text);
  }
}

void TKVR::RunInTaskOrder(size_t count, const std::function<TTaskJob(size_t)>& before,
                          const std::function<void(size_t)>& after) {
  // A single task gains nothing from workers, and starting them is most
  // of what a small change costs on a busy machine.
  const int threads = count < 2 ? 1 : Threads > 0 ? int(Threads) : DefaultThreads();
  if (threads <= 1) {
    for (size_t i = 0; i < count; ++i) {
      StopPoint();
      if (TTaskJob job = before(i)) {
        TTaskNotes notes;
        std::exception_ptr error;
        try {
          job(notes);
        } catch (...) {
          error = std::current_exception();
        }
        Emit(notes);
        if (error) std::rethrow_exception(error);
      }
      after(i);
    }
    return;
  }
  struct TTurn {
    TTaskNotes Before;
    TTaskNotes Job;
    TWorkerPool::TJob Done;
    std::exception_ptr Error;
    int64_t Deferred = 0;
  };
  // Declared before the pool, so that the pool's end waits for the jobs
  // still running on a turn's notes before the turns go.
  std::deque<TTurn> turns;
  // This thread runs jobs too while it waits for a turn's (see Finish).
  TWorkerPool pool(threads - 1);
  // Enough turns ahead that the queue seldom runs dry while this thread
  // takes the turns' own steps or runs a job itself (a worker that finds it
  // empty sleeps until the next turn wakes it); each holds at most one
  // file's data.
  const size_t ahead = 4 * size_t(threads);
  size_t next = 0;
  bool failed = false;
  // Hands a turn's job to the pool. The bytes its step freed (`held` is the
  // budget in use before the step) stay counted until its turn.
  auto start = [&](TTurn& turn, TTaskJob job, int64_t held) {
    if (job) turn.Done = pool.Submit([job = std::move(job), &notes = turn.Job] { job(notes); });
    turn.Deferred = held - temps_.HeldBytes();
    temps_.Defer(turn.Deferred);
  };
  for (size_t i = 0; i < count; ++i) {
    // Between turns; the jobs already started run to their end (or to a
    // safe point of their own) while the pool ends.
    StopPoint();
    if (turns.empty()) {
      // No turn is waiting: this one reports at once, as with one thread,
      // and is done here when it has no job. Phases where most turns have
      // none then cost no more than with one thread.
      const int64_t held = temps_.HeldBytes();
      TTaskJob job = before(next++);
      if (!job) {
        after(i);
        continue;
      }
      start(turns.emplace_back(), std::move(job), held);
    }
    for (; next < count && next - i < ahead && !failed && !StopRequested(); ++next) {
      TTurn& turn = turns.emplace_back();
      const int64_t held = temps_.HeldBytes();
      TTaskJob job;
      notes_ = &turn.Before;
      try {
        job = before(next);
      } catch (...) {
        // Raised at the turn's place; nothing after it is started.
        turn.Error = std::current_exception();
        failed = true;
      }
      notes_ = nullptr;
      start(turn, std::move(job), held);
    }
    TTurn& turn = turns.front();
    const std::exception_ptr job_error = turn.Done.Valid() ? pool.Finish(turn.Done) : nullptr;
    Emit(turn.Before);
    Emit(turn.Job);
    if (turn.Error) std::rethrow_exception(turn.Error);
    if (job_error) std::rethrow_exception(job_error);
    temps_.Settle(turn.Deferred);
    after(i);
    turns.pop_front();
  }
}

bool TKVR::IsSafeBigName(const std::string& name) {
  // The FAT is read from disk: a name that could lead outside the file-system
  // directory must never become a path the engine opens, creates or writes.
  if (name.empty() || name == "." || name.find("..") != std::string::npos) return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == ':') return false;
  return true;
}

int TKVR::FindMounted(const std::string& big_id) const {
  for (int k = int(MountedBigs.size()) - 1; k >= 0; --k) {
    const bool shared = size_t(k) < mount_slots_.size() && mount_slots_[k] >= 0;
    if (shared ? mount_ids_[k] == big_id : MountedBigs[k] && MountedBigs[k]->BigID == big_id) return k;
  }
  return -1;
}

void TKVR::ReportTempCopy(const std::string& name) { Report(elNote, "Creating temporary file for " + name); }

std::unique_ptr<TStream> TKVR::MakeTempCopy(const std::string& prefix, int slot, const std::string& name,
                                            std::unique_ptr<TStream>& source, int index) {
  ReportTempCopy(name);
  std::string error;
  std::unique_ptr<TStream> copy = temps_.Copy(prefix, slot, index, source, error);
  if (!copy) Report(elWarning, "Error creating temporary file: " + error);
  return copy;
}

void TKVR::HoldOrSpill(TTask& task, int slot, int index) {
  std::string error;
  if (temps_.Hold(task.Data, slot, index, error)) return;
  Report(elWarning, "Error creating temporary file: " + error);
  temps_.HoldOver(task.Data.get());
}

}  // namespace kvr
