// The worker pool: jobs run at once on every thread, Finish gives each job's
// end in whatever order they finish, and what a job throws comes out of its
// own Finish only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "engine/worker_pool.h"

namespace kvr::test {
namespace {

// Waits until `count` arrivals (std::latch's waiting is not dependable on
// every platform the tests run on).
class TGate {
 public:
  explicit TGate(int count) : left_(count) {}
  void Arrive() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--left_ <= 0) open_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    open_.wait(lock, [this] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  int left_;
};

TEST(WorkerPool, EveryThreadWorksAtOnce) {
  for (int threads : {1, 2, 3}) {
    TWorkerPool pool(threads);
    EXPECT_EQ(pool.Threads(), threads);
    // Each job waits for all of them: this ends only if they run together.
    TGate all(threads);
    std::vector<TWorkerPool::TJob> done;
    for (int i = 0; i < threads; ++i) done.push_back(pool.Submit([&] {
        all.Arrive();
        all.Wait();
      }));
    for (auto& d : done) EXPECT_FALSE(pool.Finish(d));
  }
  EXPECT_GE(DefaultThreads(), 1);
}

TEST(WorkerPool, ResultsAreTakenInSubmissionOrder) {
  TWorkerPool pool(3);
  constexpr int kJobs = 200;
  std::vector<int> results(kJobs, -1);
  std::atomic<int> finished{0};
  std::vector<TWorkerPool::TJob> done;
  for (int i = 0; i < kJobs; ++i)
    done.push_back(pool.Submit([&, i] {
      // Early jobs take longer, so that later ones overtake them.
      if (i % 7 == 0) std::this_thread::yield();
      volatile int spin = 0;
      for (int n = 0; n < (kJobs - i) * 50; ++n) spin = spin + n;
      results[size_t(i)] = i * i;
      finished.fetch_add(1);
    }));
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_FALSE(pool.Finish(done[size_t(i)]));
    EXPECT_EQ(results[size_t(i)], i * i);
  }
  EXPECT_EQ(finished.load(), kJobs);
}

TEST(WorkerPool, AJobsErrorComesOutOfItsOwnFinish) {
  TWorkerPool pool(2);
  std::atomic<int> ran{0};
  std::vector<TWorkerPool::TJob> done;
  for (int i = 0; i < 10; ++i)
    done.push_back(pool.Submit([&, i] {
      ran.fetch_add(1);
      if (i == 3) throw KvrError("job 3 failed");
      if (i == 6) throw std::runtime_error("job 6 broke");
    }));
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    std::exception_ptr error = pool.Finish(done[size_t(i)]);
    if (i == 3) {
      try {
        std::rethrow_exception(error);
      } catch (const KvrError& e) {
        EXPECT_STREQ(e.what(), "job 3 failed");
      }
    } else if (i == 6) {
      EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
    } else {
      EXPECT_FALSE(error);
    }
  }
  EXPECT_EQ(ran.load(), 10);
}

