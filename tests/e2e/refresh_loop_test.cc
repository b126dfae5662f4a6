// End-to-end: the refresh loop as a user sees it, over several cycles of the
// real binary against the stand-in: the log lines, the pause between mints,
// the end on the first failed mint, and what each cycle re-reads.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/service.h"

namespace tokenkeeper::testing {
namespace {

std::string written(const std::string& out, const std::string& next) {
  return "token written to " + out + ", next mint in " + next;
}

TEST(RefreshLoopTest, MintsAgainAfterFourFifthsOfTheLifetime) {
  StandInOptions o;
  o.expiresIn = "1";
  StandIn idp(o);
  Service s(idp);
  ASSERT_TRUE(s.startAndWaitForLines(3)) << s.stderrText();
  s.stop();
  std::vector<std::string> lines = s.lines();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(lines[i], written(s.outPath(), "1s"));
  std::vector<StandInRequest> got = idp.requests();
  ASSERT_GE(got.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    // 0.8 s of sleep plus one cycle; loose bounds, this is no timing test.
    double gap = got[i].mono - got[i - 1].mono;
    EXPECT_GE(gap, 0.75) << i;
    EXPECT_LT(gap, 5.0) << i;
    // The idle connection serves the next cycle.
    EXPECT_EQ(got[i].connection, got[0].connection);
  }
  EXPECT_NE(*got[0].token, *got[1].token);
}

// A suspended machine must not stop the pause: the sleep is on
// CLOCK_BOOTTIME, which counts suspend, not on CLOCK_MONOTONIC, which stops
// with it. No test can suspend the machine, so strace shows the clock.
TEST(RefreshLoopTest, PauseCountsTimeSpentSuspended) {
  StandInOptions o;
  o.expiresIn = "1";
  o.script = R"([{}, {"status": 500, "body": "enough"}])";
  StandIn idp(o);
  Service s(idp);
  const std::string trace = s.dir().join("strace");
  s.launcher = {"/usr/bin/strace", "-f", "-qq", "-e", "trace=clock_nanosleep", "-o", trace};
  // A sanitized build's leak check cannot run under ptrace.
  s.env["ASAN_OPTIONS"] = "detect_leaks=0";
  ProcessResult r = s.runToExit();
  ASSERT_EQ(r.exitStatus, 1) << r.err;
  ASSERT_EQ(withoutDates(r.err).size(), 2u) << r.err;
  const std::string calls = readFileOrEmpty(trace);
  EXPECT_NE(calls.find("clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, "), std::string::npos)
      << calls;
  EXPECT_EQ(calls.find("CLOCK_MONOTONIC"), std::string::npos) << calls;
}

// The sleep returns what the cycle freed to the system: glibc's
// malloc_trim gives back the free pages inside the heap with
// madvise(MADV_DONTNEED), which free() alone never does, so the trace shows
// that call between the token's rename and the sleep.
TEST(RefreshLoopTest, MemoryGoesBackBeforeTheSleep) {
#ifdef TOKENKEEPER_SANITIZED
  GTEST_SKIP() << "the sanitizers' allocator holds the cycle's memory, not glibc's malloc";
#endif
  StandInOptions o;
  o.tls = true;
  o.expiresIn = "1";
  o.script = R"([{}, {"status": 500, "body": "enough"}])";
  StandIn idp(o);
  Service s(idp);
  s.env["SSL_CERT_FILE"] = TestCA::get().caPath();
  const std::string trace = s.dir().join("strace");
  s.launcher = {"/usr/bin/strace",
                "-f",
                "-qq",
                "-e",
                "trace=madvise,rename,renameat,renameat2,clock_nanosleep",
                "-o",
                trace};
  // A sanitized build's leak check cannot run under ptrace.
  s.env["ASAN_OPTIONS"] = "detect_leaks=0";
  ProcessResult r = s.runToExit();
  ASSERT_EQ(r.exitStatus, 1) << r.err;
  ASSERT_EQ(withoutDates(r.err).size(), 2u) << r.err;
  const std::string calls = readFileOrEmpty(trace);
  // The loop's own sleep: other threads (libcurl's resolver, qemu's) sleep
  // on other clocks.
  size_t sleep = calls.find("clock_nanosleep(CLOCK_BOOTTIME");
  ASSERT_NE(sleep, std::string::npos) << calls;
  size_t renamed = calls.rfind("rename", sleep);
  ASSERT_NE(renamed, std::string::npos) << calls;
  EXPECT_NE(calls.substr(renamed, sleep - renamed).find("MADV_DONTNEED"), std::string::npos)
      << calls;
}

// The TCP connections that the process `pid` holds to `port` on loopback.
int connectionsTo(pid_t pid, int port) {
  std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  if (DIR* d = opendir((proc + "/fd").c_str()); d != nullptr) {
    while (dirent* e = readdir(d)) {
      char target[64] = {};
      std::string link = proc + "/fd/" + e->d_name;
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      std::string_view t(target, n > 0 ? static_cast<size_t>(n) : 0);
      if (t.rfind("socket:[", 0) == 0) inodes.insert(std::string(t.substr(8, t.size() - 9)));
    }
    closedir(d);
  }
  char hexPort[8];
  std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
  int count = 0;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::istringstream rows(readFileOrEmpty(proc + table));
    std::string row;
    std::getline(rows, row);  // the heading
    while (std::getline(rows, row)) {
      std::istringstream fields(row);
      std::string slot, local, remote, field, inode;
      fields >> slot >> local >> remote;
      for (int i = 0; i < 6; ++i) fields >> field;  // state to timeout
      fields >> inode;
      if (remote.size() > 5 && remote.substr(remote.size() - 5) == hexPort &&
          inodes.count(inode) != 0) {
        ++count;
      }
    }
  }
  return count;
}

// A connection idle for longer than 90 s is never reused, so one that the
// next mint, 48 minutes on, would only drop is closed before the sleep; a
// sleep of 4 s keeps it (MintsAgainAfterFourFifthsOfTheLifetime sees the
// next mint come on it).
TEST(RefreshLoopTest, NoConnectionIsHeldThroughASleepPastTheIdleLimit) {
  struct Case {
    bool tls;
    std::string expiresIn, next;
    int held;
  } cases[] = {
      {false, "3600", "48m0s", 0},
      {true, "3600", "48m0s", 0},
      {false, "5", "4s", 1},
      {true, "5", "4s", 1},
  };
  for (const Case& c : cases) {
    StandInOptions o;
    o.tls = c.tls;
    o.expiresIn = c.expiresIn;
    StandIn idp(o);
    Service s(idp);
    s.env["SSL_CERT_FILE"] = TestCA::get().caPath();
    ASSERT_TRUE(s.startAndWaitForLines(1)) << s.stderrText();
    EXPECT_EQ(s.lines().at(0), written(s.outPath(), c.next));
    // The line is written just before the connections go: a bounded wait.
    int held = connectionsTo(s.pid(), idp.port());
    for (int i = 0; i < 30 && held != c.held; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      held = connectionsTo(s.pid(), idp.port());
    }
    EXPECT_EQ(held, c.held) << (c.tls ? "https" : "http") << ", expires_in " << c.expiresIn;
    s.stop();
  }
}

TEST(RefreshLoopTest, FailureOnALaterCycleEndsWithTheFatalLineAndKeepsTheToken) {
  StandInOptions o;
  o.expiresIn = "1";
  o.script = R"([{}, {"status": 500, "body": "down for maintenance"}])";
  StandIn idp(o);
  Service s(idp);
  ASSERT_TRUE(s.startAndWaitForLines(2)) << s.stderrText();
  ProcessResult r;
  ASSERT_TRUE(s.waitForExit(std::chrono::seconds(10), &r));
  EXPECT_EQ(r.exitStatus, 1);
  std::vector<std::string> lines = s.lines();
  ASSERT_EQ(lines.size(), 2u) << s.stderrText();
  EXPECT_EQ(lines[0], written(s.outPath(), "1s"));
  EXPECT_EQ(lines[1], "cannot mint a token: token endpoint returned 500: down for maintenance");
  std::vector<StandInRequest> got = idp.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(s.token(), *got[0].token);
}

// Runs one good cycle with `key`, lets `change` alter the key file during
// the sleep, and waits for the second cycle to end the service.
void secondCycleAfter(const std::string& key, const std::function<void()>& change, StandIn& idp,
                      Service& s) {
  writeFileOrDie(key, TestKeys::first().privatePEM());
  s.env["KEY_FILE"] = key;
  ASSERT_TRUE(s.startAndWaitForLines(1)) << s.stderrText();
  change();
  ProcessResult r;
  ASSERT_TRUE(s.waitForExit(std::chrono::seconds(10), &r));
  EXPECT_EQ(r.exitStatus, 1);
  ASSERT_EQ(s.lines().size(), 2u) << s.stderrText();
  EXPECT_TRUE(idp.requests().at(0).verified);
}

TEST(RefreshLoopTest, KeyIsReadAfreshAtEveryCycle) {
  TempDir keys;
  const std::string key = keys.join("key.pem");
  // The change must land within the 1.6 s sleep between the cycles: the
  // second key is made beforehand (that takes about a second on its own).
  const std::string secondKey = TestKeys::second().privatePEM();
  StandInOptions o;
  o.expiresIn = "2";
  {
    // Replaced between cycles: the second assertion is signed with the new
    // key, which this endpoint does not know.
    StandIn idp(o);
    Service s(idp);
    secondCycleAfter(
        key,
        [&] {
          writeFileOrDie(key + ".new", secondKey);
          ASSERT_EQ(rename((key + ".new").c_str(), key.c_str()), 0);
        },
        idp, s);
    std::vector<StandInRequest> got = idp.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[1].verified);
    EXPECT_EQ(s.lines()[1].rfind("cannot mint a token: token endpoint returned 400: ", 0), 0u);
  }
  {
    // Removed after a cycle: the next one fails at the read, sending nothing.
    StandIn idp(o);
    Service s(idp);
    secondCycleAfter(
        key, [&] { ASSERT_EQ(unlink(key.c_str()), 0); }, idp, s);
    EXPECT_EQ(s.lines()[1], "cannot mint a token: cannot read the key " + key + ": open " + key +
                                ": no such file or directory");
    EXPECT_EQ(idp.requests().size(), 1u);
  }
}

