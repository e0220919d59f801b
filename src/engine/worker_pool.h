// A fixed set of worker threads that run queued jobs. The preparing phases
// hand them the pure work of one task at a time (compressing, hashing) and
// take the results back in task order, so that nothing the run reports or
// writes depends on how the jobs were scheduled.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread_budget.h"

namespace kvr {

// Threads for a run that asks for none in particular: one per core, or 1
// when the number of cores is unknown.
int DefaultThreads();

// Runs job(0) .. job(count - 1) on at most `threads` threads, this one among
// them (on this thread alone for 1 or fewer), and done(i) on this thread in
// index order, each after its own job: what the caller reports comes out as
// with one thread. At most 2 * threads jobs are started ahead of done. What a
// job throws is thrown at its place in the order, before its done, and no job
// after it is started. A stop the user asked for is raised between jobs
// (see StopPoint).
void RunInOrder(int threads, size_t count, const std::function<void(size_t)>& job,
                const std::function<void(size_t)>& done);

class TWorkerPool {
  struct TItem;

 public:
  // A submitted job, for Finish.
  class TJob {
   public:
    bool Valid() const { return bool(item_); }

   private:
    friend class TWorkerPool;
    std::shared_ptr<TItem> item_;
  };

  explicit TWorkerPool(int threads);
  // Jobs not yet started are dropped; the ones running are waited for.
  ~TWorkerPool();
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  int Threads() const { return int(threads_.size()); }
  // Queues a job behind the others.
  TJob Submit(std::function<void()> job);
  // Returns once the job has run, with what it threw (null if nothing).
  // Meanwhile this thread runs queued jobs itself, the oldest first, and
  // sleeps only when every queued job has been taken: a caller that waits
  // for its oldest job is then a worker too, instead of a thread that a
  // worker has to wake.
  std::exception_ptr Finish(const TJob& job);

 private:
  void Work();
  // Takes the oldest queued job, or null when there is none; under mutex_.
  std::shared_ptr<TItem> Take();
  void Run(TItem& item);

  std::mutex mutex_;
  std::condition_variable wake_;      // a job was queued, or the pool ends
  std::condition_variable finished_;  // a job ended
  std::deque<std::shared_ptr<TItem>> queue_;
  bool stopping_ = false;
  TThreadGrant grant_;  // the run's count of its threads
  std::vector<std::thread> threads_;
};

}  // namespace kvr