// A caller waiting for a job runs the queued ones itself, so a pool without
// workers still gets every job done, on the caller's thread, oldest first.
TEST(WorkerPool, TheCallerRunsQueuedJobsWhileItWaits) {
  TWorkerPool pool(0);
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<int> order;
  std::vector<TWorkerPool::TJob> done;
  for (int i = 0; i < 5; ++i)
    done.push_back(pool.Submit([&, i] {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      order.push_back(i);
    }));
  EXPECT_FALSE(pool.Finish(done[2]));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(pool.Finish(done[0]));
  EXPECT_FALSE(pool.Finish(done[4]));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A pool that ends waits for the job running; one still queued is dropped.
TEST(WorkerPool, EndingWaitsForTheRunningJob) {
  std::atomic<bool> release{false};
  std::atomic<bool> first_done{false};
  TGate started(1);
  std::thread releaser;
  {
    TWorkerPool pool(1);
    pool.Submit([&] {
      started.Arrive();
      while (!release.load()) std::this_thread::yield();
      first_done = true;
    });
    pool.Submit([] {});
    started.Wait();
    // Let go while the pool is ending (or just before: then the second job
    // may still run, which is as good).
    releaser = std::thread([&] { release = true; });
  }
  releaser.join();
  EXPECT_TRUE(first_done.load());
}

// Finish waits for its own job, not for whichever ends first: job 0 is held
// until the later jobs have ended (one of them on a worker while the caller
// is already waiting), and its Finish must still not return before it ends.
// Each job's notes, taken after its Finish, come out in task order.
TEST(WorkerPool, FinishWaitsForItsOwnJobWhileOthersEnd) {
  constexpr int kJobs = 6;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TWorkerPool pool(2);
    TGate first_running(1);
    TGate second_running(1);
    TGate later_ended(kJobs - 2);
    std::atomic<bool> release_second{false};
    std::atomic<bool> release_first{false};
    std::vector<std::vector<std::string>> notes(kJobs);
    auto note = [&](int i, const char* what) { notes[size_t(i)].push_back(what + std::to_string(i)); };
    std::vector<TWorkerPool::TJob> done;
    done.push_back(pool.Submit([&] {
      note(0, "start ");
      first_running.Arrive();
      while (!release_first.load()) std::this_thread::yield();
      note(0, "end ");
    }));
    done.push_back(pool.Submit([&] {
      note(1, "start ");
      second_running.Arrive();
      while (!release_second.load()) std::this_thread::yield();
      note(1, "end ");
    }));
    // Both workers are busy before the rest is queued: the caller's Finish
    // runs the later jobs itself, then waits.
    first_running.Wait();
    second_running.Wait();
    for (int i = 2; i < kJobs; ++i) done.push_back(pool.Submit([&, i] {
        note(i, "start ");
        note(i, "end ");
        later_ended.Arrive();
      }));
    std::thread releaser([&] {
      later_ended.Wait();
      // Job 1 ends while the caller waits for job 0 (the pauses only make
      // that likely; the verdict never depends on them).
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      release_second = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      release_first = true;
    });
    std::vector<std::string> reported, expected;
    for (int i = 0; i < kJobs; ++i) {
      EXPECT_FALSE(pool.Finish(done[size_t(i)]));
      EXPECT_EQ(notes[size_t(i)].size(), 2u) << "Finish(" << i << ") returned before its job ended";
      for (const std::string& n : notes[size_t(i)]) reported.push_back(n);
      expected.push_back("start " + std::to_string(i));
      expected.push_back("end " + std::to_string(i));
      if (i == 0) release_first = true;  // even when Finish came back early
    }
    releaser.join();
    EXPECT_EQ(reported, expected);
  }
}

// RunInOrder: every job's done comes on the calling thread, in index order,
// after that job; a job's error comes out at its place, and the jobs far
// enough behind it are never started.
TEST(WorkerPool, RunInOrderReportsInIndexOrder) {
  for (int threads : {1, 2, 3}) {
    SCOPED_TRACE(threads);
    constexpr size_t kJobs = 60;
    std::vector<std::atomic<bool>> finished(kJobs);
    std::vector<size_t> order;
    const std::thread::id caller = std::this_thread::get_id();
    RunInOrder(
        threads, kJobs,
        [&](size_t i) {
          // Early jobs take longer, so that later ones overtake them.
          volatile int spin = 0;
          for (size_t n = 0; n < (kJobs - i) * 200; ++n) spin = spin + 1;
          finished[i] = true;
        },
        [&](size_t i) {
          EXPECT_EQ(std::this_thread::get_id(), caller);
          EXPECT_TRUE(finished[i].load());
          order.push_back(i);
        });
    std::vector<size_t> expected(kJobs);
    for (size_t i = 0; i < kJobs; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);

    std::atomic<size_t> started{0};
    std::vector<size_t> done;
    try {
      RunInOrder(
          threads, kJobs,
          [&](size_t i) {
            started.fetch_add(1);
            if (i == 5) throw KvrError("job 5 failed");
          },
          [&](size_t i) { done.push_back(i); });
      ADD_FAILURE() << "no error";
    } catch (const KvrError& e) {
      EXPECT_STREQ(e.what(), "job 5 failed");
    }
    EXPECT_EQ(done, (std::vector<size_t>{0, 1, 2, 3, 4}));
    EXPECT_LE(started.load(), 6 + 2 * size_t(threads));
  }
}

}  // namespace
}  // namespace kvr::test
