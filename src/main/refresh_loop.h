// The refresh loop: mint, log, sleep four fifths of the token's lifetime,
// and again, until a mint fails; then the fatal line and exit status 1.
// An exception out of a pass (memory running out, say) ends the process
// the same way, once the cycle's clean-up has run: "cannot mint a token:
// out of memory", or the exception's text.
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

// Runs the loop with mintAndWrite.
[[noreturn]] void runRefreshLoop(const config& c, const ServiceNotifier& notifier);
// Runs the loop with `cycle` (tests give their own).
[[noreturn]] void runRefreshLoop(const config& c, const MintCycle& cycle,
                                 const ServiceNotifier& notifier = ServiceNotifier());

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_MAIN_REFRESH_LOOP_H_
