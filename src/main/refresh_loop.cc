#include "main/refresh_loop.h"

#include <malloc.h>
#include <time.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/system_error_text.h"
#include "exchange/mint.h"
#include "http/http_client.h"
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

// Tells the manager of `line`, with readiness when `ready`; whether it
// went. A drop for a full queue is logged only the first time
// (`*dropLogged`): a manager that never reads would get one line per mint.
bool notify(const ServiceNotifier& notifier, bool ready, std::string_view line, bool* dropLogged) {
  Status sent = ready ? notifier.ready(line) : notifier.status(line);
  if (sent.ok()) return true;
  bool dropped = ServiceNotifier::dropped(sent.error());
  if (!dropped) {
    logLine(Error::wrap("cannot notify the service manager: %w", sent.error()).text());
  } else if (!*dropLogged) {
    *dropLogged = true;
    logLine(Error::wrap("cannot notify the service manager: %w (the status is dropped; later "
                        "drops are not logged)",
                        sent.error())
                .text());
  }
  return !dropped;
}

}  // namespace

void runRefreshLoop(const config& c, const ServiceNotifier& notifier) {
  runRefreshLoop(
      c, [](config copy) { return mintAndWrite(std::move(copy)); }, notifier,
      [] { processHTTPClient().closeIdleConnections(); });
}

void runRefreshLoop(const config& c, const MintCycle& cycle, const ServiceNotifier& notifier,
                    const IdleConnectionCloser& closeIdle) {
  bool ready = false;
  bool dropLogged = false;
  for (;;) {
    std::chrono::nanoseconds wait{};
    // Caught here, after the cycle's own objects have been released on the
    // way out: its temporary file is gone before the line is written.
    try {
      Result<std::chrono::nanoseconds> lifetime = cycle(c);
      if (!lifetime.ok()) {
        Error failed = Error::wrap("cannot mint a token: %w", lifetime.error());
        fatal(failed.text(), &notifier, failed.ownText());
      }
      wait = waitFor(lifetime.value());
      std::string line =
          "token written to " + c.outPath + ", next mint in " + durationText(shownWait(wait));
      logLine(line);
      if (notify(notifier, !ready, line, &dropLogged)) ready = true;
      // libcurl would not reuse them after the sleep (CURLOPT_MAXAGE_CONN):
      // holding them would keep a descriptor and the endpoint's slot for
      // nothing.
      if (closesIdleConnections(wait) && closeIdle) closeIdle();
    } catch (...) {
      FatalExceptionLine failed("cannot mint a token", std::current_exception());
      fatal(failed.text(), &notifier, failed.text());
    }
    if (Status slept = sleepFor(wait); !slept.ok()) {
      Error failed = Error::wrap("cannot read the clock: %w", slept.error());
      fatal(failed.text(), &notifier, failed.ownText());
    }
  }
}

}  // namespace tokenkeeper
