// soak: many mint cycles in one process against the stand-in endpoint on
// loopback, over HTTP and over HTTPS, through one HTTP client as the service
// uses it. Each cycle re-reads the key, signs, posts, decodes and publishes
// the token file, exactly as the service does.
//
// Reports cycles per second, CPU per cycle, peak RSS, the growth of RSS and
// of open descriptors between the checkpoint (cycle 1,000, or a tenth of the
// run when shorter) and the end. Exits 1 when a cycle fails or a target is
// missed: RSS growth under 64 KiB and no growth in descriptors.
//
// Each scheme runs in a child process of its own, so that peak RSS and the
// descriptor counts are that scheme's alone; its cycles run in a worker
// process beneath it that confines itself as the service does.
//
// Usage: soak [--cycles N] [--scheme http|https|both] [--no-rss-target]
//             [--trace EVERY]
// --no-rss-target for runs under valgrind, whose own memory swamps RSS;
// --trace prints RSS and descriptors to stderr every EVERY cycles.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "exchange/mint.h"
#include "http/http_client.h"
#include "sandbox/confinement.h"
#include "support/process.h"
#include "support/standin.h"
#include "token_file/token_file.h"

namespace tokenkeeper {
namespace {

using testing::readFileOrEmpty;
using testing::TempDir;

constexpr long kRssGrowthLimitKiB = 64;

struct Options {
  long cycles = 10000;
  std::vector<std::string> schemes = {"http", "https"};
  bool rssTarget = true;
  long traceEvery = 0;  // print RSS and fds to stderr every so many cycles
};

// What one scheme's run measured; sent from the child to the parent as is.
struct Figures {
  bool ok = false;
  char error[512] = {};
  long cycles = 0;
  long checkpoint = 0;
  double seconds = 0;
  double cpuSeconds = 0;
  long peakRssKiB = 0;
  long rssAtCheckpointKiB = 0;
  long rssAtEndKiB = 0;
  long fdsAtCheckpoint = 0;
  long fdsAtEnd = 0;
  long verified = 0;
  long connections = 0;
};

long rssKiB() {
  long size = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long openDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  long n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the listing's own descriptor
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// ru_maxrss, or the kernel's high-water mark (VmHWM) when that is higher:
// on some kernels ru_maxrss lags behind the resident size just read.
long peakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  long peak = u.ru_maxrss;
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return peak;
  char line[256];
  long hwm = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &hwm) == 1) break;
  }
  std::fclose(f);
  return std::max(peak, hwm);
}

void fail(Figures& f, const std::string& why) {
  std::snprintf(f.error, sizeof f.error, "%s", why.c_str());
  f.ok = false;
}

// Counts the requests whose assertion verified, and the distinct
// connections they came on.
void tally(const testing::StandIn& endpoint, long* verified, long* connections) {
  std::set<int> seen;
  *verified = 0;
  for (const testing::StandInRequest& r : endpoint.requests()) {
    if (r.verified) ++*verified;
    seen.insert(r.connection);
  }
  *connections = static_cast<long>(seen.size());
}

// The cycles themselves, through one client as the service uses it; `f`
// gets the figures, and ok once every cycle succeeded.
void runCycles(Figures& f, const config& c, const std::string& scheme, long cycles,
               long traceEvery) {
  {
    HTTPClientOptions clientOptions;
    if (scheme == "https") clientOptions.caFile = testing::TestCA::get().caPath();
    HTTPClient client(clientOptions);

    double cpu0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 1; i <= cycles; ++i) {
      Result<std::chrono::nanoseconds> r = mintAndWrite(c, client);
      if (!r.ok()) {
        fail(f, "cycle " + std::to_string(i) + ": " + r.error().text());
        return;
      }
      if (i == f.checkpoint) {
        f.rssAtCheckpointKiB = rssKiB();
        f.fdsAtCheckpoint = openDescriptors();
      }
      if (traceEvery > 0 && i % traceEvery == 0) {
        std::fprintf(stderr, "%s cycle %ld: RSS %ld KiB, %ld fds\n", scheme.c_str(), i, rssKiB(),
                     openDescriptors());
      }
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.cpuSeconds = cpuSeconds() - cpu0;
    f.rssAtEndKiB = rssKiB();
    f.fdsAtEnd = openDescriptors();
    f.peakRssKiB = peakRssKiB();
  }
  f.ok = true;
}

