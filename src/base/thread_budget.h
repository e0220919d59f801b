// How many threads a run has working at once. The switch -threads sets the
// limit (by default one per core); the calling thread counts as one. A pool
// of workers takes its threads for as long as it lives, whatever is left;
// work that merely goes faster with a helper (a long best-mode compression)
// asks for one and does without when none is left, so that a run never has
// more threads at work than it was allowed.
#pragma once

namespace kvr {

// 0: one per core.
void SetThreadLimit(int limit);

// Threads taken beyond the calling one, given back when it ends.
class TThreadGrant {
 public:
  // At most `want`, as many as are left (perhaps none).
  static TThreadGrant Ask(int want);
  // Exactly `count`, even past the limit: a pool's workers, which the
  // caller has already fitted to it.
  static TThreadGrant Take(int count);

  TThreadGrant() = default;
  TThreadGrant(TThreadGrant&& other) noexcept : count_(other.count_) { other.count_ = 0; }
  TThreadGrant& operator=(TThreadGrant&& other) noexcept;
  TThreadGrant(const TThreadGrant&) = delete;
  TThreadGrant& operator=(const TThreadGrant&) = delete;
  ~TThreadGrant();

  int Count() const { return count_; }

 private:
  explicit TThreadGrant(int count) : count_(count) {}
  int count_ = 0;
};

}  // namespace kvr
