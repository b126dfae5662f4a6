#include "main/fatal_exception.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "common/log.h"

namespace tokenkeeper {

FatalExceptionLine::FatalExceptionLine(std::string_view context, const std::exception_ptr& error) {
  std::string_view reason = "unknown exception";
  try {
    if (error) std::rethrow_exception(error);
    // The runtime ends the process with no exception in flight when it
    // cannot allocate the one being thrown, its reserve included: that is
    // memory running out, before main as much as after.
    reason = "out of memory";
  } catch (const std::bad_alloc&) {
    reason = "out of memory";
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the default reason stands
  }
  int n = std::snprintf(text_, sizeof text_, "%.*s: %.*s", static_cast<int>(context.size()),
                        context.data(), static_cast<int>(reason.size()), reason.data());
  size_ = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof text_ - 1);
}

namespace {

[[noreturn]] void onTerminate() {
  fatal(FatalExceptionLine("fatal error", std::current_exception()).text(), nullptr, {},
        FatalExit::kAtOnce);
}

}  // namespace

void fatal(std::string_view line, const ServiceNotifier* notifier, std::string_view status,
           FatalExit how) {
  logErrorLine(line);
  if (notifier != nullptr) {
    try {
      (void)notifier->status(status);
    } catch (...) {  // NOLINT(bugprone-empty-catch): the line above is the report
    }
  }
  if (how == FatalExit::kAtOnce) _exit(1);
  std::exit(1);
}

void installTerminateHandler() { std::set_terminate(onTerminate); }

}  // namespace tokenkeeper