// Forks a child that reports its Figures through a pipe: the child's end in
// fds[1], the parent's in fds[0]. On failure notes why in `f` and returns -1.
pid_t forkWithFigures(Figures& f, int (&fds)[2]) {
  if (pipe(fds) != 0) {
    fail(f, "pipe failed");
    return -1;
  }
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    fail(f, "fork failed");
  }
  return pid;
}

// In the parent: the figures that the child `pid` writes to `fd`, once it
// has ended; `what` names the child in the failures. Under valgrind a leak
// or a memory error makes the child's status 1.
Figures figuresOfChild(int fd, pid_t pid, const std::string& what) {
  Figures f;
  size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&f);
  while (got < sizeof f) {
    ssize_t n = read(fd, bytes + got, sizeof f - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != sizeof f) {
    f = Figures();
    fail(f, what + " ended without figures");
  } else if (f.ok && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
    fail(f, what + " ended with status " +
                std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) +
                " (under valgrind: an error or a leak, see its log)");
  }
  return f;
}

Figures soak(const std::string& scheme, long cycles, long traceEvery) {
  Figures f;
  f.cycles = cycles;
  f.checkpoint = cycles >= 10000 ? 1000 : std::max(1L, cycles / 10);
  bool tls = scheme == "https";
  testing::StandInOptions options;
  options.tls = tls;
  options.maxSeconds = static_cast<int>(600 + cycles);  // outlives a long run
  testing::StandIn endpoint(options);
  TempDir out;
  config c;
  c.tokenURL = endpoint.url();
  c.issuer = options.issuer;
  c.userID = options.userID;
  c.keyPath = testing::TestKeys::first().keyPath();
  c.scope = "openid";
  c.outPath = out.join("token");
  // The cycles run in a worker that confines itself as the service does
  // before its first request (under valgrind, which knows neither seccomp
  // nor Landlock, only no_new_privs holds). This process keeps the endpoint
  // and the scratch directory, which the confined worker could neither end
  // nor remove.
  int fds[2];
  pid_t worker = forkWithFigures(f, fds);
  if (worker < 0) return f;
  if (worker == 0) {
    close(fds[0]);
    confine(publicationDirectory(c.outPath));
    Figures mine = f;
    runCycles(mine, c, scheme, cycles, traceEvery);
    ssize_t n = write(fds[1], &mine, sizeof mine);
    close(fds[1]);
    // exit, not a return: the static objects (libcurl's global state) go,
    // the endpoint and the directory on the stack stay this parent's.
    std::exit(n == static_cast<ssize_t>(sizeof mine) ? 0 : 1);
  }
  close(fds[1]);
  f = figuresOfChild(fds[0], worker, "the worker");
  if (!f.ok) return f;
  if (readFileOrEmpty(c.outPath).empty()) {
    fail(f, "the token file is empty after the run");
    return f;
  }
  tally(endpoint, &f.verified, &f.connections);
  f.ok = true;
  return f;
}

