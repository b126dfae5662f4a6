// systemErrorText gives the system's description of an errno value in lower
// case, as the program's messages carry it after the operation and the path:
// "no such file or directory", "permission denied". It does not depend on
// the locale, so messages read the same whatever LANG says. Pure function;
// thread-safe.
#ifndef TOKENKEEPER_COMMON_SYSTEM_ERROR_TEXT_H_
#define TOKENKEEPER_COMMON_SYSTEM_ERROR_TEXT_H_

#include <string>

namespace tokenkeeper {

std::string systemErrorText(int errnum);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_COMMON_SYSTEM_ERROR_TEXT_H_
