#include "main/refresh_loop.h"

#include <malloc.h>
#include <time.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/system_error_text.h"
#include "exchange/mint.h"
#include "main/fatal_exception.h"
#include "main/wait_time.h"

namespace tokenkeeper {
namespace {

// Sleeps `d` on CLOCK_BOOTTIME: monotonic, and unlike CLOCK_MONOTONIC it
// goes on counting while the machine or VM is suspended, so that a resume
// never finds the token file past its token's expiry. An absolute deadline
// makes a wake-up by a signal resume for exactly the rest.
Status sleepFor(std::chrono::nanoseconds d) {
  // The service sleeps far longer than it works: what the cycle freed goes
  // back to the system first, rather than stay resident until the next one.
  malloc_trim(0);
  timespec deadline{};
  if (clock_gettime(CLOCK_BOOTTIME, &deadline) != 0) {
    return systemError("clock_gettime", "CLOCK_BOOTTIME", errno);
  }
  int64_t ns = deadline.tv_nsec + d.count() % 1'000'000'000;
  deadline.tv_sec += static_cast<time_t>(d.count() / 1'000'000'000 + ns / 1'000'000'000);
  deadline.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  while (clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
  return Status::success();
}

// Tells the manager of `line`, with readiness when `ready`.
void notify(const ServiceNotifier& notifier, bool ready, std::string_view line) {
  Status sent = ready ? notifier.ready(line) : notifier.status(line);
  if (!sent.ok()) {
    logLine(Error::wrap("cannot notify the service manager: %w", sent.error()).text());
  }
}

// The fatal line: the manager's status first, since the line ends the
// process. Telling the manager is best effort here, also when memory has
// run out: what matters is the line.
[[noreturn]] void fatal(const ServiceNotifier& notifier, std::string_view line) {
  try {
    (void)notifier.status(line);
  } catch (...) {  // NOLINT(bugprone-empty-catch): the line below is the report
  }
  logFatal(line);
}

}  // namespace

void runRefreshLoop(const config& c, const ServiceNotifier& notifier) {
  runRefreshLoop(
      c, [](config copy) { return mintAndWrite(std::move(copy)); }, notifier);
}

void runRefreshLoop(const config& c, const MintCycle& cycle, const ServiceNotifier& notifier) {
  bool ready = false;
  for (;;) {
    std::chrono::nanoseconds wait{};
    // Caught here, after the cycle's own objects have been released on the
    // way out: its temporary file is gone before the line is written.
    try {
      Result<std::chrono::nanoseconds> lifetime = cycle(c);
      if (!lifetime.ok()) {
        fatal(notifier, Error::wrap("cannot mint a token: %w", lifetime.error()).text());
      }
      wait = waitFor(lifetime.value());
      std::string line =
          "token written to " + c.outPath + ", next mint in " + durationText(shownWait(wait));
      logLine(line);
      notify(notifier, !ready, line);
      ready = true;
    } catch (...) {
      fatal(notifier, FatalExceptionLine("cannot mint a token", std::current_exception()).text());
    }
    if (Status slept = sleepFor(wait); !slept.ok()) {
      fatal(notifier, Error::wrap("cannot read the clock: %w", slept.error()).text());
    }
  }
}

}  // namespace tokenkeeper
