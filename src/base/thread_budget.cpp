/*
 * Keeps one process-wide count of extra threads handed out as TThreadGrant objects, checked
 * against a limit that defaults to one per core. Each grant gives its count back when it is
 * destroyed or overwritten by a move.
 */
#include "base/thread_budget.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace kvr {

namespace {

int Cores() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : int(cores);
}

std::atomic<int> g_limit{0};  // 0: one per core
std::atomic<int> g_taken{0};  // beyond the threads that ask

int Limit() {
  const int limit = g_limit.load(std::memory_order_relaxed);
  return limit > 0 ? limit : Cores();
}

}  // namespace

void SetThreadLimit(int limit) { g_limit.store(std::max(limit, 0), std::memory_order_relaxed); }

TThreadGrant TThreadGrant::Ask(int want) {
  int taken = g_taken.load(std::memory_order_relaxed);
  for (;;) {
    // One thread of the limit is the asker's own: with limit 8 and 3 taken, asking for 10 grants
    // 4.
    const int got = std::min(want, Limit() - 1 - taken);
    if (got <= 0) return TThreadGrant();
    // On a race, compare_exchange_weak reloads taken and the share is worked out again.
    if (g_taken.compare_exchange_weak(taken, taken + got, std::memory_order_relaxed)) return TThreadGrant(got);
  }
}

TThreadGrant TThreadGrant::Take(int count) {
  if (count <= 0) return TThreadGrant();
  // Take ignores the limit, so taken may pass it; Ask then grants nothing until enough is
  // released.
  g_taken.fetch_add(count, std::memory_order_relaxed);
  return TThreadGrant(count);
}

TThreadGrant& TThreadGrant::operator=(TThreadGrant&& other) noexcept {
  if (this != &other) {
    if (count_) g_taken.fetch_sub(count_, std::memory_order_relaxed);
    count_ = other.count_;
    other.count_ = 0;
  }
  return *this;
}

TThreadGrant::~TThreadGrant() {
  if (count_) g_taken.fetch_sub(count_, std::memory_order_relaxed);
}

}  // namespace kvr
