// The start-up cost of confinement: each sample forks a child, which times
// each piece as main takes it (no_new_privs, Landlock on a scratch
// publication directory, the seccomp filter) and the whole, and reports
// the nanoseconds through a pipe; confinement cannot be undone, so every
// sample needs a fresh process. Prints the median and p10-p90 in
// microseconds, and which pieces this system granted.
//
//   confinement_cost [SAMPLES]   default 200
//   confinement_cost --names     the allowlist's names, one a line (for
//                                scripts/trace_syscalls.sh's TRACE_TABLE)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sandbox/confinement.h"
#include "sandbox/landlock.h"
#include "sandbox/syscall_allowlist.h"
#include "support/process.h"
#include "token_file/token_file.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
  std::array<long long, 4> ns{};  // no_new_privs, Landlock, seccomp, all three
  bool noNewPrivileges = false;
  int landlockABI = 0;
  bool syscallFilter = false;
};

long long since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
}

Sample measure(const std::string& outPath) {
  using namespace tokenkeeper;
  Sample s;
  auto t0 = Clock::now();
  s.noNewPrivileges = forbidNewPrivileges().ok();
  s.ns[0] = since(t0);
  auto t1 = Clock::now();
  Result<int> abi = restrictFileSystem(publicationDirectory(outPath));
  s.ns[1] = since(t1);
  s.landlockABI = abi.ok() ? abi.value() : 0;
  auto t2 = Clock::now();
  s.syscallFilter = installSyscallFilter().ok();
  s.ns[2] = since(t2);
  s.ns[3] = since(t0);
  return s;
}

double quantile(std::vector<long long> xs, double q) {
  std::sort(xs.begin(), xs.end());
  return static_cast<double>(xs[static_cast<size_t>(q * static_cast<double>(xs.size() - 1))]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--names") {
    for (const tokenkeeper::AllowedCall& c : tokenkeeper::allowedCalls()) {
      std::printf("%.*s\n", static_cast<int>(c.name.size()), c.name.data());
    }
    return 0;
  }
  int samples = argc > 1 ? std::atoi(argv[1]) : 200;
  if (samples < 1) return 2;
  tokenkeeper::testing::TempDir dir;
  std::string out = dir.join("token");
  std::array<std::vector<long long>, 4> ns;
  Sample last;
  for (int i = 0; i < samples; ++i) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      close(fds[0]);
      Sample s = measure(out);
      _exit(write(fds[1], &s, sizeof s) == static_cast<ssize_t>(sizeof s) ? 0 : 1);
    }
    close(fds[1]);
    Sample s;
    ssize_t n = read(fds[0], &s, sizeof s);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n != static_cast<ssize_t>(sizeof s) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "confinement_cost: sample %d failed\n", i);
      return 1;
    }
    for (size_t k = 0; k < ns.size(); ++k) ns[k].push_back(s.ns[k]);
    last = s;
  }
  std::printf("granted: no_new_privs %s, Landlock ABI %d, seccomp filter %s\n",
              last.noNewPrivileges ? "yes" : "no", last.landlockABI,
              last.syscallFilter ? "yes" : "no");
  const char* names[] = {"no_new_privs", "Landlock", "seccomp filter", "confinement"};
  for (size_t k = 0; k < ns.size(); ++k) {
    std::printf("%-15s %7.1f us (p10 %.1f, p90 %.1f, n=%d)\n", names[k], quantile(ns[k], 0.5) / 1e3,
                quantile(ns[k], 0.1) / 1e3, quantile(ns[k], 0.9) / 1e3, samples);
  }
  return 0;
}
