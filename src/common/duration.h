// Durations are signed 64-bit counts of nanoseconds (std::chrono::nanoseconds
// on this platform): the token's lifetime, the wait after a mint. This is the
// one conversion factor between them and whole seconds. Thread-safe.
#ifndef TOKENKEEPER_COMMON_DURATION_H_
#define TOKENKEEPER_COMMON_DURATION_H_

#include <cstdint>

namespace tokenkeeper {

inline constexpr int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_COMMON_DURATION_H_
