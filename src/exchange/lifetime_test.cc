#include "exchange/lifetime.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tokenkeeper {
namespace {

TEST(LifetimeNanosTest, Table) {
  constexpr int64_t kFiveMinutes = 300'000'000'000;
  struct Case {
    int64_t expires_in;
    int64_t want;
  } cases[] = {
      {3600, 3'600'000'000'000},
      {1, 1'000'000'000},
      {0, kFiveMinutes},
      {-1, kFiveMinutes},
      {9'223'372'036, 9'223'372'036'000'000'000},  // largest that fits
      {9'223'372'037, 9'223'372'036'000'000'000},  // would overflow: saturates to whole seconds
      {INT64_MAX, 9'223'372'036'000'000'000},
      {-9'223'372'036, kFiveMinutes},
      {-9'223'372'037, kFiveMinutes},
      {INT64_MIN, kFiveMinutes},
  };
  for (const Case& c : cases) EXPECT_EQ(lifetimeNanos(c.expires_in), c.want) << c.expires_in;
}

}  // namespace
}  // namespace tokenkeeper
