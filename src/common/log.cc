#include "common/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/outside_text.h"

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

// A log line gathered on the stack, since the heap may be gone, and written
// with one write(2). Whatever the message, the line stays within
// kMaxLogLine bytes: what does not fit is left out, and a marker says how
// much.
class LineBuffer {
 public:
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  // Bytes of the program's own that always fit: the priority and the date.
  void put(std::string_view bytes) {
    size_t n = std::min(bytes.size(), sizeof buf_ - size_);
    std::memcpy(buf_ + size_, bytes.data(), n);
    size_ += n;
  }

  // `message` escaped as the gate escapes outside text, cut where the cut's
  // marker still fits before the line feed.
  void putMessage(std::string_view message) {
    size_ += putShown(message, {buf_ + size_, sizeof buf_ - 1 - size_});
  }

  void flush() {
    writeStderr({buf_, size_});
    size_ = 0;
  }

 private:
  char buf_[kMaxLogLine];
  size_t size_ = 0;
};

// Writes one line, headed by `priority` when the priorities are on.
void writeLine(std::string_view priority, std::string_view message) {
  char prefix[kPrefixRoom];
  size_t prefixSize = formatPrefix(std::time(nullptr), prefix);
  LineBuffer line;
  if (journalPriorities) line.put(priority);
  line.put({prefix, prefixSize});
  line.putMessage(message);
  line.put("\n");
  line.flush();
}

}  // namespace

void setJournalPriorities(bool on) { journalPriorities = on; }

void logLine(std::string_view message) { writeLine(kInfoPriority, message); }

void logErrorLine(std::string_view message) { writeLine(kErrorPriority, message); }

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
