#include "engine/worker_pool.h"

#include <algorithm>

namespace kvr {

int DefaultThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : int(cores);
}

void RunInOrder(int threads, size_t count, const std::function<void(size_t)>& job,
                const std::function<void(size_t)>& done) {
  if (threads <= 1 || count <= 1) {
    for (size_t i = 0; i < count; ++i) {
      job(i);
      done(i);
    }
    return;
  }
  TWorkerPool pool(int(std::min(size_t(threads), count)));
  std::deque<std::future<void>> started;
  const size_t ahead = 2 * size_t(threads);
  size_t next = 0;
  for (size_t i = 0; i < count; ++i) {
    for (; next < count && next - i < ahead; ++next) started.push_back(pool.Submit([&job, next] { job(next); }));
    std::future<void> finished = std::move(started.front());
    started.pop_front();
    finished.get();
    done(i);
  }
}

TWorkerPool::TWorkerPool(int threads) {
  threads_.reserve(size_t(threads < 1 ? 1 : threads));
  for (int i = 0; i < (threads < 1 ? 1 : threads); ++i) threads_.emplace_back([this] { Work(); });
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

std::future<void> TWorkerPool::Submit(std::function<void()> job) {
  std::packaged_task<void()> task(std::move(job));
  std::future<void> done = task.get_future();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return done;
}

void TWorkerPool::Work() {
  for (;;) {
    std::packaged_task<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // What the job throws is kept in its future.
    task();
  }
}

}  // namespace kvr
