#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tokenkeeper::testing {
namespace {

std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> envStrings(const ProcessOptions& options) {
  std::vector<std::string> env;
  env.reserve(options.env.size());
  for (const auto& [k, v] : options.env) env.push_back(std::string(k).append("=").append(v));
  return env;
}

void fillStatus(int status, ProcessResult* r) {
  if (WIFEXITED(status)) r->exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r->signal = WTERMSIG(status);
}

// posix_spawn has no portable "change directory" action in glibc 2.36's
// public API, so the child is started through a tiny shell-free wrapper:
// fork, chdir, execve.
pid_t spawn(const std::vector<std::string>& argv, const ProcessOptions& options, int in, int out,
            int err) {
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = envStrings(options);
  std::vector<char*> cargs = cStrings(args);
  std::vector<char*> cenv = cStrings(envs);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A process group of its own, so that killing it reaches whatever a
    // launcher started beneath it; with a terminal, a session too (whose
    // process group is its own as well), and the terminal opened without
    // O_NOCTTY becomes the session's.
    if (!options.controllingTerminal.empty()) {
      if (setsid() < 0) _exit(125);
      int tty = open(options.controllingTerminal.c_str(), O_RDWR);
      if (tty < 0) _exit(125);
      in = tty;
    } else {
      setpgid(0, 0);
    }
    if (options.closeStandardDescriptors) {
      close(0);
      close(1);
      close(2);
    } else {
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(cargs[0], cargs.data(), cenv.data());
    _exit(127);
  }
  // Also here, either may run first; but a process group leader could not
  // start a session.
  if (options.controllingTerminal.empty()) setpgid(pid, pid);
  return pid;
}

void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = spawn(argv, options, devnull, outPipe[1], errPipe[1]);
  close(devnull);
  close(outPipe[1]);
  close(errPipe[1]);

  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      killGroup(pid);
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  fillStatus(status, &result);
  return result;
}

Child::Child(const std::vector<std::string>& argv, const ProcessOptions& options,
             const std::string& outFile, const std::string& errFile) {
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0 || err < 0) throw std::runtime_error("cannot open child output files");
  pid_ = spawn(argv, options, in, out, err);
  close(in);
  close(out);
  close(err);
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    killGroup(pid_);
    waitpid(pid_, nullptr, 0);
  }
}

bool Child::wait(std::chrono::milliseconds timeout, ProcessResult* result) {
  if (reaped_) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      reaped_ = true;
      if (result != nullptr) fillStatus(status, result);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Child::kill(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

void Child::killAll() {
  if (pid_ > 0 && !reaped_) killGroup(pid_);
}

std::vector<pid_t> processesWorkingIn(const std::string& dir) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    std::filesystem::path cwd = std::filesystem::read_symlink(entry.path() / "cwd", linkError);
    if (!linkError && cwd == dir) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// TOKENKEEPER_BINARY in the environment runs the tests against another build
// of the same sources, such as the lean one.
std::string tokenkeeperPath() {
  const char* other = std::getenv("TOKENKEEPER_BINARY");
  return other != nullptr && *other != '\0' ? other : TOKENKEEPER_BINARY;
}

bool binaryRunsUnderEmulation() {
  const char* qemu = std::getenv("TOKENKEEPER_QEMU");
  return qemu != nullptr && *qemu != '\0';
}

std::string sourceDir() { return TOKENKEEPER_SOURCE_DIR; }

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tokenkeeper-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only entries behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      chmod(it->path().c_str(), 0700);
    }
  }
  chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

std::string readFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFileOrDie(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string inChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    std::string report;
    try {
      report = body();
    } catch (const std::exception& e) {
      report = std::string("exception: ") + e.what();
    }
    const char* p = report.data();
    size_t left = report.size();
    while (left > 0) {
      ssize_t n = write(fds[1], p, left);
      if (n <= 0) break;
      p += n, left -= static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      report.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended with " + report;
  return report;
}

}  // namespace tokenkeeper::testing
