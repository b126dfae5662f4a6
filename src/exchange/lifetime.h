// lifetimeNanos turns a token response's "expires_in" (seconds) into the
// token's lifetime in nanoseconds: expiresIn * 10^9 when that is positive,
// otherwise five minutes. A positive expiresIn whose count of nanoseconds would
// not fit in int64 (above 9223372036 s) gives the largest whole number of
// seconds that fits, rather than wrapping; a negative one of any size gives the
// five-minute fallback. Pure function; thread-safe.
#ifndef TOKENKEEPER_EXCHANGE_LIFETIME_H_
#define TOKENKEEPER_EXCHANGE_LIFETIME_H_

#include <cstdint>
#include <limits>

#include "common/duration.h"

namespace tokenkeeper {

inline constexpr int64_t kFallbackLifetimeNanos = 300 * kNanosPerSecond;

constexpr int64_t lifetimeNanos(int64_t expiresIn) {
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / kNanosPerSecond;
  if (expiresIn <= 0) return kFallbackLifetimeNanos;
  if (expiresIn > kMaxSeconds) return kMaxSeconds * kNanosPerSecond;
  return expiresIn * kNanosPerSecond;
}

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_EXCHANGE_LIFETIME_H_
