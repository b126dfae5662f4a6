// The refresh loop: mint, log, sleep four fifths of the token's lifetime,
// and again, until a mint fails; then the fatal line and exit status 1.
#ifndef TOKENKEEPER_MAIN_REFRESH_LOOP_H_
#define TOKENKEEPER_MAIN_REFRESH_LOOP_H_

#include "main/config.h"

namespace tokenkeeper {

[[noreturn]] void RunRefreshLoop(const config& c);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_MAIN_REFRESH_LOOP_H_
