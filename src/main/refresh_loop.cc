#include "main/refresh_loop.h"

#include <malloc.h>
#include <time.h>

#include <cerrno>

#include "common/log.h"
#include "exchange/mint.h"
#include "main/fatal_exception.h"
#include "main/wait_time.h"

namespace tokenkeeper {
namespace {

// Sleeps `d` on CLOCK_BOOTTIME: monotonic, and unlike CLOCK_MONOTONIC it
// goes on counting while the machine or VM is suspended, so that a resume
// never finds the token file past its token's expiry. An absolute deadline
// makes a wake-up by a signal resume for exactly the rest.
void sleepFor(std::chrono::nanoseconds d) {
  // The service sleeps far longer than it works: what the cycle freed goes
  // back to the system first, rather than stay resident until the next one.
  malloc_trim(0);
  timespec deadline{};
  clock_gettime(CLOCK_BOOTTIME, &deadline);
  int64_t ns = deadline.tv_nsec + d.count() % 1'000'000'000;
  deadline.tv_sec += static_cast<time_t>(d.count() / 1'000'000'000 + ns / 1'000'000'000);
  deadline.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  while (clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace

void runRefreshLoop(const config& c) {
  runRefreshLoop(c, [](config copy) { return mintAndWrite(std::move(copy)); });
}

void runRefreshLoop(const config& c, const MintCycle& cycle) {
  for (;;) {
    std::chrono::nanoseconds wait{};
    // Caught here, after the cycle's own objects have been released on the
    // way out: its temporary file is gone before the line is written.
    try {
      Result<std::chrono::nanoseconds> lifetime = cycle(c);
      if (!lifetime.ok()) {
        logFatal(Error::wrap("cannot mint a token: %w", lifetime.error()).text());
      }
      wait = waitFor(lifetime.value());
      logLine("token written to " + c.outPath + ", next mint in " + durationText(shownWait(wait)));
    } catch (...) {
      logFatalException("cannot mint a token", std::current_exception());
    }
    sleepFor(wait);
  }
}

}  // namespace tokenkeeper
