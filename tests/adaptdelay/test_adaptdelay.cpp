// Adaptive delay: frames are paced on an exact schedule, and lost time is
// made up. Waits can come late on a busy machine but never early, so the
// checks bound the waits from below and keep wide margins above.
#include "kalclass/adaptdelay.h"

#include <gtest/gtest.h>

namespace {

int64_t Now()
{
  return PTimer::Tick().GetMilliSeconds();
}

}  // namespace

TEST(PAdaptiveDelay, PacesFrames)
{
  PAdaptiveDelay delay;
  const int64_t start = Now();
  EXPECT_TRUE(delay.Delay(20));  // the first call only starts the schedule
  EXPECT_LT(Now() - start, 15);
  delay.Delay(20);
  const int64_t second = Now();
  EXPECT_GE(second - start, 19);
  delay.Delay(20);
  EXPECT_GE(Now() - start, 39);
  EXPECT_GE(Now() - second, 15);
}

TEST(PAdaptiveDelay, MakesUpLostTime)
{
  PAdaptiveDelay delay;
  delay.Delay(20);
  const int64_t start = Now();
  PThread::Sleep(PTimeInterval(100));
  // 100 ms behind: the next frames go out at once, the first of them a
  // whole frame late.
  EXPECT_TRUE(delay.Delay(20));
  for (int i = 0; i < 3; ++i)
    delay.Delay(20);
  const int64_t caughtUp = Now();
  EXPECT_LT(caughtUp - start, 100 + 60);
  // Then the schedule paces again, counted from the first frame.
  for (int i = 0; i < 5; ++i)
    delay.Delay(20);
  EXPECT_GE(Now() - start, 9 * 20 - 1);
}

TEST(PAdaptiveDelay, KeepsLongTermRate)
{
  PAdaptiveDelay delay;
  delay.Delay(10);
  const int64_t start = Now();
  for (int i = 0; i < 30; ++i) {
    delay.Delay(10);
    if (i == 10)
      PThread::Sleep(PTimeInterval(35));  // one late caller does not shift the schedule
  }
  const int64_t elapsed = Now() - start;
  EXPECT_GE(elapsed, 299);
  EXPECT_LT(elapsed, 300 + 150);
}
