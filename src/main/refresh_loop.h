// The refresh loop: mint, log, sleep four fifths of the token's lifetime,
// and again, until a mint fails; then the fatal line and exit status 1.
// An exception out of a pass (memory running out, say) ends the process
// the same way, once the cycle's clean-up has run: "cannot mint a token:
// out of memory", or the exception's text. The fatal line is written before
// the last status goes to the service manager, which may not be reading.
//
// A status that the manager's full queue drops is logged once, the first
// time; readiness is sent again with the next status until one goes.
#ifndef TOKENKEEPER_MAIN_REFRESH_LOOP_H_
#define TOKENKEEPER_MAIN_REFRESH_LOOP_H_

#include <chrono>
#include <functional>

#include "common/error.h"
#include "exchange/config.h"
#include "main/service_notifier.h"

namespace tokenkeeper {

// One mint cycle, given a copy of the settings.
using MintCycle = std::function<Result<std::chrono::nanoseconds>(config)>;
// Closes the idle connections that the cycles keep; called before a sleep
// longer than they may stay idle (closesIdleConnections, wait_time.h).
using IdleConnectionCloser = std::function<void()>;

// Runs the loop with mintAndWrite and the process's HTTP client.
[[noreturn]] void runRefreshLoop(const config& c, const ServiceNotifier& notifier);
// Runs the loop with `cycle` and `closeIdle`, which may be empty (tests give
// their own).
[[noreturn]] void runRefreshLoop(const config& c, const MintCycle& cycle,
                                 const ServiceNotifier& notifier = ServiceNotifier(),
                                 const IdleConnectionCloser& closeIdle = {});

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_MAIN_REFRESH_LOOP_H_
