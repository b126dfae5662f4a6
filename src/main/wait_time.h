// The refresh loop's arithmetic: the pause after a mint (four fifths of the
// token's lifetime), the value shown for it (whole seconds, a half rounding
// up), whether the idle connections go before the pause, and the compact
// text of a duration ("48m0s", "1h0m4s"). Pure functions; thread-safe.
#ifndef TOKENKEEPER_MAIN_WAIT_TIME_H_
#define TOKENKEEPER_MAIN_WAIT_TIME_H_

#include <chrono>
#include <string>

namespace tokenkeeper {

// lifetime as a double times 0.8, truncated to whole nanoseconds.
std::chrono::nanoseconds waitFor(std::chrono::nanoseconds lifetime);

// `wait` rounded to whole seconds for display; a half second rounds up.
std::chrono::nanoseconds shownWait(std::chrono::nanoseconds wait);

// Whether the idle connections are closed before a pause of `wait`: when it
// is longer than kIdleConnectionTimeout (http/http_client.h), past which
// the next mint would not reuse them anyway.
bool closesIdleConnections(std::chrono::nanoseconds wait);

// "0s", "59s", "1m0s", "1h0m4s", "134h24m0s": hours, minutes within the
// hour, seconds within the minute; fractions of a second are dropped.
std::string durationText(std::chrono::nanoseconds d);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_MAIN_WAIT_TIME_H_
