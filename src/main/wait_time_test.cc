/*
 * Checks the refresh arithmetic with fixed durations: lifetime to wait, wait to rounded value, and
 * that value to text. The exact wait and its displayed form are compared separately, so rounding
 * cannot slip into the real pause. Boundary rows pin the idle-connection limit, the half second
 * and the largest lifetime.
 */
#include "main/wait_time.h"

#include <gtest/gtest.h>

namespace tokenkeeper {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// For example, 1h15m5s is 4505 s; times 0.8 that is 3604 s, shown as "1h0m4s". One nanosecond
// gives 0.8, which truncates to 0.
TEST(WaitTimeTest, FromLifetimeToWaitShownValueAndText) {
  struct Case {
    nanoseconds lifetime, wait;
    const char* shown;
  } cases[] = {
      {hours(1), minutes(48), "48m0s"},
      {minutes(5), minutes(4), "4m0s"},
      {hours(1) + minutes(30), hours(1) + minutes(12), "1h12m0s"},
      {hours(1) + minutes(15) + seconds(5), hours(1) + seconds(4), "1h0m4s"},
      {hours(24), hours(19) + minutes(12), "19h12m0s"},
      {hours(168), hours(134) + minutes(24), "134h24m0s"},
      {seconds(90), seconds(72), "1m12s"},
      {seconds(4), milliseconds(3200), "3s"},
      {seconds(3), milliseconds(2400), "2s"},
      {seconds(2), milliseconds(1600), "2s"},
      {seconds(1), milliseconds(800), "1s"},
      {nanoseconds(1), nanoseconds(0), "0s"},
  };
  for (const Case& c : cases) {
    nanoseconds wait = waitFor(c.lifetime);
    EXPECT_EQ(wait, c.wait) << c.shown;
    EXPECT_EQ(durationText(shownWait(wait)), c.shown);
  }
}

// The comparison is strict: exactly 90 s keeps the connections, one nanosecond more closes them.
TEST(WaitTimeTest, IdleConnectionsAreClosedOnlyBeforeASleepPastTheirLimit) {
  struct Case {
    nanoseconds wait;
    bool closes;
  } cases[] = {
      // Within the limit: kept for the next mint.
      {nanoseconds(0), false},
      {seconds(72), false},
      {seconds(90), false},
      // Past it: libcurl would not reuse them.
      {seconds(90) + nanoseconds(1), true},
      {minutes(48), true},
  };
  for (const Case& c : cases) EXPECT_EQ(closesIdleConnections(c.wait), c.closes) << c.wait.count();
}

TEST(WaitTimeTest, HalfSecondRoundsUpForDisplayOnly) {
  EXPECT_EQ(durationText(shownWait(milliseconds(2500))), "3s");
  EXPECT_EQ(durationText(shownWait(milliseconds(1500))), "2s");
  EXPECT_EQ(durationText(shownWait(milliseconds(1499))), "1s");
  EXPECT_EQ(durationText(shownWait(milliseconds(499))), "0s");
  // 3125 ms times 0.8 stays 2500 ms; only shownWait would make it 3 s.
  EXPECT_EQ(waitFor(milliseconds(3125)), milliseconds(2500));
}

// 483840 s is 134 * 3600 + 24 * 60. Leading zero units are dropped, but zero minutes stay once
// there are hours.
TEST(WaitTimeTest, DurationText) {
  struct Case {
    seconds d;
    const char* want;
  } cases[] = {{seconds(0), "0s"},        {seconds(59), "59s"},
               {seconds(60), "1m0s"},     {seconds(3604), "1h0m4s"},
               {seconds(3600), "1h0m0s"}, {seconds(483840), "134h24m0s"}};
  for (const Case& c : cases) EXPECT_EQ(durationText(c.d), c.want);
}

TEST(WaitTimeTest, LargestLifetimeDoesNotOverflow) {
  nanoseconds wait = waitFor(nanoseconds::max());
  EXPECT_GT(wait.count(), 0);
  EXPECT_LT(wait, nanoseconds::max());
}

}  // namespace
}  // namespace tokenkeeper
