/*
 * Runs queued jobs on a fixed set of threads, and lets a caller that waits for a job run queued
 * jobs itself. Submit puts a shared item on queue_ under mutex_ and wakes one worker. Work and
 * Finish both take from the front and run the job outside the lock. Run then records any throw,
 * sets Done under mutex_ and wakes every waiter. RunInOrder finishes its started jobs front first,
 * so done follows index order.
 */
#include "engine/worker_pool.h"

#include <algorithm>

#include "base/stop_request.h"

namespace kvr {

struct TWorkerPool::TItem {
  std::function<void()> Job;
  std::exception_ptr Error;
  // Job and Error are written before Done is set under the lock, so a waiter that sees Done also
  // sees them.
  bool Done = false;  // under the pool's mutex
};

int DefaultThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : int(cores);
}

void RunInOrder(int threads, size_t count, const std::function<void(size_t)>& job,
                const std::function<void(size_t)>& done) {
  if (threads <= 1 || count <= 1) {
    for (size_t i = 0; i < count; ++i) {
      StopPoint();
      job(i);
      done(i);
    }
    return;
  }
  // This thread works too (see Finish).
  TWorkerPool pool(int(std::min(size_t(threads), count)) - 1);
  std::deque<TWorkerPool::TJob> started;
  // With threads 4 this is 8: while done(0) waits, jobs 0 to 7 are queued.
  const size_t ahead = 2 * size_t(threads);
  size_t next = 0;
  for (size_t i = 0; i < count; ++i) {
    // Jobs already started finish or reach a safe point of their own.
    StopPoint();
    // Capturing job by reference holds because the pool is destroyed, and its threads joined,
    // before this function returns or rethrows.
    for (; next < count && next - i < ahead; ++next) started.push_back(pool.Submit([&job, next] { job(next); }));
    const std::exception_ptr error = pool.Finish(started.front());
    started.pop_front();
    if (error) std::rethrow_exception(error);
    done(i);
  }
}

TWorkerPool::TWorkerPool(int threads) : grant_(TThreadGrant::Take(threads)) {
  threads_.reserve(size_t(std::max(threads, 0)));
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

TWorkerPool::~TWorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

TWorkerPool::TJob TWorkerPool::Submit(std::function<void()> job) {
  TJob handle;
  handle.item_ = std::make_shared<TItem>();
  handle.item_->Job = std::move(job);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(handle.item_);
  }
  wake_.notify_one();
  return handle;
}

std::shared_ptr<TWorkerPool::TItem> TWorkerPool::Take() {
  if (queue_.empty()) return nullptr;
  std::shared_ptr<TItem> item = std::move(queue_.front());
  queue_.pop_front();
  return item;
}

void TWorkerPool::Run(TItem& item) {
  try {
    const TStoppableJob stoppable;
    item.Job();
  } catch (...) {
    item.Error = std::current_exception();
  }
  // Frees what the job captured as soon as it has run, not when the last handle goes.
  item.Job = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    item.Done = true;
  }
  finished_.notify_all();
}

std::exception_ptr TWorkerPool::Finish(const TJob& job) {
  TItem& wanted = *job.item_;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wanted.Done) {
    if (std::shared_ptr<TItem> item = Take()) {
      lock.unlock();
      Run(*item);
      lock.lock();
    } else {
      // Any finished job wakes this, so the loop checks wanted.Done again.
      finished_.wait(lock);
    }
  }
  return wanted.Error;
}

void TWorkerPool::Work() {
  for (;;) {
    std::shared_ptr<TItem> item;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      item = Take();
    }
    Run(*item);
  }
}

}  // namespace kvr