// The provider's rotation: a new JSON key file, with a new key under a new
// id, installed while the service runs, signs the next mint, and the old
// key's id is no longer sent. No restart, no change of settings.
TEST(RefreshLoopTest, ANewJSONKeyWithANewIDTakesEffectAtTheNextMint) {
  TempDir keys;
  const std::string key = keys.join("key.json");
  // Made beforehand: the change must land within the 1.6 s sleep.
  const std::string secondKey = providerKeyFile(TestKeys::second().privatePEM(), "key-b");
  writeFileOrDie(key, providerKeyFile(TestKeys::first().privatePEM(), "key-a"));
  StandInOptions o;
  o.expiresIn = "2";
  // The provider knows both keys by their ids: each verifies only under its own.
  o.keys = {{"key-a", TestKeys::first().pubPath()}, {"key-b", TestKeys::second().pubPath()}};
  StandIn idp(o);
  Service s(idp);
  s.env["KEY_FILE"] = key;
  ASSERT_TRUE(s.startAndWaitForLines(1)) << s.stderrText();
  writeFileOrDie(key + ".new", secondKey);
  ASSERT_EQ(rename((key + ".new").c_str(), key.c_str()), 0);
  ASSERT_TRUE(idp.waitForRequests(2)) << s.stderrText();
  // Its line follows the answer (bounded wait, no timing asserted).
  for (int i = 0; i < 500 && s.lines().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  s.stop();
  std::vector<StandInRequest> got = idp.requests();
  ASSERT_GE(got.size(), 2u);
  EXPECT_TRUE(got[0].verified) << got[0].why;
  EXPECT_TRUE(got[1].verified) << got[1].why;
  std::vector<std::string> lines = s.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], written(s.outPath(), "2s"));
  EXPECT_EQ(s.token(), *got[1].token);
}

TEST(RefreshLoopTest, RelativeOutPathIsLoggedAsConfigured) {
  StandIn idp;
  Service s(idp);
  s.env["OUT"] = "token";  // relative to the service's working directory
  ASSERT_TRUE(s.startAndWaitForLines(1)) << s.stderrText();
  s.stop();
  EXPECT_EQ(s.lines()[0], written("token", "48m0s"));
  EXPECT_EQ(s.token(), *idp.requests()[0].token);
}

TEST(RefreshLoopTest, TerminationSignalEndsTheSleepAtOnce) {
  StandIn idp;
  for (int sig : {SIGTERM, SIGINT}) {
    Service s(idp);
    ASSERT_TRUE(s.startAndWaitForLines(1)) << s.stderrText();
    s.signal(sig);
    ProcessResult r;
    ASSERT_TRUE(s.waitForExit(std::chrono::seconds(5), &r));
    EXPECT_EQ(r.signal, sig);  // the default action: no handler of its own
    EXPECT_EQ(s.lines().size(), 1u);
    EXPECT_FALSE(s.token().empty());
  }
}

}  // namespace
}  // namespace tokenkeeper::testing
