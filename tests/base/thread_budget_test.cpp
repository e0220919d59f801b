#include "base/thread_budget.h"

#include <gtest/gtest.h>

#include <utility>

namespace kvr {
namespace {

// Restores the default limit, whatever a test did.
struct TLimitReset {
  ~TLimitReset() { SetThreadLimit(0); }
};

TEST(ThreadBudget, HelpersFitTheLimitBesideThePools) {
  TLimitReset reset;
  SetThreadLimit(4);  // this thread and three more
  TThreadGrant a = TThreadGrant::Ask(2);
  EXPECT_EQ(a.Count(), 2);
  TThreadGrant b = TThreadGrant::Ask(2);
  EXPECT_EQ(b.Count(), 1);  // what is left
  EXPECT_EQ(TThreadGrant::Ask(1).Count(), 0);
  {
    TThreadGrant moved = std::move(a);
    EXPECT_EQ(a.Count(), 0);
    EXPECT_EQ(TThreadGrant::Ask(1).Count(), 0);
  }
  // Given back when it ended.
  EXPECT_EQ(TThreadGrant::Ask(3).Count(), 2);

  // A pool takes its workers even past the limit; helpers then get none
  // until it ends.
  b = TThreadGrant();
  {
    TThreadGrant pool = TThreadGrant::Take(5);
    EXPECT_EQ(pool.Count(), 5);
    EXPECT_EQ(TThreadGrant::Ask(1).Count(), 0);
  }
  EXPECT_EQ(TThreadGrant::Ask(1).Count(), 1);
}

TEST(ThreadBudget, OneThreadMeansNoHelper) {
  TLimitReset reset;
  SetThreadLimit(1);
  EXPECT_EQ(TThreadGrant::Ask(1).Count(), 0);
  SetThreadLimit(2);
  EXPECT_EQ(TThreadGrant::Ask(4).Count(), 1);
}

}  // namespace
}  // namespace kvr
