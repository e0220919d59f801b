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

// Runs job(0) .. job(count - 1) on `threads` workers (on this thread alone
// for 1 or fewer) and done(i) on this thread in index order, each after its
// own job: what the caller reports comes out as with one thread. At most
// 2 * threads jobs are started ahead of done. What a job throws is thrown at
// its place in the order, before its done, and no job after it is started.
void RunInOrder(int threads, size_t count, const std::function<void(size_t)>& job,
                const std::function<void(size_t)>& done);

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
