// A fixed set of worker threads that run queued jobs. The preparing phases
// hand them the pure work of one task at a time (compressing, hashing) and
// take the results back in task order, so that nothing the run reports or
// writes depends on how the jobs were scheduled.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace kvr {

// Threads for a run that asks for none in particular: one per core, or 1
// when the number of cores is unknown.
int DefaultThreads();

class TWorkerPool {
 public:
  explicit TWorkerPool(int threads);
  // Jobs not yet started are dropped (their futures report a broken
  // promise); the ones running are waited for.
  ~TWorkerPool();
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  int Threads() const { return int(threads_.size()); }
  // Queues a job; its future tells when it is done and rethrows what it threw.
  std::future<void> Submit(std::function<void()> job);

 private:
  void Work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kvr
