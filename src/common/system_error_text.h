// systemErrorText gives the system's description of an errno value in lower
// case, as the program's messages carry it after the operation and the path:
// "no such file or directory", "permission denied". It does not depend on
// the locale, so messages read the same whatever LANG says. systemError is
// the one conversion of a failed system call into an error: the operation's
// word, a space and the path (for a rename both paths) if there is one, ": "
// and that text, with the errno value kept (Error::errnum). Pure functions;
// thread-safe.
#ifndef TOKENKEEPER_COMMON_SYSTEM_ERROR_TEXT_H_
#define TOKENKEEPER_COMMON_SYSTEM_ERROR_TEXT_H_

#include <string>
#include <string_view>

#include "common/error.h"

namespace tokenkeeper {

std::string systemErrorText(int errnum);

// "open /run/token: permission denied".
Error systemError(std::string_view op, std::string_view path, int errnum);
// "socket: too many open files", for a call on no path.
Error systemError(std::string_view op, int errnum);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_COMMON_SYSTEM_ERROR_TEXT_H_
