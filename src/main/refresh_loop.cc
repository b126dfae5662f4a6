#include "main/refresh_loop.h"

#include <time.h>

#include <cerrno>

#include "common/log.h"
#include "exchange/mint.h"
#include "main/wait_time.h"

namespace tokenkeeper {
namespace {

// Sleeps `d` on the monotonic clock. An absolute deadline makes a wake-up by
// a signal resume for exactly the rest.
void SleepFor(std::chrono::nanoseconds d) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  int64_t ns = deadline.tv_nsec + d.count() % 1'000'000'000;
  deadline.tv_sec += static_cast<time_t>(d.count() / 1'000'000'000 + ns / 1'000'000'000);
  deadline.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace

void RunRefreshLoop(const config& c) {
  for (;;) {
    Result<std::chrono::nanoseconds> lifetime = mintAndWrite(c);
    if (!lifetime.ok()) {
      LogFatal(Error::Wrap("cannot mint a token: %w", lifetime.error()).text());
    }
    std::chrono::nanoseconds wait = waitFor(lifetime.value());
    LogLine("token written to " + c.outPath + ", next mint in " + durationText(shownWait(wait)));
    SleepFor(wait);
  }
}

}  // namespace tokenkeeper