// Runs Soak in a child process and returns what it measured. In the child
// it sets `childExit` instead, and the caller returns that status from main
// at once, so that every object is destroyed and static destructors
// (curl_global_cleanup) run: a leak check under valgrind sees a clean end.
Figures soakInChild(const std::string& scheme, long cycles, long traceEvery,
                    std::optional<int>* childExit) {
  Figures f;
  int fds[2];
  pid_t pid = forkWithFigures(f, fds);
  if (pid < 0) return f;
  if (pid == 0) {
    close(fds[0]);
    Figures mine;
    try {
      mine = soak(scheme, cycles, traceEvery);
    } catch (const std::exception& e) {
      fail(mine, e.what());
    }
    ssize_t n = write(fds[1], &mine, sizeof mine);
    close(fds[1]);
    *childExit = n == static_cast<ssize_t>(sizeof mine) ? 0 : 1;
    return f;
  }
  close(fds[1]);
  return figuresOfChild(fds[0], pid, "the " + scheme + " run");
}

bool parseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--cycles" && i + 1 < argc) {
      o->cycles = std::atol(argv[++i]);
      if (o->cycles <= 0) return false;
    } else if (a == "--scheme" && i + 1 < argc) {
      std::string s = argv[++i];
      if (s == "both") {
        o->schemes = {"http", "https"};
      } else if (s == "http" || s == "https") {
        o->schemes = {s};
      } else {
        return false;
      }
    } else if (a == "--trace" && i + 1 < argc) {
      o->traceEvery = std::atol(argv[++i]);
      if (o->traceEvery <= 0) return false;
    } else if (a == "--no-rss-target") {
      o->rssTarget = false;
    } else {
      return false;
    }
  }
  return true;
}

int runSoak(int argc, char** argv) {
  Options o;
  if (!parseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: %s [--cycles N] [--scheme http|https|both] [--no-rss-target] "
                 "[--trace EVERY]\n",
                 argv[0]);
    return 2;
  }
  std::vector<std::pair<std::string, Figures>> runs;
  for (const std::string& scheme : o.schemes) {
    std::optional<int> childExit;
    Figures f = soakInChild(scheme, o.cycles, o.traceEvery, &childExit);
    if (childExit) return *childExit;
    runs.emplace_back(scheme, f);
  }

  bool pass = true;
  std::printf("%-6s %8s %9s %11s %10s %14s %11s %10s %6s\n", "scheme", "cycles", "cycles/s",
              "CPU/cycle", "peak RSS", "RSS growth", "fds", "verified", "conns");
  for (const auto& [scheme, f] : runs) {
    if (!f.ok) {
      std::printf("%-6s FAILED: %s\n", scheme.c_str(), f.error);
      pass = false;
      continue;
    }
    long growth = f.rssAtEndKiB - f.rssAtCheckpointKiB;
    bool rssOk = !o.rssTarget || growth < kRssGrowthLimitKiB;
    bool fdsOk = f.fdsAtEnd <= f.fdsAtCheckpoint;
    bool verifiedOk = f.verified == f.cycles;
    char growthText[32], fdText[32];
    std::snprintf(growthText, sizeof growthText, "%+ld KiB%s", growth, rssOk ? "" : " !");
    std::snprintf(fdText, sizeof fdText, "%ld -> %ld%s", f.fdsAtCheckpoint, f.fdsAtEnd,
                  fdsOk ? "" : " !");
    std::printf("%-6s %8ld %9.0f %8.0f us %6ld KiB %14s %11s %10ld %6ld\n", scheme.c_str(),
                f.cycles, f.cycles / f.seconds, f.cpuSeconds / f.cycles * 1e6, f.peakRssKiB,
                growthText, fdText, f.verified, f.connections);
    pass = pass && rssOk && fdsOk && verifiedOk;
  }
  long checkpoint = o.cycles >= 10000 ? 1000 : std::max(1L, o.cycles / 10);
  std::printf(
      "RSS growth and fds: from cycle %ld to cycle %ld. Targets: RSS growth under %ld KiB%s, "
      "no growth in fds, every request verified.\n",
      checkpoint, o.cycles, kRssGrowthLimitKiB, o.rssTarget ? "" : " (not checked)");
  std::printf("%s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}

}  // namespace
}  // namespace tokenkeeper

int main(int argc, char** argv) { return tokenkeeper::runSoak(argc, argv); }
