// The refresh loop's end when an exception leaves a cycle: the cycle's
// clean-up runs on the way out (its temporary file goes), then one dated
// fatal line and exit status 1. The loop runs in a child (death test).
#include "main/refresh_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/process.h"

namespace tokenkeeper {
namespace {

constexpr char kDated[] = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Removes `path` when it goes, as a cycle's clean-up removes its temporary
// file.
class RemovalAtExit {
 public:
  explicit RemovalAtExit(std::string path) : path_(std::move(path)) {}
  ~RemovalAtExit() { unlink(path_.c_str()); }
  RemovalAtExit(const RemovalAtExit&) = delete;
  RemovalAtExit& operator=(const RemovalAtExit&) = delete;

 private:
  std::string path_;
};

TEST(RefreshLoopDeathTest, ExceptionFromACycleEndsWithTheFatalLineAfterItsCleanUp) {
  testing::TempDir dir;
  const std::string tmp = dir.join(".token-1");
  struct Case {
    std::function<void()> fault;
    std::string line;
  } cases[] = {
      {[] { throw std::bad_alloc(); }, "cannot mint a token: out of memory"},
      {[] { throw std::length_error("basic_string::_M_create"); },
       "cannot mint a token: basic_string::_M_create"},
      {[] { throw 7; }, "cannot mint a token: unknown exception"},
  };
  for (const Case& c : cases) {
    // A cycle that has made its temporary file when the fault strikes.
    MintCycle cycle = [&](const config&) -> Result<std::chrono::nanoseconds> {
      int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) _exit(99);
      close(fd);
      RemovalAtExit removal(tmp);
      c.fault();
      return std::chrono::nanoseconds(std::chrono::seconds(1));
    };
    EXPECT_EXIT(runRefreshLoop(config{}, cycle), ::testing::ExitedWithCode(1),
                std::string(kDated) + c.line + "\n$");
    struct stat st {};
    EXPECT_NE(lstat(tmp.c_str(), &st), 0) << c.line << ": the temporary file was left";
    unlink(tmp.c_str());
  }
}

// Idle connections go before a sleep longer than their limit, and only
// then: the closer ends the child, so the sleep of 48 minutes is never
// slept.
TEST(RefreshLoopDeathTest, IdleConnectionsAreClosedBeforeALongSleepOnly) {
  config c;
  c.outPath = "/run/t/token";
  int cycles = 0;
  MintCycle cycle = [&](const config&) -> Result<std::chrono::nanoseconds> {
    ++cycles;
    // Twice a wait within the limit (no sleep at all), then one past it.
    if (cycles < 3) return std::chrono::nanoseconds(1);
    return std::chrono::nanoseconds(std::chrono::hours(1));
  };
  std::function<void()> closeIdle = [&] {
    std::string note = "closed after cycle " + std::to_string(cycles) + "\n";
    (void)!write(2, note.data(), note.size());
    _exit(0);
  };
  const std::string line = "[^\n]*token written to /run/t/token, next mint in ";
  EXPECT_EXIT(runRefreshLoop(c, cycle, ServiceNotifier(), closeIdle), ::testing::ExitedWithCode(0),
              "^" + line + "0s\n" + line + "0s\n" + line + "48m0s\nclosed after cycle 3\n$");
}

}  // namespace
}  // namespace tokenkeeper
