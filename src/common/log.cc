#include "common/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/hex.h"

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

// Whether `b` is written as an escape: it could end the line, start a
// forged one or drive a terminal.
bool needsEscape(unsigned char b) { return (b < 0x20 && b != '\t') || b == 0x7f; }

// A log line gathered on the stack, since the heap may be gone, and written
// with one write(2) when it fits; a longer one goes out in pieces.
class LineBuffer {
 public:
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  void put(std::string_view bytes) {
    while (!bytes.empty()) {
      if (size_ == sizeof buf_) flush();
      size_t n = std::min(bytes.size(), sizeof buf_ - size_);
      std::memcpy(buf_ + size_, bytes.data(), n);
      size_ += n;
      bytes.remove_prefix(n);
    }
  }

  // `text` with LF as "\n", CR as "\r" and every other control byte but
  // tab, and DEL, as "\x" and two lower-case hex digits.
  void putEscaped(std::string_view text) {
    size_t run = 0;  // bytes of `text` that stand for themselves
    for (size_t i = 0; i < text.size(); ++i) {
      auto b = static_cast<unsigned char>(text[i]);
      if (!needsEscape(b)) continue;
      put(text.substr(run, i - run));
      run = i + 1;
      if (b == '\n') {
        put("\\n");
      } else if (b == '\r') {
        put("\\r");
      } else {
        const char escape[] = {'\\', 'x', hexDigit(b >> 4), hexDigit(b & 15)};
        put({escape, sizeof escape});
      }
    }
    put(text.substr(run));
  }

  void flush() {
    writeStderr({buf_, size_});
    size_ = 0;
  }

 private:
  char buf_[16384];
  size_t size_ = 0;
};

// Writes one line, headed by `priority` when the priorities are on.
void writeLine(std::string_view priority, std::string_view message) {
  char prefix[kPrefixRoom];
  size_t prefixSize = formatPrefix(std::time(nullptr), prefix);
  LineBuffer line;
  if (journalPriorities) line.put(priority);
  line.put({prefix, prefixSize});
  line.putEscaped(message);
  line.put("\n");
  line.flush();
}

}  // namespace

void setJournalPriorities(bool on) { journalPriorities = on; }

void logLine(std::string_view message) { writeLine(kInfoPriority, message); }

void logErrorLine(std::string_view message) { writeLine(kErrorPriority, message); }

void logFatal(std::string_view message) {
  logErrorLine(message);
  std::exit(1);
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
