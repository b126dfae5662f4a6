// Test support for end-to-end tests of the whole service: runs the real
// tokenkeeper binary against a stand-in endpoint with a controlled
// environment, and reads what a user sees: the exit status, the bytes of
// standard error and the token file.
#ifndef TOKENKEEPER_TESTS_E2E_SERVICE_H_
#define TOKENKEEPER_TESTS_E2E_SERVICE_H_

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/standin.h"

namespace tokenkeeper::testing {

class Service {
 public:
  // Settings pointing at `standIn`, the default test key, and a token file
  // in a fresh directory.
  explicit Service(const StandIn& standIn);

  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  // Programs that start the binary, with their arguments, e.g. {"unshare", "--fork"}.
  std::vector<std::string> launcher;
  bool closeStandardDescriptors = false;
  // A terminal to start on as the controlling one (ProcessOptions').
  std::string controllingTerminal;

  const TempDir& dir() const { return dir_; }
  std::string outPath() const { return dir_.join("token"); }
  std::string token() const { return readFileOrEmpty(outPath()); }

  // Runs until the process ends by itself (bounded).
  ProcessResult runToExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Starts in the background; waits until standard error holds `count`
  // lines or the process has ended (bounded). Returns false on timeout.
  bool startAndWaitForLines(size_t count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The lines so far, without their date prefix.
  std::vector<std::string> lines() const;
  std::string stderrText() const { return readFileOrEmpty(dir_.join("stderr")); }
  // Kills the background process (SIGKILL) and reaps it.
  void stop();
  // Sends `sig` to the background process.
  void signal(int sig);
  // The background process's PID (the launcher's, if one is set).
  pid_t pid() const { return child_ != nullptr ? child_->pid() : -1; }
  // Waits for the background process to end by itself.
  bool waitForExit(std::chrono::milliseconds timeout, ProcessResult* result);

 private:
  std::vector<std::string> argv() const;
  ProcessOptions options() const;

  TempDir dir_;
  std::unique_ptr<Child> child_;
};

// Standard error as lines with the 20-byte date prefix removed; a line that
// lacks a well-formed prefix is kept whole, prefixed with "!".
std::vector<std::string> withoutDates(const std::string& err);

}  // namespace tokenkeeper::testing

#endif  // TOKENKEEPER_TESTS_E2E_SERVICE_H_
