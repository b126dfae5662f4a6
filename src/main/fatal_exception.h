// The fatal line for an exception: one log line "CONTEXT: REASON" and exit
// status 1, with REASON "out of memory" for std::bad_alloc and for no
// exception at all (the runtime could not allocate the one thrown), the
// exception's own text for another std::exception, and "unknown exception"
// otherwise.
// Nothing on this path allocates memory, so running out of it is reported.
//
// Thread safety: ends the process; call from one thread.
#ifndef TOKENKEEPER_MAIN_FATAL_EXCEPTION_H_
#define TOKENKEEPER_MAIN_FATAL_EXCEPTION_H_

#include <exception>
#include <string_view>

namespace tokenkeeper {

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
