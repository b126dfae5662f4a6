// The one way the service ends on a failure (fatal): the fatal line, then
// the manager's status, then exit status 1. The line goes first: it is the
// report, and a manager that does not read must not hold it back. Telling
// the manager is best effort, also when memory has run out.
//
// The fatal line for an exception is "CONTEXT: REASON", with REASON "out of
// memory" for std::bad_alloc and for no exception at all (the runtime could
// not allocate the one thrown), the exception's own text for another
// std::exception, and "unknown exception" otherwise.
// Nothing on this path allocates memory, so running out of it is reported.
//
// Thread safety: ends the process; call from one thread.
#ifndef TOKENKEEPER_MAIN_FATAL_EXCEPTION_H_
#define TOKENKEEPER_MAIN_FATAL_EXCEPTION_H_

#include <exception>
#include <string_view>

#include "main/service_notifier.h"

namespace tokenkeeper {

// How fatal ends the process: std::exit, which destroys static objects as
// after any other fatal line, or _exit, at once, from a state already too
// broken for them.
enum class FatalExit { kExit, kAtOnce };

// Logs `line` at the fatal line's priority, sends `status` (the line's own
// words) to `notifier` when one is given, and ends with exit status 1.
[[noreturn]] void fatal(std::string_view line, const ServiceNotifier* notifier = nullptr,
                        std::string_view status = {}, FatalExit how = FatalExit::kExit);

// The fatal line's text for `error` under `context`, formatted into a
// buffer of its own, since the heap may be gone; cut at 1023 bytes.
class FatalExceptionLine {
 public:
  FatalExceptionLine(std::string_view context, const std::exception_ptr& error);
  std::string_view text() const { return {text_, size_}; }

 private:
  char text_[1024];
  size_t size_ = 0;
};

// Makes std::terminate (an exception that no handler takes) write the
// fatal line with the context "fatal error" and end with status 1, without
// running static destructors in a state that is already broken.
void installTerminateHandler();

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_MAIN_FATAL_EXCEPTION_H_
