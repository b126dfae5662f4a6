// Test support: runs a program as a child process with a controlled
// environment and working directory, and captures its standard output,
// standard error and exit status. Used by the end-to-end tests, which judge
// the real binary by what a user sees.
//
// Thread safety: each call is independent; Child is owned by one thread.
#ifndef TOKENKEEPER_TESTS_SUPPORT_PROCESS_H_
#define TOKENKEEPER_TESTS_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tokenkeeper::testing {

struct ProcessResult {
  int exitStatus = -1;  // the status given to exit(), or -1
  int signal = 0;       // the signal that ended it, or 0
  bool timedOut = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::string> env;  // the whole environment
  std::string cwd;                         // empty: inherit
  std::chrono::milliseconds timeout{20000};
  bool closeStandardDescriptors = false;  // start with 0, 1 and 2 closed
  // A terminal (a pseudo-terminal's subsidiary side) to start on: the child
  // heads a session of its own, whose controlling terminal it is, and has it
  // as its standard input, as a program started from a shell has.
  std::string controllingTerminal;
};

// Runs argv[0] (a path) with argv to completion or timeout (then SIGKILL).
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options);

// A child running in the background, with stdout and stderr sent to files.
// The destructor kills it (SIGKILL, by its PID) if it still runs.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const ProcessOptions& options,
        const std::string& outFile, const std::string& errFile);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits up to `timeout` for the child to end; fills exitStatus/signal.
  bool wait(std::chrono::milliseconds timeout, ProcessResult* result);
  // Sends `sig` to the child alone.
  void kill(int sig);
  // SIGKILL to the child's process group, which it heads: a launcher's own
  // children go too (strace's tracee outlives a killed strace).
  void killAll();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Runs `body` in a forked child and returns what it returned ("exception: "
// and the text of what it threw), or why the child ended otherwise: for what
// cannot be undone in this process (confinement, another user). The child
// never goes back into the test framework.
std::string inChild(const std::function<std::string()>& body);

// The processes whose working directory is `dir`, as /proc shows them.
std::vector<pid_t> processesWorkingIn(const std::string& dir);

// The path of the tokenkeeper binary under test: TOKENKEEPER_BINARY from
// the environment when set, else the one this build made.
std::string tokenkeeperPath();
// Whether that binary runs under qemu's user-mode emulation (TOKENKEEPER_QEMU
// set and not empty, as `make test-lean LEAN_ARCH=arm64` sets it), where a
// library built for this machine cannot be preloaded into it.
bool binaryRunsUnderEmulation();
// The repository's root (set by CMake).
std::string sourceDir();

// A fresh directory under TMPDIR, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFileOrEmpty(const std::string& path);
void writeFileOrDie(const std::string& path, const std::string& content);

}  // namespace tokenkeeper::testing

#endif  // TOKENKEEPER_TESTS_SUPPORT_PROCESS_H_
