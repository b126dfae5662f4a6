// The refresh loop's arithmetic: the pause after a mint (four fifths of the
// token's lifetime), the value shown for it (whole seconds, a half rounding
// up), and the compact text of a duration ("48m0s", "1h0m4s"). Pure
// functions; thread-safe.
#ifndef TOKENKEEPER_MAIN_WAIT_TIME_H_
#define TOKENKEEPER_MAIN_WAIT_TIME_H_

#include <chrono>
#include <string>

namespace tokenkeeper {

// lifetime as a double times 0.8, truncated to whole nanoseconds.
std::chrono::nanoseconds waitFor(std::chrono::nanoseconds lifetime);

// `wait` rounded to whole seconds for display; a half second rounds up.
std::chrono::nanoseconds shownWait(std::chrono::nanoseconds wait);

// "0s", "59s", "1m0s", "1h0m4s", "134h24m0s": hours, minutes within the
// hour, seconds within the minute; fractions of a second are dropped.
std::string durationText(std::chrono::nanoseconds d);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_MAIN_WAIT_TIME_H_
