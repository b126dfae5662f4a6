/*
 * Computes the wait as four fifths of a lifetime, tells whether it outlasts idle connections, and
 * rounds and formats durations for display.
 */
#include "main/wait_time.h"

#include <cstdint>

#include "common/duration.h"
#include "http/http_client.h"

namespace tokenkeeper {

std::chrono::nanoseconds waitFor(std::chrono::nanoseconds lifetime) {
  // The conversion truncates toward zero, as the rule asks.
  return std::chrono::nanoseconds(
      static_cast<int64_t>(static_cast<double>(lifetime.count()) * 0.8));
}

// A wait equal to the timeout gives false.
bool closesIdleConnections(std::chrono::nanoseconds wait) { return wait > kIdleConnectionTimeout; }

// Rounds to whole seconds, halves up: 1.5 s becomes 2 s, 1.4 s becomes 1 s.
std::chrono::nanoseconds shownWait(std::chrono::nanoseconds wait) {
  int64_t ns = wait.count();
  int64_t r = ns % kNanosPerSecond;
  if (2 * r < kNanosPerSecond) return std::chrono::nanoseconds(ns - r);
  return std::chrono::nanoseconds(ns - r + kNanosPerSecond);
}

std::string durationText(std::chrono::nanoseconds d) {
  int64_t total = d.count() / kNanosPerSecond;
  if (total == 0) return "0s";
  std::string out;
  bool negative = total < 0;
  uint64_t s = negative ? 0 - static_cast<uint64_t>(total) : static_cast<uint64_t>(total);
  if (negative) out.push_back('-');
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  // Tests all the seconds, so zero minutes still show after hours: 3605 s gives "1h0m5s".
  if (s >= 60) out += std::to_string(s / 60 % 60) + "m";
  out += std::to_string(s % 60) + "s";
  return out;
}

}  // namespace tokenkeeper
