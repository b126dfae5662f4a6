#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tokenkeeper {

std::string LogPrefix(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

void WriteStderr(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a broken standard error.
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void LogLine(std::string_view message) {
  std::string line = LogPrefix(std::time(nullptr));
  line.append(message);
  line.push_back('\n');
  WriteStderr(line);
}

void LogFatal(std::string_view message) {
  LogLine(message);
  std::exit(1);
}

}  // namespace tokenkeeper
