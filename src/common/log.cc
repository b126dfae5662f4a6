#include "common/log.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tokenkeeper {
namespace {

// The priority prefixes: set once at start-up, read by every line.
bool journalPriorities = false;
constexpr std::string_view kInfoPriority = "<6>";
constexpr std::string_view kErrorPriority = "<3>";

// Room for the prefix even with a year far outside four digits.
constexpr size_t kPrefixRoom = 80;

// Formats the prefix for `t` into `buf` and returns its length.
size_t formatPrefix(std::time_t t, char (&buf)[kPrefixRoom]) {
  std::tm local{};
  localtime_r(&t, &local);
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof buf - 1);
}

// Writes the parts in order with as few writev(2) calls as the system
// allows: one, unless it stores less than asked.
void writeAllParts(iovec* parts, int count) {
  while (count > 0) {
    ssize_t n = ::writev(STDERR_FILENO, parts, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a broken standard error.
    }
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
}

// Writes one line, headed by `priority` when the priorities are on.
void writeLine(std::string_view priority, std::string_view message) {
  char prefix[kPrefixRoom];
  size_t prefixSize = formatPrefix(std::time(nullptr), prefix);
  char newline[] = "\n";
  iovec parts[4] = {{const_cast<char*>(priority.data()), journalPriorities ? priority.size() : 0},
                    {prefix, prefixSize},
                    {const_cast<char*>(message.data()), message.size()},
                    {newline, 1}};
  writeAllParts(parts, 4);
}

}  // namespace

void setJournalPriorities(bool on) { journalPriorities = on; }

void logLine(std::string_view message) { writeLine(kInfoPriority, message); }

void logErrorLine(std::string_view message) { writeLine(kErrorPriority, message); }

void logFatal(std::string_view message) {
  logErrorLine(message);
  std::exit(1);
}

std::string logPrefix(std::time_t t) {
  char buf[kPrefixRoom];
  return std::string(buf, formatPrefix(t, buf));
}

void writeStderr(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a broken standard error.
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace tokenkeeper
